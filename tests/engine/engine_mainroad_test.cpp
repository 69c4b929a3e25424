// Whole frames with real codes through detection, dispatch, decoding, delivery and overlay, fed on a frame
// thread and on the main thread itself.
#include "support/EngineFixtures.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace enginetest;
using TirnavelCore::ScannerMode;
using TirnavelCore::TNManager;
using CoreSettings = TirnavelCore::TNSettings;

namespace {

// File-scope strings shared by the frame builder and the expectations, so a delivered payload is
// compared with exactly what was rendered.
const std::string kQrText = "https://tirnavel.example/qr/42";
const std::string kBarText = "TIRNAVEL-128";

// The two codes where detector_qr_bar.tflite reports them.
cv::Mat twoCodeImage() {
    cv::Mat frame(1080, 1920, CV_8UC4, cv::Scalar(90, 110, 130, 255));
    // The fractions run top, left, bottom, right. In a 1920 by 1080 frame this is columns 240 to
    // 960 and rows 270 to 810; the barcode below takes columns 1080 to 1800 and rows 405 to 675,
    // so the two never overlap.
    placeCode(frame, renderCode(ZXing::BarcodeFormat::QRCode, kQrText, 400, 400), 0.25f, 0.125f, 0.75f, 0.5f);
    placeCode(frame, renderCode(ZXing::BarcodeFormat::Code128, kBarText, 600, 160), 0.375f, 0.5625f, 0.625f,
              0.9375f);
    return frame;
}
std::shared_ptr<CVPixelBuffer> twoCodeFrame() { return makeFrame(twoCodeImage()); }

enum class Feed { frameThread, mainThread };
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Feed.
void PrintTo(Feed feed, std::ostream* os) { *os << (feed == Feed::frameThread ? "frame thread" : "main thread"); }

class EngineMainRoadTest : public ::testing::TestWithParam<Feed> {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp also keeps the test body from running, so the
        // tests can rely on an installed detector.
        if (!hasFixture("detector_qr_bar.tflite")) GTEST_SKIP() << "missing fixture";
        ASSERT_TRUE(env.installDetector("detector_qr_bar.tflite"));
    }
    void feed(TirnavelBarCodeManager& manager, const std::vector<std::shared_ptr<CVPixelBuffer>>& frames) {
        if (GetParam() == Feed::frameThread) feedOnFrameThread(manager, frames);
        else feedOnMainThread(manager, frames);
    }
    // GoogleTest builds a new fixture object for each test, and a manager local to the test body
    // is destroyed before this member.
    EngineEnvironment env;
};

TEST_P(EngineMainRoadTest, BothCodesOfAFrameAreDeliveredInDetectorOrderAndTheLastIsDrawn) {
    auto manager = env.makeManager(ScannerMode::qrAndBarCode);
    TNManager::shared().withSettings([](std::optional<CoreSettings>& s) {
        // Starting from 3 makes the later check for 0 prove a reset. The lambda dereferences the
        // optional, so the settings must already exist here.
        s->noDetectionCount = 3;
        s->isTouchToZoomEnabled = true;
    });
    feed(*manager, {twoCodeFrame()});

    const auto deliveries = env.delegate->deliveries();
    ASSERT_EQ(deliveries.size(), 2u) << ::testing::PrintToString(env.log.messages());
    EXPECT_EQ(deliveries[0].payload, kQrText);
    EXPECT_EQ(deliveries[1].payload, kBarText);
    for (const Delivery& d : deliveries) {
        EXPECT_EQ(d.scannerMode, ScannerMode::qrAndBarCode);
        EXPECT_FALSE(d.payloads);
        ASSERT_TRUE(d.image);
        EXPECT_GT(d.image->size().width, 0);
        // Delivery happens on whichever thread fed the frame, unlike the drawing checked further
        // down.
        EXPECT_EQ(d.onMainThread, GetParam() == Feed::mainThread);
    }
    // Returns a copy, so the expectations below read one consistent state outside the lambda.
    const auto settings = TNManager::shared().withSettings([](std::optional<CoreSettings>& s) { return *s; });
    EXPECT_EQ(settings.noDetectionCount, 0);
    EXPECT_EQ(settings.zoomSettings->detectionState, TirnavelCore::DetectionMode::success);
    EXPECT_EQ(settings.isDetectionFound, true);
    EXPECT_EQ(manager->zoomRequests(TirnavelCore::ZoomOptions::touchToZoom), 1u);
    EXPECT_TRUE(TNManager::shared().decodeSucceeded());
    EXPECT_EQ(TNManager::shared().uploadCount(), 0u);

    // Each region replaced the overlay in turn: the barcode's box is what stays.
    const auto boxes = manager->overlayView()->objectOverlays;
    ASSERT_EQ(boxes.size(), 1u);
    // The numbers match a 400 by 800 view: x 0.5625 * 400 = 225, y 0.375 * 800 = 300, height 0.25
    // * 800 = 200. The width is 0.375 * 400 = 150 plus the 30 units by which barcode regions are
    // widened.
    EXPECT_EQ(boxes[0].borderRect, CGRect(225, 300, 180, 200));
    EXPECT_EQ(*boxes[0].color, *TirnavelCore::drovantaBoundingBoxColor());
    EXPECT_EQ(env.log.countPrefix("BOUNDING Rect: "), 2u);
    for (const auto& line : env.log.lines()) {
        if (line.message.rfind("BOUNDING Rect: ", 0) == 0) {
            EXPECT_TRUE(line.onMainThread);
        }
        if (line.message == "Start Runmodel") {
            EXPECT_EQ(line.onMainThread, GetParam() == Feed::mainThread);
        }
    }
}

