/*
 * Composites images and flat colours source-over into a bitmap whose channel order and alpha form
 * are known only at run time. Both operations clip the rect to a span of pixels, and colours
 * travel between layouts as premultiplied RGBA. Drawing takes one of two paths: whole-pixel
 * placement at the source's size converts or copies rows directly, while anything else decodes
 * source rows, interpolates them and composites the result. Row work is dispatched once per row to
 * a loop built for that kind of layout.
 */
#include "CoreGraphics/CGContext.hpp"

#include "CoreGraphics/PixelLayout.hpp"

#include <cstring>
#include <limits>

using cgpixel::Layout;
using cgpixel::Premul;

namespace {

// The default span is empty, and a reversed range counts as empty too.
struct Span {
    std::size_t begin = 0, end = 0;  // half-open pixel range
    bool empty() const { return end <= begin; }
};

// Pixels whose centres lie in [lo, hi), clipped to [0, limit).
Span coveredPixels(double lo, double hi, std::size_t limit) {
    // Pixel i has its centre at i + 0.5. For [0.5, 2.5) this gives ceil(0) = 0 and ceil(2) = 2, so
    // pixels 0 and 1 are covered and pixel 2 is not. Rects that share an edge therefore never both
    // cover a pixel along it.
    double first = std::ceil(lo - 0.5), last = std::ceil(hi - 0.5);
    double top = static_cast<double>(limit);
    // Clamp before the cast: converting a negative or too large double to size_t is undefined.
    first = std::clamp(first, 0.0, top);
    last = std::clamp(last, 0.0, top);
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// A NaN would pass through the clamping in coveredPixels and reach the cast to an integer, so
// callers reject such rects first.
bool finiteRect(const CGRect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

// Row loops are specialised on the layout family so the per-pixel work has no layout branches; the
// byte offsets stay runtime values (they are loop-invariant and cheap).
enum class Kind { opaque4, premul4, straight4, other };

// Grey and 24-bit pixels fall to the general kind. The alpha offset is tested before the
// premultiplied flag, which means nothing for a layout without alpha.
Kind kindOf(const Layout& l) {
    if (l.bytes != 4) return Kind::other;
    if (l.a < 0) return Kind::opaque4;
    return l.premultiplied ? Kind::premul4 : Kind::straight4;
}

template <Kind K>
[[gnu::always_inline]] inline Premul load(const std::uint8_t* p, const Layout& l) {
    if constexpr (K == Kind::opaque4) {
        return {p[l.r], p[l.g], p[l.b], 255};
    } else if constexpr (K == Kind::premul4) {
        std::uint8_t a = p[l.a];
        // A premultiplied component may not exceed its alpha, so bad input is limited here: red
        // 200 with alpha 100 loads as 100.
        return {std::min(p[l.r], a), std::min(p[l.g], a), std::min(p[l.b], a), a};
    } else if constexpr (K == Kind::straight4) {
        std::uint8_t a = p[l.a];
        if (a == 255) return {p[l.r], p[l.g], p[l.b], 255};
        return {cgpixel::mul255(p[l.r], a), cgpixel::mul255(p[l.g], a), cgpixel::mul255(p[l.b], a), a};
    } else {
        return cgpixel::decodePremul(p, l);
    }
}

// Source-over of premultiplied s onto the pixel at p.
template <Kind K>
[[gnu::always_inline]] inline void storeOver(std::uint8_t* p, const Premul& s, const Layout& l) {
    if constexpr (K == Kind::other) {
        cgpixel::compositeOver(p, s, l);
    } else {
        // At full alpha the source simply replaces the pixel. Straight and premultiplied forms
        // hold the same bytes there, so one branch serves both.
        if (s[3] == 255) {
            p[l.r] = s[0];
            p[l.g] = s[1];
            p[l.b] = s[2];
            if constexpr (K == Kind::opaque4) {
                if (l.skip >= 0) p[l.skip] = 255;
            } else {
                p[l.a] = 255;
            }
            return;
        }
        // A fully transparent source leaves the destination bytes untouched, including a skipped
        // byte.
        if ((s[0] | s[1] | s[2] | s[3]) == 0) return;
        const unsigned inv = 255u - s[3];
        // Source plus destination times (1 - source alpha). With source 128 and alpha 128 over
        // 255, inv is 127 and the result is 128 + 127 = 255. The cap keeps a larger sum from
        // wrapping when cast to a byte.
        auto blend = [inv](unsigned sc, unsigned dc) {
            unsigned v = sc + cgpixel::mul255(dc, inv);
            return static_cast<std::uint8_t>(v > 255 ? 255 : v);
        };
        if constexpr (K == Kind::opaque4) {
            p[l.r] = blend(s[0], p[l.r]);
            p[l.g] = blend(s[1], p[l.g]);
            p[l.b] = blend(s[2], p[l.b]);
            if (l.skip >= 0) p[l.skip] = 255;
        } else if constexpr (K == Kind::premul4) {
            // The stored colours are limited to the old alpha, as load does for a source, before
            // they are blended.
            const std::uint8_t da = p[l.a];
            p[l.r] = blend(s[0], std::min(p[l.r], da));
            p[l.g] = blend(s[1], std::min(p[l.g], da));
            p[l.b] = blend(s[2], std::min(p[l.b], da));
            p[l.a] = blend(s[3], da);
        } else {
            // Blending into straight colour needs a division by the resulting alpha, so partial
            // coverage goes to the general routine.
            cgpixel::compositeOver(p, s, l);
        }
    }
}

template <Kind S>
void decodeRowAs(const std::uint8_t* src, std::size_t count, const Layout& layout, Premul* out) {
    const Layout l = layout;  // a local copy: byte stores may alias the caller's, forcing reloads
    const auto step = static_cast<std::size_t>(l.bytes);
    for (std::size_t i = 0; i < count; ++i, src += step) out[i] = load<S>(src, l);
}

// Expands a row to premultiplied RGBA for the interpolating path, which needs random access to
// source columns.
void decodeRow(const std::uint8_t* src, std::size_t count, const Layout& l, Premul* out) {
    switch (kindOf(l)) {
        case Kind::opaque4: return decodeRowAs<Kind::opaque4>(src, count, l, out);
        case Kind::premul4: return decodeRowAs<Kind::premul4>(src, count, l, out);
        case Kind::straight4: return decodeRowAs<Kind::straight4>(src, count, l, out);
        case Kind::other: return decodeRowAs<Kind::other>(src, count, l, out);
    }
}

template <Kind D>
void compositeRowAs(const Premul* src, std::size_t count, const Layout& layout, std::uint8_t* dst) {
    const Layout l = layout;
    const auto step = static_cast<std::size_t>(l.bytes);
    for (std::size_t i = 0; i < count; ++i, dst += step) storeOver<D>(dst, src[i], l);
}

void compositeRow(const Premul* src, std::size_t count, const Layout& l, std::uint8_t* dst) {
    switch (kindOf(l)) {
        case Kind::opaque4: return compositeRowAs<Kind::opaque4>(src, count, l, dst);
        case Kind::premul4: return compositeRowAs<Kind::premul4>(src, count, l, dst);
        case Kind::straight4: return compositeRowAs<Kind::straight4>(src, count, l, dst);
        case Kind::other: return compositeRowAs<Kind::other>(src, count, l, dst);
    }
}

// Pixel for pixel, in one pass with no intermediate row.
template <Kind S, Kind D>
void convertRowAs(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, const Layout& sLayout,
                  const Layout& dLayout) {
    const Layout sl = sLayout, dl = dLayout;
    const auto ss = static_cast<std::size_t>(sl.bytes), ds = static_cast<std::size_t>(dl.bytes);
    for (std::size_t i = 0; i < count; ++i, src += ss, dst += ds) storeOver<D>(dst, load<S>(src, sl), dl);
}

template <Kind S>
void convertRowFrom(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, const Layout& sl, const Layout& dl) {
    switch (kindOf(dl)) {
        case Kind::opaque4: return convertRowAs<S, Kind::opaque4>(src, dst, count, sl, dl);
        case Kind::premul4: return convertRowAs<S, Kind::premul4>(src, dst, count, sl, dl);
        case Kind::straight4: return convertRowAs<S, Kind::straight4>(src, dst, count, sl, dl);
        case Kind::other: return convertRowAs<S, Kind::other>(src, dst, count, sl, dl);
    }
}

// The source kind is settled here and the destination kind in convertRowFrom, which together
// select one of sixteen instantiations of convertRowAs.
void convertRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, const Layout& sl, const Layout& dl) {
    switch (kindOf(sl)) {
        case Kind::opaque4: return convertRowFrom<Kind::opaque4>(src, dst, count, sl, dl);
        case Kind::premul4: return convertRowFrom<Kind::premul4>(src, dst, count, sl, dl);
        case Kind::straight4: return convertRowFrom<Kind::straight4>(src, dst, count, sl, dl);
        case Kind::other: return convertRowFrom<Kind::other>(src, dst, count, sl, dl);
    }
}

}  // namespace

// Returns null before allocating anything if the format, size or stride is unsuitable. The checks
// run in an order that keeps the arithmetic after them in range.
std::shared_ptr<CGContext> CGContext::createBitmap(std::uint8_t* data, std::size_t width, std::size_t height,
                                                   std::size_t bitsPerComponent, std::size_t bytesPerRow,
                                                   CGColorSpace space, CGBitmapInfo info) {
    if (bitsPerComponent != 8 || width == 0 || height == 0) return nullptr;
    if (width > cgpixel::kMaxDimension || height > cgpixel::kMaxDimension) return nullptr;
    std::size_t bitsPerPixel = space == CGColorSpace::deviceGray ? 8 : 32;
    auto layout = cgpixel::layoutFor(bitsPerPixel, space, info);
    if (!layout) return nullptr;
    std::size_t rowBytes = width * static_cast<std::size_t>(layout->bytes);
    if (bytesPerRow == 0) bytesPerRow = rowBytes;  // as CGBitmapContextCreate: 0 asks for the tight row
    if (bytesPerRow < rowBytes) return nullptr;
    // Dividing first shows that bytesPerRow * height cannot overflow; a caller may pass any
    // stride.
    if (bytesPerRow > std::numeric_limits<std::size_t>::max() / height) return nullptr;
    std::size_t total = bytesPerRow * height;

    // The constructor is private, so make_shared could not call it.
    std::shared_ptr<CGContext> ctx(new CGContext());
    if (data == nullptr) {
        // The size cap applies only to memory the context allocates itself, not to a caller's
        // buffer.
        if (total > cgpixel::kMaxOwnedBytes) return nullptr;
        ctx->owned_.assign(total, 0);
        // data_ points into owned_, so owned_ must not be resized after this.
        ctx->data_ = ctx->owned_.data();
    } else {
        ctx->data_ = data;
    }
    ctx->width_ = width;
    ctx->height_ = height;
    ctx->bytesPerRow_ = bytesPerRow;
    ctx->space_ = space;
    ctx->info_ = info;
    return ctx;
}

// Only the min edges and absolute sizes of rect are used, so a negative width or height draws in
// the same place as its positive form, without mirroring. Parts outside the context are clipped,
// and unusable input draws nothing.
void CGContext::draw(const CGImage& image, CGRect rect) {
    if (!finiteRect(rect) || rect.isEmpty() || image.width() == 0 || image.height() == 0 || !image.dataProvider())
        return;
    auto dl = cgpixel::layoutFor(space_ == CGColorSpace::deviceGray ? 8 : 32, space_, info_);
    auto sl = cgpixel::layoutFor(image.bitsPerPixel(), image.colorSpace(), image.bitmapInfo());
    if (!dl || !sl) return;
    Span xs = coveredPixels(rect.minX(), rect.maxX(), width_);
    Span ys = coveredPixels(rect.minY(), rect.maxY(), height_);
    if (xs.empty() || ys.empty()) return;

    const std::uint8_t* src = image.dataProvider()->bytes().data();
    const std::size_t sw = image.width(), sh = image.height(), sbpr = image.bytesPerRow();
    const auto sBytes = static_cast<std::size_t>(sl->bytes), dBytes = static_cast<std::size_t>(dl->bytes);
    const std::size_t count = xs.end - xs.begin;

    // Equal sizes are not enough: a fractional origin puts destination centres between source
    // centres, which needs interpolation.
    const bool oneToOne = rect.width() == static_cast<double>(sw) && rect.height() == static_cast<double>(sh) &&
                          rect.minX() == std::floor(rect.minX()) && rect.minY() == std::floor(rect.minY());
    if (oneToOne) {
        // Pixel for pixel: the source column of destination x is x - minX.
        const auto offX = static_cast<std::ptrdiff_t>(rect.minX()), offY = static_cast<std::ptrdiff_t>(rect.minY());
        // Signed arithmetic is needed when the rect starts left of the context. With minX = -10
        // the first visible column is 0, and its source column is 0 - (-10) = 10.
        const std::size_t sx0 = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(xs.begin) - offX);
        const bool sameLayout = *sl == *dl;
        const bool copyRows = sameLayout && sl->a < 0;  // opaque source in the same layout
        for (std::size_t y = ys.begin; y < ys.end; ++y) {
            std::size_t sy = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(y) - offY);
            const std::uint8_t* s = src + sy * sbpr + sx0 * sBytes;
            std::uint8_t* d = data_ + y * bytesPerRow_ + xs.begin * dBytes;
            // The scan stops at the first pixel that is not opaque, and that row is then blended
            // by convertRow. The step of 4 holds because only 32-bit layouts have an alpha byte.
            if (sameLayout && !copyRows) {
                // Opaque rows of an alpha layout copy straight across too.
                bool opaque = true;
                const auto a = static_cast<std::size_t>(sl->a);
                for (std::size_t i = 0; i < count && opaque; ++i) opaque = s[i * 4 + a] == 255;
                if (opaque) {
                    std::memcpy(d, s, count * dBytes);
                    continue;
                }
            }
            if (copyRows) {
                std::memcpy(d, s, count * dBytes);
                // The source's skipped byte may hold anything, so it is set to 255 to match what
                // storeOver writes.
                if (dl->skip >= 0)
                    for (std::size_t i = 0; i < count; ++i) d[i * 4 + static_cast<std::size_t>(dl->skip)] = 255;
                continue;
            }
            convertRow(s, d, count, *sl, *dl);
        }
        return;
    }

    // Bilinear: destination pixel centres mapped into the source, edges clamped.
    const double scaleX = static_cast<double>(sw) / rect.width(), scaleY = static_cast<double>(sh) / rect.height();
    // The two neighbouring source samples that one destination position mixes along one axis.
    struct Tap {
        std::size_t i0, i1;
        unsigned f;  // weight of i1 in 1/256
    };
    // Halving 4 columns to 2 gives scale 2, so x = 0 maps to 0.5 * 2 - 0.5 = 0.5: samples 0 and 1,
    // with weight 128. The clamp repeats the edge sample for positions outside the source centres.
    auto tap = [](double u, std::size_t n) {
        u = std::clamp(u, 0.0, static_cast<double>(n - 1));
        auto i0 = static_cast<std::size_t>(u);
        auto f = static_cast<unsigned>(std::lround((u - static_cast<double>(i0)) * 256));
        std::size_t i1 = std::min(i0 + 1, n - 1);
        // A fraction of about 0.998 or more rounds to 256, which is the next sample alone. Moving
        // i0 there keeps f below 256.
        if (f >= 256) i0 = i1, f = 0;
        return Tap{i0, i1, f};
    };
    // Column taps are the same for every row, so they are computed once.
    std::vector<Tap> cols(count);
    for (std::size_t x = xs.begin; x < xs.end; ++x)
        cols[x - xs.begin] = tap((static_cast<double>(x) + 0.5 - rect.minX()) * scaleX - 0.5, sw);

    // rowA and rowB cache the decoded upper and lower source rows, and haveA and haveB record
    // which rows they are. SIZE_MAX means nothing is decoded yet.
    std::vector<Premul> rowA(sw), rowB(sw), out(count);
    std::size_t haveA = SIZE_MAX, haveB = SIZE_MAX;
    for (std::size_t y = ys.begin; y < ys.end; ++y) {
        Tap t = tap((static_cast<double>(y) + 0.5 - rect.minY()) * scaleY - 0.5, sh);
        if (haveA != t.i0) {
            // Going down the image, the old lower row often becomes the new upper one. Swapping
            // reuses it, and swapping the indices as well makes the next check decode a new lower
            // row.
            if (haveB == t.i0) {
                std::swap(rowA, rowB);
                std::swap(haveA, haveB);
            } else {
                decodeRow(src + t.i0 * sbpr, sw, *sl, rowA.data());
                haveA = t.i0;
            }
        }
        if (haveB != t.i1) {
            decodeRow(src + t.i1 * sbpr, sw, *sl, rowB.data());
            haveB = t.i1;
        }
        const unsigned fy = t.f, gy = 256 - fy;
        for (std::size_t i = 0; i < count; ++i) {
            const Tap& c = cols[i];
            const unsigned fx = c.f, gx = 256 - fx;
            const Premul &p00 = rowA[c.i0], &p10 = rowA[c.i1], &p01 = rowB[c.i0], &p11 = rowB[c.i1];
            // The weights of the four samples add up to 256 * 256 = 65536, so the sum fits in 32
            // bits, and adding 32768 rounds before the shift. Halfway between 0 and 255 on both
            // rows, v is 255 * 128 * 256 = 8355840, which gives 128. Working on premultiplied
            // values keeps the colour of transparent pixels from bleeding into their neighbours.
            for (int k = 0; k < 4; ++k) {
                unsigned v = (p00[k] * gx + p10[k] * fx) * gy + (p01[k] * gx + p11[k] * fx) * fy;
                out[i][k] = static_cast<std::uint8_t>((v + 32768) >> 16);
            }
        }
        compositeRow(out.data(), count, *dl, data_ + y * bytesPerRow_ + xs.begin * dBytes);
    }
}

