/*
 * Builds small in-memory images for tests, each helper resting on the one before: a callback
 * writes raw pixels into a bitmap, the bitmap is wrapped as an image with a scale, and the solid
 * colour helper supplies a callback of its own.
 */
#pragma once
// Small image builders for the engine's image tests.
#include "CoreGraphics/CGImage.hpp"
#include "Foundation/Data.hpp"
#include "UIKit/UIImage.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace engine_test {

inline constexpr CGBitmapInfo kRGBA{CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault};
inline constexpr CGBitmapInfo kRGBAStraight{CGImageAlphaInfo::last, CGImageByteOrderInfo::orderDefault};
// Alpha first in a little-endian 32-bit word puts the bytes in memory as B, G, R, A.
inline constexpr CGBitmapInfo kBGRA{CGImageAlphaInfo::premultipliedFirst, CGImageByteOrderInfo::order32Little};

// A 32-bit bitmap whose four bytes per pixel (in memory order) come from `fill`; tightly packed.
inline std::shared_ptr<CGImage> makeBitmap(std::size_t width, std::size_t height, CGBitmapInfo info,
                                           const std::function<void(std::size_t x, std::size_t y, std::uint8_t* px)>& fill) {
    // Zeroed first, so a pixel the callback leaves alone is transparent black.
    Data bytes(width * height * 4, 0);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) fill(x, y, &bytes[(y * width + x) * 4]);
    return CGImage::create(width, height, 8, 32, width * 4, CGColorSpace::deviceRGB, info,
                           CGDataProvider::withData(std::move(bytes)));
}

inline std::shared_ptr<UIImage> makeImage(std::size_t width, std::size_t height, CGBitmapInfo info,
                                          const std::function<void(std::size_t, std::size_t, std::uint8_t*)>& fill,
                                          double scale = 1) {
    return UIImage::withCGImage(makeBitmap(width, height, info, fill), scale);
}

// Opaque RGBA image of one colour.
inline std::shared_ptr<UIImage> solidImage(std::size_t width, std::size_t height, std::uint8_t r, std::uint8_t g,
                                           std::uint8_t b, std::uint8_t a = 255, double scale = 1) {
    // The format is premultiplied, so for a below 255 pass colours already scaled:
    // half-transparent red is 128, 0, 0, 128.
    return makeImage(width, height, kRGBA, [&](std::size_t, std::size_t, std::uint8_t* px) {
        px[0] = r; px[1] = g; px[2] = b; px[3] = a;
    }, scale);
}

}  // namespace engine_test
