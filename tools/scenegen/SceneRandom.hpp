#pragma once
// Draws shared by the scene generator's parts. Every draw comes from a caller's stream, so that a scene stays a
// pure function of its seed and index.

#include <opencv2/core.hpp>

#include <cmath>
#include <random>

namespace scenegen::draw {

using Rng = std::mt19937_64;

inline double uni(Rng& rng, double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
inline int randint(Rng& rng, int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }  // inclusive
inline bool chance(Rng& rng, double p) { return uni(rng, 0, 1) < p; }
inline double logUni(Rng& rng, double a, double b) { return std::exp(uni(rng, std::log(a), std::log(b))); }

inline cv::Scalar paperColour(Rng& rng) {
    if (chance(rng, 0.6)) {
        double v = uni(rng, 200, 255);
        return {v, v, v};
    }
    return {uni(rng, 170, 255), uni(rng, 170, 255), uni(rng, 170, 255)};
}

inline cv::Scalar inkColour(Rng& rng) {
    if (chance(rng, 0.75)) {
        double v = uni(rng, 0, 60);
        return {v, v, v};
    }
    return {uni(rng, 0, 110), uni(rng, 0, 110), uni(rng, 0, 110)};
}

}  // namespace scenegen::draw
