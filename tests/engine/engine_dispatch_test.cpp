// Frame dispatch: the no-detection count, automatic and touch zoom, the empty outcomes of each scanner
// mode, and the hand-over of regions to the decoding chain or the multi-code modes.
#include "support/EngineFixtures.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace enginetest;
using TirnavelCore::CodeInfo;
using TirnavelCore::ScannerMode;
using TirnavelCore::TNManager;
using CoreZoom = TirnavelCore::ZoomOptions;
using CoreSettings = TirnavelCore::TNSettings;
using ::testing::ElementsAre;

namespace {

// Records what the dispatch hands on instead of decoding it.
class ProbeManager : public TirnavelBarCodeManager {
public:
    using TirnavelBarCodeManager::TirnavelBarCodeManager;

    // The detail record is kept as an address only, for telling whether calls shared one record.
    // It belongs to the dispatch, so compare the pointer but don't read through it after the
    // frame.
    struct SingleCall {
        std::string className;
        const CodeInfo* detail;
        std::shared_ptr<UIImage> crop, regionImage;
        double previewWidth, previewHeight;
    };
    // Stops the chain here: the region is recorded and the base class is not called, so nothing is
    // decoded or delivered from this point. That is why tests can feed detections and still expect
    // the delegate's count to stand still.
    void processResult(const std::shared_ptr<UIImage>& cropImage, double previewWidth, double previewHeight,
                       const Inference& inference, CodeInfo& detectionDetail) override {
        singleCalls.push_back({inference.className, &detectionDetail, cropImage, inference.outputImage, previewWidth,
                               previewHeight});
    }
    // Copies the whole list, so a test can read it after the frame's own list is gone.
    void processResultForMultipleImages(const std::vector<Inference>& inference) override {
        multiCalls.push_back(inference);
    }
    // Puts codes straight into the manager's selection store, so a test can set up what an empty
    // frame reports without having to decode and pick codes first.
    void seedSelection(std::vector<std::string> payloads) { selectedResultsStore() = std::move(payloads); }
    void seedBatch(std::vector<Inference> batch) { batchedInterncesStore() = std::move(batch); }

    // Written on the frame thread, read once it has finished.
    std::vector<SingleCall> singleCalls;
    // One entry per call, each holding that call's list: the outer size counts hand-overs, the
    // inner size counts regions.
    std::vector<std::vector<Inference>> multiCalls;
};

// Returns a copy taken inside withSettings, so it does not follow later changes. A missing record
// reads as a default-constructed one and cannot be told apart from it here.
CoreSettings settings() {
    return TNManager::shared().withSettings([](std::optional<CoreSettings>& s) { return s.value_or(CoreSettings{}); });
}
// Does nothing when there is no record. After a test has reset the record, a change made through
// here is dropped silently.
void changeSettings(const std::function<void(CoreSettings&)>& change) {
    TNManager::shared().withSettings([&](std::optional<CoreSettings>& s) {
        if (s) change(*s);
    });
}

// The thread that frames are fed from. It is the suite's parameter, so each TEST_P below runs once
// for either value.
enum class Feed { frameThread, mainThread };
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. It must
// therefore stay in the same namespace as Feed.
void PrintTo(Feed feed, std::ostream* os) { *os << (feed == Feed::frameThread ? "frame thread" : "main thread"); }

// Ties one environment to the thread parameter. Tests get a manager from managerWith, push frames
// through feed, then read the settings, the probe's records and the delegate.
class EngineDispatchTest : public ::testing::TestWithParam<Feed> {
protected:
    // The detector is installed before the manager is made, so the manager starts out with it.
    // Null means the fixture is absent or could not be installed, which callers turn into a skip.
    std::shared_ptr<ProbeManager> managerWith(const std::string& fixture, ScannerMode mode) {
        if (!hasFixture(fixture) || !env.installDetector(fixture)) return nullptr;
        auto manager = env.makeManager<ProbeManager>(mode);
        // Drops whatever was logged while the manager was being set up, so that later counts cover
        // the frames alone.
        env.log.clear();
        return manager;
    }
    // Switches the manager's detector the way a host would: new pieces, then setupFiles() again.
    bool switchDetector(ProbeManager& manager, const std::string& fixture) {
        // Installing the pieces does not touch a manager that already exists; the setupFiles()
        // call after it does. The manager stays the same object, so its zoom counts and recorded
        // calls carry on across the switch.
        if (!hasFixture(fixture) || !env.installDetector(fixture)) return false;
        manager.setupFiles();
        return manager.hasInterpreter();
    }
    void feed(ProbeManager& manager, const std::vector<std::shared_ptr<CVPixelBuffer>>& frames) {
        if (GetParam() == Feed::frameThread) feedOnFrameThread(manager, frames);
        else feedOnMainThread(manager, frames);
    }
    void feed(ProbeManager& manager, int count = 1) {
        // makeSolidFrame runs once and its pointer is copied into each slot, so a count of 3 feeds
        // the same buffer three times.
        std::vector<std::shared_ptr<CVPixelBuffer>> frames(static_cast<std::size_t>(count), makeSolidFrame(320, 240));
        feed(manager, frames);
    }

