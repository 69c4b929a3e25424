#pragma once
#include "CoreGraphics/CGGeometry.hpp"
#include "CoreVideo/CVPixelBuffer.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIImage.hpp"

#include <memory>

// The companion framework's image and pixel-buffer conversions.
namespace TirnavelCore {

// toImage(): an image of the buffer at scale 1 (never absent; the empty image for a planar buffer).
// 32-bit buffers share nothing with the image: the pixels are copied once.
std::shared_ptr<UIImage> toImage(const CVPixelBuffer& buffer);
// resized(to:): a new buffer of the same 32-bit format, bilinear; nothing for a planar buffer or a bad size.
std::shared_ptr<CVPixelBuffer> resized(const CVPixelBuffer& buffer, CGSize to);
// toPixelBuffer(): a BGRA buffer of the image's bitmap; nothing without a bitmap.
std::shared_ptr<CVPixelBuffer> toPixelBuffer(const UIImage& image);
// cropImage(frame:): the part of the image under the rect (image pixels), or nothing.
std::shared_ptr<UIImage> cropImage(const UIImage& image, CGRect frame);
// Upscaling of far-away crops (bicubic): QR crops to 3x, barcode crops to 2x. Always an image: the input
// itself when it has no bitmap or a side would pass 16384 pixels; the empty image for a null one.
std::shared_ptr<UIImage> upscaleQRcode(const std::shared_ptr<UIImage>& image);
std::shared_ptr<UIImage> upscaleBarcode(const std::shared_ptr<UIImage>& image);

std::shared_ptr<UIColor> drovantaBoundingBoxColor();
std::shared_ptr<UIColor> drovantaMultiBoundingBoxColor();

}  // namespace TirnavelCore
