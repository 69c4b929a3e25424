// Run time of the shipped models on the platform's interpreter: the detector joined from its twelve
// resource pieces (one thread, as the engine runs it) and the super-resolution model (one thread and the
// runtime's defaults, which the runner uses). Goals: detector median at most 8 ms, super-resolution at
// most 80 ms, both after warm-up. Beside them, zxing-cpp reading whole 1080p frames by itself: the
// detector is meant to cost well under that (about 12 ms where the goals were set), and since this
// machine class runs 1.5-2x slower under outside load, the ratio is the steadier figure.
#include "SourceFiles/main/ModelKey.hpp"
#include "TensorFlowLite/Interpreter.hpp"

#include <ZXing/ReadBarcode.h>
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kResources = fs::path(TIRNAVEL_SOURCE_ROOT) / "resources";

std::optional<Data> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<Data> hex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    Data out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Piece 12 is AES-256-GCM ciphertext followed by its 16-byte tag.
std::optional<Data> open(const Data& sealed) {
    auto key = hex(ModelKey::key()), nonce = hex(ModelKey::nonce());
    if (!key || !nonce || key->size() != 32 || sealed.size() < 16) return std::nullopt;
    std::size_t n = sealed.size() - 16;
    Data plain(n + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce->size()), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->data(), nonce->data()) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(n)) == 1;
    total = len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + n)) == 1 &&
         EVP_DecryptFinal_ex(ctx, plain.data() + total, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    plain.resize(static_cast<std::size_t>(total + len));
    return plain;
}

// The detector as the engine joins it, written to a temporary file for the interpreter.
std::optional<fs::path> joinedDetector() {
    Data model;
    for (int n = 1; n <= 12; ++n) {
        auto piece = readAll(kResources / ("barcodeModel" + std::to_string(n) + ".tflite"));
        if (!piece) return std::nullopt;
        if (n == 12) {
            piece = open(*piece);
            if (!piece) return std::nullopt;
        }
        model.insert(model.end(), piece->begin(), piece->end());
    }
    fs::path out = fs::temp_directory_path() / "tirnavel_detector_bench.tflite";
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
    if (!f) return std::nullopt;
    return out;
}

// Input bytes of the size the model asks for: float pixels (byte - mean) / std, or raw bytes. A fixed
// pseudo-random frame, so the post-process op sees a few weak candidates as on a real scene.
Data input(std::size_t byteSize, bool floats, float mean, float std) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    if (!floats) {
        Data d(byteSize);
        for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
        return d;
    }
    Data d(byteSize);
    auto* f = reinterpret_cast<float*>(d.data());
    for (std::size_t i = 0; i < byteSize / sizeof(float); ++i) f[i] = (static_cast<float>(byte(rng)) - mean) / std;
    return d;
}

void runModel(benchmark::State& state, const fs::path& path, std::optional<int> threads, float mean, float std) {
    try {
        std::optional<tflite::InterpreterOptions> options;
        if (threads) options = tflite::InterpreterOptions{threads, false};
        tflite::Interpreter interpreter(path.string(), options);
        interpreter.allocateTensors();
        auto in = interpreter.input(0);
        bool floats = in.dataType == tflite::TensorDataType::float32;
        Data bytes = input(interpreter.inputByteSize(0), floats, mean, std);
        interpreter.copy(bytes, 0);
        for (int i = 0; i < 3; ++i) interpreter.invoke();  // the first runs cost several times a later one
        for (auto _ : state) interpreter.invoke();
    } catch (const tflite::InterpreterError& e) {
        state.SkipWithError(e.description().c_str());
    }
}

void BM_DetectorModel(benchmark::State& state) {
    static const auto path = joinedDetector();
    if (!path) {
        state.SkipWithError("the detector pieces in resources/ cannot be joined");
        return;
    }
    runModel(state, *path, 1, 127.5f, 127.5f);
}
BENCHMARK(BM_DetectorModel)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// zxing-cpp's own full-frame search for one code over the bundled 1920x1080 samples, one frame per
// iteration in turn, so the median is the mean over the five frames. (ReadBarcodes, for all codes, trips an
// assertion in the distribution's zxing-cpp 1.4 when one 1D code is found twice, as on the several-codes
// sample.)
void BM_ZXingFullFrame(benchmark::State& state) {
    std::vector<cv::Mat> frames;
    for (const auto& entry : fs::directory_iterator(fs::path(TIRNAVEL_SOURCE_ROOT) / "samples"))
        if (entry.path().extension() == ".jpg") frames.push_back(cv::imread(entry.path().string(), cv::IMREAD_GRAYSCALE));
    std::erase_if(frames, [](const cv::Mat& m) { return m.empty(); });
    if (frames.empty()) {
        state.SkipWithError("no readable .jpg frames in samples/");
        return;
    }
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::Any);
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        const cv::Mat& f = frames[i++ % frames.size()];
        const ZXing::ImageView view(f.data, f.cols, f.rows, ZXing::ImageFormat::Lum, static_cast<int>(f.step));
        found += ZXing::ReadBarcode(view, hints).isValid();
    }
    state.counters["frames_read"] = static_cast<double>(found) / static_cast<double>(i);
}
BENCHMARK(BM_ZXingFullFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SuperResolutionModel(benchmark::State& state) {
    fs::path path = kResources / "Sensifai_SuperResolution_TFLite.tflite";
    if (!fs::exists(path)) {
        state.SkipWithError("resources/Sensifai_SuperResolution_TFLite.tflite is missing");
        return;
    }
    std::optional<int> threads;
    if (state.range(0) > 0) threads = static_cast<int>(state.range(0));
    // Input is the byte minus 127.5, no scaling.
    runModel(state, path, threads, 127.5f, 1.0f);
}
// Argument 0: the runtime's default thread count, as the runner creates it; 1: one thread.
BENCHMARK(BM_SuperResolutionModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
