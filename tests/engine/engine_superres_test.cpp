// The super-resolution runner: model loading and its failures, input packing, the output stretch, the
// pixel image, the final size and the gamma step, on the real runtime with small fixture models.
#include "SourceFiles/SuperResolution.hpp"

#include "SourceFiles/CplusCompli/OpenCVWrapper.hpp"
#include "support/DecodeFixtures.hpp"
#include "support/EngineFixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using TirnavelCore::FUNTIONTYPE;

namespace {

constexpr const char* kModelName = "Sensifai_SuperResolution_TFLite";

// Keeps only messages of the super-resolution kind, in logging order, so tests can compare whole
// sequences.
std::vector<std::string> superResolutionLines(const enginetest::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.kind == FUNTIONTYPE::superResolution) out.push_back(line.message);
    return out;
}

// Matches a whole line, not a part of one. Lines that carry measured values need a prefix or
// substring check instead.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A grey test card: black, mid grey and white bands, so the stretch has a real range to work on.
std::shared_ptr<UIImage> testCard(int width, int height, double scale = 1) {
    // The card starts white, so columns left over by the integer division stay white: a width of
    // 100 gives bands of 33, 33 and 34. Below a width of 3 the bands are empty and the whole card
    // is white.
    cv::Mat grey(height, width, CV_8UC1, cv::Scalar(255));
    grey(cv::Rect(0, 0, width / 3, height)).setTo(0);
    grey(cv::Rect(width / 3, 0, width / 3, height)).setTo(128);
    return decodetest::imageFromGrey(grey, scale);
}

// Runs the whole conversion against a model placed in the environment's resources. A run can be
// judged in three ways: the returned image, the text on standard output, which carries load and
// interpreter failures, and the log, which shows how far the run got. Some failures return null
// with nothing on standard output, so the last log line is then the only sign of where it stopped.
class SuperResolutionRun : public ::testing::Test {
protected:
    void install(const std::string& fixtureName) {
        if (!decodetest::hasFixture(fixtureName)) GTEST_SKIP() << "fixture " << fixtureName << " not built yet";
        ASSERT_TRUE(decodetest::installSuperResolutionModel(env.resources(), fixtureName));
    }
    // Runs the shared runner while capturing what it writes to standard output.
    std::shared_ptr<UIImage> run(const std::shared_ptr<UIImage>& input, SuperResolution& runner = SuperResolution::shared()) {
        ::testing::internal::CaptureStdout();
        auto result = runner.convertImgToSRImg(input);
        // This also ends the capture. Only one capture of standard output can be open at a time,
        // so each run has to close its own before the next starts.
        written = ::testing::internal::GetCapturedStdout();
        return result;
    }

