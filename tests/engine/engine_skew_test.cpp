// Skew correction: the angle of the first line segment, the white square canvas and the turn.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "support/DecodeFixtures.hpp"
#include "support/EngineFixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>

using decodetest::ChainProbe;
using ::testing::ElementsAre;
using TirnavelCore::FUNTIONTYPE;

namespace {

// Checks the steps one by one and then as a chain: initMatSetup finds line segments,
// detectRotationAngle takes an angle from them, rotateImage pads the picture to a square and turns
// it, and processImage goes from image to turned image. Each test gets its own environment and
// manager, so log lines from one test can't reach another.
class SkewCorrection : public ::testing::Test {
protected:
    void SetUp() override {
        env.denyCameraSession();  // no detector needed: the steps are called directly
        manager = env.makeManager<ChainProbe>(TirnavelCore::ScannerMode::barCode);
    }
    // Keeps only messages of the skew kind, in the order logged, so exact list comparisons are not
    // upset by lines of other kinds.
    std::vector<std::string> skewLines() const {
        std::vector<std::string> out;
        for (const auto& line : env.log.lines())
            if (line.kind == FUNTIONTYPE::skewCorrection) out.push_back(line.message);
        return out;
    }
    // One row per segment, four 32-bit ints each (x1, y1, x2, y2): the same CV_32SC4 layout that
    // initMatSetup is expected to return.
    static cv::Mat segments(std::initializer_list<cv::Vec4i> list) {
        cv::Mat m(int(list.size()), 1, CV_32SC4);
        int row = 0;
        for (const auto& s : list) m.at<cv::Vec4i>(row++, 0) = s;
        return m;
    }
    static cv::Mat rgba(const cv::Mat& grey) {
        cv::Mat out;
        cv::cvtColor(grey, out, cv::COLOR_GRAY2RGBA);
        return out;
    }

    // Declared before the manager, so it is destroyed after the fixture has dropped its reference
    // to the manager.
    enginetest::EngineEnvironment env;
    std::shared_ptr<ChainProbe> manager;
};

// Mean of the red channel over a rectangle.
double meanRed(const cv::Mat& rgba, cv::Rect r) { return cv::mean(rgba(r))[0]; }

}  // namespace

TEST_F(SkewCorrection, AngleBetweenTwoPoints) {
    struct Case { cv::Point2i start, end; double degrees; };
    // The expected values follow atan2(dy, dx) in degrees. Image y grows downwards, so a positive
    // angle falls to the right: (10,10) to (20,20) has dx = dy = 10 and gives 45. Two equal points
    // have no direction and give 0.
    for (const Case c : {Case{{10, 10}, {20, 20}, 45}, Case{{20, 10}, {10, 10}, 180}, Case{{5, 0}, {5, 9}, 90},
                         Case{{7, 7}, {7, 7}, 0}, Case{{0, 0}, {10, -10}, -45}, Case{{3, 9}, {3, 1}, -90},
                         Case{{0, 0}, {-10, 0}, 180}}) {
        EXPECT_DOUBLE_EQ(manager->calculateAngleFromPoints(c.start, c.end), c.degrees)
            << c.start << " -> " << c.end;
    }
    // Points at the ends of the 32-bit range: the differences do not wrap.
    EXPECT_DOUBLE_EQ(manager->calculateAngleFromPoints({INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}), 45);
    // The true difference is -4294967295, which does not fit in an int. Wrapped to 32 bits it
    // would be 1 and the angle 0 instead of 180.
    EXPECT_DOUBLE_EQ(manager->calculateAngleFromPoints({INT_MAX, 0}, {INT_MIN, 0}), 180);
}

TEST_F(SkewCorrection, OnlyTheFirstSegmentDecides) {
    // The later two segments would give 0 and 90 degrees on their own.
    EXPECT_DOUBLE_EQ(manager->detectRotationAngle(segments({{10, 10, 20, 20}, {0, 0, 10, 0}, {0, 0, 0, 10}})), 45);
    EXPECT_DOUBLE_EQ(manager->detectRotationAngle(segments({{20, 10, 10, 10}})), 180);
    // No segment means 0 degrees, so a picture without lines is not turned.
    EXPECT_DOUBLE_EQ(manager->detectRotationAngle(cv::Mat()), 0);
    // Something that is no line list reads as no segment.
    EXPECT_DOUBLE_EQ(manager->detectRotationAngle(cv::Mat(3, 3, CV_8UC1, cv::Scalar(9))), 0);
    // The depth is that of a line list, but with one channel the row holds two ints, and a segment
    // needs four.
    EXPECT_DOUBLE_EQ(manager->detectRotationAngle(cv::Mat(1, 2, CV_32SC1, cv::Scalar(9))), 0);
}

