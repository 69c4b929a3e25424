// The single-code decoding chain end to end with the real decoders: every outcome of a region, what it
// delivers, draws, uploads and changes, in order, and the regions that end without any of it.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "support/DecodeFixtures.hpp"
#include "support/EngineFixtures.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <thread>

using decodetest::ChainProbe;
using decodetest::regionFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using CoreDetectionMode = TirnavelCore::DetectionMode;
using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::ScannerMode;
using TirnavelCore::TNManager;
using CoreZoomOptions = TirnavelCore::ZoomOptions;
using ZXing::BarcodeFormat;

namespace {

// What the rest of the world looked like when a delivery arrived.
struct AtDelivery {
    // Read inside the delegate callback. Comparing it with decodeSucceeded() after the region
    // shows which paths raise the flag before the delivery and which raise it later.
    bool successFlag = false;
    // Empty when the settings record or its zoomSettings was absent at that moment, which is not
    // the same as a state of none.
    std::optional<CoreDetectionMode> state;
    // A copy of the shared manager's running count, not a count for this region. A test that
    // expects 1 here has to start from a reset manager or be the first to upload.
    std::size_t uploads = 0;
    std::size_t autoZoomRequests = 0;
    std::size_t overlays = 0;
};

// Gives nullopt when either the settings record or its zoomSettings is missing, so a check against
// CoreDetectionMode::none also proves that both exist. The lambda spells out its return type
// because one branch returns nullopt and the other an enum value, which would not deduce to one
// type.
std::optional<CoreDetectionMode> detectionState() {
    return TNManager::shared().withSettings([](std::optional<TirnavelCore::TNSettings>& s) -> std::optional<CoreDetectionMode> {
        if (!s || !s->zoomSettings) return std::nullopt;
        return s->zoomSettings->detectionState;
    });
}

// An absent record and a flag that was never set both come back as nullopt. Tests that expect
// false therefore also prove that the record is there and the flag holds a value.
std::optional<bool> detectionFound() {
    return TNManager::shared().withSettings(
        [](std::optional<TirnavelCore::TNSettings>& s) { return s ? s->isDetectionFound : std::nullopt; });
}

// Dereferences the record without a test, so it must not be called after a test has removed the
// settings. An empty argument is stored as an absent switch, which the chain treats differently
// from false on the success path.
void setSwitches(std::optional<bool> autoZoom, std::optional<bool> touchZoom) {
    TNManager::shared().withSettings([&](std::optional<TirnavelCore::TNSettings>& s) {
        s->isAutoZoomEnabled = autoZoom;
        s->isTouchToZoomEnabled = touchZoom;
    });
}

// Needs both the record and its zoomSettings to be present. Tests use it to plant a state that the
// chain must then either leave alone or overwrite.
void setState(CoreDetectionMode mode) {
    TNManager::shared().withSettings(
        [&](std::optional<TirnavelCore::TNSettings>& s) { s->zoomSettings->detectionState = mode; });
}

// Fixture around one ChainProbe manager. decode() hands a region to processResult, the delegate
// hook records the surroundings while the delivery is in progress, and draining the main queue
// afterwards runs the overlay work. Settings, success flag and upload count live in the TNManager
// singleton, so a test that loops over cases has to reset whatever it compares.
class DecodingChain : public ::testing::Test {
protected:
    void SetUp() override {
        env.denyCameraSession();  // regions are handed in directly; no detector needed
        manager = env.makeManager<ChainProbe>(ScannerMode::qrAndBarCode);
        TNManager::shared().setUploadOutbox(outbox.path());
        // A text that differs from every payload used here, so the log line "QR RESULT IN:
        // companion result" proves that the line prints this stored text and not the text just
        // decoded.
        TNManager::shared().setResultText("companion result");
        // The snapshot has to be taken inside the callback, because by the time decode() returns
        // the overlays have run and the order can no longer be seen. The lambda reads manager
        // through this at each call, so it follows a test that puts a new manager in its place.
        env.delegate->onDelivery = [this](const enginetest::Delivery&) {
            at.push_back({TNManager::shared().decodeSucceeded(), detectionState(), TNManager::shared().uploadCount(),
                          manager->zoomRequests(CoreZoomOptions::autoZoom), manager->overlays().size()});
        };
    }
    // The hook captures this and uses at and manager, which are destroyed before env because
    // members go in reverse order. Clearing it here keeps a late delivery from writing into a dead
    // vector.
    void TearDown() override { env.delegate->onDelivery = nullptr; }

