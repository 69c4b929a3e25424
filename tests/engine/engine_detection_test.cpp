// The detection pass: frame formats, the model run, its log lines, the reading of the four outputs and
// the making of the Inference records.
#include "support/EngineFixtures.hpp"

#include "Foundation/TextForm.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace enginetest;
using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::ScannerMode;
using ::testing::ElementsAre;

namespace {

const std::string kInvokeFailed = "Failed to invoke the interpreter with error: ";

// Separates a dropped frame, where calls stays 0, from a completed pass that found nothing, where
// calls is 1 and the result holds an empty list.
struct PassOutcome {
    int calls = 0;
    std::optional<Result> result;
};

// The callback writes into a local by reference, so this helper depends on executeModel calling
// back before it returns. If the pass became asynchronous, the callback would write to a variable
// that no longer exists.
PassOutcome runPass(TirnavelBarCodeManager& manager, const std::shared_ptr<CVPixelBuffer>& frame,
                    CGSize preview = CGSize{400, 800}) {
    PassOutcome outcome;
    manager.executeModel(frame, preview, [&](const std::optional<Result>& result) {
        ++outcome.calls;
        outcome.result = result;
    });
    return outcome;
}

std::vector<std::string> names(const std::vector<Inference>& inferences) {
    std::vector<std::string> out;
    for (const auto& i : inferences) out.push_back(i.className);
    return out;
}

// Each test builds its own environment, installs one fixture model as the detector, sends a solid
// frame through executeModel and then checks the records and the log lines that are left.
class EngineDetectionTest : public ::testing::Test {
protected:
    // A manager over the given fixture detector; skipped when the fixture is not there.
    std::shared_ptr<TirnavelBarCodeManager> managerWith(const std::string& fixture) {
        // A missing fixture and a failed installation both give nullptr, and the caller decides
        // whether that means a skip or a failure.
        if (!hasFixture(fixture)) return nullptr;
        if (!env.installDetector(fixture)) return nullptr;
        auto manager = env.makeManager(ScannerMode::qrAndBarCode);
        // Drops what was logged while the manager was being built, so the message lists in the
        // tests begin with the first line of the pass.
        env.log.clear();
        return manager;
    }
    std::vector<std::string> messages() const { return env.log.messages(); }

    EngineEnvironment env;
};

// A macro because GTEST_SKIP returns from the function it stands in, and inside a helper it would
// leave only the helper. It expands to several statements and declares the variable in the test's
// own scope, so it cannot be the body of an if without braces.
#define MANAGER_WITH(var, fixture)                                              \
    auto var = managerWith(fixture);                                            \
    if (!var) GTEST_SKIP() << "missing fixture " << (fixture)

TEST_F(EngineDetectionTest, FrameRunsThroughModelIntoRecordsWithLogLinesInOrder) {
    MANAGER_WITH(manager, "detector_qr_bar.tflite");
    const auto frame = makeSolidFrame(1920, 1080);
    const auto outcome = runPass(*manager, frame);

    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.result);
    const auto& found = outcome.result->inferences;
    ASSERT_THAT(names(found), ElementsAre("QR", "BAR"));

    // Box (0.25, 0.125, 0.75, 0.5) as QR; (0.375, 0.5625, 0.625, 0.9375) as barcode, 30 wider on the right.
    EXPECT_EQ(found[0].rect, CGRect(240, 270, 720, 540));
    // Box values run top, left, bottom, right. In the 400 by 800 preview that gives x = 0.125 *
    // 400 = 50, y = 0.25 * 800 = 200, width 0.375 * 400 = 150 and height 0.5 * 800 = 400.
    EXPECT_EQ(found[0].boundingRect, CGRect(50, 200, 150, 400));
    EXPECT_EQ(found[1].rect, CGRect(1080, 405, 750, 270));
    // The 30 is added after scaling, in the preview as in the frame: 0.375 * 400 + 30 = 180 here
    // and 0.375 * 1920 + 30 = 750 there. It is not 30 frame pixels converted to the preview.
    EXPECT_EQ(found[1].boundingRect, CGRect(225, 300, 180, 200));
    EXPECT_EQ(found[0].outputImage->size(), (CGSize{720, 540}));
    EXPECT_EQ(found[1].outputImage->size(), (CGSize{750, 270}));
    EXPECT_EQ(*found[0].displayColor, *UIColor::red());
    EXPECT_EQ(*found[1].displayColor, *UIColor::green());
    for (const Inference& inference : found) {
        EXPECT_EQ(inference.confidence, 0.25f) << "the threshold, not the score";
        EXPECT_EQ(inference.previewWidth, 1920) << "the frame's size, not the preview's";
        EXPECT_EQ(inference.previewHeight, 1080);
        EXPECT_EQ(inference.originalImage, nullptr);
        EXPECT_FALSE(inference.decodedResult);
        EXPECT_FALSE(inference.isSelected);
    }

