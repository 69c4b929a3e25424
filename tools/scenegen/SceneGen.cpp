/*
 * Renders synthetic barcode scenes with known answers: each frame is built from a seed and an
 * index, not from frames made before it. Generator::scene paints a background, lays code-free
 * patches over it, pastes printed codes on top and then damages the whole frame like a camera
 * would. Generator::farCrop makes training pairs instead: a small, damaged crop of a QR code and
 * the clean picture of the same crop. Both go through the same steps, from randomPayload and
 * renderSymbol to a patch, a quad, a homography and composite. Random draws come in sequence from
 * one stream per purpose, so adding or reordering a draw changes what follows it in that stream.
 */
#include "SceneGen.hpp"

#include "Files.hpp"
#include "PrintedText.hpp"
#include "SceneRandom.hpp"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

namespace scenegen {
namespace {

using namespace draw;

// Gaussian noise from the scene's own stream; cv::randn would draw from OpenCV's per-thread generator and
// make scenes depend on what ran before them on the thread.
void gaussianNoise(Rng& rng, cv::Mat& m, double sigma) {
    // A single draw seeds the local generator, so the scene's stream moves on by one step whatever
    // the size of m.
    cv::RNG local(rng());
    local.fill(m, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(sigma));
}

// Independent streams per purpose, so adding a draw in one place does not shift every later scene.
Rng streamFor(std::uint64_t seed, std::uint64_t index, std::uint64_t purpose) {
    // seed_seq takes 32-bit words, so each 64-bit value is split into halves; without the high
    // halves, indices that differ only above bit 31 would share a stream. Purpose 1 is scene, 2 is
    // farCrop and 3 is the printed text; a new use needs a number of its own.
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
                      static_cast<std::uint32_t>(purpose)};
    return Rng(seq);
}

// Both length bounds are inclusive, so passing the same number twice gives a fixed length. The
// alphabet must not be empty, since the index is drawn up to its size minus one.
std::string randomText(Rng& rng, int minLen, int maxLen, const std::string& alphabet) {
    int n = randint(rng, minLen, maxLen);
    std::string s;
    s.reserve(n);
    for (int i = 0; i < n; ++i) s.push_back(alphabet[randint(rng, 0, static_cast<int>(alphabet.size()) - 1)]);
    return s;
}

// Quiet zone in a label, in modules on each side across the code. 1D labels keep five across the bars: a box
// that stops at the first bar leaves the reader nothing to find the start with.
double labelMargin(bool linear) { return linear ? 5.0 : 1.0; }

const std::string kDigits = "0123456789";
// Digits are included: this is the set that Code39 and Code93 payloads are drawn from.
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const std::string kPrintable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -._/:?=&%+$";

// Smooth random field in [lo, hi] of the given size: a few random gradients and blobs.
cv::Mat lightField(Rng& rng, cv::Size size, double lo, double hi) {
    // Sixteen random values stretched over the whole size give slow changes of light. Cubic
    // interpolation can overshoot, so a field may go slightly past lo and hi.
    cv::Mat small(4, 4, CV_32F);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) small.at<float>(y, x) = static_cast<float>(uni(rng, lo, hi));
    cv::Mat field;
    cv::resize(small, field, size, 0, 0, cv::INTER_CUBIC);
    return field;
}

void multiplyField(cv::Mat& bgr, const cv::Mat& field) {
    cv::Mat f;
    bgr.convertTo(f, CV_32FC3);
    cv::Mat f3;
    cv::merge(std::vector<cv::Mat>{field, field, field}, f3);
    cv::multiply(f, f3, f);
    f.convertTo(bgr, CV_8UC3);
}

// Procedural background: colour, gradient, shapes and noise at a few scales.
cv::Mat proceduralBackground(Rng& rng, cv::Size size) {
    cv::Mat img(size, CV_8UC3, cv::Scalar(uni(rng, 0, 255), uni(rng, 0, 255), uni(rng, 0, 255)));
    int shapes = randint(rng, 0, 25);
    for (int i = 0; i < shapes; ++i) {
        cv::Scalar c(uni(rng, 0, 255), uni(rng, 0, 255), uni(rng, 0, 255));
        cv::Point p(randint(rng, 0, size.width), randint(rng, 0, size.height));
        int r = randint(rng, 10, std::max(11, size.width / 3));
        switch (randint(rng, 0, 2)) {
            case 0: cv::circle(img, p, r, c, -1, cv::LINE_AA); break;
            case 1: cv::rectangle(img, p, p + cv::Point(r, randint(rng, 10, r + 10)), c, -1); break;
            default:
                cv::line(img, p, cv::Point(randint(rng, 0, size.width), randint(rng, 0, size.height)), c,
                         randint(rng, 1, 30), cv::LINE_AA);
        }
    }
    // Noise is made at about an eighth of the frame size and stretched, which gives soft blotches
    // rather than pixel grain. The extra pixel keeps the small image from being empty when the
    // frame is under 8 pixels.
    cv::Mat noise(size / 8 + cv::Size(1, 1), CV_8UC3);
    gaussianNoise(rng, noise, uni(rng, 0, 40));
    cv::Mat big;
    cv::resize(noise, big, size, 0, 0, cv::INTER_LINEAR);
    cv::add(img, big, img);
    cv::GaussianBlur(img, img, cv::Size(0, 0), uni(rng, 0.5, 8));
    multiplyField(img, lightField(rng, size, 0.5, 1.2));
    return img;
}

