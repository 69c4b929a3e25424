/*
 * Turns enum values into texts by using the value as an index into a table. Each table must
 * therefore list its texts in the order in which the enum declares its cases. A new case needs its
 * text at the same position and a larger array size.
 */
#include "TirnavelCore/Enums.hpp"

#include <array>
#include <cstddef>

namespace TirnavelCore {

namespace {
// Out-of-range values (a cast from a stored integer) read as the empty text rather than past the table.
template <std::size_t N, class E>
std::string lookup(const std::array<const char*, N>& texts, E value) {
    // A negative value wraps to a huge index, so one comparison covers both ends.
    auto index = static_cast<std::size_t>(value);
    return index < N ? texts[index] : "";
}
}  // namespace

std::string rawValue(FUNTIONTYPE kind) {
    // With fewer texts than the stated size, the array would end in null pointers, from which no
    // std::string may be built.
    static constexpr std::array<const char*, 17> texts = {
        "GENERAL",          "CAMERA",          "FRAMES",   "ZOOM",          "PERMISSION",
        "IMAGE_SAVED",      "OUTPUT_CONVERSION", "UPLOAD", "IMAGE_SAVE_FAILED", "SKEW_CORRECTION",
        "OVERLAY",          "DETECTION",       "DECODING", "INTERPRETER",   "LOCATION",
        "DEBUG",            "SUPER_RESOLUTION",
    };
    return lookup(texts, kind);
}

std::string rawValue(ScannerMode mode) {
    static constexpr std::array<const char*, 6> texts = {
        "QR_CODE", "BAR_CODE", "QR_AND_BAR_CODE", "ONE_OF_MANY", "BATCH_INVENTORY", "PIVOT_VIEW",
    };
    return lookup(texts, mode);
}

std::string rawValue(DetectionMode mode) {
    static constexpr std::array<const char*, 4> texts = {
        "Successful Detection & Decode",
        "Detection success & Decode Failed",
        "Detection success & Decode Failed & Zoom reached above eighty percent",
        "No Detection",
    };
    return lookup(texts, mode);
}

}  // namespace TirnavelCore
