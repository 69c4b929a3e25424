#include "Public/PublicEnum/PublicEnum.hpp"

#include <array>
#include <utility>

namespace {

// Case order is the lookup order.
constexpr std::array<std::pair<DetectionMode, const char*>, 4> kDetectionModeTexts{{
    {DetectionMode::success, "Successful Detection & Decode"},
    {DetectionMode::failed, "Detection success & Decode Failed"},
    {DetectionMode::maximumZoom, "Detection success & Decode Failed & Zoom reached above eighty percent"},
    {DetectionMode::none, "No Detection"},
}};

}  // namespace

std::string rawValue(DetectionMode mode) {
    for (const auto& [candidate, text] : kDetectionModeTexts)
        if (candidate == mode) return text;
    return {};  // unreachable for a valid case; a forged value has no text
}

std::optional<DetectionMode> detectionModeFromRawValue(const std::string& text) {
    for (const auto& [mode, candidate] : kDetectionModeTexts)
        if (text == candidate) return mode;
    return std::nullopt;
}