TEST_F(SkewCorrection, LineSegmentsAreFoundAlongStrongEdges) {
    // A thick dark bar falling to the right at 30 degrees.
    cv::Mat grey(200, 240, CV_8UC1, cv::Scalar(255));
    const double rad = 30 * CV_PI / 180;
    // The bar ends near (175, 130), well inside the 240 x 200 picture, so both of its long edges
    // are complete.
    cv::line(grey, {20, 40}, {20 + int(180 * std::cos(rad)), 40 + int(180 * std::sin(rad))}, cv::Scalar(0), 14);
    const cv::Mat lines = manager->initMatSetup(decodetest::imageFromGrey(grey));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.type(), CV_32SC4);
    double angle = manager->detectRotationAngle(lines);
    // Followed from right to left, the same edge reads as 30 - 180 = -150, and adding 180 brings
    // it back to 30.
    if (angle < -90) angle += 180;  // the segment may run either way
    EXPECT_NEAR(angle, 30, 2);

    // An empty matrix stands for "no edges" as well as "no pixels". Only processImage tells them
    // apart: a plain picture still gives an image, a missing one gives null.
    EXPECT_TRUE(manager->initMatSetup(decodetest::imageFromGrey(cv::Mat(120, 120, CV_8UC1, cv::Scalar(255)))).empty());
    EXPECT_TRUE(manager->initMatSetup(decodetest::imageWithoutBitmap(80, 80)).empty());
    EXPECT_TRUE(manager->initMatSetup(nullptr).empty());
}

TEST_F(SkewCorrection, GreyBitmapsAreReadWithoutColourConversion) {
    cv::Mat grey(150, 150, CV_8UC1, cv::Scalar(255));
    cv::rectangle(grey, cv::Rect(20, 60, 110, 30), cv::Scalar(0), cv::FILLED);
    Data bytes(grey.total());
    // One copy is enough because a freshly allocated matrix has no gaps between rows, which also
    // matches the 150 bytes per row passed below.
    std::memcpy(bytes.data(), grey.data, bytes.size());
    auto cg = CGImage::create(150, 150, 8, 8, 150, CGColorSpace::deviceGray, {}, CGDataProvider::withData(bytes));
    ASSERT_NE(cg, nullptr);
    const auto image = UIImage::withCGImage(cg);
    EXPECT_FALSE(manager->initMatSetup(image).empty());
    EXPECT_NE(manager->processImage(image), nullptr);
}

TEST_F(SkewCorrection, WideImageSitsOnAWhiteSquareWithEqualMargins) {
    // 100 x 40, black: the canvas is 100 x 100 with 30 white rows above and below.
    const cv::Mat black(40, 100, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    // An angle of 0 keeps the border between margin and picture sharp, so the means can be
    // compared exactly.
    const auto out = manager->rotateImage(black, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), (CGSize{100, 100}));
    const cv::Mat px = decodetest::rgbaOf(*out);
    EXPECT_DOUBLE_EQ(meanRed(px, {0, 0, 100, 30}), 255);
    EXPECT_DOUBLE_EQ(meanRed(px, {0, 30, 100, 40}), 0);
    EXPECT_DOUBLE_EQ(meanRed(px, {0, 70, 100, 30}), 255);
    EXPECT_THAT(skewLines(), ElementsAre("ACTUAL DEGREE -->>> 0.0",
                                         "ACTUAL DEGREE Size after conversion -->>> (100.0, 100.0)",
                                         "ROTATION PERFORM"));
}

