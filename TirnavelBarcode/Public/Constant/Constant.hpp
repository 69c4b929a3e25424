#pragma once
// The framework's constants, offered to the host. Text constants are made on first use (from any
// thread, exactly once) and then read without locks.
#include <cstdint>
#include <optional>
#include <string>

namespace Tirnavel {

namespace UpScale {
inline constexpr std::int32_t qrCodeEdgeCorrection = 2;
// 1.5 converted to an integer truncates toward zero.
inline constexpr std::int32_t barCodeEdgeCorrection = static_cast<std::int32_t>(1.5);
}  // namespace UpScale

namespace CodeType {
const std::string& qrType();         // "QR Code"
const std::string& barType();        // "BAR Code"
const std::string& oneOfMany();      // "ONE OF MANY"
const std::string& batchInventry();  // "BATCH INVENTRY"
const std::string& pivotView();      // "PIVOT VIEW"
}  // namespace CodeType

namespace Models {
// Name and extension of the super-resolution model in the framework's resource bundle.
const std::string& superResolutionModel();
const std::string& superResolutionModelExtension();
inline constexpr float modelConfidence = 0.25f;
}  // namespace Models

namespace Media {
inline constexpr std::int64_t alertSoundId = 1016;
// Looked up once in the host's main bundle; the first answer (also an absent one) is kept.
const std::optional<std::string>& alertBeepSoundPath();  // "beep" "wav"
const std::optional<std::string>& scannerModelPath();    // "Efficientdet-lite2-1.0.5" "tflite"
}  // namespace Media

namespace DebugMode {
const std::string& debugPermissionDenied();
// Access code of the debug mode (configuration value): two capital letters and 22 digits.
const std::string& debugEnableId();
inline constexpr bool sampleBufferWithTestImages = false;
}  // namespace DebugMode

namespace S3 {
const std::string& s3ReleaseClientName();  // "AppStore"
// http://<configured host>:8501/drovanta/uploadfile
const std::string& s3BucketUrl();
// s3ReleaseClientName followed by "/iOS/PROD_".
const std::string& s3FinalPathUrl();
}  // namespace S3

}  // namespace Tirnavel
