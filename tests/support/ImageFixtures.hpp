#pragma once
// Builders for test images in any layout the graphics layer supports. They encode pixels on their own
// (not through the layer's code), so tests that read images back compare against an independent model.
#include "CoreGraphics/CGImage.hpp"
#include "UIKit/UIImage.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace fixtures {

// A pixel layout as handed to CGImage::create / CGContext::createBitmap.
struct PixelLayout {
    CGColorSpace space = CGColorSpace::deviceRGB;
    std::size_t bitsPerPixel = 32;
    CGBitmapInfo info{CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault};
    const char* name = "RGBA premultiplied";
};

// Common layouts.
PixelLayout rgbaPremultiplied();  // R G B A, premultiplied (the UIKit context layout)
PixelLayout rgbaStraight();       // R G B A, straight
PixelLayout bgraPremultiplied();  // premultipliedFirst + 32Little: B G R A in memory (camera frames)
PixelLayout rgbx();               // noneSkipLast: R G B x
PixelLayout rgb24();              // R G B, 3 bytes
PixelLayout grey8();              // one grey byte
// Every 32-bit layout: six alpha placements x {default, 32Big, 32Little}.
std::vector<PixelLayout> all32BitLayouts();

bool hasAlpha(const PixelLayout& layout);

// The bytes that hold straight colour `c` in `layout` (premultiplied when the layout says so; the unused
// byte of the skip layouts is 0xFF; grey takes the Rec. 601 luma).
std::array<std::uint8_t, 4> encode(const PixelLayout& layout, RGBA8 c);

// An image of the given layout whose pixel (x, y) is fill(x, y) as straight colour. `padding` extra bytes
// end every row.
std::shared_ptr<CGImage> makeImage(std::size_t width, std::size_t height, const PixelLayout& layout,
                                   const std::function<RGBA8(std::size_t x, std::size_t y)>& fill,
                                   std::size_t padding = 0);
// One colour everywhere, RGBA straight unless a layout is given.
std::shared_ptr<CGImage> solidImage(std::size_t width, std::size_t height, RGBA8 colour,
                                    const PixelLayout& layout = rgbaStraight());
std::shared_ptr<UIImage> solidUIImage(std::size_t width, std::size_t height, RGBA8 colour, double scale = 1);

// |a - b| <= tolerance on every component.
bool near(RGBA8 a, RGBA8 b, int tolerance);

}  // namespace fixtures

// Readable failures: "(r, g, b, a)".
void PrintTo(const RGBA8& c, std::ostream* os);
