/*
 * Plain value records shared by the companion's classes: settings, debug images, per-frame code
 * details and overlay boxes. TNManager holds the first two behind its locks and resets them by
 * assigning fresh values, so the initialisers here are also the reset state. Images are shared
 * pointers, so copying a record shares the bitmaps.
 */
#pragma once
#include "CoreGraphics/CGGeometry.hpp"
#include "TirnavelCore/Enums.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIFont.hpp"
#include "UIKit/UIImage.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace TirnavelCore {

// An aggregate, like the records below: brace initialisers fill members by position, so reordering
// them changes what existing initialisers mean.
struct ZoomSettings {
    std::optional<std::int64_t> detectionWithDecodeFailedCount = 0;
    std::optional<double> currentZoomLevel = 1.2;
    DetectionMode detectionState = DetectionMode::none;
};

// The companion's settings record: the host record's members with the current zoom factor ahead of
// the zoom state.
struct TNSettings {
    std::optional<ZoomOptions> zoomMode = ZoomOptions::normal;
    // Separate from the camera manager's live factor: enableZoom changes its own zoomFactor_ and
    // leaves this alone.
    std::optional<double> currentZoomFactor = 1.0;
    std::optional<ZoomSettings> zoomSettings = ZoomSettings{};
    std::optional<bool> isDetectionFoundAndDecodeFailed = false;
    std::optional<std::int64_t> noDetectionCount = 5;
    std::optional<bool> isDetectionFound = false;
    std::optional<bool> isAutoZoomEnabled = false;
    std::optional<bool> isTouchToZoomEnabled = false;
    std::optional<bool> enableAutoFlashLight = false;
    std::optional<bool> enableAutoExposure = false;
};

// The debug-image record, laid out as the host's TNResultHandler.
struct TNResultHandler {
    // Starts at zero rather than absent, while the images and their times start empty.
    std::optional<std::int64_t> successfulDetectionCount = 0;
    std::optional<BarCodeType> barCodeType = BarCodeType::unknown;
    std::shared_ptr<UIImage> originalImage;
    std::optional<std::string> originalImageTime;
    std::shared_ptr<UIImage> brightnessAppliedImage;
    std::optional<std::string> brightnessAppliedTime;
    std::shared_ptr<UIImage> resized416Image;
    std::optional<std::string> resized416Time;
    std::shared_ptr<UIImage> croppedQRImage;
    std::optional<std::string> croppedQRTime;
    std::shared_ptr<UIImage> croppedBARImage;
    std::optional<std::string> croppedBARTime;
    std::shared_ptr<UIImage> superResolutionImage;
    std::optional<std::string> superResolutionTime;
    std::shared_ptr<UIImage> upscaledQRImage;
    std::optional<std::string> upscaledQRTime;
    std::shared_ptr<UIImage> upscaledBARImage;
    std::optional<std::string> upscaledBARTime;
};

// Per-frame detail record that travels with failed-image uploads.
struct CodeInfo {
    // Absent is a valid state and is written as null in the outbox's JSON record.
    std::optional<int> codeKind;  // 0 QR, 1 barcode
    bool isLongDistance = false;
    // uploadFailedImagesToS3 records only the pixel size of these crops, or null for a missing
    // one; the picture it saves is passed separately.
    std::shared_ptr<UIImage> qrCropImage;
    std::shared_ptr<UIImage> barcodeCropImage;
    std::shared_ptr<UIImage> upscaledQRCropImage;
    std::shared_ptr<UIImage> superResolvedQRImage;
    std::shared_ptr<UIImage> upscaledBarcodeCropImage;
    std::shared_ptr<UIImage> failedQRImage;
    std::shared_ptr<UIImage> failedBarcodeImage;
};

// One overlay box.
struct ObjectOverlay {
    // OverlayView::renderOnto reads just borderRect, in preview coordinates, and color. A box with
    // a null color is skipped.
    std::string name;
    CGRect borderRect;
    CGSize nameStringSize;
    std::shared_ptr<UIColor> color;
    std::shared_ptr<UIFont> font;
};

}  // namespace TirnavelCore
