#pragma once
#include "TirnavelCore/FrameSource.hpp"

#include <memory>
#include <string>
#include <vector>

// The inputs named on the command line, one after another: folders, videos and image files. Inputs that
// cannot be read are reported through onError and skipped; the rest go on.
class SequenceSource : public TirnavelCore::FrameSource {
public:
    explicit SequenceSource(std::vector<std::string> inputs) : inputs_(std::move(inputs)) {}

    bool open() override;
    std::optional<TirnavelCore::SourceFrame> next() override;
    std::optional<std::size_t> length() const override;
    std::string describe() const override;

private:
    void report(const std::string& problem);
    // A part that opens joins the sequence; one that does not is reported as "cannot open <label>".
    void add(std::shared_ptr<TirnavelCore::FrameSource> part, const std::string& label);
    void addFolder(const std::string& folder);

    std::vector<std::string> inputs_;
    std::vector<std::shared_ptr<TirnavelCore::FrameSource>> opened_;
    std::size_t current_ = 0;
};

bool isVideoPath(const std::string& path);
