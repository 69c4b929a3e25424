/*
 * Allocates zero-filled frame storage whose planes and row sizes follow from the pixel format,
 * with no padding between rows.
 */
#include "CoreVideo/CVPixelBuffer.hpp"

namespace {
// Well above any camera frame; keeps a hostile size from asking for gigabytes.
constexpr std::size_t kMaxDimension = 16384;
}  // namespace

std::shared_ptr<CVPixelBuffer> CVPixelBuffer::create(std::size_t width, std::size_t height, OSType format) {
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<CVPixelBuffer> buffer(new CVPixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    switch (format) {
        case kCVPixelFormatType_32ARGB:
        case kCVPixelFormatType_32BGRA:
        case kCVPixelFormatType_32RGBA:
            buffer->rowBytes_ = {width * 4};
            buffer->planes_.emplace_back(width * 4 * height, 0);
            break;
        case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: {
            // Rounding up gives the last odd column and row a chroma pair too. A 5 x 3 frame has
            // 15 luma bytes and two chroma rows of 6 bytes.
            std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
            buffer->rowBytes_ = {width, cw * 2};
            buffer->planes_.emplace_back(width * height, 0);
            buffer->planes_.emplace_back(cw * 2 * ch, 0);
            break;
        }
        default: return nullptr;
    }
    return buffer;
}
