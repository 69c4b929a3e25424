#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace TirnavelCore {

struct SourceFrame {
    cv::Mat bgra;        // CV_8UC4, B G R A
    std::string origin;  // file the frame came from, or the source's name
    std::size_t index = 0;  // position within the source
};

// Where camera frames come from: image files, a folder, a video file, a camera device, or frames in memory.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // True when the source can deliver frames.
    virtual bool open() = 0;
    // The next frame; nothing at the end. Unreadable items are reported through onError and skipped.
    virtual std::optional<SourceFrame> next() = 0;
    // Number of frames when known in advance.
    virtual std::optional<std::size_t> length() const { return std::nullopt; }
    virtual std::string describe() const = 0;

    std::function<void(const std::string&)> onError;

    static std::shared_ptr<FrameSource> imageFiles(std::vector<std::string> paths);
    static std::shared_ptr<FrameSource> folder(std::string path);  // image files in name order
    static std::shared_ptr<FrameSource> video(std::string path);
    static std::shared_ptr<FrameSource> camera(int device);
    static std::shared_ptr<FrameSource> memory(std::vector<cv::Mat> bgraFrames, std::string name = "memory");
};

}  // namespace TirnavelCore
