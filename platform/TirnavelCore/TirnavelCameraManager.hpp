#pragma once
#include "CoreGraphics/CGGeometry.hpp"
#include "CoreLocation/CLLocation.hpp"
#include "CoreVideo/CVPixelBuffer.hpp"
#include "Foundation/Data.hpp"
#include "TirnavelCore/Enums.hpp"
#include "TirnavelCore/FrameSource.hpp"
#include "TirnavelCore/OverlayView.hpp"
#include "TirnavelCore/Records.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIImage.hpp"
#include "UIKit/UIView.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace TirnavelCore {

// Receives every camera frame, on the camera's frame thread.
class CaptureDelegate {
public:
    virtual ~CaptureDelegate() = default;
    virtual void readData(const std::shared_ptr<CVPixelBuffer>& originalframe,
                          const std::shared_ptr<CVPixelBuffer>& croppedFrame) = 0;
};

// Receives results, on the thread that delivers them.
class TirnavelCameraManagerDelegate {
public:
    virtual ~TirnavelCameraManagerDelegate() = default;
    virtual void receivedResult(const std::string& payload, ScannerMode scannerMode,
                                const std::optional<std::vector<std::string>>& payloads,
                                const std::shared_ptr<UIImage>& image, const std::optional<CLLocation>& location) = 0;
};

// Where the frame being delivered came from.
struct FrameInfo {
    std::string origin;
    std::size_t index = 0;
};

// The camera manager: camera session, preview and overlay views, zoom, taps, scanner mode, location and
// delegates. Frames flow from the opened source on a frame thread of its own once startRunning() is called.
// Create it (and its subclasses) with std::make_shared, on the main thread.
// A subclass that is its own capture delegate must call stopRunning() in its destructor: by the time this
// class's destructor runs, the subclass part is gone and the frame thread must no longer be in it. Do not drop
// the last reference to a manager on its frame thread.
class TirnavelCameraManager : public TirnavelPermissionManger,
                              public std::enable_shared_from_this<TirnavelCameraManager> {
public:
    TirnavelCameraManager(std::shared_ptr<UIView> previewView, ScannerMode scannerMode,
                          OverlayViewApperance overlayApperance, bool overCropNeed,
                          std::shared_ptr<UIColor> leftTopArc, std::shared_ptr<UIColor> leftDownArc,
                          std::shared_ptr<UIColor> rightTopArc, std::shared_ptr<UIColor> rightDownArc,
                          bool locationNeed);
    ~TirnavelCameraManager() override;

    // Views (main thread).
    std::shared_ptr<UIView> previewView() const { return previewView_; }
    std::shared_ptr<UIView> outterWhiteRectView() const { return outterWhiteRectView_; }
    std::shared_ptr<OverlayView> overlayView() const { return overlayView_; }
    // Hands the boxes to the overlay view and asks it to redraw. Main thread.
    void draw(const std::vector<ObjectOverlay>& objectOverlays);

    // State read from any thread.
    std::optional<CGSize> previewSize() const;
    void setPreviewSize(std::optional<CGSize> size);
    ScannerMode scannerType() const { return scannerType_.load(); }
    void setScannerType(ScannerMode mode) { scannerType_.store(mode); }
    OverlayViewApperance overlayApperance() const { return overlayApperance_; }
    bool overCropNeed() const { return overCropNeed_; }
    std::optional<CGPoint> touchedPosition() const;
    void setTouchedPosition(std::optional<CGPoint> point);  // a tap on the preview, in preview coordinates
    // The host's location when location is wanted, else nothing.
    std::optional<CLLocation> currentCoordinates() const;
    void setLocation(std::optional<CLLocation> location);
    bool toBeSendInDelegate() const { return toBeSendInDelegate_.load(); }
    void setToBeSendInDelegate(bool value) { toBeSendInDelegate_.store(value); }
    CaptureDelegate* captureDelegate() const { return captureDelegate_.load(); }
    // Once this returns (off the frame thread), the previous delegate is not called any more: a frame being
    // delivered to it is waited for, pumping the main queue when called on the main thread.
    void setCaptureDelegate(CaptureDelegate* delegate);
    std::shared_ptr<TirnavelCameraManagerDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<TirnavelCameraManagerDelegate>& delegate);  // held weakly

    // Zoom: automatic steps the digital zoom up by 0.5 to the cap (10); touch steps it up centred on the last
    // tap. Applies to later frames.
    void enableZoom(ZoomOptions option);
    double currentZoomFactor() const;
    std::size_t zoomRequests(ZoomOptions option) const;

    // Far-away tests: far when the crop's longer side is under 15% (QR) or its shorter side under 4%
    // (barcode) of the frame's shorter side.
    bool isQrLongDistance(const std::shared_ptr<UIImage>& image, double previewWidth, double previewHeight) const;
    bool isBarcodeLongDistance(const std::shared_ptr<UIImage>& image, double previewWidth, double previewHeight) const;
    // Milliseconds since the epoch, as decimal text.
    std::string getCurrentMillis() const;
    // Packed RGB of the buffer: bytes when quantised, else 32-bit floats (value - mean) / std. Nothing when
    // byteCount (a value count) differs from width * height * 3 or the format is not 32-bit.
    std::optional<Data> rgbDataFromBuffer(const CVPixelBuffer& buffer, std::size_t byteCount, bool isModelQuantized,
                                          float imageMean, float imageStd) const;
    // AES-256-GCM: key 64 hex, nonce 24 hex, data = ciphertext + 16-byte tag. Nothing on any failure.
    std::optional<Data> decryptFile(const std::string& key, const std::string& nonce, const Data& data) const;

    // The camera. startRunning() delivers frames from the opened source on a frame thread; false when the
    // session was not configured or is already running. stopRunning() ends it and waits (pumping the main
    // queue when called on the main thread). isFinished() turns true when the source has no more frames.
    bool startRunning();
    void stopRunning();
    bool isRunning() const { return running_.load(); }
    bool isFinished() const { return finished_.load(); }
    std::optional<std::size_t> sourceLength() const;
    FrameInfo currentFrame() const;
    // Called on the main queue after each frame's work has been posted (the overlay then holds its boxes).
    void setFrameCompletion(std::function<void(const FrameInfo&, const cv::Mat& bgra)> completion);

    // Makes the frame buffers the camera would deliver for one BGRA image (applies zoom and scan-window crop).
    std::pair<std::shared_ptr<CVPixelBuffer>, std::shared_ptr<CVPixelBuffer>> makeFrames(const cv::Mat& bgra);

