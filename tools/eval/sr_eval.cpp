// tirnavel-sr-eval: does the super-resolution model help the WeChat QR decoder on far crops?
//
//   tirnavel-sr-eval --model Sensifai_SuperResolution_TFLite.tflite --crops DIR/farcrops.json [--limit N]
//
// For every far crop (from `tirnavel-scenegen farcrop --crops`), the chain's 3x bicubic upscale goes to
// cv::wechat_qrcode::WeChatQRCode (no model files) once as it is and once through the runner's steps:
// bilinear to 512, byte - 127.5 in RGB order, the model, output min..max stretched onto 0..255, resized to
// twice the upscaled size, gamma 2. A crop counts as decoded when the payload comes back exactly.
// Prints both success rates and the model's median run time (one thread and runtime defaults).

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/wechat_qrcode.hpp>
#include <tensorflow/lite/c/c_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace {

struct Model {
    TfLiteModel* model = nullptr;
    TfLiteInterpreter* interp = nullptr;
    ~Model() {
        if (interp) TfLiteInterpreterDelete(interp);
        if (model) TfLiteModelDelete(model);
    }
};

std::unique_ptr<Model> load(const std::string& path, int threads) {
    auto m = std::make_unique<Model>();
    m->model = TfLiteModelCreateFromFile(path.c_str());
    if (!m->model) return nullptr;
    TfLiteInterpreterOptions* o = TfLiteInterpreterOptionsCreate();
    if (threads > 0) TfLiteInterpreterOptionsSetNumThreads(o, threads);
    m->interp = TfLiteInterpreterCreate(m->model, o);
    TfLiteInterpreterOptionsDelete(o);
    if (!m->interp || TfLiteInterpreterAllocateTensors(m->interp) != kTfLiteOk) return nullptr;
    return m;
}

// The runner's steps on an upscaled crop (BGR). Empty when the model cannot run on it.
cv::Mat superResolve(Model& m, const cv::Mat& upscaledBgr, double* ms) {
    cv::Mat rgb, in;
    cv::cvtColor(upscaledBgr, rgb, cv::COLOR_BGR2RGB);
    cv::resize(rgb, in, cv::Size(512, 512), 0, 0, cv::INTER_LINEAR);
    std::vector<float> input(512 * 512 * 3);
    for (int i = 0; i < 512 * 512 * 3; ++i) input[static_cast<std::size_t>(i)] = in.data[i] - 127.5f;
    TfLiteTensor* t = TfLiteInterpreterGetInputTensor(m.interp, 0);
    if (!t || TfLiteTensorByteSize(t) != input.size() * sizeof(float)) return {};
    if (TfLiteTensorCopyFromBuffer(t, input.data(), input.size() * sizeof(float)) != kTfLiteOk) return {};
    auto a = std::chrono::steady_clock::now();
    if (TfLiteInterpreterInvoke(m.interp) != kTfLiteOk) return {};
    if (ms) *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    const TfLiteTensor* o = TfLiteInterpreterGetOutputTensor(m.interp, 0);
    if (!o || TfLiteTensorByteSize(o) < input.size() * sizeof(float) || !TfLiteTensorData(o)) return {};
    const float* out = static_cast<const float*>(TfLiteTensorData(o));
    std::size_t n = TfLiteTensorByteSize(o) / sizeof(float);
    auto [lo, hi] = std::minmax_element(out, out + n);
    float span = *hi - *lo;
    if (!(span > 0) || !std::isfinite(span)) return {};
    cv::Mat res(512, 512, CV_8UC3);
    for (int i = 0; i < 512 * 512 * 3; ++i) {
        float v = (out[i] - *lo) / span * 255.0f;
        res.data[i] = static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
    }
    cv::Mat bgr, sized;
    cv::cvtColor(res, bgr, cv::COLOR_RGB2BGR);
    cv::resize(bgr, sized, cv::Size(upscaledBgr.cols * 2, upscaledBgr.rows * 2), 0, 0, cv::INTER_LINEAR);
    cv::Mat lut(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) lut.at<unsigned char>(v) = static_cast<unsigned char>(std::lround(255.0 * std::pow(v / 255.0, 2.0)));
    cv::LUT(sized, lut, sized);
    return sized;
}

