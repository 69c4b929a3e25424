// One batch-mode frame with three codes: detection pass plus decoding of every region, and the decoding
// alone over the same three crops.
#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/Bundle.hpp"
#include "Foundation/FileManager.hpp"
#include "OpenCVBridge/OpenCVBridge.hpp"
#include "SourceFiles/main/ModelKey.hpp"
#include "SourceFiles/main/TirnavelCameraManager.hpp"
#include "TirnavelCore/FrameSource.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"
#include "UIKit/UIView.hpp"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Normalised boxes (ymin, xmin, ymax, xmax) of tests/fixtures/detector_multi_three.tflite, in its order.
struct Placed {
    ZXing::BarcodeFormat format;
    const char* text;
    // Fractions of the frame's height and width. On 1920 x 1080 the first code's box starts at
    // (96, 324) and is about 480 x 432 pixels.
    float ymin, xmin, ymax, xmax;
};
// Both benchmarks expect exactly three payloads and the fixture model reports these same boxes, so
// a change here has to be matched in the fixture and in both checks.
const Placed kCodes[] = {
    {ZXing::BarcodeFormat::QRCode, "TN-ALPHA", 0.30f, 0.05f, 0.70f, 0.30f},
    {ZXing::BarcodeFormat::QRCode, "TN-BRAVO", 0.30f, 0.375f, 0.70f, 0.625f},
    {ZXing::BarcodeFormat::Code128, "TN-CHARLIE-128", 0.35f, 0.68f, 0.65f, 0.95f},
};

