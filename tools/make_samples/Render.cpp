/*
 * Flat layers, each an 8-bit colour image with a float alpha mask, are warped through homographies
 * into a float BGR frame, which is then turned into a noisy 8-bit photo. A caller draws text and
 * symbols on a layer, takes corners from sheetQuad and passes both to place; the matrix that
 * returns lets mapRect carry symbol rectangles into the frame. Frames stay CV_32FC3 on a 0..255
 * scale, so lighting may exceed 255 until expose saturates it. Random draws come from the caller's
 * cv::RNG, so adding or reordering a fill changes the draws after it.
 */
#include "Render.hpp"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

namespace samples {
namespace {

// Missing pictures are expected (the wallpaper package is optional): skip OpenCV's warning about them.
cv::Mat readPhoto(const std::string& path) {
    // With an error_code a path that cannot be examined gives false instead of an exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    return cv::imread(path, cv::IMREAD_COLOR);
}

}  // namespace

// The mask is two crossing rectangles plus a disc in each corner. For 1000x1350 and radius 30 they
// are 940x1350 and 1000x1290, which leaves just the four 30x30 corners to the discs.
Layer Layer::card(cv::Size size, cv::Scalar paper, int cornerRadius) {
    Layer layer;
    layer.bgr = cv::Mat(size, CV_8UC3, paper);
    cv::Mat mask(size, CV_8U, cv::Scalar(0));
    // Half the shorter side is the limit, so neither rectangle gets a negative size: a 900x46
    // layer allows at most 23.
    const int r = std::clamp(cornerRadius, 0, std::min(size.width, size.height) / 2);
    cv::rectangle(mask, cv::Rect(r, 0, size.width - 2 * r, size.height), cv::Scalar(255), cv::FILLED);
    cv::rectangle(mask, cv::Rect(0, r, size.width, size.height - 2 * r), cv::Scalar(255), cv::FILLED);
    if (r > 0) {
        for (cv::Point c : {cv::Point(r, r), cv::Point(size.width - 1 - r, r), cv::Point(r, size.height - 1 - r),
                            cv::Point(size.width - 1 - r, size.height - 1 - r)})
            cv::circle(mask, c, r, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    }
    // The antialiased rim becomes fractional coverage, which place uses to blend the edge.
    mask.convertTo(layer.alpha, CV_32F, 1.0 / 255);
    return layer;
}

cv::Mat renderSymbol(const std::string& format, const std::string& text, int eccLevel) {
    try {
        const auto fmt = ZXing::BarcodeFormatFromString(format);
        if (fmt == ZXing::BarcodeFormat::None) return {};
        // A linear code is asked for at height 1, and drawSymbol later recognises it by that
        // single row.
        const bool linear = ZXing::BarcodeFormats(ZXing::BarcodeFormat::LinearCodes).testFlag(fmt);
        ZXing::MultiFormatWriter writer(fmt);
        writer.setMargin(0);
        // A negative level leaves the writer's own default in force.
        if (eccLevel >= 0) writer.setEccLevel(eccLevel);
        const ZXing::BitMatrix bits = writer.encode(text, 0, linear ? 1 : 0);
        if (bits.width() <= 0 || bits.height() <= 0) return {};
        cv::Mat modules(bits.height(), bits.width(), CV_8U);
        for (int y = 0; y < bits.height(); ++y)
            for (int x = 0; x < bits.width(); ++x) modules.at<uchar>(y, x) = bits.get(x, y) ? 0 : 255;
        return modules;
    } catch (const std::exception&) {
        // The writer throws on text its symbology cannot hold.
        return {};
    }
}

cv::Rect drawSymbol(Layer& layer, const cv::Mat& modules, cv::Point origin, int maxWidth, int barHeight) {
    if (modules.empty() || maxWidth < modules.cols) return {};
    // Integer division rounds the module size down: 95 modules in 480 pixels get 5 each, so the
    // symbol is 475 wide and the spare 5 pixels stay free on the right.
    const int k = maxWidth / modules.cols;
    const bool linear = modules.rows == 1;
    const cv::Size size(modules.cols * k, linear ? barHeight : modules.rows * k);
    const cv::Rect rect(origin, size);
    // The symbol must lie wholly inside the layer, because taking a region beyond the image would
    // throw. A linear code with barHeight 0 has no area and is refused here too.
    if (size.area() <= 0 || (rect & cv::Rect(cv::Point(0, 0), layer.size())) != rect) return {};
    cv::Mat big;
    // Nearest-neighbour sampling adds no grey between modules, so the threshold below separates
    // ink from paper exactly.
    cv::resize(modules, big, size, 0, 0, cv::INTER_NEAREST);
    // Ink only: the card's own colour is the symbol's paper and quiet zone.
    cv::Mat ink;
    cv::compare(big, 128, ink, cv::CMP_LT);
    layer.bgr(rect).setTo(cv::Scalar(28, 26, 24), ink);
    return rect;
}

namespace {

// The stroke weight takes part in the scale, so measuring and drawing must use the same weight to
// agree.
double fontScaleFor(int font, double height, int weight) {
    return cv::getFontScaleFromHeight(font, static_cast<int>(std::lround(height)), weight);
}

}  // namespace

void drawText(Layer& layer, const std::string& text, cv::Point baselineLeft, double height, cv::Scalar ink,
              int weight, int font) {
    cv::putText(layer.bgr, text, baselineLeft, font, fontScaleFor(font, height, weight), ink, weight, cv::LINE_AA);
}

void drawTextCentred(Layer& layer, const std::string& text, int centreX, int baseline, double height,
                     cv::Scalar ink, int weight, int font) {
    int base = 0;
    const cv::Size size = cv::getTextSize(text, font, fontScaleFor(font, height, weight), weight, &base);
    drawText(layer, text, cv::Point(centreX - size.width / 2, baseline), height, ink, weight, font);
}

// Corners are laid out around the origin, tilted, then rotated and moved to centre, so the tilt
// follows the sheet's own edges. A 1200x1700 layer at scale 0.25 has half sizes 150 and 212.5;
// tiltY 0.01 pulls the top corners to 148.5 from the middle, and tiltX 0.05 the right ones to
// about 201.9.
std::vector<cv::Point2f> sheetQuad(cv::Size layer, double scale, cv::Point2f centre, double angleDeg, double tiltX,
                                   double tiltY) {
    const double w = layer.width * scale / 2, h = layer.height * scale / 2;
    std::vector<cv::Point2d> corners{{-w, -h}, {w, -h}, {w, h}, {-w, h}};
    for (auto& p : corners) {
        if (p.y < 0) p.x *= 1 - tiltY;
        if (p.x > 0) p.y *= 1 - tiltX;
    }
    // With y pointing down, a positive angle turns the sheet clockwise in the picture.
    const double a = angleDeg * CV_PI / 180, c = std::cos(a), s = std::sin(a);
    std::vector<cv::Point2f> quad;
    for (const auto& p : corners)
        quad.emplace_back(static_cast<float>(centre.x + c * p.x - s * p.y),
                          static_cast<float>(centre.y + s * p.x + c * p.y));
    return quad;
}

// The quad must run top left, top right, bottom right, bottom left, as sheetQuad returns it;
// another order would mirror or twist the layer.
cv::Mat layerToQuad(cv::Size layer, const std::vector<cv::Point2f>& quad) {
    const auto w = static_cast<float>(layer.width), h = static_cast<float>(layer.height);
    const std::vector<cv::Point2f> src{{0, 0}, {w, 0}, {w, h}, {0, h}};
    return cv::getPerspectiveTransform(src, quad);
}

std::vector<cv::Point2f> mapRect(const cv::Mat& homography, cv::Rect rect) {
    // Far corners sit at x + width, not at the last pixel, matching layerToQuad: a rectangle
    // covering the whole layer maps exactly onto the quad.
    const std::vector<cv::Point2f> corners{
        {static_cast<float>(rect.x), static_cast<float>(rect.y)},
        {static_cast<float>(rect.x + rect.width), static_cast<float>(rect.y)},
        {static_cast<float>(rect.x + rect.width), static_cast<float>(rect.y + rect.height)},
        {static_cast<float>(rect.x), static_cast<float>(rect.y + rect.height)}};
    std::vector<cv::Point2f> out;
    cv::perspectiveTransform(corners, out, homography);
    return out;
}

// Works only on the part of the frame that the layer and its shadow can reach, and changes the
// frame in place. The layer itself is left as it was. A shadow strength above 0 needs a blur above
// 0, since OpenCV derives the kernel size from it.
cv::Mat place(cv::Mat& frame, const Layer& layer, const std::vector<cv::Point2f>& quad, Shadow shadow) {
    const cv::Mat H = layerToQuad(layer.size(), quad);
    const cv::Rect frameRect(cv::Point(0, 0), frame.size());
    // Three sigmas cover nearly all of the blurred shadow, and the offset length is added in full:
    // blur 18 with offset (14, 20) gives 54 + 24.4, about 78 pixels.
    const double pad = shadow.strength > 0 ? 3 * shadow.blur + std::hypot(shadow.offset.x, shadow.offset.y) : 0;
    cv::Rect roi = cv::boundingRect(quad);
    roi = cv::Rect(roi.x - static_cast<int>(pad) - 2, roi.y - static_cast<int>(pad) - 2,
                   roi.width + 2 * static_cast<int>(pad) + 4, roi.height + 2 * static_cast<int>(pad) + 4) &
          frameRect;
    // A layer outside the frame draws nothing, yet the caller still gets a valid homography.
    if (roi.empty()) return H;

    // Shrinking through bilinear sampling aliases fine print and modules: blur in proportion first.
    const double scale = std::sqrt(std::abs(cv::contourArea(quad)) / layer.size().area());
    // The alpha is cloned because a cv::Mat copy shares its pixels, and the blur below would
    // otherwise alter the caller's layer.
    cv::Mat src, alpha = layer.alpha.clone();
    layer.bgr.convertTo(src, CV_32FC3);
    if (scale < 0.9) {
        // Sigma is in layer pixels and shrinks with the layer to about 0.45 frame pixels: at scale
        // 0.25 it is 1.8.
        const double sigma = 0.45 / scale;
        cv::GaussianBlur(src, src, cv::Size(0, 0), sigma);
        cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), sigma);
    }
    // Multiplied on the left, the shift acts after H and turns frame coordinates into coordinates
    // of the cut-out region.
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, -roi.x, 0, 1, -roi.y, 0, 0, 1);
    const cv::Mat Hroi = shift * H;
    cv::Mat warped, mask;
    cv::warpPerspective(src, warped, Hroi, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpPerspective(alpha, mask, Hroi, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);

    // This is a view, so writing to dst writes to the frame.
    cv::Mat dst = frame(roi);
    // The shadow darkens the frame before the layer is blended in, so the layer covers the part
    // beneath it.
    if (shadow.strength > 0) {
        // Applied after the homography, the offset is in frame pixels and does not turn with the
        // layer.
        const cv::Mat offset =
            (cv::Mat_<double>(3, 3) << 1, 0, shadow.offset.x, 0, 1, shadow.offset.y, 0, 0, 1);
        cv::Mat shade;
        cv::warpPerspective(alpha, shade, offset * Hroi, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::GaussianBlur(shade, shade, cv::Size(0, 0), shadow.blur);
        // Becomes a brightness factor: strength 0.3 leaves 0.7 under full cover and 1 where no
        // shadow falls.
        shade = 1.0 - shadow.strength * shade;
        cv::Mat shade3;
        cv::merge(std::vector<cv::Mat>{shade, shade, shade}, shade3);
        cv::multiply(dst, shade3, dst);
    }
    cv::Mat mask3, inverse3;
    cv::merge(std::vector<cv::Mat>{mask, mask, mask}, mask3);
    inverse3 = cv::Scalar::all(1.0) - mask3;
    cv::Mat blended = dst.mul(inverse3) + warped.mul(mask3);
    blended.copyTo(dst);
    return H;
}

cv::Mat photoWindow(const std::string& path, cv::Size frame, double fraction, double cx, double cy) {
    const cv::Mat photo = readPhoto(path);
    if (photo.empty()) return {};
    const double aspect = static_cast<double>(frame.width) / frame.height;
    // The window takes the frame's aspect ratio, so the photo is cropped rather than stretched. If
    // it is too tall, the height is capped and the width follows: a 1600x800 photo at fraction 1
    // for a 16:9 frame gives 1600x900, then about 1422x800.
    double w = std::clamp(fraction, 0.05, 1.0) * photo.cols, h = w / aspect;
    if (h > photo.rows) {
        h = photo.rows;
        w = h * aspect;
    }
    // A centre too near an edge slides the window inward and keeps its size.
    const double x = std::clamp(cx * photo.cols - w / 2, 0.0, photo.cols - w);
    const double y = std::clamp(cy * photo.rows - h / 2, 0.0, photo.rows - h);
    const cv::Rect window(static_cast<int>(x), static_cast<int>(y), std::max(1, static_cast<int>(w)),
                          std::max(1, static_cast<int>(h)));
    cv::Mat out;
    cv::resize(photo(window & cv::Rect(0, 0, photo.cols, photo.rows)), out, frame, 0, 0,
               window.width > frame.width ? cv::INTER_AREA : cv::INTER_CUBIC);
    return toFloat(out);
}

cv::Mat photoTiled(const std::string& path, cv::Size frame, int tileWidth) {
    const cv::Mat photo = readPhoto(path);
    if (photo.empty() || tileWidth < 8) return {};
    const int tileHeight = std::max(8, static_cast<int>(std::lround(double(tileWidth) * photo.rows / photo.cols)));
    cv::Mat tile;
    cv::resize(photo, tile, cv::Size(tileWidth, tileHeight), 0, 0, cv::INTER_AREA);
    // Reflection needs a border no wider than the tile, so grow in steps.
    cv::Mat grown = tile;
    // Each pass can at most double a side: a 400-pixel tile grows to 800, 1600 and then 1920.
    while (grown.cols < frame.width || grown.rows < frame.height) {
        const int right = std::clamp(frame.width - grown.cols, 0, grown.cols);
        const int bottom = std::clamp(frame.height - grown.rows, 0, grown.rows);
        cv::copyMakeBorder(grown, grown, 0, bottom, 0, right, cv::BORDER_REFLECT);
    }
    // The crop matters when the tile is already larger than the frame, as the loop never shrinks
    // it.
    return toFloat(grown(cv::Rect(cv::Point(0, 0), frame)));
}

namespace {

// Gaussian noise of the given deviation at a coarser grid, smoothly enlarged to size.
cv::Mat smoothNoise(cv::Size size, int cell, double sigma, cv::RNG& rng, int channels = 1) {
    // The cell sets the grain: 96 on a 1920x1080 frame gives 20x11 random points. At least 2x2 are
    // kept for small sizes.
    cv::Mat small(std::max(2, size.height / cell), std::max(2, size.width / cell), CV_32FC(channels));
    rng.fill(small, cv::RNG::NORMAL, 0, sigma);
    cv::Mat big;
    cv::resize(small, big, size, 0, 0, cv::INTER_CUBIC);
    return big;
}

cv::Mat grey3(const cv::Mat& single) {
    cv::Mat out;
    cv::merge(std::vector<cv::Mat>{single, single, single}, out);
    return out;
}

}  // namespace

cv::Mat plaster(cv::Size size, cv::Scalar colour, cv::RNG& rng) {
    cv::Mat wall(size, CV_32FC3, colour);
    // Cells of 96, 12 and 2 layer broad blotches, medium grain and fine roughness. The same value
    // goes to all three channels, so brightness varies without a colour shift.
    cv::Mat texture = smoothNoise(size, 96, 4.0, rng) + smoothNoise(size, 12, 2.5, rng) + smoothNoise(size, 2, 2.0, rng);
    wall += grey3(texture);
    return wall;
}

cv::Mat cardboard(cv::Size size, cv::RNG& rng) {
    cv::Mat board(size, CV_32FC3, cv::Scalar(92, 138, 182));
    // The flutes under the liner show as faint stripes; fibres as fine streaks along them.
    cv::Mat flutes(size, CV_32F);
    // Each column has one value, which makes vertical stripes 17 pixels apart and 3 levels up or
    // down.
    for (int x = 0; x < size.width; ++x)
        flutes.col(x).setTo(3.0 * std::sin(2 * CV_PI * x / 17.0));
    cv::Mat fibres(size, CV_32F);
    rng.fill(fibres, cv::RNG::NORMAL, 0, 9);
    // The blur is much longer vertically (6 against 0.8), which draws the noise out into streaks
    // parallel to the flutes.
    cv::GaussianBlur(fibres, fibres, cv::Size(0, 0), 0.8, 6);
    cv::Mat shade = smoothNoise(size, 80, 6, rng);
    board += grey3(flutes + fibres + shade);
    return board;
}

void light(cv::Mat& frame, cv::RNG& rng, double lo, double hi, double vignette) {
    // Nine random values, enlarged smoothly, make broad light and dark areas; cubic interpolation
    // can slightly overshoot lo and hi.
    cv::Mat small(3, 3, CV_32F);
    rng.fill(small, cv::RNG::UNIFORM, lo, hi);
    cv::Mat field;
    cv::resize(small, field, frame.size(), 0, 0, cv::INTER_CUBIC);
    const double cx = frame.cols / 2.0, cy = frame.rows / 2.0, r2max = cx * cx + cy * cy;
    for (int y = 0; y < frame.rows; ++y) {
        auto* row = field.ptr<float>(y);
        for (int x = 0; x < frame.cols; ++x) {
            // The squared distance is 0 in the centre and 1 at a corner. With vignette 0.2 a
            // corner keeps 0.8 of its light, and the middle of the left edge of a 1920x1080 frame
            // about 0.85.
            const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2max;
            row[x] = static_cast<float>(row[x] * (1 - vignette * r2));
        }
    }
    cv::multiply(frame, grey3(field), frame);
}

// The order follows the light: blur, gain, then noise. Noise added before the blur would be
// smoothed away.
cv::Mat expose(const cv::Mat& frame, const Camera& camera, cv::RNG& rng) {
    cv::Mat f;
    if (camera.blurSigma > 0)
        cv::GaussianBlur(frame, f, cv::Size(0, 0), camera.blurSigma);
    else
        f = frame.clone();
    // Everything from here on changes f in place, which is why the unblurred case clones the
    // frame.
    cv::multiply(f, camera.gain, f);
    cv::max(f, 0.0, f);
    // Shot noise grows with the light; most of it is shared by the channels, a little is colour noise.
    cv::Mat grey;
    cv::cvtColor(f, grey, cv::COLOR_BGR2GRAY);
    cv::Mat deviation;
    // The factor is 1 at grey 128 and 0.5 at grey 32. The floor of 1 leaves a trace of noise in
    // black areas.
    cv::sqrt(cv::max(grey, 1.0) / 128.0, deviation);
    deviation *= camera.noise;
    cv::Mat luma(f.size(), CV_32F), chroma(f.size(), CV_32FC3);
    rng.fill(luma, cv::RNG::NORMAL, 0, 1);
    rng.fill(chroma, cv::RNG::NORMAL, 0, 0.35);
    cv::Mat noise = grey3(luma) + chroma;
    f += noise.mul(grey3(deviation));
    cv::Mat out;
    f.convertTo(out, CV_8UC3);  // saturates
    return out;
}

// Only the type changes; values stay on the 0..255 scale that place and expose work in.
cv::Mat toFloat(const cv::Mat& bgr8) {
    cv::Mat f;
    bgr8.convertTo(f, CV_32FC3);
    return f;
}

}  // namespace samples