bool decodes(cv::wechat_qrcode::WeChatQRCode& qr, const cv::Mat& img, const std::string& text) {
    if (img.empty()) return false;
    for (const auto& s : qr.detectAndDecode(img))
        if (s == text) return true;
    return false;
}

}  // namespace

int run(int argc, char** argv) {
    std::string modelPath, crops;
    long limit = -1;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--model" && i + 1 < argc) modelPath = argv[++i];
        else if (k == "--crops" && i + 1 < argc) crops = argv[++i];
        else if (k == "--limit" && i + 1 < argc) limit = std::atol(argv[++i]);
        else {
            std::cerr << "usage: tirnavel-sr-eval --model M.tflite --crops DIR/farcrops.json [--limit N]\n";
            return 2;
        }
    }
    if (modelPath.empty() || crops.empty()) {
        std::cerr << "usage: tirnavel-sr-eval --model M.tflite --crops DIR/farcrops.json [--limit N]\n";
        return 2;
    }
    nlohmann::json doc;
    try {
        std::ifstream f(crops);
        doc = nlohmann::json::parse(f);
    } catch (const std::exception& e) {
        std::cerr << "sr-eval: cannot read " << crops << ": " << e.what() << "\n";
        return 1;
    }
    auto single = load(modelPath, 1);
    auto defaults = load(modelPath, 0);
    if (!single || !defaults) {
        std::cerr << "sr-eval: cannot load " << modelPath << "\n";
        return 1;
    }
    std::filesystem::path dir = std::filesystem::path(crops).parent_path() / "crops";
    cv::wechat_qrcode::WeChatQRCode qr;
    long total = 0, plain = 0, enhanced = 0, either = 0;
    std::vector<double> times1, timesDefault;
    for (const auto& rec : doc.value("records", nlohmann::json::array())) {
        if (limit >= 0 && total >= limit) break;
        if (!rec.value("valid", false)) continue;
        char name[32];
        std::snprintf(name, sizeof name, "%08llu.png", rec.value("index", 0ULL));
        cv::Mat crop = cv::imread((dir / name).string(), cv::IMREAD_COLOR);
        if (crop.empty()) continue;
        std::string text = rec.value("text", "");
        cv::Mat up;
        cv::resize(crop, up, cv::Size(), 3, 3, cv::INTER_CUBIC);
        double ms = 0;
        cv::Mat sr = superResolve(*single, up, &ms);
        times1.push_back(ms);
        if (total < 20) {
            superResolve(*defaults, up, &ms);
            timesDefault.push_back(ms);
        }
        bool a = decodes(qr, up, text), b = decodes(qr, sr, text);
        ++total;
        plain += a;
        enhanced += b;
        either += (a || b);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    if (times1.size() > 1) times1.erase(times1.begin());  // first run is a warm-up
    if (timesDefault.size() > 1) timesDefault.erase(timesDefault.begin());
    nlohmann::json rep{{"crops", total},
                       {"wechat_without_sr", total ? double(plain) / total : 0.0},
                       {"wechat_with_sr", total ? double(enhanced) / total : 0.0},
                       {"either", total ? double(either) / total : 0.0},
                       {"median_ms_one_thread", median(times1)},
                       {"median_ms_runtime_defaults", median(timesDefault)}};
    std::cout << rep.dump(1) << "\n";
    return 0;
}

int main(int argc, char** argv) {
    // A labels file of the wrong shape ends the run with a message, not an uncaught exception.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "sr-eval: " << e.what() << "\n";
        return 1;
    }
}
