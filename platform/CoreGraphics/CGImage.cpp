/*
 * Describes how pixels are laid out in memory and builds images over shared bytes. The layout
 * lookup turns a depth, colour space and bitmap info into byte offsets, and an unsupported
 * combination yields nothing. Image creation uses it to check that the provider holds enough
 * bytes, so cropping and pixel reads can index those bytes after checking only their own
 * coordinates.
 */
#include "CoreGraphics/CGImage.hpp"

#include "CoreGraphics/PixelLayout.hpp"

#include <cstring>
#include <limits>

namespace cgpixel {

// A negative alpha or skip offset means the layout has no such byte; at most one of the two is set
// for 32-bit pixels.
std::optional<Layout> layoutFor(std::size_t bitsPerPixel, CGColorSpace space, CGBitmapInfo info) {
    bool little = info.byteOrder == CGImageByteOrderInfo::order32Little;
    if (info.byteOrder != CGImageByteOrderInfo::orderDefault && info.byteOrder != CGImageByteOrderInfo::order32Big &&
        !little)
        return std::nullopt;
    Layout l;
    if (space == CGColorSpace::deviceGray) {
        // Byte order 32Little describes 4-byte units, so it is refused for 8-bit grey, and for
        // 24-bit RGB below.
        if (bitsPerPixel != 8 || info.alpha != CGImageAlphaInfo::none || little) return std::nullopt;
        l.bytes = 1;
        l.grey = true;
        l.r = l.g = l.b = 0;
        return l;
    }
    if (space != CGColorSpace::deviceRGB) return std::nullopt;
    if (bitsPerPixel == 24) {
        if (info.alpha != CGImageAlphaInfo::none || little) return std::nullopt;
        // The channel offsets keep the defaults that Layout gives them.
        l.bytes = 3;
        return l;
    }
    if (bitsPerPixel != 32) return std::nullopt;
    // Offsets in the order the alpha info names; 32Little reverses them.
    int r, g, b, a = -1, skip = -1;
    switch (info.alpha) {
        case CGImageAlphaInfo::premultipliedLast:
        case CGImageAlphaInfo::last: r = 0, g = 1, b = 2, a = 3; break;
        case CGImageAlphaInfo::noneSkipLast: r = 0, g = 1, b = 2, skip = 3; break;
        case CGImageAlphaInfo::premultipliedFirst:
        case CGImageAlphaInfo::first: a = 0, r = 1, g = 2, b = 3; break;
        case CGImageAlphaInfo::noneSkipFirst: skip = 0, r = 1, g = 2, b = 3; break;
        default: return std::nullopt;
    }
    // Alpha-first order has A, R, G, B at 0, 1, 2, 3. Under 32Little each offset i becomes 3 - i,
    // so the bytes in memory run B, G, R, A. Negative offsets must pass through unchanged, or an
    // absent channel would turn into offset 4.
    auto place = [little](int i) { return i < 0 || !little ? i : 3 - i; };
    l.bytes = 4;
    l.r = place(r);
    l.g = place(g);
    l.b = place(b);
    l.a = place(a);
    l.skip = place(skip);
    l.premultiplied =
        info.alpha == CGImageAlphaInfo::premultipliedLast || info.alpha == CGImageAlphaInfo::premultipliedFirst;
    return l;
}

}  // namespace cgpixel

// The bytes are held as shared const data, so they stay fixed once the provider exists.
std::shared_ptr<CGDataProvider> CGDataProvider::withData(Data bytes) {
    auto provider = std::make_shared<CGDataProvider>();
    provider->bytes_ = std::make_shared<const Data>(std::move(bytes));
    return provider;
}

