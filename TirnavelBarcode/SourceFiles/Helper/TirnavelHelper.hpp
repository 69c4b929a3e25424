#pragma once
// The host's settings singleton: settings records, zoom presets, a debug switch for its own log line,
// and a few small utilities. Nothing in the engine reads it.
#include "CoreGraphics/CGGeometry.hpp"
#include "Public/PublicEnum/PublicEnum.hpp"
#include "Public/Struct/PublicStruct.hpp"
#include "TirnavelCore/Enums.hpp"
#include "UIKit/UIImage.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Stand-in for the vision framework's sequence request handler: held, never used.
class VNSequenceRequestHandler {};

class TirnavelHelper {
public:
    // Made on first use, exactly once across threads; lives for the process.
    static TirnavelHelper& shared();

    // A new instance with every field at its initial value, independent of shared().
    TirnavelHelper();
    virtual ~TirnavelHelper() = default;
    TirnavelHelper(const TirnavelHelper&) = delete;
    TirnavelHelper& operator=(const TirnavelHelper&) = delete;

    const std::shared_ptr<const VNSequenceRequestHandler>& sequenceHandler() const { return sequenceHandler_; }

    // Kept for the host. One thread at a time: the object takes no lock.
    std::optional<TNSettings> settings = TNSettings{};
    std::optional<bool> isDebugModeEnabled = false;
    std::optional<TNResultHandler> results = TNResultHandler{};
    std::optional<TNConfig> config = TNConfig{};
    std::vector<TNResultHandler> resultArray;

    // Zoom presets. A record the host made absent is left absent; the rest of the preset still applies.
    virtual void initalZoomSettings(ZoomOptions option);
    virtual void enbleDebugMode(bool enable);
    virtual void initialAutoZoomSetup();
    // Leaves both zoom switches off.
    virtual void initialTouchToZoomSetup();
    virtual void resetTouchToZoom();

    // "<time>: <kind>: <message>" on standard output while the debug mode is on (absent counts as off).
    virtual void print(const std::string& message, TirnavelCore::FUNTIONTYPE function);
    // The current moment as "yyyy-MMM-dd HH:mm:ss.SSSS" in the current locale and time zone.
    virtual std::string getCurrentMillis();
    // Path of "beep" "wav" in the host's main bundle, looked up on every call.
    virtual std::optional<std::string> manageBeepSound();
    // The part of the image under a rectangle given in view coordinates. The width factor rounds up for
    // x and down for the width; y and height use the height factor unrounded. Without a bitmap crop, an
    // image backed by Core Image comes back whole. A view width or height that is not positive gives no
    // bitmap crop. The appearance takes no part.
    virtual std::shared_ptr<UIImage> cropImage(const std::shared_ptr<UIImage>& image, CGRect toRect, double viewWidth,
                                               double viewHeight, TirnavelCore::OverlayViewApperance apperance);

    // Folder that stands in for the device's photo album; without one every save fails.
    static void setPhotoAlbumDirectory(std::optional<std::filesystem::path> directory);
    static std::optional<std::filesystem::path> photoAlbumDirectory();

protected:
    // Writes the image to the photo album (a PNG in the album folder) and reports through the completion.
    // Nothing happens for an absent image.
    virtual void saveValidImages(const std::shared_ptr<UIImage>& image);
    // Completion of the save: one debug log line. The error, when present, is its localised description.
    virtual void image(const std::shared_ptr<UIImage>& image, const std::optional<std::string>& didFinishSavingWithError,
                       const void* contextInfo);

private:
    const std::shared_ptr<const VNSequenceRequestHandler> sequenceHandler_;
};
