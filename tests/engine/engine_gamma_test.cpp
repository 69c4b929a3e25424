/*
 * Checks the pixel code behind gamma correction, colour lookup and building images from raw
 * pixels. The inputs are tiny bitmaps with chosen bytes, so each expected value can be worked out
 * by hand. Two ways of reading are set against each other: doGammaAndroid and getPixelColor take
 * the stored bytes as they lie and step rows by the point width, while colors respects the
 * bitmap's layout and undoes premultiplied alpha. Bad input ends in null, a clear colour or an
 * empty image, depending on the function. The tests keep no state between them and need no order.
 */
#include "CoreImage/CoreImage.hpp"
#include "SourceFiles/gamma.hpp"
#include "engine/EngineImageHelpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using engine_test::kBGRA;
using engine_test::kRGBA;
using engine_test::makeImage;

// ---- Gamma tables ----

struct TableCase {
    // The test passes the reciprocal of this, since makeGammaTable takes the exponent itself.
    double gamma;
    std::vector<std::pair<int, int>> entries;  // index, value
};

class GammaTables : public ::testing::TestWithParam<TableCase> {};

// An entry is 255 * (i / 255) ^ exponent, rounded. For gamma 2, index 64 gives 127.75 and so 128;
// for gamma 0.5, index 192 gives 144.56 and so 145.
TEST_P(GammaTables, EntriesRoundHalfUpAndIndex256Saturates) {
    const GammaTable table = makeGammaTable(1.0 / GetParam().gamma);
    for (const auto& [index, value] : GetParam().entries) EXPECT_EQ(table[index], value) << "index " << index;
    // The entries are ints but end up in byte channels, so each one has to fit 0 to 255.
    for (int v : table) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 255);
    }
}

INSTANTIATE_TEST_SUITE_P(Gamma, GammaTables,
                         ::testing::Values(TableCase{2, {{0, 0}, {1, 16}, {64, 128}, {128, 181}, {192, 221}, {255, 255}, {256, 255}}},
                                           TableCase{0.5, {{0, 0}, {1, 0}, {64, 16}, {128, 64}, {192, 145}, {255, 255}, {256, 255}}},
                                           // A gamma this small overflows a 64-bit integer unless clamped first.
                                           TableCase{1e-5, {{0, 0}, {1, 0}, {254, 0}, {255, 255}, {256, 255}}}));

// Index 256 is where identity stops: it would give 256, which no longer fits a byte, so it is held
// at 255.
TEST(GammaTables, GammaOneIsIdentityUpTo255) {
    const GammaTable table = makeGammaTable(1.0);
    for (int i = 0; i <= 255; ++i) EXPECT_EQ(table[i], i);
    EXPECT_EQ(table[256], 255);
}

// ---- doGammaAndroid ----

TEST(DoGammaAndroid, GammaOneKeepsColoursAndMakesOpaque) {
    // Column 4 stores red 160 under alpha 128. Dividing by alpha would change that red, so getting
    // 160 back shows that the stored bytes are used directly.
    const auto image = makeImage(5, 3, kRGBA, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        px[0] = static_cast<std::uint8_t>(40 * x);
        px[1] = static_cast<std::uint8_t>(60 * y);
        px[2] = static_cast<std::uint8_t>(x + y);
        px[3] = x == 4 ? 128 : 255;  // stored values are read as they are, alpha is dropped
    });
    const auto result = doGammaAndroid(*image, 1, 1, 1);
    ASSERT_TRUE(result && result->cgImage());
    EXPECT_EQ(result->size(), (CGSize{5, 3}));
    EXPECT_EQ(result->scale(), 1);
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 5; ++x) {
            const RGBA8 expected{static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(60 * y),
                                 static_cast<std::uint8_t>(x + y), 255};
            EXPECT_EQ(result->cgImage()->pixel(x, y), expected) << x << "," << y;
        }
}

// Three different gammas make a shared table or swapped channels visible: input 64 must come out
// as 128 in red, 16 in green and 64 in blue.
TEST(DoGammaAndroid, EachChannelUsesItsOwnTable) {
    const std::uint8_t inputs[] = {0, 1, 64, 128, 192, 255};
    const auto image = makeImage(6, 1, kRGBA, [&](std::size_t x, std::size_t, std::uint8_t* px) {
        px[0] = px[1] = px[2] = inputs[x];
        px[3] = 255;
    });
    const auto result = doGammaAndroid(*image, 2, 0.5, 1);
    ASSERT_TRUE(result && result->cgImage());
    const std::uint8_t red[] = {0, 16, 128, 181, 221, 255}, green[] = {0, 0, 16, 64, 145, 255};
    for (std::size_t x = 0; x < 6; ++x)
        EXPECT_EQ(result->cgImage()->pixel(x, 0), (RGBA8{red[x], green[x], inputs[x], 255})) << x;
}

