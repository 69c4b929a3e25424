/*
 * Exercises TirnavelHelper from its shared instance and initial field values through zoom presets,
 * the debug log line, beep lookup, cropping and photo-album saving. Presets and crops run from
 * tables: a row supplies the input and the expected outcome, and one parameterized test body
 * checks it. Log checks go through captured(), which turns standard output into a string to match.
 * Crop checks use an image whose pixels encode their own coordinates, so a result shows where it
 * was cut. The main bundle's directory and the album directory are set outside any helper
 * instance, so the tests that set them also clear them.
 */
#include "CoreImage/CoreImage.hpp"
#include "Foundation/Bundle.hpp"
#include "SourceFiles/Helper/TirnavelHelper.hpp"
#include "engine/EngineImageHelpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <opencv2/imgcodecs.hpp>
// GCC 12 warns falsely inside libstdc++'s <regex> under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::OverlayViewApperance;

// The process id keeps parallel test runs apart and the counter keeps calls within one run apart,
// so two calls with the tag "beep" end in -1 and -2. The caller deletes the directory when done.
fs::path freshTempDir(const std::string& tag) {
    static int counter = 0;
    // The counter has no lock, so call this from the test thread only.
    const fs::path dir =
        fs::temp_directory_path() / ("tn-helper-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // A process id can be reused, so a directory left by an earlier run is emptied before use;
    // otherwise tests that count files could start above zero.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Runs the work with standard output redirected and returns what was written. GoogleTest allows
// one capture at a time, so calls must not be nested.
std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStdout();
    work();
    return ::testing::internal::GetCapturedStdout();
}

// ---- The shared instance ----

TEST(TirnavelHelperShared, OneInstanceAcrossThreadsAndIndependentOfNewOnes) {
    // The latch holds the threads until all eight have arrived, so their calls to shared() overlap
    // as closely as possible and can race for the first construction.
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Sized before the threads start, so no reallocation happens and each thread writes its own
    // element without a lock. The joins below make those writes visible to the comparison.
    std::vector<TirnavelHelper*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &TirnavelHelper::shared();
        });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);

    TirnavelHelper own;
    own.enbleDebugMode(true);
    // Changes the separate helper in a field that the last check reads from the shared one; a
    // common settings record would show up there as true.
    own.initialAutoZoomSetup();
    EXPECT_NE(&own, &TirnavelHelper::shared());
    EXPECT_EQ(TirnavelHelper::shared().settings->isAutoZoomEnabled, false);
}

TEST(TirnavelHelperFields, StartAtTheirInitialValues) {
    TirnavelHelper helper;
    ASSERT_TRUE(helper.sequenceHandler());
    // Two calls must give the same handler, so it is kept rather than made anew for each caller.
    EXPECT_EQ(helper.sequenceHandler(), helper.sequenceHandler());
    ASSERT_TRUE(helper.settings);
    EXPECT_EQ(helper.settings->zoomMode, ZoomOptions::normal);
    EXPECT_EQ(helper.settings->noDetectionCount, 5);
    // The field is an optional, and an empty one does not compare equal to false, so this also
    // proves that a value is set.
    EXPECT_EQ(helper.isDebugModeEnabled, false);
    ASSERT_TRUE(helper.results);
    EXPECT_EQ(helper.results->barCodeType, BarCodeType::unknown);
    ASSERT_TRUE(helper.config);
    // The comparison is exact. 1.2 has no exact binary form, so this holds for a double set from
    // the same literal but would fail if the field were narrowed to float.
    EXPECT_EQ(helper.config->lastZoomFactor, 1.2);
    EXPECT_TRUE(helper.resultArray.empty());
}

// ---- Zoom presets ----

