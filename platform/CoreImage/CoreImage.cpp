/*
 * Builds gamma recipes over a source bitmap and renders them into new bitmaps. A CIFilter collects
 * its input and numbers, and outputImage turns them into a CIImage that holds just a shared source
 * pointer and an exponent. No pixel is computed until createCGImage is called. Recipes are copied
 * when adjusted, so several can share one source.
 */
#include "CoreImage/CoreImage.hpp"

#include "UIKit/UIImage.hpp"

#include <array>
#include <cmath>

std::shared_ptr<CIImage> CIImage::withCGImage(std::shared_ptr<CGImage> image) {
    if (!image) return nullptr;
    auto out = std::make_shared<CIImage>();
    out->source_ = std::move(image);
    return out;
}

std::shared_ptr<CIImage> CIImage::fromUIImage(const UIImage& image) {
    if (image.cgImage()) return withCGImage(image.cgImage());
    // Copying the recipe keeps its gamma and shares the bitmap, so later adjustments don't affect
    // the UIImage's own.
    if (image.ciImage()) return std::make_shared<CIImage>(*image.ciImage());
    return nullptr;
}

CGRect CIImage::extent() const {
    if (!source_) return CGRect();
    return CGRect(0, 0, static_cast<CGFloat>(source_->width()), static_cast<CGFloat>(source_->height()));
}

std::shared_ptr<CIImage> CIImage::applyingGamma(double power) const {
    auto out = std::make_shared<CIImage>(*this);
    // (c^p)^q = c^(pq): chained adjustments fold into one, with no rounding in between.
    out->gamma_ = gamma_ ? *gamma_ * power : power;
    return out;
}

std::shared_ptr<CIFilter> CIFilter::named(const std::string& name) {
    if (name != "CIGammaAdjust") return nullptr;
    auto filter = std::make_shared<CIFilter>();
    filter->name_ = name;
    return filter;
}

void CIFilter::setImage(const std::string& key, std::shared_ptr<CIImage> image) {
    // Any other key leaves the input as it was.
    if (key == kCIInputImageKey) input_ = std::move(image);
}

void CIFilter::setNumber(const std::string& key, double value) { numbers_[key] = value; }

std::shared_ptr<CIImage> CIFilter::outputImage() const {
    if (!input_) return nullptr;
    auto power = numbers_.find("inputPower");
    return input_->applyingGamma(power == numbers_.end() ? 1.0 : power->second);  // the filter's default power is 1
}

std::shared_ptr<CIContext> CIContext::make() { return std::make_shared<CIContext>(); }

std::shared_ptr<CGImage> CIContext::createCGImage(const CIImage& image, CGRect fromRect) const {
    const auto& src = image.source();
    if (!src) return nullptr;
    if (!std::isfinite(fromRect.origin.x) || !std::isfinite(fromRect.origin.y) || !std::isfinite(fromRect.size.width) ||
        !std::isfinite(fromRect.size.height))
        return nullptr;
    // Rounding outward and then clipping leaves whole, non-negative bounds, which the casts below
    // need. On a large enough image, a 2 x 2 rect at (0.5, 0.5) becomes 3 x 3 at (0, 0).
    CGRect r = CGRectIntersection(CGRectIntegral(fromRect), image.extent());
    if (r.isEmpty()) return nullptr;
    const auto x0 = static_cast<std::size_t>(r.minX()), y0 = static_cast<std::size_t>(r.minY());
    const auto w = static_cast<std::size_t>(r.width()), h = static_cast<std::size_t>(r.height());

    // One table serves r, g and b, so pow runs at most 256 times per render. With power 2, v = 128
    // gives 0.502, squared 0.252, stored as 64.
    std::array<std::uint8_t, 256> lut;
    for (int v = 0; v < 256; ++v) {
        double c = v / 255.0;
        if (image.gammaPower()) {
            c = std::pow(c, *image.gammaPower());
            // A hostile power (negative, NaN, infinite) must still give a colour.
            c = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, 1.0);
        }
        lut[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::lround(c * 255));
    }

    Data bytes(w * h * 4);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* d = bytes.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x, d += 4) {
            RGBA8 p = src->pixel(x0 + x, y0 + y);
            // Gamma applies to straight colour, so alpha is multiplied in after the lookup. Adding
            // 127 rounds to nearest: c = 64 with a = 128 gives 8319 / 255 = 32.
            auto premul = [a = p.a](std::uint8_t c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
            d[0] = premul(lut[p.r]);
            d[1] = premul(lut[p.g]);
            d[2] = premul(lut[p.b]);
            d[3] = p.a;
        }
    }
    return CGImage::create(w, h, 8, 32, w * 4, CGColorSpace::deviceRGB,
                           {CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault},
                           CGDataProvider::withData(std::move(bytes)));
}