TEST(DoGammaAndroid, SizeIsThePointSizeTruncated) {
    // 21 x 16 pixels at scale 2 are 10.5 x 8 points.
    const auto image = engine_test::solidImage(21, 16, 9, 9, 9, 255, 2);
    const auto result = doGammaAndroid(*image, 1, 1, 1);
    ASSERT_TRUE(result && result->cgImage());
    EXPECT_EQ(result->cgImage()->width(), 10u);
    EXPECT_EQ(result->cgImage()->height(), 8u);
}

TEST(DoGammaAndroid, ScaleTwoReadsRowsByThePointWidth) {
    // 4 x 4 pixels at scale 2 are 2 x 2 points, read with a row stride of 2 pixels: point (0, 1) takes
    // bitmap pixel (2, 0), not the pixel under it.
    const auto image = makeImage(4, 4, kRGBA, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        // Numbers the pixels along the rows, so a red value tells which one was read: index 2
        // gives 30 and index 3 gives 40. The pixel truly under point (0, 1) is (0, 2), which would
        // give 90.
        px[0] = static_cast<std::uint8_t>(10 * (y * 4 + x) + 10);
        px[1] = px[2] = 0;
        px[3] = 255;
    }, 2);
    const auto result = doGammaAndroid(*image, 1, 1, 1);
    ASSERT_TRUE(result && result->cgImage());
    ASSERT_EQ(result->cgImage()->width(), 2u);
    ASSERT_EQ(result->cgImage()->height(), 2u);
    EXPECT_EQ(result->cgImage()->pixel(0, 1).r, 30);
    EXPECT_EQ(result->cgImage()->pixel(1, 1).r, 40);
}

TEST(DoGammaAndroid, ShortBitmapLeavesTheUnreadPixelsClear) {
    // 24-bit RGB holds 3 bytes per pixel: the last quarter of the points lies beyond the data.
    Data bytes(4 * 4 * 3, 200);
    auto cg = CGImage::create(4, 4, 8, 24, 12, CGColorSpace::deviceRGB, {}, CGDataProvider::withData(bytes));
    ASSERT_TRUE(cg);
    const auto result = doGammaAndroid(*UIImage::withCGImage(cg), 1, 1, 1);
    ASSERT_TRUE(result && result->cgImage());
    EXPECT_EQ(result->cgImage()->pixel(0, 0), (RGBA8{200, 200, 200, 255}));
    // Row 3 starts at byte 3 * 4 * 4 = 48, just past the last one. Those points are skipped and
    // keep alpha 0, while points that were read get 255.
    for (std::size_t x = 0; x < 4; ++x) EXPECT_EQ(result->cgImage()->pixel(x, 3), (RGBA8{0, 0, 0, 0})) << x;
}

TEST(DoGammaAndroid, NoBitmapGivesAClearImageOfThePointSize) {
    const auto bitmap = engine_test::makeBitmap(3, 2, kRGBA, [](auto, auto, std::uint8_t* px) { px[0] = px[3] = 255; });
    // An image backed by a CIImage has a size but no CGImage, so there are no bytes to read
    // although the output size is known.
    const auto ciOnly = UIImage::withCIImage(CIImage::withCGImage(bitmap));
    ASSERT_TRUE(ciOnly);
    const auto result = doGammaAndroid(*ciOnly, 1, 1, 1);
    ASSERT_TRUE(result && result->cgImage());
    EXPECT_EQ(result->cgImage()->width(), 3u);
    EXPECT_EQ(result->cgImage()->pixel(2, 1), (RGBA8{0, 0, 0, 0}));
}

// Points are pixels divided by scale: 1 pixel at scale 2 is 0.5 points, which truncates to 0 and
// leaves nothing to draw.
struct EmptyCase {
    const char* name;
    std::size_t width, height;
    double scale;
    double red, green, blue;
};

class DoGammaAndroidEmpty : public ::testing::TestWithParam<EmptyCase> {};

