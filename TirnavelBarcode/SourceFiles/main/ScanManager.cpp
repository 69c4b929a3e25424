// The scan manager's life: start-up, the guide line of the centre-target mode, delivery to the host
// and release.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "TirnavelCore/TirnavelPermissionManger.hpp"
#include "UIKit/UIView.hpp"

#include <utility>

using TirnavelCore::CameraConfiguration;
using TirnavelCore::ScannerMode;

TirnavelBarCodeManager::TirnavelBarCodeManager(std::shared_ptr<UIView> previewView, ScannerMode scannerMode,
                                               TirnavelCore::OverlayViewApperance overlayApperance,
                                               bool overCropNeed, std::shared_ptr<UIColor> leftTopArc,
                                               std::shared_ptr<UIColor> leftDownArc,
                                               std::shared_ptr<UIColor> rightTopArc,
                                               std::shared_ptr<UIColor> rightDownArc, bool locationNeed)
    : TirnavelCameraManager(std::move(previewView), scannerMode, overlayApperance, overCropNeed,
                            std::move(leftTopArc), std::move(leftDownArc), std::move(rightTopArc),
                            std::move(rightDownArc), locationNeed) {
    // Without a usable camera session the manager stays idle: no model, no frames.
    if (TirnavelCore::TirnavelPermissionManger::shared().attemptToCameraConfigureSession() !=
        CameraConfiguration::success) {
        return;
    }
    setToBeSendInDelegate(false);
    // The interpreter is set up before this object becomes the capture delegate, so frames handed
    // to it find the model loading already done.
    setupFiles();
    setCaptureDelegate(this);
    // Only the mode that picks the code at the centre needs a line to aim with.
    if (scannerType() == ScannerMode::pivotView) layGuideLine();
}

TirnavelBarCodeManager::~TirnavelBarCodeManager() {
    // The frame thread calls into this object: end it before the members go.
    stopRunning();
    // Cleared only while it still points here, so a delegate set by someone else in the meantime
    // is kept.
    if (captureDelegate() == this) setCaptureDelegate(nullptr);
}

// Draws an aiming line across the middle of the scan window, and does nothing when either view is
// absent.
void TirnavelBarCodeManager::layGuideLine() {
    auto window = outterWhiteRectView();
    auto preview = previewView();
    if (!window || !preview) return;
    // The window's own frame, as the scan window lies directly over the preview.
    const CGRect f = window->frame();
    // The top edge of the line sits at half height: a window at y 100 with height 200 puts it at y
    // 200, three units thick.
    auto line = UIView::make(CGRect(f.origin.x, f.origin.y + f.size.height / 2, f.size.width, 3));
    line->setBackgroundColor(UIColor::white()->withAlphaComponent(0.3));
    const double third = line->frame().size.width / 3;
    auto inner = UIView::make(CGRect(third, 0, third, 3));
    inner->setBackgroundColor(UIColor::white()->withAlphaComponent(0.5));
    line->addSubview(inner);
    preview->addSubview(line);
    // Brought forward so that views already in the preview do not cover the line.
    preview->bringSubviewToFront(line);
}

// Single exit to the host, run on the caller's thread. An absent list differs from an empty one:
// the first means the mode has no list, the second that nothing was gathered yet. The override
// lets a lone code in the selection mode be reported as qrCode or barCode.
void TirnavelBarCodeManager::deliver(const std::string& payload,
                                     const std::optional<std::vector<std::string>>& payloads,
                                     const std::shared_ptr<UIImage>& image,
                                     std::optional<ScannerMode> scannerModeOverride) {
    auto receiver = delegate();
    // Without a receiver the result is dropped, not queued.
    if (!receiver) return;
    receiver->receivedResult(payload, scannerModeOverride.value_or(scannerType()), payloads, image,
                             currentCoordinates());
}

bool TirnavelBarCodeManager::hasInterpreter() const { return currentInterpreter() != nullptr; }

// The returned pointer owns nothing and is valid only while the interpreter it came from is still
// held. Code that runs the model should take currentInterpreter instead.
const tflite::Interpreter* TirnavelBarCodeManager::interpreter() const { return currentInterpreter().get(); }

std::shared_ptr<tflite::Interpreter> TirnavelBarCodeManager::currentInterpreter() const {
    // The mutex protects the copying of the pointer against setupFiles replacing it; it does not
    // serialize use of the interpreter itself.
    std::lock_guard<std::mutex> lock(interpreterMutex_);
    return interpreter_;
}