private:
    void frameLoop();
    void deliver(const std::shared_ptr<CVPixelBuffer>& original, const std::shared_ptr<CVPixelBuffer>& cropped);
    // makeFrames(), also handing back the delivered BGRA frame: a view of the first buffer's pixels.
    std::pair<std::shared_ptr<CVPixelBuffer>, std::shared_ptr<CVPixelBuffer>> framesFor(const cv::Mat& bgra,
                                                                                         cv::Mat* delivered);
    bool onFrameThread() const;
    void buildScanWindow(const SessionConfiguration& configuration);

    std::shared_ptr<UIView> previewView_;
    std::shared_ptr<UIView> outterWhiteRectView_;
    std::shared_ptr<OverlayView> overlayView_;
    std::atomic<ScannerMode> scannerType_;
    OverlayViewApperance overlayApperance_;
    bool overCropNeed_;
    std::shared_ptr<UIColor> arcs_[4];
    bool locationNeed_;

    mutable std::mutex mutex_;
    std::optional<CGSize> previewSize_;
    std::optional<CGPoint> touched_;
    std::optional<CGPoint> zoomCentre_;
    std::optional<CLLocation> location_;
    std::weak_ptr<TirnavelCameraManagerDelegate> delegate_;
    double zoomFactor_ = 1.0;
    std::size_t zoomCounts_[3] = {0, 0, 0};
    FrameInfo current_;
    std::function<void(const FrameInfo&, const cv::Mat&)> frameCompletion_;

    std::atomic<bool> toBeSendInDelegate_{true};
    std::atomic<CaptureDelegate*> captureDelegate_{nullptr};
    std::shared_ptr<FrameSource> source_;
    std::thread thread_;
    std::atomic<bool> running_{false}, stop_{false}, finished_{false};

    std::optional<CGRect> scanWindow_;       // the scan window's frame in preview coordinates
    mutable std::mutex lifecycleMutex_;       // guards thread_ and source_ across start and stop
    std::mutex deliveryMutex_;                // guards delivering_
    std::condition_variable deliveryDone_;
    CaptureDelegate* delivering_ = nullptr;   // the delegate the frame thread is inside, if any
    std::atomic<std::thread::id> frameThread_{};
    std::atomic<bool> threadExited_{true};
};

}  // namespace TirnavelCore