// The refusal is an image object with no bitmap and zero size, not a null pointer, so callers can
// use the result without a null check.
TEST_P(DoGammaAndroidEmpty, GivesTheEmptyImage) {
    const auto& c = GetParam();
    const auto image = engine_test::solidImage(c.width, c.height, 1, 2, 3, 255, c.scale);
    ASSERT_TRUE(image);
    const auto result = doGammaAndroid(*image, c.red, c.green, c.blue);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->cgImage());
    EXPECT_EQ(result->size(), (CGSize{0, 0}));
}

// Every ordered comparison with NaN is false, so a test for gamma <= 0 alone would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
INSTANTIATE_TEST_SUITE_P(Gamma, DoGammaAndroidEmpty,
                         ::testing::Values(EmptyCase{"LessThanOnePointWide", 1, 4, 2, 1, 1, 1},
                                           EmptyCase{"LessThanOnePointHigh", 4, 1, 2, 1, 1, 1},
                                           // 1e-9 scale makes 4e9 x 4e9 points: too many to hold.
                                           EmptyCase{"HugePointSize", 4, 4, 1e-9, 1, 1, 1},
                                           EmptyCase{"ZeroGamma", 2, 2, 1, 0, 1, 1},
                                           EmptyCase{"NegativeGamma", 2, 2, 1, 1, -2, 1},
                                           EmptyCase{"NaNGamma", 2, 2, 1, 1, 1, kNaN}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exponent is 1 / gamma. At 1e300 everything below full intensity falls to 0 and 255 stays. An
// infinite gamma gives exponent 0, and since pow(0, 0) is 1, even black becomes 255.
TEST(DoGammaAndroid, TinyAndInfiniteGammasStillGiveAnImage) {
    const auto image = engine_test::solidImage(2, 2, 0, 100, 255);
    const auto tiny = doGammaAndroid(*image, 1e-300, 1e-300, 1e-300);
    ASSERT_TRUE(tiny && tiny->cgImage());
    EXPECT_EQ(tiny->cgImage()->pixel(0, 0), (RGBA8{0, 0, 255, 255}));
    const auto infinite = doGammaAndroid(*image, INFINITY, INFINITY, INFINITY);
    ASSERT_TRUE(infinite && infinite->cgImage());
    EXPECT_EQ(infinite->cgImage()->pixel(0, 0), (RGBA8{255, 255, 255, 255}));
}

// ---- getPixelColor ----

void expectColor(const std::shared_ptr<UIColor>& c, double r, double g, double b, double a) {
    // A fatal failure leaves only this helper, which keeps a null colour from being dereferenced;
    // the calling test carries on.
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->redComponent(), r);
    EXPECT_DOUBLE_EQ(c->greenComponent(), g);
    EXPECT_DOUBLE_EQ(c->blueComponent(), b);
    EXPECT_DOUBLE_EQ(c->alphaComponent(), a);
}

struct OutsideCase {
    // Signed and 64 bits wide, so that negative and extreme coordinates can be passed in
    // unchanged.
    std::int64_t x, y;
};
class GetPixelColorOutside : public ::testing::TestWithParam<OutsideCase> {};

// Valid coordinates for this image are x 0 to 2 and y 0 to 1. The extreme cases demand that the
// range is checked before an offset is worked out, as that arithmetic would overflow.
TEST_P(GetPixelColorOutside, GivesNothing) {
    const auto image = engine_test::solidImage(3, 2, 1, 2, 3);
    EXPECT_EQ(getPixelColor(*image, GetParam().x, GetParam().y), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Gamma, GetPixelColorOutside,
                         ::testing::Values(OutsideCase{3, 0}, OutsideCase{-1, 0}, OutsideCase{0, 2}, OutsideCase{0, -1},
                                           OutsideCase{std::numeric_limits<std::int64_t>::max(), 0},
                                           OutsideCase{0, std::numeric_limits<std::int64_t>::min()}));

TEST(GetPixelColor, ReadsTheFirstFourBytesAsRGBA) {
    const auto image = makeImage(3, 2, kRGBA, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        px[0] = static_cast<std::uint8_t>(10 + x);
        px[1] = static_cast<std::uint8_t>(20 + y);
        px[2] = 30;
        px[3] = 255;
    });
    expectColor(getPixelColor(*image, 0, 0), 10 / 255.0, 20 / 255.0, 30 / 255.0, 1);
    // Point (2, 1) is pixel 1 * 3 + 2 = 5, at byte 20. At scale 1 the point width equals the pixel
    // width, so this is also the pixel one would expect.
    expectColor(getPixelColor(*image, 2, 1), 12 / 255.0, 21 / 255.0, 30 / 255.0, 1);
}

TEST(GetPixelColor, ScaleTwoStepsRowsByThePointWidth) {
    // 4 x 4 pixels at scale 2 are 2 x 2 points: point (0, 1) lands mid-way along the first bitmap row.
    const auto image = makeImage(4, 4, kRGBA, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        // Red holds the column and green the row, so the colour names the pixel that was read.
        // Point (0, 1) is index 1 * 2 + 0 = 2, and its green of 0 shows that the read is still in
        // row 0.
        px[0] = static_cast<std::uint8_t>(x);
        px[1] = static_cast<std::uint8_t>(y);
        px[2] = 0;
        px[3] = 255;
    }, 2);
    expectColor(getPixelColor(*image, 0, 1), 2 / 255.0, 0, 0, 1);
    expectColor(getPixelColor(*image, 1, 1), 3 / 255.0, 0, 0, 1);
}

