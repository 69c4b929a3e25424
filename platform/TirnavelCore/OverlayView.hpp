#pragma once
#include "TirnavelCore/Records.hpp"
#include "UIKit/UIView.hpp"

#include <opencv2/core.hpp>
#include <vector>

namespace TirnavelCore {

// The view over the preview that shows the overlay boxes. Main thread.
class OverlayView : public UIView {
public:
    using UIView::UIView;
    std::vector<ObjectOverlay> objectOverlays;

    // Draws the boxes (and the given guide views' rectangles, if any) onto a BGRA frame, mapping preview
    // coordinates to the frame's pixels.
    void renderOnto(cv::Mat& bgraFrame, CGSize previewSize) const;
    // Also fills each guide view (frame in preview coordinates) and its subviews with their background colours,
    // under the boxes.
    void renderOnto(cv::Mat& bgraFrame, CGSize previewSize, const std::vector<std::shared_ptr<UIView>>& guides) const;
};

}  // namespace TirnavelCore