// Needs at least one loaded picture; scene and farCrop check the size before they call it.
cv::Mat photoBackground(Rng& rng, const Backgrounds& bgs, cv::Size size) {
    const cv::Mat& src = bgs.at(static_cast<std::size_t>(randint(rng, 0, static_cast<int>(bgs.size()) - 1)));
    // A random window at a random zoom, flipped and tinted, so a few dozen pictures give many backgrounds.
    double aspect = static_cast<double>(size.width) / size.height;
    double frac = uni(rng, 0.25, 1.0);
    // The window has the frame's aspect ratio, so the picture is not distorted. When it would be
    // taller than the picture, the height is capped and the width follows. For a 1600x900 picture,
    // a 1080x1920 frame and frac 0.5, w is 800 and h 1422; h is then cut to 900 and w to 506.
    int w = std::max(8, static_cast<int>(src.cols * frac));
    int h = std::max(8, static_cast<int>(w / aspect));
    if (h > src.rows) {
        h = src.rows;
        w = std::max(8, std::min(src.cols, static_cast<int>(h * aspect)));
    }
    int x = randint(rng, 0, src.cols - w);
    int y = randint(rng, 0, src.rows - h);
    cv::Mat out;
    // The resize writes into a new image, so the flip and tint below leave the shared picture as
    // it was.
    cv::resize(src(cv::Rect(x, y, w, h)), out, size, 0, 0, cv::INTER_LINEAR);
    // The flip code -1 turns over both axes, 0 the vertical one and 1 the horizontal one.
    if (chance(rng, 0.5)) cv::flip(out, out, randint(rng, -1, 1));
    cv::Mat f;
    out.convertTo(f, CV_32FC3);
    cv::Scalar gain(uni(rng, 0.6, 1.3), uni(rng, 0.6, 1.3), uni(rng, 0.6, 1.3));
    cv::multiply(f, gain, f);
    f.convertTo(out, CV_8UC3);
    return out;
}

// 3x3 homography that maps the patch's corners to the given quad.
cv::Mat quadTransform(cv::Size patch, const std::vector<cv::Point2f>& quad) {
    // Corners run top-left, top-right, bottom-right, bottom-left, the same order placeQuad
    // returns. If the two orders differ, the patch comes out mirrored or twisted. The far corners
    // use the full width and height, so the mapping is between outer edges.
    std::vector<cv::Point2f> src{{0, 0},
                                 {static_cast<float>(patch.width), 0},
                                 {static_cast<float>(patch.width), static_cast<float>(patch.height)},
                                 {0, static_cast<float>(patch.height)}};
    return cv::getPerspectiveTransform(src, quad);
}

// Quad for a patch of the given size in the frame: scaled, rotated, tilted, centred at centre.
std::vector<cv::Point2f> placeQuad(Rng& rng, cv::Size2d scaled, cv::Point2d centre, double angle, double tilt) {
    double c = std::cos(angle), s = std::sin(angle);
    std::vector<cv::Point2d> corners{{-scaled.width / 2, -scaled.height / 2},
                                     {scaled.width / 2, -scaled.height / 2},
                                     {scaled.width / 2, scaled.height / 2},
                                     {-scaled.width / 2, scaled.height / 2}};
    // Tilt is a fraction of the shorter side by which each corner may move on each axis. For a
    // 200x100 patch and tilt 0.1, that is up to 10 pixels either way. Moving the corners
    // independently is what gives the perspective look.
    double jitter = tilt * std::min(scaled.width, scaled.height);
    std::vector<cv::Point2f> quad;
    for (auto& p : corners) {
        double x = p.x + uni(rng, -jitter, jitter), y = p.y + uni(rng, -jitter, jitter);
        // The corners are moved first, then turned about the patch's middle and shifted to centre.
        // With y pointing down, a positive angle turns clockwise on screen.
        quad.emplace_back(static_cast<float>(centre.x + c * x - s * y), static_cast<float>(centre.y + s * x + c * y));
    }
    return quad;
}

