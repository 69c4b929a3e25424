/*
 * Converts between UIKit images and OpenCV matrices. Towards OpenCV, the image is drawn through a
 * bitmap context that writes into the matrix's own memory. Towards UIKit, the rows are packed into
 * a buffer that goes to the new image's data provider. Colour channels are in R, G, B order both
 * ways, not in OpenCV's usual B, G, R.
 */
#include "OpenCVBridge/OpenCVBridge.hpp"

#include <cstring>

cv::Mat MatFromUIImage(const UIImage& image) {
    const auto& cg = image.cgImage();
    if (!cg) return {};
    const auto w = static_cast<int>(cg->width()), h = static_cast<int>(cg->height());
    const CGRect all(0, 0, static_cast<CGFloat>(w), static_cast<CGFloat>(h));
    if (cg->colorSpace() == CGColorSpace::deviceGray) {
        cv::Mat grey(h, w, CV_8UC1, cv::Scalar(0));
        // Passing grey.step as the row stride keeps the drawing aligned with the matrix's rows,
        // whatever padding they have.
        auto ctx = CGContext::createBitmap(grey.data, grey.cols, grey.rows, 8, grey.step, CGColorSpace::deviceGray,
                                           {CGImageAlphaInfo::none, CGImageByteOrderInfo::orderDefault});
        if (!ctx) return {};
        ctx->draw(*cg, all);
        return grey;
    }
    // Opaque black underneath, so translucent pixels come out composited and alpha reads 255.
    cv::Mat rgba(h, w, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    auto ctx = CGContext::createBitmap(rgba.data, rgba.cols, rgba.rows, 8, rgba.step, CGColorSpace::deviceRGB,
                                       {CGImageAlphaInfo::noneSkipLast, CGImageByteOrderInfo::orderDefault});
    if (!ctx) return {};
    ctx->draw(*cg, all);
    return rgba;
}

std::shared_ptr<CGImage> MatToCGImage(const cv::Mat& mat) {
    if (mat.empty() || mat.dims != 2) return nullptr;
    std::size_t bitsPerPixel = 0;
    CGColorSpace space = CGColorSpace::deviceRGB;
    CGBitmapInfo info{CGImageAlphaInfo::none, CGImageByteOrderInfo::orderDefault};
    switch (mat.type()) {
        case CV_8UC1: bitsPerPixel = 8, space = CGColorSpace::deviceGray; break;
        case CV_8UC3: bitsPerPixel = 24; break;
        case CV_8UC4: bitsPerPixel = 32, info.alpha = CGImageAlphaInfo::last; break;
        default: return nullptr;
    }
    const auto w = static_cast<std::size_t>(mat.cols), h = static_cast<std::size_t>(mat.rows);
    // Packed rows without padding: 5 pixels of CV_8UC3 take 5 * 24 / 8 = 15 bytes.
    const std::size_t rowBytes = w * bitsPerPixel / 8;
    Data bytes(rowBytes * h);
    // Copied row by row, because a matrix that views part of a larger one has a step wider than
    // rowBytes.
    for (std::size_t y = 0; y < h; ++y) std::memcpy(bytes.data() + y * rowBytes, mat.ptr(static_cast<int>(y)), rowBytes);
    return CGImage::create(w, h, 8, bitsPerPixel, rowBytes, space, info, CGDataProvider::withData(std::move(bytes)));
}

std::shared_ptr<UIImage> MatToUIImage(const cv::Mat& mat) { return UIImage::withCGImage(MatToCGImage(mat), 1); }
