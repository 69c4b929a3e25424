/*
 * Holds the host's zoom and debug settings and carries out the image crop and save that go with
 * them. The presets write into the optional settings and config records without a lock, while the
 * album folder is shared by all instances and guarded by a mutex. A save runs from saveValidImages
 * through the PNG encoder to a new file in that folder, and its outcome returns through image() to
 * print. That outcome is therefore visible only while the debug switch is on.
 */
#include "SourceFiles/Helper/TirnavelHelper.hpp"

#include "CoreGraphics/CGContext.hpp"
#include "CoreImage/CoreImage.hpp"
#include "Foundation/Bundle.hpp"
#include "Foundation/DateFormatter.hpp"
#include "Foundation/FileManager.hpp"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

namespace {

// Function-local, like the folder below, so a folder set during another file's static
// initialization finds both ready.
std::mutex& albumMutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<std::filesystem::path>& albumDirectory() {
    static std::optional<std::filesystem::path> directory;
    return directory;
}

// The image's bitmap (or its Core Image rendering) as straight RGBA bytes, PNG-encoded.
std::optional<Data> encodePNG(const UIImage& image) {
    std::shared_ptr<CGImage> bitmap = image.cgImage();
    // An image backed by Core Image has no bitmap of its own until it is rendered; if no context
    // can be made, bitmap stays null and the encoding ends below.
    if (!bitmap && image.ciImage()) {
        if (auto context = CIContext::make()) bitmap = context->createCGImage(*image.ciImage(), image.ciImage()->extent());
    }
    if (!bitmap) return std::nullopt;
    const std::size_t width = bitmap->width(), height = bitmap->height();
    auto context = CGContext::createBitmap(nullptr, width, height, 8, width * 4, CGColorSpace::deviceRGB,
                                           {CGImageAlphaInfo::last, CGImageByteOrderInfo::orderDefault});
    if (!context || !context->data()) return std::nullopt;
    context->draw(*bitmap, CGRect(0, 0, static_cast<double>(width), static_cast<double>(height)));
    // The matrix only wraps the context's memory, so context must outlive it. The row length is
    // taken from the context because its rows may be padded.
    cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4, context->data(), context->bytesPerRow());
    cv::Mat bgra;
    // OpenCV's encoder expects blue first; without this swap red and blue would trade places in
    // the file.
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    std::vector<std::uint8_t> png;
    try {
        if (!cv::imencode(".png", bgra, png)) return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    return png;
}

// A name no earlier save in this folder has taken.
std::filesystem::path freshAlbumPath(const std::filesystem::path& folder) {
    static std::atomic<std::uint64_t> counter{0};
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (;;) {
        // The process-wide counter separates saves made in the same millisecond, even from
        // different threads; the existence test covers files left by earlier runs.
        const auto path = folder / ("IMG_" + std::to_string(millis) + "_" + std::to_string(counter++) + ".png");
        std::error_code ec;
        // A failed test also returns false, so an unreadable folder cannot keep the loop running.
        if (!std::filesystem::exists(path, ec)) return path;
    }
}

// The stand-in for the platform's photo-album writer: the error's description, or nothing on success.
std::optional<std::string> writeToPhotoAlbum(const UIImage& image) {
    // This is a copy, so changing the folder during a save affects only later saves.
    const auto folder = TirnavelHelper::photoAlbumDirectory();
    if (!folder) return "The photo album is not available.";
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return "The photo album could not be opened: " + ec.message();
    const auto png = encodePNG(image);
    if (!png) return "The image has no bitmap that can be saved.";
    return FileManager::writeFile(freshAlbumPath(*folder), *png);
}

}  // namespace

TirnavelHelper& TirnavelHelper::shared() {
    // Never destroyed: threads still running at exit may use it.
    static TirnavelHelper* const instance = new TirnavelHelper();
    return *instance;
}

TirnavelHelper::TirnavelHelper() : sequenceHandler_(std::make_shared<const VNSequenceRequestHandler>()) {}

void TirnavelHelper::initalZoomSettings(ZoomOptions option) {
    if (settings) settings->zoomMode = option;
    // Both zoom values return to 1.2, which is also the minimum zoom in TNConfig; they live in
    // separate records and are reset separately.
    if (config) config->lastZoomFactor = 1.2;
    if (settings && settings->zoomSettings) {
        settings->zoomSettings->currentZoomLevel = 1.2;
        settings->zoomSettings->detectionWithDecodeFailedCount = 0;
        settings->zoomSettings->detectionState = DetectionMode::none;
    }
}

void TirnavelHelper::enbleDebugMode(bool enable) { isDebugModeEnabled = enable; }

void TirnavelHelper::initialAutoZoomSetup() {
    if (!settings) return;
    // Only the detection flags and switches change here; zoomMode and zoomSettings are the
    // business of initalZoomSettings.
    settings->isDetectionFound = false;
    settings->isAutoZoomEnabled = true;
    settings->noDetectionCount = 5;
    settings->isTouchToZoomEnabled = false;
}

