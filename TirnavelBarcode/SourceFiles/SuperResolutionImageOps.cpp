// The host-facing image helpers that live beside the super-resolution runner.
#include "CoreGraphics/CGContext.hpp"
#include "SourceFiles/SuperResolution.hpp"
#include "SourceFiles/gamma.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>


std::shared_ptr<UIImage> SuperResolution::resizeImage(const std::shared_ptr<UIImage>& image, CGSize targetSize) {
    if (!image) return UIImage::empty();
    const CGSize size = image->size();
    const double widthRatio = targetSize.width / size.width;
    const double heightRatio = targetSize.height / size.height;
    const double ratio = widthRatio > heightRatio ? heightRatio : widthRatio;
    const CGSize newSize{size.width * ratio, size.height * ratio};
    // A zero, negative or non-finite size has no context; the empty image stands for no result.
    if (!(newSize.width > 0 && newSize.height > 0 && std::isfinite(newSize.width) && std::isfinite(newSize.height)))
        return UIImage::empty();
    UIGraphicsImageContext context(newSize, false, 1);
    if (!context.context()) return UIImage::empty();
    context.draw(*image, CGRect(CGPoint{0, 0}, newSize));
    if (auto result = context.image()) return result;
    return UIImage::empty();
}

std::shared_ptr<UIImage> SuperResolution::applyGammaCorrection(const std::shared_ptr<UIImage>& to) {
    if (!to || !to->cgImage()) return nullptr;
    const CGSize size = to->size();
    const std::int64_t width = truncatedPoints(size.width);
    const std::int64_t height = truncatedPoints(size.height);
    if (width == 0 || height == 0) return nullptr;
    if (static_cast<std::uint64_t>(width) > kMaxImagePixels / static_cast<std::uint64_t>(height)) return nullptr;

    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const CGBitmapInfo layout{CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::order32Big};
    // Sized by points, not pixels, and cleared so the draw composites over nothing.
    Data buffer(w * h * 4, 0);
    auto context = CGContext::createBitmap(buffer.data(), w, h, 8, w * 4, CGColorSpace::deviceRGB, layout);
    if (!context) return nullptr;
    context->draw(*to->cgImage(), CGRect(0, 0, static_cast<double>(w), static_cast<double>(h)));

    const GammaTable table = makeGammaTable(1.6666666666666667);
    // Stored (premultiplied) values go through the table as they are; alpha is kept.
    for (std::size_t i = 0; i < w * h; ++i) {
        std::uint8_t* bytes = buffer.data() + i * 4;
        std::uint32_t word;
        std::memcpy(&word, bytes, 4);
        Pixel pixel(word);
        if constexpr (std::endian::native == std::endian::little) {
            pixel.setRed(static_cast<std::uint8_t>(table[pixel.red()]));
            pixel.setGreen(static_cast<std::uint8_t>(table[pixel.green()]));
            pixel.setBlue(static_cast<std::uint8_t>(table[pixel.blue()]));
            std::memcpy(bytes, &pixel.value, 4);
        } else {
            for (int c = 0; c < 3; ++c) bytes[c] = static_cast<std::uint8_t>(table[bytes[c]]);
        }
    }

    // The image takes the buffer over instead of copying it; nothing else refers to it any more.
    context.reset();
    auto bitmap = CGImage::create(w, h, 8, 32, w * 4, CGColorSpace::deviceRGB, layout,
                                  CGDataProvider::withData(std::move(buffer)));
    if (!bitmap) return nullptr;
    return UIImage::withCGImage(std::move(bitmap), 1, UIImageOrientation::up);
}

std::shared_ptr<UIImage> from(const std::shared_ptr<UIColor>& color) {
    UIGraphicsImageContext context(CGSize{512, 512}, false, 1);
    // No colour fills nothing: the image stays transparent.
    if (color && context.context())
        context.fill(CGRect(0, 0, 512, 512), color->redComponent(), color->greenComponent(), color->blueComponent(),
                     color->alphaComponent());
    if (auto image = context.image()) return image;
    return UIImage::empty();
}

std::optional<Data> data(const UIImage& image) {
    const auto& cg = image.cgImage();
    if (!cg || !cg->dataProvider()) return std::nullopt;
    return cg->dataProvider()->copyData();
}
