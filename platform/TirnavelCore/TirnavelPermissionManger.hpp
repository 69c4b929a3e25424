#pragma once
#include "CoreGraphics/CGGeometry.hpp"
#include "TirnavelCore/Enums.hpp"
#include "TirnavelCore/FrameSource.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace TirnavelCore {

// What the host chooses for the camera session before it creates a camera manager.
struct SessionConfiguration {
    std::shared_ptr<FrameSource> source;
    // Scan window in the preview view's coordinates; absent: a centred square (300 points, at most 80% of
    // the shorter side). withScanWindow false: no scan window at all.
    std::optional<CGRect> scanWindow;
    bool withScanWindow = true;
};

// Camera permission and session configuration. The shared instance holds the host's session configuration.
class TirnavelPermissionManger {
public:
    static TirnavelPermissionManger& shared();
    virtual ~TirnavelPermissionManger() = default;

    void configure(SessionConfiguration configuration);
    SessionConfiguration configuration() const;

    // Opens the configured source. The first case only when a source is configured and opens; the opened
    // source is then handed to the next camera manager made (or started). A source that a live camera manager
    // already holds is answered with the first case as it is, neither reopened nor handed out again.
    CameraConfiguration attemptToCameraConfigureSession();
    // The source opened by the last successful attempt, taken (once).
    std::shared_ptr<FrameSource> takeOpenedSource();

protected:
    TirnavelPermissionManger() = default;

private:
    friend class TirnavelCameraManager;
    // takeOpenedSource() for a camera manager, which holds the source until it gives it back when destroyed.
    std::shared_ptr<FrameSource> claimOpenedSource();
    // The source the next claim would get, left in place.
    std::shared_ptr<FrameSource> openedSource() const;
    void releaseSource(const std::shared_ptr<FrameSource>& source);

    mutable std::mutex mutex_;
    SessionConfiguration configuration_;
    std::shared_ptr<FrameSource> opened_;
    std::vector<const FrameSource*> inUse_;
};

}  // namespace TirnavelCore