void TirnavelHelper::initialTouchToZoomSetup() {
    if (!settings) return;
    settings->isAutoZoomEnabled = false;
    settings->isTouchToZoomEnabled = false;
    settings->isDetectionFound = false;
    settings->noDetectionCount = 5;
}

void TirnavelHelper::resetTouchToZoom() {
    if (!settings) return;
    // Unlike initialTouchToZoomSetup, this keeps isAutoZoomEnabled and noDetectionCount as they
    // are.
    settings->isTouchToZoomEnabled = false;
    settings->isDetectionFound = false;
}

void TirnavelHelper::print(const std::string& message, TirnavelCore::FUNTIONTYPE function) {
    // Tested before the line is built, so a disabled log costs no date formatting.
    if (!isDebugModeEnabled.value_or(false)) return;
    const std::string line = getCurrentMillis() + ": " + TirnavelCore::rawValue(function) + ": " + message + "\n";
    // One write per line keeps lines whole when several threads log.
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed at once so the line is not left in the buffer if the process ends abruptly.
    std::fflush(stdout);
}

std::string TirnavelHelper::getCurrentMillis() {
    return formatDate(std::chrono::system_clock::now(), "yyyy-MMM-dd HH:mm:ss.SSSS");
}

std::optional<std::string> TirnavelHelper::manageBeepSound() { return Bundle::main().path("beep", "wav"); }

std::shared_ptr<UIImage> TirnavelHelper::cropImage(const std::shared_ptr<UIImage>& image, CGRect toRect,
                                                   double viewWidth, double viewHeight,
                                                   TirnavelCore::OverlayViewApperance) {
    if (!image) return nullptr;
    // A view of no size has no factor to scale by; NaN fails these tests too.
    if (image->cgImage() && viewWidth > 0 && viewHeight > 0) {
        const CGSize size = image->size();
        // For a 1000 x 2000 image in a 400 x 800 view both ratios are 2.5. The view rectangle (10,
        // 20, 100, 50) then becomes x 10 * 3 = 30, y 50, width 100 * 2 = 200 and height 125.
        const double widthRatio = size.width / viewWidth;
        const double heightRatio = size.height / viewHeight;
        // The factor is rounded, not the product.
        const CGRect rect(toRect.origin.x * std::ceil(widthRatio), toRect.origin.y * heightRatio,
                          toRect.size.width * std::floor(widthRatio), toRect.size.height * heightRatio);
        // Either step may give null; control then falls through to the Core Image branch instead
        // of returning.
        if (auto cropped = CGImage::createWithImageInRect(image->cgImage(), rect))
            if (auto result = UIImage::withCGImage(std::move(cropped), 1, UIImageOrientation::up)) return result;
    }
    if (image->ciImage()) {
        auto context = CIContext::make();
        if (!context) return nullptr;
        if (auto whole = context->createCGImage(*image->ciImage(), image->ciImage()->extent()))
            return UIImage::withCGImage(std::move(whole), 1, UIImageOrientation::up);
    }
    return nullptr;
}

void TirnavelHelper::setPhotoAlbumDirectory(std::optional<std::filesystem::path> directory) {
    std::lock_guard<std::mutex> lock(albumMutex());
    albumDirectory() = std::move(directory);
}

std::optional<std::filesystem::path> TirnavelHelper::photoAlbumDirectory() {
    std::lock_guard<std::mutex> lock(albumMutex());
    // The returned copy is made before the lock is released, so the caller never holds a reference
    // to the guarded value.
    return albumDirectory();
}

void TirnavelHelper::saveValidImages(const std::shared_ptr<UIImage>& image) {
    if (!image) return;
    const auto error = writeToPhotoAlbum(*image);
    // The parameter hides the method of the same name, so this-> is needed to call it. The call is
    // virtual, which lets a subclass receive the outcome.
    this->image(image, error, nullptr);
}

void TirnavelHelper::image(const std::shared_ptr<UIImage>&, const std::optional<std::string>& didFinishSavingWithError,
                           const void* contextInfo) {
    if (didFinishSavingWithError) {
        print(*didFinishSavingWithError, TirnavelCore::FUNTIONTYPE::imageSaveFailed);
        return;
    }
    // Room for 0x, 16 hexadecimal digits and the terminator. saveValidImages passes a null
    // context, which prints as 0x followed by 16 zeros.
    char pointer[2 + 16 + 1];
    std::snprintf(pointer, sizeof pointer, "0x%016" PRIxPTR, reinterpret_cast<std::uintptr_t>(contextInfo));
    print(std::string("Your image has been saved to your photos. ") + pointer, TirnavelCore::FUNTIONTYPE::imageSaved);
}
