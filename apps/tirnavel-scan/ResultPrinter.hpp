#pragma once
#include "TirnavelCore/TirnavelCameraManager.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The host's result delegate: one JSON object per delivery, and the end summary.
class ResultPrinter : public TirnavelCore::TirnavelCameraManagerDelegate {
public:
    // Tells which frame the delivery belongs to (called on the frame thread).
    ResultPrinter(std::function<TirnavelCore::FrameInfo()> currentFrame, std::FILE* out);

    void receivedResult(const std::string& payload, TirnavelCore::ScannerMode scannerMode,
                        const std::optional<std::vector<std::string>>& payloads,
                        const std::shared_ptr<UIImage>& image,
                        const std::optional<CLLocation>& location) override;

    void frameTimed(double milliseconds);
    // {"summary": {...}}.
    void printSummary(std::size_t frames) const;

private:
    void writeLine(const std::string& text) const;
    std::function<TirnavelCore::FrameInfo()> currentFrame_;
    std::FILE* out_;
    mutable std::mutex mutex_;
    std::size_t withPayload_ = 0;
    std::vector<std::string> distinct_;
    std::set<std::string> seen_;
    std::vector<double> frameTimes_;
};