// Smallest upright rectangle around the points. Reads the first point unconditionally, so the list
// must not be empty.
cv::Rect2d boundsOf(const std::vector<cv::Point2f>& pts) {
    float x0 = pts[0].x, y0 = pts[0].y, x1 = x0, y1 = y0;
    for (auto& p : pts) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<cv::Point2f> transformPoints(const cv::Mat& H, const std::vector<cv::Point2f>& pts) {
    std::vector<cv::Point2f> out;
    cv::perspectiveTransform(pts, out, H);
    return out;
}

// Warps patch into frame with H (patch -> frame), blending through a warped mask.
void composite(cv::Mat& frame, const cv::Mat& patch, const cv::Mat& H, bool smoothDownscale) {
    std::vector<cv::Point2f> corners{{0, 0},
                                     {static_cast<float>(patch.cols), 0},
                                     {static_cast<float>(patch.cols), static_cast<float>(patch.rows)},
                                     {0, static_cast<float>(patch.rows)}};
    // Only the part of the frame under the patch is warped, which keeps small patches cheap on
    // large frames. The two extra pixels make up for rounding at the right and bottom edges; the
    // clip below then keeps the area inside the frame.
    cv::Rect roi = cv::Rect(boundsOf(transformPoints(H, corners))) + cv::Size(2, 2);
    roi &= cv::Rect(0, 0, frame.cols, frame.rows);
    if (roi.empty()) return;
    cv::Mat src = patch;
    // Shrinking with bilinear sampling aliases; blur first in proportion to the shrink.
    double scale = std::sqrt(std::abs(cv::determinant(H(cv::Rect(0, 0, 2, 2)))));
    // The scale comes from the upper-left 2x2 part of H, so it is an average that leaves
    // perspective out. The blur is measured in patch pixels: at scale 0.25 sigma is 1.8, which is
    // 0.45 of a pixel once in the frame.
    if (smoothDownscale && scale < 0.7) {
        cv::GaussianBlur(patch, src, cv::Size(0, 0), 0.45 / scale);
    }
    // Moves the result so that the area's corner becomes the origin: a point H sends to x = 500
    // lands at 0 when roi.x is 500. Image and mask must both use Hr to stay aligned.
    cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, -roi.x, 0, 1, -roi.y, 0, 0, 1);
    cv::Mat Hr = shift * H;
    cv::Mat warped, mask;
    cv::warpPerspective(src, warped, Hr, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::Mat ones(patch.size(), CV_32F, cv::Scalar(1));
    cv::warpPerspective(ones, mask, Hr, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // A view on the frame's own pixels, not a copy. The last conversion writes through it, which
    // works because size and type already match and nothing is reallocated.
    cv::Mat dst = frame(roi);
    cv::Mat d, w;
    dst.convertTo(d, CV_32FC3);
    warped.convertTo(w, CV_32FC3);
    cv::Mat m3;
    cv::merge(std::vector<cv::Mat>{mask, mask, mask}, m3);
    cv::Mat out = d.mul(cv::Scalar::all(1) - m3) + w.mul(m3);
    out.convertTo(dst, CV_8UC3);
}

// A printed-looking patch without any code: text, regular stripes, grids, tiles, fabric weaves.
cv::Mat distractorPatch(Rng& rng, int side) {
    int w = side, h = std::max(8, static_cast<int>(side * uni(rng, 0.3, 1.2)));
    cv::Scalar paper = paperColour(rng), ink = inkColour(rng);
    cv::Mat p(h, w, CV_8UC3, paper);
    int kind = randint(rng, 0, 5);
    if (kind == 0) {  // lines of text
        double fs = uni(rng, 0.3, 1.6) * side / 300.0;
        // The line height follows the font scale: with side 300 and a scale of 1, lines are at
        // least 30 pixels apart. The lower bound of 4 keeps the loop moving on tiny patches.
        int lineH = std::max(4, static_cast<int>(30 * fs));
        int thick = std::max(1, static_cast<int>(fs * uni(rng, 1, 2.5)));
        for (int y = lineH; y < h; y += lineH + randint(rng, 0, lineH / 2 + 1))
            cv::putText(p, randomText(rng, 5, 40, kPrintable), cv::Point(randint(rng, 0, w / 8), y),
                        randint(rng, 0, 7), fs, ink, thick, cv::LINE_AA);
    } else if (kind == 1) {  // regular stripes, sometimes with a slowly changing period
        double period = uni(rng, 3, std::max(4.0, side / 6.0)), duty = uni(rng, 0.2, 0.8);
        double drift = chance(rng, 0.3) ? uni(rng, -0.3, 0.3) : 0;
        double x = 0;
        while (x < w) {
            // The period grows or shrinks from left to right: with period 10 and drift 0.3 it goes
            // from 10 to almost 13 pixels. The floor of 2 makes sure x advances and the loop ends.
            double pw = std::max(2.0, period * (1 + drift * x / w));
            cv::rectangle(p, cv::Point(static_cast<int>(x), 0), cv::Point(static_cast<int>(x + pw * duty), h), ink, -1);
            x += pw;
        }
    } else if (kind == 2) {  // grid of lines
        int cell = randint(rng, 4, std::max(5, side / 5));
        int thick = randint(rng, 1, std::max(1, cell / 4));
        for (int x = 0; x < w; x += cell) cv::line(p, {x, 0}, {x, h}, ink, thick);
        for (int y = 0; y < h; y += cell) cv::line(p, {0, y}, {w, y}, ink, thick);
    } else if (kind == 3) {  // checkerboard or tiles
        int cell = randint(rng, 3, std::max(4, side / 6));
        bool tiles = chance(rng, 0.5);
        cv::Scalar ink2 = inkColour(rng);
        for (int y = 0; y < h; y += cell)
            for (int x = 0; x < w; x += cell)
                if (tiles ? chance(rng, 0.5) : ((x / cell + y / cell) % 2 == 0))
                    cv::rectangle(p, cv::Rect(x, y, cell - (tiles ? 1 : 0), cell - (tiles ? 1 : 0)),
                                  tiles ? ink2 : ink, -1);
    } else if (kind == 4) {  // fabric: crossed sinusoidal weave
        cv::Mat g(h, w, CV_32F);
        double f1 = uni(rng, 0.05, 0.6), f2 = uni(rng, 0.05, 0.6), a = uni(rng, 0, CV_PI);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double u = x * std::cos(a) + y * std::sin(a), v = -x * std::sin(a) + y * std::cos(a);
                // The two waves add at most 0.5 either way around 0.5, so g stays within 0 and 1.
                // Below, 0 gives the ink colour and 1 the paper colour, with a blend between them.
                g.at<float>(y, x) = static_cast<float>(0.5 + 0.25 * std::sin(u * f1) + 0.25 * std::sin(v * f2));
            }
        // The blend runs once per colour channel because ink and paper differ in each; the
        // finished channel is put back into the patch.
        for (int c = 0; c < 3; ++c) {
            cv::Mat ch;
            cv::Mat(g * (paper[c] - ink[c]) + ink[c]).convertTo(ch, CV_8U);
            cv::Mat chans[3];
            cv::split(p, chans);
            chans[c] = ch;
            cv::merge(chans, 3, p);
        }
    } else {  // dots and small blocks
        int n = randint(rng, 20, 300);
        for (int i = 0; i < n; ++i)
            cv::circle(p, {randint(rng, 0, w), randint(rng, 0, h)}, randint(rng, 1, std::max(2, side / 30)), ink, -1,
                       cv::LINE_AA);
    }
    return p;
}

// Sized by the frame's shorter side, so portrait and landscape frames get similar patches. With a
// shorter side of 1080 the range is about 43 to 756 pixels; the clamp matters for very small or
// very large frames.
int distractorSide(Rng& rng, const cv::Mat& frame) {
    int shortSide = std::min(frame.cols, frame.rows);
    int side = static_cast<int>(logUni(rng, 0.04, 0.7) * shortSide);
    return std::clamp(side, 16, 1200);
}

// Anywhere in the frame, any turn, a little tilt.
void placePatch(Rng& rng, cv::Mat& frame, const cv::Mat& patch) {
    // The centre may lie anywhere up to the frame's border, so part of the patch can fall outside;
    // composite clips it.
    auto quad = placeQuad(rng, cv::Size2d(patch.cols, patch.rows),
                          {uni(rng, 0, frame.cols), uni(rng, 0, frame.rows)}, uni(rng, 0, 2 * CV_PI), uni(rng, 0, 0.2));
    composite(frame, patch, quadTransform(patch.size(), quad), true);
}

void addDistractor(Rng& rng, cv::Mat& frame) {
    int side = distractorSide(rng, frame);
    // The side is drawn before the patch, and the placement after both, all from the scene's main
    // stream.
    placePatch(rng, frame, distractorPatch(rng, side));
}

// Print in real typefaces from a stream of its own: scenes without it stay as they were, pixel for pixel.
void addPrintedText(Rng& rng, cv::Mat& frame, bool negative, const Typefaces& faces) {
    // Code-free frames get up to four pieces of print and frames with codes up to two. An empty
    // patch is skipped without another try, so fewer may appear.
    for (int i = 0, n = randint(rng, 1, negative ? 4 : 2); i < n; ++i) {
        int side = distractorSide(rng, frame);
        cv::Mat patch = printedTextPatch(rng, side, faces);
        if (!patch.empty()) placePatch(rng, frame, patch);
    }
}

// The code on its piece of paper. symbolRect: where the code's modules lie in the patch.
struct SymbolPatch {
    cv::Mat bgr;
    // In patch pixels, before any warp: the modules plus labelMargin on each side, without the
    // digits printed below. The scene sends it through the homography to get the box it records.
    cv::Rect2d labelRect;
    double moduleSize = 1;
};

// Turns the one-byte-per-module image into a coloured print with paper around it. modulePx is a
// whole number, so with nearest-neighbour scaling each module of a 2D code covers the same number
// of pixels and its edges stay sharp.
SymbolPatch symbolPatch(Rng& rng, const cv::Mat& modules, bool linear, int modulePx) {
    SymbolPatch sp;
    sp.moduleSize = modulePx;
    int mw = modules.cols * modulePx, mh = modules.rows * modulePx;
    cv::Mat sym;
    if (linear) {
        // 1D rows are stretched to a bar height relative to the width.
        mh = std::max(modulePx * 8, static_cast<int>(mw * uni(rng, 0.12, 0.6)));
        cv::resize(modules.row(0), sym, cv::Size(mw, mh), 0, 0, cv::INTER_NEAREST);
    } else {
        cv::resize(modules, sym, cv::Size(mw, mh), 0, 0, cv::INTER_NEAREST);
    }
    // Quiet zone and paper around it; 1D codes may carry human-readable digits below.
    int qx = static_cast<int>(modulePx * (linear ? uni(rng, 6, 14) : uni(rng, 1.5, 5)));
    int qy = static_cast<int>(modulePx * (linear ? uni(rng, 1, 5) : uni(rng, 1.5, 5)));
    int textH = (linear && chance(rng, 0.5)) ? std::max(6, mh / 5) : 0;
    cv::Scalar paper = paperColour(rng), ink = inkColour(rng);
    cv::Mat patch(mh + 2 * qy + textH, mw + 2 * qx, CV_8UC3, paper);
    cv::Mat inkMask;
    // Dark modules are 0 and light ones 255 in the symbol image, so values under 128 select the
    // pixels to ink.
    cv::compare(sym, 128, inkMask, cv::CMP_LT);
    patch(cv::Rect(qx, qy, mw, mh)).setTo(ink, inkMask);
    if (textH > 0) {
        double fs = textH / 30.0;
        // The digits are random and do not repeat the encoded text; they are there for looks only.
        cv::putText(patch, randomText(rng, 6, 13, kDigits), cv::Point(qx, qy + mh + textH - 2), cv::FONT_HERSHEY_SIMPLEX,
                    fs, ink, std::max(1, static_cast<int>(fs * 2)), cv::LINE_AA);
    }
    // Print and paper shading.
    multiplyField(patch, lightField(rng, patch.size(), uni(rng, 0.75, 1.0), 1.05));
    double mx = labelMargin(linear), my = linear ? 0.5 : 1.0;
    // Across the bars the margin is 5 modules but along them only half a module, as the bars' ends
    // need no quiet zone. For a 21-module QR code at 9 pixels per module, the label is 189 + 18 =
    // 207 pixels wide.
    sp.labelRect = cv::Rect2d(qx - mx * modulePx, qy - my * modulePx, mw + 2 * mx * modulePx, mh + 2 * my * modulePx);
    sp.bgr = patch;
    return sp;
}

// Damages the finished frame in place: light, glare, contrast, blur, noise and then JPEG, each by
// chance. No step moves or resizes the picture, so boxes recorded earlier still fit; a step that
// warps the frame would have to update them too.
void globalEffects(Rng& rng, cv::Mat& frame, bool mild) {
    cv::Size size = frame.size();
    double k = mild ? 0.4 : 1.0;  // strength of the damage
    int shortSide = std::min(size.width, size.height);
    if (chance(rng, 0.5)) multiplyField(frame, lightField(rng, size, uni(rng, mild ? 0.7 : 0.3, 0.9), uni(rng, 0.9, 1.3)));
    if (chance(rng, 0.2 * k)) {  // glare
        cv::Mat g(size, CV_32F, cv::Scalar(0));
        cv::Point c(randint(rng, 0, size.width), randint(rng, 0, size.height));
        cv::circle(g, c, static_cast<int>(shortSide * uni(rng, 0.03, 0.2)), cv::Scalar(uni(rng, 80, 255)), -1);
        // Blurring the bright disc gives it a soft edge. It is added in float, and the conversion
        // back to 8 bits clips the centre towards white.
        cv::GaussianBlur(g, g, cv::Size(0, 0), shortSide * uni(rng, 0.02, 0.08));
        cv::Mat f, g3;
        frame.convertTo(f, CV_32FC3);
        cv::merge(std::vector<cv::Mat>{g, g, g}, g3);
        f += g3;
        f.convertTo(frame, CV_8UC3);
    }
    if (chance(rng, 0.25)) {  // low contrast
        double c = uni(rng, mild ? 0.7 : 0.35, 0.8 + (mild ? 0.2 : 0));
        cv::Scalar mean = cv::mean(frame);
        // Pulls the pixels towards the mean colour without changing the average much. With c = 0.5
        // and a mean of 100, a pixel of 200 becomes 100 + 50 = 150, while a pixel of 100 stays at
        // 100.
        frame.convertTo(frame, CV_8UC3, c, 0);
        frame += mean * (1 - c);
    }
    if (chance(rng, 0.4)) {
        // Sigma is given for a shorter side of 1080 and scaled with the frame, so small frames are
        // not hurt more than large ones: 3.0 becomes 2.0 at 720. Motion blur is tried only when
        // this blur is not drawn.
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), logUni(rng, 0.4, mild ? 1.0 : 3.0) * shortSide / 1080.0);
    } else if (chance(rng, 0.15 * k)) {  // motion blur
        int len = randint(rng, 3, std::max(4, (mild ? 5 : 15) * shortSide / 1080));
        cv::Mat k = cv::Mat::zeros(len, len, CV_32F);
        double a = uni(rng, 0, CV_PI);
        // The kernel is a line through the middle of a square at a random angle. Dividing it by
        // its sum below keeps the frame's brightness.
        cv::line(k, {len / 2 - static_cast<int>(len / 2 * std::cos(a)), len / 2 - static_cast<int>(len / 2 * std::sin(a))},
                 {len / 2 + static_cast<int>(len / 2 * std::cos(a)), len / 2 + static_cast<int>(len / 2 * std::sin(a))},
                 cv::Scalar(1), 1);
        double s = cv::sum(k)[0];
        if (s > 0) cv::filter2D(frame, frame, -1, k / s);
    }
    if (chance(rng, 0.5)) {
        // Signed 16-bit values hold both negative noise and sums above 255; clipping happens once,
        // on the way back to 8 bits.
        cv::Mat n(size, CV_16SC3);
        gaussianNoise(rng, n, uni(rng, 1, mild ? 5 : 12));
        cv::Mat f;
        frame.convertTo(f, CV_16SC3);
        f += n;
        f.convertTo(frame, CV_8UC3);
    }
    if (chance(rng, 0.4)) {
        std::vector<uchar> buf;
        // Encoding and decoding leaves real JPEG block artefacts in the pixels. It comes last, so
        // the noise and blur are compressed too.
        cv::imencode(".jpg", frame, buf, {cv::IMWRITE_JPEG_QUALITY, randint(rng, mild ? 60 : 20, 85)});
        frame = cv::imdecode(buf, cv::IMREAD_COLOR);
    }
}