    // Runs one region on the test (main) thread, then lets the posted overlay work run.
    void decode(const std::shared_ptr<UIImage>& crop, const std::string& className, double frameWidth = 1000,
                double frameHeight = 1000) {
        // Kept in a member so that the test can compare the overlay's inference with the region
        // that was handed in.
        region = regionFor(className, crop);
        // info is passed on as it stands and is not cleared between calls, so fields filled by one
        // region remain visible in the next. Loops that check for null fields assign a fresh one
        // first.
        manager->processResult(crop, frameWidth, frameHeight, region, info);
        DispatchQueue::main().drain();
    }
    // Keeps only lines of kind frames, in the order written. The exact ElementsAre checks can then
    // speak about the decoders' lines without listing lines of other kinds.
    std::vector<std::string> frameLines() const {
        std::vector<std::string> out;
        for (const auto& line : env.log.lines())
            if (line.kind == FUNTIONTYPE::frames) out.push_back(line.message);
        return out;
    }
    std::vector<enginetest::Delivery> deliveries() const { return env.delegate->deliveries(); }

    // Crops of real symbols.
    static std::shared_ptr<UIImage> qrCrop(const std::string& text, int size = 200) {
        return decodetest::imageFromGrey(decodetest::symbol(BarcodeFormat::QRCode, text, size, size));
    }
    static std::shared_ptr<UIImage> barcodeCrop(BarcodeFormat format, const std::string& text) {
        return decodetest::imageFromGrey(decodetest::padWhite(decodetest::symbol(format, text, 300, 90, 20), 10));
    }
    // A long, short Code 128 turned 25 degrees: no row of the crop crosses every bar, so only a reader that
    // straightens it first can read it.
    static std::shared_ptr<UIImage> rotatedBarcodeCrop(const std::string& text) {
        // The bars are 36 pixels high and 360 long. Tilted by 25 degrees, a horizontal row stays
        // inside them for only about 36 / tan 25° = 77 pixels of their length. Making the bars
        // taller or the angle smaller could let the earlier extraction step read the crop, and the
        // reader would no longer be reached.
        cv::Mat bars = decodetest::symbol(BarcodeFormat::Code128, text, 360, 36, 24);
        return decodetest::imageFromGrey(decodetest::padWhite(decodetest::rotateOnWhite(bars, 25), 12));
    }
    // Paper with faint noise: nothing to read, nothing to straighten.
    static std::shared_ptr<UIImage> blankCrop(int width, int height) {
        cv::Mat grey(height, width, CV_8UC1);
        // The upper bound of randu is exclusive, so pixels lie between 200 and 254. The contents
        // differ from call to call, and tests may rely only on the size and on there being nothing
        // to read.
        cv::randu(grey, 200, 255);
        return decodetest::imageFromGrey(grey);
    }

