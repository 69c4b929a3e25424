#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using OSType = std::uint32_t;
inline constexpr OSType kCVPixelFormatType_32ARGB = 0x00000020;
inline constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'
inline constexpr OSType kCVPixelFormatType_32RGBA = 0x52474241;  // 'RGBA'
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066;  // '420f'

// A frame's pixels. Packed formats hold one plane; the bi-planar YUV format holds a luma plane of
// width x height and an interleaved CbCr plane of ceil(width/2) x ceil(height/2) pairs.
class CVPixelBuffer {
public:
    // Zeroed pixels; nothing for a zero or too large size or an unknown format.
    static std::shared_ptr<CVPixelBuffer> create(std::size_t width, std::size_t height, OSType format);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    OSType pixelFormat() const { return format_; }
    std::size_t planeCount() const { return planes_.size(); }
    std::size_t bytesPerRow(std::size_t plane = 0) const { return plane < rowBytes_.size() ? rowBytes_[plane] : 0; }
    std::uint8_t* baseAddress(std::size_t plane = 0) { return plane < planes_.size() ? planes_[plane].data() : nullptr; }
    const std::uint8_t* baseAddress(std::size_t plane = 0) const { return plane < planes_.size() ? planes_[plane].data() : nullptr; }

private:
    CVPixelBuffer() = default;
    std::size_t width_ = 0, height_ = 0;
    OSType format_ = 0;
    std::vector<std::vector<std::uint8_t>> planes_;
    std::vector<std::size_t> rowBytes_;
};

inline std::size_t CVPixelBufferGetWidth(const CVPixelBuffer& b) { return b.width(); }
inline std::size_t CVPixelBufferGetHeight(const CVPixelBuffer& b) { return b.height(); }
inline OSType CVPixelBufferGetPixelFormatType(const CVPixelBuffer& b) { return b.pixelFormat(); }
