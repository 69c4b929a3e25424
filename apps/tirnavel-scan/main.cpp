// tirnavel-scan: scans images, folders, videos or a camera with the scan engine and prints one JSON
// object per delivery, then a summary.
#include "Dispatch/DispatchQueue.hpp"
#include "Options.hpp"
#include "OverlayWriter.hpp"
#include "ResultPrinter.hpp"
#include "SequenceSource.hpp"
#include "SourceFiles/main/TirnavelCameraManager.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> interrupted{false};
std::atomic<std::size_t> problems{0};

void complain(const std::string& problem) {
    ++problems;
    std::fprintf(stderr, "tirnavel-scan: %s\n", problem.c_str());
}

// Times each frame's whole work on the frame thread.
class TimedManager : public TirnavelBarCodeManager {
public:
    using TirnavelBarCodeManager::TirnavelBarCodeManager;
    std::function<void(double)> onFrameTime;

    void readData(const std::shared_ptr<CVPixelBuffer>& originalframe,
                  const std::shared_ptr<CVPixelBuffer>& croppedFrame) override {
        const auto start = std::chrono::steady_clock::now();
        TirnavelBarCodeManager::readData(originalframe, croppedFrame);
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        if (onFrameTime) onFrameTime(spent.count());
    }
};

// Ctrl-C ends the scan cleanly: a thread of its own waits for the signal and wakes the main loop.
void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) {
            interrupted.store(true);
            DispatchQueue::main().wake();
        }
    }).detach();
}

void drawProgress(std::size_t done, std::size_t total) {
    const int width = 30;
    const int filled = total ? static_cast<int>(width * done / total) : 0;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    DispatchQueue::bindMainThread();
    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fprintf(stderr, "tirnavel-scan: %s\n%s", parsed.error.c_str(), usage().c_str());
        return 2;
    }
    const ScanOptions& options = *parsed.options;
    if (options.help) {
        std::cout << usage();
        return 0;
    }
    watchSignals();

    // Standard output carries only the JSON: the engine's own standard-output lines (model load
    // failures, runtime error reports) go to standard error instead.
    std::FILE* jsonOut = nullptr;
    if (const int fd = dup(STDOUT_FILENO); fd >= 0) jsonOut = fdopen(fd, "w");
    if (!jsonOut || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "tirnavel-scan: cannot set up standard output\n");
        return 1;
    }

    auto& core = TirnavelCore::TNManager::shared();
    core.setLogSink(options.log ? TirnavelCore::TNManager::LogSink::standardError
                                : TirnavelCore::TNManager::LogSink::off);
    if (options.outboxDir) core.setUploadOutbox(std::filesystem::path(*options.outboxDir));

    std::shared_ptr<TirnavelCore::FrameSource> source =
        options.camera ? TirnavelCore::FrameSource::camera(*options.camera)
                       : std::make_shared<SequenceSource>(options.inputs);
    source->onError = complain;
    TirnavelCore::SessionConfiguration session;
    session.source = source;
    TirnavelCore::TirnavelPermissionManger::shared().configure(session);

    // The preview stands for a 1080p landscape screen; boxes are mapped onto each frame by scaling.
    auto preview = UIView::make(CGRect(0, 0, 1920, 1080));
    auto manager = std::make_shared<TimedManager>(
        preview, options.mode, TirnavelCore::OverlayViewApperance::standard, false, UIColor::white(),
        UIColor::white(), UIColor::white(), UIColor::white(), options.location.has_value());
    if (options.location) manager->setLocation(options.location);

    auto printer = std::make_shared<ResultPrinter>([m = manager.get()] { return m->currentFrame(); }, jsonOut);
    manager->setDelegate(printer);
    manager->onFrameTime = [printer](double ms) { printer->frameTimed(ms); };

    std::size_t frames = 0;
    const auto total = manager->sourceLength();
    const bool progress = total && isatty(STDERR_FILENO) && !options.log;
    std::optional<OverlayWriter> overlays;
    if (options.overlayDir) overlays.emplace(*options.overlayDir);
    manager->setFrameCompletion([&](const TirnavelCore::FrameInfo& frame, const cv::Mat& bgra) {
        ++frames;
        std::string error;
        if (overlays && !overlays->write(*manager, frame, bgra, error)) complain(error);
        if (progress) drawProgress(frames, *total);
    });

    if (!manager->startRunning()) {
        // The source has already said what it could not open, unless nothing was reported.
        if (problems.load() == 0) complain("cannot open " + source->describe());
        return 1;
    }
    DispatchQueue::main().runUntil([&] { return manager->isFinished() || interrupted.load(); });
    manager->stopRunning();
    DispatchQueue::main().drain();
    printer->printSummary(frames);
    manager->setFrameCompletion(nullptr);
    return problems.load() > 0 ? 1 : 0;
}
