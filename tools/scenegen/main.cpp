// tirnavel-scenegen: renders labelled synthetic scenes for the code detector, or far-away QR crops for the
// super-resolution model. Reproducible: scene i of seed s is the same on every run and thread count.
//
//   tirnavel-scenegen detect  --out DIR --seed S --count N [--first K] [--raw 448] [--frames]
//                             [--negatives 0.15] [--threads 4] [--backgrounds DIR]... [--mild]
//                             [--formats QRCode,Aztec,...] [--printed-text F] [--typefaces DIR]...
//   tirnavel-scenegen farcrop --out DIR --seed S --count N [--first K] [--side 512] [--threads 4] [--crops]
//
// detect writes DIR/labels.json and, with --raw, DIR/images_<raw>.u8 (scenes resized to raw x raw RGB,
// bilinear like the engine's resize, back to back) and, with --frames, DIR/frames/<index>.png. --mild makes
// readable scenes (codes of 5% of the frame or more, milder damage) for end-to-end decode checks.
// --formats draws only the listed symbologies, evenly. --printed-text F adds print in real typefaces (font
// files under --typefaces, default /usr/share/fonts) to a share F of scenes.
// farcrop writes DIR/farcrops.json, DIR/far_input.u8 (side x side RGB), DIR/far_target.u8 (side x side grey)
// and, with --crops, DIR/crops/<index>.png.

#include "SceneGen.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Turns the command line into a set of numbered records, rendered in parallel and written as one
// JSON file plus optional raw blocks and PNG files. The options are parsed into one struct, which
// sets up the backgrounds, the typefaces and a single generator shared by the worker threads.
// Workers claim positions from an atomic counter, and position k fixes both the record slot and
// the file block, so the order in which threads finish does not matter. A shared failure flag
// stops the workers, and the JSON is written only after all of them have joined without a failure.
struct Args {
    std::string mode;
    std::string out;
    std::uint64_t seed = 1;
    std::uint64_t first = 0;
    long count = 0;
    int raw = 0;
    bool frames = false;
    bool crops = false;
    bool mild = false;
    int side = 512;
    int threads = 4;
    double negatives = 0.15;
    std::vector<std::string> backgrounds;
    std::vector<std::string> formats;
    double printedText = 0;
    std::vector<std::string> typefaces;
};

void usage() {
    std::cerr << "usage: tirnavel-scenegen detect|farcrop --out DIR --seed S --count N [--first K] [--raw SIZE] "
                 "[--frames] [--mild] [--side 512] [--crops] [--negatives F] [--threads T] [--backgrounds DIR]... [--formats A,B,...]"
                 " [--printed-text F] [--typefaces DIR]...\n";
}

