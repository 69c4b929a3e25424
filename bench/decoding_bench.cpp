// The single-code decoding chain's costs: a near QR crop through WeChat, a far QR crop through upscaling,
// super-resolution and WeChat, a rotated barcode through skew correction and the reader, and the
// super-resolution run alone. The super-resolution model is tests/fixtures/sr_tiny.tflite, or the one
// named by TIRNAVEL_SR_MODEL.
#include "SourceFiles/SuperResolution.hpp"
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "CoreGraphics/CGImage.hpp"
#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/Bundle.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"
#include "UIKit/UIView.hpp"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Draws a known symbol, sends it through the manager's processResult as if a detector had found
// it, and times the pass up to delivery. The path is symbol, optionally rotateOnWhite or a blur,
// then imageFromGrey, then runChain, which compares the payload kept by Counter with the text that
// was drawn. Setup has to exist first, because it binds the main queue, points the shared Bundle
// at a temporary folder and builds the manager. The super-resolution benchmark uses Setup only for
// that environment and calls SuperResolution directly.
std::shared_ptr<UIImage> imageFromGrey(const cv::Mat& grey) {
    cv::Mat rgba;
    cv::cvtColor(grey, rgba, cv::COLOR_GRAY2RGBA);
    Data bytes(rgba.total() * 4);
    std::memcpy(bytes.data(), rgba.data, bytes.size());
    auto cg = CGImage::create(rgba.cols, rgba.rows, 8, 32, std::size_t(rgba.cols) * 4, CGColorSpace::deviceRGB,
                              {CGImageAlphaInfo::last, CGImageByteOrderInfo::orderDefault},
                              CGDataProvider::withData(std::move(bytes)));
    return UIImage::withCGImage(cg);
}

cv::Mat symbol(ZXing::BarcodeFormat format, const std::string& text, int width, int height, int margin) {
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(margin);
    const auto bits = ZXing::ToMatrix<std::uint8_t>(writer.encode(text, width, height));
    // The Mat constructor only wraps the memory of bits, which is freed on return, so the clone is
    // what gives the caller pixels of its own. Sizes are read from bits because the writer may
    // return more than the requested width and height.
    return cv::Mat(bits.height(), bits.width(), CV_8UC1, const_cast<std::uint8_t*>(bits.data())).clone();
}

