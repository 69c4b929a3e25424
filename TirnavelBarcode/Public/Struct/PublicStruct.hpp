#pragma once
#include "CoreGraphics/CGGeometry.hpp"
#include "Public/PublicEnum/PublicEnum.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIImage.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One accepted detection of one frame, with its crop.
struct Inference {
    float confidence = 0;
    std::string className;
    CGRect rect;
    CGRect boundingRect;
    std::shared_ptr<UIColor> displayColor;
    std::shared_ptr<UIImage> outputImage;
    double previewWidth = 0;
    double previewHeight = 0;
    // originalImage and isSelected may be left out when the record is made; decodedResult is always given.
    std::shared_ptr<UIImage> originalImage = nullptr;
    std::optional<std::string> decodedResult;
    std::optional<bool> isSelected = std::nullopt;
};

// One frame's detections, in acceptance order.
struct Result {
    std::vector<Inference> inferences;
};

// One element of each detector output tensor; 32-bit floats with no gaps.
// The box holds ymin, xmin, ymax, xmax in xPosition, yPosition, width, height.
struct BoundingBox {
    float xPosition;
    float yPosition;
    float width;
    float height;
};
struct OutScore {
    float confidenceLevel;
};
struct DetectedBox {
    float count;
};
struct DetectedBoxType {
    float detectedBoxName;
};
static_assert(sizeof(BoundingBox) == 16 && sizeof(OutScore) == 4 && sizeof(DetectedBox) == 4 &&
              sizeof(DetectedBoxType) == 4);

enum class BarCodeType {
    unknown, barCode, qrCode, qrLongDistanceGoodLight, qrShortDistanceGoodLight, qrShortDistanceLowLight,
    qrLongDistanceLowLight,
};

struct ZoomSettings {
    std::optional<std::int64_t> detectionWithDecodeFailedCount = 0;
    std::optional<double> currentZoomLevel = 1.2;
    DetectionMode detectionState = DetectionMode::none;
};

struct TNSettings {
    std::optional<ZoomOptions> zoomMode = ZoomOptions::normal;
    std::optional<ZoomSettings> zoomSettings = ZoomSettings{};
    std::optional<bool> isDetectionFoundAndDecodeFailed = false;
    std::optional<std::int64_t> noDetectionCount = 5;
    std::optional<bool> isDetectionFound = false;
    std::optional<bool> isAutoZoomEnabled = false;
    std::optional<bool> isTouchToZoomEnabled = false;
    std::optional<bool> enableAutoFlashLight = false;
    std::optional<bool> enableAutoExposure = false;
};

enum class CAShapeLayerLineCap { butt, round, square };

// Scan-window drawing and zoom configuration. Four members are fixed once the record is made.
struct TNConfig {
    std::int64_t resetCount = 0;
    CGSize maskSize{300, 300};
    double cornerLength = 20;
    double lineWidth = 3;
    std::shared_ptr<UIColor> lineColor = UIColor::white();
    CAShapeLayerLineCap lineCap = CAShapeLayerLineCap::round;
    double lastZoomFactor = 1.2;
    double minimumZoom() const { return minimumZoom_; }
    double maximumZoom() const { return maximumZoom_; }
    double defaultInitialZoomFactor() const { return defaultInitialZoomFactor_; }
    double edgeOffset() const { return edgeOffset_; }
    std::int64_t frameCount = 0;

private:
    double minimumZoom_ = 1.2;
    double maximumZoom_ = 10;
    double defaultInitialZoomFactor_ = 1.2;
    double edgeOffset_ = 2;
};

// Debug images of each processing stage, with their time texts.
struct TNResultHandler {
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