cv::Size pickFrameSize(Rng& rng, const Options& o) {
    if (!o.frameSizes.empty()) return o.frameSizes[static_cast<std::size_t>(randint(rng, 0, static_cast<int>(o.frameSizes.size()) - 1))];
    // Width comes first. 1080x1920 is listed twice, so it is drawn two times in eight. Sizes given
    // in the options replace this list altogether.
    static const std::vector<cv::Size> sizes{{1080, 1920}, {1920, 1080}, {720, 1280}, {1280, 720},
                                             {1080, 1440}, {1440, 1080}, {1080, 1080}, {1080, 1920}};
    return sizes[static_cast<std::size_t>(randint(rng, 0, static_cast<int>(sizes.size()) - 1))];
}

// Overlap as a share of the smaller box, so a small box inside a large one counts in full: 10x10
// inside 100x100 gives 1, where intersection over union would give 0.01. The tiny floor avoids a
// division by zero for empty boxes.
double overlapRatio(const cv::Rect2d& a, const cv::Rect2d& b) {
    double inter = (a & b).area();
    return inter / std::max(1e-9, std::min(a.area(), b.area()));
}

}  // namespace

// Pairs each format name with a class number: 0 for QR codes, 1 for the rest. QRCode must stay
// first, because pickFormat takes entry 0 as the QR code and draws the others from entry 1 on. The
// names must also be ones that ZXing can parse and that randomPayload compares against.
const std::vector<std::pair<std::string, int>>& formats() {
    static const std::vector<std::pair<std::string, int>> f{
        {"QRCode", 0},  {"EAN-13", 1}, {"EAN-8", 1},  {"UPC-A", 1},     {"UPC-E", 1},  {"Code128", 1}, {"Code39", 1},
        {"Code93", 1},  {"ITF", 1},    {"Codabar", 1}, {"DataMatrix", 1}, {"PDF417", 1}, {"Aztec", 1}};
    return f;
}

