/*
 * Implements the shared service object: log output, code reading with ZXing, the on-disk outbox
 * for failed images, and the result text. mutex_ guards the log settings, outbox path and result
 * text, while the two records have locks of their own. Slow or foreign work, such as file writes
 * and log callbacks, runs on copies taken under the lock, because print takes the same
 * non-recursive mutex.
 */
#include "TirnavelCore/TNManager.hpp"

#include "OpenCVBridge/OpenCVBridge.hpp"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>
#include <ZXing/TextUtfEncoding.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <vector>

namespace TirnavelCore {

TNManager& TNManager::shared() {
    static TNManager instance;
    return instance;
}

// ---- Logging ----

void TNManager::setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Choosing callback before one has been set is harmless: print finds an empty function and
    // does nothing.
    sink_ = sink;
}

void TNManager::setLogCallback(LogCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both fields change under one lock, so print cannot pair the new sink with the old callback.
    callback_ = std::move(callback);
    sink_ = LogSink::callback;
}

void TNManager::print(const std::string& message, FUNTIONTYPE function) {
    LogCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sink_ == LogSink::off) return;
        if (sink_ == LogSink::standardError) {
            // One write per line under the lock, so lines from several threads never interleave.
            std::string line = rawValue(function) + ": " + message + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return;
        }
        callback = callback_;
    }
    // Called outside the lock: a callback may log again or change the sink.
    if (callback) callback(message, function);
}

// ---- Vision-based extraction ----

std::pair<std::optional<std::string>, std::optional<std::string>> TNManager::extractQRCode(
    const CVPixelBuffer& fromFrame) {
    // All three formats name the fourth byte X, so alpha is ignored.
    ZXing::ImageFormat format;
    switch (fromFrame.pixelFormat()) {
        case kCVPixelFormatType_32BGRA: format = ZXing::ImageFormat::BGRX; break;
        case kCVPixelFormatType_32RGBA: format = ZXing::ImageFormat::RGBX; break;
        case kCVPixelFormatType_32ARGB: format = ZXing::ImageFormat::XRGB; break;
        default: return {};
    }
    const std::uint8_t* bytes = fromFrame.baseAddress();
    std::size_t width = fromFrame.width(), height = fromFrame.height(), rowBytes = fromFrame.bytesPerRow();
    // Bounding rowBytes also bounds the width, which is at most a quarter of it, so the int casts
    // below lose nothing. A width of 1920 needs at least 7680 bytes per row.
    if (!bytes || width == 0 || height == 0 || rowBytes < width * 4 || rowBytes > INT_MAX || height > INT_MAX)
        return {};
    try {
        // The view borrows the buffer's memory, and decoding finishes before this call returns.
        ZXing::ImageView view(bytes, static_cast<int>(width), static_cast<int>(height), format,
                              static_cast<int>(rowBytes));
        ZXing::DecodeHints hints;
        hints.setTryHarder(true).setTryRotate(true).setFormats(ZXing::BarcodeFormat::Any);
        ZXing::Result result = ZXing::ReadBarcode(view, hints);
        // The pair is filled or empty as a whole; a decoder exception counts as no code found.
        if (!result.isValid()) return {};
        return {ZXing::TextUtfEncoding::ToUtf8(result.text()), std::string(ZXing::ToString(result.format()))};
    } catch (...) {
        return {};
    }
}

// ---- Failed-image outbox ----