// An empty result means the file could not be opened. An empty file comes back as empty Data,
// which packPieces refuses.
std::optional<Data> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads two digits per byte and drops an odd one at the end; packPieces checks the resulting
// lengths before using them.
Data fromHex(const std::string& hex) {
    Data out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The shipped form of a detector: twelve pieces, the last sealed with AES-256-GCM and its tag appended.
bool packPieces(const Data& model, const fs::path& folder) {
    const Data key = fromHex(ModelKey::key()), nonce = fromHex(ModelKey::nonce());
    // Every piece needs at least one byte, AES-256 takes a 32-byte key, and the nonce must have
    // the 12 bytes set as IV length below.
    if (model.size() < 12 || key.size() != 32 || nonce.size() != 12) return false;
    // The first pieces take the remainder: 1000 bytes give base 83 and extra 4, so pieces 1 to 4
    // hold 84 bytes and pieces 5 to 12 hold 83, together 1000.
    const std::size_t base = model.size() / 12, extra = model.size() % 12;
    std::size_t at = 0;
    for (int n = 1; n <= 12; ++n) {
        const std::size_t len = base + (static_cast<std::size_t>(n) <= extra ? 1 : 0);
        Data piece(model.begin() + at, model.begin() + at + len);
        at += len;
        if (n == 12) {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            Data sealed(piece.size() + 16);
            int outLen = 0, finalLen = 0;
            // The order is fixed: cipher, nonce length, key and nonce, data, final, and only then
            // the tag. The chain stops at the first step that fails. The tag lands at piece.size()
            // because GCM keeps the length, so an 83-byte piece becomes a 99-byte file.
            const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                            EVP_EncryptUpdate(ctx, sealed.data(), &outLen, piece.data(), int(piece.size())) == 1 &&
                            EVP_EncryptFinal_ex(ctx, sealed.data() + outLen, &finalLen) == 1 &&
                            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + piece.size()) == 1;
            // Freed before ok is tested, so the failing path releases the context too.
            EVP_CIPHER_CTX_free(ctx);
            if (!ok) return false;
            piece = std::move(sealed);
        }
        std::ofstream out(folder / ("barcodeModel" + std::to_string(n) + ".tflite"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
        if (!out) return false;
    }
    return true;
}

cv::Mat renderCode(const Placed& code, int width, int height) {
    ZXing::MultiFormatWriter writer(code.format);
    writer.setMargin(10);
    const ZXing::BitMatrix bits = writer.encode(code.text, width, height);
    // Sized from bits and not from the arguments, because the writer may return a larger matrix
    // than requested.
    cv::Mat grey(bits.height(), bits.width(), CV_8UC1);
    // A set bit is a dark module and becomes 0, the rest 255. BitMatrix takes the column first,
    // while at() takes the row first.
    for (int y = 0; y < bits.height(); ++y)
        for (int x = 0; x < bits.width(); ++x) grey.at<std::uint8_t>(y, x) = bits.get(x, y) ? 0 : 255;
    return grey;
}

// A 1920 x 1080 BGRA frame: grey background, each code centred in its box on white.
cv::Mat makeScene() {
    cv::Mat frame(1080, 1920, CV_8UC4, cv::Scalar(150, 160, 170, 255));
    for (const Placed& c : kCodes) {
        const cv::Rect box(int(c.xmin * frame.cols), int(c.ymin * frame.rows), int((c.xmax - c.xmin) * frame.cols),
                           int((c.ymax - c.ymin) * frame.rows));
        // The white patch gives the symbol a light surround against the grey background.
        frame(box).setTo(cv::Scalar(255, 255, 255, 255));
        const bool linear = c.format == ZXing::BarcodeFormat::Code128;
        // A QR code is drawn at 300 x 300. The Code 128 follows its box instead: about 518 pixels
        // wide, less 20, gives 498, at half the box height.
        cv::Mat code = renderCode(c, linear ? box.width - 20 : 300, linear ? box.height / 2 : 300), bgra;
        cv::cvtColor(code, bgra, cv::COLOR_GRAY2BGRA);
        // Half of the spare room goes on each side, so a 300-pixel symbol in a 480-pixel box
        // starts 90 pixels in.
        const cv::Rect at(box.x + (box.width - bgra.cols) / 2, box.y + (box.height - bgra.rows) / 2, bgra.cols,
                          bgra.rows);
        // copyTo writes into the frame only while the clipped rectangle still has the symbol's
        // size. That holds here, as each symbol is smaller than its box and the boxes lie inside
        // the frame.
        bgra.copyTo(frame(at & cv::Rect(0, 0, frame.cols, frame.rows)));
    }
    return frame;
}

class CountingDelegate : public TirnavelCore::TirnavelCameraManagerDelegate {
public:
    void receivedResult(const std::string&, TirnavelCore::ScannerMode,
                        const std::optional<std::vector<std::string>>& payloads, const std::shared_ptr<UIImage>&,
                        const std::optional<CLLocation>&) override {
        // Holds the size of the newest delivery only; one without a payload list sets it back to
        // 0.
        batched = payloads ? payloads->size() : 0;
        ++deliveries;
    }
    std::size_t batched = 0, deliveries = 0;
};

// A configured batch-mode manager over the fixture detector, in throwaway resource and documents folders.
struct Setup {
    fs::path root;
    std::shared_ptr<TirnavelBarCodeManager> manager;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<CVPixelBuffer> frame;
    // Empty means the setup is usable. The benchmarks test it before they touch manager or frame,
    // which are both null when packaging failed.
    std::string error;

    Setup() {
        // Each benchmark call makes its own Setup, so the thread may already be bound.
        if (!DispatchQueue::isMainThread()) DispatchQueue::bindMainThread();
        root = fs::temp_directory_path() / ("tirnavel-multimode-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "resources");
        const auto model = readFile(fs::path(TIRNAVEL_SOURCE_ROOT) / "tests/fixtures/detector_multi_three.tflite");
        if (!model || !packPieces(*model, root / "resources")) {
            error = "cannot package tests/fixtures/detector_multi_three.tflite";
            return;
        }
        Bundle::framework().setDirectory(root / "resources");
        FileManager::setDocumentsDirectory(root / "Documents");
        TirnavelCore::TNManager::shared().reset();
        TirnavelCore::SessionConfiguration session;
        // The session gets a plain black frame as its source; the scene that is measured goes in
        // through readData.
        session.source = TirnavelCore::FrameSource::memory({cv::Mat(64, 64, CV_8UC4, cv::Scalar(0, 0, 0, 255))}, "bench");
        TirnavelCore::TirnavelPermissionManger::shared().configure(session);
        auto preview = UIView::make(CGRect(0, 0, 960, 540));
        manager = std::make_shared<TirnavelBarCodeManager>(
            preview, TirnavelCore::ScannerMode::batchInventory, TirnavelCore::OverlayViewApperance::standard, false,
            UIColor::white(), UIColor::white(), UIColor::white(), UIColor::white(), false);
        // Exactly half the 1920 x 1080 scene in both directions, so preview and frame have the
        // same shape.
        manager->setPreviewSize(CGSize{960, 540});
        manager->setDelegate(delegate);
        if (!manager->hasInterpreter()) error = "the detector did not load";

        const cv::Mat scene = makeScene();
        frame = CVPixelBuffer::create(scene.cols, scene.rows, kCVPixelFormatType_32BGRA);
        // Row by row, because the pixel buffer may pad its rows beyond the 7680 bytes copied.
        for (int y = 0; y < scene.rows; ++y)
            std::memcpy(frame->baseAddress() + y * frame->bytesPerRow(), scene.ptr(y), scene.cols * 4);
    }
    // Queued work is drained after the manager is gone but before the folders are reset and
    // deleted. After an early return from the constructor the manager is null and the same steps
    // still apply.
    ~Setup() {
        manager.reset();
        DispatchQueue::main().drain();
        Bundle::framework().setDirectory(std::nullopt);
        FileManager::setDocumentsDirectory(std::nullopt);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_BatchFrameThreeCodes(benchmark::State& state) {
    Setup s;
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        s.manager->readData(s.frame, s.frame);
        // The drain belongs to the timed work: it runs what the frame posted to the main queue, so
        // the delegate is up to date when the loop ends.
        DispatchQueue::main().drain();
    }
    if (s.delegate->batched != 3) state.SkipWithError("the frame did not batch all three codes");
}
BENCHMARK(BM_BatchFrameThreeCodes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same three regions without the detection pass: reader set-up and decoding only.
void BM_BatchDecodingOnlyThreeCodes(benchmark::State& state) {
    Setup s;
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // The image and the crops are made once, outside the timing.
    const auto image = TirnavelCore::toImage(*s.frame);
    std::vector<Inference> regions;
    for (const Placed& c : kCodes) {
        Inference r;
        const bool bar = c.format == ZXing::BarcodeFormat::Code128;
        r.className = bar ? "BAR" : "QR";
        // A barcode region is 30 pixels wider on the right: its edge moves from 1824 to 1854,
        // still inside the 1920-pixel frame.
        r.rect = CGRect(c.xmin * 1920, c.ymin * 1080, (c.xmax - c.xmin) * 1920 + (bar ? 30 : 0),
                        (c.ymax - c.ymin) * 1080);
        r.boundingRect = r.rect;
        r.outputImage = TirnavelCore::cropImage(*image, r.rect);
        regions.push_back(r);
    }
    for (auto _ : state) {
        // The same regions go in on every iteration. Set beside BM_BatchFrameThreeCodes, the
        // difference is roughly the cost of detection and cropping.
        s.manager->processResultForMultipleImages(regions);
        DispatchQueue::main().drain();
    }
    if (s.delegate->batched != 3) state.SkipWithError("the regions did not batch all three codes");
}
BENCHMARK(BM_BatchDecodingOnlyThreeCodes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
