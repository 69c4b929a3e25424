/*
 * Keeps a tree of views and paints it into an image context. Parents own their children through
 * shared pointers while children point back weakly, and adding and removing keep both directions
 * in step. Rendering goes depth first, background, own content, then subviews, with each child's
 * frame origin added to the offset so nested positions add up. Image views supply their content by
 * placing the image according to the content mode.
 */
#include "UIKit/UIView.hpp"

#include <algorithm>

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
    if (!view || view.get() == this) return;
    // Adding an ancestor would make the tree a cycle.
    for (auto p = superview(); p; p = p->superview())
        if (p == view) return;
    // The argument may refer to an element of the very subviews_ vector that the removal changes,
    // so a copy holds the view. Adding an existing child again moves it to the front.
    std::shared_ptr<UIView> keep = view;
    keep->removeFromSuperview();
    subviews_.push_back(keep);
    // weak_from_this() is empty unless this view is owned by a shared_ptr, so parents must be
    // created that way.
    keep->superview_ = weak_from_this();
}

void UIView::bringSubviewToFront(const std::shared_ptr<UIView>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    std::shared_ptr<UIView> keep = *it;
    subviews_.erase(it);
    subviews_.push_back(std::move(keep));
}

void UIView::removeFromSuperview() {
    auto parent = superview_.lock();
    superview_.reset();
    if (!parent) return;
    auto it = std::find_if(parent->subviews_.begin(), parent->subviews_.end(),
                           [this](const std::shared_ptr<UIView>& v) { return v.get() == this; });
    if (it == parent->subviews_.end()) return;
    // The parent may hold the last reference to this view: release it only after the erase is done.
    std::shared_ptr<UIView> keep = std::move(*it);
    parent->subviews_.erase(it);
}

void UIView::render(UIGraphicsImageContext& ctx, CGPoint offset) const {
    CGRect rect(offset, CGSize{frame_.width(), frame_.height()});
    if (background_) {
        ctx.fill(rect, background_->redComponent(), background_->greenComponent(), background_->blueComponent(),
                 background_->alphaComponent());
    }
    drawContent(ctx, rect);
    // Copy: drawing code must not be able to invalidate the iteration by changing the tree.
    auto children = subviews_;
    for (const auto& child : children) {
        CGRect f = child->frame();
        child->render(ctx, CGPoint{offset.x + f.minX(), offset.y + f.minY()});
    }
}

void UIImageView::drawContent(UIGraphicsImageContext& ctx, CGRect rect) const {
    if (!image_) return;
    CGSize size = image_->size();
    // Also keeps the ratios below from dividing by zero.
    if (!(size.width > 0) || !(size.height > 0) || rect.isEmpty()) return;
    const double rw = rect.width(), rh = rect.height();
    const double x0 = rect.minX(), y0 = rect.minY();
    double w = size.width, h = size.height;
    double x = 0, y = 0;
    switch (mode_) {
        case UIViewContentMode::scaleToFill:
        case UIViewContentMode::redraw: ctx.draw(*image_, rect); return;
        case UIViewContentMode::scaleAspectFit:
        case UIViewContentMode::scaleAspectFill: {
            // Fit takes the smaller ratio, fill the larger. A 200 x 200 image in a 100 x 50 rect
            // fits at 0.25 as 50 x 50 with x moved by 25; it fills at 0.5 as 100 x 100 with y
            // moved by -25.
            double s = mode_ == UIViewContentMode::scaleAspectFit ? std::min(rw / w, rh / h) : std::max(rw / w, rh / h);
            w *= s;
            h *= s;
            x = x0 + (rw - w) / 2;
            y = y0 + (rh - h) / 2;
            break;
        }
        case UIViewContentMode::center: x = x0 + (rw - w) / 2, y = y0 + (rh - h) / 2; break;
        case UIViewContentMode::top: x = x0 + (rw - w) / 2, y = y0; break;
        case UIViewContentMode::bottom: x = x0 + (rw - w) / 2, y = y0 + rh - h; break;
        case UIViewContentMode::left: x = x0, y = y0 + (rh - h) / 2; break;
        case UIViewContentMode::right: x = x0 + rw - w, y = y0 + (rh - h) / 2; break;
        case UIViewContentMode::topLeft: x = x0, y = y0; break;
        case UIViewContentMode::topRight: x = x0 + rw - w, y = y0; break;
        case UIViewContentMode::bottomLeft: x = x0, y = y0 + rh - h; break;
        case UIViewContentMode::bottomRight: x = x0 + rw - w, y = y0 + rh - h; break;
    }
    ctx.draw(*image_, CGRect(x, y, w, h));
}