TEST(GetPixelColor, IgnoresTheDeclaredLayout) {
    // Blue first in memory (BGRA): red and blue come back exchanged.
    const auto bgra = makeImage(1, 1, kBGRA, [](auto, auto, std::uint8_t* px) {
        px[0] = 200; px[1] = 100; px[2] = 50; px[3] = 255;
    });
    expectColor(getPixelColor(*bgra, 0, 0), 200 / 255.0, 100 / 255.0, 50 / 255.0, 1);
    // Premultiplied storage is not divided by alpha.
    const auto premultiplied = makeImage(1, 1, kRGBA, [](auto, auto, std::uint8_t* px) {
        px[0] = 64; px[1] = 32; px[2] = 0; px[3] = 128;
    });
    // Red stays 64 / 255, about 0.25. For the same stored bytes colors divides by alpha and
    // returns 0.5, so the two functions are not interchangeable on translucent images.
    expectColor(getPixelColor(*premultiplied, 0, 0), 64 / 255.0, 32 / 255.0, 0, 128 / 255.0);
}

TEST(GetPixelColor, ShortDataGivesNothingInsteadOfReadingPast) {
    Data bytes(2 * 2 * 3, 7);
    auto cg = CGImage::create(2, 2, 8, 24, 6, CGColorSpace::deviceRGB, {}, CGDataProvider::withData(bytes));
    ASSERT_TRUE(cg);
    const auto image = UIImage::withCGImage(cg);
    // Alpha is 7 / 255 as well: with 3-byte pixels the fourth byte read already belongs to the
    // next pixel.
    expectColor(getPixelColor(*image, 1, 0), 7 / 255.0, 7 / 255.0, 7 / 255.0, 7 / 255.0);  // bytes 4..7
    expectColor(getPixelColor(*image, 0, 1), 7 / 255.0, 7 / 255.0, 7 / 255.0, 7 / 255.0);  // bytes 8..11 of 12
    EXPECT_EQ(getPixelColor(*image, 1, 1), nullptr);  // bytes 12..15: beyond
}

TEST(GetPixelColor, NoBitmapGivesNothing) {
    EXPECT_EQ(getPixelColor(*UIImage::empty(), 0, 0), nullptr);
}

// ---- init?(pixels:width:height:) ----

struct PixelCountCase {
    // The sizes are signed, so negative values reach the function as such and must be turned down
    // there.
    std::int64_t width, height;
    std::size_t count;
    bool made;
};
class ImageFromPixelsCounts : public ::testing::TestWithParam<PixelCountCase> {};

// A count that is too large is refused just like one that is too small, and a zero size is refused
// even though its count of 0 matches.
TEST_P(ImageFromPixelsCounts, NeedExactlyWidthTimesHeight) {
    const auto& c = GetParam();
    const auto image = imageFromPixels(std::vector<PixelData>(c.count, PixelData{255, 1, 2, 3}), c.width, c.height);
    // Must be an ASSERT: if an expected image is missing, the checks below would dereference null.
    ASSERT_EQ(image != nullptr, c.made);
    if (c.made) {
        ASSERT_TRUE(image->cgImage());
        EXPECT_EQ(image->cgImage()->width(), static_cast<std::size_t>(c.width));
        EXPECT_EQ(image->cgImage()->height(), static_cast<std::size_t>(c.height));
        EXPECT_EQ(image->size(), (CGSize{static_cast<double>(c.width), static_cast<double>(c.height)}));
    }
}

