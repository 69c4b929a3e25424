#pragma once
#include "CoreGraphics/CGContext.hpp"
#include "CoreGraphics/CGImage.hpp"

#include <memory>

class CIImage;
class UIView;

enum class UIImageOrientation { up, down, left, right, upMirrored, downMirrored, leftMirrored, rightMirrored };

// An image: a size in points, a scale, an orientation, and a bitmap and/or a Core Image backing, either
// of which may be missing. The empty image has neither and a size of 0 x 0.
class UIImage {
public:
    static std::shared_ptr<UIImage> empty();
    // Nothing for a null CGImage or a scale that is not positive and finite.
    static std::shared_ptr<UIImage> withCGImage(std::shared_ptr<CGImage> image, double scale = 1,
                                                UIImageOrientation orientation = UIImageOrientation::up);
    static std::shared_ptr<UIImage> withCIImage(std::shared_ptr<CIImage> image, double scale = 1,
                                                UIImageOrientation orientation = UIImageOrientation::up);
    // init(view:): the view tree rendered at scale 1, as laid out. Main thread.
    static std::shared_ptr<UIImage> fromView(const UIView& view);

    // Pixels divided by the scale; width and height exchange for left/right orientations.
    CGSize size() const;
    double scale() const { return scale_; }
    UIImageOrientation imageOrientation() const { return orientation_; }
    const std::shared_ptr<CGImage>& cgImage() const { return cg_; }
    const std::shared_ptr<CIImage>& ciImage() const { return ci_; }

private:
    UIImage() = default;
    std::shared_ptr<CGImage> cg_;
    std::shared_ptr<CIImage> ci_;
    double scale_ = 1;
    UIImageOrientation orientation_ = UIImageOrientation::up;
};

// UIGraphicsBeginImageContextWithOptions / GetImageFromCurrentImageContext / End, as one object:
// an RGBA (premultiplied last) context of size x scale pixels, cleared (white when opaque).
class UIGraphicsImageContext {
public:
    // context() is null when the pixel size is 0, not finite or too large.
    UIGraphicsImageContext(CGSize size, bool opaque, double scale);
    CGContext* context() { return ctx_.get(); }
    double scale() const { return scale_; }
    // Draws an image over a rect given in points.
    void draw(const UIImage& image, CGRect rect);
    void fill(CGRect rect, double r, double g, double b, double a);
    // Nothing when there is no context.
    std::shared_ptr<UIImage> image() const;

private:
    std::shared_ptr<CGContext> ctx_;
    double scale_ = 1;
};
