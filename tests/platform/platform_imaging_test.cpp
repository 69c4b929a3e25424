/*
 * Tests the image layer in three groups: gamma filtering, pixel buffer layout, and conversion
 * between images and OpenCV matrices. A gamma test wraps a small CGImage in a CIImage, attaches a
 * power directly or through a CIFilter, and gets pixels to compare once a CIContext has rendered
 * the result. The matrix tests go both ways, so the round trip through MatToUIImage and
 * MatFromUIImage depends on both agreeing on channel order and alpha. Bad input is expected to
 * give a null result or an empty matrix, which the tests check instead of catching exceptions.
 */
#include "CoreImage/CoreImage.hpp"
#include "CoreVideo/CVPixelBuffer.hpp"
#include "OpenCVBridge/OpenCVBridge.hpp"
#include "support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Reference value for one channel: scale to 0..1, raise, scale back and round to nearest. For 128
// at power 2 that is 16384 / 255 = 64.25, so 64.
std::uint8_t gammaOf(std::uint8_t v, double power) {
    return static_cast<std::uint8_t>(std::lround(std::pow(v / 255.0, power) * 255));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Core Image: the gamma filter

TEST(GammaFilter, RaisesEachColourComponentAndKeepsAlpha) {
    const std::uint8_t levels[] = {0, 1, 64, 128, 200, 255};
    // Red climbs through the levels while green falls as 255 - v, so swapped channels show up. Row
    // 0 is opaque and row 1 has alpha 200. The width must equal the number of levels, because x
    // indexes that array.
    auto source = fixtures::makeImage(6, 2, fixtures::bgraPremultiplied(), [&](std::size_t x, std::size_t y) {
        std::uint8_t v = levels[x];
        return RGBA8{v, static_cast<std::uint8_t>(255 - v), 128, static_cast<std::uint8_t>(y == 0 ? 255 : 200)};
    });
    for (double power : {0.5, 1.0, 2.0, 3.0}) {
        SCOPED_TRACE(power);
        auto filter = CIFilter::named("CIGammaAdjust");
        ASSERT_TRUE(filter);
        filter->setImage(kCIInputImageKey, CIImage::withCGImage(source));
        filter->setNumber("inputPower", power);
        auto output = filter->outputImage();
        ASSERT_TRUE(output);
        auto cg = CIContext::make()->createCGImage(*output, output->extent());
        ASSERT_TRUE(cg);
        // The source is BGRA, yet the render comes out as premultiplied RGBA in default byte
        // order: the output layout does not follow the source.
        EXPECT_EQ(cg->bitmapInfo(), (CGBitmapInfo{CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault}));
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 6; ++x) {
                // The expectation starts from the stored source pixel, not from the levels, so
                // rounding already suffered by the source is not counted against the filter.
                RGBA8 in = source->pixel(x, y), out = cg->pixel(x, y);
                // Premultiplied storage at alpha 200 costs a step of rounding.
                const int tol = y == 0 ? 0 : 2;
                EXPECT_NEAR(out.r, gammaOf(in.r, power), tol) << x << "," << y;
                EXPECT_NEAR(out.g, gammaOf(in.g, power), tol) << x << "," << y;
                EXPECT_NEAR(out.b, gammaOf(in.b, power), tol) << x << "," << y;
                EXPECT_EQ(out.a, in.a);
            }
    }
}

TEST(GammaFilter, ChainedAdjustmentsMultiplyTheirPowers) {
    auto ci = CIImage::withCGImage(fixtures::solidImage(1, 1, {100, 100, 100, 255}));
    // (c^2)^1.5 = c^3, so the chain folds into the single power 3.0, which can be read without
    // rendering.
    auto twice = ci->applyingGamma(2)->applyingGamma(1.5);
    ASSERT_TRUE(twice->gammaPower());
    EXPECT_DOUBLE_EQ(*twice->gammaPower(), 3.0);
    EXPECT_FALSE(ci->gammaPower()) << "applying returns a new image";
}

TEST(GammaFilter, DefaultPowerIsOneAndUnknownNamesOrMissingInputGiveNothing) {
    auto source = fixtures::solidImage(1, 1, {77, 88, 99, 255});
    auto filter = CIFilter::named("CIGammaAdjust");
    EXPECT_FALSE(filter->outputImage());
    filter->setImage("inputBackgroundImage", CIImage::withCGImage(source));  // not the input key
    EXPECT_FALSE(filter->outputImage());
    // inputPower is not set anywhere in this test, so unchanged pixels show that the default is 1.
    filter->setImage(kCIInputImageKey, CIImage::withCGImage(source));
    auto out = CIContext::make()->createCGImage(*filter->outputImage(), CGRect(0, 0, 1, 1));
    EXPECT_EQ(out->pixel(0, 0), (RGBA8{77, 88, 99, 255}));

    // Filter names match exactly, including case.
    for (const char* name : {"CIColorControls", "", "cigammaadjust"}) EXPECT_FALSE(CIFilter::named(name)) << name;
}