// Every field the presets could touch, set away from what any preset writes.
TNSettings disturbedSettings() {
    // Used twice per case, once as the helper's start state and once as the base of the expected
    // state, so it must return the same values on every call.
    TNSettings s;
    s.zoomMode = ZoomOptions::touchToZoom;
    // The arrow needs zoomSettings to be present, so this relies on a default TNSettings already
    // holding one.
    s.zoomSettings->detectionWithDecodeFailedCount = 7;
    s.zoomSettings->currentZoomLevel = 3.5;
    s.zoomSettings->detectionState = DetectionMode::maximumZoom;
    s.isDetectionFoundAndDecodeFailed = true;
    s.noDetectionCount = 42;
    s.isDetectionFound = true;
    s.isAutoZoomEnabled = true;
    s.isTouchToZoomEnabled = true;
    s.enableAutoFlashLight = true;
    s.enableAutoExposure = true;
    return s;
}

// Compares field by field so that a failure names the field. A field added to TNSettings has to be
// added here and in disturbedSettings(), or a preset could change it unnoticed.
void expectSettingsEqual(const TNSettings& a, const TNSettings& b) {
    EXPECT_EQ(a.zoomMode, b.zoomMode);
    // A mismatch leaves this function at once, which keeps the arrow accesses below from reading
    // an absent record. The calling test still goes on.
    ASSERT_EQ(a.zoomSettings.has_value(), b.zoomSettings.has_value());
    if (a.zoomSettings) {
        EXPECT_EQ(a.zoomSettings->detectionWithDecodeFailedCount, b.zoomSettings->detectionWithDecodeFailedCount);
        EXPECT_EQ(a.zoomSettings->currentZoomLevel, b.zoomSettings->currentZoomLevel);
        EXPECT_EQ(a.zoomSettings->detectionState, b.zoomSettings->detectionState);
    }
    EXPECT_EQ(a.isDetectionFoundAndDecodeFailed, b.isDetectionFoundAndDecodeFailed);
    EXPECT_EQ(a.noDetectionCount, b.noDetectionCount);
    EXPECT_EQ(a.isDetectionFound, b.isDetectionFound);
    EXPECT_EQ(a.isAutoZoomEnabled, b.isAutoZoomEnabled);
    EXPECT_EQ(a.isTouchToZoomEnabled, b.isTouchToZoomEnabled);
    EXPECT_EQ(a.enableAutoFlashLight, b.enableAutoFlashLight);
    EXPECT_EQ(a.enableAutoExposure, b.enableAutoExposure);
}

// One row of the preset table. A field that expectedChanges does not mention is thereby expected
// to stay as disturbedSettings() left it.
struct PresetCase {
    const char* name;
    std::function<void(TirnavelHelper&)> apply;
    std::function<void(TNSettings&)> expectedChanges;  // applied to disturbedSettings()
    // Selects the expected lastZoomFactor: 1.2 when the preset resets it, or the 6 stored
    // beforehand when it must be left alone.
    bool touchesConfig;
};

class ZoomPresets : public ::testing::TestWithParam<PresetCase> {};

// Starts the helper and the expected record from equal values, runs the preset on one and the
// listed edits on the other, then compares them. This catches a missing write as well as a write
// to a field outside the list.
TEST_P(ZoomPresets, WriteOnlyTheirFields) {
    TirnavelHelper helper;
    helper.settings = disturbedSettings();
    // Any value other than 1.2 would do; it makes a reset distinguishable from an untouched
    // config.
    helper.config->lastZoomFactor = 6;
    GetParam().apply(helper);

    TNSettings expected = disturbedSettings();
    GetParam().expectedChanges(expected);
    ASSERT_TRUE(helper.settings);
    expectSettingsEqual(*helper.settings, expected);
    EXPECT_EQ(helper.config->lastZoomFactor, GetParam().touchesConfig ? 1.2 : 6);
}

