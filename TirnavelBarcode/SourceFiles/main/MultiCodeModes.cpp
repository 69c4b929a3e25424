// Scanner modes 3 (select by tap), 4 (batch) and 5 (centre target): every region goes through the barcode
// reader once, the mode decides what it adds, and the frame ends with one delivery and one overlay call.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/TextForm.hpp"
#include "Foundation/Unicode.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using TirnavelCore::ScannerMode;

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

// The crop's bitmap as 8-bit luminance, then a fresh reader over a hybrid binariser. Nothing when the crop
// has no bitmap or nothing decodes.
std::optional<std::string> readCode(const std::shared_ptr<UIImage>& image) {
    if (!image || !image->cgImage()) return std::nullopt;
    const CGImage& cg = *image->cgImage();
    const std::size_t width = cg.width(), height = cg.height();
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX || !cg.dataProvider()) return std::nullopt;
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
        if (!covers(1)) return std::nullopt;
        pixels = bytes.data();
        rowStride = stride;
    } else if (const auto layout = rgbLayoutOf(cg)) {
        if (!covers(layout->bytes)) return std::nullopt;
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
        if (!result.isValid()) return std::nullopt;
        return ZXing::TextUtfEncoding::ToUtf8(result.text());
    } catch (...) {
        // A reader failure of any kind is just a region that did not decode.
        return std::nullopt;
    }
}

bool holds(const std::vector<std::string>& texts, const std::string& text) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return canonicallyEquivalent(t, text); });
}

}  // namespace

void TirnavelBarCodeManager::processResultForMultipleImages(const std::vector<Inference>& inference) {
    decodeZxingMultiple(inference);
}

void TirnavelBarCodeManager::decodeZxingMultiple(const std::vector<Inference>& inference) {
    std::vector<Inference> frameCodes;

    for (const Inference& region : inference) {
        Inference copy = region;
        const CGRect rect = copy.boundingRect;
        auto text = readCode(copy.outputImage);
        if (!text) continue;
        copy.decodedResult = std::move(*text);
        const std::string& payload = *copy.decodedResult;

        switch (scannerType()) {
        case ScannerMode::oneOfMany: {
            if (auto tap = touchedPosition(); tap && rect.contains(*tap)) {
                auto it = std::find_if(selectedResults_.begin(), selectedResults_.end(),
                                       [&](const std::string& t) { return canonicallyEquivalent(t, payload); });
                if (it != selectedResults_.end()) {
                    selectedResults_.erase(it);
                    copy.isSelected = false;
                } else {
                    selectedResults_.push_back(payload);
                    copy.isSelected = true;
                    TirnavelCore::TNManager::shared().setDecodeSucceeded(false);
                }
                // One tap serves one code.
                setTouchedPosition(std::nullopt);
            }
            if (holds(selectedResults_, payload)) copy.isSelected = true;
            if (inference.size() == 1) copy.isSelected = true;
            frameCodes.push_back(copy);
            break;
        }
        case ScannerMode::pivotView: {
            // The preview view belongs to the main thread; the frame waits so the delivery below sees every
            // centred code.
            DispatchQueue::main().sync([&] {
                const auto view = previewView();
                if (!view || !rect.contains(view->center())) return;
                TirnavelCore::TNManager::shared().setDecodeSucceeded(true);
                frameCodes.push_back(copy);
            });
            break;
        }
        default: {
            const bool batched = std::any_of(batchedInternces_.begin(), batchedInternces_.end(),
                                             [&](const Inference& entry) {
                                                 return canonicallyEquivalent(entry.decodedResult, copy.decodedResult);
                                             });
            if (!batched) batchedInternces_.push_back(copy);
            frameCodes.push_back(copy);
            break;
        }
        }
    }

    switch (scannerType()) {
    case ScannerMode::oneOfMany:
        if (frameCodes.size() == 1) {
            // A lone decoded code is the answer itself, reported under its own kind.
            const Inference& entry = frameCodes.front();
            const std::string payload = entry.decodedResult.value_or("");
            if (!holds(selectedResults_, payload)) selectedResults_.push_back(payload);
            const ScannerMode kind =
                canonicallyEquivalent(entry.className, std::string("QR")) ? ScannerMode::qrCode : ScannerMode::barCode;
            deliver(payload, selectedResults_, nullptr, kind);
        } else {
            deliver(selectedResults_.empty() ? std::string() : TextForm::of(selectedResults_), selectedResults_,
                    nullptr);
        }
        break;
    case ScannerMode::pivotView:
        deliver(frameCodes.empty() ? std::string() : frameCodes.front().decodedResult.value_or(""), std::nullopt,
                nullptr);
        break;
    default: {
        std::vector<std::string> payloads;
        payloads.reserve(batchedInternces_.size());
        for (const Inference& entry : batchedInternces_)
            if (entry.decodedResult) payloads.push_back(*entry.decodedResult);
        deliver(std::string(), payloads, nullptr);
        break;
    }
    }

    drawAfterPerformingCalculations(frameCodes, CGSize{0, 0}, true);
}
