#pragma once
#include "Foundation/Data.hpp"

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

enum class ZoomOptions { autoZoom, touchToZoom, normal };

enum class DetectionMode { success, failed, maximumZoom, none };

// The case's text value.
std::string rawValue(DetectionMode mode);
// The case whose text value equals the whole text exactly, or nothing.
std::optional<DetectionMode> detectionModeFromRawValue(const std::string& text);

// Hashing by position (ZoomOptions) and by text value (DetectionMode).
template <>
struct std::hash<ZoomOptions> {
    std::size_t operator()(ZoomOptions o) const noexcept { return std::hash<int>{}(static_cast<int>(o)); }
};
template <>
struct std::hash<DetectionMode> {
    std::size_t operator()(DetectionMode m) const noexcept { return std::hash<std::string>{}(rawValue(m)); }
};

// init?(unsafeData:): an array of plain records copied out of raw bytes; nothing when the byte count is
// not a whole number of records. The copy does not depend on the buffer's alignment.
template <class T>
std::optional<std::vector<T>> arrayFromBytes(const Data& unsafeData) {
    static_assert(std::is_trivially_copyable_v<T>, "records must be plain bytes");
    if (unsafeData.size() % sizeof(T) != 0) return std::nullopt;
    std::vector<T> out(unsafeData.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), unsafeData.data(), unsafeData.size());
    return out;
}