    // Declared first and so destroyed last: the manager and the recorded data are gone before the
    // environment they came from.
    enginetest::EngineEnvironment env;
    enginetest::TempDir outbox{"tirnavel-outbox"};
    std::shared_ptr<ChainProbe> manager;
    TirnavelCore::CodeInfo info;
    Inference region;
    // Gains one entry for each delivery, in step with deliveries(). Clearing the delegate does not
    // empty it, so a loop that reads at[0] in every round must clear it as well.
    std::vector<AtDelivery> at;
};

// The ASSERT protects the index below it, but in a helper it returns only from the helper and the
// calling test goes on. The size is a parameter because paths differ: a WeChat success draws with
// a zero size, while extraction and the reader draw with the size of the delivered image.
void expectOverlay(const decodetest::OverlayCall& call, const Inference& region, CGSize size, bool valid) {
    ASSERT_EQ(call.inferences.size(), 1u);
    EXPECT_EQ(call.inferences[0].className, region.className);
    EXPECT_EQ(call.inferences[0].boundingRect, region.boundingRect);
    EXPECT_EQ(call.size, size);
    EXPECT_EQ(call.valid, valid);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// QR detector-decoder.

TEST_F(DecodingChain, WeChatReadsANearQRCrop) {
    setState(CoreDetectionMode::failed);  // a success of this decoder leaves the state alone
    const auto crop = qrCrop("HELLO-QR");
    decode(crop, "QR");

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "HELLO-QR");
    // Compares pointers, not pixels: a near crop is delivered as the same object that came in.
    EXPECT_EQ(got[0].image, crop);
    EXPECT_EQ(got[0].scannerMode, ScannerMode::qrAndBarCode);
    EXPECT_EQ(got[0].payloads, std::nullopt);
    EXPECT_TRUE(at[0].successFlag);  // set before the delivery
    // Zero even though the region ran on the main thread, because drawing is posted to the main
    // queue and runs only when decode() drains it.
    EXPECT_EQ(at[0].overlays, 0u);

    ASSERT_EQ(manager->overlays().size(), 1u);
    expectOverlay(manager->overlays()[0], region, CGSize{0, 0}, true);
    EXPECT_THAT(frameLines(), ElementsAre("WECHAT RESULT: \n [\"HELLO-QR\"], 1", "QR RESULT IN: companion result"));
    // The planted failed state must survive. The other decoders write success here, so a change
    // that makes all paths share one success step would break this check.
    EXPECT_EQ(detectionState(), CoreDetectionMode::failed);
    EXPECT_EQ(TNManager::shared().uploadCount(), 0u);
    // Straightening is the fallback for a region that the first decoder could not read, so a
    // success must not reach it.
    EXPECT_EQ(manager->skewCalls(), 0u);

    EXPECT_EQ(info.codeKind, 0);
    EXPECT_FALSE(info.isLongDistance);
    EXPECT_EQ(info.qrCropImage, crop);
    EXPECT_EQ(info.upscaledQRCropImage, nullptr);
    EXPECT_EQ(info.failedQRImage, nullptr);
}

TEST_F(DecodingChain, TwoCodesInOneCropGiveOneDelivery) {
    // Without detector model files WeChat reads the crop as one code, so it answers at most one text; the
    // region is delivered once whatever the list holds.
    cv::Mat two(220, 440, CV_8UC1, cv::Scalar(255));
    // The canvas is 440 by 220. The left code covers x from 10 to 210 and the right one from 230
    // to 430, which leaves a white gap of 20 pixels between them and 10 at the borders.
    decodetest::symbol(BarcodeFormat::QRCode, "LEFT", 200, 200).copyTo(two(cv::Rect(10, 10, 200, 200)));
    decodetest::symbol(BarcodeFormat::QRCode, "RIGHT", 200, 200).copyTo(two(cv::Rect(230, 10, 200, 200)));
    decode(decodetest::imageFromGrey(two), "QR");

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    // Which of the two codes is read is not fixed, so either text passes. The log line below is
    // built from the delivered payload and so also proves that the list held just that one text.
    EXPECT_TRUE(got[0].payload == "LEFT" || got[0].payload == "RIGHT") << got[0].payload;
    ASSERT_FALSE(frameLines().empty());
    EXPECT_EQ(frameLines()[0], "WECHAT RESULT: \n [\"" + got[0].payload + "\"], 1");
    EXPECT_EQ(manager->overlays().size(), 1u);
}

TEST_F(DecodingChain, FarQRIsUpscaledAndSuperResolvedBeforeWeChat) {
    if (!decodetest::hasFixture("sr_tiny.tflite")) GTEST_SKIP() << "super-resolution fixture not built yet";
    ASSERT_TRUE(decodetest::installSuperResolutionModel(env.resources(), "sr_tiny.tflite"));
    // 80 pixels against a 1000-pixel frame: far for QR (under 150).
    const auto crop = decodetest::imageFromGrey(
        decodetest::blur(decodetest::symbol(BarcodeFormat::QRCode, "FAR-AWAY", 80, 80, 8), 3));
    decode(crop, "QR");

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "FAR-AWAY");
    EXPECT_TRUE(info.isLongDistance);
    ASSERT_NE(info.upscaledQRCropImage, nullptr);
    // Upscaling is by three, 80 * 3 = 240, and the model then doubles that to the 480 checked
    // below. The delivered image is the model's output, not the upscaled step in between.
    EXPECT_EQ(decodetest::pixelSize(info.upscaledQRCropImage), cv::Size(240, 240));
    EXPECT_EQ(got[0].image, info.superResolvedQRImage);
    EXPECT_EQ(decodetest::pixelSize(got[0].image), cv::Size(480, 480));
    // The near-crop field stays null on the far path, so the record shows which path a region
    // took.
    EXPECT_EQ(info.qrCropImage, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Zero-size QR image.

TEST_F(DecodingChain, QRRegionWithoutACropFailsAtOnce) {
    // The default frame is 1000 pixels, and a width of 0 lies below the far limit of 150, yet the
    // region is not marked as long distance and no decoder runs.
    decode(UIImage::empty(), "QR");

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "");
    ASSERT_NE(got[0].image, nullptr);
    EXPECT_EQ(got[0].image->size(), (CGSize{0, 0}));
    EXPECT_EQ(at[0].uploads, 1u);  // uploaded before the delivery
    EXPECT_FALSE(at[0].successFlag);
    ASSERT_EQ(manager->overlays().size(), 1u);
    expectOverlay(manager->overlays()[0], region, CGSize{0, 0}, false);
    EXPECT_EQ(detectionState(), CoreDetectionMode::failed);
    // One zero-size image object serves as crop, failed image and delivered image.
    EXPECT_EQ(info.qrCropImage, got[0].image);
    EXPECT_EQ(info.failedQRImage, got[0].image);
    EXPECT_FALSE(info.isLongDistance);
    EXPECT_TRUE(frameLines().empty());  // no decoder ran
    EXPECT_EQ(manager->skewCalls(), 0u);
}

TEST_F(DecodingChain, FarQRWhoseSuperResolutionGivesNothingIsAZeroSizeFailure) {
    struct Case { const char* what; std::string model; std::string written; };
    const Case cases[] = {
        {"model missing", "", "Failed to load the model file with name: Sensifai_SuperResolution_TFLite.\n"},
        {"garbage model", "garbage", "Failed to invoke the interpreter with error: Failed to load the given model.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts without a model file, so the first case runs with none and the second
        // with only the bytes it installs. remove() does not fail when the file is already absent.
        std::filesystem::remove(env.resources() / "Sensifai_SuperResolution_TFLite.tflite");
        if (!c.model.empty()) {
            ASSERT_TRUE(decodetest::installSuperResolutionBytes(env.resources(), c.model));
        }
        env.delegate->clear();
        info = {};
        // The upload count is not reset between rounds, so the check below compares with the count
        // before the region instead of with a fixed number.
        const std::size_t uploadsBefore = TNManager::shared().uploadCount();

        const auto crop = qrCrop("TOO-FAR", 60);
        ::testing::internal::CaptureStdout();
        // No assertion that could leave the test may stand between starting the capture and
        // fetching its text, because gtest allows only one stdout capture at a time and the next
        // round starts another.
        decode(crop, "QR");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written);

        const auto got = deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, "");
        EXPECT_EQ(got[0].image->size(), (CGSize{0, 0}));
        EXPECT_EQ(TNManager::shared().uploadCount(), uploadsBefore + 1);
        EXPECT_TRUE(info.isLongDistance);
        // 60 * 3 = 180: the upscaling had already succeeded when the model step failed, and its
        // image stays in the record.
        EXPECT_EQ(decodetest::pixelSize(info.upscaledQRCropImage), cv::Size(180, 180));
        EXPECT_EQ(info.superResolvedQRImage, got[0].image);
        EXPECT_EQ(info.failedQRImage, got[0].image);
        EXPECT_EQ(detectionState(), CoreDetectionMode::failed);
    }
    // A zero-size result ends as a failure at once in both rounds and is never handed to
    // straightening.
    EXPECT_EQ(manager->skewCalls(), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Vision-based extraction.

TEST_F(DecodingChain, ExtractionReadsANearBarcode) {
    // The thirteenth digit is the EAN check digit and has to fit: 17 + 3 * 22 = 83 for the first
    // twelve, so 7 completes the next ten. A changed number needs a matching last digit.
    const auto crop = barcodeCrop(BarcodeFormat::EAN13, "5901234123457");
    decode(crop, "BAR");

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "5901234123457");
    EXPECT_EQ(got[0].image, crop);
    EXPECT_FALSE(at[0].successFlag);  // set after the delivery
    EXPECT_TRUE(TNManager::shared().decodeSucceeded());
    ASSERT_EQ(manager->overlays().size(), 1u);
    expectOverlay(manager->overlays()[0], region, crop->size(), true);
    EXPECT_EQ(detectionState(), CoreDetectionMode::success);
    EXPECT_EQ(info.codeKind, 1);
    EXPECT_FALSE(info.isLongDistance);
    EXPECT_EQ(info.barcodeCropImage, crop);
    EXPECT_EQ(manager->skewCalls(), 0u);
    EXPECT_EQ(TNManager::shared().uploadCount(), 0u);
    // No decoder line at all: a barcode region skips the QR decoder, and the reader, which would
    // write its own line, was not needed.
    EXPECT_TRUE(frameLines().empty());
}

TEST_F(DecodingChain, FarBarcodeIsUpscaledBeforeExtraction) {
    // A 55-pixel-high crop against a 2000-pixel frame: far for barcodes (under 80).
    const auto crop = decodetest::imageFromGrey(decodetest::symbol(BarcodeFormat::Code128, "FAR128", 200, 35, 10));
    // Guards the premise of the test. The crop is 35 + 2 * 10 = 55 pixels high, and if a change to
    // the symbol made it reach 80 it would count as near and test something else.
    ASSERT_LT(crop->size().height, 80);
    decode(crop, "BAR", 2000, 2000);

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "FAR128");
    EXPECT_TRUE(info.isLongDistance);
    EXPECT_EQ(got[0].image, info.upscaledBarcodeCropImage);
    // Barcodes are enlarged by two, so 55 pixels become 110, whereas QR crops are enlarged by
    // three.
    EXPECT_EQ(got[0].image->size(), (CGSize{crop->size().width * 2, crop->size().height * 2}));
    EXPECT_EQ(info.barcodeCropImage, nullptr);
    ASSERT_EQ(manager->overlays().size(), 1u);
    EXPECT_EQ(manager->overlays()[0].size, got[0].image->size());
}

