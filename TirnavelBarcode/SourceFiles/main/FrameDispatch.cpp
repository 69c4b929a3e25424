// The per-frame spine: detection, the no-detection count, zoom requests and the hand-over of the regions.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "TirnavelCore/TNManager.hpp"

#include <limits>

using TirnavelCore::CodeInfo;
using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::ScannerMode;
using TirnavelCore::TNManager;
using CoreSettings = std::optional<TirnavelCore::TNSettings>;

namespace {

// Automatic zoom is asked for when this many frames in a row brought nothing.
constexpr std::int64_t autoZoomTrigger = 5;

// A missing settings record is kept apart from a switch that is off: off only skips the zoom
// request, while noRecord ends the handling of the frame.
enum class Switch { off, on, noRecord };

Switch autoZoomSwitch() {
    return TNManager::shared().withSettings([](CoreSettings& settings) {
        if (!settings) return Switch::noRecord;
        // An option that was not set counts as off.
        return settings->isAutoZoomEnabled.value_or(false) ? Switch::on : Switch::off;
    });
}

Switch touchZoomSwitch() {
    return TNManager::shared().withSettings([](CoreSettings& settings) {
        if (!settings) return Switch::noRecord;
        return settings->isTouchToZoomEnabled.value_or(false) ? Switch::on : Switch::off;
    });
}

bool isMultiCodeMode(ScannerMode mode) {
    return mode == ScannerMode::oneOfMany || mode == ScannerMode::batchInventory || mode == ScannerMode::pivotView;
}

}  // namespace

void TirnavelBarCodeManager::readData(const std::shared_ptr<CVPixelBuffer>& originalframe,
                                      const std::shared_ptr<CVPixelBuffer>& croppedFrame) {
    CodeInfo detectionDetail;
    const auto preview = previewSize();
    if (!preview || !originalframe) return;
    detectionClassiferHandler(originalframe, detectionDetail, *preview);
}

void TirnavelBarCodeManager::detectionClassiferHandler(const std::shared_ptr<CVPixelBuffer>& frame,
                                                       CodeInfo& detectionDetail, CGSize previewSize) {
    // The handler holds detectionDetail by reference, and that object lives on the stack of
    // readData. This works because executeModel calls the handler before it returns; a handler
    // stored for later would refer to a dead object.
    executeModel(frame, previewSize, [this, &detectionDetail](const std::optional<Result>& result) {
        handleDetectionResult(result, detectionDetail);
    });
}

// An empty frame raises the no-detection count, still delivers to the host and clears the overlay;
// a frame with regions sets the count to zero. Both then reach the touch zoom request, and the
// scanner mode decides how the regions are read.
void TirnavelBarCodeManager::handleDetectionResult(const std::optional<Result>& result, CodeInfo& detectionDetail) {
    auto& core = TNManager::shared();
    if (!result) {
        core.print("FRAMES: No results", FUNTIONTYPE::frames);
        return;
    }
    const std::vector<Inference>& inferences = result->inferences;

    if (inferences.empty()) {
        const bool counted = core.withSettings([](CoreSettings& settings) {
            if (!settings || !settings->noDetectionCount) return false;
            std::int64_t& count = *settings->noDetectionCount;
            // The count stays at its maximum, as one more step would overflow a signed integer.
            if (count < std::numeric_limits<std::int64_t>::max()) ++count;
            return true;
        });
        if (!counted) return;
        const bool stateSet = core.withSettings([](CoreSettings& settings) {
            if (!settings || !settings->zoomSettings) return false;
            settings->zoomSettings->detectionState = TirnavelCore::DetectionMode::none;
            return true;
        });
        if (!stateSet) return;

        // The host hears about empty frames too. The selection and batch modes repeat what earlier
        // frames gathered, so an empty frame does not look like a lost selection or batch; other
        // modes send no list.
        switch (scannerType()) {
        case ScannerMode::oneOfMany:
            deliver("", selectedResults_, nullptr);
            break;
        case ScannerMode::batchInventory: {
            std::vector<std::string> payloads;
            for (const Inference& entry : batchedInternces_) {
                if (entry.decodedResult) payloads.push_back(*entry.decodedResult);
            }
            deliver("", payloads, nullptr);
            break;
        }
        default:
            deliver("", std::nullopt, nullptr);
            break;
        }

        const Switch autoZoom = autoZoomSwitch();
        if (autoZoom == Switch::noRecord) return;
        if (autoZoom == Switch::on) {
            // Read afresh: the host may have changed the count since the increment.
            const auto trigger = core.withSettings([](CoreSettings& settings) -> std::optional<bool> {
                if (!settings) return std::nullopt;
                // An unset count is unequal to the trigger and asks for nothing. Setting it back
                // to zero spaces the requests: empty frames count 1, 2, 3, 4, 5, the fifth zooms,
                // and five more are needed for the next.
                if (settings->noDetectionCount != autoZoomTrigger) return false;
                settings->noDetectionCount = 0;
                return true;
            });
            if (!trigger) return;
            if (*trigger) enableZoom(TirnavelCore::ZoomOptions::autoZoom);
        }
        // With no regions this call only removes the boxes of the previous frame.
        drawAfterPerformingCalculations({}, CGSize{0, 0}, false);
    } else {
        core.print("FRAMES: Inferences available", FUNTIONTYPE::frames);
        const bool reset = core.withSettings([](CoreSettings& settings) {
            if (!settings) return false;
            settings->noDetectionCount = 0;
            return true;
        });
        if (!reset) return;
    }

    const Switch touchZoom = touchZoomSwitch();
    if (touchZoom == Switch::noRecord) return;
    // Requested for each frame that gets here while the option is on, whether or not it held a
    // code.
    if (touchZoom == Switch::on) enableZoom(TirnavelCore::ZoomOptions::touchToZoom);

    const ScannerMode mode = scannerType();
    if (isMultiCodeMode(mode)) {
        // These modes need all regions at once because they end the frame with a single delivery.
        // An empty list is not passed on, since the branch above has already delivered for it.
        if (!inferences.empty()) processResultForMultipleImages(inferences);
        return;
    }
    for (const Inference& inference : inferences) {
        // The single-code modes filter by kind and handle each match by itself. A frame with one
        // QR and one BAR region gives two calls in qrAndBarCode, but only the QR one in qrCode.
        const bool wanted = mode == ScannerMode::qrAndBarCode ||
                            (mode == ScannerMode::qrCode && inference.className == "QR") ||
                            (mode == ScannerMode::barCode && inference.className == "BAR");
        if (!wanted) continue;
        processResult(inference.outputImage, inference.previewWidth, inference.previewHeight, inference,
                      detectionDetail);
    }
}
