/*
 * Delivers BGRA frames from image files, a folder, a video, a camera or memory through one
 * FrameSource interface. The static factories pick the implementation; the caller then runs open()
 * and calls next() until it returns nothing. Calling open() again resets the position, and for a
 * video or camera it also reopens the capture. Unusable image files and memory frames are reported
 * through onError and skipped, whereas a capture ends at its first unusable frame.
 */
#include "TirnavelCore/FrameSource.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

namespace TirnavelCore {

namespace {

// Any 8-bit image as BGRA; nothing for other depths or channel counts.
std::optional<cv::Mat> asBGRA(const cv::Mat& image) {
    if (image.empty() || image.dims != 2 || image.depth() != CV_8U) return std::nullopt;
    cv::Mat bgra;
    switch (image.channels()) {
        case 1: cv::cvtColor(image, bgra, cv::COLOR_GRAY2BGRA); break;
        // Three channels are taken as B, G, R, the order in which OpenCV's own readers deliver
        // them. The added alpha is 255.
        case 3: cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA); break;
        // No copy is made here: the result shares its pixels with image.
        case 4: bgra = image; break;
        default: return std::nullopt;
    }
    return bgra;
}

void report(const FrameSource& source, const std::string& message) {
    // Without a handler the message is dropped.
    if (source.onError) source.onError(message);
}

class ImageFilesSource : public FrameSource {
public:
    explicit ImageFilesSource(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    // One recognised file is enough to succeed. An empty list fails, as any_of finds nothing.
    bool open() override {
        position_ = 0;
        // Only file signatures are read here; undecodable files are reported when their turn comes.
        return std::any_of(paths_.begin(), paths_.end(), [](const std::string& path) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec)) return false;
            try {
                return cv::haveImageReader(path);
            } catch (const cv::Exception&) {
                return false;
            }
        });
    }

    std::optional<SourceFrame> next() override {
        while (position_ < paths_.size()) {
            // The index is the place in paths_, not a count of delivered frames: if the second of
            // three files is unreadable, the frames carry 0 and 2.
            std::size_t index = position_++;
            const std::string& path = paths_[index];
            cv::Mat image;
            try {
                // IMREAD_COLOR converts to 8-bit B, G, R, so grey and 16-bit files get through
                // asBGRA() too, while any transparency in the file is lost.
                image = cv::imread(path, cv::IMREAD_COLOR);
            } catch (const cv::Exception& e) {
                // Leaves the matrix empty, as imread does for a file it cannot decode, so both
                // cases end in the same report.
                image.release();
            }
            auto bgra = asBGRA(image);
            if (!bgra) {
                report(*this, "Cannot read image file " + path);
                continue;
            }
            return SourceFrame{*bgra, path, index};
        }
        return std::nullopt;
    }

    // An upper bound for the frames to come, since files that next() skips are counted too.
    std::optional<std::size_t> length() const override { return paths_.size(); }
    std::string describe() const override { return "image files (" + std::to_string(paths_.size()) + ")"; }

protected:
    std::vector<std::string> paths_;
    std::size_t position_ = 0;
};

bool hasImageExtension(const std::filesystem::path& path) {
    static const std::set<std::string> extensions = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp",
                                                     ".pgm", ".ppm", ".pbm", ".pnm", ".jp2", ".gif"};
    std::string ext = path.extension().string();
    // std::tolower is undefined for negative values other than EOF, so the bytes are passed as
    // unsigned char. This way ".JPG" matches as well.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return extensions.count(ext) > 0;
}

class FolderSource : public ImageFilesSource {
public:
    explicit FolderSource(std::string folder) : ImageFilesSource({}), folder_(std::move(folder)) {}

    bool open() override {
        // The folder is listed anew on each open(), so files added since then are found. Before
        // the first open() the list is empty and length() gives 0.
        paths_.clear();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder_, ec), end;
        // The forms taking ec do not throw. An unreadable folder leaves the list empty, which
        // makes open() fail; an error midway keeps the files found so far.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code fileError;
            if (it->is_regular_file(fileError) && hasImageExtension(it->path())) paths_.push_back(it->path().string());
        }
        // Directory order is unspecified, so sorting makes runs repeatable. The order is by
        // characters, not numbers: "f10.png" comes before "f2.png".
        std::sort(paths_.begin(), paths_.end());
        return ImageFilesSource::open();
    }

    std::string describe() const override { return "folder " + folder_; }

private:
    std::string folder_;
};

// Serves both videos and cameras: device_ is set for a camera, and otherwise path_ names the video
// file.
class CaptureSource : public FrameSource {
public:
    explicit CaptureSource(std::string path) : path_(std::move(path)) {}
    explicit CaptureSource(int device) : device_(device) {}

