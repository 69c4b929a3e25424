#include "SourceFiles/main/BarcodeReader.hpp"

#include "CoreGraphics/CGImage.hpp"

#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

// Rec. 601 luma in 10-bit fixed point.
inline unsigned luma(unsigned r, unsigned g, unsigned b) { return (306u * r + 601u * g + 117u * b + 512u) >> 10; }

// Transparent parts read as white paper rather than black ink.
inline std::uint8_t overWhite(unsigned lum, unsigned alpha) {
    return static_cast<std::uint8_t>((lum * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// Where the components of an 8-bit RGB pixel lie, for the layouts camera crops come in.
struct RGBLayout {
    std::size_t bytes;
    int r, g, b, a;  // a < 0: no alpha
    bool premultiplied;
};

std::optional<RGBLayout> rgbLayoutOf(const CGImage& cg) {
    if (cg.colorSpace() != CGColorSpace::deviceRGB || cg.bitsPerComponent() != 8) return std::nullopt;
    const CGBitmapInfo info = cg.bitmapInfo();
    if (cg.bitsPerPixel() == 24)
        return info.alpha == CGImageAlphaInfo::none ? std::optional<RGBLayout>({3, 0, 1, 2, -1, false}) : std::nullopt;
    if (cg.bitsPerPixel() != 32) return std::nullopt;
    bool alphaFirst = false, hasAlpha = true, premultiplied = false;
    switch (info.alpha) {
    case CGImageAlphaInfo::premultipliedLast: premultiplied = true; break;
    case CGImageAlphaInfo::last: break;
    case CGImageAlphaInfo::noneSkipLast: hasAlpha = false; break;
    case CGImageAlphaInfo::premultipliedFirst: alphaFirst = premultiplied = true; break;
    case CGImageAlphaInfo::first: alphaFirst = true; break;
    case CGImageAlphaInfo::noneSkipFirst: alphaFirst = true; hasAlpha = false; break;
    default: return std::nullopt;
    }
    // In memory order: R G B A or A R G B, each pixel's four bytes reversed for the little-endian order.
    const bool reversed = info.byteOrder == CGImageByteOrderInfo::order32Little;
    const auto at = [&](int i) { return reversed ? 3 - i : i; };
    const int shift = alphaFirst ? 1 : 0;
    return RGBLayout{4, at(shift), at(shift + 1), at(shift + 2), hasAlpha ? at(alphaFirst ? 0 : 3) : -1,
                     premultiplied};
}

}  // namespace

BarcodeRead readBarcode(const std::shared_ptr<UIImage>& image) {
    if (!image || !image->cgImage()) return {};
    const CGImage& cg = *image->cgImage();
    const std::size_t width = cg.width(), height = cg.height();
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX || !cg.dataProvider()) return {};
    const Data& bytes = cg.dataProvider()->bytes();
    const std::size_t stride = cg.bytesPerRow();
    // Every row must lie within the bytes before any pixel is read.
    const auto covers = [&](std::size_t pixelBytes) {
        return stride >= width * pixelBytes && stride <= INT_MAX &&
               bytes.size() >= stride * (height - 1) + width * pixelBytes;
    };

    std::vector<std::uint8_t> grey;
    const std::uint8_t* pixels = nullptr;
    std::size_t rowStride = width;
    if (cg.colorSpace() == CGColorSpace::deviceGray && cg.bitsPerPixel() == 8) {
        // Already luminance: read in place.
        if (!covers(1)) return {};
        pixels = bytes.data();
        rowStride = stride;
    } else if (const auto layout = rgbLayoutOf(cg)) {
        if (!covers(layout->bytes)) return {};
        grey.resize(width * height);
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint8_t* p = bytes.data() + y * stride;
            std::uint8_t* row = grey.data() + y * width;
            for (std::size_t x = 0; x < width; ++x, p += layout->bytes) {
                const unsigned lum = luma(p[layout->r], p[layout->g], p[layout->b]);
                if (layout->a < 0) {
                    row[x] = static_cast<std::uint8_t>(lum);
                } else if (layout->premultiplied) {
                    // Premultiplied colour over white is the colour plus what alpha leaves uncovered.
                    row[x] = static_cast<std::uint8_t>(std::min(255u, lum + 255u - p[layout->a]));
                } else {
                    row[x] = overWhite(lum, p[layout->a]);
                }
            }
        }
        pixels = grey.data();
    } else {
        grey.resize(width * height);
        for (std::size_t y = 0; y < height; ++y)
            for (std::size_t x = 0; x < width; ++x) {
                const RGBA8 p = cg.pixel(x, y);
                grey[y * width + x] = overWhite(luma(p.r, p.g, p.b), p.a);
            }
        pixels = grey.data();
    }

    try {
        const ZXing::ImageView view(pixels, static_cast<int>(width), static_cast<int>(height), ZXing::ImageFormat::Lum,
                                    static_cast<int>(rowStride));
        ZXing::DecodeHints hints;
        hints.setBinarizer(ZXing::Binarizer::LocalAverage);
        hints.setFormats(ZXing::BarcodeFormat::Any);
        const ZXing::Result result = ZXing::ReadBarcode(view, hints);
        if (!result.isValid()) return {true, std::nullopt};
        return {true, ZXing::TextUtfEncoding::ToUtf8(result.text())};
    } catch (...) {
        // A reader failure of any kind is just an image that did not decode.
        return {true, std::nullopt};
    }
}

