/*
 * Draws the preview's views onto a copy of a frame and saves it as a PNG. write scales view
 * coordinates to frame pixels, paints the guide views recursively, lets the overlay view draw
 * itself on top, then encodes the result.
 */
#include "OverlayWriter.hpp"

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace {

// Preview rectangle (points) to frame pixels.
cv::Rect toFrame(const CGRect& r, CGSize preview, const cv::Mat& frame) {
    // With a 1920-point preview and a 3840-pixel frame sx is 2, so x from 100 to 300 becomes 200
    // to 600. An empty preview side falls back to 1 instead of dividing by zero.
    const double sx = preview.width > 0 ? frame.cols / preview.width : 1;
    const double sy = preview.height > 0 ? frame.rows / preview.height : 1;
    return cv::Rect(cv::Point(cvRound(r.minX() * sx), cvRound(r.minY() * sy)),
                    cv::Point(cvRound(r.maxX() * sx), cvRound(r.maxY() * sy)));
}

void blend(cv::Mat& frame, const cv::Rect& rect, const UIColor& color) {
    // Taking a region that reaches outside the frame would throw, so the rectangle is cut to the
    // frame first.
    const cv::Rect clipped = rect & cv::Rect(0, 0, frame.cols, frame.rows);
    if (clipped.empty() || color.alphaComponent() <= 0) return;
    cv::Mat roi = frame(clipped);
    cv::Mat fill(roi.size(), roi.type(),
                 cv::Scalar(color.blueComponent() * 255, color.greenComponent() * 255, color.redComponent() * 255, 255));
    // roi shares the frame's pixels, so this writes into the frame. White at alpha 0.4 over a
    // value of 100 gives 0.4 * 255 + 0.6 * 100 = 162.
    cv::addWeighted(fill, color.alphaComponent(), roi, 1 - color.alphaComponent(), 0, roi);
}

void drawGuides(cv::Mat& frame, const UIView& view, CGPoint offset, CGSize preview, const UIView* skip) {
    for (const auto& sub : view.subviews()) {
        // Skips the view together with its subviews; write passes the overlay here because
        // renderOnto draws it.
        if (sub.get() == skip) continue;
        CGRect r = sub->frame();
        // A subview's frame is relative to its parent, so the parent's origin is added at each
        // level.
        r.origin.x += offset.x;
        r.origin.y += offset.y;
        if (auto color = sub->backgroundColor()) blend(frame, toFrame(r, preview, frame), *color);
        else cv::rectangle(frame, toFrame(r, preview, frame), cv::Scalar(255, 255, 255, 255), 2);
        drawGuides(frame, *sub, r.origin, preview, skip);
    }
}

}  // namespace

bool OverlayWriter::write(const TirnavelCore::TirnavelCameraManager& manager, const TirnavelCore::FrameInfo& frame,
                          const cv::Mat& bgra, std::string& error) const {
    // Copying a cv::Mat shares its pixels; the clone keeps the drawing out of the caller's frame.
    cv::Mat picture = bgra.clone();
    const auto preview = manager.previewView();
    const CGSize previewSize = preview ? preview->bounds().size : CGSize{};
    if (preview) drawGuides(picture, *preview, {0, 0}, previewSize, manager.overlayView().get());
    if (auto overlay = manager.overlayView()) overlay->renderOnto(picture, previewSize);

    std::error_code ec;
    // The error code is not checked here: a folder that could not be made shows up as a failed
    // imwrite.
    fs::create_directories(folder_, ec);
    const std::string stem = fs::path(frame.origin).stem().string();
    const fs::path target = fs::path(folder_) / (stem + "-" + std::to_string(frame.index) + ".png");
    cv::Mat bgr;
    cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    bool ok = false;
    try {
        ok = cv::imwrite(target.string(), bgr);
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok) error = "cannot write overlay picture " + target.string();
    return ok;
}