    enginetest::EngineEnvironment env;
    // Overwritten by each run, so it must be checked before the next call.
    std::string written;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The building blocks of the run.

TEST(SuperResolutionBuildingBlocks, ModelInfoNamesTheBundledModel) {
    EXPECT_EQ(SRInfo::modelInfo().name, kModelName);
    EXPECT_EQ(SRInfo::modelInfo().model_extension, "tflite");
}

TEST(SuperResolutionBuildingBlocks, SharedInstanceIsMadeOnceAcrossThreads) {
    std::vector<const SuperResolution*> seen(8);
    std::vector<std::thread> threads;
    // The vector already has its full size and each thread writes only its own slot, so no lock is
    // needed. Reading starts after the joins.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &SuperResolution::shared(); });
    for (auto& t : threads) t.join();
    // Eight equal addresses collapse to one set entry; a second instance would make it two.
    EXPECT_EQ(std::set<const SuperResolution*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen.front(), &SuperResolution::shared());
}

TEST(SuperResolutionBuildingBlocks, IntervalMappingIsLinearAndHitsBothEnds) {
    SuperResolution runner;
    // The middle value is (1 + 3) / 8 * 255 = 127.5.
    EXPECT_THAT(runner.intervalMapping({-3, 1, 5}, -3, 5, 0, 255), ElementsAre(0.0f, 127.5f, 255.0f));
    EXPECT_THAT(runner.intervalMapping({}, -3, 5, 0, 255), IsEmpty());
    // The ends land exactly on 0 and 255 for awkward ranges too, so truncation never loses the top value.
    struct Range { float from, to; };
    // The ranges cover rounding, very small spans and very large ones. The last span is 2.4e38,
    // and multiplying that by 255 in float before dividing would overflow to infinity.
    for (const Range r : {Range{-127.5f, 127.5f}, Range{0.1f, 0.3f}, Range{-1e-3f, 7e5f}, Range{1e-30f, 2e-30f},
                          Range{-3.4e38f, -1e38f}}) {
        const auto mapped = runner.intervalMapping({r.from, r.to}, r.from, r.to, 0, 255);
        // Exact comparison is intended: a top value of 254.99998 would become 254 once it is cut
        // to a byte.
        EXPECT_EQ(mapped[0], 0.0f) << r.from << ".." << r.to;
        EXPECT_EQ(mapped[1], 255.0f) << r.from << ".." << r.to;
    }
    // Order and length are kept; values outside the source range map outside the target range.
    EXPECT_THAT(runner.intervalMapping({10, 0, 20}, 0, 10, 100, 200), ElementsAre(200.0f, 100.0f, 300.0f));
}

TEST(SuperResolutionBuildingBlocks, PackerTakesBytesOneToThreeMinusHalfOfTheRange) {
    // 512 x 512 pixels, each (7, 0, 128, 255) except pixel (row 1, column 2).
    Data bitmap(512 * 512 * 4);
    for (std::size_t p = 0; p < 512 * 512; ++p) {
        bitmap[4 * p] = 7;
        bitmap[4 * p + 1] = 0;
        bitmap[4 * p + 2] = 128;
        bitmap[4 * p + 3] = 255;
    }
    // Byte offset of the marked pixel: (512 + 2) * 4 = 2056.
    const std::size_t marked = (1 * 512 + 2) * 4;
    bitmap[marked + 1] = 10, bitmap[marked + 2] = 20, bitmap[marked + 3] = 30;

    const Data packed = OpenCVWrapper().processedData(512, bitmap);
    // 512 x 512 pixels with three 4-byte floats each make 3145728 bytes.
    ASSERT_EQ(packed.size(), 3145728u);
    std::vector<float> values(packed.size() / 4);
    std::memcpy(values.data(), packed.data(), packed.size());
    // The first byte, 7, is dropped. The others become 0 - 127.5, 128 - 127.5 and 255 - 127.5.
    EXPECT_THAT(std::vector<float>(values.begin(), values.begin() + 3), ElementsAre(-127.5f, 0.5f, 127.5f));
    // The output has three floats per pixel against four bytes in the input, so the same pixel now
    // starts at float 514 * 3 = 1542.
    const std::size_t at = (1 * 512 + 2) * 3;
    EXPECT_THAT(std::vector<float>(values.begin() + at, values.begin() + at + 3), ElementsAre(-117.5f, -107.5f, -97.5f));
    // The last pixel shows that the packing reaches the end of the buffer.
    EXPECT_THAT(std::vector<float>(values.end() - 3, values.end()), ElementsAre(-127.5f, 0.5f, 127.5f));
}

TEST(SuperResolutionBuildingBlocks, PackerStepsRowsByTheGivenWidth) {
    // A 600-pixel-wide bitmap: only its first 512 columns of the first 512 rows are read.
    const std::int64_t width = 600;
    Data bitmap(std::size_t(width) * 512 * 4, 0);
    // Each row carries its own number in column 0, so a wrong row step shows up as a wrong value.
    // The 255 in column 512 would show a read one column too far.
    for (std::int64_t row = 0; row < 512; ++row) {
        bitmap[std::size_t(row * width + 0) * 4 + 1] = std::uint8_t(row % 256);  // red of column 0
        bitmap[std::size_t(row * width + 512) * 4 + 1] = 255;                   // column 512: never read
    }
    const Data packed = OpenCVWrapper().processedData(width, bitmap);
    ASSERT_EQ(packed.size(), 3145728u);
    for (int row : {0, 1, 300, 511}) {
        float red, nextRed;
        // An output row takes 512 * 12 = 6144 bytes whatever the input width is. Row 300 holds 300
        // % 256 = 44, which packs to -83.5.
        std::memcpy(&red, packed.data() + std::size_t(row) * 512 * 12, 4);
        // Column 511 is the last one taken and was left at 0, hence -127.5. Its neighbour would
        // give 127.5.
        std::memcpy(&nextRed, packed.data() + (std::size_t(row) * 512 + 511) * 12, 4);
        EXPECT_EQ(red, float(row % 256) - 127.5f) << "row " << row;
        EXPECT_EQ(nextRed, -127.5f) << "row " << row;
    }
}

TEST(SuperResolutionBuildingBlocks, PackerRefusesBitmapsItWouldReadPast) {
    const OpenCVWrapper packer;
    const Data exact(512 * 512 * 4, 1);
    // 1048576 bytes is the smallest bitmap accepted at width 512; the next case has one byte less.
    EXPECT_EQ(packer.processedData(512, exact).size(), 3145728u);
    const Data shortByOne(512 * 512 * 4 - 1, 1);
    EXPECT_THAT(packer.processedData(512, shortByOne), IsEmpty());
    // At width 600 the last pixel read ends at byte (511 * 600 + 512) * 4 = 1228448, beyond the
    // 1048576 available.
    EXPECT_THAT(packer.processedData(600, exact), IsEmpty());  // a wider stride walks off the end
    EXPECT_THAT(packer.processedData(0, exact), IsEmpty());
    EXPECT_THAT(packer.processedData(-512, exact), IsEmpty());
    // Multiplying this width by the row count overflows 64 bits, so the size check must refuse it
    // before a wrapped product can look small enough.
    EXPECT_THAT(packer.processedData(std::numeric_limits<std::int64_t>::max(), exact), IsEmpty());
    EXPECT_THAT(packer.processedData(512, {}), IsEmpty());
}

TEST(SuperResolutionBuildingBlocks, ARGBBitmapBecomesAStraightAlphaImageAtScaleOne) {
    // Each entry lists alpha first, then red, green and blue. The pixels run row by row, three to
    // a row.
    const std::vector<PixelData> pixels{{255, 10, 20, 30}, {128, 200, 100, 50}, {0, 1, 2, 3},
                                        {255, 255, 255, 255}, {255, 0, 0, 0}, {64, 255, 0, 128}};
    const auto image = imageFromARGB32Bitmap(pixels, 3, 2);
    ASSERT_TRUE(image && image->cgImage());
    EXPECT_EQ(image->scale(), 1.0);
    EXPECT_EQ(image->size(), (CGSize{3, 2}));
    const auto& cg = *image->cgImage();
    EXPECT_EQ(cg.bitmapInfo().alpha, CGImageAlphaInfo::first);
    EXPECT_EQ(cg.pixel(0, 0), (RGBA8{10, 20, 30, 255}));
    EXPECT_EQ(cg.pixel(1, 0), (RGBA8{200, 100, 50, 128}));  // colours are not divided by alpha
    // Column 2 of row 1 is entry 1 * 3 + 2 = 5, the last in the list.
    EXPECT_EQ(cg.pixel(2, 1), (RGBA8{255, 0, 128, 64}));
    // The image's bytes are the pixel list's bytes.
    ASSERT_EQ(cg.dataProvider()->bytes().size(), 24u);
    // Six pixels in 24 bytes means that a PixelData is exactly four bytes in the order listed,
    // with no padding.
    EXPECT_EQ(std::memcmp(cg.dataProvider()->bytes().data(), pixels.data(), 24), 0);
}

TEST(SuperResolutionBuildingBlocks, ARGBBitmapWithWrongCountsGivesNothing) {
    struct Case { std::size_t pixels; std::int64_t width, height; };
    // The count must equal width times height, so too many pixels are refused as well as too few.
    // Some cases need more than that: -2 * -2 matches the 4 pixels and 0 * 0 matches none, yet
    // both are refused, and the last product overflows 64 bits.
    for (const Case c : {Case{6, 3, 3}, Case{6, 2, 2}, Case{0, 0, 0}, Case{4, -2, -2}, Case{4, 4, 0},
                         Case{1, std::numeric_limits<std::int64_t>::max(), 2}}) {
        ::testing::internal::CaptureStdout();
        const auto image = imageFromARGB32Bitmap(std::vector<PixelData>(c.pixels, PixelData{255, 1, 2, 3}), c.width,
                                                 c.height);
        const std::string written = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(image, nullptr) << c.pixels << " pixels, " << c.width << " x " << c.height;
        EXPECT_EQ(written, "fail in image convert\n");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Runs that give nothing.

TEST_F(SuperResolutionRun, MissingModelWritesOneLineAndLogsOnlyTheStart) {
    // No model is installed here, so the run stops at the file lookup.
    EXPECT_EQ(run(testCard(90, 60)), nullptr);
    EXPECT_EQ(written, "Failed to load the model file with name: Sensifai_SuperResolution_TFLite.\n");
    // The interpreter line is absent because it is logged only once the model file has been found.
    EXPECT_THAT(superResolutionLines(env.log), ElementsAre("SR Started"));
}

TEST_F(SuperResolutionRun, UnloadableModelsWriteTheRuntimeDescription) {
    struct Case { const char* what; std::string bytes; };
    // The header case passes its length of 8 because the bytes contain zeros; without it the
    // string would end at the first one.
    for (const Case& c : {Case{"empty file", ""}, Case{"text", "not a model at all"},
                          Case{"flatbuffer header only", std::string("\x18\x00\x00\x00TFL3", 8)}}) {
        ASSERT_TRUE(decodetest::installSuperResolutionBytes(env.resources(), c.bytes));
        // Cleared for each case, since the comparison below expects the lines of a single run.
        env.log.clear();
        EXPECT_EQ(run(testCard(90, 60)), nullptr) << c.what;
        EXPECT_EQ(written, "Failed to invoke the interpreter with error: Failed to load the given model.\n") << c.what;
        // The file was found, so the interpreter line appears, but loading fails before the
        // picture is resized.
        EXPECT_THAT(superResolutionLines(env.log), ElementsAre("SR Started", "Model Interpreter started")) << c.what;
    }
}

TEST_F(SuperResolutionRun, GarbageFixtureIsRefusedByTheLoader) {
    install("garbage.tflite");
    EXPECT_EQ(run(testCard(90, 60)), nullptr);
    EXPECT_EQ(written, "Failed to invoke the interpreter with error: Failed to load the given model.\n");
}

TEST_F(SuperResolutionRun, WrongInputSizeIsReportedAndTheModelDoesNotRun) {
    install("sr_wrong_input.tflite");
    // The model expects 256 * 256 * 3 * 4 = 786432 bytes, while the packer makes 3145728 whatever
    // the model.
    EXPECT_EQ(run(testCard(90, 60)), nullptr);
    // 256 x 256 x 3 floats.
    EXPECT_EQ(written,
              "Failed to invoke the interpreter with error: Provided data count 3145728 must match the required "
              "count 786432.\n");
    const auto lines = superResolutionLines(env.log);
    // The picture is packed before the runtime compares the sizes, so the packing lines are logged
    // even though the model never answers.
    EXPECT_TRUE(contains(lines, "After image data for loop"));
    EXPECT_FALSE(contains(lines, "Interpreter response"));
}

TEST_F(SuperResolutionRun, ShortOutputGivesNothingWithoutReadingPastIt) {
    install("sr_short_output.tflite");
    EXPECT_EQ(run(testCard(90, 60)), nullptr);
    // The model ran without an error, so there is nothing on standard output; only the null result
    // and the log show the failure.
    EXPECT_EQ(written, "");
    const auto lines = superResolutionLines(env.log);
    ASSERT_FALSE(lines.empty());
    // The minimum and maximum are taken from whatever output there is. The run stops after logging
    // them and before the pixel loop.
    EXPECT_THAT(lines.back(), HasSubstr("min_value "));
    EXPECT_FALSE(contains(lines, "Pixel data for loop start"));
}

TEST_F(SuperResolutionRun, FlatOutputHasNothingToStretch) {
    install("sr_constant.tflite");
    // With equal minimum and maximum the stretch would divide by zero, so the run ends with null.
    EXPECT_EQ(run(testCard(90, 60)), nullptr);
    EXPECT_EQ(written, "");
    const auto lines = superResolutionLines(env.log);
    ASSERT_FALSE(lines.empty());
    // The one value is both minimum and maximum.
    const std::string last = lines.back();
    // The prefix is 10 characters long, which is why the minimum is cut from position 10. The
    // separator is also 10 long, so the maximum starts at split + 10.
    ASSERT_EQ(last.rfind("min_value ", 0), 0u) << last;
    const auto split = last.find(" max_vale ");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(last.substr(10, split - 10), last.substr(split + 10));
}

TEST_F(SuperResolutionRun, InputsWithoutAUsablePictureGiveNothing) {
    install("sr_tiny.tflite");
    struct Case { const char* what; std::shared_ptr<UIImage> image; };
    // The last three fail on the result size, twice the size in points. 3 pixels at scale 4 are
    // 0.75 points and truncate to 0. 30 / 1e-8 is 3e9 points, and doubled it exceeds an int. 30 /
    // 0.001 gives 60000 x 60000, where each side fits in an int but the picture has 3.6 billion
    // pixels.
    const Case cases[] = {
        {"no image", nullptr},
        {"empty image", UIImage::empty()},
        {"no bitmap", decodetest::imageWithoutBitmap(40, 40)},
        {"under one point wide", testCard(3, 40, 4)},
        {"result past 32 bits", testCard(30, 30, 1e-8)},
        {"result of gigapixels", testCard(30, 30, 0.001)},
    };
    for (const auto& c : cases) {
        env.log.clear();
        EXPECT_EQ(run(c.image), nullptr) << c.what;
        // Each of these is refused without a response from the model.
        EXPECT_FALSE(contains(superResolutionLines(env.log), "Interpreter response")) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Runs that give an image.

TEST_F(SuperResolutionRun, LogsEveryStepInOrder) {
    install("sr_tiny.tflite");
    const auto result = run(testCard(90, 60));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(written, "");
    const auto lines = superResolutionLines(env.log);
    // The count is asserted first because the slices below step into the list by position and
    // would run past the end of a shorter one.
    ASSERT_EQ(lines.size(), 17u) << ::testing::PrintToString(lines);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 7),
                ElementsAre("SR Started", "Model Interpreter started", "Before image resize to 512",
                            "After image resize to 512", "Before image data for loop", "After image data for loop",
                            "Interpreter response"));
    // The numbers depend on the model's output, so only the start of this line is compared.
    EXPECT_EQ(lines[7].rfind("min_value ", 0), 0u);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 8, lines.end()),
                ElementsAre("Pixel data for loop start", "Pixel data for loop end", "Image resize",
                            "Before dst toUIImage", "Before gamma", "Native Gamma adjust start",
                            "Native Gamma adjust completed", "Native Gamma adjust finish", "Final"));
}

TEST_F(SuperResolutionRun, ResultIsTwiceTheTruncatedPointSize) {
    install("sr_tiny.tflite");
    // 100.7 x 50.2 points are cut to 100 x 50 and then doubled to 200 x 100. Doubling first would
    // give 201 x 100. At scale 3 the 64 points are 192 pixels, but the result still follows the
    // points: 128.
    struct Case { double width, height, scale; int outWidth, outHeight; };
    for (const Case c : {Case{100.7, 50.2, 1, 200, 100}, Case{64, 64, 3, 128, 128}, Case{1, 1, 1, 2, 2},
                         Case{300, 90, 1, 600, 180}}) {
        // Pixel sizes chosen so the size in points is the one wanted (100.7 points: 1007 pixels at scale 10).
        const double pixelScale = c.scale == 1 && std::floor(c.width) != c.width ? 10 : c.scale;
        // Rounding is needed because a product such as 100.7 * 10 may fall just below 1007, and a
        // plain cast would then lose a pixel.
        const auto input = testCard(int(std::lround(c.width * pixelScale)), int(std::lround(c.height * pixelScale)),
                                    pixelScale);
        // Confirms the size in points before the run, so a failure below comes from the conversion
        // and not from the test card.
        ASSERT_NEAR(input->size().width, c.width, 1e-9);
        const auto result = run(input);
        ASSERT_NE(result, nullptr) << c.width << " x " << c.height;
        EXPECT_EQ(decodetest::pixelSize(result), cv::Size(c.outWidth, c.outHeight)) << c.width << " x " << c.height;
        EXPECT_EQ(result->scale(), 1.0);
    }
}

TEST_F(SuperResolutionRun, StretchAndGammaKeepDarkDarkAndLightLight) {
    install("sr_tiny.tflite");
    const auto result = run(testCard(300, 90));
    ASSERT_NE(result, nullptr);
    const cv::Mat rgba = decodetest::rgbaOf(*result);
    ASSERT_EQ(rgba.size(), cv::Size(600, 180));
    // Samples the middle row. The card's 100-pixel bands are 200 wide in the doubled result, so x
    // = 100, 300 and 500 are the band centres.
    const auto at = [&](int x) { return rgba.at<cv::Vec4b>(90, x); };
    // Black band, grey band, white band: the stretch spreads them over 0...255 and gamma 2 pulls grey down.
    EXPECT_LT(at(100)[0], 40);
    EXPECT_GT(at(500)[0], 215);
    EXPECT_GT(at(300)[0], at(100)[0]);
    EXPECT_LT(at(300)[0], at(500)[0]);
    // 128 / 255 is about 0.5; squared it is about 0.25, which is near 64 on the byte scale.
    EXPECT_LT(at(300)[0], 128);  // mid grey squared lands near a quarter
    for (int x : {100, 300, 500}) EXPECT_EQ(at(x)[3], 255) << x;
}

TEST_F(SuperResolutionRun, EachCallMakesItsOwnInterpreter) {
    install("sr_tiny.tflite");
    SuperResolution runner;
    // Creating the runner makes no interpreter; the first run does.
    EXPECT_FALSE(runner.hasInterpreter());
    ASSERT_NE(run(testCard(60, 60), runner), nullptr);
    const tflite::Interpreter* first = runner.interpreter();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(run(testCard(60, 60), runner), nullptr);
    EXPECT_NE(runner.interpreter(), nullptr);
    // A later failed creation keeps the last interpreter that could be made.
    ASSERT_TRUE(decodetest::installSuperResolutionBytes(env.resources(), "garbage"));
    // Taken after the model is replaced and before the failing run, so the comparison below covers
    // that run alone.
    const tflite::Interpreter* second = runner.interpreter();
    EXPECT_EQ(run(testCard(60, 60), runner), nullptr);
    EXPECT_EQ(runner.interpreter(), second);
}

namespace {

// Returns no filter, which drives the run into its gamma failure branch and lets tests see pixel
// values before gamma changes them.
class NoGammaFilter : public SuperResolution {
protected:
    std::shared_ptr<CIFilter> makeGammaFilter() const override { return nullptr; }
};

}  // namespace

TEST_F(SuperResolutionRun, WithoutTheGammaFilterTheFiveTwelveImageIsTheResult) {
    install("sr_tiny.tflite");
    NoGammaFilter runner;
    const auto result = run(testCard(100, 50), runner);
    ASSERT_NE(result, nullptr);
    // With gamma, a card of 100 x 50 points would give 200 x 100. Without the filter the result
    // keeps the model's 512 x 512.
    EXPECT_EQ(decodetest::pixelSize(result), cv::Size(512, 512));
    const auto lines = superResolutionLines(env.log);
    const auto gamma = std::find(lines.begin(), lines.end(), "Before gamma");
    ASSERT_NE(gamma, lines.end());
    // A missing filter is logged as a failure but does not end the run: the finish and final lines
    // still follow and an image is returned.
    EXPECT_THAT(std::vector<std::string>(gamma + 1, lines.end()),
                ElementsAre("Native Gamma adjust start", "Native Gamma adjust failed", "Native Gamma adjust finish",
                            "Final"));
    // Straight from the pixel list: opaque, and not darkened by gamma.
    const cv::Mat rgba = decodetest::rgbaOf(*result);
    EXPECT_EQ(rgba.at<cv::Vec4b>(256, 256)[3], 255);
}

TEST_F(SuperResolutionRun, LongOutputStretchesOverAllValuesButPaintsOnlyThePicture) {
    install("sr_long_output.tflite");
    // The model appends a row holding -1000 and 1000 after the 512 x 512 picture.
    NoGammaFilter runner;
    // Gamma is left out so that the sampled values are the plain result of the stretch.
    const auto result = run(testCard(300, 90), runner);
    ASSERT_NE(result, nullptr);
    // The extra row sets both ends of the range, which shows that the search covers the whole
    // output and not just the picture.
    EXPECT_TRUE(contains(superResolutionLines(env.log), "min_value -1000.0 max_vale 1000.0"));
    const cv::Mat rgba = decodetest::rgbaOf(*result);
    ASSERT_EQ(rgba.size(), cv::Size(512, 512));
    // Black (-127.5) and white (127.5) land near 111 and 143 on the 0...255 scale stretched from -1000...1000;
    // no pixel takes the extra row's 0 or 255.
    EXPECT_NEAR(rgba.at<cv::Vec4b>(256, 60)[0], 111, 4);
    // (127.5 + 1000) / 2000 * 255 is about 143.8, and -127.5 gives about 111.2 the same way.
    // Column 450 lies in the white band, which starts near 341 once the card is 512 wide.
    EXPECT_NEAR(rgba.at<cv::Vec4b>(256, 450)[0], 143, 4);
    double lowest, highest;
    // minMaxLoc accepts one channel, so the four are laid out as one. Alpha is then included,
    // which explains the maximum of 255.
    cv::minMaxLoc(rgba.reshape(1), &lowest, &highest);
    EXPECT_GT(lowest, 90);
    EXPECT_EQ(highest, 255);  // alpha
    std::vector<cv::Mat> planes;
    cv::split(rgba, planes);
    // Stops before the fourth plane, because alpha is 255 and would break the upper bound meant
    // for colours.
    for (int c = 0; c < 3; ++c) {
        cv::minMaxLoc(planes[c], &lowest, &highest);
        EXPECT_GT(lowest, 90) << c;
        EXPECT_LT(highest, 160) << c;
    }
}