TEST_F(SkewCorrection, TallImageLogsItsSizeAndGetsSideMargins) {
    const cv::Mat black(100, 40, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    const auto out = manager->rotateImage(black, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), (CGSize{100, 100}));
    const cv::Mat px = decodetest::rgbaOf(*out);
    // The margins are (100 - 40) / 2 = 30 columns, which puts the picture in columns 30 to 69.
    EXPECT_DOUBLE_EQ(meanRed(px, {0, 0, 30, 100}), 255);
    EXPECT_DOUBLE_EQ(meanRed(px, {30, 0, 40, 100}), 0);
    EXPECT_DOUBLE_EQ(meanRed(px, {70, 0, 30, 100}), 255);
    // The tall picture logs one line more than the wide one. It prints the width first, although
    // the matrix was built with rows first.
    EXPECT_THAT(skewLines(), ElementsAre("ACTUAL DEGREE -->>> 0.0", "ACTUAL DEGREE Size -->>> Size2i {40,100}",
                                         "ACTUAL DEGREE Size after conversion -->>> (100.0, 100.0)",
                                         "ROTATION PERFORM"));
}

TEST_F(SkewCorrection, SquareImageHasNoMargin) {
    cv::Mat grey(64, 64, CV_8UC1, cv::Scalar(0));
    // The value 200 differs from both the dark picture and a white canvas, so a shifted picture or
    // a stray margin would change the means.
    grey(cv::Rect(0, 0, 8, 8)).setTo(200);
    const auto out = manager->rotateImage(rgba(grey), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), (CGSize{64, 64}));
    const cv::Mat px = decodetest::rgbaOf(*out);
    EXPECT_DOUBLE_EQ(meanRed(px, {0, 0, 8, 8}), 200);
    EXPECT_DOUBLE_EQ(meanRed(px, {8, 8, 56, 56}), 0);
}

TEST_F(SkewCorrection, TurnsCounterClockwiseByTheAngle) {
    // A 60 x 60 picture, dark, with a light 10 x 10 mark in its top-right corner.
    cv::Mat grey(60, 60, CV_8UC1, cv::Scalar(0));
    grey(cv::Rect(50, 0, 10, 10)).setTo(255);
    struct Case { double angle; cv::Rect markAfter; };
    // 90 counter-clockwise takes top-right to top-left; 180 to bottom-left; -90 to bottom-right.
    for (const Case c : {Case{90, {0, 0, 10, 10}}, Case{180, {0, 50, 10, 10}}, Case{-90, {50, 50, 10, 10}},
                         Case{0, {50, 0, 10, 10}}}) {
        const auto out = manager->rotateImage(rgba(grey), c.angle);
        ASSERT_NE(out, nullptr);
        const cv::Mat px = decodetest::rgbaOf(*out);
        // The bounds are loose because a turn can blend the mark's border pixels with the dark
        // ones beside them.
        EXPECT_GT(meanRed(px, c.markAfter), 150) << c.angle;
        EXPECT_LT(meanRed(px, {20, 20, 20, 20}), 10) << c.angle;
    }
}

TEST_F(SkewCorrection, UncoveredCornersAreZeroNotWhite) {
    const cv::Mat white(80, 80, CV_8UC4, cv::Scalar(255, 255, 255, 255));
    const auto out = manager->rotateImage(white, 45);
    ASSERT_NE(out, nullptr);
    // Read straight from the bitmap: a matrix made from the image would report every pixel opaque.
    const auto& bitmap = *out->cgImage();
    // After a 45-degree turn the picture's edge lies 40 pixels from the centre along the diagonal,
    // while the canvas corner is about 56 away. The corner is therefore uncovered, and its alpha
    // is 0 as well.
    EXPECT_EQ(bitmap.pixel(0, 0), (RGBA8{0, 0, 0, 0}));
    EXPECT_EQ(bitmap.pixel(79, 79), (RGBA8{0, 0, 0, 0}));
    EXPECT_EQ(bitmap.pixel(40, 40), (RGBA8{255, 255, 255, 255}));
    EXPECT_EQ(skewLines().front(), "ACTUAL DEGREE -->>> 45.0");
}

