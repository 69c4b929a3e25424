#pragma once
// Internal to the graphics layer: where each component of a pixel lives, and the conversions between
// stored pixels and premultiplied RGBA that drawing works in.
#include "CoreGraphics/CGImage.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace cgpixel {

using Premul = std::array<std::uint8_t, 4>;  // r, g, b, a with colour premultiplied by alpha

inline constexpr std::size_t kMaxDimension = std::size_t(1) << 20;
inline constexpr std::size_t kMaxOwnedBytes = std::size_t(1) << 30;

struct Layout {
    int bytes = 4;        // bytes per pixel: 1 (grey), 3 or 4
    int r = 0, g = 1, b = 2;
    int a = -1;           // byte of alpha, -1 without alpha
    int skip = -1;        // byte left unused by the noneSkip layouts, -1 when there is none
    bool premultiplied = false;
    bool grey = false;
    bool operator==(const Layout&) const = default;
};

std::optional<Layout> layoutFor(std::size_t bitsPerPixel, CGColorSpace space, CGBitmapInfo info);

// x * y / 255, rounded to nearest, for x, y in 0...255.
inline std::uint8_t mul255(unsigned x, unsigned y) {
    unsigned t = x * y + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

inline Premul decodePremul(const std::uint8_t* p, const Layout& l) {
    if (l.grey) return {p[0], p[0], p[0], 255};
    std::uint8_t r = p[l.r], g = p[l.g], b = p[l.b];
    if (l.a < 0) return {r, g, b, 255};
    std::uint8_t a = p[l.a];
    if (l.premultiplied) {
        // Premultiplied storage cannot hold colour above alpha; clamp bytes that claim otherwise.
        return {std::min(r, a), std::min(g, a), std::min(b, a), a};
    }
    return {mul255(r, a), mul255(g, a), mul255(b, a), a};
}

inline std::uint8_t unpremul(std::uint8_t c, std::uint8_t a) {
    if (a == 0) return 0;
    unsigned v = (unsigned(c) * 255 + a / 2) / a;
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

inline RGBA8 decodeStraight(const std::uint8_t* p, const Layout& l) {
    if (l.grey) return {p[0], p[0], p[0], 255};
    std::uint8_t r = p[l.r], g = p[l.g], b = p[l.b];
    if (l.a < 0) return {r, g, b, 255};
    std::uint8_t a = p[l.a];
    if (!l.premultiplied) return {r, g, b, a};
    return {unpremul(r, a), unpremul(g, a), unpremul(b, a), a};
}

inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// Stores a premultiplied colour. Layouts without alpha are opaque: callers composite onto them first.
inline void encodePremul(std::uint8_t* p, const Premul& c, const Layout& l) {
    if (l.grey) {
        p[0] = luma(c[0], c[1], c[2]);
        return;
    }
    if (l.a < 0) {
        p[l.r] = c[0];
        p[l.g] = c[1];
        p[l.b] = c[2];
        if (l.skip >= 0) p[l.skip] = 255;
        return;
    }
    if (l.premultiplied || c[3] == 255) {
        p[l.r] = c[0];
        p[l.g] = c[1];
        p[l.b] = c[2];
    } else {
        p[l.r] = unpremul(c[0], c[3]);
        p[l.g] = unpremul(c[1], c[3]);
        p[l.b] = unpremul(c[2], c[3]);
    }
    p[l.a] = c[3];
}

// Source-over of premultiplied `s` onto the stored pixel p.
inline void compositeOver(std::uint8_t* p, const Premul& s, const Layout& l) {
    if (s[3] == 255) {
        encodePremul(p, s, l);
        return;
    }
    if (s[3] == 0 && (s[0] | s[1] | s[2]) == 0) return;
    Premul d = decodePremul(p, l);
    unsigned inv = 255u - s[3];
    Premul o;
    for (int i = 0; i < 4; ++i) {
        unsigned v = s[i] + mul255(d[i], inv);
        o[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
    encodePremul(p, o, l);
}

}  // namespace cgpixel
