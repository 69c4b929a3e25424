#pragma once
// Drawing blocks for the bundled sample scenes: flat printed layers (cards, labels, posters) placed into a
// frame through a homography, and the camera's optics and sensor applied to the finished frame.
// Every random draw goes through cv::RNG with a fixed seed, so a scene is the same on every run.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace samples {

// A printed flat thing, drawn at a generous resolution and shrunk when placed.
struct Layer {
    cv::Mat bgr;    // CV_8UC3
    cv::Mat alpha;  // CV_32F, 0..1, same size

    static Layer card(cv::Size size, cv::Scalar paper, int cornerRadius);
    cv::Size size() const { return bgr.size(); }
};

// A code drawn onto a layer, remembered so its place in the frame can be reported and checked.
struct PlacedSymbol {
    std::string format;
    std::string text;
    std::vector<cv::Point2f> quad;  // corners in frame pixels, clockwise from the symbol's top left
};

// One pixel per module, 0 = ink, 255 = paper, no quiet zone; linear codes come out one row high.
// Empty when the writer refuses the text.
cv::Mat renderSymbol(const std::string& format, const std::string& text, int eccLevel = -1);

// Draws the symbol into the layer with whole pixels per module (so edges stay crisp before the optics),
// left-top at origin, module size chosen to fit maxWidth; linear codes get barHeight rows.
// Returns the rectangle used in layer pixels, empty when the symbol does not fit.
cv::Rect drawSymbol(Layer& layer, const cv::Mat& modules, cv::Point origin, int maxWidth, int barHeight = 0);

void drawText(Layer& layer, const std::string& text, cv::Point baselineLeft, double height, cv::Scalar ink,
              int weight = 2, int font = 0 /* cv::FONT_HERSHEY_SIMPLEX */);
// Text centred horizontally on centreX.
void drawTextCentred(Layer& layer, const std::string& text, int centreX, int baseline, double height,
                     cv::Scalar ink, int weight = 2, int font = 0);

// Quad of a w x h layer shown at the given scale, rotated by angleDeg around centre, with a tilt that pulls
// the top edge in (tiltX > 0 shrinks the right edge, tiltY > 0 shrinks the top edge), as a camera at an
// angle sees a flat sheet.
std::vector<cv::Point2f> sheetQuad(cv::Size layer, double scale, cv::Point2f centre, double angleDeg, double tiltX,
                                   double tiltY);

// Homography from the layer's corners onto quad.
cv::Mat layerToQuad(cv::Size layer, const std::vector<cv::Point2f>& quad);

// Composites the layer into frame (CV_32FC3, 0..255) through quad, with an optional soft drop shadow.
// Returns the homography used, so symbol rectangles can be mapped into the frame.
struct Shadow {
    double strength = 0;  // 0: none
    double blur = 10;     // frame pixels
    cv::Point2f offset{8, 10};
};
cv::Mat place(cv::Mat& frame, const Layer& layer, const std::vector<cv::Point2f>& quad, Shadow shadow = {});

std::vector<cv::Point2f> mapRect(const cv::Mat& homography, cv::Rect rect);

// Background picture: a window of the photo (fraction of its width, centred at (cx, cy) in 0..1 of the
// photo) scaled to the frame. Empty when the photo cannot be read.
cv::Mat photoWindow(const std::string& path, cv::Size frame, double fraction, double cx, double cy);

// Background picture: the whole photo shrunk to tileWidth and repeated mirror-wise over the frame, for
// close-up photos whose texture is too coarse at full size. Empty when the photo cannot be read.
cv::Mat photoTiled(const std::string& path, cv::Size frame, int tileWidth);

// Procedural stand-ins for surfaces: painted plaster and corrugated cardboard, with low and high
// frequency texture.
cv::Mat plaster(cv::Size size, cv::Scalar colour, cv::RNG& rng);
cv::Mat cardboard(cv::Size size, cv::RNG& rng);

// Multiplies by a smooth random light field in [lo, hi] and a vignette falling to 1 - vignette at the
// corners.
void light(cv::Mat& frame, cv::RNG& rng, double lo, double hi, double vignette);

// The phone camera: lens blur, white balance gain, sensor noise (shot-like, stronger in bright areas),
// then 8-bit BGR.
struct Camera {
    double blurSigma = 0.7;
    cv::Scalar gain{1, 1, 1};
    double noise = 2.0;  // standard deviation at mid-grey, in 8-bit levels
};
cv::Mat expose(const cv::Mat& frame, const Camera& camera, cv::RNG& rng);

cv::Mat toFloat(const cv::Mat& bgr8);

}  // namespace samples