TEST_F(DecodingChain, ZoomSwitchesDecideWhetherASuccessMarksTheDetectionFound) {
    struct Case { std::optional<bool> autoZoom, touchZoom; bool found; bool stateSet; };
    // The touch switch is read only when the automatic one is off; an absent switch that is read ends the
    // region before the state changes.
    const Case cases[] = {
        {true, std::nullopt, true, true}, {false, true, true, true}, {false, false, false, true},
        {std::nullopt, true, false, false}, {false, std::nullopt, false, false},
    };
    const auto crop = barcodeCrop(BarcodeFormat::EAN13, "5901234123457");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.autoZoom) + " / " + ::testing::PrintToString(c.touchZoom));
        // Restores the state to none and the found flag to false, so a round that ends early
        // cannot pass on what the round before it left behind.
        TNManager::shared().reset();
        setSwitches(c.autoZoom, c.touchZoom);
        env.delegate->clear();
        decode(crop, "BAR");
        // One delivery in all five rounds, including the two that end early, because the switches
        // are read only after the delivery.
        EXPECT_EQ(deliveries().size(), 1u);
        EXPECT_EQ(detectionFound(), c.found);
        EXPECT_EQ(detectionState(), c.stateSet ? CoreDetectionMode::success : CoreDetectionMode::none);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Skew correction and the last-resort reader.