TEST_F(SkewCorrection, DiagonalBarComesOutHorizontal) {
    // A dark bar from (30, 30) to (170, 170): 45 degrees; straightened it runs along the middle row.
    cv::Mat grey(200, 200, CV_8UC1, cv::Scalar(255));
    cv::line(grey, {30, 30}, {170, 170}, cv::Scalar(0), 12);
    // The bar falls at 45 degrees and the turn is counter-clockwise by the same amount, so it ends
    // up level. A segment followed from the other end would give -135 and level it too.
    const auto out = manager->processImage(decodetest::imageFromGrey(grey));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), (CGSize{200, 200}));
    const cv::Mat px = decodetest::rgbaOf(*out);
    // Rows 97 to 102 lie inside the 12-pixel bar centred near row 100. Its length of about 198
    // covers columns 50 to 149.
    EXPECT_LT(meanRed(px, {50, 97, 100, 6}), 30);     // along the middle row: the bar
    EXPECT_GT(meanRed(px, {50, 40, 100, 20}), 230);   // well above it: paper
    EXPECT_GT(meanRed(px, {50, 140, 100, 20}), 230);  // well below it: paper
}

TEST_F(SkewCorrection, NoSegmentLeavesThePictureUnturnedOnItsSquare) {
    cv::Mat grey(50, 80, CV_8UC1, cv::Scalar(90));
    const auto out = manager->processImage(decodetest::imageFromGrey(grey));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), (CGSize{80, 80}));
    const cv::Mat px = decodetest::rgbaOf(*out);
    // An even grey has no edges, so the angle is 0 and the margins are (80 - 50) / 2 = 15 rows.
    EXPECT_DOUBLE_EQ(meanRed(px, {0, 15, 80, 50}), 90);
    EXPECT_DOUBLE_EQ(meanRed(px, {0, 0, 80, 15}), 255);
    EXPECT_EQ(skewLines().front(), "ACTUAL DEGREE -->>> 0.0");
}

TEST_F(SkewCorrection, ImagesWithoutAPictureGiveNothing) {
    EXPECT_EQ(manager->processImage(nullptr), nullptr);
    EXPECT_EQ(manager->processImage(UIImage::empty()), nullptr);
    EXPECT_EQ(manager->processImage(decodetest::imageWithoutBitmap(60, 60)), nullptr);
    // The turn logs its angle first, so an empty list shows that the chain stopped before that
    // step.
    EXPECT_TRUE(skewLines().empty());
}

TEST_F(SkewCorrection, ExtremeSizesDoNotBreakIt) {
    const auto one = manager->processImage(decodetest::imageFromGrey(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0))));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->size(), (CGSize{1, 1}));
    // A sliver whose square canvas would take gigabytes is refused.
    EXPECT_EQ(manager->processImage(decodetest::imageFromGrey(cv::Mat(3, 40000, CV_8UC1, cv::Scalar(0)))), nullptr);
    EXPECT_EQ(manager->rotateImage(cv::Mat(), 10), nullptr);
}

TEST_F(SkewCorrection, FrameThreadWaitsForTheCanvasBuiltOnTheMainQueue) {
    cv::Mat grey(60, 120, CV_8UC1, cv::Scalar(255));
    // The bar falls 20 pixels over 100, about 11 degrees, so the compared results come from a real
    // turn.
    cv::line(grey, {10, 20}, {110, 40}, cv::Scalar(0), 8);
    const auto input = decodetest::imageFromGrey(grey);
    // The reference result is made on the test's own thread, which later runs the main queue.
    const auto inPlace = manager->processImage(input);
    ASSERT_NE(inPlace, nullptr);

    std::shared_ptr<UIImage> fromFrameThread;
    std::atomic<bool> done{false};
    std::thread frameThread([&] {
        fromFrameThread = manager->processImage(input);
        done.store(true);
        // Wakes the main queue so that it tests its stop condition again after the flag is set.
        DispatchQueue::main().wake();
    });
    // The queue has to run before the join: the frame thread waits for work done on the main
    // queue, so joining first would leave both threads waiting for each other.
    DispatchQueue::main().runUntil([&] { return done.load(); });
    frameThread.join();
    ASSERT_NE(fromFrameThread, nullptr);
    const cv::Mat a = decodetest::rgbaOf(*inPlace), b = decodetest::rgbaOf(*fromFrameThread);
    ASSERT_EQ(a.size(), b.size());
    // The largest difference over all pixels and channels is 0, so both routes give identical
    // bytes.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
}
