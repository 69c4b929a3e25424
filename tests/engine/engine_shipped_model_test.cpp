// The shipped models, end to end: the twelve detector pieces and the super-resolution model exactly as
// they lie in resources/, loaded by a scan manager, finding and decoding codes in generated scenes.
#include "support/EngineFixtures.hpp"

#include "TensorFlowLite/Interpreter.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <set>

using namespace enginetest;

namespace {

const fs::path kShipped = fs::path(TIRNAVEL_SOURCE_ROOT) / "resources";

// A busy photograph-like background: blurred colour noise, a gradient, some printed text and stripes.
cv::Mat background(int width, int height, std::uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat small(height / 16, width / 16, CV_8UC3);
    rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(220));
    cv::Mat bg;
    cv::resize(small, bg, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(bg, bg, cv::Size(0, 0), 3);
    for (int i = 0; i < 6; ++i)
        cv::putText(bg, "Tirnavel 0123 ABC", cv::Point(rng.uniform(0, width / 2), rng.uniform(40, height)),
                    cv::FONT_HERSHEY_SIMPLEX, 1.2, cv::Scalar(30, 30, 30), 2, cv::LINE_AA);
    cv::Mat bgra;
    cv::cvtColor(bg, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
}

// Rotates a code image on a white canvas that keeps all of it.
cv::Mat rotated(const cv::Mat& codeBGRA, double degrees) {
    if (degrees == 0) return codeBGRA;
    cv::Point2f c(codeBGRA.cols / 2.0f, codeBGRA.rows / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(c, degrees, 1.0);
    cv::Rect2f box = cv::RotatedRect(cv::Point2f(), codeBGRA.size(), static_cast<float>(degrees)).boundingRect2f();
    m.at<double>(0, 2) += box.width / 2.0 - c.x;
    m.at<double>(1, 2) += box.height / 2.0 - c.y;
    cv::Mat out;
    cv::warpAffine(codeBGRA, out, m, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255, 255));
    return out;
}

// The white label a printed code sits on. The writer's 10 px margin is well short of the quiet zone printed
// codes carry (under one module for these QR codes), and the engine's skew correction takes the first
// straight edge it finds: a label edge right at the bars would decide the angle whatever box the detector gives.
cv::Mat onLabel(const cv::Mat& codeBGRA) {
    const int pad = std::max(codeBGRA.cols, codeBGRA.rows) / 12;
    cv::Mat out;
    cv::copyMakeBorder(codeBGRA, out, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255, 255));
    return out;
}

struct Placed {
    ZXing::BarcodeFormat format;
    std::string text;      // given to the writer
    std::string expected;  // what the reader reports
    int width, height;     // rendered size in pixels
    float ymin, xmin, ymax, xmax;
    double degrees;
};

class ShippedModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 1; n <= 12; ++n) {
            const auto name = "barcodeModel" + std::to_string(n) + ".tflite";
            ASSERT_TRUE(fs::exists(kShipped / name)) << "resources/" << name << " is not shipped";
            fs::copy_file(kShipped / name, env.resources() / name, fs::copy_options::overwrite_existing);
        }
        const auto sr = std::string("Sensifai_SuperResolution_TFLite.tflite");
        ASSERT_TRUE(fs::exists(kShipped / sr)) << "resources/" << sr << " is not shipped";
        fs::copy_file(kShipped / sr, env.resources() / sr, fs::copy_options::overwrite_existing);
    }

    std::vector<std::string> scan(const std::vector<Placed>& codes, std::uint64_t seed, int width = 1080,
                                  int height = 1920) {
        cv::Mat frame = background(width, height, seed);
        for (const auto& c : codes)
            placeCode(frame, rotated(onLabel(renderCode(c.format, c.text, c.width, c.height)), c.degrees), c.ymin,
                      c.xmin, c.ymax, c.xmax);
        auto manager = env.makeManager(TirnavelCore::ScannerMode(2), CGSize{400, 800});
        feedOnFrameThread(*manager, {makeFrame(frame)});
        std::vector<std::string> payloads;
        for (const auto& d : env.delegate->deliveries())
            if (!d.payload.empty()) payloads.push_back(d.payload);
        return payloads;
    }

    EngineEnvironment env;
};

