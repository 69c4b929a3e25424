#pragma once
#include "TirnavelCore/TirnavelCameraManager.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The host's result delegate: one JSON object per delivery on standard output, and the end summary.
class ResultPrinter : public TirnavelCore::TirnavelCameraManagerDelegate {
public:
    // Tells which frame the delivery belongs to (called on the frame thread).
    explicit ResultPrinter(std::function<TirnavelCore::FrameInfo()> currentFrame);

    void receivedResult(const std::string& payload, TirnavelCore::ScannerMode scannerMode,
                        const std::optional<std::vector<std::string>>& payloads,
                        const std::shared_ptr<UIImage>& image,
                        const std::optional<CLLocation>& location) override;

    void frameTimed(double milliseconds);
    // {"summary": {...}} on standard output.
    void printSummary(std::size_t frames) const;

private:
    std::function<TirnavelCore::FrameInfo()> currentFrame_;
    mutable std::mutex mutex_;
    std::size_t withPayload_ = 0;
    std::vector<std::string> distinct_;
    std::set<std::string> seen_;
    std::vector<double> frameTimes_;
};