TEST(GammaFilter, HostilePowersStillGiveValidColours) {
    // Red takes the values 0, 127 and 254, with green at 0 and blue at 255. The zeros matter most,
    // since zero to a negative power is infinite.
    auto ci = CIImage::withCGImage(fixtures::makeImage(3, 1, fixtures::rgbaStraight(), [](std::size_t x, std::size_t) {
        return RGBA8{static_cast<std::uint8_t>(x * 127), 0, 255, 255};
    }));
    const double inf = std::numeric_limits<double>::infinity();
    // For these powers the loop asks for an image with opaque alpha and leaves the colour values
    // open.
    for (double power : {-2.0, 0.0, std::nan(""), inf, -inf, 1e300}) {
        auto cg = CIContext::make()->createCGImage(*ci->applyingGamma(power), ci->extent());
        ASSERT_TRUE(cg) << power;
        for (std::size_t x = 0; x < 3; ++x) EXPECT_EQ(cg->pixel(x, 0).a, 255) << power;
    }
    // c^0 = 1 for every c, zero included.
    auto ones = CIContext::make()->createCGImage(*ci->applyingGamma(0), ci->extent());
    EXPECT_EQ(ones->pixel(0, 0), (RGBA8{255, 255, 255, 255}));
}

TEST(CoreImageRender, CropsToTheRectAndRefusesEmptyOnes) {
    // Each pixel encodes its own position, so a wrong crop offset shows up as a wrong colour.
    auto source = fixtures::makeImage(4, 3, fixtures::rgbx(), [](std::size_t x, std::size_t y) {
        return RGBA8{static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 10), 0, 255};
    });
    auto ci = CIImage::withCGImage(source);
    EXPECT_EQ(ci->extent(), CGRect(0, 0, 4, 3));
    auto context = CIContext::make();
    // The rect is clipped to the image: from (1, 1), a 4 x 3 source has 3 columns and 2 rows left,
    // and nothing is padded out to 10 x 10.
    auto part = context->createCGImage(*ci, CGRect(1, 1, 10, 10));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->width(), 3u);
    EXPECT_EQ(part->height(), 2u);
    EXPECT_EQ(part->pixel(0, 0), (RGBA8{10, 10, 0, 255}));  // top-left origin, as everywhere in this layer
    // Column 5 lies beyond the width of 4, so the intersection is empty. A NaN width and an image
    // without a source are refused in the same way.
    EXPECT_FALSE(context->createCGImage(*ci, CGRect(5, 0, 1, 1)));
    EXPECT_FALSE(context->createCGImage(*ci, CGRect(0, 0, std::nan(""), 1)));
    EXPECT_FALSE(context->createCGImage(CIImage(), CGRect(0, 0, 1, 1)));
}

TEST(CoreImageFromUIImage, TakesTheBitmapOrTheCoreImageBacking) {
    auto cg = fixtures::solidImage(2, 2, {1, 2, 3, 255});
    auto fromBitmap = CIImage::fromUIImage(*UIImage::withCGImage(cg));
    ASSERT_TRUE(fromBitmap);
    EXPECT_EQ(fromBitmap->source(), cg);
    // The backing image keeps its pending power of 2 on the way through UIImage; it is not
    // flattened to a bitmap first.
    auto backed = UIImage::withCIImage(CIImage::withCGImage(cg)->applyingGamma(2));
    auto fromBacking = CIImage::fromUIImage(*backed);
    ASSERT_TRUE(fromBacking);
    EXPECT_EQ(fromBacking->gammaPower(), std::optional<double>(2));
    EXPECT_FALSE(CIImage::fromUIImage(*UIImage::empty()));
    EXPECT_FALSE(CIImage::withCGImage(nullptr));
}

// ---------------------------------------------------------------------------------------------------------
// Pixel buffers