TEST_F(ShippedModelTest, JoinedDetectorLoadsWithTheEngineContract) {
    auto manager = env.makeManager(TirnavelCore::ScannerMode(2));
    EXPECT_EQ(env.log.countPrefix("Failed to create the interpreter"), 0u);
    ASSERT_FALSE(manager->pathFile.empty());
    // Pieces 1 to 11 as stored plus piece 12 without its 16-byte tag.
    std::uintmax_t expected = 0;
    for (int n = 1; n <= 12; ++n) expected += fs::file_size(piecePath(env.resources(), n));
    EXPECT_EQ(fs::file_size(manager->pathFile), expected - 16);

    tflite::Interpreter interpreter(manager->pathFile, tflite::InterpreterOptions{1, false});
    interpreter.allocateTensors();
    const auto input = interpreter.input(0);
    EXPECT_EQ(input.shape, (std::vector<int>{1, 448, 448, 3}));
    ASSERT_EQ(interpreter.outputTensorCount(), 4);
    Data grey(interpreter.inputByteSize(0));
    if (input.dataType == tflite::TensorDataType::float32) {
        std::fill(reinterpret_cast<float*>(grey.data()), reinterpret_cast<float*>(grey.data() + grey.size()), 0.0f);
    } else {
        std::fill(grey.begin(), grey.end(), std::uint8_t(128));
    }
    interpreter.copy(grey, 0);
    interpreter.invoke();
    const auto scores = interpreter.output(0), boxes = interpreter.output(1), count = interpreter.output(2),
               classes = interpreter.output(3);
    ASSERT_EQ(boxes.shape.size(), 3u);
    EXPECT_EQ(boxes.shape[2], 4);
    EXPECT_EQ(scores.shape, (std::vector<int>{1, boxes.shape[1]}));
    EXPECT_EQ(classes.shape, (std::vector<int>{1, boxes.shape[1]}));
    EXPECT_EQ(count.data.size(), sizeof(float));
    // A blank frame holds no code.
    float n = 0;
    std::memcpy(&n, count.data.data(), sizeof n);
    const auto* s = reinterpret_cast<const float*>(scores.data.data());
    for (int i = 0; i < static_cast<int>(n); ++i) EXPECT_LE(s[i], 0.25f) << "candidate " << i;
}

struct SceneCase {
    const char* name;
    std::vector<Placed> codes;
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

class ShippedModelScenes : public ShippedModelTest, public ::testing::WithParamInterface<SceneCase> {};

TEST_P(ShippedModelScenes, FindsAndDecodesEveryCode) {
    const auto& c = GetParam();
    auto payloads = scan(c.codes, 42);
    std::set<std::string> got(payloads.begin(), payloads.end());
    for (const auto& code : c.codes)
        EXPECT_TRUE(got.count(code.expected)) << code.expected << " not delivered; " << env.delegate->size()
                                              << " deliveries, " << env.log.countPrefix("Progress completed")
                                              << " frames with detections";
}

INSTANTIATE_TEST_SUITE_P(
    GeneratedScenes, ShippedModelScenes,
    ::testing::Values(
        SceneCase{"QrCentred", {{ZXing::BarcodeFormat::QRCode, "https://tirnavel.example/p/1", "https://tirnavel.example/p/1",
                                 360, 360, 0.40f, 0.30f, 0.60f, 0.70f, 0}}},
        SceneCase{"QrTilted", {{ZXing::BarcodeFormat::QRCode, "TIRNAVEL-QR-0042", "TIRNAVEL-QR-0042", 320, 320, 0.15f,
                                0.10f, 0.35f, 0.55f, 17}}},
        SceneCase{"Ean13", {{ZXing::BarcodeFormat::EAN13, "5901234123457", "5901234123457", 560, 260, 0.55f, 0.15f,
                             0.70f, 0.85f, 0}}},
        SceneCase{"Code128Skewed", {{ZXing::BarcodeFormat::Code128, "TN-128-abc", "TN-128-abc", 520, 200, 0.60f,
                                     0.15f, 0.80f, 0.85f, 12}}},
        SceneCase{"QrAndBarcode",
                  {{ZXing::BarcodeFormat::QRCode, "first code", "first code", 300, 300, 0.10f, 0.20f, 0.28f, 0.80f, 0},
                   {ZXing::BarcodeFormat::Code128, "SECOND-01", "SECOND-01", 520, 200, 0.65f, 0.10f, 0.78f, 0.90f,
                    0}}}),
    [](const ::testing::TestParamInfo<SceneCase>& info) { return std::string(info.param.name); });

TEST_F(ShippedModelTest, CodeFreeSceneDeliversNoPayload) {
    // Printed text, stripes and a checkerboard: things that look a little like codes.
    cv::Mat frame = background(1080, 1920, 7);
    for (int x = 100; x < 600; x += 24) cv::rectangle(frame, cv::Rect(x, 300, 12, 220), cv::Scalar(20, 20, 20, 255), -1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            if ((x + y) % 2 == 0) cv::rectangle(frame, cv::Rect(500 + 30 * x, 1200 + 30 * y, 30, 30), cv::Scalar(0, 0, 0, 255), -1);
    auto manager = env.makeManager(TirnavelCore::ScannerMode(2));
    feedOnFrameThread(*manager, {makeFrame(frame)});
    for (const auto& d : env.delegate->deliveries()) EXPECT_EQ(d.payload, "");
}

}  // namespace
