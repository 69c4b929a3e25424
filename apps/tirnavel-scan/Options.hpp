#pragma once
#include "CoreLocation/CLLocation.hpp"
#include "TirnavelCore/Enums.hpp"

#include <optional>
#include <string>
#include <vector>

struct ScanOptions {
    std::vector<std::string> inputs;  // image files, folders or videos
    std::optional<int> camera;        // camera device index
    TirnavelCore::ScannerMode mode = TirnavelCore::ScannerMode::qrAndBarCode;
    std::optional<std::string> overlayDir;
    std::optional<std::string> outboxDir;
    std::optional<CLLocation> location;
    bool log = false;
    bool help = false;
};

// The parsed options, or the one-line problem.
struct ParseOutcome {
    std::optional<ScanOptions> options;
    std::string error;
};

ParseOutcome parseOptions(const std::vector<std::string>& args);
std::string usage();