    EXPECT_THAT(messages(), ElementsAre("Start Runmodel", "BEFORE RESIZE", "AFTER RESIZE", "MODEL STARTED",
                                        "BEFORE RGB RESIZE", "AFTER RGB SIZE", "After response",
                                        "PREVIEW SIZE: (400.0, 800.0)", "BEFORE OUTPUT ARRAY",
                                        "Progress completed: (400.0, 800.0)"));
    // The first seven lines belong to running the model and the last three to reading its outputs.
    // A new line in either part moves the limit of 7 below.
    const auto lines = env.log.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].kind, i < 7 ? FUNTIONTYPE::detection : FUNTIONTYPE::outputConversion) << lines[i].message;

    // Frame images: the barcode source is the full frame too.
    ASSERT_TRUE(manager->originalBufferImage());
    EXPECT_EQ(manager->originalBufferImage()->size(), (CGSize{1920, 1080}));
    // Both getters return the same object, so the second one holds the full frame and not the
    // image at the model's input size.
    EXPECT_EQ(manager->resizedBufferImage(), manager->originalBufferImage());

    // Copies the record out, so the checks below run outside the callback. The dereference needs
    // the record to be present.
    const auto debug = TirnavelCore::TNManager::shared().withDebugImages([](auto& record) { return *record; });
    ASSERT_TRUE(debug.resized416Image);
    // The stored image is 448 pixels square, whatever the field's name suggests.
    EXPECT_EQ(debug.resized416Image->size(), (CGSize{448, 448}));
    ASSERT_TRUE(debug.resized416Time);
    EXPECT_FALSE(debug.resized416Time->empty());
    // npos means that no character other than a digit was found. An empty string would give the
    // same answer, which is why emptiness is tested first.
    EXPECT_EQ(debug.resized416Time->find_first_not_of("0123456789"), std::string::npos);
}

struct FormatCase {
    const char* name;
    OSType format;
    bool accepted;
};

// gtest finds this through the type's namespace and prints the short name in messages instead of
// the bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class EngineFrameFormatTest : public EngineDetectionTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EngineFrameFormatTest, OnlyPacked32BitFramesReachTheModel) {
    MANAGER_WITH(manager, "detector_qr_bar.tflite");
    // An earlier frame leaves its images behind.
    ASSERT_EQ(runPass(*manager, makeSolidFrame(64, 48)).calls, 1);
    // The image of the first frame serves as a marker: a getter that still returns it was not
    // updated by the second frame.
    const auto earlier = manager->originalBufferImage();
    env.log.clear();

    const auto outcome = runPass(*manager, makeSolidFrame(320, 240, GetParam().format));
    EXPECT_EQ(outcome.calls, GetParam().accepted ? 1 : 0);
    EXPECT_NE(manager->originalBufferImage(), earlier) << "the new frame's image is kept in every case";
    if (GetParam().accepted) {
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->inferences.size(), 2u);
        EXPECT_EQ(manager->originalBufferImage()->size(), (CGSize{320, 240}));
    } else {
        // A refused format stores the original image and then stops, before the first log line and
        // before the resized image is replaced. The two getters therefore refer to different
        // frames afterwards.
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(manager->resizedBufferImage(), earlier);
    }
}

