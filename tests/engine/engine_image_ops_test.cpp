/*
 * Checks the image operations of SuperResolution (fitting into a target size and gamma correction)
 * together with the free functions from, which makes a solid-colour image, and data, which returns
 * an image's stored bytes. Inputs are mostly solid or hand-written pixels, so expected results are
 * exact values. A recurring theme is points against pixels: sizes are taken in points, and results
 * come back at scale 1. The other theme is what happens without a usable bitmap, where resizing
 * gives an empty image but gamma correction gives a null pointer.
 */
#include "CoreImage/CoreImage.hpp"
#include "SourceFiles/SuperResolution.hpp"
#include "SourceFiles/gamma.hpp"
#include "engine/EngineImageHelpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using engine_test::kRGBA;
using engine_test::makeImage;

// The operations use no field of the instance; a local one keeps the shared instance out of it.
SuperResolution& ops() {
    static SuperResolution instance;
    return instance;
}

// ---- resizeImage ----

struct ResizeCase {
    const char* name;
    // Width and height are in points; the test multiplies them by the scale to get the pixel size
    // of the source.
    double width, height, scale;
    CGSize target;
    std::size_t expectedWidth, expectedHeight;
};

class ResizeImage : public ::testing::TestWithParam<ResizeCase> {};

// The smaller of the two side ratios decides. For 200 x 100 into 300 x 50 the ratios are 1.5 and
// 0.5, so 0.5 applies and the result is 100 x 50. Enlarging follows the same rule: 400 x 400 gives
// ratios 2 and 4, so 400 x 200.
TEST_P(ResizeImage, FitsInsideTheTargetKeepingProportions) {
    const auto& c = GetParam();
    const auto image = engine_test::solidImage(static_cast<std::size_t>(c.width * c.scale),
                                               static_cast<std::size_t>(c.height * c.scale), 10, 200, 30, 255, c.scale);
    const auto result = ops().resizeImage(image, c.target);
    ASSERT_TRUE(result && result->cgImage());
    EXPECT_EQ(result->scale(), 1);
    EXPECT_EQ(result->cgImage()->width(), c.expectedWidth);
    EXPECT_EQ(result->cgImage()->height(), c.expectedHeight);
    // Samples the centre, away from the edges where resampling could blend; a solid colour must
    // come through unchanged there.
    EXPECT_EQ(result->cgImage()->pixel(c.expectedWidth / 2, c.expectedHeight / 2), (RGBA8{10, 200, 30, 255}));
}