cv::Mat rotateOnWhite(const cv::Mat& grey, double degrees) {
    const cv::Point2f centre(grey.cols / 2.0f, grey.rows / 2.0f);
    cv::Mat turn = cv::getRotationMatrix2D(centre, degrees, 1.0);
    // Only the size of this box is used, and that is the same for a turn either way, so the
    // differing angle directions of RotatedRect and getRotationMatrix2D do not matter. A 360 x 36
    // symbol at 25 degrees gives about 341.5 x 184.8.
    const cv::Rect2f box = cv::RotatedRect(centre, grey.size(), float(degrees)).boundingRect2f();
    // The matrix keeps the old centre fixed, so the shift moves it to the middle of the larger
    // canvas: here about -9.3 in x and +74.4 in y. Without it the ends of the symbol would be cut
    // off.
    turn.at<double>(0, 2) += box.width / 2.0 - centre.x;
    turn.at<double>(1, 2) += box.height / 2.0 - centre.y;
    cv::Mat out;
    cv::warpAffine(grey, out, turn, cv::Size(int(std::ceil(box.width)), int(std::ceil(box.height))), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(255));
    cv::copyMakeBorder(out, out, 12, 12, 12, 12, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    return out;
}

// Counts deliveries so a run that stops decoding shows up as an error, not as a faster number.
class Counter : public TirnavelCore::TirnavelCameraManagerDelegate {
public:
    void receivedResult(const std::string& payload, TirnavelCore::ScannerMode, const std::optional<std::vector<std::string>>&,
                        const std::shared_ptr<UIImage>&, const std::optional<CLLocation>&) override {
        // Each delivery overwrites the one before, and the string stays empty until the first one
        // arrives.
        last = payload;
    }
    std::string last;
};

// An unconfigured manager (no camera session, so no detector) with a model folder holding the
// super-resolution model.
struct Setup {
    Setup() {
        // A Setup is made on every call of a benchmark function, and the library calls each one
        // several times; the static makes the binding happen once per process.
        static const bool bound = (DispatchQueue::bindMainThread(), true);
        (void)bound;
        TirnavelCore::TNManager::shared().reset();
        TirnavelCore::TirnavelPermissionManger::shared().configure({});
        resources = fs::temp_directory_path() / ("tirnavel-decoding-bench-" + std::to_string(::getpid()));
        fs::create_directories(resources);
        const char* chosen = std::getenv("TIRNAVEL_SR_MODEL");
        const fs::path model = chosen ? fs::path(chosen) : fs::path(TIRNAVEL_SOURCE_ROOT) / "tests/fixtures/sr_tiny.tflite";
        std::error_code ec;
        // The copy gets this fixed name whatever the source file is called. A failed copy does not
        // throw but leaves hasModel false, so only the benchmarks that need the model are skipped.
        fs::copy_file(model, resources / "Sensifai_SuperResolution_TFLite.tflite", fs::copy_options::overwrite_existing, ec);
        hasModel = !ec;
        Bundle::framework().setDirectory(resources);
        manager = std::make_shared<Probe>(UIView::make(CGRect(0, 0, 400, 800)), TirnavelCore::ScannerMode::qrAndBarCode,
                                          TirnavelCore::OverlayViewApperance::standard, false, UIColor::white(),
                                          UIColor::white(), UIColor::white(), UIColor::white(), false);
        manager->setPreviewSize(CGSize{400, 800});
        manager->setDelegate(counter);
    }
    ~Setup() {
        // The manager goes first, then the drain runs what is still queued while the bundle folder
        // exists; only then are the override and the folder removed. The error code keeps a failed
        // removal from throwing out of the destructor.
        manager.reset();
        DispatchQueue::main().drain();
        Bundle::framework().setDirectory(std::nullopt);
        std::error_code ec;
        fs::remove_all(resources, ec);
    }

    struct Probe : TirnavelBarCodeManager {
        using TirnavelBarCodeManager::TirnavelBarCodeManager;
    };

    fs::path resources;
    bool hasModel = false;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::shared_ptr<Probe> manager;
};

// Stands in for a detection: the box starts at (0, 0) and covers the whole crop, and the crop
// itself is the output image.
Inference regionFor(const std::string& className, const std::shared_ptr<UIImage>& crop) {
    Inference inference;
    inference.className = className;
    inference.boundingRect = CGRect(0, 0, crop->size().width, crop->size().height);
    inference.outputImage = crop;
    return inference;
}

void runChain(benchmark::State& state, Setup& setup, const std::shared_ptr<UIImage>& crop, const std::string& className,
              double frameSide, const std::string& expected) {
    const Inference region = regionFor(className, crop);
    for (auto _ : state) {
        TirnavelCore::CodeInfo info;
        setup.manager->processResult(crop, frameSide, frameSide, region, info);
        // Draining inside the loop counts the work posted to the main queue in the timing, and
        // brings the counter up to date before the check below.
        DispatchQueue::main().drain();
    }
    if (setup.counter->last != expected) state.SkipWithError(("decoded \"" + setup.counter->last + "\"").c_str());
}

// A 240-pixel QR crop in a 1000-pixel frame: near, read by WeChat directly.
void BM_NearQRThroughTheChain(benchmark::State& state) {
    Setup setup;
    runChain(state, setup, imageFromGrey(symbol(ZXing::BarcodeFormat::QRCode, "NEAR-QR-0123456789", 240, 240, 16)),
             "QR", 1000, "NEAR-QR-0123456789");
}
BENCHMARK(BM_NearQRThroughTheChain)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// An 80-pixel QR crop in a 1000-pixel frame: upscaled 3x, super-resolved to 480 x 480, then WeChat.
void BM_FarQRThroughUpscaleSuperResolutionAndWeChat(benchmark::State& state) {
    Setup setup;
    if (!setup.hasModel) return state.SkipWithError("no super-resolution model");
    cv::Mat grey = symbol(ZXing::BarcodeFormat::QRCode, "FAR-QR", 80, 80, 8);
    // With sigma 0 OpenCV derives it from the kernel size: 0.3 * ((3 - 1) * 0.5 - 1) + 0.8 = 0.8,
    // a slight softening of the module edges.
    cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0);
    runChain(state, setup, imageFromGrey(grey), "QR", 1000, "FAR-QR");
}
BENCHMARK(BM_FarQRThroughUpscaleSuperResolutionAndWeChat)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A Code 128 turned 25 degrees: extraction fails, skew correction straightens it, the reader reads it.
void BM_RotatedBarcodeThroughSkewCorrectionAndReader(benchmark::State& state) {
    Setup setup;
    runChain(state, setup,
             imageFromGrey(rotateOnWhite(symbol(ZXing::BarcodeFormat::Code128, "TILTED-128", 360, 36, 24), 25)), "BAR",
             1000, "TILTED-128");
}
BENCHMARK(BM_RotatedBarcodeThroughSkewCorrectionAndReader)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The super-resolution run alone on a 240 x 240 upscaled crop (model load, run, stretch, resize, gamma).
void BM_SuperResolutionRun(benchmark::State& state) {
    Setup setup;
    if (!setup.hasModel) return state.SkipWithError("no super-resolution model");
    const auto input = imageFromGrey(symbol(ZXing::BarcodeFormat::QRCode, "SR", 240, 240, 24));
    for (auto _ : state) benchmark::DoNotOptimize(SuperResolution::shared().convertImgToSRImg(input));
}
BENCHMARK(BM_SuperResolutionRun)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