// Makes text that the format can encode. Names without a branch of their own, such as DataMatrix,
// PDF417 and Aztec, end at the last line.
std::string randomPayload(const std::string& format, std::mt19937_64& rng) {
    if (format == "QRCode") {
        // Lengths spread over many versions: short URLs to a few hundred characters.
        int len = static_cast<int>(logUni(rng, 1, 400));
        return randomText(rng, len, len, chance(rng, 0.3) ? kDigits : kPrintable);
    }
    // One digit short of the full number for EAN and UPC: the writer works out and adds the check
    // digit. The returned text does not contain it.
    if (format == "EAN-13") return randomText(rng, 12, 12, kDigits);
    if (format == "EAN-8") return randomText(rng, 7, 7, kDigits);
    if (format == "UPC-A") return randomText(rng, 11, 11, kDigits);
    if (format == "UPC-E") return "0" + randomText(rng, 6, 6, kDigits);
    if (format == "Code128") return randomText(rng, 3, 24, kPrintable);
    if (format == "Code39" || format == "Code93") return randomText(rng, 3, 14, kUpper);
    // ITF encodes digits in pairs, so the length must be even: here 6 to 16.
    if (format == "ITF") {
        int n = 2 * randint(rng, 3, 8);
        return randomText(rng, n, n, kDigits);
    }
    // A and B are the start and stop characters that frame a Codabar code.
    if (format == "Codabar") return "A" + randomText(rng, 4, 14, kDigits) + "B";
    return randomText(rng, 3, static_cast<int>(logUni(rng, 4, 150)), kPrintable);
}

