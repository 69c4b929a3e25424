/*
 * Wraps bitmaps and Core Image pictures as images with a scale and orientation, and paints them
 * into pixel contexts. An image keeps its pixels as given; orientation affects only the reported
 * size until a context draws it, when the pixels are turned upright first. Callers of the context
 * work in points, and it multiplies by its scale before touching pixels. Rendering a view joins
 * the two halves: the view tree paints into a context, and the result is wrapped as a new image.
 */
#include "UIKit/UIImage.hpp"

#include "CoreGraphics/PixelLayout.hpp"
#include "CoreImage/CoreImage.hpp"
#include "UIKit/UIView.hpp"

#include <cstring>
#include <limits>

namespace {

bool swapsAxes(UIImageOrientation o) {
    return o == UIImageOrientation::left || o == UIImageOrientation::right || o == UIImageOrientation::leftMirrored ||
           o == UIImageOrientation::rightMirrored;
}

// The bitmap turned upright as the orientation says, as RGBA (premultiplied last).
std::shared_ptr<CGImage> upright(const std::shared_ptr<CGImage>& image, UIImageOrientation o) {
    // Already upright, so the same bitmap is shared without a copy or a change of pixel format.
    if (o == UIImageOrientation::up) return image;
    const std::size_t w = image->width(), h = image->height();
    const bool swap = swapsAxes(o);
    const std::size_t ow = swap ? h : w, oh = swap ? w : h;
    auto ctx = CGContext::createBitmap(nullptr, ow, oh, 8, 0, CGColorSpace::deviceRGB,
                                       {CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault});
    if (!ctx) return nullptr;
    auto layout = cgpixel::layoutFor(image->bitsPerPixel(), image->colorSpace(), image->bitmapInfo());
    if (!layout || !image->dataProvider()) return nullptr;
    const std::uint8_t* src = image->dataProvider()->bytes().data();
    const std::size_t bpr = image->bytesPerRow(), bpp = static_cast<std::size_t>(layout->bytes);
    // Walks the destination and looks up the source for each pixel, so every output pixel is
    // written exactly once. For a 3 x 2 source turned left the output is 2 x 3, and upright (0, 0)
    // reads sx = 3 - 1 - 0 = 2, sy = 0, the stored top right corner.
    for (std::size_t y = 0; y < oh; ++y) {
        std::uint8_t* row = ctx->data() + y * ctx->bytesPerRow();
        for (std::size_t x = 0; x < ow; ++x) {
            // Source pixel shown at upright (x, y).
            std::size_t sx = 0, sy = 0;
            switch (o) {
                case UIImageOrientation::up: sx = x, sy = y; break;
                case UIImageOrientation::upMirrored: sx = w - 1 - x, sy = y; break;
                case UIImageOrientation::down: sx = w - 1 - x, sy = h - 1 - y; break;
                case UIImageOrientation::downMirrored: sx = x, sy = h - 1 - y; break;
                case UIImageOrientation::left: sx = w - 1 - y, sy = x; break;  // shown turned 90° anticlockwise
                case UIImageOrientation::leftMirrored: sx = y, sy = x; break;  // transpose (EXIF 5)
                case UIImageOrientation::right: sx = y, sy = h - 1 - x; break;  // shown turned 90° clockwise
                case UIImageOrientation::rightMirrored: sx = w - 1 - y, sy = h - 1 - x; break;  // transverse (EXIF 7)
            }
            // Decoding goes through the layout, so any source format it supports ends as the four
            // premultiplied RGBA bytes the context stores.
            cgpixel::Premul p = cgpixel::decodePremul(src + sy * bpr + sx * bpp, *layout);
            std::memcpy(row + x * 4, p.data(), 4);
        }
    }
    return ctx->makeImage();
}

}  // namespace

std::shared_ptr<UIImage> UIImage::empty() { return std::shared_ptr<UIImage>(new UIImage()); }