TEST(PixelBuffer, PlanesAndRowsPerFormat) {
    // rowBytes and planeRows hold one entry per plane, so the length of rowBytes is also the
    // expected plane count.
    struct Case {
        const char* name;
        std::size_t w, h;
        OSType format;
        std::vector<std::size_t> rowBytes, planeRows;
    };
    // Packed formats take 4 bytes a pixel, so 5 pixels make 20. In 420f the first plane has one
    // byte per pixel and the second a two-byte chroma pair per 2 x 2 block: 5 x 3 needs 3 x 2
    // pairs, hence 6 bytes in each of 2 rows.
    const Case cases[] = {
        {"ARGB", 5, 3, kCVPixelFormatType_32ARGB, {20}, {3}},
        {"BGRA", 5, 3, kCVPixelFormatType_32BGRA, {20}, {3}},
        {"RGBA", 1, 1, kCVPixelFormatType_32RGBA, {4}, {1}},
        {"420f even", 4, 2, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, {4, 4}, {2, 1}},
        {"420f odd: chroma rounds up", 5, 3, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, {5, 6}, {3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = CVPixelBuffer::create(c.w, c.h, c.format);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(CVPixelBufferGetWidth(*buffer), c.w);
        EXPECT_EQ(CVPixelBufferGetHeight(*buffer), c.h);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(*buffer), c.format);
        ASSERT_EQ(buffer->planeCount(), c.rowBytes.size());
        for (std::size_t p = 0; p < c.rowBytes.size(); ++p) {
            EXPECT_EQ(buffer->bytesPerRow(p), c.rowBytes[p]);
            // Every byte of the plane is there and zeroed (ASan catches a short plane).
            const std::uint8_t* base = buffer->baseAddress(p);
            ASSERT_NE(base, nullptr);
            for (std::size_t i = 0; i < c.rowBytes[p] * c.planeRows[p]; ++i) ASSERT_EQ(base[i], 0);
        }
        // An index one past the last plane gives null, and the row size of a plane that does not
        // exist is 0.
        EXPECT_EQ(buffer->baseAddress(c.rowBytes.size()), nullptr);
        EXPECT_EQ(buffer->bytesPerRow(7), 0u);
    }
}

TEST(PixelBuffer, RejectsZeroHugeAndUnknown) {
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    EXPECT_FALSE(CVPixelBuffer::create(0, 10, kCVPixelFormatType_32BGRA));
    EXPECT_FALSE(CVPixelBuffer::create(10, 0, kCVPixelFormatType_32BGRA));
    EXPECT_FALSE(CVPixelBuffer::create(huge, huge, kCVPixelFormatType_32BGRA));
    // With a 64-bit size_t this width is 2^62, and 4 bytes a pixel wraps the row size to exactly
    // 0. The overflow has to be caught before multiplying.
    EXPECT_FALSE(CVPixelBuffer::create(huge / 4 + 1, 1, kCVPixelFormatType_32BGRA));
    // 2^40 luma bytes fit in a 64-bit size_t, so this refusal cannot rest on overflow there.
    EXPECT_FALSE(CVPixelBuffer::create(1u << 20, 1u << 20, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange));
    EXPECT_FALSE(CVPixelBuffer::create(10, 10, 0x79343230));  // 'y420'
    EXPECT_FALSE(CVPixelBuffer::create(10, 10, 0));
}

// ---------------------------------------------------------------------------------------------------------
// OpenCV bridge

TEST(MatFromImage, ColourBecomesRGBAWithOpaqueAlpha) {
    // BGRA premultiplied, as a camera hands it over, with one translucent pixel.
    auto cg = fixtures::makeImage(3, 2, fixtures::bgraPremultiplied(), [](std::size_t x, std::size_t y) {
        if (x == 2 && y == 1) return RGBA8{200, 100, 50, 128};
        return RGBA8{static_cast<std::uint8_t>(x * 40), static_cast<std::uint8_t>(y * 90), 7, 255};
    });
    cv::Mat m = MatFromUIImage(*UIImage::withCGImage(cg, 2, UIImageOrientation::right));
    ASSERT_EQ(m.type(), CV_8UC4);
    ASSERT_EQ(m.cols, 3);  // pixel size, whatever the scale and orientation
    ASSERT_EQ(m.rows, 2);
    // Mat::at takes row then column, the reverse of the (x, y) order used by pixel().
    EXPECT_EQ(m.at<cv::Vec4b>(1, 1), cv::Vec4b(40, 90, 7, 255));
    EXPECT_EQ(m.at<cv::Vec4b>(0, 2), cv::Vec4b(80, 0, 7, 255));
    // Each colour is scaled by 128 / 255: 200 gives 100.4, 100 gives 50.2 and 50 gives 25.1. The
    // tolerance of 1 covers rounding in premultiplied storage.
    cv::Vec4b blended = m.at<cv::Vec4b>(1, 2);  // composited over black
    EXPECT_NEAR(blended[0], 100, 1);
    EXPECT_NEAR(blended[1], 50, 1);
    EXPECT_NEAR(blended[2], 25, 1);
    EXPECT_EQ(blended[3], 255);
}

TEST(MatFromImage, GreyStaysOneChannelAndNoBitmapGivesEmpty) {
    auto grey = fixtures::makeImage(2, 2, fixtures::grey8(), [](std::size_t x, std::size_t y) {
        auto v = static_cast<std::uint8_t>(x * 100 + y * 10);
        return RGBA8{v, v, v, 255};
    });
    cv::Mat m = MatFromUIImage(*UIImage::withCGImage(grey));
    ASSERT_EQ(m.type(), CV_8UC1);
    EXPECT_EQ(m.at<std::uint8_t>(1, 1), 110);
    EXPECT_TRUE(MatFromUIImage(*UIImage::empty()).empty());
    // An image backed only by Core Image is not rendered on demand; the caller gets an empty
    // matrix.
    auto ciOnly = UIImage::withCIImage(CIImage::withCGImage(grey));
    EXPECT_TRUE(MatFromUIImage(*ciOnly).empty());
}

TEST(MatToImage, EachSupportedTypeRoundTrips) {
    cv::Mat grey(3, 4, CV_8UC1), rgb(3, 4, CV_8UC3), rgba(3, 4, CV_8UC4);
    // The upper bound of randu is exclusive, so 256 covers the full byte range.
    cv::randu(grey, 0, 256);
    cv::randu(rgb, 0, 256);
    cv::randu(rgba, 0, 256);
    // MatFromUIImage composites over black and returns opaque alpha, so random alpha values could
    // not survive the round trip below.
    rgba.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });

    auto g = MatToCGImage(grey);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->colorSpace(), CGColorSpace::deviceGray);
    EXPECT_EQ(g->pixel(3, 2).r, grey.at<std::uint8_t>(2, 3));

    auto c = MatToCGImage(rgb);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bitsPerPixel(), 24u);
    cv::Vec3b p = rgb.at<cv::Vec3b>(1, 2);
    EXPECT_EQ(c->pixel(2, 1), (RGBA8{p[0], p[1], p[2], 255}));

    auto a = MatToUIImage(rgba);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->scale(), 1);
    EXPECT_EQ(a->cgImage()->bitmapInfo().alpha, CGImageAlphaInfo::last);
    cv::Mat back = MatFromUIImage(*a);
    // NORM_INF is the largest absolute difference, so 0 means that every channel of every pixel
    // matches.
    EXPECT_EQ(cv::norm(back, rgba, cv::NORM_INF), 0);
}