// Returns one byte per module, 0 for dark and 255 for light, with no quiet zone. The result is
// empty when the name is unknown or the text cannot be encoded, and callers then draw again.
// isLinear may be null; it is set once the format is known, even if encoding then fails.
cv::Mat renderSymbol(const std::string& format, const std::string& text, int eccLevel, bool* isLinear) {
    try {
        auto fmt = ZXing::BarcodeFormatFromString(format);
        if (fmt == ZXing::BarcodeFormat::None) return {};
        bool linear = ZXing::BarcodeFormats(ZXing::BarcodeFormat::LinearCodes).testFlag(fmt);
        if (isLinear) *isLinear = linear;
        ZXing::MultiFormatWriter writer(fmt);
        // No margin here, as the callers add paper and quiet zone of their own; a second one would
        // throw off their module counts.
        writer.setMargin(0);
        if (eccLevel >= 0 && (fmt == ZXing::BarcodeFormat::QRCode || fmt == ZXing::BarcodeFormat::PDF417 ||
                              fmt == ZXing::BarcodeFormat::Aztec))
            writer.setEccLevel(eccLevel);
        // Asking for width 0 gives the smallest size, one pixel per module. A linear code needs
        // just a single row.
        ZXing::BitMatrix bits = writer.encode(text, 0, linear ? 1 : 0);
        if (bits.width() <= 0 || bits.height() <= 0) return {};
        cv::Mat m(bits.height(), bits.width(), CV_8U);
        for (int y = 0; y < bits.height(); ++y)
            for (int x = 0; x < bits.width(); ++x) m.at<uchar>(y, x) = bits.get(x, y) ? 0 : 255;
        return m;
    } catch (const std::exception&) {
        // ZXing throws when the text does not suit the format or is too long for it. For random
        // payloads that is an ordinary outcome, so it becomes an empty image.
        return {};
    }
}