std::shared_ptr<UIImage> UIImage::withCGImage(std::shared_ptr<CGImage> image, double scale,
                                              UIImageOrientation orientation) {
    // The scale is a divisor in size(), so zero, negative, infinite and NaN values are refused
    // here.
    if (!image || !std::isfinite(scale) || !(scale > 0)) return nullptr;
    std::shared_ptr<UIImage> out(new UIImage());
    out->cg_ = std::move(image);
    out->scale_ = scale;
    out->orientation_ = orientation;
    return out;
}

std::shared_ptr<UIImage> UIImage::withCIImage(std::shared_ptr<CIImage> image, double scale,
                                              UIImageOrientation orientation) {
    if (!image || !std::isfinite(scale) || !(scale > 0)) return nullptr;
    std::shared_ptr<UIImage> out(new UIImage());
    out->ci_ = std::move(image);
    out->scale_ = scale;
    out->orientation_ = orientation;
    return out;
}

std::shared_ptr<UIImage> UIImage::fromView(const UIView& view) {
    CGRect bounds = view.bounds();
    UIGraphicsImageContext ctx(CGSize{bounds.width(), bounds.height()}, false, 1);
    // A view with no area gets no context; callers receive the empty image rather than null.
    if (ctx.context() == nullptr) return empty();
    view.render(ctx, CGPoint{0, 0});
    auto image = ctx.image();
    return image ? image : empty();
}

CGSize UIImage::size() const {
    double w = 0, h = 0;
    if (cg_) {
        w = static_cast<double>(cg_->width());
        h = static_cast<double>(cg_->height());
    } else if (ci_) {
        CGRect e = ci_->extent();
        w = e.width();
        h = e.height();
    }
    if (swapsAxes(orientation_)) std::swap(w, h);
    return {w / scale_, h / scale_};
}

UIGraphicsImageContext::UIGraphicsImageContext(CGSize size, bool opaque, double scale) : scale_(scale) {
    // Part pixels round up so the edge is kept: 10.2 points at scale 2 is 20.4, giving 21 pixels.
    double w = std::ceil(size.width * scale), h = std::ceil(size.height * scale);
    // Returning early leaves ctx_ null, which draw, fill and image all check for.
    if (!std::isfinite(w) || !std::isfinite(h) || !(w >= 1) || !(h >= 1)) return;
    // Checked before the casts below, since converting a double that does not fit the integer type
    // is undefined.
    if (w > static_cast<double>(std::numeric_limits<std::uint32_t>::max()) ||
        h > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return;
    ctx_ = CGContext::createBitmap(nullptr, static_cast<std::size_t>(w), static_cast<std::size_t>(h), 8, 0,
                                   CGColorSpace::deviceRGB,
                                   {CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault});
    // w and h are already pixels, so this calls the context directly; the fill member would
    // multiply by the scale again.
    if (ctx_ && opaque) ctx_->fill(CGRect(0, 0, w, h), 1, 1, 1, 1);
}

void UIGraphicsImageContext::draw(const UIImage& image, CGRect rect) {
    if (!ctx_) return;
    std::shared_ptr<CGImage> bitmap = image.cgImage();
    // Core Image content is rendered only when there is no bitmap, and afresh on each draw, as the
    // result is not stored.
    if (!bitmap && image.ciImage()) {
        auto ci = CIContext::make();
        bitmap = ci->createCGImage(*image.ciImage(), image.ciImage()->extent());
    }
    if (!bitmap) return;
    bitmap = upright(bitmap, image.imageOrientation());
    if (!bitmap) return;
    CGRect px(rect.origin.x * scale_, rect.origin.y * scale_, rect.size.width * scale_, rect.size.height * scale_);
    ctx_->draw(*bitmap, px);
}

void UIGraphicsImageContext::fill(CGRect rect, double r, double g, double b, double a) {
    if (!ctx_) return;
    ctx_->fill(CGRect(rect.origin.x * scale_, rect.origin.y * scale_, rect.size.width * scale_,
                      rect.size.height * scale_),
               r, g, b, a);
}

std::shared_ptr<UIImage> UIGraphicsImageContext::image() const {
    if (!ctx_) return nullptr;
    // Passing the scale on makes size() report points again: 21 pixels at scale 2 is 10.5 points.
    return UIImage::withCGImage(ctx_->makeImage(), scale_);
}