TEST_F(DecodingChain, ReaderSucceedsAfterStraighteningARotatedBarcode) {
    // With the automatic switch off, the touch switch is the one that marks the detection as
    // found, which is checked at the end.
    setSwitches(false, true);
    const auto crop = rotatedBarcodeCrop("TILTED-128");
    decode(crop, "BAR");

    // One straightening and one reader call mean that extraction was tried on the tilted crop
    // first and found nothing.
    EXPECT_EQ(manager->skewCalls(), 1u);
    EXPECT_EQ(manager->readerCalls(), 1u);
    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "TILTED-128");
    ASSERT_NE(manager->lastStraightened(), nullptr);
    EXPECT_EQ(got[0].image, manager->lastStraightened());
    // Straightening draws onto a square whose side is the longer edge of the crop, so a crop of
    // 220 by 90 comes back as 220 by 220.
    const double side = std::max(crop->size().width, crop->size().height);
    EXPECT_EQ(got[0].image->size(), (CGSize{side, side}));
    EXPECT_FALSE(at[0].successFlag);
    EXPECT_TRUE(TNManager::shared().decodeSucceeded());
    EXPECT_THAT(frameLines(), ElementsAre("BAR RESULT IN"));
    ASSERT_EQ(manager->overlays().size(), 1u);
    expectOverlay(manager->overlays()[0], region, got[0].image->size(), true);
    EXPECT_EQ(detectionFound(), true);
    EXPECT_EQ(detectionState(), CoreDetectionMode::success);
    EXPECT_EQ(TNManager::shared().uploadCount(), 0u);
    // The record keeps the crop as it came in, while the delivery and the overlay use the
    // straightened image.
    EXPECT_EQ(info.barcodeCropImage, crop);
    EXPECT_EQ(info.failedBarcodeImage, nullptr);
}