void CGContext::fill(CGRect rect, double r, double g, double b, double a) {
    if (!finiteRect(rect) || rect.isEmpty()) return;
    auto dl = cgpixel::layoutFor(space_ == CGColorSpace::deviceGray ? 8 : 32, space_, info_);
    if (!dl) return;
    // NaN and infinities count as 0, so a fill with a non-finite alpha changes nothing.
    auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
    double alpha = unit(a);
    // Colour and alpha are multiplied before the single rounding: 0.4 at alpha 0.5 gives 51,
    // beside a stored alpha of 128.
    auto premul = [&](double v) { return static_cast<std::uint8_t>(std::lround(unit(v) * alpha * 255)); };
    Premul colour{premul(r), premul(g), premul(b), static_cast<std::uint8_t>(std::lround(alpha * 255))};
    Span xs = coveredPixels(rect.minX(), rect.maxX(), width_);
    Span ys = coveredPixels(rect.minY(), rect.maxY(), height_);
    if (xs.empty() || ys.empty()) return;
    // One row of the colour is built and composited onto each covered line.
    std::vector<Premul> row(xs.end - xs.begin, colour);
    for (std::size_t y = ys.begin; y < ys.end; ++y)
        compositeRow(row.data(), row.size(), *dl, data_ + y * bytesPerRow_ + xs.begin * static_cast<std::size_t>(dl->bytes));
}

std::shared_ptr<CGImage> CGContext::makeImage() const {
    if (data_ == nullptr) return nullptr;
    // The copy includes any padding at the row ends, so the stride carries over, and later drawing
    // does not alter the image.
    Data bytes(data_, data_ + bytesPerRow_ * height_);
    return CGImage::create(width_, height_, 8, space_ == CGColorSpace::deviceGray ? 8 : 32, bytesPerRow_, space_, info_,
                           CGDataProvider::withData(std::move(bytes)));
}