// Adds the pictures under the folders to images_, keeping those already there. Files that cannot
// be read, or that are under 64 pixels on a side, are left out.
void Backgrounds::load(const std::vector<std::string>& folders, int maxSide) {
    namespace fs = std::filesystem;
    const std::vector<std::string> paths = filesUnder(folders, {".jpg", ".jpeg", ".png", ".webp"});
    // Wallpaper packages ship one picture at several sizes (".../images/1920x1080.jpg"): keep the one
    // nearest 1920 wide per folder.
    std::map<std::string, std::pair<int, std::string>> sized;
    std::vector<std::string> chosen;
    for (const auto& p : paths) {
        fs::path fp(p);
        int w = 0, h = 0;
        if (std::sscanf(fp.stem().string().c_str(), "%dx%d", &w, &h) == 2 && w > 0) {
            auto key = fp.parent_path().string();
            int dist = std::abs(w - 1920);
            auto it = sized.find(key);
            // On a tie the path met first stays: 1280x720 and 2560x1440 are both 640 away from
            // 1920.
            if (it == sized.end() || dist < it->second.first) sized[key] = {dist, p};
        } else {
            chosen.push_back(p);
        }
    }
    for (const auto& [key, v] : sized) chosen.push_back(v.second);
    // Photos are picked by index, so their order has to be fixed; sorting merges the two groups
    // into one order by path.
    std::sort(chosen.begin(), chosen.end());
    // One slot per path lets the threads finish in any order without changing the order of the
    // pictures. Each thread writes only the slots it has claimed, so no lock is needed.
    std::vector<cv::Mat> loaded(chosen.size());
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        // The atomic counter hands every index to exactly one thread; a thread stops when the
        // counter has passed the end.
        for (std::size_t i; (i = next++) < chosen.size();) {
            cv::Mat img = cv::imread(chosen[i], cv::IMREAD_COLOR);
            if (img.empty() || img.cols < 64 || img.rows < 64) continue;
            double s = static_cast<double>(maxSide) / std::max(img.cols, img.rows);
            // Only shrinks: a picture already within maxSide keeps its size.
            if (s < 1) cv::resize(img, img, cv::Size(), s, s, cv::INTER_AREA);
            loaded[i] = img;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    for (auto& m : loaded)
        if (!m.empty()) images_.push_back(m);
}

// Checks the wanted format names up front and throws invalid_argument on an unknown one, so a
// spelling mistake shows before any scene is made. A name listed twice is stored twice and so
// drawn twice as often.
Generator::Generator(std::uint64_t seed, const Backgrounds& backgrounds, Options options)
    : seed_(seed), backgrounds_(backgrounds), options_(std::move(options)) {
    // Reads options_, since the parameter has been moved from by now.
    for (const auto& name : options_.onlyFormats) {
        auto f = std::find_if(formats().begin(), formats().end(), [&](const auto& p) { return p.first == name; });
        if (f == formats().end()) throw std::invalid_argument("unknown symbology: " + name);
        only_.push_back(*f);
    }
}

// The returned reference points into only_ or into the static table, so it stays valid while the
// generator exists.
const std::pair<std::string, int>& Generator::pickFormat(std::mt19937_64& rng) const {
    // The explicit reference return type matters: with a plain auto the lambda would return a
    // copy, and the function would hand out a reference to a temporary.
    auto any = [&](const auto& list, int first) -> const auto& {
        return list[static_cast<std::size_t>(randint(rng, first, static_cast<int>(list.size()) - 1))];
    };
    if (!only_.empty()) return any(only_, 0);
    // QR codes are about four in ten symbols; the rest spread over the other symbologies.
    return chance(rng, 0.4) ? formats()[0] : any(formats(), 1);
}

// Draws everything for one index from that index's own streams, so scenes can be made in any
// order. Later layers cover earlier ones: codes go on after distractors and print, which therefore
// never hide them.
Scene Generator::scene(std::uint64_t index) const {
    Rng rng = streamFor(seed_, index, 1);
    Scene sc;
    cv::Size size = pickFrameSize(rng, options_);
    int shortSide = std::min(size.width, size.height);
    bool photo = backgrounds_.size() > 0 && chance(rng, 0.7);
    sc.bgr = photo ? photoBackground(rng, backgrounds_, size) : proceduralBackground(rng, size);
    sc.negative = chance(rng, options_.negativeFraction);

    int distractors = sc.negative ? randint(rng, 2, 8) : randint(rng, 0, 3);
    for (int i = 0; i < distractors; ++i) addDistractor(rng, sc.bgr);
    if (options_.printedText > 0 && !options_.typefaces.empty()) {
        // Even the decision to add print is drawn from this separate stream, so the main stream
        // stands at the same point whether print appears or not.
        Rng print = streamFor(seed_, index, 3);
        if (chance(print, options_.printedText)) addPrintedText(print, sc.bgr, sc.negative, options_.typefaces);
    }

    if (!sc.negative) {
        double r = uni(rng, 0, 1);
        // Half of the frames with codes aim for one code, a fifth for two and the rest for three
        // or more. The inner max keeps the range valid when maxSymbols is below 3.
        int wanted = r < 0.5 ? 1 : r < 0.7 ? 2 : randint(rng, 3, std::max(3, options_.maxSymbols));
        std::vector<cv::Rect2d> taken;
        // Each failed try, whatever the reason, uses up one of eight attempts per wanted code. A
        // crowded frame can thus end with fewer codes than wanted, but the loop ends.
        for (int s = 0, attempts = 0; s < wanted && attempts < wanted * 8; ++attempts) {
            const auto& [format, classId] = pickFormat(rng);
            std::string text = randomPayload(format, rng);
            static const int kEcc[] = {0, 2, 4, 6, 8};
            bool linear = false;
            cv::Mat modules = renderSymbol(format, text, kEcc[randint(rng, 0, 4)], &linear);
            if (modules.empty()) continue;

            // Target size of the labelled region, relative to the frame's shorter side.
            double frac = linear ? logUni(rng, options_.mild ? 0.15 : 0.05, 0.85)
                                 : logUni(rng, options_.mild ? 0.06 : 0.018, 0.6);
            double labelLong = frac * shortSide;  // 1D: bar width; 2D: side
            double modulesAcross = modules.cols + 2 * labelMargin(linear);
            double finalModule = labelLong / modulesAcross;
            // The patch is drawn at about twice its final size and then shrunk. A 21-module QR
            // code at a tenth of 1080 is 108 pixels over 23 modules, or 4.7 each; doubled and
            // rounded, modulePx is 9. The label is then 207 pixels wide and the scale 0.52.
            int modulePx = std::clamp(static_cast<int>(std::lround(finalModule * 2)), 1, 12);
            SymbolPatch sp = symbolPatch(rng, modules, linear, modulePx);
            double scale = labelLong / sp.labelRect.width;
            if (!std::isfinite(scale) || scale <= 0) continue;
            // About a third of the codes are close to upright; the others can have any turn.
            double angle = chance(rng, 0.3) ? uni(rng, -0.15, 0.15) : uni(rng, 0, 2 * CV_PI);
            double tilt = chance(rng, 0.5) ? uni(rng, 0, 0.08) : uni(rng, 0.08, options_.mild ? 0.12 : 0.22);
            cv::Size2d scaled(sp.bgr.cols * scale, sp.bgr.rows * scale);
            double margin = std::max(scaled.width, scaled.height) * 0.5;
            // A patch too large for the frame gets a fixed margin instead, which keeps the range
            // for its centre from turning inside out.
            if (margin * 2 >= size.width || margin * 2 >= size.height) {
                margin = std::min(size.width, size.height) * 0.45;
            }
            cv::Point2d centre(uni(rng, margin * 0.6, size.width - margin * 0.6), uni(rng, margin * 0.6, size.height - margin * 0.6));
            auto quad = placeQuad(rng, scaled, centre, angle, tilt);
            cv::Mat H = quadTransform(sp.bgr.size(), quad);
            const auto& L = sp.labelRect;
            std::vector<cv::Point2f> label{{static_cast<float>(L.x), static_cast<float>(L.y)},
                                           {static_cast<float>(L.x + L.width), static_cast<float>(L.y)},
                                           {static_cast<float>(L.x + L.width), static_cast<float>(L.y + L.height)},
                                           {static_cast<float>(L.x), static_cast<float>(L.y + L.height)}};
            cv::Rect2d box = boundsOf(transformPoints(H, label));
            cv::Rect2d frameRect(0, 0, size.width, size.height);
            // Tests the label box, not the whole paper, whose edge may run out of the frame. The
            // small tolerance absorbs rounding.
            if ((box & frameRect).area() < box.area() * 0.999) continue;  // whole code in view
            bool clash = false;
            for (const auto& t : taken) clash = clash || overlapRatio(t, box) > 0.05;
            if (clash) continue;

            composite(sc.bgr, sp.bgr, H, true);
            Symbol sym;
            sym.classId = classId;
            sym.format = format;
            sym.text = text;
            // The box is the upright rectangle around the turned label, so it is larger than the
            // code itself at slanted angles.
            sym.box = box;
            sym.shortSideFraction = std::min(box.width, box.height) / shortSide;
            if (!options_.mild && chance(rng, 0.12)) {  // a finger or an object over one edge
                // Centred on the left or right edge of the box, at any height. The recorded box is
                // not cut down to what remains visible; the occluded flag marks the case.
                cv::Point c(static_cast<int>(box.x + (chance(rng, 0.5) ? 0 : box.width)),
                            static_cast<int>(box.y + uni(rng, 0, box.height)));
                cv::Size axes(static_cast<int>(box.width * uni(rng, 0.1, 0.3)), static_cast<int>(box.height * uni(rng, 0.15, 0.4)));
                cv::Scalar skin(uni(rng, 60, 200), uni(rng, 90, 210), uni(rng, 140, 250));
                cv::ellipse(sc.bgr, c, axes, uni(rng, 0, 180), 0, 360, skin, -1, cv::LINE_AA);
                sym.occluded = true;
            }
            taken.push_back(box);
            sc.symbols.push_back(sym);
            ++s;
        }
        if (sc.symbols.empty()) sc.negative = true;  // every placement failed: it is a code-free frame
    }
    // Runs once everything is in place, so the codes and their surroundings share the same light,
    // blur and noise.
    globalEffects(rng, sc.bgr, options_.mild);
    return sc;
}

// Makes one pair for a QR code: input is the damaged crop enlarged to side x side in RGB, target
// the clean view in grey. Filling out.input ends the loop; after 20 failed attempts the result
// comes back empty, so callers must check it.
Generator::FarCrop Generator::farCrop(std::uint64_t index, int side) const {
    Rng rng = streamFor(seed_, index, 2);
    FarCrop out;
    for (int attempt = 0; attempt < 20 && out.input.empty(); ++attempt) {
        std::string text = randomPayload("QRCode", rng);
        // Long texts are cut to at most 80 characters, which limits how many modules the code has.
        if (text.size() > 80) text.resize(static_cast<std::size_t>(randint(rng, 5, 80)));
        static const int kEcc[] = {0, 2, 4, 6, 8};
        cv::Mat modules = renderSymbol("QRCode", text, kEcc[randint(rng, 0, 4)]);
        if (modules.empty()) continue;
        // Far codes: about 1 to 2.5 frame pixels per module.
        double module = uni(rng, 1.0, 2.6);
        int quiet = randint(rng, 2, 4);
        int n = modules.cols + 2 * quiet;
        double codeSide = n * module;
        // Leaves room for the turned code and a loose crop. With 25 modules across, quiet zone
        // included, and 2 pixels each, the code is 50 pixels wide and the context 118.
        int ctx = static_cast<int>(codeSide * 2.2) + 8;
        cv::Size ctxSize(ctx, ctx);
        cv::Mat scene = (backgrounds_.size() > 0 && chance(rng, 0.7)) ? photoBackground(rng, backgrounds_, ctxSize)
                                                                       : proceduralBackground(rng, ctxSize);
        // High-resolution clean symbol with its quiet zone: 8 px per module.
        const int hi = 8;
        cv::Scalar paper = paperColour(rng), ink = inkColour(rng);
        cv::Mat sym(n * hi, n * hi, CV_8UC3, paper);
        cv::Mat big;
        cv::resize(modules, big, cv::Size(modules.cols * hi, modules.rows * hi), 0, 0, cv::INTER_NEAREST);
        cv::Mat inkMask;
        cv::compare(big, 128, inkMask, cv::CMP_LT);
        sym(cv::Rect(quiet * hi, quiet * hi, big.cols, big.rows)).setTo(ink, inkMask);
        // Same geometry as sym, but pure black on white, so that one homography serves both input
        // and target.
        cv::Mat clean(sym.size(), CV_8UC3, cv::Scalar(255, 255, 255));
        clean(cv::Rect(quiet * hi, quiet * hi, big.cols, big.rows)).setTo(cv::Scalar(0, 0, 0), inkMask);

        auto quad = placeQuad(rng, cv::Size2d(codeSide, codeSide), {ctx / 2.0, ctx / 2.0}, uni(rng, -0.3, 0.3),
                              uni(rng, 0, 0.12));
        cv::Mat H = quadTransform(sym.size(), quad);
        // The copy keeps scene free of the code and of damage; the target's background is taken
        // from it further down.
        cv::Mat degraded = scene.clone();
        composite(degraded, sym, H, true);
        // The detector's box: the symbol's bounds, a little loose and off-centre.
        cv::Rect2d b = boundsOf(quad);
        double grow = uni(rng, 0.0, 0.15) * b.width;
        // The box grows by up to 15 percent of its width on each side and shifts by up to 5
        // percent, so the crop is seldom centred exactly.
        cv::Rect crop(static_cast<int>(b.x - grow + uni(rng, -0.05, 0.05) * b.width),
                      static_cast<int>(b.y - grow + uni(rng, -0.05, 0.05) * b.height),
                      static_cast<int>(b.width + 2 * grow), static_cast<int>(b.height + 2 * grow));
        crop &= cv::Rect(0, 0, ctx, ctx);
        if (crop.width < 8 || crop.height < 8) continue;

        // Camera damage at the far scale.
        cv::Mat small = degraded(crop).clone();
        if (chance(rng, 0.8)) cv::GaussianBlur(small, small, cv::Size(0, 0), uni(rng, 0.3, 1.2));
        if (chance(rng, 0.3)) multiplyField(small, lightField(rng, small.size(), uni(rng, 0.5, 0.9), 1.1));
        if (chance(rng, 0.3)) {
            double c = uni(rng, 0.4, 0.8);
            cv::Scalar mean = cv::mean(small);
            small.convertTo(small, CV_8UC3, c, 0);
            small += mean * (1 - c);
        }
        if (chance(rng, 0.6)) {
            cv::Mat nz(small.size(), CV_16SC3);
            gaussianNoise(rng, nz, uni(rng, 1, 10));
            cv::Mat f;
            small.convertTo(f, CV_16SC3);
            f += nz;
            f.convertTo(small, CV_8UC3);
        }
        if (chance(rng, 0.6)) {
            std::vector<uchar> buf;
            cv::imencode(".jpg", small, buf, {cv::IMWRITE_JPEG_QUALITY, randint(rng, 30, 90)});
            small = cv::imdecode(buf, cv::IMREAD_COLOR);
        }
        out.crop = small;
        // The chain: 3x bicubic, then the runner's bilinear resize to side x side.
        cv::Mat up, in;
        cv::resize(small, up, cv::Size(), 3, 3, cv::INTER_CUBIC);
        cv::resize(up, in, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(in, out.input, cv::COLOR_BGR2RGB);

        // Target: the clean scene seen through the same crop, drawn straight at side x side.
        cv::Mat S = (cv::Mat_<double>(3, 3) << static_cast<double>(side) / crop.width, 0,
                     -crop.x * static_cast<double>(side) / crop.width, 0, static_cast<double>(side) / crop.height,
                     -crop.y * static_cast<double>(side) / crop.height, 0, 0, 1);
        cv::Mat bgCrop, target;
        cv::resize(scene(crop), bgCrop, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
        // H acts first and puts the symbol in the context; S then applies the crop and the
        // enlargement. Drawing the 8-pixel modules straight at the final size keeps the target
        // sharper than enlarging a small crop would.
        cv::Mat Ht = S * H;
        composite(bgCrop, clean, Ht, true);
        cv::cvtColor(bgCrop, target, cv::COLOR_BGR2GRAY);
        out.target = target;
        out.text = text;
    }
    return out;
}

}  // namespace scenegen
