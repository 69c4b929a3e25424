// Skew correction before the last-resort reader: the first line segment found is turned horizontal, the image
// sitting on a white square canvas so that the turn keeps all of it in frame.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/TextForm.hpp"
#include "OpenCVBridge/OpenCVBridge.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "UIKit/UIView.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>
#include <string>

#include <opencv2/imgproc.hpp>

namespace {

void log(const std::string& message) {
    TirnavelCore::TNManager::shared().print(message, TirnavelCore::FUNTIONTYPE::skewCorrection);
}

// Longest canvas side built. The canvas is a square of the image's longer side, so a long thin image would
// otherwise cost side^2 pixels; real crops (4K frames, barcode crops upscaled twice) stay below it.
constexpr int kMaxCanvasSide = 8192;

}  // namespace

std::shared_ptr<UIImage> TirnavelBarCodeManager::processImage(const std::shared_ptr<UIImage>& image) {
    if (!image || !image->cgImage()) return nullptr;
    try {
        const cv::Mat colour = MatFromUIImage(*image);
        if (colour.empty()) return nullptr;
        // Refused before the line search too: its vote table grows with the image's sides.
        if (std::max(colour.cols, colour.rows) > kMaxCanvasSide) return nullptr;
        const cv::Mat lines = initMatSetup(image);
        const double angle = detectRotationAngle(lines);
        return rotateImage(colour, angle);
    } catch (const cv::Exception&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

cv::Mat TirnavelBarCodeManager::initMatSetup(const std::shared_ptr<UIImage>& bitmap) {
    if (!bitmap) return {};
    cv::Mat mat = MatFromUIImage(*bitmap);
    if (mat.empty()) return {};
    // Code 6 (BGR to grey) on the channels as they lie; a grey bitmap is grey already.
    if (mat.channels() == 3 || mat.channels() == 4) cv::cvtColor(mat, mat, cv::COLOR_BGR2GRAY);
    cv::erode(mat, mat, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    cv::dilate(mat, mat, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    cv::Canny(mat, mat, 50, 200);
    cv::Mat lines;
    cv::HoughLinesP(mat, lines, 0.8, CV_PI / 360, 50, 50, 10);
    return lines;
}

double TirnavelBarCodeManager::detectRotationAngle(const cv::Mat& binaryImage) {
    double angle = 0;
    if (binaryImage.empty() || binaryImage.depth() != CV_32S) return angle;
    const int values = binaryImage.channels() * binaryImage.cols;
    if (values < 4) return angle;
    // Row 0, column 0: x1, y1, x2, y2 of the first segment; the others are not looked at.
    const auto* first = binaryImage.ptr<std::int32_t>(0);
    angle = calculateAngleFromPoints(cv::Point2i(first[0], first[1]), cv::Point2i(first[2], first[3]));
    return angle;
}

double TirnavelBarCodeManager::calculateAngleFromPoints(cv::Point2i start, cv::Point2i end) {
    // Differences in 64 bits: far-apart points cannot overflow, and every 32-bit difference is unchanged.
    const std::int64_t dx = std::int64_t(end.x) - start.x;
    const std::int64_t dy = std::int64_t(end.y) - start.y;
    const double degreesPerRadian = 180.0 / std::numbers::pi;
    return std::atan2(double(dy), double(dx)) * degreesPerRadian;
}

std::shared_ptr<UIImage> TirnavelBarCodeManager::rotateImage(const cv::Mat& imageMat, double angle) {
    log("ACTUAL DEGREE -->>> " + TextForm::of(angle));
    const auto image = MatToUIImage(imageMat);
    const int width = imageMat.cols;
    const int height = imageMat.rows;
    int side = width;
    if (width < height) {
        log("ACTUAL DEGREE Size -->>> Size2i {" + std::to_string(width) + "," + std::to_string(height) + "}");
        side = height;
    }
    if (!image || side <= 0 || side > kMaxCanvasSide) return nullptr;

    // Views belong to the main thread; the frame thread waits for the canvas (in place on the main thread).
    std::shared_ptr<UIImage> canvas;
    DispatchQueue::main().sync([&canvas, &image, side] {
        auto view = std::make_shared<UIImageView>(CGRect(0, 0, side, side));
        view->setBackgroundColor(UIColor::white());
        view->setImage(image);
        view->setContentMode(UIViewContentMode::center);
        canvas = UIImage::fromView(*view);
    });
    if (!canvas) return nullptr;
    const CGSize canvasSize = canvas->size();
    log("ACTUAL DEGREE Size after conversion -->>> " + TextForm::of(canvasSize));

    cv::Mat canvasMat = MatFromUIImage(*canvas);
    if (canvasMat.empty()) return nullptr;
    const cv::Point2f centre(float(canvasMat.cols / 2), float(canvasMat.rows / 2));
    log("ROTATION PERFORM");
    const cv::Mat rotation = cv::getRotationMatrix2D(centre, angle, 1.0);
    const cv::Size2i outputSize(int(canvasSize.width), int(canvasSize.height));
    if (outputSize.width <= 0 || outputSize.height <= 0) return nullptr;
    // Default interpolation and border: the corners the turn uncovers are zero in every channel.
    cv::warpAffine(canvasMat, canvasMat, rotation, outputSize);
    return MatToUIImage(canvasMat);
}
