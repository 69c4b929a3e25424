#pragma once
#include <string>

// The companion camera framework's enumerations.
namespace TirnavelCore {

// Log kinds, passed with every log line; used by position.
enum class FUNTIONTYPE {
    general,            // 0
    camera,             // 1
    frames,             // 2: frame outcomes and decoding results
    zoom,               // 3
    permission,         // 4
    imageSaved,         // 5
    outputConversion,   // 6
    upload,             // 7
    imageSaveFailed,    // 8
    skewCorrection,     // 9
    overlay,            // 10
    detection,          // 11
    decoding,           // 12
    interpreter,        // 13
    location,           // 14
    debug,              // 15
    superResolution,    // 16
};
std::string rawValue(FUNTIONTYPE kind);

// Scanner modes, used by position.
enum class ScannerMode {
    qrCode = 0,          // QR codes only
    barCode = 1,         // barcodes only
    qrAndBarCode = 2,    // both
    oneOfMany = 3,       // select by tap
    batchInventory = 4,  // batch
    pivotView = 5,       // centre target
};
std::string rawValue(ScannerMode mode);

enum class OverlayViewApperance { standard, corners, none };

// The answer to configuring the camera session; the first case means the session can be used.
enum class CameraConfiguration { success, permissionDenied, failed };

// Twin of the engine's zoom modes: first case automatic zoom, second touch zoom.
enum class ZoomOptions { autoZoom, touchToZoom, normal };

// Twin of the engine's detection states.
enum class DetectionMode { success, failed, maximumZoom, none };
std::string rawValue(DetectionMode mode);

// Twin of the engine's code kinds.
enum class BarCodeType {
    unknown, barCode, qrCode, qrLongDistanceGoodLight, qrShortDistanceGoodLight, qrShortDistanceLowLight,
    qrLongDistanceLowLight,
};

}  // namespace TirnavelCore