namespace {

// A missing image or bitmap becomes JSON null, so the key is still present in the record.
nlohmann::json pixelSize(const std::shared_ptr<UIImage>& image) {
    if (!image || !image->cgImage()) return nullptr;
    return {{"width", image->cgImage()->width()}, {"height", image->cgImage()->height()}};
}

// The process id keeps apart programs that share a folder, and the counter keeps apart calls
// within one millisecond. Process 4242 with counter 7 gives a name ending in -4242-0000000007.
std::string uniqueStem() {
    static std::atomic<unsigned long long> counter{0};
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The counter comes last and zero-padded, so names sort in the order they were made.
    char tail[24];
    std::snprintf(tail, sizeof tail, "%010llu", counter.fetch_add(1));
    return "failed-" + std::to_string(millis) + "-" + std::to_string(::getpid()) + "-" + tail;
}

bool writeBytes(const std::filesystem::path& path, const void* bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    // Closed before the state is tested, because buffered bytes may only fail to reach the disk at
    // this point.
    out.close();
    return static_cast<bool>(out);
}

std::optional<std::vector<std::uint8_t>> encodePNG(const UIImage& image) {
    if (!image.cgImage()) return std::nullopt;
    try {
        cv::Mat mat = MatFromUIImage(image);
        if (mat.empty()) return std::nullopt;
        // imencode expects blue first while the bridge delivers RGBA; without the swap red and
        // blue would trade places.
        if (mat.channels() == 4) cv::cvtColor(mat, mat, cv::COLOR_RGBA2BGRA);
        std::vector<std::uint8_t> png;
        if (!cv::imencode(".png", mat, png)) return std::nullopt;
        return png;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

void TNManager::setUploadOutbox(std::optional<std::filesystem::path> folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_ = std::move(folder);
}

void TNManager::uploadFailedImagesToS3(const std::shared_ptr<UIImage>& image, const CodeInfo& info) {
    uploads_.fetch_add(1);
    std::optional<std::filesystem::path> outbox;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that encoding and writing run without the lock, and so that print can take it
        // at the end.
        outbox = outbox_;
    }
    if (!outbox) return;

    std::error_code ec;
    // The error code overload does not throw. If the folder cannot be made, the writes below fail
    // and are logged.
    std::filesystem::create_directories(*outbox, ec);
    std::string stem = uniqueStem();
    std::vector<std::string> failures;

    // Without an image the JSON record is still written, under the same stem a picture would have
    // had.
    if (image) {
        if (auto png = encodePNG(*image)) {
            if (!writeBytes(*outbox / (stem + ".png"), png->data(), png->size())) failures.push_back(stem + ".png");
        }
    }

    nlohmann::json record;
    record["codeKind"] = info.codeKind ? nlohmann::json(*info.codeKind) : nlohmann::json(nullptr);
    record["isLongDistance"] = info.isLongDistance;
    record["qrCropImage"] = pixelSize(info.qrCropImage);
    record["barcodeCropImage"] = pixelSize(info.barcodeCropImage);
    record["upscaledQRCropImage"] = pixelSize(info.upscaledQRCropImage);
    record["superResolvedQRImage"] = pixelSize(info.superResolvedQRImage);
    record["upscaledBarcodeCropImage"] = pixelSize(info.upscaledBarcodeCropImage);
    record["failedQRImage"] = pixelSize(info.failedQRImage);
    record["failedBarcodeImage"] = pixelSize(info.failedBarcodeImage);
    std::string text = record.dump(2);
    if (!writeBytes(*outbox / (stem + ".json"), text.data(), text.size())) failures.push_back(stem + ".json");

    for (const auto& name : failures) print("Could not write " + name + " to the upload outbox", FUNTIONTYPE::upload);
}

// ---- Result text and reset ----

std::string TNManager::resultText() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
    return resultText_;
}

void TNManager::setResultText(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    resultText_ = std::move(text);
}

// The locks are taken one after another, not together, so another thread may see a half-finished
// reset. The log sink and callback are kept. Calling this from inside withSettings or
// withDebugImages would deadlock on the lock already held.
void TNManager::reset() {
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        settings_ = TNSettings{};
    }
    {
        std::lock_guard<std::mutex> lock(debugMutex_);
        debugImages_ = TNResultHandler{};
    }
    succeeded_.store(false);
    uploads_.store(0);
    std::lock_guard<std::mutex> lock(mutex_);
    resultText_.clear();
    outbox_.reset();
}

}  // namespace TirnavelCore