// The row name becomes the last part of the test name, as in
// Helper/ZoomPresets.WriteOnlyTheirFields/resetTouchToZoom. GoogleTest therefore needs the names
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Helper, ZoomPresets,
    ::testing::Values(
        PresetCase{"initalZoomSettingsAuto", [](TirnavelHelper& h) { h.initalZoomSettings(ZoomOptions::autoZoom); },
                   [](TNSettings& s) {
                       s.zoomMode = ZoomOptions::autoZoom;
                       // The level goes from 3.5 to the same 1.2 that the preset stores in
                       // config->lastZoomFactor, so the two agree after a reset.
                       s.zoomSettings->currentZoomLevel = 1.2;
                       s.zoomSettings->detectionWithDecodeFailedCount = 0;
                       s.zoomSettings->detectionState = DetectionMode::none;
                   },
                   true},
        PresetCase{"initalZoomSettingsNormal", [](TirnavelHelper& h) { h.initalZoomSettings(ZoomOptions::normal); },
                   [](TNSettings& s) {
                       // The requested mode is the one difference from the auto row; level,
                       // failure count and detection state are reset whichever mode is passed.
                       s.zoomMode = ZoomOptions::normal;
                       s.zoomSettings->currentZoomLevel = 1.2;
                       s.zoomSettings->detectionWithDecodeFailedCount = 0;
                       s.zoomSettings->detectionState = DetectionMode::none;
                   },
                   true},
        PresetCase{"initialAutoZoomSetup", [](TirnavelHelper& h) { h.initialAutoZoomSetup(); },
                   [](TNSettings& s) {
                       s.isDetectionFound = false;
                       s.isAutoZoomEnabled = true;
                       // Brings the count from 42 back to 5, the value a new helper starts with.
                       s.noDetectionCount = 5;
                       s.isTouchToZoomEnabled = false;
                   },
                   false},
        // Named for touch zoom, yet leaves both switches off.
        PresetCase{"initialTouchToZoomSetup", [](TirnavelHelper& h) { h.initialTouchToZoomSetup(); },
                   [](TNSettings& s) {
                       s.isAutoZoomEnabled = false;
                       s.isTouchToZoomEnabled = false;
                       s.isDetectionFound = false;
                       s.noDetectionCount = 5;
                   },
                   false},
        PresetCase{"resetTouchToZoom", [](TirnavelHelper& h) { h.resetTouchToZoom(); },
                   [](TNSettings& s) {
                       // Clears two flags and no more: noDetectionCount stays at 42 and
                       // isAutoZoomEnabled stays true, which sets this preset apart from
                       // initialTouchToZoomSetup.
                       s.isTouchToZoomEnabled = false;
                       s.isDetectionFound = false;
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZoomPresetsWithAbsentRecords, LeaveAbsentRecordsAbsentAndApplyTheRest) {
    TirnavelHelper helper;
    // With both records gone, the four calls must neither dereference them nor create new ones.
    helper.settings.reset();
    helper.config.reset();
    helper.initalZoomSettings(ZoomOptions::autoZoom);
    helper.initialAutoZoomSetup();
    helper.initialTouchToZoomSetup();
    helper.resetTouchToZoom();
    EXPECT_FALSE(helper.settings);
    EXPECT_FALSE(helper.config);

    // Zoom state absent, settings and config present.
    helper.settings = disturbedSettings();
    helper.settings->zoomSettings.reset();
    // Config was removed above, so it is created again with a factor other than 1.2 to make the
    // reset visible.
    helper.config = TNConfig{};
    helper.config->lastZoomFactor = 9;
    helper.initalZoomSettings(ZoomOptions::touchToZoom);
    // The mode sits directly in the settings, so it is written even though the nested zoom state
    // is missing and must stay missing.
    EXPECT_EQ(helper.settings->zoomMode, ZoomOptions::touchToZoom);
    EXPECT_FALSE(helper.settings->zoomSettings);
    EXPECT_EQ(helper.config->lastZoomFactor, 1.2);

    // Config absent: the settings part still applies.
    helper.settings = disturbedSettings();
    helper.config.reset();
    helper.initalZoomSettings(ZoomOptions::normal);
    EXPECT_EQ(helper.settings->zoomMode, ZoomOptions::normal);
    // The disturbed state was maximumZoom, so seeing none proves that an absent config does not
    // cut the preset short.
    EXPECT_EQ(helper.settings->zoomSettings->detectionState, DetectionMode::none);
}

// ---- Debug log line ----

TEST(TirnavelHelperLog, WritesNothingWhileDebugModeIsOffOrAbsent) {
    // Covers three ways of being off: the initial false, an empty optional, and switched on then
    // off again. An empty optional has to count as off.
    TirnavelHelper helper;
    EXPECT_EQ(captured([&] { helper.print("hello", FUNTIONTYPE::general); }), "");
    helper.isDebugModeEnabled.reset();
    EXPECT_EQ(captured([&] { helper.print("hello", FUNTIONTYPE::general); }), "");
    helper.enbleDebugMode(true);
    helper.enbleDebugMode(false);
    EXPECT_EQ(helper.isDebugModeEnabled, false);
    EXPECT_EQ(captured([&] { helper.print("hello", FUNTIONTYPE::general); }), "");
}

TEST(TirnavelHelperLog, OneLineOfTimeKindAndMessage) {
    TirnavelHelper helper;
    helper.enbleDebugMode(true);
    ASSERT_EQ(helper.isDebugModeEnabled, true);
    const std::string out = captured([&] { helper.print("hello", FUNTIONTYPE::overlay); });
    const std::string kind = TirnavelCore::rawValue(FUNTIONTYPE::overlay);
    // regex_match must consume the whole output, and the dot does not match a newline, so a second
    // line or a missing line end fails. The group captures what stands between the time and the
    // message, to be compared with the raw value of the kind.
    const std::regex line("\\d{4}-\\S+-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{4}: (.*): hello\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    EXPECT_EQ(m[1].str(), kind);
}

// Checks the ranges that the log line test leaves open: its two-digit fields would accept hour 27
// or minute 75, while this pattern stops at 23 and 59.
TEST(TirnavelHelperLog, CurrentMillisFollowsThePattern) {
    TirnavelHelper helper;
    const std::string text = helper.getCurrentMillis();
    // Four-digit year, abbreviated month, two-digit day, 24-hour time with four fraction digits.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\S+-\\d{2} ([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d\\.\\d{4}")))
        << text;
}

// ---- Beep sound ----

TEST(TirnavelHelperBeep, LooksUpTheMainBundleOnEveryCall) {
    TirnavelHelper helper;
    const fs::path dir = freshTempDir("beep");
    Bundle::main().setDirectory(dir);
    // The directory exists but holds no beep.wav, so the lookup must give nothing rather than a
    // path to a missing file.
    EXPECT_FALSE(helper.manageBeepSound());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next lookup. Four bytes are enough because only the path is checked.
    std::ofstream(dir / "beep.wav") << "RIFF";
    const auto path = helper.manageBeepSound();
    // The same helper missed the file a moment ago, so this also shows that the earlier miss was
    // not remembered.
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path), dir / "beep.wav");
    // Only the main bundle counts, not the framework's.
    Bundle::main().setDirectory(std::nullopt);
    // The file still exists on disk here; only the bundle directory has been cleared, which also
    // keeps the setting from reaching later tests.
    EXPECT_FALSE(helper.manageBeepSound());
    fs::remove_all(dir);
}

// ---- Crop ----

// Each pixel names its own position: red x % 256, green y % 256, blue the high bits of both.
std::shared_ptr<UIImage> positionImage(std::size_t width, std::size_t height, double scale = 1) {
    return engine_test::makeImage(width, height, engine_test::kRGBA, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        px[0] = static_cast<std::uint8_t>(x % 256);
        px[1] = static_cast<std::uint8_t>(y % 256);
        // The high four bits hold x / 256 and the low four y / 256, so positions are unique while
        // both coordinates stay below 4096. Pixel (300, 40) becomes red 44, green 40, blue 16.
        px[2] = static_cast<std::uint8_t>((x / 256) * 16 + y / 256);
        // Full opacity keeps the colour bytes equal to the encoded position, since premultiplying
        // by 255 changes nothing.
        px[3] = 255;
    }, scale);
}

