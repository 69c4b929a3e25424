#include "SourceFiles/gamma.hpp"

#include "CoreGraphics/CGContext.hpp"
#include "OpenCVBridge/OpenCVBridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>

namespace {


// The offset of point (x, y) in a bitmap read with rows of `width` * 4 bytes, when the four bytes there
// lie inside `length`. The caller has checked 0 <= x < width and y >= 0.
std::optional<std::size_t> pixelOffset(std::int64_t width, std::int64_t x, std::int64_t y, std::size_t length) {
    std::uint64_t index = 0, offset = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(y), &index) ||
        __builtin_add_overflow(index, static_cast<std::uint64_t>(x), &index) ||
        __builtin_mul_overflow(index, std::uint64_t{4}, &offset))
        return std::nullopt;
    if (offset > length || length - offset < 4) return std::nullopt;
    return static_cast<std::size_t>(offset);
}

// Layout of init?(pixels:width:height:): alpha first, premultiplied, rows of width * 4 bytes.
std::shared_ptr<UIImage> premultipliedARGBImage(Data bytes, std::size_t width, std::size_t height) {
    auto provider = CGDataProvider::withData(std::move(bytes));
    if (!provider) return nullptr;
    auto cg = CGImage::create(width, height, 8, 32, width * 4, CGColorSpace::deviceRGB,
                              {CGImageAlphaInfo::premultipliedFirst, CGImageByteOrderInfo::orderDefault},
                              std::move(provider));
    if (!cg) return nullptr;
    return UIImage::withCGImage(std::move(cg), 1, UIImageOrientation::up);
}

const Data* bitmapBytes(const UIImage& image) {
    const auto& cg = image.cgImage();
    if (!cg || !cg->dataProvider()) return nullptr;
    return &cg->dataProvider()->bytes();
}

}  // namespace

GammaTable makeGammaTable(double power) {
    GammaTable table{};
    for (int i = 0; i <= 256; ++i) {
        const double t = 255.0 * std::pow(i / 255.0, power) + 0.5;
        // Clamped before truncation, so a huge (or infinite) power saturates instead of overflowing.
        table[static_cast<std::size_t>(i)] = std::isnan(t) ? 0 : static_cast<std::int32_t>(std::min(255.0, t));
    }
    return table;
}

std::shared_ptr<UIImage> doGamma(const std::shared_ptr<UIImage>& image) {
    if (!image) return UIImage::empty();
    try {
        cv::Mat mat = MatFromUIImage(*image);
        mat.convertTo(mat, -1, 1.0, 1.5);
        if (auto result = MatToUIImage(mat)) return result;
    } catch (const cv::Exception&) {
    }
    return image;
}

std::shared_ptr<UIImage> doGammaAndroid(const UIImage& image, double red, double green, double blue) {
    // A gamma that is not positive (or NaN) has no table.
    if (!(red > 0) || !(green > 0) || !(blue > 0)) return UIImage::empty();
    const CGSize size = image.size();
    const std::int64_t width = truncatedPoints(size.width);
    const std::int64_t height = truncatedPoints(size.height);
    if (width == 0 || height == 0) return UIImage::empty();
    if (static_cast<std::uint64_t>(width) > kMaxImagePixels / static_cast<std::uint64_t>(height)) return UIImage::empty();

    const GammaTable redTable = makeGammaTable(1.0 / red);
    const GammaTable greenTable = makeGammaTable(1.0 / green);
    const GammaTable blueTable = makeGammaTable(1.0 / blue);

    // The result's bitmap is written in place: PixelData order (alpha, red, green, blue), all zero where no
    // colour can be read.
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    Data out(w * h * sizeof(PixelData), 0);
    // The same bytes getPixelColor reads, without copying the bitmap per pixel.
    if (const Data* bytes = bitmapBytes(image)) {
        const std::uint8_t* in = bytes->data();
        const std::size_t length = bytes->size();
        // Reads advance with the writes (both 4 bytes a pixel, rows of the width in points), so every
        // pixel from the first short one on stays clear.
        const std::size_t readable = std::min(w * h, length / 4);
        std::uint8_t* px = out.data();
        for (std::size_t i = 0; i < readable; ++i, in += 4, px += 4) {
            px[0] = 255;
            px[1] = static_cast<std::uint8_t>(redTable[in[0]]);
            px[2] = static_cast<std::uint8_t>(greenTable[in[1]]);
            px[3] = static_cast<std::uint8_t>(blueTable[in[2]]);
        }
    }
    if (auto result = premultipliedARGBImage(std::move(out), w, h)) return result;
    return UIImage::empty();
}

