#include "TirnavelCore/TirnavelPermissionManger.hpp"

#include <algorithm>

namespace TirnavelCore {

namespace {
// The constructor is for subclasses only; the shared instance is a plain one.
struct SharedPermissionManager final : TirnavelPermissionManger {};
}  // namespace

TirnavelPermissionManger& TirnavelPermissionManger::shared() {
    static SharedPermissionManager instance;
    return instance;
}

void TirnavelPermissionManger::configure(SessionConfiguration configuration) {
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_ = std::move(configuration);
    // A source opened for the previous configuration is not handed to managers made for this one.
    opened_.reset();
}

SessionConfiguration TirnavelPermissionManger::configuration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

CameraConfiguration TirnavelPermissionManger::attemptToCameraConfigureSession() {
    std::shared_ptr<FrameSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = configuration_.source;
        if (!source) return CameraConfiguration::failed;
        // Reopening would rewind the source under the manager that is reading it.
        if (std::find(inUse_.begin(), inUse_.end(), source.get()) != inUse_.end()) return CameraConfiguration::success;
    }
    // Opening a device or a video can take a while; the lock is not held meanwhile.
    bool opened = false;
    try {
        opened = source->open();
    } catch (...) {
        opened = false;
    }
    if (!opened) return CameraConfiguration::failed;
    std::lock_guard<std::mutex> lock(mutex_);
    if (configuration_.source != source) return CameraConfiguration::failed;  // reconfigured meanwhile
    opened_ = source;
    return CameraConfiguration::success;
}

std::shared_ptr<FrameSource> TirnavelPermissionManger::takeOpenedSource() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(opened_, nullptr);
}

std::shared_ptr<FrameSource> TirnavelPermissionManger::claimOpenedSource() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto source = std::exchange(opened_, nullptr);
    if (source) inUse_.push_back(source.get());
    return source;
}

std::shared_ptr<FrameSource> TirnavelPermissionManger::openedSource() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

void TirnavelPermissionManger::releaseSource(const std::shared_ptr<FrameSource>& source) {
    if (!source) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(inUse_.begin(), inUse_.end(), source.get());
    if (it != inUse_.end()) inUse_.erase(it);
}

}  // namespace TirnavelCore
