#pragma once
#include "CoreGraphics/CGGeometry.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIImage.hpp"

#include <memory>
#include <vector>

class UIGraphicsImageContext;

// A view: frame in its parent's coordinates, bounds at the origin, subviews in back-to-front order.
// Views belong to the main thread.
class UIView : public std::enable_shared_from_this<UIView> {
public:
    explicit UIView(CGRect frame = {}) : frame_(frame) {}
    virtual ~UIView() = default;
    static std::shared_ptr<UIView> make(CGRect frame) { return std::make_shared<UIView>(frame); }

    CGRect frame() const { return frame_; }
    void setFrame(CGRect frame) { frame_ = frame; }
    CGRect bounds() const { return CGRect(0, 0, frame_.size.width, frame_.size.height); }
    CGPoint center() const { return {frame_.midX(), frame_.midY()}; }
    std::shared_ptr<UIColor> backgroundColor() const { return background_; }
    void setBackgroundColor(std::shared_ptr<UIColor> color) { background_ = std::move(color); }

    const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
    std::shared_ptr<UIView> superview() const { return superview_.lock(); }
    void addSubview(const std::shared_ptr<UIView>& view);
    void bringSubviewToFront(const std::shared_ptr<UIView>& view);
    void removeFromSuperview();

    void setNeedsDisplay() { ++displayRequests_; }
    unsigned long displayRequests() const { return displayRequests_; }

    // Renders this view's own content (background, then drawContent) and its subviews into a context
    // whose origin is this view's top-left corner, in points.
    void render(UIGraphicsImageContext& ctx, CGPoint offset) const;

protected:
    // Content beyond the background; `rect` is this view's bounds placed in the context, in points.
    virtual void drawContent(UIGraphicsImageContext& ctx, CGRect rect) const {}

private:
    CGRect frame_;
    std::shared_ptr<UIColor> background_;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::weak_ptr<UIView> superview_;
    unsigned long displayRequests_ = 0;
};

enum class UIViewContentMode {
    scaleToFill = 0, scaleAspectFit = 1, scaleAspectFill = 2, redraw = 3, center = 4,
    top, bottom, left, right, topLeft, topRight, bottomLeft, bottomRight,
};

class UIImageView : public UIView {
public:
    using UIView::UIView;
    std::shared_ptr<UIImage> image() const { return image_; }
    void setImage(std::shared_ptr<UIImage> image) { image_ = std::move(image); }
    UIViewContentMode contentMode() const { return mode_; }
    void setContentMode(UIViewContentMode mode) { mode_ = mode; }

protected:
    void drawContent(UIGraphicsImageContext& ctx, CGRect rect) const override;

private:
    std::shared_ptr<UIImage> image_;
    UIViewContentMode mode_ = UIViewContentMode::scaleToFill;
};
