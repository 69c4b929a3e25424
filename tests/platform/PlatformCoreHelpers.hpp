#pragma once
// Small builders shared by the companion-framework tests: pixel buffers filled byte by byte, rendered
// symbols, a scratch folder and a camera manager over a plain preview view.
#include "CoreVideo/CVPixelBuffer.hpp"
#include "TirnavelCore/TirnavelCameraManager.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIView.hpp"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace coretest {

// Byte offsets of red, green, blue and alpha in each 32-bit format, written out independently of the code.
struct FormatLayout {
    OSType format;
    std::array<int, 4> rgba;  // offsets of R, G, B, A
    const char* name;
};
inline const std::array<FormatLayout, 3>& formatLayouts() {
    static const std::array<FormatLayout, 3> layouts = {{
        {kCVPixelFormatType_32BGRA, {2, 1, 0, 3}, "BGRA"},
        {kCVPixelFormatType_32RGBA, {0, 1, 2, 3}, "RGBA"},
        {kCVPixelFormatType_32ARGB, {1, 2, 3, 0}, "ARGB"},
    }};
    return layouts;
}

inline void setPixel(CVPixelBuffer& buffer, const FormatLayout& layout, std::size_t x, std::size_t y,
                     std::array<std::uint8_t, 4> rgba) {
    std::uint8_t* p = buffer.baseAddress() + y * buffer.bytesPerRow() + x * 4;
    for (int c = 0; c < 4; ++c) p[layout.rgba[c]] = rgba[c];
}

// A buffer of `layout` whose pixels show a grey picture (0 ink, 255 paper), opaque.
inline std::shared_ptr<CVPixelBuffer> bufferFromGrey(const cv::Mat& grey, const FormatLayout& layout) {
    auto buffer = CVPixelBuffer::create(grey.cols, grey.rows, layout.format);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) {
            std::uint8_t v = grey.at<std::uint8_t>(y, x);
            setPixel(*buffer, layout, x, y, {v, v, v, 255});
        }
    return buffer;
}

// A symbol rendered by zxing-cpp, scaled by `scale` and framed by white paper.
inline cv::Mat renderSymbol(ZXing::BarcodeFormat format, const std::string& text, int width, int height,
                            int border = 20) {
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(0);
    ZXing::BitMatrix bits = writer.encode(text, width, height);
    cv::Mat grey(bits.height() + 2 * border, bits.width() + 2 * border, CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < bits.height(); ++y)
        for (int x = 0; x < bits.width(); ++x)
            if (bits.get(x, y)) grey.at<std::uint8_t>(y + border, x + border) = 0;
    return grey;
}

// A fresh folder, removed with its contents when the object goes.
class ScratchFolder {
public:
    ScratchFolder() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("tirnavel-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::shared_ptr<TirnavelCore::TirnavelCameraManager> makeManager(
    CGSize preview = {200, 100}, bool overCropNeed = false,
    TirnavelCore::ScannerMode mode = TirnavelCore::ScannerMode::qrCode, bool locationNeed = false) {
    return std::make_shared<TirnavelCore::TirnavelCameraManager>(
        UIView::make(CGRect(0, 0, preview.width, preview.height)), mode, TirnavelCore::OverlayViewApperance::corners,
        overCropNeed, UIColor::red(), UIColor::green(), UIColor::white(), UIColor::black(), locationNeed);
}

}  // namespace coretest