    EngineEnvironment env;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test body, and the variable must land in the caller's scope. Inside a loop a missing fixture
// therefore ends the whole test, not just that round.
#define MANAGER_WITH(var, fixture, mode)                              \
    auto var = managerWith(fixture, mode);                            \
    if (!var) GTEST_SKIP() << "missing fixture " << (fixture)

// The fifth empty frame both asks for zoom and puts the count back to 0, so the cycle starts over:
// ten frames give two requests.
TEST_P(EngineDispatchTest, EveryFifthEmptyFrameInARowRequestsAutomaticZoom) {
    MANAGER_WITH(manager, "detector_none.tflite", ScannerMode::qrCode);
    changeSettings([](CoreSettings& s) {
        s.noDetectionCount = 0;
        s.isAutoZoomEnabled = true;
        // Starts from a value other than the expected one, so finding none at the end proves that
        // the dispatch wrote it.
        s.zoomSettings->detectionState = TirnavelCore::DetectionMode::failed;
    });
    auto overlay = manager->overlayView();
    // Something has to be on the overlay first, or the check that it was emptied would pass
    // without any clearing.
    overlay->objectOverlays.push_back({});
    const auto redraws = overlay->displayRequests();

    std::vector<std::int64_t> counts;
    std::vector<std::size_t> zooms;
    for (int frame = 0; frame < 10; ++frame) {
        // Feeds a single frame per round, because the count and the requests are sampled between
        // frames.
        feed(*manager);
        counts.push_back(settings().noDetectionCount.value_or(-1));
        zooms.push_back(manager->zoomRequests(CoreZoom::autoZoom));
    }
    EXPECT_THAT(counts, ElementsAre(1, 2, 3, 4, 0, 1, 2, 3, 4, 0));
    // Read this beside the counts: the total steps up exactly where the count falls to 0, at
    // frames 5 and 10, and holds in between.
    EXPECT_THAT(zooms, ElementsAre(0, 0, 0, 0, 1, 1, 1, 1, 1, 2));
    EXPECT_EQ(manager->zoomRequests(CoreZoom::touchToZoom), 0u);
    EXPECT_EQ(settings().zoomSettings->detectionState, TirnavelCore::DetectionMode::none);

    const auto deliveries = env.delegate->deliveries();
    ASSERT_EQ(deliveries.size(), 10u);
    for (const Delivery& d : deliveries) {
        EXPECT_EQ(d.payload, "");
        EXPECT_EQ(d.scannerMode, ScannerMode::qrCode);
        EXPECT_FALSE(d.payloads);
        EXPECT_EQ(d.image, nullptr);
        EXPECT_FALSE(d.location);
        EXPECT_EQ(d.onMainThread, GetParam() == Feed::mainThread) << "delivered on the frame's thread";
    }
    // Each empty frame clears the overlay once and draws nothing.
    EXPECT_TRUE(overlay->objectOverlays.empty());
    EXPECT_EQ(overlay->displayRequests(), redraws + 10);
    EXPECT_TRUE(manager->singleCalls.empty());
    EXPECT_EQ(env.log.count("FRAMES: Inferences available"), 0u);
}

// The trigger is met by reaching 5 exactly, not by being at or above it. Starting from 7 the count
// runs 8, 9, 10 with no request and no reset.
TEST_P(EngineDispatchTest, CountAboveTriggerGrowsUntilAFrameWithDetections) {
    MANAGER_WITH(manager, "detector_none.tflite", ScannerMode::qrCode);
    changeSettings([](CoreSettings& s) {
        s.noDetectionCount = 7;
        s.isAutoZoomEnabled = true;
    });
    feed(*manager, 3);
    EXPECT_EQ(settings().noDetectionCount, 10);
    EXPECT_EQ(manager->zoomRequests(CoreZoom::autoZoom), 0u);

    ASSERT_TRUE(switchDetector(*manager, "detector_qr_bar.tflite"));
    feed(*manager);
    EXPECT_EQ(settings().noDetectionCount, 0);
    EXPECT_EQ(manager->zoomRequests(CoreZoom::autoZoom), 0u) << "detections never ask for automatic zoom";
    EXPECT_EQ(env.log.count("FRAMES: Inferences available"), 1u);
    // These are the deliveries of the three empty frames. The frame with detections went to the
    // probe, which delivers nothing.
    EXPECT_EQ(env.delegate->size(), 3u);
}

// An unset switch counts as off, so the fifth frame neither asks for zoom nor resets the count,
// which goes on to 6. Two more frames with the switch on make it 8.
TEST_P(EngineDispatchTest, AbsentOrLateAutomaticZoomSwitchBringsNoRequest) {
    MANAGER_WITH(manager, "detector_none.tflite", ScannerMode::qrCode);
    changeSettings([](CoreSettings& s) {
        s.noDetectionCount = 0;
        s.isAutoZoomEnabled = std::nullopt;
    });
    feed(*manager, 6);
    EXPECT_EQ(settings().noDetectionCount, 6);
    // Switched on past the trigger: the count is not caught until detections reset it.
    changeSettings([](CoreSettings& s) { s.isAutoZoomEnabled = true; });
    feed(*manager, 2);
    EXPECT_EQ(settings().noDetectionCount, 8);
    EXPECT_EQ(manager->zoomRequests(CoreZoom::autoZoom), 0u);
}

TEST_P(EngineDispatchTest, TouchZoomIsRequestedForEveryFrameWithAResult) {
    // Covers a result with no detections and one with two, since touch zoom must not depend on
    // what was found. Each round makes a new manager, so the request counts start again.
    for (const char* fixture : {"detector_none.tflite", "detector_qr_bar.tflite"}) {
        SCOPED_TRACE(fixture);
        MANAGER_WITH(manager, fixture, ScannerMode::qrAndBarCode);
        changeSettings([](CoreSettings& s) { s.isTouchToZoomEnabled = true; });
        // The planar frame ends in the detection pass and brings no result.
        feed(*manager, {makeSolidFrame(320, 240), makeSolidFrame(320, 240, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange),
                        makeSolidFrame(320, 240)});
        EXPECT_EQ(manager->zoomRequests(CoreZoom::touchToZoom), 2u);
        EXPECT_EQ(manager->zoomRequests(CoreZoom::autoZoom), 0u);
    }
}

// A detection the mode does not want still counts as a detection: the count goes from 3 to 0 and
// touch zoom is asked for. Unlike an empty frame, it gives no empty delivery and no redraw.
TEST_P(EngineDispatchTest, QrModeWithOnlyABarcodeResetsCountAndDoesNothingElse) {
    MANAGER_WITH(manager, "engine_bar_only.tflite", ScannerMode::qrCode);
    changeSettings([](CoreSettings& s) {
        s.noDetectionCount = 3;
        s.isTouchToZoomEnabled = true;
    });
    const auto redraws = manager->overlayView()->displayRequests();
    feed(*manager);
    EXPECT_EQ(settings().noDetectionCount, 0);
    EXPECT_EQ(manager->zoomRequests(CoreZoom::touchToZoom), 1u);
    EXPECT_TRUE(manager->singleCalls.empty());
    EXPECT_EQ(env.delegate->size(), 0u);
    EXPECT_EQ(manager->overlayView()->displayRequests(), redraws);
}

// Here decoded lists the class names expected at processResult, in the order of the calls.
struct SelectionCase {
    ScannerMode mode;
    std::vector<std::string> decoded;
};

TEST_P(EngineDispatchTest, SingleCodeModesHandOnTheWantedRegionsInOrderWithOneDetailRecord) {
    for (const SelectionCase& c : {SelectionCase{ScannerMode::qrCode, {"QR"}},
                                   SelectionCase{ScannerMode::barCode, {"BAR"}},
                                   SelectionCase{ScannerMode::qrAndBarCode, {"QR", "BAR"}}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        MANAGER_WITH(manager, "detector_qr_bar.tflite", c.mode);
        // The size differs from the usual 320 by 240 so that the preview numbers checked below can
        // be recognised as the frame's own width and height.
        feed(*manager, {makeSolidFrame(1920, 1080)});
        std::vector<std::string> decoded;
        for (const auto& call : manager->singleCalls) {
            decoded.push_back(call.className);
            // Both calls of a frame get a reference to the same record, so what one call writes is
            // there for the next.
            EXPECT_EQ(call.detail, manager->singleCalls.front().detail) << "one record per frame";
            // Compares pointers: the crop passed on is the very image held by the inference, not a
            // second copy.
            EXPECT_EQ(call.crop, call.regionImage);
            EXPECT_EQ(call.previewWidth, 1920);
            EXPECT_EQ(call.previewHeight, 1080);
        }
        EXPECT_EQ(decoded, c.decoded);
        EXPECT_TRUE(manager->multiCalls.empty());
    }
}

TEST_P(EngineDispatchTest, MultiCodeModesHandOnTheWholeListOnce) {
    for (ScannerMode mode : {ScannerMode::oneOfMany, ScannerMode::batchInventory, ScannerMode::pivotView}) {
        SCOPED_TRACE(static_cast<int>(mode));
        MANAGER_WITH(manager, "detector_qr_bar.tflite", mode);
        feed(*manager);
        // Must be an ASSERT, because front() on an empty list below would be undefined.
        ASSERT_EQ(manager->multiCalls.size(), 1u);
        std::vector<std::string> names;
        for (const auto& inference : manager->multiCalls.front()) names.push_back(inference.className);
        EXPECT_THAT(names, ElementsAre("QR", "BAR"));
        EXPECT_TRUE(manager->singleCalls.empty());
        EXPECT_EQ(env.delegate->size(), 0u) << "the multi-code modes deliver for themselves";
    }
}

// Builds a batch entry. Passing nullopt gives a region that was detected but has no decoded text.
Inference batched(std::optional<std::string> payload) {
    Inference i;
    i.className = "QR";
    i.decodedResult = std::move(payload);
    return i;
}

// In payloads, nullopt means that the delivery carries no list at all, which is a different
// outcome from an empty list.
struct EmptyOutcomeCase {
    const char* name;
    ScannerMode mode;
    std::vector<std::string> selection;
    std::vector<Inference> batch;
    std::optional<std::vector<std::string>> payloads;
};

// Runs on the frame thread only, as a plain TEST. All cases share one environment, so anything a
// case leaves there reaches the next unless it is cleared.
TEST(EngineEmptyOutcomeTest, EmptyFrameDeliversTheModesList) {
    EngineEnvironment env;
    using List = std::vector<std::string>;
    // Each multi-code mode reports its own store: oneOfMany the selection, batchInventory the
    // decoded texts in order. The entry without text is skipped, so x, nullopt, y gives x, y. The
    // pivotView case fills both stores to show that neither is reported.
    const std::vector<EmptyOutcomeCase> cases = {
        {"qr", ScannerMode::qrCode, {}, {}, std::nullopt},
        {"bar", ScannerMode::barCode, {}, {}, std::nullopt},
        {"both", ScannerMode::qrAndBarCode, {}, {}, std::nullopt},
        {"selectNothingSelected", ScannerMode::oneOfMany, {}, {}, List{}},
        {"selectTwoSelected", ScannerMode::oneOfMany, {"a", "b"}, {}, List{"a", "b"}},
        {"batchEmpty", ScannerMode::batchInventory, {}, {}, List{}},
        {"batchTwoCodes", ScannerMode::batchInventory, {}, {batched("x"), batched(std::nullopt), batched("y")},
         List{"x", "y"}},
        {"centre", ScannerMode::pivotView, {"a"}, {batched("x")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!hasFixture("detector_none.tflite") || !env.installDetector("detector_none.tflite"))
            GTEST_SKIP() << "missing fixture detector_none.tflite";
        auto manager = env.makeManager<ProbeManager>(c.mode);
        manager->seedSelection(c.selection);
        manager->seedBatch(c.batch);
        // Clears the deliveries of earlier cases; the check for exactly one delivery relies on it.
        env.delegate->clear();
        feedOnFrameThread(*manager, {makeSolidFrame(320, 240)});
        const auto deliveries = env.delegate->deliveries();
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].payload, "");
        EXPECT_EQ(deliveries[0].scannerMode, c.mode);
        EXPECT_EQ(deliveries[0].payloads, c.payloads);
        EXPECT_EQ(deliveries[0].image, nullptr);
        EXPECT_TRUE(manager->multiCalls.empty());
    }
}

// Removing the delegate may only remove the deliveries. Five frames from 0 still run 1, 2, 3, 4,
// 0, with one automatic request and five touch requests.
TEST_P(EngineDispatchTest, WithoutDelegateStateAndZoomBehaveTheSame) {
    MANAGER_WITH(manager, "detector_none.tflite", ScannerMode::qrCode);
    manager->setDelegate(nullptr);
    changeSettings([](CoreSettings& s) {
        s.noDetectionCount = 0;
        s.isAutoZoomEnabled = true;
        s.isTouchToZoomEnabled = true;
    });
    feed(*manager, 5);
    EXPECT_EQ(settings().noDetectionCount, 0);
    EXPECT_EQ(manager->zoomRequests(CoreZoom::autoZoom), 1u);
    EXPECT_EQ(manager->zoomRequests(CoreZoom::touchToZoom), 5u);
    EXPECT_EQ(settings().zoomSettings->detectionState, TirnavelCore::DetectionMode::none);
    EXPECT_EQ(env.delegate->size(), 0u);
}

// Without a preview size the frame ends before anything is logged, counted or stored, so even the
// original buffer image stays null.
TEST_P(EngineDispatchTest, FrameBeforePreviewSizeIsKnownHasNoEffect) {
    MANAGER_WITH(manager, "detector_none.tflite", ScannerMode::qrCode);
    manager->setPreviewSize(std::nullopt);
    const auto before = settings();
    feed(*manager, 2);
    EXPECT_TRUE(env.log.lines().empty());
    EXPECT_EQ(settings().noDetectionCount, before.noDetectionCount);
    EXPECT_EQ(env.delegate->size(), 0u);
    EXPECT_EQ(manager->originalBufferImage(), nullptr);
}

// Takes the settings away piece by piece, each step relying on the one before, to show how far a
// frame gets. The order matters, because changeSettings can no longer act once the record is gone.
TEST_P(EngineDispatchTest, MissingSettingsEndTheFrameWhereTheyAreNeeded) {
    MANAGER_WITH(manager, "detector_none.tflite", ScannerMode::qrCode);
    const auto redraws = manager->overlayView()->displayRequests();

    // No zoom state: the count still goes up, then the frame ends.
    changeSettings([](CoreSettings& s) {
        s.noDetectionCount = 1;
        s.isAutoZoomEnabled = true;
        s.zoomSettings.reset();
    });
    feed(*manager);
    // The count goes from 1 to 2 although the frame is not completed: it is written before the
    // zoom state is needed.
    EXPECT_EQ(settings().noDetectionCount, 2);

    // No count: the frame ends at once.
    changeSettings([](CoreSettings& s) { s.noDetectionCount.reset(); });
    feed(*manager);

    // No record at all.
    TNManager::shared().withSettings([](std::optional<CoreSettings>& s) { s.reset(); });
    feed(*manager);
    EXPECT_EQ(env.delegate->size(), 0u);
    EXPECT_EQ(manager->zoomRequests(CoreZoom::autoZoom), 0u);
    EXPECT_EQ(manager->overlayView()->displayRequests(), redraws);

    // A frame with detections ends right after its log line.
    ASSERT_TRUE(switchDetector(*manager, "detector_qr_bar.tflite"));
    feed(*manager);
    EXPECT_EQ(env.log.count("FRAMES: Inferences available"), 1u);
    EXPECT_TRUE(manager->singleCalls.empty());
}

// Location and mode are read when each frame is handled, not when the manager is made. Changing
// both between two frames must show in the second delivery and leave the first as it was.
TEST_P(EngineDispatchTest, DeliveryCarriesTheLocationAtThatMoment) {
    if (!hasFixture("detector_none.tflite") || !env.installDetector("detector_none.tflite"))
        GTEST_SKIP() << "missing fixture";
    auto manager = env.makeManager<ProbeManager>(ScannerMode::barCode, CGSize{400, 800}, /*locationNeed=*/true);
    manager->setLocation(CLLocation{48.1, 11.5});
    feed(*manager);
    manager->setLocation(CLLocation{-33.9, 151.2});
    manager->setScannerType(ScannerMode::qrAndBarCode);
    feed(*manager);
    const auto deliveries = env.delegate->deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].location, (CLLocation{48.1, 11.5}));
    EXPECT_EQ(deliveries[0].scannerMode, ScannerMode::barCode);
    EXPECT_EQ(deliveries[1].location, (CLLocation{-33.9, 151.2}));
    EXPECT_EQ(deliveries[1].scannerMode, ScannerMode::qrAndBarCode);
}

// GoogleTest allows only letters, digits and underscores in these suffixes, so the text from
// PrintTo, with its space, cannot be used here.
INSTANTIATE_TEST_SUITE_P(Threads, EngineDispatchTest, ::testing::Values(Feed::frameThread, Feed::mainThread),
                         [](const auto& info) { return info.param == Feed::frameThread ? "FrameThread" : "MainThread"; });

}  // namespace
