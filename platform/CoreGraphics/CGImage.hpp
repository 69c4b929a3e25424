#pragma once
#include "CoreGraphics/CGGeometry.hpp"
#include "Foundation/Data.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

enum class CGImageAlphaInfo : std::uint32_t {
    none = 0, premultipliedLast = 1, premultipliedFirst = 2, last = 3, first = 4,
    noneSkipLast = 5, noneSkipFirst = 6, only = 7,
};
// Default and 32Big keep the pixel's bytes in memory in the order the alpha info names;
// 32Little reverses the four bytes of each pixel (so premultipliedFirst + 32Little is B, G, R, A).
enum class CGImageByteOrderInfo : std::uint32_t {
    orderDefault = 0, order32Little = 2u << 12, order32Big = 4u << 12,
};
struct CGBitmapInfo {
    CGImageAlphaInfo alpha = CGImageAlphaInfo::none;
    CGImageByteOrderInfo byteOrder = CGImageByteOrderInfo::orderDefault;
    bool operator==(const CGBitmapInfo&) const = default;
};
enum class CGColorSpace { deviceRGB, deviceGray };

// Straight (not premultiplied) 8-bit colour.
struct RGBA8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const RGBA8&) const = default;
};

// Read-only bytes shared by images.
class CGDataProvider {
public:
    static std::shared_ptr<CGDataProvider> withData(Data bytes);
    const Data& bytes() const { return *bytes_; }
    Data copyData() const { return *bytes_; }  // CGDataProviderCopyData

private:
    std::shared_ptr<const Data> bytes_;
};

// An immutable bitmap. Supported: 8 bits per component; grey at 8 bits per pixel (alpha none);
// RGB at 24 bits per pixel (alpha none) or 32 bits per pixel with any alpha placement and byte order.
class CGImage {
public:
    // Nothing when the layout is unsupported, a size is 0 or too large, or the provider holds too few bytes.
    static std::shared_ptr<CGImage> create(std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                           std::size_t bitsPerPixel, std::size_t bytesPerRow, CGColorSpace space,
                                           CGBitmapInfo info, std::shared_ptr<CGDataProvider> provider,
                                           bool shouldInterpolate = true);
    // CGImageCreateWithImageInRect: the part of the image under the rect (made integral and clipped to the
    // image), copied; nothing when the rect covers no pixel or is not finite.
    static std::shared_ptr<CGImage> createWithImageInRect(const std::shared_ptr<CGImage>& image, CGRect rect);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bitsPerComponent() const { return bitsPerComponent_; }
    std::size_t bitsPerPixel() const { return bitsPerPixel_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    CGColorSpace colorSpace() const { return space_; }
    CGBitmapInfo bitmapInfo() const { return info_; }
    const std::shared_ptr<CGDataProvider>& dataProvider() const { return provider_; }

    // Pixel (x, y) as straight colour (premultiplied storage is divided back out; no alpha reads as 255).
    // Caller keeps x < width and y < height.
    RGBA8 pixel(std::size_t x, std::size_t y) const;

private:
    CGImage() = default;
    std::size_t width_ = 0, height_ = 0, bitsPerComponent_ = 8, bitsPerPixel_ = 32, bytesPerRow_ = 0;
    CGColorSpace space_ = CGColorSpace::deviceRGB;
    CGBitmapInfo info_;
    std::shared_ptr<CGDataProvider> provider_;
};

std::size_t CGImageGetWidth(const CGImage& image);
std::size_t CGImageGetHeight(const CGImage& image);
