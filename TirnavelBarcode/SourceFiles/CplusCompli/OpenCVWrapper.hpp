#pragma once
// Packs a 32-bit bitmap into the super-resolution model's input.
#include "Foundation/Data.hpp"

#include <cstdint>
#include <span>

class OpenCVWrapper {
public:
    static constexpr int kSide = 512;
    static constexpr std::size_t kByteCount = std::size_t(kSide) * kSide * 3 * sizeof(float);  // 3,145,728

    // The model input: 512 rows of 512 pixels read from a bitmap of 4 bytes per pixel whose rows are `width`
    // pixels apart; bytes 1, 2, 3 of each pixel (red, green, blue after a skipped first byte) become the floats
    // byte - 127.5, in the processor's byte order. Empty when the bitmap is too small for that walk or the
    // width is not positive: the walk never reads past the bytes it is given.
    Data processedData(std::int64_t width, std::span<const std::uint8_t> imageData) const;
};