    bool open() override {
        index_ = 0;
        length_.reset();
        try {
            capture_.release();
            if (!openCapture()) return false;
            if (!device_) {
                double frames = capture_.get(cv::CAP_PROP_FRAME_COUNT);
                // Containers may give no usable frame count. The length then stays unknown, and
                // the upper limit also keeps the conversion from double in range.
                if (frames > 0 && frames < 1e9) length_ = static_cast<std::size_t>(frames);
            }
            return true;
        } catch (const cv::Exception&) {
            return false;
        }
    }

    std::optional<SourceFrame> next() override {
        if (!capture_.isOpened()) return std::nullopt;
        // A new matrix for each call: asBGRA() passes four-channel frames through without copying,
        // so a reused one could overwrite a frame already handed out.
        cv::Mat frame;
        try {
            // read() returns false at the end of a video as well as on a failed grab, so both end
            // the stream without a report.
            if (!capture_.read(frame)) return std::nullopt;
        } catch (const cv::Exception& e) {
            report(*this, std::string("Cannot read from ") + describe() + ": " + e.what());
            return std::nullopt;
        }
        auto bgra = asBGRA(frame);
        if (!bgra) {
            report(*this, "Unsupported frame from " + describe());
            return std::nullopt;
        }
        // index_ advances only when a frame is delivered, so the numbers have no gaps.
        return SourceFrame{*bgra, device_ ? describe() : path_, index_++};
    }

    std::optional<std::size_t> length() const override { return length_; }
    std::string describe() const override {
        return device_ ? "camera " + std::to_string(*device_) : "video " + path_;
    }

private:
    // Named backends only: letting OpenCV probe every backend sends files to the image-sequence and camera
    // backends too (gphoto2 enumerates USB devices on each attempt and leaks while doing so).
    bool openCapture() {
        if (device_) {
            for (int api : {cv::CAP_V4L2, cv::CAP_GSTREAMER})
                if (capture_.open(*device_, api) && capture_.isOpened()) return true;
            return false;
        }
        std::error_code ec;
        // Stream addresses and device nodes are refused here, as only regular files pass.
        if (!std::filesystem::is_regular_file(path_, ec)) return false;
        for (int api : {cv::CAP_FFMPEG, cv::CAP_GSTREAMER, cv::CAP_OPENCV_MJPEG})
            if (capture_.open(path_, api) && capture_.isOpened()) return true;
        return false;
    }

    std::string path_;
    std::optional<int> device_;
    cv::VideoCapture capture_;
    std::size_t index_ = 0;
    std::optional<std::size_t> length_;
};

class MemorySource : public FrameSource {
public:
    MemorySource(std::vector<cv::Mat> frames, std::string name) : frames_(std::move(frames)), name_(std::move(name)) {}

    // Checks only that there are frames; whether their format is supported shows in next().
    bool open() override {
        position_ = 0;
        return !frames_.empty();
    }

    std::optional<SourceFrame> next() override {
        while (position_ < frames_.size()) {
            std::size_t index = position_++;
            // A four-channel frame shares its pixels with the stored one, so drawing on it would
            // also show after the next open().
            auto bgra = asBGRA(frames_[index]);
            if (!bgra) {
                report(*this, "Unsupported frame " + std::to_string(index) + " in " + name_);
                continue;
            }
            return SourceFrame{*bgra, name_, index};
        }
        return std::nullopt;
    }

    std::optional<std::size_t> length() const override { return frames_.size(); }
    std::string describe() const override { return "memory " + name_; }

private:
    std::vector<cv::Mat> frames_;
    std::string name_;
    std::size_t position_ = 0;
};

}  // namespace

// The factories only store their arguments. Files, folders and devices are first touched in
// open().
std::shared_ptr<FrameSource> FrameSource::imageFiles(std::vector<std::string> paths) {
    return std::make_shared<ImageFilesSource>(std::move(paths));
}
std::shared_ptr<FrameSource> FrameSource::folder(std::string path) {
    return std::make_shared<FolderSource>(std::move(path));
}
std::shared_ptr<FrameSource> FrameSource::video(std::string path) {
    return std::make_shared<CaptureSource>(std::move(path));
}
std::shared_ptr<FrameSource> FrameSource::camera(int device) { return std::make_shared<CaptureSource>(device); }
std::shared_ptr<FrameSource> FrameSource::memory(std::vector<cv::Mat> bgraFrames, std::string name) {
    return std::make_shared<MemorySource>(std::move(bgraFrames), std::move(name));
}

}  // namespace TirnavelCore