// Undoes the encoding of positionImage: red 44 with blue 16 gives x = 44 + 256 * 1 = 300. The
// origin comes from the first pixel and the size from the crop itself, so the crop must hold at
// least one pixel.
CGRect bitmapRectOf(const CGImage& crop) {
    const RGBA8 first = crop.pixel(0, 0);
    const double x = first.r + 256.0 * (first.b / 16), y = first.g + 256.0 * (first.b % 16);
    return CGRect(x, y, static_cast<double>(crop.width()), static_cast<double>(crop.height()));
}

// One crop request with its expected source area. The image size is in pixels, and dividing it by
// the scale gives the points that are compared with the view size.
struct CropCase {
    const char* name;
    std::size_t imageWidth, imageHeight;
    double scale;
    double viewWidth, viewHeight;
    // In view coordinates, before any scaling to the bitmap.
    CGRect rect;
    std::optional<CGRect> expected;  // in bitmap pixels; nothing: no crop
};

class CropImage : public ::testing::TestWithParam<CropCase> {};

// The rows fix the arithmetic. With 1000 pixels at scale 2 the image is 500 points wide; over a
// 250-point view the factor is 2, so x 10 becomes 20 and width 100 becomes 200.
TEST_P(CropImage, ScalesFromViewToBitmap) {
    const auto& c = GetParam();
    TirnavelHelper helper;
    const auto image = positionImage(c.imageWidth, c.imageHeight, c.scale);
    ASSERT_TRUE(image);
    const auto crop = helper.cropImage(image, c.rect, c.viewWidth, c.viewHeight, OverlayViewApperance::standard);
    // Rows without an expected rectangle want a null pointer, not an empty image, and end here
    // because the checks below dereference the crop.
    if (!c.expected) {
        EXPECT_EQ(crop, nullptr);
        return;
    }
    ASSERT_TRUE(crop);
    ASSERT_TRUE(crop->cgImage());
    // The result has scale 1 even when the source had scale 2, so its points and pixels coincide.
    EXPECT_EQ(crop->scale(), 1);
    EXPECT_EQ(crop->imageOrientation(), UIImageOrientation::up);
    EXPECT_EQ(bitmapRectOf(*crop->cgImage()), *c.expected);
}

