// tirnavel-e2e-eval: end-to-end decode rate of the engine on generated scenes.
//
//   tirnavel-e2e-eval --labels EVAL_DIR/labels.json [--resources DIR] [--limit N] [--oracle] [--codes-out F]
//
// Also reported: the codes a plain decoder reads from their true box (WeChat, then zxing-cpp, on the box
// cut as the engine cuts it), and the share of those the engine delivers.
// --oracle: instead of the engine, cut each labelled box out of the frame as the engine would (barcodes
// 30 pixels wider) and hand it to the WeChat decoder, then zxing-cpp: the decode rate a perfect detector
// would allow with plain decoders, to tell detector misses from scenes too damaged to read.
// Each full frame (EVAL_DIR/frames/<index>.png, from `tirnavel-scenegen detect --frames`) goes through a
// scan manager in scanner mode 2 (QR codes and barcodes) with the detector from the resource folder
// (default: the shipped resources/). A labelled code counts as decoded when its payload is delivered for
// its frame. Prints the decode rate overall, per class and per size bucket, and deliveries that match no
// label (wrong payloads). TIRNAVEL_EVAL_VERBOSE=1 lists those payloads and the readable codes the engine
// missed (frame, format, size) on standard error. --codes-out writes one row per labelled code (frame, its
// place in the frame's list, format, size, readable from its true box, decoded) as JSON, so that
// `eval_detector.py --readable` can tell the detector's misses of readable codes from unreadable ones.

#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/Bundle.hpp"
#include "Foundation/FileManager.hpp"
#include "SourceFiles/main/TirnavelCameraManager.hpp"
#include "TirnavelCore/FrameSource.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIView.hpp"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <nlohmann/json.hpp>
#include <opencv2/wechat_qrcode.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace {

class Collector : public TirnavelCore::TirnavelCameraManagerDelegate {
public:
    void receivedResult(const std::string& payload, TirnavelCore::ScannerMode, const std::optional<std::vector<std::string>>&,
                        const std::shared_ptr<UIImage>&, const std::optional<CLLocation>&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!payload.empty()) payloads_.push_back(payload);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(payloads_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> payloads_;
};

std::shared_ptr<CVPixelBuffer> bgraFrame(const cv::Mat& bgr) {
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    auto buffer = CVPixelBuffer::create(static_cast<std::size_t>(bgra.cols), static_cast<std::size_t>(bgra.rows),
                                        kCVPixelFormatType_32BGRA);
    if (!buffer) return nullptr;
    for (int y = 0; y < bgra.rows; ++y)
        std::memcpy(buffer->baseAddress(0) + static_cast<std::size_t>(y) * buffer->bytesPerRow(0), bgra.ptr(y),
                    static_cast<std::size_t>(bgra.cols) * 4);
    return buffer;
}

// Each labelled box cut out as the engine cuts a detection, read by WeChat then zxing-cpp.
std::vector<std::string> oracleDecode(const cv::Mat& bgr, const nlohmann::json& rec) {
    static cv::wechat_qrcode::WeChatQRCode wechat;
    std::vector<std::string> out;
    for (const auto& s : rec.value("symbols", nlohmann::json::array())) {
        auto b = s.value("box", std::vector<double>{0, 0, 0, 0});
        if (b.size() != 4) continue;
        double W = bgr.cols, H = bgr.rows;
        cv::Rect r(cv::Point(static_cast<int>(b[1] * W), static_cast<int>(b[0] * H)),
                   cv::Point(static_cast<int>(b[3] * W + (s.value("class", 0) == 1 ? 30 : 0)), static_cast<int>(b[2] * H)));
        r &= cv::Rect(0, 0, bgr.cols, bgr.rows);
        if (r.empty()) continue;
        cv::Mat crop = bgr(r).clone();
        std::vector<std::string> found = wechat.detectAndDecode(crop);
        if (!found.empty() && !found[0].empty()) {
            out.push_back(found[0]);
            continue;
        }
        cv::Mat grey;
        cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
        auto res = ZXing::ReadBarcode(ZXing::ImageView(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum));
        if (res.isValid()) out.push_back(res.text());
    }
    return out;
}

// Readers add check digits to EAN/UPC payloads, report an EAN-13 with a leading 0 as UPC-A (without it),
// and may drop Codabar's start and stop letters.
bool samePayload(const std::string& format, const std::string& written, const std::string& read) {
    auto strip = [](std::string s) { return s.erase(0, std::min(s.find_first_not_of('0'), s.size())); };
    if (format.rfind("EAN", 0) == 0 || format.rfind("UPC", 0) == 0) {
        std::string w = strip(written), r = strip(read);
        return r.rfind(w, 0) == 0 && r.size() - w.size() <= 1;
    }
    if (format == "Codabar") return written.size() >= 2 && read.find(written.substr(1, written.size() - 2)) != std::string::npos;
    return read == written;
}

int bucketOf(double frac) {
    static const double edges[] = {0.03, 0.05, 0.10, 0.25};
    int b = 0;
    while (b < 4 && frac >= edges[b]) ++b;
    return b;
}

const char* const kUsage =
    "usage: tirnavel-e2e-eval --labels EVAL_DIR/labels.json [--resources DIR] [--limit N] [--oracle] [--codes-out F]\n";

}  // namespace