TEST_F(DecodingChain, ReaderSucceedsOnAQRRegionWeChatCannotRead) {
    // A Data Matrix in a region the detector called QR: the QR decoder finds nothing, the reader does.
    const auto crop = decodetest::imageFromGrey(
        decodetest::padWhite(decodetest::symbol(BarcodeFormat::DataMatrix, "MATRIX-IN-QR", 160, 160, 0), 20));
    decode(crop, "QR");

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "MATRIX-IN-QR");
    EXPECT_EQ(got[0].image, manager->lastStraightened());
    // The first line shows that the QR decoder ran and returned an empty list. The second, written
    // by the reader, lacks the stored text that a WeChat success appends.
    EXPECT_THAT(frameLines(), ElementsAre("WECHAT RESULT: \n [], 0", "QR RESULT IN"));
    EXPECT_EQ(detectionState(), CoreDetectionMode::success);
}

TEST_F(DecodingChain, ReaderFailureStateZoomUploadThenDelivery) {
    struct Case { std::optional<bool> autoZoom; std::size_t zoomRequests; };
    // An absent automatic switch acts like false here and the region still completes. On the
    // success path an absent switch that is read ends the region instead.
    for (const Case c : {Case{true, 1}, Case{false, 0}, Case{std::nullopt, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(c.autoZoom));
        TNManager::shared().reset();
        TNManager::shared().setUploadOutbox(outbox.path());
        setSwitches(c.autoZoom, false);
        env.delegate->clear();
        at.clear();
        info = {};
        // A new manager starts with no overlays and no zoom requests, so each round can expect
        // exact counts. It also changes the mode, which shows that the delivery reports the mode
        // of its own manager.
        manager = env.makeManager<ChainProbe>(ScannerMode::barCode);

        const auto crop = blankCrop(220, 90);
        decode(crop, "BAR");

        const auto got = deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, "");
        EXPECT_EQ(got[0].scannerMode, ScannerMode::barCode);
        ASSERT_NE(got[0].image, nullptr);
        EXPECT_EQ(got[0].image, manager->lastStraightened());
        EXPECT_EQ(got[0].image->size(), (CGSize{220, 220}));
        // State, zoom and upload all come before the delivery; the overlay after it.
        EXPECT_EQ(at[0].state, CoreDetectionMode::failed);
        EXPECT_EQ(at[0].autoZoomRequests, c.zoomRequests);
        EXPECT_EQ(at[0].uploads, 1u);
        EXPECT_EQ(at[0].overlays, 0u);
        ASSERT_EQ(manager->overlays().size(), 1u);
        expectOverlay(manager->overlays()[0], region, CGSize{220, 220}, false);
        EXPECT_FALSE(TNManager::shared().decodeSucceeded());
        EXPECT_EQ(detectionFound(), false);
        EXPECT_EQ(info.failedBarcodeImage, got[0].image);
        EXPECT_EQ(info.failedQRImage, nullptr);
        EXPECT_TRUE(frameLines().empty());
    }
}