// Zero and NaN view sizes, a NaN rectangle and a rectangle wholly outside must all give no crop. A
// partial overlap is clipped instead: from x 380, width 50 runs past 400 and leaves 20 columns;
// from y 290, height 50 runs past 300 and leaves 10 rows.
INSTANTIATE_TEST_SUITE_P(
    Helper, CropImage,
    ::testing::Values(
        // rw 2.5 rounds up to 3 for x and down to 2 for the width; rh 2 is used as is.
        CropCase{"FactorRoundedNotProduct", 1000, 600, 1, 400, 300, CGRect(10, 20, 100, 50), CGRect(30, 40, 200, 100)},
        CropCase{"EvenFactorDoubles", 800, 600, 1, 400, 300, CGRect(10, 20, 100, 50), CGRect(20, 40, 200, 100)},
        // rh 1.5 is not rounded: y 22.5 and height 75 cover rows 22 to 97.
        CropCase{"HeightFactorUnrounded", 600, 450, 1, 400, 300, CGRect(10, 15, 100, 50), CGRect(20, 22, 100, 76)},
        // Points, not pixels, set the factor; the rectangle is then taken in bitmap pixels.
        CropCase{"ScaleTwoUsesPoints", 1000, 600, 2, 250, 150, CGRect(10, 20, 100, 50), CGRect(20, 40, 200, 100)},
        // rw 0.75 rounds down to 0: no width, no crop.
        CropCase{"NarrowImageHasNoWidth", 300, 300, 1, 400, 300, CGRect(10, 20, 100, 50), std::nullopt},
        CropCase{"RectOutsideBitmap", 400, 300, 1, 400, 300, CGRect(500, 400, 50, 50), std::nullopt},
        CropCase{"PartlyOutsideIsClipped", 400, 300, 1, 400, 300, CGRect(380, 290, 50, 50), CGRect(380, 290, 20, 10)},
        CropCase{"ZeroViewWidth", 400, 300, 1, 0, 300, CGRect(10, 20, 100, 50), std::nullopt},
        CropCase{"ZeroViewHeight", 400, 300, 1, 400, 0, CGRect(10, 20, 100, 50), std::nullopt},
        CropCase{"NaNView", 400, 300, 1, std::nan(""), 300, CGRect(10, 20, 100, 50), std::nullopt},
        CropCase{"NaNRect", 400, 300, 1, 400, 300, CGRect(std::nan(""), 20, 100, 50), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CropImageCoreImage, ImageWithoutBitmapComesBackWhole) {
    TirnavelHelper helper;
    const auto bitmap = engine_test::makeBitmap(40, 30, engine_test::kRGBA, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        px[0] = static_cast<std::uint8_t>(x);
        px[1] = static_cast<std::uint8_t>(y);
        px[2] = 0;
        px[3] = 255;
    });
    const auto image = UIImage::withCIImage(CIImage::withCGImage(bitmap), 1);
    ASSERT_TRUE(image);
    // Confirms the precondition: an image built from a CIImage has no bitmap of its own, which
    // sends cropImage down the other path.
    ASSERT_FALSE(image->cgImage());
    // A rectangle outside the image and a zero view width each prevent a crop when there is a
    // bitmap. Here neither matters, and all four combinations return the full 40 x 30 image.
    for (const CGRect rect : {CGRect(1, 1, 5, 5), CGRect(500, 500, 5, 5)}) {
        for (const double viewWidth : {40.0, 0.0}) {
            const auto crop = helper.cropImage(image, rect, viewWidth, 30, OverlayViewApperance::none);
            ASSERT_TRUE(crop);
            ASSERT_TRUE(crop->cgImage());
            EXPECT_EQ(crop->cgImage()->width(), 40u);
            EXPECT_EQ(crop->cgImage()->height(), 30u);
            // Red carries x and green carries y, so this detects a vertical flip, which would put
            // 30 - 1 - 9 = 20 in green.
            EXPECT_EQ(crop->cgImage()->pixel(7, 9), (RGBA8{7, 9, 0, 255}));
            EXPECT_EQ(crop->scale(), 1);
        }
    }
}

TEST(CropImageCoreImage, NoBitmapAndNoCoreImageGivesNothing) {
    TirnavelHelper helper;
    // An image with neither source and a null pointer both end in a null result, so callers have
    // one value to check.
    EXPECT_EQ(helper.cropImage(UIImage::empty(), CGRect(0, 0, 1, 1), 10, 10, OverlayViewApperance::standard), nullptr);
    EXPECT_EQ(helper.cropImage(nullptr, CGRect(0, 0, 1, 1), 10, 10, OverlayViewApperance::standard), nullptr);
}

TEST(CropImageAppearance, TakesNoPart) {
    TirnavelHelper helper;
    const auto image = positionImage(200, 100);
    for (auto appearance : {OverlayViewApperance::standard, OverlayViewApperance::corners, OverlayViewApperance::none}) {
        const auto crop = helper.cropImage(image, CGRect(10, 10, 20, 20), 100, 50, appearance);
        ASSERT_TRUE(crop);
        // Both factors are 200 / 100 = 100 / 50 = 2, so origin 10 becomes 20 and size 20 becomes
        // 40, the same for all three appearances.
        EXPECT_EQ(bitmapRectOf(*crop->cgImage()), CGRect(20, 20, 40, 40));
    }
}

// ---- Photo-album save ----

class AlbumHelper : public TirnavelHelper {
public:
    using TirnavelHelper::saveValidImages;
};

// Owns the album directory for one test. The setting is static on TirnavelHelper, so TearDown
// clears it after every test; the test that expects no album depends on that whatever order they
// run in.
class PhotoAlbumSave : public ::testing::Test {
protected:
    void TearDown() override {
        TirnavelHelper::setPhotoAlbumDirectory(std::nullopt);
        // The path stays empty in a test that never calls album(), and then there is nothing to
        // delete.
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // Call it at most once per test, because dir_ remembers a single directory and TearDown
    // removes only that one.
    fs::path album() {
        dir_ = freshTempDir("album");
        TirnavelHelper::setPhotoAlbumDirectory(dir_);
        return dir_;
    }
    // Directory iteration has no defined order, so callers rely on the count, or on the sole entry
    // when there is just one.
    static std::vector<fs::path> files(const fs::path& dir) {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
        return out;
    }
    fs::path dir_;
};

TEST_F(PhotoAlbumSave, WritesAPngAndLogsTheSuccessLine) {
    const fs::path dir = album();
    AlbumHelper helper;
    helper.enbleDebugMode(true);
    const auto image = engine_test::makeImage(3, 2, engine_test::kRGBAStraight, [](std::size_t x, std::size_t y, std::uint8_t* px) {
        px[0] = static_cast<std::uint8_t>(10 * x);
        px[1] = static_cast<std::uint8_t>(20 * y);
        px[2] = 200;
        // Only the first column is translucent, which gives one pixel for the alpha check and
        // leaves the others opaque for an exact colour check.
        px[3] = x == 0 ? 128 : 255;
    });
    const std::string out = captured([&] { helper.saveValidImages(image); });
    // The entire output has to match, so a save logs exactly one line, with the imageSaved kind
    // before the message.
    EXPECT_TRUE(std::regex_match(out, std::regex(".*: " + TirnavelCore::rawValue(FUNTIONTYPE::imageSaved) +
                                                 ": Your image has been saved to your photos\\. 0x0000000000000000\n")))
        << out;

    const auto saved = files(dir);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].extension(), ".png");
    // Reading unchanged keeps the fourth channel; the default mode would convert to three channels
    // and lose the alpha tested below.
    const cv::Mat png = cv::imread(saved[0].string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(png.type(), CV_8UC4);
    ASSERT_EQ(png.cols, 3);
    ASSERT_EQ(png.rows, 2);
    // OpenCV addresses by row then column and stores blue first. Row 1, column 2 has red 10 * 2 =
    // 20, green 20 * 1 = 20 and blue 200, hence (200, 20, 20, 255).
    const auto bgra = png.at<cv::Vec4b>(1, 2);
    EXPECT_EQ(bgra, cv::Vec4b(200, 20, 20, 255));
    EXPECT_EQ(png.at<cv::Vec4b>(0, 0)[3], 128);  // alpha survives

    // A second save takes a new name.
    captured([&] { helper.saveValidImages(image); });
    // Two files after two saves of the same image mean that the first was not overwritten.
    EXPECT_EQ(files(dir).size(), 2u);
}

// Never calls album(), so no directory is set and the save has to fail with a logged reason.
TEST_F(PhotoAlbumSave, WithoutAnAlbumReportsTheFailure) {
    AlbumHelper helper;
    helper.enbleDebugMode(true);
    const std::string out = captured([&] { helper.saveValidImages(engine_test::solidImage(2, 2, 1, 2, 3)); });
    EXPECT_TRUE(std::regex_match(out, std::regex(".*: " + TirnavelCore::rawValue(FUNTIONTYPE::imageSaveFailed) + ": .+\n")))
        << out;
    // The pattern accepts any text after the failure kind, so this rules out the success wording
    // inside it.
    EXPECT_EQ(out.find("saved to your photos"), std::string::npos);
}

TEST_F(PhotoAlbumSave, NothingToSaveDoesNothing) {
    const fs::path dir = album();
    AlbumHelper helper;
    helper.enbleDebugMode(true);
    // Debug mode is on, so empty output means that a null image is skipped without a report, not
    // that logging is off.
    EXPECT_EQ(captured([&] { helper.saveValidImages(nullptr); }), "");
    EXPECT_TRUE(files(dir).empty());
    // An image without a bitmap cannot be written; the failure is reported.
    const std::string out = captured([&] { helper.saveValidImages(UIImage::empty()); });
    EXPECT_NE(out.find(TirnavelCore::rawValue(FUNTIONTYPE::imageSaveFailed)), std::string::npos) << out;
    // The failed write must not leave an empty or partial file behind.
    EXPECT_TRUE(files(dir).empty());
}

TEST_F(PhotoAlbumSave, SavesSilentlyWhileDebugModeIsOff) {
    const fs::path dir = album();
    AlbumHelper helper;
    // Debug mode controls only the log line; the file count below shows that the image is still
    // written.
    EXPECT_EQ(captured([&] { helper.saveValidImages(engine_test::solidImage(2, 2, 1, 2, 3)); }), "");
    EXPECT_EQ(files(dir).size(), 1u);
}

}  // namespace
