// Full-HD runs of the host's gamma operations.
#include "CoreGraphics/CGImage.hpp"
#include "SourceFiles/SuperResolution.hpp"
#include "SourceFiles/gamma.hpp"
#include "UIKit/UIImage.hpp"

#include <benchmark/benchmark.h>

namespace {

// Times two gamma operations, the free function doGammaAndroid and SuperResolution's
// applyGammaCorrection, on the same generated 1920 x 1080 image, which is built before the timed
// loop.
std::shared_ptr<UIImage> fullHDImage() {
    constexpr std::size_t width = 1920, height = 1080;
    Data bytes(width * height * 4);
    for (std::size_t i = 0; i < width * height; ++i) {
        // The cast wraps at 256, so pixel 40 gets 280 - 256 = 24. The odd factors take each colour
        // channel through all 256 values in every 256 pixels.
        bytes[i * 4 + 0] = static_cast<std::uint8_t>(i * 7);
        bytes[i * 4 + 1] = static_cast<std::uint8_t>(i * 13);
        bytes[i * 4 + 2] = static_cast<std::uint8_t>(i * 29);
        bytes[i * 4 + 3] = 255;
    }
    auto cg = CGImage::create(width, height, 8, 32, width * 4, CGColorSpace::deviceRGB,
                              {CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault},
                              CGDataProvider::withData(std::move(bytes)));
    return UIImage::withCGImage(std::move(cg));
}

void BM_DoGammaAndroid1080p(benchmark::State& state) {
    const auto image = fullHDImage();
    for (auto _ : state) {
        auto result = doGammaAndroid(*image, 2.2, 1.8, 1.0);
        benchmark::DoNotOptimize(result);
    }
    // Items are pixels, 2,073,600 per iteration, so the report also shows pixels per second.
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}
BENCHMARK(BM_DoGammaAndroid1080p)->Unit(benchmark::kMillisecond);

void BM_ApplyGammaCorrection1080p(benchmark::State& state) {
    const auto image = fullHDImage();
    SuperResolution ops;
    for (auto _ : state) {
        auto result = ops.applyGammaCorrection(image);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}
BENCHMARK(BM_ApplyGammaCorrection1080p)->Unit(benchmark::kMillisecond);

}  // namespace
