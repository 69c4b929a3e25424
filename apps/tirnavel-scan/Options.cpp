#include "Options.hpp"

#include <charconv>
#include <cmath>
#include <map>

namespace {

// from_chars ignores the locale and skips no leading blanks or plus sign, so " 5" and "+5" give
// nullopt.
std::optional<double> toDouble(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The number must fill the whole text, so "12abc" fails instead of giving 12. isfinite drops
    // "inf" and "nan", which from_chars accepts.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The match is exact and case-sensitive: "qr" is found, "QR" is not.
std::optional<TirnavelCore::ScannerMode> toMode(const std::string& text) {
    using TirnavelCore::ScannerMode;
    static const std::map<std::string, ScannerMode> names = {
        {"0", ScannerMode::qrCode},          {"qr", ScannerMode::qrCode},
        {"1", ScannerMode::barCode},         {"barcode", ScannerMode::barCode},
        {"2", ScannerMode::qrAndBarCode},    {"both", ScannerMode::qrAndBarCode},
        {"3", ScannerMode::oneOfMany},       {"select", ScannerMode::oneOfMany},
        {"4", ScannerMode::batchInventory},  {"batch", ScannerMode::batchInventory},
        {"5", ScannerMode::pivotView},       {"centre", ScannerMode::pivotView},
        {"center", ScannerMode::pivotView},
    };
    auto it = names.find(text);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string usage() {
    return "usage: tirnavel-scan [options] <image|folder|video>...\n"
           "  --mode M          scanner mode: 0|qr 1|barcode 2|both (default) 3|select 4|batch 5|centre\n"
           "  --camera N        scan camera device N instead of files\n"
           "  --overlay DIR     write each frame with its overlay boxes as PNG into DIR\n"
           "  --outbox DIR      write failed crops (PNG + JSON) into DIR\n"
           "  --location LAT,LON  location passed with each result\n"
           "  --log             engine log lines on standard error\n"
           "  --help            this text\n";
}

ParseOutcome parseOptions(const std::vector<std::string>& args) {
    ScanOptions options;
    auto value = [&](std::size_t& i, const std::string& flag) -> std::optional<std::string> {
        if (i + 1 >= args.size()) return std::nullopt;
        (void)flag;
        // Advancing the caller's index makes the loop step over the value. The value may start
        // with a dash, which lets "--location -33.9,151.2" work.
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--log") {
            options.log = true;
        } else if (arg == "--mode") {
            auto v = value(i, arg);
            if (!v) return {std::nullopt, "--mode needs a value"};
            auto mode = toMode(*v);
            if (!mode) return {std::nullopt, "unknown scanner mode '" + *v + "'"};
            options.mode = *mode;
        } else if (arg == "--camera") {
            auto v = value(i, arg);
            auto n = v ? toDouble(*v) : std::nullopt;
            // Whole numbers from 0 to 1000 pass, so "2.5" and "-1" are refused here and the cast
            // below stays within int.
            if (!n || *n < 0 || *n != std::floor(*n) || *n > 1000) return {std::nullopt, "--camera needs a device number"};
            options.camera = static_cast<int>(*n);
        } else if (arg == "--overlay" || arg == "--outbox") {
            auto v = value(i, arg);
            if (!v || v->empty()) return {std::nullopt, arg + " needs a folder"};
            (arg == "--overlay" ? options.overlayDir : options.outboxDir) = *v;
        } else if (arg == "--location") {
            auto v = value(i, arg);
            if (!v) return {std::nullopt, "--location needs LAT,LON"};
            auto comma = v->find(',');
            auto lat = comma == std::string::npos ? std::nullopt : toDouble(v->substr(0, comma));
            auto lon = comma == std::string::npos ? std::nullopt : toDouble(v->substr(comma + 1));
            if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180)
                return {std::nullopt, "--location needs LAT,LON in degrees"};
            options.location = CLLocation{*lat, *lon};
        } else if (arg.size() > 1 && arg[0] == '-') {
            return {std::nullopt, "unknown option '" + arg + "'"};
        } else {
            // A lone "-" also lands here, since the option test above needs more than one
            // character.
            options.inputs.push_back(arg);
        }
    }
    // Help alone needs no input, but it does not excuse a bad argument elsewhere on the line.
    if (!options.help && options.inputs.empty() && !options.camera)
        return {std::nullopt, "nothing to scan: give image files, a folder, a video or --camera N"};
    if (options.camera && !options.inputs.empty())
        return {std::nullopt, "--camera cannot be combined with files"};
    return {options, ""};
}