TEST(MatToImage, StraightAlphaIsKept) {
    // Premultiplying would turn 200 into about 100; the colours must come through untouched beside
    // alpha 128.
    cv::Mat m(1, 1, CV_8UC4, cv::Scalar(200, 100, 50, 128));
    EXPECT_EQ(MatToCGImage(m)->pixel(0, 0), (RGBA8{200, 100, 50, 128}));
}

TEST(MatToImage, NonContinuousMatsCopyOnlyTheirPixels) {
    cv::Mat big(6, 8, CV_8UC3);
    cv::randu(big, 0, 256);
    // The view is 3 pixels wide, 9 bytes, but its rows stay 24 bytes apart as in the parent.
    // Copying it as one block would pull in neighbouring pixels.
    cv::Mat roi = big(cv::Rect(2, 1, 3, 4));
    ASSERT_FALSE(roi.isContinuous());
    auto cg = MatToCGImage(roi);
    ASSERT_TRUE(cg);
    ASSERT_EQ(cg->width(), 3u);
    // The last pixel of the last row is where a wrong row step has drifted furthest.
    cv::Vec3b p = roi.at<cv::Vec3b>(3, 2);
    EXPECT_EQ(cg->pixel(2, 3), (RGBA8{p[0], p[1], p[2], 255}));
}

TEST(MatToImage, NothingForEmptyOrUnsupportedMats) {
    EXPECT_FALSE(MatToCGImage(cv::Mat()));
    EXPECT_FALSE(MatToCGImage(cv::Mat(2, 2, CV_16UC1)));
    EXPECT_FALSE(MatToCGImage(cv::Mat(2, 2, CV_32FC3)));
    EXPECT_FALSE(MatToCGImage(cv::Mat(2, 2, CV_8UC2)));
    const int dims[] = {2, 2, 2};
    // A matrix with three dimensions has no single row and column count, so it is refused even
    // though its element type is supported.
    EXPECT_FALSE(MatToCGImage(cv::Mat(3, dims, CV_8UC1)));
    EXPECT_FALSE(MatToUIImage(cv::Mat()));
}
