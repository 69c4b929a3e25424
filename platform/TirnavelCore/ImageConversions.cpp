/*
 * Converts between 32-bit pixel buffers and UIImage bitmaps, and resizes, crops or enlarges them.
 * Buffers passed in go through isPacked32 before their memory is touched; wrap then lays an OpenCV
 * header over that memory, so results are written straight into a new buffer. Images travel
 * through the bridge's matrices instead. OpenCV exceptions stop here and become a null result or
 * the unchanged input, so callers test the result rather than catch.
 */
#include "TirnavelCore/ImageConversions.hpp"

#include "OpenCVBridge/OpenCVBridge.hpp"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

namespace TirnavelCore {

namespace {

// Pixel layouts of the 32-bit frame formats, as Core Graphics names them.
std::optional<CGBitmapInfo> layoutOf(OSType format) {
    // The fourth byte is skipped, so images come out opaque whatever it holds. BGRA is a 32-bit
    // word with the skipped byte first, read little-endian: bytes 10 20 30 255 give blue 10, green
    // 20, red 30.
    switch (format) {
        case kCVPixelFormatType_32BGRA:
            return CGBitmapInfo{CGImageAlphaInfo::noneSkipFirst, CGImageByteOrderInfo::order32Little};
        case kCVPixelFormatType_32ARGB:
            return CGBitmapInfo{CGImageAlphaInfo::noneSkipFirst, CGImageByteOrderInfo::order32Big};
        case kCVPixelFormatType_32RGBA:
            return CGBitmapInfo{CGImageAlphaInfo::noneSkipLast, CGImageByteOrderInfo::orderDefault};
        default: return std::nullopt;
    }
}

// Must hold before wrap is used or layoutOf is dereferenced. Rows may be padded but not short: a
// width of 100 needs at least 400 bytes per row. The INT_MAX limits make the casts in wrap
// lossless.
bool isPacked32(const CVPixelBuffer& buffer) {
    return layoutOf(buffer.pixelFormat()).has_value() && buffer.baseAddress() && buffer.width() > 0 &&
           buffer.height() > 0 && buffer.bytesPerRow() >= buffer.width() * 4 && buffer.width() <= INT_MAX &&
           buffer.height() <= INT_MAX;
}

// A view of the buffer's single plane; the caller has checked isPacked32.
cv::Mat wrap(const CVPixelBuffer& buffer) {
    // The header owns nothing, so the buffer must outlive it. The const_cast is only for the
    // constructor; a view of a const buffer may be read but not written.
    return cv::Mat(static_cast<int>(buffer.height()), static_cast<int>(buffer.width()), CV_8UC4,
                   const_cast<std::uint8_t*>(buffer.baseAddress()), buffer.bytesPerRow());
}

// Upscaled sides beyond this would ask for gigabytes; such crops stay as they are.
constexpr double kMaxUpscaledSide = 16384;

std::shared_ptr<UIImage> upscale(const std::shared_ptr<UIImage>& image, double factor, int interpolation) {
    if (!image) return UIImage::empty();
    if (!image->cgImage()) return image;
    const auto& cg = image->cgImage();
    // At 3x a side of 5461 gives 16383 and is enlarged, while 5462 gives 16386 and comes back
    // unchanged.
    if (cg->width() * factor > kMaxUpscaledSide || cg->height() * factor > kMaxUpscaledSide) return image;
    try {
        cv::Mat source = MatFromUIImage(*image);
        if (source.empty()) return image;
        cv::Mat scaled;
        // The empty size tells OpenCV to derive the output size from the two factors.
        cv::resize(source, scaled, cv::Size(), factor, factor, interpolation);
        auto result = MatToUIImage(scaled);
        return result ? result : image;
    } catch (const cv::Exception&) {
        return image;
    }
}

}  // namespace

std::shared_ptr<UIImage> toImage(const CVPixelBuffer& buffer) {
    if (!isPacked32(buffer)) return UIImage::empty();
    const std::uint8_t* bytes = buffer.baseAddress();
    // Copies whole rows, padding included, because the image is created with the same bytesPerRow.
    Data copy(bytes, bytes + buffer.bytesPerRow() * buffer.height());
    auto image = CGImage::create(buffer.width(), buffer.height(), 8, 32, buffer.bytesPerRow(), CGColorSpace::deviceRGB,
                                 *layoutOf(buffer.pixelFormat()), CGDataProvider::withData(std::move(copy)));
    auto result = image ? UIImage::withCGImage(image) : nullptr;
    return result ? result : UIImage::empty();
}

std::shared_ptr<CVPixelBuffer> resized(const CVPixelBuffer& buffer, CGSize to) {
    if (!isPacked32(buffer)) return nullptr;
    if (!std::isfinite(to.width) || !std::isfinite(to.height)) return nullptr;
    // Checked as doubles, since casting an out-of-range double to an integer is undefined. 415.6
    // becomes 416; 0.4 rounds to 0 and is refused.
    double width = std::round(to.width), height = std::round(to.height);
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return nullptr;
    auto result = CVPixelBuffer::create(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                        buffer.pixelFormat());
    if (!result) return nullptr;
    try {
        cv::Mat destination = wrap(*result);
        // The destination already has the requested size and type, so OpenCV keeps its memory and
        // fills the buffer. With a mismatch it would allocate new memory and leave the buffer
        // untouched.
        cv::resize(wrap(buffer), destination, destination.size(), 0, 0, cv::INTER_LINEAR);
    } catch (const cv::Exception&) {
        return nullptr;
    }
    return result;
}

std::shared_ptr<CVPixelBuffer> toPixelBuffer(const UIImage& image) {
    if (!image.cgImage()) return nullptr;
    try {
        cv::Mat source = MatFromUIImage(image);
        if (source.empty()) return nullptr;
        auto buffer = CVPixelBuffer::create(static_cast<std::size_t>(source.cols), static_cast<std::size_t>(source.rows),
                                            kCVPixelFormatType_32BGRA);
        if (!buffer) return nullptr;
        cv::Mat destination = wrap(*buffer);
        // Bridge matrices are either single-channel grey or in RGBA order, hence the red and blue
        // swap.
        cv::cvtColor(source, destination, source.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_RGBA2BGRA);
        return buffer;
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

std::shared_ptr<UIImage> cropImage(const UIImage& image, CGRect frame) {
    if (!image.cgImage()) return nullptr;
    auto part = CGImage::createWithImageInRect(image.cgImage(), frame);
    if (!part) return nullptr;
    // Scale and orientation are carried over so the crop displays the same way up as its source.
    return UIImage::withCGImage(part, image.scale(), image.imageOrientation());
}

std::shared_ptr<UIImage> upscaleQRcode(const std::shared_ptr<UIImage>& image) {
    return upscale(image, 3, cv::INTER_CUBIC);
}

std::shared_ptr<UIImage> upscaleBarcode(const std::shared_ptr<UIImage>& image) {
    return upscale(image, 2, cv::INTER_CUBIC);
}

std::shared_ptr<UIColor> drovantaBoundingBoxColor() {
    // Built once and shared by all callers.
    static const auto color = UIColor::make(0.0, 0.9, 0.6, 1.0);  // green-cyan
    return color;
}

std::shared_ptr<UIColor> drovantaMultiBoundingBoxColor() {
    static const auto color = UIColor::make(1.0, 0.55, 0.0, 1.0);  // orange
    return color;
}

}  // namespace TirnavelCore
