/*
 * Writes one JSON line per delivery and gathers the figures for a closing summary. receivedResult
 * builds its text first, then prints and counts under mutex_, which also guards the frame times
 * added by frameTimed and read by printSummary.
 */
#include "ResultPrinter.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

using nlohmann::json;

ResultPrinter::ResultPrinter(std::function<TirnavelCore::FrameInfo()> currentFrame, std::FILE* out)
    : currentFrame_(std::move(currentFrame)), out_(out) {}

// Call with mutex_ held, so that text and newline stay together. The flush lets a program reading
// a pipe see each line at once.
void ResultPrinter::writeLine(const std::string& text) const {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void ResultPrinter::receivedResult(const std::string& payload, TirnavelCore::ScannerMode scannerMode,
                                   const std::optional<std::vector<std::string>>& payloads,
                                   const std::shared_ptr<UIImage>& image,
                                   const std::optional<CLLocation>& location) {
    const auto frame = currentFrame_();
    json line = {
        {"source", frame.origin},
        {"frame", frame.index},
        {"payload", payload},
        {"scannerMode", static_cast<int>(scannerMode)},
        {"payloads", payloads ? json(*payloads) : json(nullptr)},
        {"image", image != nullptr},
        {"location", location ? json{{"latitude", location->latitude}, {"longitude", location->longitude}}
                              : json(nullptr)},
    };
    // Payloads are outside input: keep the JSON valid whatever bytes they hold.
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    // Taken only after the frame callback and the JSON building, so neither runs with the lock
    // held.
    std::lock_guard<std::mutex> lock(mutex_);
    writeLine(text);
    // A delivery with an empty payload is printed but not counted. Payloads A, B, A give a count
    // of 3 and the distinct list A, B, in order of first sight.
    if (!payload.empty()) {
        ++withPayload_;
        if (seen_.insert(payload).second) distinct_.push_back(payload);
    }
}

void ResultPrinter::frameTimed(double milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    frameTimes_.push_back(milliseconds);
}

void ResultPrinter::printSummary(std::size_t frames) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // nth_element reorders its input, so it works on a copy.
    std::vector<double> times = frameTimes_;
    json median = nullptr;
    if (!times.empty()) {
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        // For an even count this is the upper of the two middle values: 10, 20, 30, 40 gives 30.
        // With no times the median stays null.
        median = times[times.size() / 2];
    }
    json summary = {{"summary",
                     {{"frames", frames},
                      {"deliveriesWithPayload", withPayload_},
                      {"distinctPayloads", distinct_},
                      {"medianFrameMilliseconds", median}}}};
    writeLine(summary.dump(-1, ' ', false, json::error_handler_t::replace));
}