// Fills the struct as it goes, so on a false return it may be half filled and must not be used. A
// missing value, a malformed number or an out-of-range one throws inside the loop and becomes the
// same false as an unknown option.
bool parse(int argc, char** argv, Args& a) {
    if (argc < 2) return false;
    a.mode = argv[1];
    try {
        for (int i = 2; i < argc; ++i) {
            std::string k = argv[i];
            // Moves the loop's own i forward, so that the value is not read again as an option.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(k);
                return argv[++i];
            };
            if (k == "--out") a.out = next();
            else if (k == "--seed") a.seed = std::stoull(next());
            else if (k == "--first") a.first = std::stoull(next());
            else if (k == "--count") a.count = std::stol(next());
            else if (k == "--raw") a.raw = std::stoi(next());
            else if (k == "--frames") a.frames = true;
            else if (k == "--mild") a.mild = true;
            else if (k == "--crops") a.crops = true;
            else if (k == "--side") a.side = std::stoi(next());
            else if (k == "--threads") a.threads = std::stoi(next());
            else if (k == "--negatives") a.negatives = std::stod(next());
            else if (k == "--backgrounds") a.backgrounds.push_back(next());
            else if (k == "--printed-text") a.printedText = std::stod(next());
            else if (k == "--typefaces") a.typefaces.push_back(next());
            else if (k == "--formats") {
                std::string list = next();
                // With "A,B" the first pass finds the comma at 1, keeps "A" and moves to 2; the
                // second finds none, takes the length 3 as the end, keeps "B" and moves to 4,
                // which ends the loop. Empty entries, as in "A,,B", are dropped.
                for (std::size_t at = 0; at <= list.size();) {
                    std::size_t comma = std::min(list.find(',', at), list.size());
                    if (comma > at) a.formats.push_back(list.substr(at, comma - at));
                    at = comma + 1;
                }
            }
            else return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    if (a.mode != "detect" && a.mode != "farcrop") return false;
    // The cap also bounds the block offsets: 10,000,000 blocks of 4096 x 4096 x 3 bytes come to
    // about 5e14, which fits the 64-bit product in writeBlock.
    if (a.out.empty() || a.count <= 0 || a.count > 10'000'000) return false;
    if (a.raw < 0 || a.raw > 4096 || a.side < 16 || a.side > 4096) return false;
    // Written as a negated range test so that NaN, which std::stod accepts, is refused too: each
    // comparison with NaN is false.
    if (a.threads < 1 || a.threads > 64 || !(a.negatives >= 0 && a.negatives <= 1)) return false;
    if (!(a.printedText >= 0 && a.printedText <= 1)) return false;
    return true;
}

// Writes block i of a file of fixed-size blocks; threads fill their own blocks.
bool writeBlock(int fd, std::size_t blockSize, std::uint64_t i, const void* data) {
    const char* p = static_cast<const char*>(data);
    std::size_t left = blockSize;
    off_t at = static_cast<off_t>(i * blockSize);
    while (left > 0) {
        // pwrite takes its own offset and leaves the descriptor's file position alone, so threads
        // can share one descriptor without a lock. It may write less than asked, hence the loop
        // over the remainder.
        ssize_t n = pwrite(fd, p, left, at);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

int openOut(const std::filesystem::path& p) { return ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644); }

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        usage();
        return 2;
    }
    namespace fs = std::filesystem;
    fs::path out(a.out);
    std::error_code ec;
    // The error code is not examined here. A folder that could not be made shows up later, when a
    // file inside it cannot be opened.
    fs::create_directories(out, ec);
    if (a.frames) fs::create_directories(out / "frames", ec);
    if (a.crops) fs::create_directories(out / "crops", ec);
    if (a.backgrounds.empty()) a.backgrounds = {"/usr/share/backgrounds", "/usr/share/wallpapers"};

    scenegen::Backgrounds bgs;
    bgs.load(a.backgrounds);
    std::cerr << "scenegen: " << bgs.size() << " background pictures\n";
    scenegen::Options opt;
    opt.negativeFraction = a.negatives;
    opt.mild = a.mild;
    opt.onlyFormats = a.formats;
    opt.printedText = a.printedText;
    // Font folders are searched only when print is asked for, so a run without it does not depend
    // on the installed fonts.
    if (a.printedText > 0) {
        if (a.typefaces.empty()) a.typefaces = {"/usr/share/fonts"};
        opt.typefaces = scenegen::Typefaces::find(a.typefaces);
        std::cerr << "scenegen: " << opt.typefaces.latin.size() << " Latin and " << opt.typefaces.cjk.size()
                  << " CJK typefaces\n";
    }
    // The optional lets the constructor run inside the try block while the generator outlives it.
    // The generator keeps a reference to bgs, so bgs must stay alive as long as the generator
    // does.
    std::optional<scenegen::Generator> made;
    try {
        made.emplace(a.seed, bgs, opt);
    } catch (const std::invalid_argument& e) {
        std::cerr << "scenegen: " << e.what() << "\n";
        usage();
        return 2;
    }
    scenegen::Generator& gen = *made;

    // Sized once before the threads start and not resized while they run. Each worker assigns only
    // the elements it claimed, so the vector needs no lock, and the records come out in index
    // order.
    std::vector<nlohmann::json> records(static_cast<std::size_t>(a.count));
    std::atomic<long> next{0};
    std::atomic<bool> failed{false};
    int fdA = -1, fdB = -1;
    std::size_t blockA = 0, blockB = 0;
    if (a.mode == "detect" && a.raw > 0) {
        fdA = openOut(out / ("images_" + std::to_string(a.raw) + ".u8"));
        blockA = static_cast<std::size_t>(a.raw) * a.raw * 3;
        // The threads are still started after a failed open, but they see the flag before claiming
        // any work, and the run ends in the common error branch below.
        if (fdA < 0) failed = true;
    }
    if (a.mode == "farcrop") {
        fdA = openOut(out / "far_input.u8");
        fdB = openOut(out / "far_target.u8");
        blockA = static_cast<std::size_t>(a.side) * a.side * 3;
        blockB = static_cast<std::size_t>(a.side) * a.side;
        if (fdA < 0 || fdB < 0) failed = true;
    }

    auto work = [&]() {
        // The flag is tested before the counter is advanced, so after a failure no further
        // position is claimed. next++ hands each k to one worker only.
        for (long k; !failed && (k = next++) < a.count;) {
            // k counts from 0 within this run and places records and blocks; index also includes
            // --first and selects the scene. With --first 100, block 0 holds scene 100.
            std::uint64_t index = a.first + static_cast<std::uint64_t>(k);
            nlohmann::json rec;
            rec["index"] = index;
            if (a.mode == "detect") {
                scenegen::Scene sc = gen.scene(index);
                double W = sc.bgr.cols, H = sc.bgr.rows;
                rec["width"] = sc.bgr.cols;
                rec["height"] = sc.bgr.rows;
                rec["negative"] = sc.negative;
                nlohmann::json syms = nlohmann::json::array();
                for (const auto& s : sc.symbols) {
                    // The box is stored as top, left, bottom, right in fractions of the frame, so
                    // it still fits after the resize to a square. In an 800 x 400 frame, a box at
                    // x 200, y 40 and 80 x 80 in size becomes 0.1, 0.25, 0.3, 0.35.
                    syms.push_back({{"class", s.classId},
                                    {"format", s.format},
                                    {"text", s.text},
                                    {"box", {s.box.y / H, s.box.x / W, (s.box.y + s.box.height) / H, (s.box.x + s.box.width) / W}},
                                    {"short_side_fraction", s.shortSideFraction},
                                    {"occluded", s.occluded}});
                }
                rec["symbols"] = syms;
                if (fdA >= 0) {
                    cv::Mat small, rgb;
                    cv::resize(sc.bgr, small, cv::Size(a.raw, a.raw), 0, 0, cv::INTER_LINEAR);
                    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
                    if (!writeBlock(fdA, blockA, k, rgb.data)) failed = true;
                }
                if (a.frames) {
                    char name[32];
                    // Named by the scene index, not by k, so runs with separate --first ranges can
                    // share a folder.
                    std::snprintf(name, sizeof name, "%08llu.png", static_cast<unsigned long long>(index));
                    if (!cv::imwrite((out / "frames" / name).string(), sc.bgr, {cv::IMWRITE_PNG_COMPRESSION, 1}))
                        failed = true;
                }
            } else {
                auto fc = gen.farCrop(index, a.side);
                if (fc.input.empty()) {
                    // Keep the blocks aligned with the records: an empty pair is marked and skipped by readers.
                    fc.input = cv::Mat::zeros(a.side, a.side, CV_8UC3);
                    fc.target = cv::Mat::zeros(a.side, a.side, CV_8U);
                    rec["valid"] = false;
                } else {
                    rec["valid"] = true;
                }
                rec["text"] = fc.text;
                rec["crop_width"] = fc.crop.cols;
                rec["crop_height"] = fc.crop.rows;
                if (!writeBlock(fdA, blockA, k, fc.input.data) || !writeBlock(fdB, blockB, k, fc.target.data)) failed = true;
                if (a.crops && !fc.crop.empty()) {
                    char name[32];
                    std::snprintf(name, sizeof name, "%08llu.png", static_cast<unsigned long long>(index));
                    if (!cv::imwrite((out / "crops" / name).string(), fc.crop)) failed = true;
                }
            }
            records[static_cast<std::size_t>(k)] = std::move(rec);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < a.threads; ++t) pool.emplace_back(work);
    // The descriptors may be closed and the records read only after every worker has finished.
    for (auto& t : pool) t.join();
    if (fdA >= 0) ::close(fdA);
    if (fdB >= 0) ::close(fdB);
    if (failed) {
        std::cerr << "scenegen: writing to " << out << " failed\n";
        return 1;
    }
    nlohmann::json doc{{"seed", a.seed}, {"first", a.first}, {"count", a.count}, {"mode", a.mode},
                       {"raw", a.raw}, {"side", a.side}, {"backgrounds", bgs.size()}, {"records", records}};
    std::ofstream f(out / (a.mode == "detect" ? "labels.json" : "farcrops.json"));
    f << doc.dump() << "\n";
    if (!f) {
        std::cerr << "scenegen: cannot write the labels\n";
        return 1;
    }
    return 0;
}
