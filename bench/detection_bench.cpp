// One 1080p frame through the detection pass, and its parts: frame image + resize + input conversion,
// the model run, and the conversion of the outputs with the crops.
#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/Bundle.hpp"
#include "Foundation/FileManager.hpp"
#include "SourceFiles/main/ModelKey.hpp"
#include "SourceFiles/main/TirnavelCameraManager.hpp"
#include "TensorFlowLite/Interpreter.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>

namespace fs = std::filesystem;

namespace {

// Times a 1920 x 1080 frame through the manager's executeModel, then the stages of that pass one
// by one. The benchmarks share one Rig, built on the first call of rig(), which splits this model
// into twelve files, seals the last and lets a real manager load them from a temporary folder. If
// the model cannot be read or loaded, the Rig's manager stays null, so each benchmark tests it
// before touching anything else. The model run uses an interpreter of its own on the manager's
// model file.
const fs::path kModel = fs::path(TIRNAVEL_SOURCE_ROOT) / "tests" / "fixtures" / "detector_bench.tflite";

// An empty result means the file could not be opened; an empty file gives empty Data, which the
// Rig turns away by its size check.
std::optional<Data> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const Data& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Data hex(const std::string& text) {
    Data out;
    // Two digits make one byte, so "0aff" becomes 10 and 255. A single digit left at the end is
    // dropped, and text that is not hexadecimal makes stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The last piece as shipped: AES-256-GCM with the tag appended.
Data seal(const Data& plain) {
    const Data key = hex(ModelKey::key()), nonce = hex(ModelKey::nonce());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // GCM ciphertext is as long as the plain text, so the 16 extra bytes are just the tag: 100
    // bytes in, 116 out.
    Data out(plain.size() + 16);
    int n = 0, total = 0;
    // This call only selects the cipher. The nonce length has to be set before the key and nonce
    // are handed over, hence the second init call.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    total = n;
    EVP_EncryptFinal_ex(ctx, out.data() + total, &n);
    total += n;
    // The tag exists only after the final call, and goes directly behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(total) + 16);
    return out;
}

// A scan manager over the bench detector, made once for the whole run.
struct Rig {
    fs::path root;
    std::shared_ptr<TirnavelBarCodeManager> manager;
    std::shared_ptr<CVPixelBuffer> frame;

    Rig() {
        DispatchQueue::bindMainThread();
        root = fs::temp_directory_path() / ("tirnavel-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / "resources");
        const auto model = readAll(kModel);
        // Leaves manager and frame null. Below 12 bytes not every piece would get a byte.
        if (!model || model->size() < 12) return;
        // The remainder is spread over the first pieces: 100 bytes give base 8 and extra 4, so
        // pieces 1 to 4 hold 9 bytes and pieces 5 to 12 hold 8.
        const std::size_t base = model->size() / 12, extra = model->size() % 12;
        std::size_t offset = 0;
        for (std::size_t n = 1; n <= 12; ++n) {
            const std::size_t size = base + (n <= extra ? 1 : 0);
            Data piece(model->begin() + static_cast<std::ptrdiff_t>(offset),
                       model->begin() + static_cast<std::ptrdiff_t>(offset + size));
            offset += size;
            writeAll(root / "resources" / ("barcodeModel" + std::to_string(n) + ".tflite"),
                     n == 12 ? seal(piece) : piece);
        }
        // Both folders are set before the manager is constructed, since it is asked for its
        // interpreter right afterwards.
        Bundle::framework().setDirectory(root / "resources");
        FileManager::setDocumentsDirectory(root / "Documents");
        TirnavelCore::SessionConfiguration session;
        // This small black frame only gives the session a source; the benchmarks pass the textured
        // frame to the manager themselves.
        session.source = TirnavelCore::FrameSource::memory({cv::Mat(8, 8, CV_8UC4, cv::Scalar(0, 0, 0, 255))});
        TirnavelCore::TirnavelPermissionManger::shared().configure(session);
        manager = std::make_shared<TirnavelBarCodeManager>(
            UIView::make(CGRect(0, 0, 400, 800)), TirnavelCore::ScannerMode::qrAndBarCode,
            TirnavelCore::OverlayViewApperance::standard, false, UIColor::white(), UIColor::white(), UIColor::white(),
            UIColor::white(), false);
        if (!manager->hasInterpreter()) manager.reset();

        // A textured frame, so that no step profits from flat memory.
        cv::Mat bgra(1080, 1920, CV_8UC4);
        cv::randu(bgra, cv::Scalar::all(0), cv::Scalar::all(255));
        frame = CVPixelBuffer::create(1920, 1080, kCVPixelFormatType_32BGRA);
        // Copied row by row because the buffer's bytesPerRow may be larger than the 7680 bytes of
        // pixels in a row.
        for (int y = 0; y < bgra.rows; ++y)
            std::copy_n(bgra.ptr<std::uint8_t>(y), bgra.cols * 4, frame->baseAddress() + y * frame->bytesPerRow());
    }
    ~Rig() {
        manager.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Rig& rig() {
    // Built on first use and destroyed at program exit. The benchmarks fetch it before their
    // loops, so its cost is not timed.
    static Rig instance;
    return instance;
}

// The whole pass, as each frame pays it.
void BM_DetectionPass(benchmark::State& state) {
    auto& r = rig();
    if (!r.manager) return state.SkipWithError("detector_bench.tflite missing or not loadable");
    std::size_t found = 0;
    for (auto _ : state) {
        r.manager->executeModel(r.frame, CGSize{400, 800},
                                [&](const std::optional<Result>& result) { found = result->inferences.size(); });
    }
    state.counters["regions"] = static_cast<double>(found);
}
// Real time rather than CPU time of the calling thread, so work done on other threads counts as
// well.
BENCHMARK(BM_DetectionPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frame image, resize to 448 x 448, its image for the debug record, and the model input bytes.
void BM_ResizeAndInputConversion(benchmark::State& state) {
    auto& r = rig();
    if (!r.manager) return state.SkipWithError("no manager");
    for (auto _ : state) {
        auto image = TirnavelCore::toImage(*r.frame);
        auto resized = TirnavelCore::resized(*r.frame, CGSize{448, 448});
        auto debugImage = TirnavelCore::toImage(*resized);
        auto input = r.manager->rgbDataFromBuffer(*resized, 448 * 448 * 3, false, 127.5f, 127.5f);
        benchmark::DoNotOptimize(image);
        benchmark::DoNotOptimize(debugImage);
        benchmark::DoNotOptimize(input);
    }
}
BENCHMARK(BM_ResizeAndInputConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copy in, one run on one thread, the four outputs copied out.
void BM_ModelRun(benchmark::State& state) {
    auto& r = rig();
    if (!r.manager) return state.SkipWithError("no manager");
    tflite::Interpreter interpreter(r.manager->pathFile, tflite::InterpreterOptions{1, true});
    // Tensor buffers must be allocated before data can be copied in or the model invoked.
    interpreter.allocateTensors();
    const Data input(interpreter.inputByteSize(0), 0);
    for (auto _ : state) {
        interpreter.copy(input, 0);
        interpreter.invoke();
        for (int i : {1, 0, 2, 3}) benchmark::DoNotOptimize(interpreter.output(i));
    }
}
BENCHMARK(BM_ModelRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// Output conversion with the crops of `regions` detections (half QR codes, half barcodes).
void BM_FormatResultsAndCrops(benchmark::State& state) {
    auto& r = rig();
    if (!r.manager) return state.SkipWithError("no manager");
    // formatResultsNew takes no image among its arguments, so one full pass over the frame runs
    // first, outside the timing.
    r.manager->executeModel(r.frame, CGSize{400, 800}, [](const std::optional<Result>&) {});
    const auto regions = static_cast<std::size_t>(state.range(0));
    std::vector<BoundingBox> boxes;
    std::vector<OutScore> scores;
    std::vector<DetectedBoxType> classes;
    for (std::size_t i = 0; i < 25; ++i) {
        // Boxes step diagonally and all stay inside the frame: the last, i = 24, spans 0.72 to
        // 0.92 in y and 0.84 to 0.99 in x. Each is 288 x 216 pixels at full size.
        const float y = 0.03f * static_cast<float>(i), x = 0.035f * static_cast<float>(i);
        boxes.push_back({y, x, y + 0.2f, x + 0.15f});
        // The list always has 25 candidates and only the number of high scores changes, so the
        // runs differ in the regions kept and not in the input length.
        scores.push_back({i < regions ? 0.9f : 0.1f});
        classes.push_back({static_cast<float>(i % 2)});
    }
    for (auto _ : state) {
        auto found = r.manager->formatResultsNew(boxes, scores, classes, 25, 1920, 1080, CGSize{400, 800});
        benchmark::DoNotOptimize(found);
    }
}
// The run with 0 regions is the baseline without crops; the growth from 2 to 10 divided by 8
// estimates the cost of one crop.
BENCHMARK(BM_FormatResultsAndCrops)->Arg(0)->Arg(2)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
