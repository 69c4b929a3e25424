/*
 * Turns a pixel layout and a colour function into a CGImage or UIImage whose bytes are worked out
 * here. A layout names the colour space, pixel size, alpha placement and byte order; encode turns
 * one straight colour into up to four bytes for it, and makeImage lays those bytes out row by row
 * and wraps them as an image. The solid-colour builders go through makeImage too, so a change to
 * encode reaches every image built here. The one state kept between calls is the list of layout
 * names.
 */
#include "support/ImageFixtures.hpp"

#include <cmath>
#include <cstdlib>
#include <ostream>

namespace fixtures {

// Relies on the default member values of PixelLayout, so changing those changes this layout too.
PixelLayout rgbaPremultiplied() { return {}; }
PixelLayout rgbaStraight() {
    return {CGColorSpace::deviceRGB, 32, {CGImageAlphaInfo::last, CGImageByteOrderInfo::orderDefault}, "RGBA straight"};
}
PixelLayout bgraPremultiplied() {
    return {CGColorSpace::deviceRGB, 32, {CGImageAlphaInfo::premultipliedFirst, CGImageByteOrderInfo::order32Little},
            "BGRA premultiplied (first, 32Little)"};
}
PixelLayout rgbx() {
    return {CGColorSpace::deviceRGB, 32, {CGImageAlphaInfo::noneSkipLast, CGImageByteOrderInfo::orderDefault}, "RGBX"};
}
PixelLayout rgb24() {
    return {CGColorSpace::deviceRGB, 24, {CGImageAlphaInfo::none, CGImageByteOrderInfo::orderDefault}, "RGB24"};
}
PixelLayout grey8() {
    return {CGColorSpace::deviceGray, 8, {CGImageAlphaInfo::none, CGImageByteOrderInfo::orderDefault}, "grey"};
}

std::vector<PixelLayout> all32BitLayouts() {
    struct A {
        CGImageAlphaInfo info;
        const char* name;
    };
    static const A alphas[] = {
        {CGImageAlphaInfo::premultipliedLast, "premultipliedLast"}, {CGImageAlphaInfo::premultipliedFirst, "premultipliedFirst"},
        {CGImageAlphaInfo::last, "last"}, {CGImageAlphaInfo::first, "first"},
        {CGImageAlphaInfo::noneSkipLast, "noneSkipLast"}, {CGImageAlphaInfo::noneSkipFirst, "noneSkipFirst"},
    };
    struct O {
        CGImageByteOrderInfo order;
        const char* name;
    };
    static const O orders[] = {{CGImageByteOrderInfo::orderDefault, "default"},
                               {CGImageByteOrderInfo::order32Big, "32Big"},
                               {CGImageByteOrderInfo::order32Little, "32Little"}};
    // Names must outlive the layouts: keep them in static storage.
    static std::vector<std::string> names;
    // Filled on the first call only, 6 x 3 = 18 names. Layouts hold raw pointers into these
    // strings, so growing or changing the list later could leave earlier layouts with dangling
    // names.
    if (names.empty())
        for (const auto& a : alphas)
            for (const auto& o : orders) names.push_back(std::string(a.name) + "/" + o.name);
    std::vector<PixelLayout> out;
    // Walks names in step with the loops, which must nest in the same order as those that filled
    // the list.
    std::size_t i = 0;
    for (const auto& a : alphas)
        for (const auto& o : orders) out.push_back({CGColorSpace::deviceRGB, 32, {a.info, o.order}, names[i++].c_str()});
    return out;
}

// The alpha placement alone does not decide: a grey or 24-bit layout gives false whatever its
// alpha info says.
bool hasAlpha(const PixelLayout& l) {
    switch (l.info.alpha) {
        case CGImageAlphaInfo::premultipliedLast:
        case CGImageAlphaInfo::premultipliedFirst:
        case CGImageAlphaInfo::last:
        case CGImageAlphaInfo::first: return l.space == CGColorSpace::deviceRGB && l.bitsPerPixel == 32;
        default: return false;
    }
}

std::array<std::uint8_t, 4> encode(const PixelLayout& l, RGBA8 c) {
    // Alpha is ignored. Pure red gives 0.299 * 255 = 76.2, stored as 76.
    if (l.space == CGColorSpace::deviceGray) {
        return {static_cast<std::uint8_t>(std::lround(0.299 * c.r + 0.587 * c.g + 0.114 * c.b)), 0, 0, 0};
    }
    // Returns before premultiplication and byte order are looked at, so neither affects 24-bit
    // pixels.
    if (l.bitsPerPixel == 24) return {c.r, c.g, c.b, 0};
    bool premultiplied =
        l.info.alpha == CGImageAlphaInfo::premultipliedLast || l.info.alpha == CGImageAlphaInfo::premultipliedFirst;
    // Rounds to nearest: 200 at alpha 128 becomes 200 * 128 / 255 = 100.4, stored as 100. At alpha
    // 0 every component becomes 0.
    auto pm = [&](std::uint8_t v) {
        return premultiplied ? static_cast<std::uint8_t>(std::lround(v * c.a / 255.0)) : v;
    };
    std::uint8_t r = pm(c.r), g = pm(c.g), b = pm(c.b);
    std::array<std::uint8_t, 4> bytes{};
    switch (l.info.alpha) {
        case CGImageAlphaInfo::premultipliedLast:
        case CGImageAlphaInfo::last: bytes = {r, g, b, c.a}; break;
        case CGImageAlphaInfo::premultipliedFirst:
        case CGImageAlphaInfo::first: bytes = {c.a, r, g, b}; break;
        case CGImageAlphaInfo::noneSkipLast: bytes = {r, g, b, 0xFF}; break;
        case CGImageAlphaInfo::noneSkipFirst: bytes = {0xFF, r, g, b}; break;
        default: break;
    }
    // Little-endian order reverses the whole four-byte pixel, so A R G B becomes B G R A. The
    // other orders keep the bytes as placed above.
    if (l.info.byteOrder == CGImageByteOrderInfo::order32Little) std::swap(bytes[0], bytes[3]), std::swap(bytes[1], bytes[2]);
    return bytes;
}

std::shared_ptr<CGImage> makeImage(std::size_t width, std::size_t height, const PixelLayout& layout,
                                   const std::function<RGBA8(std::size_t, std::size_t)>& fill, std::size_t padding) {
    const std::size_t bpp = layout.bitsPerPixel / 8;
    // Three RGB24 pixels with 2 bytes of padding take 3 * 3 + 2 = 11 bytes per row.
    const std::size_t bytesPerRow = width * bpp + padding;
    Data bytes(bytesPerRow * height, 0xAB);  // padding holds junk that must never show
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            auto px = encode(layout, fill(x, y));
            // Copies only the bytes the layout uses, one for grey and three for 24-bit; the rest
            // of the encoded array is filler.
            for (std::size_t k = 0; k < bpp; ++k) bytes[y * bytesPerRow + x * bpp + k] = px[k];
        }
    return CGImage::create(width, height, 8, layout.bitsPerPixel, bytesPerRow, layout.space, layout.info,
                           CGDataProvider::withData(std::move(bytes)));
}

std::shared_ptr<CGImage> solidImage(std::size_t width, std::size_t height, RGBA8 colour, const PixelLayout& layout) {
    return makeImage(width, height, layout, [colour](std::size_t, std::size_t) { return colour; });
}

std::shared_ptr<UIImage> solidUIImage(std::size_t width, std::size_t height, RGBA8 colour, double scale) {
    return UIImage::withCGImage(solidImage(width, height, colour), scale);
}

// The components are promoted to int before subtracting, so 0 - 1 is -1 and does not wrap to 255.
bool near(RGBA8 a, RGBA8 b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
           std::abs(a.a - b.a) <= tolerance;
}

}  // namespace fixtures

// GoogleTest finds this by argument-dependent lookup, so it stands outside the fixtures namespace.
// The int casts make the components print as numbers, since bytes would stream as characters.
void PrintTo(const RGBA8& c, std::ostream* os) {
    *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}
