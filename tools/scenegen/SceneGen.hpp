#pragma once
// Synthetic scenes for training and evaluating the code detector and the super-resolution model.
// Every scene is a pure function of (seed, index): the same arguments give the same pixels and labels,
// whatever the thread count.

#include "PrintedText.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace scenegen {

// One labelled symbol. The box is axis-aligned, in frame pixels, around the symbol and a thin quiet zone.
struct Symbol {
    int classId = 0;          // 0 QR code, 1 every other symbology
    std::string format;       // zxing-cpp's name of the symbology
    std::string text;         // the encoded payload
    cv::Rect2d box;           // frame pixels, clipped to the frame
    double shortSideFraction = 0;  // the box's shorter side over the frame's shorter side
    bool occluded = false;
};

struct Scene {
    cv::Mat bgr;  // the full frame, 8-bit BGR
    std::vector<Symbol> symbols;
    bool negative = false;  // no code on purpose (hard negatives only)
};

struct Options {
    double negativeFraction = 0.15;
    int maxSymbols = 5;
    // Readable scenes for end-to-end decode checks: codes at least 5% of the frame's shorter side, milder
    // blur, noise, compression and contrast, no occlusion.
    bool mild = false;
    // Frame sizes to draw from; empty: a mix of phone-camera sizes.
    std::vector<cv::Size> frameSizes;
    // Symbologies to draw from, evenly; empty: the usual mix (QR about four in ten). A set that leans on
    // rarer symbologies teaches the detector to tell look-alikes apart (Aztec, Data Matrix and QR).
    std::vector<std::string> onlyFormats;
    // Share of scenes that also get one or two patches of print in real typefaces (up to four on code-free
    // scenes). 0: none, and the scenes are those of a generator without this option, pixel for pixel.
    double printedText = 0;
    Typefaces typefaces;
};

class Backgrounds {
public:
    // Loads every readable picture under the folders (recursively), shrunk to at most maxSide.
    void load(const std::vector<std::string>& folders, int maxSide = 1280);
    std::size_t size() const { return images_.size(); }
    const cv::Mat& at(std::size_t i) const { return images_[i]; }

private:
    std::vector<cv::Mat> images_;
};

class Generator {
public:
    Generator(std::uint64_t seed, const Backgrounds& backgrounds, Options options);

    Scene scene(std::uint64_t index) const;

    // A far-away QR crop as the decoding chain sees it, and the clean picture the super-resolution model
    // should restore. input: the crop upscaled 3x bicubic then resized to side x side bilinear (RGB);
    // target: the same view of the undamaged symbol (grey); crop: the small damaged crop itself (BGR).
    struct FarCrop {
        cv::Mat crop;
        cv::Mat input;
        cv::Mat target;
        std::string text;
    };
    FarCrop farCrop(std::uint64_t index, int side = 512) const;

private:
    std::uint64_t seed_;
    const Backgrounds& backgrounds_;
    Options options_;
    std::vector<std::pair<std::string, int>> only_;  // options_.onlyFormats with their classes

    const std::pair<std::string, int>& pickFormat(std::mt19937_64& rng) const;
};

// Renders a symbology with zxing-cpp's writer: one pixel per module, 0 = ink, 255 = paper, no margin.
// Empty on failure. isLinear tells whether the rows of a 1D code were stretched from one row.
cv::Mat renderSymbol(const std::string& format, const std::string& text, int eccLevel, bool* isLinear = nullptr);

// Random payload suited to the symbology.
std::string randomPayload(const std::string& format, std::mt19937_64& rng);

// zxing-cpp's symbology names this generator draws from, with the class id each gets.
const std::vector<std::pair<std::string, int>>& formats();

}  // namespace scenegen