// In the -2 by -2 case the product is 4 and equals the count, so each side needs its own sign
// check. In the case of 2^62 by 4 the product is 2^64, which would wrap to 0 and match the empty
// list.
INSTANTIATE_TEST_SUITE_P(Gamma, ImageFromPixelsCounts,
                         ::testing::Values(PixelCountCase{2, 2, 4, true}, PixelCountCase{2, 2, 3, false},
                                           PixelCountCase{2, 2, 5, false}, PixelCountCase{0, 2, 0, false},
                                           PixelCountCase{2, 0, 0, false}, PixelCountCase{-2, -2, 4, false},
                                           PixelCountCase{1, 1, 1, true},
                                           // The product overflows 64 bits and must not wrap to the count.
                                           PixelCountCase{std::int64_t{1} << 62, 4, 0, false},
                                           PixelCountCase{std::numeric_limits<std::int64_t>::max(), 1, 1, false}));

// PixelData lies in memory as alpha, red, green, blue, four bytes each, so two pixels make a row
// of 8 bytes that can be handed on without reordering.
TEST(ImageFromPixels, PremultipliedAlphaFirstOwnCopy) {
    std::vector<PixelData> pixels{{128, 64, 32, 16}, {255, 1, 2, 3}};
    const auto image = imageFromPixels(pixels, 2, 1);
    ASSERT_TRUE(image && image->cgImage());
    const CGImage& cg = *image->cgImage();
    EXPECT_EQ(cg.bitmapInfo(), (CGBitmapInfo{CGImageAlphaInfo::premultipliedFirst, CGImageByteOrderInfo::orderDefault}));
    EXPECT_EQ(cg.bytesPerRow(), 8u);
    EXPECT_EQ(cg.bitsPerPixel(), 32u);
    EXPECT_EQ(image->scale(), 1);
    // Changes the source after the image was made. The 64 still found in the bytes below shows
    // that the image does not share the vector's memory.
    pixels[0].red = 0;
    EXPECT_EQ(cg.dataProvider()->bytes(), (Data{128, 64, 32, 16, 255, 1, 2, 3}));
    // Read as premultiplied: 64 under alpha 128 is about half intensity.
    EXPECT_NEAR(cg.pixel(0, 0).r, 128, 1);
    EXPECT_EQ(cg.pixel(1, 0), (RGBA8{1, 2, 3, 255}));
}

// ---- colors(at:) ----

TEST(ColorsAt, UndoesThePremultiplication) {
    const auto cg = engine_test::makeBitmap(3, 2, kRGBA, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        px[0] = 64; px[1] = 32; px[2] = 0; px[3] = 128;
        // One opaque pixel among half-transparent ones marks column 1 of row 0. Rounding 1.9 up
        // would land on column 2 and bring back the wrong colour.
        if (x == 1 && y == 0) { px[0] = 10; px[1] = 20; px[2] = 30; px[3] = 255; }
    });
    const auto result = colors(*cg, {{0, 0}, {1.9, 0.2}, {2, 1}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 3u);
    const auto& half = (*result)[0];
    // 64 / 128 gives 0.5 and 32 / 128 gives 0.25: the colour is divided by its alpha, while alpha
    // itself stays 128 / 255.
    EXPECT_NEAR(half->redComponent(), 0.5, 1e-9);
    EXPECT_NEAR(half->greenComponent(), 0.25, 1e-9);
    EXPECT_EQ(half->blueComponent(), 0);
    EXPECT_DOUBLE_EQ(half->alphaComponent(), 128 / 255.0);
    // (1.9, 0.2) truncates to column 1 of row 0.
    expectColor((*result)[1], 10 / 255.0, 20 / 255.0, 30 / 255.0, 1);
    EXPECT_NEAR((*result)[2]->redComponent(), 0.5, 1e-9);
}

// The bytes are stored as blue, green, red, yet red comes back as 10 / 255. getPixelColor would
// return the first byte, 30, as red.
TEST(ColorsAt, ReadsBGRASourcesInTheirTrueColours) {
    const auto cg = engine_test::makeBitmap(1, 1, kBGRA, [](auto, auto, std::uint8_t* px) {
        px[0] = 30; px[1] = 20; px[2] = 10; px[3] = 255;
    });
    const auto result = colors(*cg, {{0, 0}});
    ASSERT_TRUE(result && result->size() == 1);
    expectColor((*result)[0], 10 / 255.0, 20 / 255.0, 30 / 255.0, 1);
}