TEST_P(EngineMainRoadTest, FramesWithAndWithoutCodesAlternate) {
    auto manager = env.makeManager(ScannerMode::qrCode);
    // The fixture reports its boxes whatever the frame shows; a blank frame fails to decode there.
    const auto blank = makeSolidFrame(1920, 1080, kCVPixelFormatType_32BGRA, cv::Scalar(255, 255, 255, 255));
    // The blank frame sits between two readable ones to show that a failed decode neither ends the
    // run nor leaks an earlier payload.
    feed(*manager, {twoCodeFrame(), blank, twoCodeFrame()});

    const auto deliveries = env.delegate->deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].payload, kQrText);
    // A failed decode is still delivered, as an empty payload, so three frames give three
    // deliveries.
    EXPECT_EQ(deliveries[1].payload, "");
    EXPECT_EQ(deliveries[2].payload, kQrText);
    // After the last frame the QR box is shown in the normal colour.
    const auto boxes = manager->overlayView()->objectOverlays;
    ASSERT_EQ(boxes.size(), 1u);
    // The same 400 by 800 scale without widening: 0.125 * 400 = 50, 0.25 * 800 = 200, 0.375 * 400
    // = 150 and 0.5 * 800 = 400.
    EXPECT_EQ(boxes[0].borderRect, CGRect(50, 200, 150, 400));
    EXPECT_EQ(*boxes[0].color, *TirnavelCore::drovantaBoundingBoxColor());
}

// Frames from the camera itself, on the camera's own frame thread.
TEST(EngineCameraTest, CameraFramesReachTheManagerOnItsFrameThread) {
    EngineEnvironment env;
    if (!hasFixture("detector_qr_bar.tflite")) GTEST_SKIP() << "missing fixture";
    ASSERT_TRUE(env.installDetector("detector_qr_bar.tflite"));
    env.setFrames({twoCodeImage(), twoCodeImage()});
    auto manager = env.makeManager(ScannerMode::qrAndBarCode);
    ASSERT_TRUE(manager->startRunning());
    // The main queue has to be served while the camera thread works, because overlay drawing runs
    // there.
    DispatchQueue::main().runUntil([&] { return manager->isFinished(); });
    manager->stopRunning();
    // Runs blocks still queued after the stop, so the overlay is final before it is inspected.
    DispatchQueue::main().drain();

    const auto deliveries = env.delegate->deliveries();
    ASSERT_EQ(deliveries.size(), 4u);
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        // Two frames with two codes each: indexes 0 and 2 are the QR code, 1 and 3 the barcode.
        EXPECT_EQ(deliveries[i].payload, i % 2 == 0 ? kQrText : kBarText);
        EXPECT_FALSE(deliveries[i].onMainThread);
    }
    EXPECT_EQ(manager->overlayView()->objectOverlays.size(), 1u);
}

TEST(EngineCameraTest, ReleasingARunningManagerStopsItsCamera) {
    EngineEnvironment env;
    if (!hasFixture("detector_none.tflite")) GTEST_SKIP() << "missing fixture";
    ASSERT_TRUE(env.installDetector("detector_none.tflite"));
    // Copying a cv::Mat shares its pixels, so the 200 entries cost only one small image.
    env.setFrames(std::vector<cv::Mat>(200, cv::Mat(120, 160, CV_8UC4, cv::Scalar(60, 60, 60, 255))));
    auto manager = env.makeManager(ScannerMode::qrCode);
    ASSERT_TRUE(manager->startRunning());
    // Waiting for two deliveries ensures the release happens in mid-stream.
    DispatchQueue::main().runUntil([&] { return env.delegate->size() >= 2; });

    manager.reset();  // on the main thread, while frames are still coming
    DispatchQueue::main().drain();
    const std::size_t delivered = env.delegate->size();
    // Had all 200 frames been delivered, the source would simply have run dry and the final check
    // would prove nothing.
    EXPECT_LT(delivered, 200u);
    DispatchQueue::main().drain();
    EXPECT_EQ(env.delegate->size(), delivered) << "no frame arrives after the release";
}

// Test names may not contain spaces, so the suffixes are spelled out here instead of reusing the
// PrintTo text.
INSTANTIATE_TEST_SUITE_P(Threads, EngineMainRoadTest, ::testing::Values(Feed::frameThread, Feed::mainThread),
                         [](const auto& info) { return info.param == Feed::frameThread ? "FrameThread" : "MainThread"; });

}  // namespace