TEST_F(DecodingChain, TwoFailingRegionsOfOneFrameShareTheRecord) {
    // Scanner mode 2: a QR region, then a barcode region, both unreadable; each upload carries the record
    // as it stood then.
    const auto qr = blankCrop(180, 180);
    const auto bar = blankCrop(240, 80);
    const Inference qrRegion = regionFor("QR", qr), barRegion = regionFor("BAR", bar);
    // Called directly instead of through decode(), so that both regions are processed before the
    // main queue runs, as two regions of one frame. Both calls receive the same info.
    manager->processResult(qr, 1000, 1000, qrRegion, info);
    manager->processResult(bar, 1000, 1000, barRegion, info);
    DispatchQueue::main().drain();

    ASSERT_EQ(deliveries().size(), 2u);
    const auto records = decodetest::readOutbox(outbox.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["codeKind"], 0);
    EXPECT_EQ(records[0]["failedQRImage"]["width"], 180);
    EXPECT_TRUE(records[0]["failedBarcodeImage"].is_null());
    EXPECT_TRUE(records[0]["barcodeCropImage"].is_null());
    EXPECT_EQ(records[1]["codeKind"], 1);
    EXPECT_EQ(records[1]["qrCropImage"]["width"], 180);
    // The second upload still carries the QR images of the first region, since nothing clears info
    // between regions of one frame.
    EXPECT_EQ(records[1]["failedQRImage"]["width"], 180);
    EXPECT_EQ(records[1]["barcodeCropImage"]["width"], 240);
    EXPECT_EQ(records[1]["failedBarcodeImage"]["width"], 240);
    // The crop was 240 by 80. The failed image is the straightened square, so its height is 240 as
    // well.
    EXPECT_EQ(records[1]["failedBarcodeImage"]["height"], 240);
}

// ---------------------------------------------------------------------------------------------------------
// Regions that end without an outcome, and hostile crops.

TEST_F(DecodingChain, CropsWithoutABitmapEndQuietly) {
    struct Case { const char* className; std::shared_ptr<UIImage> crop; };
    const Case cases[] = {
        {"BAR", decodetest::imageWithoutBitmap(120, 60)},
        {"QR", decodetest::imageWithoutBitmap(120, 120)},
        {"BAR", UIImage::empty()},
        {"BAR", nullptr},
    };
    // Against a 500-pixel frame every crop here is near: nothing is sent to super-resolution.
    for (const auto& c : cases) decode(c.crop, c.className, 500, 500);
    // The empty image ends silently here because its region is a barcode. The same image in a QR
    // region is delivered as a zero-size failure.
    EXPECT_TRUE(deliveries().empty());
    EXPECT_TRUE(manager->overlays().empty());
    EXPECT_EQ(TNManager::shared().uploadCount(), 0u);
    EXPECT_EQ(detectionState(), CoreDetectionMode::none);
    EXPECT_EQ(manager->readerCalls(), 0u);
    // The QR crop still went through the QR decoder, which found nothing.
    EXPECT_THAT(frameLines(), ElementsAre("WECHAT RESULT: \n [], 0"));
}

TEST_F(DecodingChain, OnePixelCropsFailWithOneDelivery) {
    const auto dot = decodetest::imageFromGrey(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)));
    for (const char* className : {"QR", "BAR"}) {
        SCOPED_TRACE(className);
        env.delegate->clear();
        // A 1-pixel frame keeps the QR crop near, so it reaches the decoders rather than super-resolution.
        decode(dot, className, 1, 1);
        const auto got = deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, "");
        // The longer edge is 1, so the square canvas has the same size as the crop.
        EXPECT_EQ(got[0].image->size(), (CGSize{1, 1}));
    }
    // One upload per class name: the count is not reset inside the loop, so the two failures add
    // up.
    EXPECT_EQ(TNManager::shared().uploadCount(), 2u);
}