// The last argument turns the name field into part of the test name, so names have to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Formats, EngineFrameFormatTest,
                         ::testing::Values(FormatCase{"ARGB", kCVPixelFormatType_32ARGB, true},
                                           FormatCase{"BGRA", kCVPixelFormatType_32BGRA, true},
                                           FormatCase{"RGBA", kCVPixelFormatType_32RGBA, true},
                                           FormatCase{"PlanarYUV", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineDetectionTest, ScoreAtThresholdIsDroppedAndNextFloatPasses) {
    MANAGER_WITH(manager, "detector_threshold.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(640, 480));
    ASSERT_TRUE(outcome.result);
    // The comparison is strict: a score equal to the threshold of 0.25 is dropped, and the next
    // larger float is kept.
    EXPECT_THAT(names(outcome.result->inferences), ElementsAre("BAR"));
    EXPECT_EQ(env.log.countPrefix("Progress completed: "), 1u);
}

TEST_F(EngineDetectionTest, NoScoreAboveThresholdGivesEmptyResult) {
    MANAGER_WITH(manager, "detector_none.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(640, 480));
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.result->inferences.empty());
    EXPECT_EQ(env.log.count("BEFORE OUTPUT ARRAY"), 1u);
    // This line is written only once some score has passed, so its absence marks the early return
    // after the score test.
    EXPECT_EQ(env.log.countPrefix("Progress completed: "), 0u);
}

TEST_F(EngineDetectionTest, ZeroCandidatesGiveEmptyResultBeforeScoreTest) {
    MANAGER_WITH(manager, "detector_empty.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(640, 480));
    // Outputs with zero rows are an empty result, not a failed run.
    ASSERT_EQ(outcome.calls, 1) << ::testing::PrintToString(messages());
    EXPECT_TRUE(outcome.result->inferences.empty());
    EXPECT_EQ(env.log.count("PREVIEW SIZE: (400.0, 800.0)"), 1u);
    // The return for zero candidates comes between the preview line and this one, so the scores
    // are not looked at.
    EXPECT_EQ(env.log.count("BEFORE OUTPUT ARRAY"), 0u);
}

TEST_F(EngineDetectionTest, RowsPastTheReportedCountAreNotDetections) {
    MANAGER_WITH(manager, "engine_stale_rows.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(640, 480));
    ASSERT_EQ(outcome.calls, 1);
    // formatResultsNew does not use the count as a bound, so the extra rows must already be cut
    // off when the model's outputs are read.
    EXPECT_THAT(names(outcome.result->inferences), ElementsAre("QR"));
}

TEST_F(EngineDetectionTest, OnlyClassesZeroAndOneMakeRecords) {
    MANAGER_WITH(manager, "detector_classes.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(640, 480));
    ASSERT_TRUE(outcome.result);
    EXPECT_THAT(names(outcome.result->inferences), ElementsAre("QR", "BAR"));
    // The line is written once per frame, not once per record.
    EXPECT_EQ(env.log.countPrefix("Progress completed: "), 1u);
}

TEST_F(EngineDetectionTest, QuantisedInputModelRuns) {
    MANAGER_WITH(manager, "detector_uint8.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(640, 480));
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_THAT(names(outcome.result->inferences), ElementsAre("QR", "BAR"));
}

TEST_F(EngineDetectionTest, RuntimeErrorsEndTheFrameWithTheirDescription) {
    struct Case {
        const char* fixture;
        std::string line;
        // True where only the beginning of the message is compared and the rest is left open.
        bool prefixOnly;
    };
    for (const Case& c : {Case{"detector_wrong_input.tflite", kInvokeFailed + "Provided data count ", true},
                          Case{"detector_two_outputs.tflite",
                               kInvokeFailed + "Invalid tensor index 2, max index is 1.", false}}) {
        SCOPED_TRACE(c.fixture);
        auto manager = managerWith(c.fixture);
        if (!manager) {
            // Reported as a failure followed by continue, because a skip would leave the test and
            // with it the remaining case.
            ADD_FAILURE() << "missing fixture " << c.fixture;
            continue;
        }
        EXPECT_EQ(runPass(*manager, makeSolidFrame(640, 480)).calls, 0);
        EXPECT_EQ(c.prefixOnly ? env.log.countPrefix(c.line) : env.log.count(c.line), 1u);
        // This line comes after the outputs have been read. The model with two outputs fails on
        // the third, index 2, and so never gets there.
        EXPECT_EQ(env.log.count("After response"), 0u);
        ASSERT_FALSE(env.log.lines().empty());
        EXPECT_EQ(env.log.lines().back().kind, FUNTIONTYPE::detection);
    }
}

TEST_F(EngineDetectionTest, WithoutInterpreterFrameEndsAfterConversion) {
    // 600 equal bytes are not a model. The manager is still built, only without an interpreter.
    ASSERT_TRUE(env.installDetectorBytes(Data(600, 0x5A)));
    auto manager = env.makeManager(ScannerMode::qrCode);
    ASSERT_FALSE(manager->hasInterpreter());
    env.log.clear();

    EXPECT_EQ(runPass(*manager, makeSolidFrame(640, 480)).calls, 0);
    // The pass converts the frame and then stops without an error line and without calling back,
    // so a missing interpreter shows only in where the log ends.
    EXPECT_THAT(messages(), ElementsAre("Start Runmodel", "BEFORE RESIZE", "AFTER RESIZE", "MODEL STARTED",
                                        "BEFORE RGB RESIZE", "AFTER RGB SIZE"));
}

TEST_F(EngineDetectionTest, UnallocatedInterpreterFailsAtInputLookup) {
    MANAGER_WITH(manager, "engine_unknown_op.tflite");
    // Here an interpreter exists but its tensors are not allocated. The failure therefore comes
    // earlier than without an interpreter, before the RGB conversion is logged.
    ASSERT_TRUE(manager->hasInterpreter());
    EXPECT_EQ(runPass(*manager, makeSolidFrame(640, 480)).calls, 0);
    EXPECT_THAT(messages(), ElementsAre("Start Runmodel", "BEFORE RESIZE", "AFTER RESIZE", "MODEL STARTED",
                                        kInvokeFailed + "Must call allocateTensors()."));
}

TEST_F(EngineDetectionTest, MissingDebugRecordEndsFrameAfterResize) {
    MANAGER_WITH(manager, "detector_qr_bar.tflite");
    TirnavelCore::TNManager::shared().withDebugImages([](auto& record) { record.reset(); });
    EXPECT_EQ(runPass(*manager, makeSolidFrame(640, 480)).calls, 0);
    // The debug record is needed between these two resize steps. Without it the frame ends there,
    // after the resized image has already been stored.
    EXPECT_THAT(messages(), ElementsAre("Start Runmodel", "BEFORE RESIZE"));
    EXPECT_TRUE(manager->resizedBufferImage());
}

TEST_F(EngineDetectionTest, ScoreListLongerThanBoxesDropsFrame) {
    MANAGER_WITH(manager, "engine_long_scores.tflite");
    EXPECT_EQ(runPass(*manager, makeSolidFrame(640, 480)).calls, 0);
    EXPECT_EQ(env.log.count("After response"), 1u);
    // The frame is dropped after the model has answered but before formatting starts.
    // formatResultsNew itself tolerates lists of unequal length, so the refusal happens ahead of
    // it.
    EXPECT_EQ(env.log.countPrefix("PREVIEW SIZE: "), 0u);
}

TEST_F(EngineDetectionTest, PortraitFrameScalesBothKindsToFrameAndPreview) {
    MANAGER_WITH(manager, "engine_same_box.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(1080, 1920), CGSize{400, 800});
    ASSERT_TRUE(outcome.result);
    const auto& found = outcome.result->inferences;
    ASSERT_THAT(names(found), ElementsAre("QR", "BAR"));
    EXPECT_EQ(found[0].rect, CGRect(135, 480, 405, 960));
    EXPECT_EQ(found[0].boundingRect, CGRect(50, 200, 150, 400));
    // The same box for both kinds in a 1080 by 1920 frame: x is 0.125 * 1080 = 135, y is 0.25 *
    // 1920 = 480, and the width of 405 becomes 435 with the 30 added for barcodes.
    EXPECT_EQ(found[1].rect, CGRect(135, 480, 435, 960));
    EXPECT_EQ(found[1].boundingRect, CGRect(50, 200, 180, 400));
    EXPECT_EQ(found[1].outputImage->size(), (CGSize{435, 960}));
    EXPECT_EQ(found[0].previewWidth, 1080);
    EXPECT_EQ(found[0].previewHeight, 1920);
}

TEST_F(EngineDetectionTest, BoxesPastTheEdgesAreNotClipped) {
    MANAGER_WITH(manager, "detector_unclipped.tflite");
    const auto outcome = runPass(*manager, makeSolidFrame(1600, 800));
    ASSERT_TRUE(outcome.result);
    const auto& found = outcome.result->inferences;
    ASSERT_THAT(names(found), ElementsAre("QR", "BAR"));
    // Rectangles keep their negative origin and full size, so code that uses rect must not assume
    // that it lies inside the frame or matches the size of outputImage.
    EXPECT_EQ(found[0].rect, CGRect(-100, -100, 700, 300));
    EXPECT_EQ(found[1].rect, CGRect(1200, 400, 630, 200));
    // The crops hold what lies inside the frame.
    EXPECT_EQ(found[0].outputImage->size(), (CGSize{600, 200}));
    // The frame is 1600 wide and the region starts at 1200, which leaves 400 of its 630 pixels.
    // For the QR region, 700 wide from -100, 600 remain.
    EXPECT_EQ(found[1].outputImage->size(), (CGSize{400, 200}));
}

TEST_F(EngineDetectionTest, HostileFramesDoNotReachTheModel) {
    MANAGER_WITH(manager, "detector_qr_bar.tflite");
    // A null frame ends before the first log line and without a callback.
    EXPECT_EQ(runPass(*manager, nullptr).calls, 0);
    EXPECT_TRUE(messages().empty());
    // The smallest frame still runs: the resize brings it to the model's size.
    EXPECT_EQ(runPass(*manager, makeSolidFrame(1, 1)).calls, 1);
}

// formatResultsNew on its own, over the image of a 1080 x 1920 frame.
class EngineFormatResultsTest : public EngineDetectionTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.installDetectorBytes(Data(600, 0x5A)));  // no detector needed
        manager = env.makeManager(ScannerMode::qrAndBarCode);
        // Run only for its side effect. Without an interpreter it never calls back, but it stores
        // the frame's image, and that is what formatResultsNew cuts the crops from.
        runPass(*manager, makeSolidFrame(1080, 1920));
        ASSERT_TRUE(manager->originalBufferImage());
        env.log.clear();
    }
    std::vector<Inference> format(const std::vector<BoundingBox>& boxes, const std::vector<OutScore>& scores,
                                  const std::vector<DetectedBoxType>& classes, std::int64_t count) {
        // The frame's width and height come before the preview size and match the stored image.
        // They scale rect, and the preview size scales boundingRect.
        return manager->formatResultsNew(boxes, scores, classes, count, 1080, 1920, CGSize{400, 800});
    }
    std::shared_ptr<TirnavelBarCodeManager> manager;
};

// Top, left, bottom, right. The values are exact in binary, so the rectangles can be compared
// without a tolerance.
const BoundingBox kBox{0.25f, 0.125f, 0.75f, 0.5f};

TEST_F(EngineFormatResultsTest, RectanglesForEachKind) {
    const auto found = format({kBox, kBox}, {{0.99f}, {0.3f}}, {{0}, {1}}, 2);
    ASSERT_THAT(names(found), ElementsAre("QR", "BAR"));
    EXPECT_EQ(found[0].rect, CGRect(135, 480, 405, 960));
    EXPECT_EQ(found[0].boundingRect, CGRect(50, 200, 150, 400));
    EXPECT_EQ(found[1].rect, CGRect(135, 480, 435, 960));
    EXPECT_EQ(found[1].boundingRect, CGRect(50, 200, 180, 400));
    EXPECT_EQ(found[0].outputImage->size(), (CGSize{405, 960}));
    EXPECT_EQ(found[0].confidence, 0.25f);
    EXPECT_EQ(found[1].confidence, 0.25f);
}

TEST_F(EngineFormatResultsTest, ScoreTest) {
    struct Case {
        float score;
        bool kept;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // nextafter gives the smallest float above 0.25, about 0.25000003. NaN is dropped because
    // comparing it with the threshold is false, while infinity compares as greater and is kept.
    for (const Case& c : {Case{0.25f, false}, Case{std::nextafter(0.25f, 1.0f), true}, Case{0.0f, false},
                          Case{nan, false}, Case{std::numeric_limits<float>::infinity(), true},
                          Case{-1.0f, false}}) {
        SCOPED_TRACE(c.score);
        EXPECT_EQ(format({kBox}, {{c.score}}, {{0}}, 1).size(), c.kept ? 1u : 0u);
    }
}

TEST_F(EngineFormatResultsTest, ZeroCountIgnoresScoresAboveThreshold) {
    EXPECT_TRUE(format({kBox}, {{0.9f}}, {{0}}, 0).empty());
    // The list ends after the preview line although the score would pass: the count is tested
    // first.
    EXPECT_THAT(messages(), ElementsAre("PREVIEW SIZE: (400.0, 800.0)"));
}

TEST_F(EngineFormatResultsTest, CountOnlyGuardsAgainstZero) {
    // The count is not a bound: all three candidates are read.
    EXPECT_EQ(format({kBox, kBox, kBox}, {{0.9f}, {0.9f}, {0.9f}}, {{0}, {0}, {1}}, 1).size(), 3u);
    env.log.clear();
    // Twenty-five scores below the threshold, so the loop over candidates is never entered and no
    // progress line appears.
    const std::vector<OutScore> low(25, OutScore{0.1f});
    EXPECT_TRUE(format(std::vector<BoundingBox>(25, kBox), low, std::vector<DetectedBoxType>(25, {0}), 25).empty());
    EXPECT_THAT(messages(), ElementsAre("PREVIEW SIZE: (400.0, 800.0)", "BEFORE OUTPUT ARRAY"));
}

TEST_F(EngineFormatResultsTest, ClassesZeroTwoOneKeepOrderAndSkipUnknown) {
    const auto found = format({kBox, kBox, kBox}, {{0.9f}, {0.8f}, {0.7f}}, {{0}, {2}, {1}}, 3);
    EXPECT_THAT(names(found), ElementsAre("QR", "BAR"));
    EXPECT_EQ(env.log.countPrefix("Progress completed: "), 1u);
    // Only unknown classes: nothing made, but the scores passed.
    env.log.clear();
    EXPECT_TRUE(format({kBox}, {{0.9f}}, {{2}}, 1).empty());
    EXPECT_EQ(env.log.countPrefix("Progress completed: "), 1u);
}

TEST_F(EngineFormatResultsTest, ListsShorterThanScoresAreReadOnlyWhereTheyHoldEntries) {
    const std::vector<OutScore> scores{{0.9f}, {0.9f}, {0.9f}, {0.9f}};
    // Four scores but two boxes give two records. The shortest of the three lists decides how many
    // are made, and in the next call the single class does so.
    EXPECT_EQ(format({kBox, kBox}, scores, {{0}, {1}, {0}, {1}}, 4).size(), 2u);
    EXPECT_EQ(format({kBox, kBox, kBox, kBox}, scores, {{1}}, 4).size(), 1u);
    EXPECT_TRUE(format({}, scores, {}, 4).empty());
}

TEST_F(EngineFormatResultsTest, RegionThatCannotBeCutStillMakesRecordWithEmptyImage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The four regions lie past the lower right corner, have no area, contain NaN, and lie wholly
    // above and to the left of the frame.
    for (const BoundingBox& box : {BoundingBox{1.5f, 1.5f, 2.0f, 2.0f}, BoundingBox{0.5f, 0.5f, 0.5f, 0.5f},
                                   BoundingBox{nan, 0.1f, 0.5f, 0.5f}, BoundingBox{-3.0f, -3.0f, -2.0f, -2.0f}}) {
        const auto found = format({box}, {{0.9f}}, {{0}}, 1);
        ASSERT_EQ(found.size(), 1u);
        // The image object exists even when nothing could be cut. It has zero size and no bitmap,
        // so later steps must test the size and not the pointer.
        ASSERT_TRUE(found[0].outputImage);
        EXPECT_EQ(found[0].outputImage->size(), (CGSize{0, 0}));
        EXPECT_FALSE(found[0].outputImage->cgImage());
    }
}

// Uses TEST without the fixture because the fixture's SetUp sends a frame through the manager, and
// this case needs one that has seen none.
TEST(EngineFormatResultsFreshTest, BeforeAnyFrameRecordsHaveEmptyRegionsAndImages) {
    EngineEnvironment env;
    ASSERT_TRUE(env.installDetectorBytes(Data(600, 0x5A)));
    auto manager = env.makeManager(ScannerMode::qrCode);
    const auto found = manager->formatResultsNew({kBox}, {{0.9f}}, {{0}}, 1, 0, 0, CGSize{400, 800});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rect, CGRect(0, 0, 0, 0));
    // The preview rectangle depends only on the box and the preview size, so it is complete even
    // when the frame's size is zero.
    EXPECT_EQ(found[0].boundingRect, CGRect(50, 200, 150, 400));
    EXPECT_EQ(found[0].outputImage->size(), (CGSize{0, 0}));
}

}  // namespace
