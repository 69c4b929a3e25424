/*
 * Times CGContext drawing and filling at 1920 x 1080, plus a reduction to 448 x 448. The draw
 * cases differ only in layouts and output size and share one driver, which builds the source image
 * and the context before the timed loop. The context is not cleared between iterations, so each
 * pass composites over the result of the one before.
 */
#include "CoreGraphics/CGContext.hpp"
#include "CoreGraphics/CGImage.hpp"

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t kW = 1920, kH = 1080;

// Every layout passed here has its alpha or skipped byte at offset 3, since 32Little turns
// alpha-first into B, G, R, A. The sources are therefore fully opaque.
std::shared_ptr<CGImage> frame(CGBitmapInfo info) {
    Data bytes(kW * kH * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;  // alpha where "last"; colour otherwise
    return CGImage::create(kW, kH, 8, 32, kW * 4, CGColorSpace::deviceRGB, info, CGDataProvider::withData(std::move(bytes)));
}

void drawInto(benchmark::State& state, CGBitmapInfo src, CGBitmapInfo dst, std::size_t outW, std::size_t outH) {
    auto image = frame(src);
    auto ctx = CGContext::createBitmap(nullptr, outW, outH, 8, 0, CGColorSpace::deviceRGB, dst);
    for (auto _ : state) {
        ctx->draw(*image, CGRect(0, 0, static_cast<double>(outW), static_cast<double>(outH)));
        benchmark::DoNotOptimize(ctx->data());
    }
    // Items are destination pixels, so rates stay comparable between the full-size and 448 x 448
    // cases.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * outW * outH));
}

using A = CGImageAlphaInfo;
using O = CGImageByteOrderInfo;

void BM_DrawRGBASameSize(benchmark::State& s) {
    drawInto(s, {A::premultipliedLast, O::orderDefault}, {A::premultipliedLast, O::orderDefault}, kW, kH);
}
void BM_DrawStraightRGBAIntoRGBX(benchmark::State& s) {
    drawInto(s, {A::last, O::orderDefault}, {A::noneSkipLast, O::orderDefault}, kW, kH);
}
void BM_DrawBGRAIntoRGBX(benchmark::State& s) {
    drawInto(s, {A::premultipliedFirst, O::order32Little}, {A::noneSkipLast, O::orderDefault}, kW, kH);
}
void BM_DrawRGBXSameLayout(benchmark::State& s) {
    drawInto(s, {A::noneSkipLast, O::orderDefault}, {A::noneSkipLast, O::orderDefault}, kW, kH);
}
void BM_DrawScaledTo448(benchmark::State& s) {
    drawInto(s, {A::premultipliedFirst, O::order32Little}, {A::premultipliedLast, O::orderDefault}, 448, 448);
}
// Alpha 0.5 is stored as 128, so neither the opaque nor the all-zero shortcut applies and each
// pixel is really blended.
void BM_FillTranslucent(benchmark::State& s) {
    auto ctx = CGContext::createBitmap(nullptr, kW, kH, 8, 0, CGColorSpace::deviceRGB, {A::premultipliedLast, O::orderDefault});
    for (auto _ : s) {
        ctx->fill(CGRect(0, 0, kW, kH), 0.2, 0.4, 0.6, 0.5);
        benchmark::DoNotOptimize(ctx->data());
    }
}

}  // namespace

BENCHMARK(BM_DrawRGBASameSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawStraightRGBAIntoRGBX)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawBGRAIntoRGBX)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawRGBXSameLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawScaledTo448)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillTranslucent)->Unit(benchmark::kMillisecond);