std::shared_ptr<CGImage> CGImage::create(std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                         std::size_t bitsPerPixel, std::size_t bytesPerRow, CGColorSpace space,
                                         CGBitmapInfo info, std::shared_ptr<CGDataProvider> provider,
                                         bool shouldInterpolate) {
    if (!provider || bitsPerComponent != 8) return nullptr;
    if (width == 0 || height == 0 || width > cgpixel::kMaxDimension || height > cgpixel::kMaxDimension) return nullptr;
    auto layout = cgpixel::layoutFor(bitsPerPixel, space, info);
    if (!layout) return nullptr;
    std::size_t rowBytes = width * static_cast<std::size_t>(layout->bytes);  // no overflow: width <= 2^20
    if (bytesPerRow < rowBytes) return nullptr;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // Proves that the sum below cannot overflow. The first test also avoids dividing by zero for a
    // single-row image.
    if (height - 1 > 0 && bytesPerRow > (max - rowBytes) / (height - 1)) return nullptr;
    // The last row needs no padding: 2 x 2 pixels of 4 bytes with a stride of 16 need 16 + 8 = 24
    // bytes, not 32.
    std::size_t needed = bytesPerRow * (height - 1) + rowBytes;
    if (provider->bytes().size() < needed) return nullptr;

    std::shared_ptr<CGImage> image(new CGImage());
    image->width_ = width;
    image->height_ = height;
    image->bitsPerComponent_ = bitsPerComponent;
    image->bitsPerPixel_ = bitsPerPixel;
    image->bytesPerRow_ = bytesPerRow;
    image->space_ = space;
    image->info_ = info;
    image->provider_ = std::move(provider);
    return image;
}

// Copies the crop into new, tightly packed bytes, so the result does not keep the source's data
// alive. The rect is rounded outward and then clipped to the image: x = 1.5 with width 2 takes
// columns 1 to 3. Returns null when nothing is left.
std::shared_ptr<CGImage> CGImage::createWithImageInRect(const std::shared_ptr<CGImage>& image, CGRect rect) {
    if (!image) return nullptr;
    if (!std::isfinite(rect.origin.x) || !std::isfinite(rect.origin.y) || !std::isfinite(rect.size.width) ||
        !std::isfinite(rect.size.height))
        return nullptr;
    CGRect bounds(0, 0, static_cast<CGFloat>(image->width_), static_cast<CGFloat>(image->height_));
    CGRect r = CGRectIntersection(CGRectIntegral(rect), bounds);
    if (r.isEmpty()) return nullptr;
    // The edges are whole and within the image after rounding and clipping, so these casts are
    // exact.
    auto x0 = static_cast<std::size_t>(r.minX()), y0 = static_cast<std::size_t>(r.minY());
    auto w = static_cast<std::size_t>(r.width()), h = static_cast<std::size_t>(r.height());
    // Despite the name this is bytes per pixel: 1, 3 or 4.
    std::size_t bpp = image->bitsPerPixel_ / 8;
    std::size_t rowBytes = w * bpp;
    Data bytes(rowBytes * h);
    const std::uint8_t* src = image->provider_->bytes().data();
    for (std::size_t y = 0; y < h; ++y)
        std::memcpy(bytes.data() + y * rowBytes, src + (y0 + y) * image->bytesPerRow_ + x0 * bpp, rowBytes);
    return create(w, h, 8, image->bitsPerPixel_, rowBytes, image->space_, image->info_,
                  CGDataProvider::withData(std::move(bytes)));
}

// Coordinates outside the image give a default RGBA8 instead of failing. The layout is looked up
// again on each call, which adds up when reading many pixels.
RGBA8 CGImage::pixel(std::size_t x, std::size_t y) const {
    if (x >= width_ || y >= height_ || !provider_) return {};
    auto layout = cgpixel::layoutFor(bitsPerPixel_, space_, info_);
    if (!layout) return {};
    const std::uint8_t* p = provider_->bytes().data() + y * bytesPerRow_ + x * static_cast<std::size_t>(layout->bytes);
    return cgpixel::decodeStraight(p, *layout);
}

std::size_t CGImageGetWidth(const CGImage& image) { return image.width(); }
std::size_t CGImageGetHeight(const CGImage& image) { return image.height(); }