INSTANTIATE_TEST_SUITE_P(ImageOps, ResizeImage,
                         ::testing::Values(ResizeCase{"Shrink", 200, 100, 1, {100, 100}, 100, 50},
                                           ResizeCase{"Enlarge", 200, 100, 1, {400, 400}, 400, 200},
                                           ResizeCase{"HeightBound", 200, 100, 1, {300, 50}, 100, 50},
                                           ResizeCase{"EqualRatios", 200, 100, 1, {100, 50}, 100, 50},
                                           // Sized by points: 400 x 200 pixels at scale 2 fit 100 x 100 as 100 x 50.
                                           ResizeCase{"ScaleTwo", 200, 100, 2, {100, 100}, 100, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResizeImage, NoSizeToDrawGivesTheEmptyImage) {
    const auto image = engine_test::solidImage(20, 10, 1, 2, 3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // None of these targets leaves a finite, positive size: a zero side makes the smaller ratio
    // zero, and the others are negative, NaN or infinite.
    for (const CGSize target : {CGSize{0, 50}, CGSize{50, 0}, CGSize{-10, -10}, CGSize{nan, 10}, CGSize{INFINITY, INFINITY}}) {
        const auto result = ops().resizeImage(image, target);
        ASSERT_TRUE(result);
        // The result is a real object without a bitmap, so callers must test cgImage() and not
        // just the pointer.
        EXPECT_FALSE(result->cgImage()) << target.width << "x" << target.height;
    }
    // An empty or missing source gives the same empty image as an unusable target.
    for (const auto& source : {UIImage::empty(), std::shared_ptr<UIImage>()}) {
        const auto result = ops().resizeImage(source, {100, 100});
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->cgImage());
    }
}

// ---- applyGammaCorrection ----

TEST(ApplyGammaCorrection, TableOfPowerFiveThirds) {
    // Entries follow 255 * (i / 255)^(5/3), rounded to nearest. For 128, 0.502 to that power is
    // about 0.317, times 255 about 80.8, so 81. Entry 6 comes to 0.49 and rounds to 0, while 7
    // comes to 0.64 and rounds to 1. Index 256 lies past the byte range and stays capped at 255.
    const GammaTable table = makeGammaTable(1.6666666666666667);
    const std::pair<int, int> entries[] = {{0, 0},    {6, 0},     {7, 1},     {10, 1},    {16, 3},   {32, 8},
                                           {64, 25},  {128, 81},  {192, 159}, {254, 253}, {255, 255}, {256, 255}};
    for (const auto& [index, value] : entries) EXPECT_EQ(table[index], value) << index;
}

TEST(ApplyGammaCorrection, ScaleTwoImageIsSizedByPointsAndValuesGoThroughTheTable) {
    // 6 x 4 pixels at scale 2 are 3 x 2 points; drawn down to 3 x 2, a solid image keeps its values.
    const auto image = engine_test::solidImage(6, 4, 128, 64, 255, 255, 2);
    const auto result = ops().applyGammaCorrection(image);
    ASSERT_TRUE(result && result->cgImage());
    // The size in points becomes the size in pixels, so a scale 2 source loses half its pixels in
    // each direction.
    EXPECT_EQ(result->cgImage()->width(), 3u);
    EXPECT_EQ(result->cgImage()->height(), 2u);
    EXPECT_EQ(result->scale(), 1);
    for (std::size_t y = 0; y < 2; ++y)
        for (std::size_t x = 0; x < 3; ++x) EXPECT_EQ(result->cgImage()->pixel(x, y), (RGBA8{81, 25, 255, 255}));
}

TEST(ApplyGammaCorrection, LowValuesGoToZeroAndAlphaIsKept) {
    const auto image = makeImage(3, 1, kRGBA, [](std::size_t x, std::size_t, std::uint8_t* px) {
        // The third pixel is translucent, and its colours stay at or below its alpha of 128, as
        // premultiplied storage requires. The first two straddle the point where the table rises
        // from 0 to 1.
        const std::uint8_t v[3][4] = {{6, 5, 0, 255}, {7, 10, 16, 255}, {64, 32, 0, 128}};
        for (int i = 0; i < 4; ++i) px[i] = v[x][i];
    });
    const auto result = ops().applyGammaCorrection(image);
    ASSERT_TRUE(result && result->cgImage());
    const auto bytes = data(*result);
    ASSERT_TRUE(bytes);
    // Three pixels of four bytes with no row padding, which lets the whole buffer be compared at
    // once.
    ASSERT_EQ(bytes->size(), 12u);
    // Stored RGBA bytes, premultiplied; the table works on them as stored.
    EXPECT_EQ(*bytes, (Data{0, 0, 0, 255, 1, 1, 3, 255, 25, 8, 0, 128}));
}

TEST(ApplyGammaCorrection, NothingWithoutABitmapOrWithLessThanAPoint) {
    const auto bitmap = engine_test::makeBitmap(4, 4, kRGBA, [](auto, auto, std::uint8_t* px) { px[3] = 255; });
    // A Core Image source is not rendered for this operation, so it counts as having no bitmap.
    EXPECT_EQ(ops().applyGammaCorrection(UIImage::withCIImage(CIImage::withCGImage(bitmap))), nullptr);
    EXPECT_EQ(ops().applyGammaCorrection(UIImage::empty()), nullptr);
    EXPECT_EQ(ops().applyGammaCorrection(nullptr), nullptr);
    // 1 x 4 pixels at scale 2: half a point wide.
    EXPECT_EQ(ops().applyGammaCorrection(engine_test::solidImage(1, 4, 1, 1, 1, 255, 2)), nullptr);
    // 1e-9 scale: billions of points each way, more than one call may hold.
    EXPECT_EQ(ops().applyGammaCorrection(engine_test::solidImage(2, 2, 1, 1, 1, 255, 1e-9)), nullptr);
}

// ---- from(color:) ----

TEST(FromColor, FillsA512SquareAtScaleOne) {
    // Opposite corners are sampled below, so a fill that stops short of the full square is
    // noticed.
    const auto image = from(UIColor::make(1, 0, 0, 1));
    ASSERT_TRUE(image && image->cgImage());
    EXPECT_EQ(image->scale(), 1);
    EXPECT_EQ(image->cgImage()->width(), 512u);
    EXPECT_EQ(image->cgImage()->height(), 512u);
    EXPECT_EQ(image->cgImage()->pixel(0, 0), (RGBA8{255, 0, 0, 255}));
    EXPECT_EQ(image->cgImage()->pixel(511, 511), (RGBA8{255, 0, 0, 255}));
}

TEST(FromColor, TransparentColourGivesTransparentPixels) {
    // A null colour is treated like a fully transparent one: the square still has its full size,
    // and no null image comes back.
    for (const auto& colour : {UIColor::make(0.3, 0.6, 0.9, 0), std::shared_ptr<UIColor>()}) {
        const auto image = from(colour);
        ASSERT_TRUE(image && image->cgImage());
        EXPECT_EQ(image->cgImage()->width(), 512u);
        const auto bytes = data(*image);
        ASSERT_TRUE(bytes);
        ASSERT_FALSE(bytes->empty());
        // The steps give 8 x 8 = 64 samples instead of 262144, and 7 * 73 = 511 reaches the last
        // row.
        for (std::size_t y = 0; y < 512; y += 73)
            for (std::size_t x = 0; x < 512; x += 67) EXPECT_EQ(image->cgImage()->pixel(x, y).a, 0) << x << "," << y;
    }
}

// ---- data ----

TEST(ImageData, GivesTheProvidersBytes) {
    const Data bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Two pixels of 32 bits make 8 bytes per row, so the 16 bytes fill the 2 x 2 bitmap exactly,
    // without padding.
    const auto cg = CGImage::create(2, 2, 8, 32, 8, CGColorSpace::deviceRGB, kRGBA, CGDataProvider::withData(bytes));
    ASSERT_TRUE(cg);
    // The scale of 2 must have no effect, because the bytes are returned as stored.
    const auto image = UIImage::withCGImage(cg, 2);
    const auto copy = data(*image);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, bytes);
}

TEST(ImageData, NothingWithoutABitmap) {
    EXPECT_FALSE(data(*UIImage::empty()));
    // The pixels are left unset because their content is irrelevant: a bitmap reachable only
    // through a CIImage still yields no data.
    const auto bitmap = engine_test::makeBitmap(1, 1, kRGBA, [](auto, auto, std::uint8_t*) {});
    EXPECT_FALSE(data(*UIImage::withCIImage(CIImage::withCGImage(bitmap))));
}

}  // namespace
