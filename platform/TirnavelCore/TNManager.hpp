#pragma once
#include "CoreVideo/CVPixelBuffer.hpp"
#include "TirnavelCore/Enums.hpp"
#include "TirnavelCore/Records.hpp"
#include "UIKit/UIImage.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace TirnavelCore {

// The companion framework's shared service object: logging, vision-based code extraction, failed-image
// upload, the settings record and the debug-image record. Thread-safe.
class TNManager {
public:
    static TNManager& shared();

    // Logging. Off by default; the host chooses standard error or a callback.
    enum class LogSink { off, standardError, callback };
    using LogCallback = std::function<void(const std::string& message, FUNTIONTYPE kind)>;
    void setLogSink(LogSink sink);
    void setLogCallback(LogCallback callback);  // also selects LogSink::callback
    void print(const std::string& message, FUNTIONTYPE function);

    // Vision-based extraction: zxing-cpp over the whole buffer (try harder, rotations, all formats).
    // Payload and symbology name, or neither.
    std::pair<std::optional<std::string>, std::optional<std::string>> extractQRCode(const CVPixelBuffer& fromFrame);

    // Never sends anything over the network. With an outbox folder configured, writes the image (PNG) and
    // the record (JSON) there under generated names. Counts calls either way.
    void uploadFailedImagesToS3(const std::shared_ptr<UIImage>& image, const CodeInfo& info);
    void setUploadOutbox(std::optional<std::filesystem::path> folder);
    std::size_t uploadCount() const { return uploads_.load(); }

    // The settings record (may be absent). Every access is one locked read or read-and-write.
    template <class F>
    auto withSettings(F&& f) {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        return f(settings_);
    }
    // The debug-image record (may be absent).
    template <class F>
    auto withDebugImages(F&& f) {
        std::lock_guard<std::mutex> lock(debugMutex_);
        return f(debugImages_);
    }

    // Success flag: written by the engine after each successful decode.
    void setDecodeSucceeded(bool value) { succeeded_.store(value); }
    bool decodeSucceeded() const { return succeeded_.load(); }
    // Result text: the companion's latest result description.
    std::string resultText() const;
    void setResultText(std::string text);

    // Puts the records, flag, counters and outbox back to their initial state (tests, host restarts).
    void reset();

private:
    TNManager() = default;
    std::mutex settingsMutex_, debugMutex_, mutex_;
    std::optional<TNSettings> settings_ = TNSettings{};
    std::optional<TNResultHandler> debugImages_ = TNResultHandler{};
    std::atomic<bool> succeeded_{false};
    std::atomic<std::size_t> uploads_{0};
    std::string resultText_;
    std::optional<std::filesystem::path> outbox_;
    LogSink sink_ = LogSink::off;
    LogCallback callback_;
};

}  // namespace TirnavelCore
