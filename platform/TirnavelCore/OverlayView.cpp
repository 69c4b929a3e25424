/*
 * Paints guide views and object boxes onto a camera frame, in place. renderOnto derives one scale
 * per axis from preview size to frame size, walks the guide trees with paintGuide, then outlines
 * the objectOverlays on top. Both paths end in paint, which converts a preview rect to pixels,
 * clips it and blends it.
 */
#include "TirnavelCore/OverlayView.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace TirnavelCore {

namespace {

constexpr int kLineWidth = 3;

// Preview coordinates far outside the frame are pulled in before they become ints.
int toPixel(double value, int limit) {
    // For a 1920-pixel side the bound is 7696, far enough out that clamped edges stay off the
    // frame, yet small enough for OpenCV's int arithmetic.
    double bound = 4.0 * std::max(limit, 1) + 16;
    return static_cast<int>(std::lround(std::clamp(value, -bound, bound)));
}

// Draws an outline (thickness > 0) or a filled rectangle, blending by the colour's alpha.
void paint(cv::Mat& frame, const CGRect& rect, double sx, double sy, const UIColor& color, int thickness) {
    double alpha = std::clamp(color.alphaComponent(), 0.0, 1.0);
    // Written as a negation so that a NaN alpha is rejected too.
    if (!(alpha > 0)) return;
    double x0 = rect.minX() * sx, y0 = rect.minY() * sy, x1 = rect.maxX() * sx, y1 = rect.maxY() * sy;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    cv::Point p0(toPixel(x0, frame.cols), toPixel(y0, frame.rows));
    cv::Point p1(toPixel(x1, frame.cols), toPixel(y1, frame.rows));
    if (thickness < 0) {
        // Filled: cover exactly the pixels whose top-left corners fall inside the rect.
        p1 -= cv::Point(1, 1);
        if (p1.x < p0.x || p1.y < p0.y) return;
    }
    auto channel = [](double v) { return std::clamp(v, 0.0, 1.0) * 255.0; };
    cv::Scalar bgra(channel(color.blueComponent()), channel(color.greenComponent()), channel(color.redComponent()),
                    255);

    // An outline straddles its edge, so the blended area needs a margin to hold the outer half.
    // The extra 1 below is there because a cv::Rect excludes its second corner.
    int margin = thickness > 0 ? thickness : 0;
    cv::Rect area(cv::Point(std::min(p0.x, p1.x) - margin, std::min(p0.y, p1.y) - margin),
                  cv::Point(std::max(p0.x, p1.x) + margin + 1, std::max(p0.y, p1.y) + margin + 1));
    area &= cv::Rect(0, 0, frame.cols, frame.rows);
    if (area.empty()) return;
    if (alpha >= 1) {
        cv::rectangle(frame, p0, p1, bgra, thickness, cv::LINE_8);
        return;
    }
    // region shares the frame's pixels while layer is a copy. Drawing on the copy and mixing once
    // gives overlapping strokes the same alpha everywhere, and only the clipped area is copied.
    cv::Mat region = frame(area);
    cv::Mat layer = region.clone();
    cv::rectangle(layer, p0 - area.tl(), p1 - area.tl(), bgra, thickness, cv::LINE_8);
    cv::addWeighted(layer, alpha, region, 1 - alpha, 0, region);
}

void paintGuide(cv::Mat& frame, const UIView& view, CGPoint origin, double sx, double sy, int depth) {
    if (depth > 32) return;  // a view tree deeper than any real overlay: stop rather than recurse forever
    // A child's frame is relative to its parent, so origins add up on the way down.
    CGRect placed(origin.x + view.frame().origin.x, origin.y + view.frame().origin.y, view.frame().size.width,
                  view.frame().size.height);
    if (auto background = view.backgroundColor()) paint(frame, placed, sx, sy, *background, cv::FILLED);
    for (const auto& child : view.subviews())
        if (child) paintGuide(frame, *child, placed.origin, sx, sy, depth + 1);
}

}  // namespace

void OverlayView::renderOnto(cv::Mat& bgraFrame, CGSize previewSize) const { renderOnto(bgraFrame, previewSize, {}); }

void OverlayView::renderOnto(cv::Mat& bgraFrame, CGSize previewSize,
                             const std::vector<std::shared_ptr<UIView>>& guides) const {
    // Any unusable frame or preview size leaves the picture untouched; the size check also
    // prevents a division by zero below.
    if (bgraFrame.empty() || bgraFrame.type() != CV_8UC4 || bgraFrame.dims != 2) return;
    if (!std::isfinite(previewSize.width) || !std::isfinite(previewSize.height) || !(previewSize.width > 0) ||
        !(previewSize.height > 0))
        return;
    double sx = bgraFrame.cols / previewSize.width, sy = bgraFrame.rows / previewSize.height;
    for (const auto& guide : guides)
        if (guide) paintGuide(bgraFrame, *guide, {0, 0}, sx, sy, 0);
    for (const auto& overlay : objectOverlays)
        if (overlay.color) paint(bgraFrame, overlay.borderRect, sx, sy, *overlay.color, kLineWidth);
}

}  // namespace TirnavelCore