std::shared_ptr<UIColor> getPixelColor(const UIImage& image, std::int64_t xPosition, std::int64_t yPosition) {
    const CGSize size = image.size();
    const std::int64_t width = truncatedPoints(size.width);
    const std::int64_t height = truncatedPoints(size.height);
    if (xPosition < 0 || xPosition >= width || yPosition < 0 || yPosition >= height) return nullptr;
    const Data* bytes = bitmapBytes(image);
    if (!bytes) return nullptr;
    const auto p = pixelOffset(width, xPosition, yPosition, bytes->size());
    if (!p) return nullptr;
    const std::uint8_t* px = bytes->data() + *p;
    return UIColor::make(px[0] / 255.0, px[1] / 255.0, px[2] / 255.0, px[3] / 255.0);
}

std::shared_ptr<UIImage> imageFromPixels(const std::vector<PixelData>& pixels, std::int64_t width,
                                         std::int64_t height) {
    if (width <= 0 || height <= 0) return nullptr;
    // width * height == count, without overflowing the product.
    if (pixels.size() % static_cast<std::uint64_t>(width) != 0 ||
        pixels.size() / static_cast<std::uint64_t>(width) != static_cast<std::uint64_t>(height))
        return nullptr;
    Data bytes(pixels.size() * sizeof(PixelData));
    if (!bytes.empty()) std::memcpy(bytes.data(), pixels.data(), bytes.size());
    return premultipliedARGBImage(std::move(bytes), static_cast<std::size_t>(width), static_cast<std::size_t>(height));
}

std::optional<std::vector<std::shared_ptr<UIColor>>> colors(const CGImage& image, const std::vector<CGPoint>& at) {
    const std::size_t width = image.width(), height = image.height();
    std::size_t bytesPerRow = 0;
    if (__builtin_mul_overflow(width, std::size_t{4}, &bytesPerRow)) return std::nullopt;
    auto context = CGContext::createBitmap(nullptr, width, height, 8, bytesPerRow, CGColorSpace::deviceRGB,
                                           {CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::order32Big});
    if (!context || !context->data()) return std::nullopt;
    context->draw(image, CGRect(0, 0, static_cast<double>(width), static_cast<double>(height)));
    const std::uint8_t* memory = context->data();
    const std::size_t stride = context->bytesPerRow();

    std::vector<std::shared_ptr<UIColor>> result;
    result.reserve(at.size());
    for (const CGPoint& point : at) {
        const double column = std::trunc(point.x), row = std::trunc(point.y);
        // Also false for NaN; a point off the bitmap has no colour to read.
        if (!(column >= 0 && column < static_cast<double>(width) && row >= 0 && row < static_cast<double>(height))) {
            result.push_back(UIColor::make(0, 0, 0, 0));
            continue;
        }
        const std::uint8_t* px =
            memory + stride * static_cast<std::size_t>(row) + 4 * static_cast<std::size_t>(column);
        const double alpha = px[3] / 255.0;
        if (px[3] == 0) {
            // Nothing to undo: premultiplied colour under alpha 0 is 0.
            result.push_back(UIColor::make(0, 0, 0, 0));
            continue;
        }
        result.push_back(UIColor::make((px[0] / alpha) / 255.0, (px[1] / alpha) / 255.0, (px[2] / alpha) / 255.0, alpha));
    }
    return result;
}

std::int64_t truncatedPoints(double value) {
    if (!(value >= 1)) return 0;
    if (value >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}