TEST_F(DecodingChain, HugeSliverIsDroppedWithoutAnOutcome) {
    // Its square canvas would be 12000 x 12000: skew correction refuses it.
    const auto sliver = blankCrop(12000, 6);
    // The frame is as large as the crop is wide. The refused canvas would hold 144 million pixels,
    // and the refusal ends the region without even a failure delivery.
    decode(sliver, "BAR", 12000, 12000);
    EXPECT_TRUE(deliveries().empty());
    EXPECT_TRUE(manager->overlays().empty());
    EXPECT_EQ(TNManager::shared().uploadCount(), 0u);
}

TEST_F(DecodingChain, MissingSettingsRecordEndsTheRegionWhereItIsNeeded) {
    TNManager::shared().withSettings([](std::optional<TirnavelCore::TNSettings>& s) { s.reset(); });
    // Reader failure: the first step needs the record, so nothing at all is delivered or uploaded.
    decode(blankCrop(200, 80), "BAR");
    EXPECT_TRUE(deliveries().empty());
    EXPECT_EQ(TNManager::shared().uploadCount(), 0u);
    EXPECT_TRUE(manager->overlays().empty());
    // Extraction success: delivered and drawn, then the zoom test ends it.
    decode(barcodeCrop(BarcodeFormat::EAN13, "5901234123457"), "BAR");
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(manager->overlays().size(), 1u);
    // The success flag is raised before the zoom test needs the missing record, so it is set
    // although the region ends early.
    EXPECT_TRUE(TNManager::shared().decodeSucceeded());
}

TEST_F(DecodingChain, MissingZoomStateStillDeliversTheZeroSizeFailure) {
    // Removes only the zoom part and keeps the record. The failed state then has nowhere to be
    // stored, but this path carries on with upload, delivery and overlay.
    TNManager::shared().withSettings([](std::optional<TirnavelCore::TNSettings>& s) { s->zoomSettings.reset(); });
    decode(UIImage::empty(), "QR");
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(TNManager::shared().uploadCount(), 1u);
    EXPECT_EQ(manager->overlays().size(), 1u);
}

TEST_F(DecodingChain, WithoutADelegateEverythingButTheDeliveryHappens) {
    manager->setDelegate(nullptr);
    // The automatic switch has to be on, otherwise the failure below would make no zoom request to
    // count.
    setSwitches(true, false);
    decode(blankCrop(200, 80), "BAR");
    EXPECT_EQ(detectionState(), CoreDetectionMode::failed);
    EXPECT_EQ(manager->zoomRequests(CoreZoomOptions::autoZoom), 1u);
    EXPECT_EQ(TNManager::shared().uploadCount(), 1u);
    EXPECT_EQ(manager->overlays().size(), 1u);
    decode(qrCrop("NO-DELEGATE"), "QR");
    EXPECT_TRUE(TNManager::shared().decodeSucceeded());
    // The sum of both regions: one overlay for the failure and one for the success.
    EXPECT_EQ(manager->overlays().size(), 2u);
    EXPECT_TRUE(deliveries().empty());
}

TEST_F(DecodingChain, RunsOnAFrameThreadWhileTheMainQueueBuildsTheCanvas) {
    const auto crop = rotatedBarcodeCrop("THREADED");
    // Set before the thread starts, because the lambda uses region and info by reference. The main
    // thread does not touch either until it has joined.
    region = regionFor("BAR", crop);
    std::atomic<bool> done{false};
    std::thread frameThread([&] {
        manager->processResult(crop, 1000, 1000, region, info);
        // Stored before the wake-up, so that the main thread finds the condition true when it
        // looks again. Without the wake() it could go on waiting on an empty queue.
        done.store(true);
        DispatchQueue::main().wake();
    });
    // Keeps the main queue running while the chain works on the other thread. Joining here at once
    // would block the main thread, and canvas work handed to its queue would never run.
    DispatchQueue::main().runUntil([&] { return done.load(); });
    frameThread.join();
    // The overlay may still be queued when done becomes true, so the queue is emptied once more
    // before the overlays are counted.
    DispatchQueue::main().drain();

    const auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "THREADED");
    EXPECT_FALSE(got[0].onMainThread);  // delivered on the frame thread
    EXPECT_EQ(manager->overlays().size(), 1u);
}
