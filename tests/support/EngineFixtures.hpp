#pragma once
// Shared helpers for end-to-end tests of the scan manager: the detector packaged as the twelve shipped
// pieces in a temporary resource folder, a temporary documents folder, log capture, a recording
// delegate, real frames with rendered codes, and feeding frames on a frame thread while the test
// thread runs the main queue.
#include "CoreLocation/CLLocation.hpp"
#include "CoreVideo/CVPixelBuffer.hpp"
#include "Foundation/Data.hpp"
#include "SourceFiles/main/TirnavelCameraManager.hpp"
#include "TirnavelCore/Enums.hpp"
#include "TirnavelCore/TirnavelCameraManager.hpp"

#include <ZXing/BarcodeFormat.h>
#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "tirnavel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// tests/fixtures/<name>.
fs::path fixturePath(const std::string& name);
bool hasFixture(const std::string& name);
std::optional<Data> readBytes(const fs::path& path);
bool writeBytes(const fs::path& path, const Data& bytes);

// AES-256-GCM with the tag appended: the form of the last detector piece. Nothing for bad hex.
std::optional<Data> sealPiece(const Data& plain, const std::string& keyHex, const std::string& nonceHex);

// Writes "barcodeModel1.tflite" .. "barcodeModel12.tflite" into folder: sizes as even as possible, the
// last piece sealed with key and nonce. False when the model has fewer than 12 bytes or a write fails.
bool packModelPieces(const Data& model, const fs::path& folder, const std::string& keyHex,
                     const std::string& nonceHex);
fs::path piecePath(const fs::path& folder, int n);

// Every log line of TNManager while alive.
class LogCapture {
public:
    struct Line {
        std::string message;
        TirnavelCore::FUNTIONTYPE kind;
        bool onMainThread = false;
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<Line> lines() const;
    std::vector<std::string> messages() const;
    // Lines whose message equals text exactly.
    std::size_t count(const std::string& text) const;
    // Lines whose message starts with prefix.
    std::size_t countPrefix(const std::string& prefix) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Captures what a test writes to standard output (the runtime's reporter and a few start-up lines).
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    // Stops capturing (once) and returns everything written meanwhile.
    std::string finish();

private:
    int saved_ = -1;
    fs::path file_;
    std::string text_;
    bool done_ = false;
};

struct Delivery {
    std::string payload;
    TirnavelCore::ScannerMode scannerMode;
    std::optional<std::vector<std::string>> payloads;
    std::shared_ptr<UIImage> image;
    std::optional<CLLocation> location;
    bool onMainThread = false;
};

// Records every delivery; wakes the main queue so a test waiting in runUntil sees it.
class RecordingDelegate : public TirnavelCore::TirnavelCameraManagerDelegate {
public:
    void receivedResult(const std::string& payload, TirnavelCore::ScannerMode scannerMode,
                        const std::optional<std::vector<std::string>>& payloads, const std::shared_ptr<UIImage>& image,
                        const std::optional<CLLocation>& location) override;
    std::vector<Delivery> deliveries() const;
    std::size_t size() const;
    void clear();
    // Runs inside each delivery, after it is recorded (on the delivering thread).
    std::function<void(const Delivery&)> onDelivery;

private:
    mutable std::mutex mutex_;
    std::vector<Delivery> deliveries_;
};

// Frames. BGRA in, any 32-bit layout out (channels reordered to the format), or a bi-planar YUV frame.
std::shared_ptr<CVPixelBuffer> makeFrame(const cv::Mat& bgra, OSType format = kCVPixelFormatType_32BGRA);
std::shared_ptr<CVPixelBuffer> makeSolidFrame(std::size_t width, std::size_t height,
                                              OSType format = kCVPixelFormatType_32BGRA,
                                              cv::Scalar bgra = cv::Scalar(200, 200, 200, 255));

// A code as a black-on-white BGRA image of about the given size (pixels), with a quiet zone.
cv::Mat renderCode(ZXing::BarcodeFormat format, const std::string& text, int width, int height);
// Copies the code into the frame so it fills the normalised box (ymin, xmin, ymax, xmax), keeping aspect.
void placeCode(cv::Mat& frameBGRA, const cv::Mat& codeBGRA, float ymin, float xmin, float ymax, float xmax);

// The process-wide state one engine test needs: singletons reset, the framework bundle and documents
// folder pointed at temporary folders, the model key taken from the build (environment overrides
// removed), a camera session over an in-memory source, and log capture.
class EngineEnvironment {
    // Runs before the members below, so the log capture is installed on the fresh TNManager.
    int resetFirst_;

public:
    EngineEnvironment();
    ~EngineEnvironment();
    EngineEnvironment(const EngineEnvironment&) = delete;
    EngineEnvironment& operator=(const EngineEnvironment&) = delete;

    const fs::path& resources() const { return resources_; }
    const fs::path& documents() const { return documents_; }
    // Packs a fixture (tests/fixtures/<name>) or given model bytes into the resource folder with the
    // engine's configured key and nonce.
    bool installDetector(const std::string& fixtureName);
    bool installDetectorBytes(const Data& model);
    // The frames the camera delivers once a manager made after this call is started (BGRA images).
    void setFrames(std::vector<cv::Mat> bgraFrames);
    // A camera session that cannot be used: the next manager stays unconfigured.
    void denyCameraSession();
    // Scan window of the next manager, in preview coordinates (absent: the platform's default).
    void setScanWindow(std::optional<CGRect> window, bool withScanWindow = true);

    // A manager over a preview of the given size, with the recording delegate and the preview size set.
    template <class Manager = TirnavelBarCodeManager>
    std::shared_ptr<Manager> makeManager(TirnavelCore::ScannerMode mode, CGSize preview = CGSize{400, 800},
                                         bool locationNeed = false) {
        previewView_ = UIView::make(CGRect(0, 0, preview.width, preview.height));
        auto manager = std::make_shared<Manager>(previewView_, mode, TirnavelCore::OverlayViewApperance::standard,
                                                 false, UIColor::white(), UIColor::white(), UIColor::white(),
                                                 UIColor::white(), locationNeed);
        manager->setPreviewSize(preview);
        manager->setDelegate(delegate);
        return manager;
    }
    std::shared_ptr<UIView> previewView() const { return previewView_; }

    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    LogCapture log;

private:
    TempDir root_;
    fs::path resources_, documents_;
    std::shared_ptr<UIView> previewView_;
    TirnavelCore::SessionConfiguration session_;
};

// Calls readData for each frame on a thread of its own while the test thread runs the main queue,
// then runs what is left on the main queue.
void feedOnFrameThread(TirnavelBarCodeManager& manager, const std::vector<std::shared_ptr<CVPixelBuffer>>& frames);
// Calls readData for each frame on the test (main) thread, then runs the main queue.
void feedOnMainThread(TirnavelBarCodeManager& manager, const std::vector<std::shared_ptr<CVPixelBuffer>>& frames);

}  // namespace enginetest
