/*
 * Supplies the framework's fixed texts and resource paths through accessors that each return a
 * reference to a function-local static. Two compile-time checks run first on the configured
 * macros, so the accessors use those texts without testing them again. Composed values are built
 * from other accessors or macros instead of namespace-level strings, so no value depends on
 * initialization order between source files.
 */
#include "Public/Constant/Constant.hpp"

#include "Foundation/Bundle.hpp"

#include <cstddef>

namespace {

// The configured access code must be two capitals and 22 digits; a bad configuration fails the build.
constexpr bool isDebugAccessCode(const char* text, std::size_t length) {
    // Testing the length first keeps both loops inside the text; 24 is the 2 letters plus the 22
    // digits.
    if (length != 24) return false;
    for (std::size_t i = 0; i < 2; ++i)
        if (text[i] < 'A' || text[i] > 'Z') return false;
    for (std::size_t i = 2; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}
static_assert(isDebugAccessCode(TIRNAVEL_DEBUG_ENABLE_ID, sizeof(TIRNAVEL_DEBUG_ENABLE_ID) - 1),
              "TIRNAVEL_DEBUG_ENABLE_ID must be two capital letters followed by 22 digits");
// An empty literal still has size 1 for its terminator, so a size above 1 means at least one
// character.
static_assert(sizeof(TIRNAVEL_UPLOAD_HOST) > 1, "TIRNAVEL_UPLOAD_HOST must not be empty");

}  // namespace

namespace Tirnavel {

// Function-local statics give the made-once-on-first-use guarantee across threads.
#define TIRNAVEL_TEXT_CONSTANT(name, value)      \
    const std::string& name() {                  \
        static const std::string constant{value}; \
        return constant;                         \
    }

namespace CodeType {
TIRNAVEL_TEXT_CONSTANT(qrType, "QR Code")
TIRNAVEL_TEXT_CONSTANT(barType, "BAR Code")
TIRNAVEL_TEXT_CONSTANT(oneOfMany, "ONE OF MANY")
TIRNAVEL_TEXT_CONSTANT(batchInventry, "BATCH INVENTRY")
TIRNAVEL_TEXT_CONSTANT(pivotView, "PIVOT VIEW")
}  // namespace CodeType

namespace Models {
TIRNAVEL_TEXT_CONSTANT(superResolutionModel, "Sensifai_SuperResolution_TFLite")
TIRNAVEL_TEXT_CONSTANT(superResolutionModelExtension, "tflite")
}  // namespace Models

namespace Media {
const std::optional<std::string>& alertBeepSoundPath() {
    static const std::optional<std::string> path = Bundle::main().path("beep", "wav");
    return path;
}
const std::optional<std::string>& scannerModelPath() {
    static const std::optional<std::string> path = Bundle::main().path("Efficientdet-lite2-1.0.5", "tflite");
    return path;
}
}  // namespace Media

namespace DebugMode {
TIRNAVEL_TEXT_CONSTANT(debugPermissionDenied, "Permission denied")
TIRNAVEL_TEXT_CONSTANT(debugEnableId, TIRNAVEL_DEBUG_ENABLE_ID)
}  // namespace DebugMode

namespace S3 {
// s3FinalPathUrl calls this accessor while making its own static, so it reads AppStore/iOS/PROD_
// whichever of the two is asked for first.
TIRNAVEL_TEXT_CONSTANT(s3ReleaseClientName, "AppStore")
TIRNAVEL_TEXT_CONSTANT(s3BucketUrl, std::string("http://") + TIRNAVEL_UPLOAD_HOST + ":8501/drovanta/uploadfile")
TIRNAVEL_TEXT_CONSTANT(s3FinalPathUrl, s3ReleaseClientName() + "/iOS/PROD_")
}  // namespace S3

#undef TIRNAVEL_TEXT_CONSTANT

}  // namespace Tirnavel
