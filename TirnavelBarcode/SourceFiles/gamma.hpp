#pragma once
// Pixel access, brightness and gamma operations on images, offered to the host.
#include "CoreGraphics/CGGeometry.hpp"
#include "CoreGraphics/CGImage.hpp"
#include "SourceFiles/SuperResolution.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIImage.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One pixel packed in a 32-bit word: red bits 0-7, green 8-15, blue 16-23, alpha 24-31. On a
// little-endian machine an array of Pixel lies over an RGBA (alpha last) bitmap.
struct Pixel {
    std::uint32_t value;

    explicit constexpr Pixel(std::uint32_t value) : value(value) {}

    constexpr std::uint8_t red() const { return channel(0); }
    constexpr std::uint8_t green() const { return channel(8); }
    constexpr std::uint8_t blue() const { return channel(16); }
    constexpr std::uint8_t alpha() const { return channel(24); }
    constexpr void setRed(std::uint8_t v) { setChannel(0, v); }
    constexpr void setGreen(std::uint8_t v) { setChannel(8, v); }
    constexpr void setBlue(std::uint8_t v) { setChannel(16, v); }
    constexpr void setAlpha(std::uint8_t v) { setChannel(24, v); }

private:
    constexpr std::uint8_t channel(unsigned shift) const { return static_cast<std::uint8_t>((value >> shift) & 0xFFu); }
    constexpr void setChannel(unsigned shift, std::uint8_t v) {
        value = (value & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(v) << shift);
    }
};
static_assert(sizeof(Pixel) == 4);

// Entry i (0...256) is min(255, 255 * (i / 255)^power + 0.5) truncated; 257 entries so that index 256
// is defined. The power must be positive (NaN is not); an infinite result saturates at 255.
using GammaTable = std::array<std::int32_t, 257>;
GammaTable makeGammaTable(double power);

// The most pixels one image operation allocates: 2^28, 1 GiB of bitmap.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;
// A size in points truncated toward zero; NaN and values below 1 give 0, huge values saturate.
std::int64_t truncatedPoints(double value);

// UIImage.doGamma(): every channel + 1.5, saturated to 8 bits (no curve). The receiver itself when
// the result cannot be made; the empty image for no receiver.
std::shared_ptr<UIImage> doGamma(const std::shared_ptr<UIImage>& image);

// UIImage.doGammaAndroid(red:green:blue:): per-channel gamma over the pixels that getPixelColor reads,
// as an opaque premultiplied image of the size in points (truncated). The empty image when there is
// nothing to make: a size below one point, a size too large to hold, or a gamma that is not positive.
std::shared_ptr<UIImage> doGammaAndroid(const UIImage& image, double red, double green, double blue);

// UIImage.getPixelColor(xPosition:yPosition:): the four bytes at ((width * y) + x) * 4 of the bitmap
// data, with width in points, taken as red, green, blue, alpha / 255 whatever the bitmap's layout.
// Nothing outside the size in points, without bitmap data, or where the data is too short.
std::shared_ptr<UIColor> getPixelColor(const UIImage& image, std::int64_t xPosition, std::int64_t yPosition);

// UIImage.init?(pixels:width:height:): a premultiplied alpha-first image at scale 1 holding its own
// copy of the pixels; nothing unless width and height are positive and pixels holds width * height.
std::shared_ptr<UIImage> imageFromPixels(const std::vector<PixelData>& pixels, std::int64_t width,
                                         std::int64_t height);

// CGImage.colors(at:): the image drawn into a premultiplied RGBA context, read back at each point
// (coordinates truncated) with the premultiplication undone. A point outside the bitmap, or a pixel of
// alpha 0, gives the clear colour (all components 0). Nothing when no context can be made.
std::optional<std::vector<std::shared_ptr<UIColor>>> colors(const CGImage& image, const std::vector<CGPoint>& at);