int run(int argc, char** argv) {
    std::string codesOut;
    std::string labelsPath, resources = std::string(TIRNAVEL_SOURCE_ROOT) + "/resources";
    long limit = -1;
    bool oracle = false;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--labels" && i + 1 < argc) labelsPath = argv[++i];
        else if (k == "--resources" && i + 1 < argc) resources = argv[++i];
        else if (k == "--limit" && i + 1 < argc) limit = std::atol(argv[++i]);
        else if (k == "--oracle") oracle = true;
        else if (k == "--codes-out" && i + 1 < argc) codesOut = argv[++i];
        else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (labelsPath.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    nlohmann::json doc;
    try {
        std::ifstream f(labelsPath);
        doc = nlohmann::json::parse(f);
    } catch (const std::exception& e) {
        std::cerr << "e2e-eval: cannot read " << labelsPath << ": " << e.what() << "\n";
        return 1;
    }
    fs::path frames = fs::path(labelsPath).parent_path() / "frames";

    DispatchQueue::bindMainThread();
    fs::path docs = fs::temp_directory_path() / ("tirnavel-e2e-" + std::to_string(::getpid()));
    fs::create_directories(docs);
    Bundle::framework().setDirectory(fs::path(resources));
    FileManager::setDocumentsDirectory(docs);
    TirnavelCore::SessionConfiguration session;
    session.source = TirnavelCore::FrameSource::memory({cv::Mat(64, 64, CV_8UC4, cv::Scalar(0, 0, 0, 255))}, "eval");
    TirnavelCore::TirnavelPermissionManger::shared().configure(session);

    auto collector = std::make_shared<Collector>();
    std::map<std::string, std::pair<long, long>> byKey;  // "QR 0.05-0.10" -> decoded, total
    long decodedReadable = 0, totalReadable = 0;
    long decoded = 0, total = 0, decodedBig = 0, totalBig = 0, wrong = 0, frameCount = 0;
    nlohmann::json codes = nlohmann::json::array();
    const char* bucketNames[] = {"0.00-0.03", "0.03-0.05", "0.05-0.10", "0.10-0.25", "0.25-"};
    std::shared_ptr<TirnavelBarCodeManager> manager;
    CGSize managerSize{0, 0};
    for (const auto& rec : doc.value("records", nlohmann::json::array())) {
        if (limit >= 0 && frameCount >= limit) break;
        char name[32];
        std::snprintf(name, sizeof name, "%08llu.png", rec.value("index", 0ULL));
        cv::Mat bgr = cv::imread((frames / name).string(), cv::IMREAD_COLOR);
        if (bgr.empty()) continue;
        ++frameCount;
        CGSize size{static_cast<double>(bgr.cols), static_cast<double>(bgr.rows)};
        if (!oracle && (!manager || size.width != managerSize.width || size.height != managerSize.height)) {
            // The preview matches the frame, as a full-screen camera preview would.
            manager.reset();
            auto view = UIView::make(CGRect(0, 0, size.width, size.height));
            manager = std::make_shared<TirnavelBarCodeManager>(view, TirnavelCore::ScannerMode(2),
                                                               TirnavelCore::OverlayViewApperance::standard, false,
                                                               UIColor::white(), UIColor::white(), UIColor::white(),
                                                               UIColor::white(), false);
            manager->setPreviewSize(size);
            manager->setDelegate(collector);
            managerSize = size;
        }
        std::vector<std::string> got;
        const std::vector<std::string> readable = oracleDecode(bgr, rec);
        if (oracle) {
            got = readable;
        } else {
            auto frame = bgraFrame(bgr);
            manager->readData(frame, frame);
            DispatchQueue::main().drain();
            got = collector->take();
        }
        std::multiset<std::string> delivered(got.begin(), got.end());
        std::vector<std::pair<std::string, std::string>> labelled;  // (format, text)
        int place = 0;
        for (const auto& s : rec.value("symbols", nlohmann::json::array())) {
            std::string text = s.value("text", "");
            std::string format = s.value("format", "");
            auto same = [&](const std::string& d) { return samePayload(format, text, d); };
            bool ok = std::any_of(delivered.begin(), delivered.end(), same);
            bool canRead = std::any_of(readable.begin(), readable.end(), same);
            totalReadable += canRead;
            decodedReadable += canRead && ok;
            if (canRead && !ok && std::getenv("TIRNAVEL_EVAL_VERBOSE"))
                std::cerr << "missed readable: frame " << rec.value("index", 0) << " " << format << " "
                          << s.value("short_side_fraction", 0.0) << "\n";
            labelled.emplace_back(format, text);
            codes.push_back({{"frame", rec.value("index", 0)}, {"symbol", place++}, {"format", format},
                             {"short_side_fraction", s.value("short_side_fraction", 0.0)}, {"readable", canRead},
                             {"decoded", ok}});
            int b = bucketOf(s.value("short_side_fraction", 0.0));
            std::string key = std::string(s.value("class", 0) == 0 ? "QR " : "BAR ") + bucketNames[b];
            auto& v = byKey[key];
            v.second++;
            v.first += ok;
            ++total;
            decoded += ok;
            if (b >= 2) {
                ++totalBig;
                decodedBig += ok;
            }
        }
        for (const auto& d : delivered) {
            bool match = false;
            for (const auto& [f, t] : labelled) match = match || samePayload(f, t, d);
            wrong += !match;
            if (!match && std::getenv("TIRNAVEL_EVAL_VERBOSE")) std::cerr << "unmatched: " << d << "\n";
        }
    }
    manager.reset();
    DispatchQueue::main().drain();
    nlohmann::json rep{{"frames", frameCount},
                       {"codes", total},
                       {"decode_rate", total ? double(decoded) / total : 0.0},
                       {"decode_rate_short_side_ge_5pct", totalBig ? double(decodedBig) / totalBig : 0.0},
                       {"codes_readable_from_true_box", totalReadable},
                       {"decode_rate_of_readable", totalReadable ? double(decodedReadable) / totalReadable : 0.0},
                       {"unmatched_payloads", wrong}};
    for (const auto& [k, v] : byKey) rep["by_class_and_size"][k] = {{"rate", v.second ? double(v.first) / v.second : 0.0}, {"n", v.second}};
    std::cout << rep.dump(1) << "\n";
    if (!codesOut.empty()) {
        std::ofstream out(codesOut);
        out << codes.dump() << "\n";
        if (!out) std::cerr << "e2e-eval: cannot write " << codesOut << "\n";
    }
    std::error_code ec;
    fs::remove_all(docs, ec);
    return 0;
}

int main(int argc, char** argv) {
    // A labels file of the wrong shape ends the run with a message, not an uncaught exception.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "e2e-eval: " << e.what() << "\n";
        return 1;
    }
}
