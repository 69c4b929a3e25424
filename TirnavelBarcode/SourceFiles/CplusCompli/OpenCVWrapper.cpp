/*
 * Turns a 32-bit bitmap into a packed array of floats, three per pixel, after proving that the
 * whole walk stays inside the given bytes.
 */
#include "SourceFiles/CplusCompli/OpenCVWrapper.hpp"

#include <cstring>

Data OpenCVWrapper::processedData(std::int64_t width, std::span<const std::uint8_t> imageData) const {
    if (width <= 0 || imageData.data() == nullptr) return {};
    // The last byte read is byte 3 of pixel (511, 511); the bound is checked without overflow.
    constexpr std::uint64_t last = kSide - 1;
    const auto w = static_cast<std::uint64_t>(width);
    if (w > (UINT64_MAX / 4 - last) / last) return {};
    // With a width of 512 the last byte read is 1,048,575, so 1,048,576 bytes is the smallest
    // bitmap accepted.
    if ((last * w + last) * 4 + 3 >= imageData.size()) return {};

    Data out(kByteCount);
    std::uint8_t* dst = out.data();
    for (std::uint64_t i = 0; i < kSide; ++i) {
        const std::uint8_t* row = imageData.data() + i * w * 4;
        for (std::uint64_t j = 0; j < kSide; ++j) {
            const std::uint8_t* px = row + j * 4;
            // Byte 0 becomes -127.5 and byte 255 becomes 127.5.
            const float rgb[3] = {(px[1] - 127.5f) / 1.0f, (px[2] - 127.5f) / 1.0f, (px[3] - 127.5f) / 1.0f};
            std::memcpy(dst, rgb, sizeof rgb);
            dst += sizeof rgb;
        }
    }
    return out;
}
