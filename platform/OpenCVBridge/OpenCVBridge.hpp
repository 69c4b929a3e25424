#pragma once
#include "UIKit/UIImage.hpp"

#include <memory>
#include <opencv2/core.hpp>

// Mat(uiImage:): the image's bitmap drawn at its pixel size into an 8-bit matrix, RGBA order with alpha
// 255 for colour (CV_8UC4), one channel for grey (CV_8UC1). An empty matrix when there is no bitmap.
cv::Mat MatFromUIImage(const UIImage& image);
// toCGImage: CV_8UC1 -> grey; CV_8UC3 (R, G, B) -> RGB; CV_8UC4 (R, G, B, A) -> RGBA with straight alpha.
// Nothing for an empty matrix or another type.
std::shared_ptr<CGImage> MatToCGImage(const cv::Mat& mat);
// toUIImage: the CGImage above at scale 1.
std::shared_ptr<UIImage> MatToUIImage(const cv::Mat& mat);
