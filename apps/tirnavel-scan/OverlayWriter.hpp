#pragma once
#include "TirnavelCore/TirnavelCameraManager.hpp"

#include <string>

// Writes each frame with what the preview shows over it: the overlay's boxes, and the guide views
// (scan window, the centre mode's guide line). Main thread.
class OverlayWriter {
public:
    explicit OverlayWriter(std::string folder) : folder_(std::move(folder)) {}
    // False (with the problem in `error`) when the picture cannot be written.
    bool write(const TirnavelCore::TirnavelCameraManager& manager, const TirnavelCore::FrameInfo& frame,
               const cv::Mat& bgra, std::string& error) const;

private:
    std::string folder_;
};
