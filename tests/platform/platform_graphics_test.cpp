/*
 * Checks bitmap contexts, images, cropping, scaling and rectangle arithmetic against colours
 * worked out independently in the tests. The central test draws each source pixel layout onto each
 * destination layout, reads the pixels back and compares them with a floating-point source-over
 * model, after reducing colours to what each layout can store. Because a reading error and a
 * matching writing error would cancel out there, other tests compare raw bytes written by hand.
 * The rest covers refused sizes and layouts, clipping, and NaN, infinite or huge coordinates.
 * Contexts are given either the test's own memory, which must outlive them, or a null pointer to
 * make them allocate their own.
 */
#include "CoreGraphics/CGContext.hpp"
#include "CoreGraphics/CGGeometry.hpp"
#include "CoreGraphics/CGImage.hpp"
#include "support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using fixtures::PixelLayout;

namespace {

// Bytes lie in memory as R, G, B, A with the colour already multiplied by alpha.
constexpr CGBitmapInfo kRGBA{CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault};
// Any multiplication of this value by a pixel size overflows, which shows whether sizes are
// checked before they are used.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// The exact length matters more than the content: the creation tests use it to offer one byte too
// few.
std::shared_ptr<CGDataProvider> bytes(std::size_t count, std::uint8_t value = 0) {
    return CGDataProvider::withData(Data(count, value));
}

// Straight colour after source-over of `s` onto `d`, both straight; `destAlpha` false for opaque targets.
RGBA8 over(RGBA8 s, RGBA8 d, bool destAlpha) {
    // An opaque target counts as fully covered whatever alpha the caller passes in `d`.
    double sa = s.a / 255.0, da = destAlpha ? d.a / 255.0 : 1.0;
    // Red at alpha 128 over opaque blue gives full coverage, red 255 * 0.502 = 128 and blue 255 *
    // 0.498 = 127.
    double oa = sa + da * (1 - sa);
    auto ch = [&](double sc, double dc) {
        // With no coverage there is no colour to recover, and dividing by `oa` would give NaN.
        if (oa <= 0) return 0.0;
        return (sc * sa + dc * da * (1 - sa)) / oa;
    };
    return {static_cast<std::uint8_t>(std::lround(ch(s.r, d.r))), static_cast<std::uint8_t>(std::lround(ch(s.g, d.g))),
            static_cast<std::uint8_t>(std::lround(ch(s.b, d.b))), static_cast<std::uint8_t>(std::lround(oa * 255))};
}

// What a layout can hold of a straight colour: no alpha reads back opaque, grey keeps only luma.
RGBA8 representable(const PixelLayout& l, RGBA8 c) {
    if (l.space == CGColorSpace::deviceGray) {
        // For (200, 100, 50) this is 59.8 + 58.7 + 5.7 = 124.2, stored as 124.
        auto v = static_cast<std::uint8_t>(std::lround(0.299 * c.r + 0.587 * c.g + 0.114 * c.b));
        return {v, v, v, 255};
    }
    // This must come before the zero-alpha test. White at alpha 0 in a layout without alpha is
    // opaque white, while in a layout with alpha it collapses to transparent black.
    if (!fixtures::hasAlpha(l)) c.a = 255;
    if (c.a == 0) return {0, 0, 0, 0};
    return c;
}

// The context draws straight into `memory`, so the caller must keep the vector alive and must not
// resize it while the context is in use.
std::shared_ptr<CGContext> contextOver(std::vector<std::uint8_t>& memory, std::size_t width, std::size_t height,
                                       const PixelLayout& layout, RGBA8 initial) {
    // Despite the usual meaning of the name, this counts bytes, not bits.
    const std::size_t bpp = layout.bitsPerPixel / 8;
    memory.assign(width * height * bpp, 0);
    // The background is written as encoded bytes, not with fill(), so an error in fill() cannot
    // disturb the drawing tests.
    auto px = fixtures::encode(layout, initial);
    for (std::size_t i = 0; i < width * height; ++i)
        for (std::size_t k = 0; k < bpp; ++k) memory[i * bpp + k] = px[k];
    return CGContext::createBitmap(memory.data(), width, height, 8, width * bpp, layout.space, layout.info);
}

// A separate list from the sources, because 24-bit RGB is used here only for images and not as a
// context layout.
std::vector<PixelLayout> destinationLayouts() {
    auto all = fixtures::all32BitLayouts();
    all.push_back(fixtures::grey8());
    return all;
}

std::vector<PixelLayout> sourceLayouts() {
    auto all = fixtures::all32BitLayouts();
    all.push_back(fixtures::rgb24());
    all.push_back(fixtures::grey8());
    return all;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Layout conversions: every source layout drawn onto every destination layout, translucent pixels included.

class DrawLayoutTest : public ::testing::TestWithParam<PixelLayout> {};

TEST_P(DrawLayoutTest, ComposesEverySourceLayoutSourceOver) {
    const PixelLayout dest = GetParam();
    // One pixel each that is opaque, half covered, a quarter covered and fully transparent. The
    // last is white on purpose: it must vanish from layouts with alpha but cover the background in
    // layouts that drop alpha.
    const std::vector<RGBA8> sourcePixels = {
        {200, 100, 50, 255}, {200, 100, 50, 128}, {30, 220, 90, 64}, {255, 255, 255, 0}};
    // The translucent and empty backgrounds exercise the destination's own alpha, which matters
    // only in layouts that store it.
    const std::vector<RGBA8> backgrounds = {{0, 40, 240, 255}, {10, 200, 20, 128}, {0, 0, 0, 0}};
    for (const auto& src : sourceLayouts()) {
        auto image = fixtures::makeImage(sourcePixels.size(), 1, src,
                                         [&](std::size_t x, std::size_t) { return sourcePixels[x]; });
        ASSERT_TRUE(image) << src.name;
        for (RGBA8 bg : backgrounds) {
            SCOPED_TRACE(std::string(src.name) + " onto " + dest.name);
            std::vector<std::uint8_t> memory;
            auto ctx = contextOver(memory, sourcePixels.size(), 1, dest, bg);
            ASSERT_TRUE(ctx);
            ctx->draw(*image, CGRect(0, 0, static_cast<double>(sourcePixels.size()), 1));
            auto result = ctx->makeImage();
            ASSERT_TRUE(result);
            // The model must start from what is really stored. A background of alpha 128 in a
            // layout without alpha, for example, is opaque by the time anything is drawn on it.
            RGBA8 storedBg = representable(dest, bg);
            for (std::size_t x = 0; x < sourcePixels.size(); ++x) {
                RGBA8 s = representable(src, sourcePixels[x]);
                // Source and background are reduced first, then blended, and the result is reduced
                // once more for the destination. A grey destination thus gets the luma of the
                // blended colour.
                RGBA8 expected = representable(dest, over(s, storedBg, fixtures::hasAlpha(dest)));
                // Premultiplied storage at alpha 64 carries about 2 bits less colour.
                EXPECT_TRUE(fixtures::near(result->pixel(x, 0), expected, 4))
                    << "pixel " << x << " got " << ::testing::PrintToString(result->pixel(x, 0)) << " expected "
                    << ::testing::PrintToString(expected);

                // The same pixel scaled up goes through the interpolating path.
                auto one = fixtures::solidImage(1, 1, sourcePixels[x], src);
                // Declared before the context that points into it, so it is destroyed after that
                // context.
                std::vector<std::uint8_t> memory2;
                auto scaled = contextOver(memory2, 3, 2, dest, bg);
                // With a single source pixel every sample falls on the same colour, so all six
                // pixels must match the unscaled result.
                scaled->draw(*one, CGRect(0, 0, 3, 2));
                auto big = scaled->makeImage();
                // The index runs row by row over three columns: i = 4 is column 1 of row 1.
                for (std::size_t i = 0; i < 6; ++i)
                    EXPECT_TRUE(fixtures::near(big->pixel(i % 3, i / 3), expected, 4)) << "scaled pixel " << x;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllDestinations, DrawLayoutTest, ::testing::ValuesIn(destinationLayouts()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters in a layout's name are replaced. The results must still
                             // differ from one another.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Byte placement written out by hand, so a mistake made symmetrically in reading and writing still shows.
TEST(ContextBytes, ComponentsLandInTheBytesTheLayoutNames) {
    struct Case {
        const char* name;
        CGBitmapInfo info;
        RGBA8 colour;
        std::array<std::uint8_t, 4> bytes;
    };
    using A = CGImageAlphaInfo;
    using O = CGImageByteOrderInfo;
    // The bytes are listed in memory order. Premultiplied values are the colour times 128/255: 200
    // gives 100, 100 gives 50 and 50 gives 25. A 32Little order reverses the four bytes, which
    // turns ARGB into BGRA. In layouts with a skipped byte, that byte is expected to be written as
    // 255.
    const Case cases[] = {
        {"RGBA premultiplied", {A::premultipliedLast, O::orderDefault}, {200, 100, 50, 128}, {100, 50, 25, 128}},
        {"BGRA premultiplied (first + 32Little)", {A::premultipliedFirst, O::order32Little}, {200, 100, 50, 128}, {25, 50, 100, 128}},
        {"ARGB straight, 32Big", {A::first, O::order32Big}, {200, 100, 50, 128}, {128, 200, 100, 50}},
        {"ABGR straight (last + 32Little)", {A::last, O::order32Little}, {200, 100, 50, 128}, {128, 50, 100, 200}},
        {"BGRX (noneSkipFirst + 32Little)", {A::noneSkipFirst, O::order32Little}, {200, 100, 50, 255}, {50, 100, 200, 255}},
        {"XRGB", {A::noneSkipFirst, O::orderDefault}, {200, 100, 50, 255}, {255, 200, 100, 50}},
        {"RGBX", {A::noneSkipLast, O::orderDefault}, {200, 100, 50, 255}, {200, 100, 50, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Once through fill(), once through drawing a straight RGBA image.
        for (int viaDraw = 0; viaDraw < 2; ++viaDraw) {
            // Memory starts at zero, so layouts with alpha have nothing underneath to mix in. The
            // layouts without alpha are tested with opaque colours only, so their black start does
            // not show either.
            std::array<std::uint8_t, 4> memory{};
            auto ctx = CGContext::createBitmap(memory.data(), 1, 1, 8, 4, CGColorSpace::deviceRGB, c.info);
            ASSERT_TRUE(ctx);
            if (viaDraw) {
                ctx->draw(*fixtures::solidImage(1, 1, c.colour), CGRect(0, 0, 1, 1));
            } else {
                // fill() takes components from 0 to 1, unlike the 0 to 255 of RGBA8.
                ctx->fill(CGRect(0, 0, 1, 1), c.colour.r / 255.0, c.colour.g / 255.0, c.colour.b / 255.0,
                          c.colour.a / 255.0);
            }
            // One step of difference is allowed for rounding during premultiplication.
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(memory[k], c.bytes[k], 1) << "byte " << k << " via draw " << viaDraw;
        }
    }
}

TEST(ContextBytes, GreyContextStoresLuma) {
    std::uint8_t memory[2] = {0, 0};
    // Red and green separate weighted luma from a plain average, which would store 85 for both
    // pixels.
    auto ctx = CGContext::createBitmap(memory, 2, 1, 8, 2, CGColorSpace::deviceGray,
                                       {CGImageAlphaInfo::none, CGImageByteOrderInfo::orderDefault});
    ASSERT_TRUE(ctx);
    ctx->draw(*fixtures::makeImage(2, 1, fixtures::rgbaStraight(),
                                   [](std::size_t x, std::size_t) {
                                       return x == 0 ? RGBA8{255, 0, 0, 255} : RGBA8{0, 255, 0, 255};
                                   }),
              CGRect(0, 0, 2, 1));
    EXPECT_NEAR(memory[0], 76, 1);   // 0.299 * 255
    EXPECT_NEAR(memory[1], 150, 1);  // 0.587 * 255
}

// ---------------------------------------------------------------------------------------------------------
// Reading pixels back.

TEST(ImagePixel, DecodesStoredBytesToStraightColour) {
    struct Case {
        const char* name;
        std::size_t bitsPerPixel;
        CGColorSpace space;
        CGBitmapInfo info;
        std::vector<std::uint8_t> bytes;
        RGBA8 expected;
    };
    using A = CGImageAlphaInfo;
    using O = CGImageByteOrderInfo;
    const auto rgb = CGColorSpace::deviceRGB;
    // Premultiplied colours are divided by alpha again: 100 * 255 / 128 = 199.2 reads as 199, so
    // the original 200 does not come back exactly. A colour above its alpha has to be limited,
    // since 255 * 255 / 100 = 650 would not fit in a byte, while 10 * 255 / 100 = 25.5 rounds up
    // to 26. A skipped byte never reaches the result; alpha reads as 255 whether it holds 0 or 9.
    const Case cases[] = {
        {"BGRA premultiplied", 32, rgb, {A::premultipliedFirst, O::order32Little}, {25, 50, 100, 128}, {199, 100, 50, 128}},
        {"RGBA premultiplied, alpha 0", 32, rgb, {A::premultipliedLast, O::orderDefault}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"premultiplied colour above alpha", 32, rgb, {A::premultipliedLast, O::orderDefault}, {255, 10, 0, 100}, {255, 26, 0, 100}},
        {"ARGB straight", 32, rgb, {A::first, O::orderDefault}, {7, 1, 2, 3}, {1, 2, 3, 7}},
        {"XRGB little = BGRX", 32, rgb, {A::noneSkipFirst, O::order32Little}, {3, 2, 1, 0}, {1, 2, 3, 255}},
        {"RGBX skip byte ignored", 32, rgb, {A::noneSkipLast, O::order32Big}, {1, 2, 3, 9}, {1, 2, 3, 255}},
        {"RGB 24", 24, rgb, {A::none, O::orderDefault}, {4, 5, 6}, {4, 5, 6, 255}},
        {"grey", 8, CGColorSpace::deviceGray, {A::none, O::orderDefault}, {77}, {77, 77, 77, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is a single pixel, so the number of bytes listed is also the row length.
        auto image = CGImage::create(1, 1, 8, c.bitsPerPixel, c.bytes.size(), c.space, c.info,
                                     CGDataProvider::withData(Data(c.bytes.begin(), c.bytes.end())));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixel(0, 0), c.expected);
    }
}

TEST(ImagePixel, OutOfRangeReadsTransparentInsteadOfOverrunning) {
    // Column 2 is the first one outside.
    auto image = fixtures::solidImage(2, 2, {9, 9, 9, 255});
    EXPECT_EQ(image->pixel(2, 0), RGBA8{});
    // An offset worked out from this row number would wrap around, so the range has to be tested
    // before the multiplication.
    EXPECT_EQ(image->pixel(0, kHuge), RGBA8{});
}

// ---------------------------------------------------------------------------------------------------------
// Validation of image and context creation.

TEST(ImageCreate, RejectsBadSizesLayoutsAndShortProviders) {
    struct Case {
        const char* name;
        std::size_t w, h, bpc, bpp, bpr;
        CGColorSpace space;
        CGBitmapInfo info;
        std::size_t providerBytes;
        bool ok;
    };
    using A = CGImageAlphaInfo;
    using O = CGImageByteOrderInfo;
    const auto rgb = CGColorSpace::deviceRGB, grey = CGColorSpace::deviceGray;
    // The bytes needed are bytesPerRow * (height - 1) plus one tight row, as the last row may lack
    // its padding. For 3 x 2 pixels with rows of 16 that is 16 + 12 = 28, so 28 is accepted and 27
    // refused. The two huge cases have byte counts beyond size_t and must be refused rather than
    // wrapped to a smaller number. The others pair a colour space with a depth, alpha or byte
    // order that it does not support.
    const Case cases[] = {
        {"valid, tight", 3, 2, 8, 32, 12, rgb, kRGBA, 24, true},
        {"last row needs only its pixels", 3, 2, 8, 32, 16, rgb, kRGBA, 16 + 12, true},
        {"one byte short", 3, 2, 8, 32, 16, rgb, kRGBA, 16 + 11, false},
        {"zero width", 0, 2, 8, 32, 12, rgb, kRGBA, 24, false},
        {"zero height", 3, 0, 8, 32, 12, rgb, kRGBA, 24, false},
        {"row shorter than pixels", 3, 2, 8, 32, 11, rgb, kRGBA, 1000, false},
        {"huge width", kHuge / 2, 1, 8, 32, kHuge, rgb, kRGBA, 16, false},
        {"bytesPerRow x height overflows", 1, 1u << 20, 8, 32, kHuge / 4, rgb, kRGBA, 16, false},
        {"16 bits per component", 1, 1, 16, 64, 8, rgb, kRGBA, 8, false},
        {"RGB with alpha none at 32 bpp", 1, 1, 8, 32, 4, rgb, {A::none, O::orderDefault}, 4, false},
        {"RGB alpha only", 1, 1, 8, 32, 4, rgb, {A::only, O::orderDefault}, 4, false},
        {"24 bpp with alpha", 1, 1, 8, 24, 3, rgb, kRGBA, 3, false},
        {"24 bpp", 2, 1, 8, 24, 6, rgb, {A::none, O::orderDefault}, 6, true},
        {"grey", 2, 2, 8, 8, 2, grey, {A::none, O::orderDefault}, 4, true},
        {"grey with alpha", 1, 1, 8, 8, 1, grey, kRGBA, 1, false},
        {"grey at 32 bpp", 1, 1, 8, 32, 4, grey, {A::none, O::orderDefault}, 4, false},
        {"unknown byte order", 1, 1, 8, 32, 4, rgb, {A::last, static_cast<O>(3u << 12)}, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = CGImage::create(c.w, c.h, c.bpc, c.bpp, c.bpr, c.space, c.info, bytes(c.providerBytes));
        // A refusal is an empty pointer, so the test needs no exception handling.
        EXPECT_EQ(static_cast<bool>(image), c.ok);
    }
    EXPECT_FALSE(CGImage::create(1, 1, 8, 32, 4, CGColorSpace::deviceRGB, kRGBA, nullptr));
}

TEST(ContextCreate, RejectsBadSizesAndLayouts) {
    using A = CGImageAlphaInfo;
    using O = CGImageByteOrderInfo;
    // A null data pointer asks the context to allocate, and a row length of 0 lets it choose one,
    // so these calls fail on the remaining arguments alone.
    EXPECT_FALSE(CGContext::createBitmap(nullptr, 0, 10, 8, 0, CGColorSpace::deviceRGB, kRGBA));
    EXPECT_FALSE(CGContext::createBitmap(nullptr, 10, 0, 8, 0, CGColorSpace::deviceRGB, kRGBA));
    // Multiplied without a check, these two sizes would wrap around to exactly 1.
    EXPECT_FALSE(CGContext::createBitmap(nullptr, kHuge, kHuge, 8, 0, CGColorSpace::deviceRGB, kRGBA));
    // This product fits in 64 bits but comes to 2^42 bytes, four tebibytes, and is refused as
    // well.
    EXPECT_FALSE(CGContext::createBitmap(nullptr, 1u << 20, 1u << 20, 8, 0, CGColorSpace::deviceRGB, kRGBA));
    // Ten pixels of four bytes need 40, so 39 is one short.
    EXPECT_FALSE(CGContext::createBitmap(nullptr, 10, 10, 8, 39, CGColorSpace::deviceRGB, kRGBA));
    EXPECT_FALSE(CGContext::createBitmap(nullptr, 10, 10, 16, 0, CGColorSpace::deviceRGB, kRGBA));
    EXPECT_FALSE(CGContext::createBitmap(nullptr, 10, 10, 8, 0, CGColorSpace::deviceRGB, {A::none, O::orderDefault}));
    EXPECT_FALSE(CGContext::createBitmap(nullptr, 10, 10, 8, 0, CGColorSpace::deviceGray, kRGBA));

    auto ctx = CGContext::createBitmap(nullptr, 10, 3, 8, 0, CGColorSpace::deviceRGB, kRGBA);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->bytesPerRow(), 40u);  // 0 asks for tight rows
    // The whole buffer is read: 3 rows of 40 bytes.
    for (std::size_t i = 0; i < 120; ++i) ASSERT_EQ(ctx->data()[i], 0) << "owned memory starts cleared";
}

// ---------------------------------------------------------------------------------------------------------
// Cropping.

TEST(ImageCrop, CopiesTheIntegralPartUnderTheRect) {
    // Padded rows: the crop must step by the source's bytesPerRow, and its own rows are new memory.
    auto image = fixtures::makeImage(5, 4, fixtures::bgraPremultiplied(),
                                     [](std::size_t x, std::size_t y) {
                                         // The colour encodes the position, so a crop that is off
                                         // by one row or column shows. The largest values, 200 and
                                         // 180, still fit in a byte, and full alpha keeps
                                         // premultiplied storage exact.
                                         return RGBA8{static_cast<std::uint8_t>(x * 50), static_cast<std::uint8_t>(y * 60), 7, 255};
                                     },
                                     /*padding=*/12);
    ASSERT_TRUE(image);
    struct Case {
        const char* name;
        CGRect rect;
        std::size_t x, y, w, h;
    };
    // The near edge is rounded down and the far edge up, then the result is cut to the image. From
    // 1.5 with width 2 the far edge is 3.5, so columns 1 to 3 are taken. A negative size runs back
    // from the origin: 4 with width -2 covers 2 to 4. The huge rect must be cut before its edges
    // become integers, because converting 1e300 to an integer type is undefined.
    const Case cases[] = {
        {"whole pixels", CGRect(1, 1, 2, 2), 1, 1, 2, 2},
        {"fractions grow outward", CGRect(1.5, 0.5, 2, 2), 1, 0, 3, 3},
        {"clipped at the far edges", CGRect(3, 2, 10, 10), 3, 2, 2, 2},
        {"clipped at the origin", CGRect(-2, -1, 4, 3), 0, 0, 2, 2},
        {"negative size is standardised", CGRect(4, 3, -2, -2), 2, 1, 2, 2},
        {"huge covers all", CGRect(-1e300, -1e300, 1e301, 1e301), 0, 0, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto crop = CGImage::createWithImageInRect(image, c.rect);
        ASSERT_TRUE(crop);
        ASSERT_EQ(crop->width(), c.w);
        ASSERT_EQ(crop->height(), c.h);
        // The crop keeps the source's layout, so its pixels need no conversion.
        EXPECT_EQ(crop->bitmapInfo(), image->bitmapInfo());
        for (std::size_t y = 0; y < c.h; ++y)
            for (std::size_t x = 0; x < c.w; ++x) EXPECT_EQ(crop->pixel(x, y), image->pixel(c.x + x, c.y + y));
    }
}

TEST(ImageCrop, NothingWhenNoPixelIsCoveredOrTheRectIsNotFinite) {
    auto image = fixtures::solidImage(4, 4, {1, 2, 3, 255});
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // The first two rects only touch the image's edges, at x = 4 and at the origin, and share no
    // pixel with it. In the last one the far edge is -inf + inf, which is NaN, so testing the
    // origin and size separately from the edge matters.
    const CGRect rects[] = {CGRect(4, 0, 2, 2), CGRect(-3, -3, 3, 3), CGRect(1, 1, 0, 2), CGRect(nan, 0, 1, 1),
                            CGRect(0, 0, inf, 1), CGRect(-inf, 0, inf, 1)};
    for (const auto& r : rects) EXPECT_FALSE(CGImage::createWithImageInRect(image, r)) << r.origin.x << "," << r.size.width;
    EXPECT_FALSE(CGImage::createWithImageInRect(nullptr, CGRect(0, 0, 1, 1)));
}

// ---------------------------------------------------------------------------------------------------------
// Placement, clipping and scaling.

TEST(ContextDraw, PlacesTopLeftAndClipsToTheContext) {
    // Red holds the source column plus 10 and green the source row plus 20, so each result names
    // the pixel it came from.
    auto image = fixtures::makeImage(4, 4, fixtures::rgbaStraight(), [](std::size_t x, std::size_t y) {
        return RGBA8{static_cast<std::uint8_t>(10 + x), static_cast<std::uint8_t>(20 + y), 0, 255};
    });
    auto ctx = CGContext::createBitmap(nullptr, 4, 4, 8, 0, CGColorSpace::deviceRGB, kRGBA);
    // Moving the image by (-2, -1) puts source column x + 2 and row y + 1 at (x, y). Only columns
    // 0 and 1 of rows 0 to 2 are covered.
    ctx->draw(*image, CGRect(-2, -1, 4, 4));
    auto out = ctx->makeImage();
    EXPECT_EQ(out->pixel(0, 0), (RGBA8{12, 21, 0, 255}));  // source (2, 1): the origin is the top left
    EXPECT_EQ(out->pixel(1, 2), (RGBA8{13, 23, 0, 255}));
    EXPECT_EQ(out->pixel(2, 0), RGBA8{});  // right of the drawn part: untouched
    EXPECT_EQ(out->pixel(0, 3), RGBA8{});  // below it

    ctx->draw(*image, CGRect(3, 3, 4, 4));  // only the top-left source pixel lands
    EXPECT_EQ(ctx->makeImage()->pixel(3, 3), (RGBA8{10, 20, 0, 255}));
}

TEST(ContextDraw, SameLayoutCopiesOpaqueRowsAndBlendsTranslucentOnes) {
    // Row 0 opaque (may be copied byte for byte), row 1 half transparent (must be blended).
    const auto layout = fixtures::rgbaStraight();
    auto image = fixtures::makeImage(2, 2, layout, [](std::size_t x, std::size_t y) {
        return y == 0 ? RGBA8{10, 20, 30, 255} : RGBA8{255, 0, 0, 128};
    });
    std::vector<std::uint8_t> memory;
    // The context has the same layout as the image, which is the condition for copying rows
    // unchanged.
    auto ctx = contextOver(memory, 2, 2, layout, {0, 0, 255, 255});
    ctx->draw(*image, CGRect(0, 0, 2, 2));
    auto out = ctx->makeImage();
    // If the whole image were copied because its first row is opaque, the second row would keep
    // alpha 128 instead of mixing with the blue.
    EXPECT_EQ(out->pixel(1, 0), (RGBA8{10, 20, 30, 255}));
    EXPECT_TRUE(fixtures::near(out->pixel(1, 1), {128, 0, 127, 255}, 1)) << ::testing::PrintToString(out->pixel(1, 1));
}

TEST(ContextDraw, ScalesBilinearlyBetweenPixelCentres) {
    // Black then white, stretched to four pixels along either axis. Centres 0.5...3.5 map to source
    // -0.25, 0.25, 0.75, 1.25: clamped at the edges, blended between.
    const int expected[] = {0, 64, 191, 255};
    // Each axis is stretched alone, so an error in only one of them cannot hide behind the other.
    for (bool vertical : {false, true}) {
        SCOPED_TRACE(vertical ? "vertical" : "horizontal");
        auto ramp = fixtures::makeImage(vertical ? 1 : 2, vertical ? 2 : 1, fixtures::rgbx(),
                                        [](std::size_t x, std::size_t y) {
                                            // The sum is zero only for the first pixel, whichever
                                            // way the ramp runs.
                                            return x + y == 0 ? RGBA8{0, 0, 0, 255} : RGBA8{255, 255, 255, 255};
                                        });
        auto ctx = CGContext::createBitmap(nullptr, vertical ? 1 : 4, vertical ? 4 : 1, 8, 0, CGColorSpace::deviceRGB,
                                           kRGBA);
        ctx->draw(*ramp, CGRect(0, 0, vertical ? 1 : 4, vertical ? 4 : 1));
        auto out = ctx->makeImage();
        // The source position is (i + 0.5) * 2 / 4 - 0.5. For i = 1 that is 0.25, and a quarter of
        // 255 is 63.75, expected as 64.
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(out->pixel(vertical ? 0 : i, vertical ? i : 0).r, expected[i], 1) << i;
    }
}

TEST(ContextDraw, DownscalingAveragesAtHalfPixelOffsets) {
    auto checker = fixtures::makeImage(4, 4, fixtures::rgbaStraight(), [](std::size_t x, std::size_t y) {
        return (x + y) % 2 ? RGBA8{255, 255, 255, 255} : RGBA8{0, 0, 0, 255};
    });
    auto ctx = CGContext::createBitmap(nullptr, 2, 2, 8, 0, CGColorSpace::deviceRGB, kRGBA);
    // At half size, centre 0.5 maps to 0.5 * 2 - 0.5 = 0.5, midway between two source pixels on
    // both axes. Each result averages two black and two white pixels to 127.5, whereas taking the
    // nearest pixel would give pure black or white.
    ctx->draw(*checker, CGRect(0, 0, 2, 2));
    auto out = ctx->makeImage();
    for (std::size_t y = 0; y < 2; ++y)
        for (std::size_t x = 0; x < 2; ++x) EXPECT_TRUE(fixtures::near(out->pixel(x, y), {128, 128, 128, 255}, 1));
}

TEST(ContextDraw, ScalingInterpolatesPremultipliedSoTransparentNeighboursDoNotDarken) {
    // A red pixel beside a fully transparent black one: blending straight colour would give dark red.
    auto image = fixtures::makeImage(2, 1, fixtures::rgbaStraight(), [](std::size_t x, std::size_t) {
        return x == 0 ? RGBA8{255, 0, 0, 255} : RGBA8{0, 0, 0, 0};
    });
    // A straight-alpha target makes the read-back colour show directly whether the interpolation
    // divided by the blended alpha.
    auto ctx = CGContext::createBitmap(nullptr, 4, 1, 8, 0, CGColorSpace::deviceRGB,
                                       {CGImageAlphaInfo::last, CGImageByteOrderInfo::orderDefault});
    ctx->draw(*image, CGRect(0, 0, 4, 1));
    // Its centre maps to 2.5 * 2 / 4 - 0.5 = 0.75, so red weighs 0.25. Premultiplied red and alpha
    // both become 63.75, and dividing one by the other gives full red again. Straight blending
    // would leave red near 64.
    RGBA8 mid = ctx->makeImage()->pixel(2, 0);  // a quarter red
    EXPECT_NEAR(mid.a, 64, 1);
    EXPECT_GE(mid.r, 250);
}

TEST(ContextDraw, HostileRectsAndColoursLeaveTheContextIntact) {
    auto image = fixtures::solidImage(3, 3, {9, 9, 9, 255});
    auto ctx = CGContext::createBitmap(nullptr, 4, 4, 8, 0, CGColorSpace::deviceRGB, kRGBA);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // These cover NaN, infinity, an empty width, a position far outside and a size too small to
    // reach any pixel. Neither drawing nor filling may change a byte.
    for (CGRect r : {CGRect(nan, 0, 4, 4), CGRect(0, 0, inf, 4), CGRect(0, 0, 0, 4), CGRect(1e300, 1e300, 1, 1),
                     CGRect(0, 0, 1e-300, 1e-300)}) {
        ctx->draw(*image, r);
        ctx->fill(r, 1, 1, 1, 1);
    }
    // Four rows of four pixels at four bytes each make 64 bytes.
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(ctx->data()[i], 0) << i;

    // This rect is huge but finite, so unlike those above it has to be drawn. Its edges must be
    // limited to the context before they are turned into pixel numbers.
    ctx->draw(*image, CGRect(-1e300, -1e300, 2e300, 2e300));  // covers everything with one source pixel
    EXPECT_EQ(ctx->makeImage()->pixel(3, 3), (RGBA8{9, 9, 9, 255}));

    // NaN becomes 0, and needs care because each comparison with it is false, so an ordinary clamp
    // would let it through. Then 2.0 becomes 1 and -1.0 becomes 0, leaving pure green.
    ctx->fill(CGRect(0, 0, 4, 4), nan, 2.0, -1.0, 1.0);  // components forced into 0...1
    EXPECT_EQ(ctx->makeImage()->pixel(0, 0), (RGBA8{0, 255, 0, 255}));
}

TEST(ContextFill, BlendsTranslucentColourOverExistingPixels) {
    auto ctx = CGContext::createBitmap(nullptr, 2, 1, 8, 0, CGColorSpace::deviceRGB, kRGBA);
    ctx->fill(CGRect(0, 0, 2, 1), 0, 0, 1, 1);
    // Half of each colour is 127.5, so the check below allows one step for rounding. The second
    // pixel lies outside this rect and must stay exactly blue.
    ctx->fill(CGRect(0, 0, 1, 1), 1, 0, 0, 0.5);
    auto out = ctx->makeImage();
    EXPECT_TRUE(fixtures::near(out->pixel(0, 0), {128, 0, 127, 255}, 1));
    EXPECT_EQ(out->pixel(1, 0), (RGBA8{0, 0, 255, 255}));
}

TEST(ContextMakeImage, IsACopyNotAView) {
    auto ctx = CGContext::createBitmap(nullptr, 1, 1, 8, 0, CGColorSpace::deviceRGB, kRGBA);
    ctx->fill(CGRect(0, 0, 1, 1), 1, 1, 1, 1);
    // The later black fill changes only the context; an image sharing its memory would read black
    // here.
    auto snapshot = ctx->makeImage();
    ctx->fill(CGRect(0, 0, 1, 1), 0, 0, 0, 1);
    EXPECT_EQ(snapshot->pixel(0, 0), (RGBA8{255, 255, 255, 255}));
    EXPECT_EQ(snapshot->bitmapInfo(), kRGBA);
}

// ---------------------------------------------------------------------------------------------------------
// Geometry.

TEST(Geometry, IntersectionStandardisesAndGivesZeroWhenDisjoint) {
    struct Case {
        CGRect a, b, expected;
    };
    // A negative size is turned round first, so (10, 10, -10, -10) is the same area as (0, 0, 10,
    // 10). Disjoint rects give the zero rect, not one with a negative size. NaN makes each
    // comparison false, so a test for "disjoint" alone would not catch it.
    const Case cases[] = {
        {CGRect(0, 0, 10, 10), CGRect(5, 5, 10, 10), CGRect(5, 5, 5, 5)},
        {CGRect(10, 10, -10, -10), CGRect(5, 5, 10, 10), CGRect(5, 5, 5, 5)},
        {CGRect(0, 0, 10, 10), CGRect(2, 3, 1, 1), CGRect(2, 3, 1, 1)},
        {CGRect(0, 0, 10, 10), CGRect(20, 0, 5, 5), CGRect()},
        {CGRect(0, 0, 10, 10), CGRect(0, -20, 5, 5), CGRect()},
        {CGRect(0, 0, 10, 10), CGRect(std::nan(""), 0, 5, 5), CGRect()},
    };
    for (const auto& c : cases) EXPECT_EQ(CGRectIntersection(c.a, c.b), c.expected);
}

TEST(Geometry, IntegralIsTheSmallestWholeRectHoldingTheRect) {
    struct Case {
        CGRect in, expected;
    };
    // The origin is rounded down and the far edge up, and the size follows from the two. From 1.5
    // with width 2 the edges become 1 and 4, so the width is 3; rounding the size alone would give
    // 2 and lose the end. Below zero the same rule holds: -1.2 to -0.2 becomes -2 to 0.
    const Case cases[] = {
        {CGRect(1.5, 0.5, 2, 2), CGRect(1, 0, 3, 3)},
        {CGRect(1, 2, 3, 4), CGRect(1, 2, 3, 4)},
        {CGRect(-0.5, -1.2, 1, 1), CGRect(-1, -2, 2, 2)},
        {CGRect(3, 3, -1.5, -1.5), CGRect(1, 1, 2, 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(CGRectIntegral(c.in), c.expected);
}
