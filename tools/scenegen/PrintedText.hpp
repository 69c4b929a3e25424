#pragma once
// Print in real typefaces: book and packaging text, prices, ISBN lines and CJK labels. putText's Hershey
// fonts are thin strokes; real print is filled glyphs in rows, and many false detections on real
// photographs sit on it.

#include <opencv2/core.hpp>

#include <random>
#include <string>
#include <vector>

namespace scenegen {

struct Typefaces {
    std::vector<std::string> latin;  // font files for Latin text and digits
    std::vector<std::string> cjk;    // font files that also hold CJK ideographs

    bool empty() const { return latin.empty() && cjk.empty(); }
    // Every .ttf, .otf and .ttc under the folders (recursively), in a fixed order, so that a seed gives the
    // same scenes on machines with the same fonts.
    static Typefaces find(const std::vector<std::string>& folders);
};

// A patch of print about side pixels wide (BGR): rows of words, numbers or ideographs on paper, now and
// then light on dark. Empty when no typeface loads.
cv::Mat printedTextPatch(std::mt19937_64& rng, int side, const Typefaces& faces);

}  // namespace scenegen
