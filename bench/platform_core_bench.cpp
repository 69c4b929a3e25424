// Per-frame costs of the companion framework stand-in: model input packing, the 448 x 448 resize, the frame
// image copy, the camera's frame preparation and the vision-based extraction.
#include "CoreVideo/CVPixelBuffer.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelCameraManager.hpp"
#include "UIKit/UIView.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

std::shared_ptr<CVPixelBuffer> noiseFrame(std::size_t width, std::size_t height) {
    auto buffer = CVPixelBuffer::create(width, height, kCVPixelFormatType_32BGRA);
    std::uint32_t state = 12345;
    std::uint8_t* p = buffer->baseAddress();
    for (std::size_t i = 0; i < buffer->bytesPerRow() * height; ++i) {
        state = state * 1664525u + 1013904223u;
        p[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return buffer;
}

std::shared_ptr<TirnavelCore::TirnavelCameraManager> manager() {
    static auto m = std::make_shared<TirnavelCore::TirnavelCameraManager>(
        UIView::make(CGRect(0, 0, 400, 800)), TirnavelCore::ScannerMode::qrCode,
        TirnavelCore::OverlayViewApperance::none, false, nullptr, nullptr, nullptr, nullptr, false);
    return m;
}

// The detector's input: 448 x 448 x 3 values. Goal: well under 1 ms either way.
void BM_RgbDataFromBuffer(benchmark::State& state) {
    const bool quantised = state.range(0) != 0;
    auto frame = noiseFrame(448, 448);
    auto m = manager();
    for (auto _ : state) {
        auto data = m->rgbDataFromBuffer(*frame, 448 * 448 * 3, quantised, 127.5f, 127.5f);
        benchmark::DoNotOptimize(data);
    }
    state.SetLabel(quantised ? "uint8" : "float32");
}
BENCHMARK(BM_RgbDataFromBuffer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ResizeFrameTo448(benchmark::State& state) {
    auto frame = noiseFrame(1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(TirnavelCore::resized(*frame, CGSize{448, 448}));
}
BENCHMARK(BM_ResizeFrameTo448)->Unit(benchmark::kMicrosecond);

void BM_FrameToImage(benchmark::State& state) {
    auto frame = noiseFrame(1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(TirnavelCore::toImage(*frame));
}
BENCHMARK(BM_FrameToImage)->Unit(benchmark::kMicrosecond);

// The camera's own work per 1080p frame before the delegate sees it, without and with 2x zoom.
void BM_MakeFrames(benchmark::State& state) {
    auto m = std::make_shared<TirnavelCore::TirnavelCameraManager>(
        UIView::make(CGRect(0, 0, 400, 800)), TirnavelCore::ScannerMode::qrCode,
        TirnavelCore::OverlayViewApperance::none, true, nullptr, nullptr, nullptr, nullptr, false);
    if (state.range(0)) {
        m->enableZoom(TirnavelCore::ZoomOptions::autoZoom);
        m->enableZoom(TirnavelCore::ZoomOptions::autoZoom);
    }
    auto source = noiseFrame(1080, 1920);
    cv::Mat bgra(1920, 1080, CV_8UC4, source->baseAddress(), source->bytesPerRow());
    for (auto _ : state) benchmark::DoNotOptimize(m->makeFrames(bgra));
    state.SetLabel(state.range(0) ? "zoom 2x" : "no zoom");
}
BENCHMARK(BM_MakeFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Extraction over a crop-sized buffer with nothing in it: the cost of a miss with try-harder and rotations.
void BM_ExtractionMiss(benchmark::State& state) {
    auto frame = noiseFrame(300, 300);
    for (auto _ : state) benchmark::DoNotOptimize(TirnavelCore::TNManager::shared().extractQRCode(*frame));
}
BENCHMARK(BM_ExtractionMiss)->Unit(benchmark::kMillisecond);

}  // namespace