TEST(ColorsAt, PointsOffTheBitmapAndClearPixelsGiveTheClearColour) {
    const auto cg = engine_test::makeBitmap(2, 2, kRGBA, [](std::size_t x, std::size_t, std::uint8_t* px) {
        if (x == 0) { px[0] = 255; px[3] = 255; }  // column 1 stays fully transparent
    });
    const double nan = std::nan("");
    // Converting NaN, infinity or 1e300 to an integer is undefined in C++, so the range has to be
    // tested while the coordinates are still doubles.
    const std::vector<CGPoint> points{{-1, 0}, {2, 0}, {0, 2}, {0, -1.5}, {nan, 0}, {0, INFINITY}, {1e300, 0},
                                      {1, 1}, {0, 0}, {-0.5, 0}};
    const auto result = colors(*cg, points);
    ASSERT_TRUE(result);
    // An outside point still takes up its place in the result, so result i belongs to point i.
    ASSERT_EQ(result->size(), points.size());
    // The first seven points miss the bitmap; the eighth, (1, 1), hits a transparent pixel. Both
    // give the clear colour, so callers can't tell them apart, and alpha 0 must not lead to a
    // division.
    for (std::size_t i = 0; i < 8; ++i) expectColor((*result)[i], 0, 0, 0, 0);
    expectColor((*result)[8], 1, 0, 0, 1);
    expectColor((*result)[9], 1, 0, 0, 1);  // -0.5 truncates toward zero, to column 0
}

TEST(ColorsAt, NoPointsGiveAnEmptyList) {
    const auto cg = engine_test::makeBitmap(1, 1, kRGBA, [](auto, auto, std::uint8_t*) {});
    const auto result = colors(*cg, {});
    // The optional has to hold a value: an empty list is a normal answer, not a failure.
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

// ---- Pixel ----

TEST(PixelWord, ChannelsAreBitFieldsOfTheValue) {
    // Red is the lowest byte and alpha the highest, so 0x04030201 reads as 1, 2, 3, 4 from red to
    // alpha.
    Pixel p(0x04030201u);
    EXPECT_EQ(p.red(), 1);
    EXPECT_EQ(p.green(), 2);
    EXPECT_EQ(p.blue(), 3);
    EXPECT_EQ(p.alpha(), 4);
    // 200 is 0xC8 and replaces the 02 in bits 8 to 15, leaving the other bytes alone.
    p.setGreen(200);
    EXPECT_EQ(p.value, 0x0403C801u);
    // Writing 0 checks that a setter clears the old bits first; one that merely ORs the new value
    // in would leave the 4.
    p.setAlpha(0);
    EXPECT_EQ(p.value, 0x0003C801u);
    p.setRed(0xFF);
    p.setBlue(0xAB);
    EXPECT_EQ(p.value, 0x00ABC8FFu);
    // With the top bit set the shift must work on an unsigned value, or the sign would spread into
    // the result.
    EXPECT_EQ(Pixel(0xFFFFFFFFu).alpha(), 255);
}

// ---- doGamma ----

TEST(DoGamma, AddsOneAndAHalfWithOpenCVSaturation) {
    // Neighbouring inputs show the ties: 0 gives 1.5 and 1 gives 2.5, and both round to 2; 253
    // gives 254.5 and rounds to 254. From 254 on the sum passes 255 and is cut off there.
    const std::uint8_t inputs[] = {0, 1, 2, 3, 100, 101, 253, 254, 255};
    // x + 1.5 rounded half to even, saturated at 255.
    const std::uint8_t expected[] = {2, 2, 4, 4, 102, 102, 254, 255, 255};
    const auto image = makeImage(9, 1, kRGBA, [&](std::size_t x, std::size_t, std::uint8_t* px) {
        px[0] = px[1] = px[2] = inputs[x];
        px[3] = 255;
    });
    const auto result = doGamma(image);
    ASSERT_TRUE(result && result->cgImage());
    // The result must be a new image here, as returning the argument itself is the answer for an
    // image without a bitmap.
    ASSERT_NE(result, image);
    for (std::size_t x = 0; x < 9; ++x) {
        const RGBA8 px = result->cgImage()->pixel(x, 0);
        EXPECT_EQ(px.r, expected[x]) << int(inputs[x]);
        EXPECT_EQ(px.g, expected[x]);
        EXPECT_EQ(px.b, expected[x]);
        EXPECT_EQ(px.a, 255);
    }
}

TEST(DoGamma, WithoutABitmapGivesTheReceiver) {
    const auto empty = UIImage::empty();
    EXPECT_EQ(doGamma(empty), empty);
    // A null argument can't be handed back as the receiver, so an empty image takes its place and
    // the result is still not null.
    const auto none = doGamma(nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), (CGSize{0, 0}));
}

}  // namespace
