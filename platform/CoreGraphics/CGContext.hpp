#pragma once
#include "CoreGraphics/CGImage.hpp"

#include <cstdint>
#include <memory>
#include <vector>

// A bitmap context: 8 bits per component, RGB at 32 bits per pixel (any alpha placement, premultiplied
// or not, either byte order) or grey at 8 bits per pixel. Drawing composites source-over.
class CGContext {
public:
    // `data` null: the context owns zeroed memory. Otherwise it draws into the caller's buffer, which must
    // hold bytesPerRow * height bytes and outlive the context. Nothing for an unsupported layout or size.
    static std::shared_ptr<CGContext> createBitmap(std::uint8_t* data, std::size_t width, std::size_t height,
                                                   std::size_t bitsPerComponent, std::size_t bytesPerRow,
                                                   CGColorSpace space, CGBitmapInfo info);

    std::uint8_t* data() { return data_; }
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    CGBitmapInfo bitmapInfo() const { return info_; }
    CGColorSpace colorSpace() const { return space_; }

    // Draws the image scaled into rect (bilinear when the sizes differ), top-left origin.
    void draw(const CGImage& image, CGRect rect);
    // Fills rect with a colour given as straight components 0...1.
    void fill(CGRect rect, double r, double g, double b, double a);
    // A copy of the context's pixels as an image of the same layout.
    std::shared_ptr<CGImage> makeImage() const;

private:
    CGContext() = default;
    std::vector<std::uint8_t> owned_;
    std::uint8_t* data_ = nullptr;
    std::size_t width_ = 0, height_ = 0, bytesPerRow_ = 0;
    CGColorSpace space_ = CGColorSpace::deviceRGB;
    CGBitmapInfo info_;
};
