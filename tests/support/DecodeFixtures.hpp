#pragma once
// Helpers for the decoding tests: real symbols rendered by zxing-cpp and bent by OpenCV (rotated, blurred,
// shrunk), images in the platform's layouts, the super-resolution model installed from a fixture, the
// failed-image outbox read back, and a scan manager that records the chain's inner calls.
#include "SourceFiles/main/TirnavelCameraManager.hpp"
#include "UIKit/UIImage.hpp"

#include <ZXing/BarcodeFormat.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace decodetest {

namespace fs = std::filesystem;

// The symbol as grey pixels (0 ink, 255 paper), at about width x height pixels, with `margin` pixels of
// quiet zone (linear symbols get it on the left and right only, as zxing-cpp draws them).
cv::Mat symbol(ZXing::BarcodeFormat format, const std::string& text, int width, int height, int margin = 10);
// White border of `border` pixels on every side.
cv::Mat padWhite(const cv::Mat& grey, int border);
// Turned by `degrees` counter-clockwise on screen about its centre, on a white canvas large enough to keep
// every pixel.
cv::Mat rotateOnWhite(const cv::Mat& grey, double degrees);
// Scaled by `factor` (area averaging when shrinking).
cv::Mat scaleBy(const cv::Mat& grey, double factor);
cv::Mat blur(const cv::Mat& grey, int kernel);

// An RGBA (straight alpha, opaque) bitmap image of grey or RGBA pixels; `scale` pixels per point.
std::shared_ptr<UIImage> imageFromGrey(const cv::Mat& grey, double scale = 1);
std::shared_ptr<UIImage> imageFromRGBA(const cv::Mat& rgba, double scale = 1);
// A bitmap-less image of the given size: backed by a Core Image recipe only.
std::shared_ptr<UIImage> imageWithoutBitmap(int width, int height);
// RGBA pixels of an image (empty without a bitmap).
cv::Mat rgbaOf(const UIImage& image);
// Pixel size of an image's bitmap, {0, 0} without one.
cv::Size pixelSize(const std::shared_ptr<UIImage>& image);

// tests/fixtures/<name>; the test is skipped by the caller when it is missing.
fs::path fixture(const std::string& name);
bool hasFixture(const std::string& name);
// Copies a fixture model into `resources` under the super-resolution model's name.
bool installSuperResolutionModel(const fs::path& resources, const std::string& fixtureName);
// Writes raw bytes as the super-resolution model.
bool installSuperResolutionBytes(const fs::path& resources, const std::string& bytes);

// The JSON records in the upload outbox, oldest first.
std::vector<nlohmann::json> readOutbox(const fs::path& outbox);

// An inference of the given class covering the whole crop.
Inference regionFor(const std::string& className, const std::shared_ptr<UIImage>& crop);

// One call of the overlay operation.
struct OverlayCall {
    std::vector<Inference> inferences;
    CGSize size;
    bool valid = false;
};

// The scan manager with the skew steps opened up and the chain's inner calls recorded (each still runs).
class ChainProbe : public TirnavelBarCodeManager {
public:
    using TirnavelBarCodeManager::TirnavelBarCodeManager;
    using TirnavelBarCodeManager::calculateAngleFromPoints;
    using TirnavelBarCodeManager::detectRotationAngle;
    using TirnavelBarCodeManager::initMatSetup;
    using TirnavelBarCodeManager::rotateImage;

    void drawAfterPerformingCalculations(const std::vector<Inference>& onInferences, CGSize withImageSize,
                                         bool isValidResult) override;
    std::shared_ptr<UIImage> processImage(const std::shared_ptr<UIImage>& image) override;
    void decodeZxing(const std::shared_ptr<UIImage>& image, const Inference& inference,
                     TirnavelCore::CodeInfo& detectionDetail) override;

    std::vector<OverlayCall> overlays() const;
    std::size_t skewCalls() const;
    std::size_t readerCalls() const;
    // The image the last skew correction returned.
    std::shared_ptr<UIImage> lastStraightened() const;

private:
    mutable std::mutex mutex_;
    std::vector<OverlayCall> overlays_;
    std::size_t skewCalls_ = 0, readerCalls_ = 0;
    std::shared_ptr<UIImage> lastStraightened_;
};

}  // namespace decodetest
