/*
 * Plays several inputs as one frame source. open sorts each input into folder, video or image file
 * and opens all the parts up front; next then drains them in order. Problems from the parts and
 * from the sorting both go through report to onError.
 */
#include "SequenceSource.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace {

bool isImageFile(const fs::path& path) {
    try {
        return cv::haveImageReader(path.string());
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace

bool isVideoPath(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".mp4" || ext == ".avi" || ext == ".mkv" || ext == ".mov" || ext == ".webm" || ext == ".m4v";
}

void SequenceSource::report(const std::string& problem) {
    if (onError) onError(problem);
}

void SequenceSource::add(std::shared_ptr<TirnavelCore::FrameSource> part, const std::string& label) {
    // Set before open so that problems raised while opening are passed on too.
    part->onError = [this](const std::string& problem) { report(problem); };
    if (part->open())
        opened_.push_back(std::move(part));
    else
        report("cannot open " + label);
}

void SequenceSource::addFolder(const std::string& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so one entry that cannot be examined is left out without ending
        // the listing.
        std::error_code fileError;
        if (it->is_regular_file(fileError)) entries.push_back(it->path());
    }
    // A listing that fails midway drops the whole folder, including entries already gathered.
    if (ec) {
        report("cannot read folder " + folder);
        return;
    }
    // Directory order is unspecified, so sorting makes runs repeatable. The order is by text:
    // "img10.png" comes before "img2.png".
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> images;
    for (const auto& entry : entries) {
        if (isImageFile(entry))
            images.push_back(entry.string());
        else
            report("not an image, skipped: " + entry.string());
    }
    if (images.empty()) {
        report("no images in folder " + folder);
        return;
    }
    add(TirnavelCore::FrameSource::imageFiles(images), "folder " + folder);
}

bool SequenceSource::open() {
    opened_.clear();
    current_ = 0;
    for (const auto& input : inputs_) {
        std::error_code ec;
        // A path that does not exist is no directory, so it falls through to the branches below
        // and is reported if its part fails to open.
        if (fs::is_directory(input, ec))
            addFolder(input);
        else if (isVideoPath(input))
            add(TirnavelCore::FrameSource::video(input), "video " + input);
        else
            add(TirnavelCore::FrameSource::imageFiles({input}), "image file " + input);
    }
    // One part that opened is enough to go on.
    return !opened_.empty();
}

std::optional<TirnavelCore::SourceFrame> SequenceSource::next() {
    while (current_ < opened_.size()) {
        // The loop moves on past a part that yields nothing, so an empty part does not end the
        // sequence.
        if (auto frame = opened_[current_]->next()) return frame;
        ++current_;
    }
    return std::nullopt;
}

std::optional<std::size_t> SequenceSource::length() const {
    std::size_t total = 0;
    for (const auto& part : opened_) {
        auto n = part->length();
        // One part of unknown length makes the total unknown.
        if (!n) return std::nullopt;
        total += *n;
    }
    return total;
}

std::string SequenceSource::describe() const {
    std::string text;
    for (const auto& input : inputs_) text += (text.empty() ? "" : ", ") + input;
    return text;
}
