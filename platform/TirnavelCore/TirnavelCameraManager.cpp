/*
 * Runs the camera session: a frame thread pulls pictures from a claimed source, framesFor applies
 * zoom and scan-window cropping, and deliver hands the buffers to the capture delegate before the
 * completion is posted to the main queue. mutex_ guards the view, zoom and frame state,
 * lifecycleMutex_ the thread and source, and deliveryMutex_ the delegate hand-over. Calls that
 * wait for the frame thread from the main thread keep the main queue running, since a frame may
 * itself be waiting for it. Distance tests, model input conversion and file decryption sit
 * alongside and work on their arguments alone.
 */
#include "TirnavelCore/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <openssl/evp.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace TirnavelCore {

namespace {

// Zoom starts again from 1.0 after a normal request, so 18 steps of 0.5 reach the maximum of 10.
constexpr double kZoomStep = 0.5;
constexpr double kMaxZoom = 10;
constexpr double kDefaultScanWindowSide = 300;

bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }
bool usable(const CGRect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height) && !r.isEmpty();
}

// Row-by-row copy between two BGRA images that may have different strides.
void copyInto(const cv::Mat& source, CVPixelBuffer& buffer) {
    const std::size_t rowBytes = static_cast<std::size_t>(source.cols) * 4;
    for (int y = 0; y < source.rows; ++y)
        std::memcpy(buffer.baseAddress() + static_cast<std::size_t>(y) * buffer.bytesPerRow(), source.ptr(y), rowBytes);
}

// Returns a tightly owned copy, independent of the matrix it came from; null when no buffer could
// be created.
std::shared_ptr<CVPixelBuffer> bufferOf(const cv::Mat& bgra) {
    auto buffer = CVPixelBuffer::create(static_cast<std::size_t>(bgra.cols), static_cast<std::size_t>(bgra.rows),
                                        kCVPixelFormatType_32BGRA);
    if (buffer) copyInto(bgra, *buffer);
    return buffer;
}

// Byte offsets of red, green and blue within a pixel of each 32-bit format.
std::optional<std::array<int, 3>> rgbOffsets(OSType format) {
    switch (format) {
        case kCVPixelFormatType_32BGRA: return std::array<int, 3>{2, 1, 0};
        case kCVPixelFormatType_32RGBA: return std::array<int, 3>{0, 1, 2};
        case kCVPixelFormatType_32ARGB: return std::array<int, 3>{1, 2, 3};
        default: return std::nullopt;
    }
}

// Accepts exactly two digits per byte, in either case, with no prefix or separators. "a5" becomes
// 10 << 4 | 5, which is 165; a single bad digit rejects the whole text.
std::optional<Data> fromHex(const std::string& text, std::size_t bytes) {
    if (text.size() != bytes * 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Data out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace

// ---- Construction ----

TirnavelCameraManager::TirnavelCameraManager(std::shared_ptr<UIView> previewView, ScannerMode scannerMode,
                                             OverlayViewApperance overlayApperance, bool overCropNeed,
                                             std::shared_ptr<UIColor> leftTopArc, std::shared_ptr<UIColor> leftDownArc,
                                             std::shared_ptr<UIColor> rightTopArc,
                                             std::shared_ptr<UIColor> rightDownArc, bool locationNeed)
    : previewView_(std::move(previewView)),
      scannerType_(scannerMode),
      overlayApperance_(overlayApperance),
      overCropNeed_(overCropNeed),
      arcs_{std::move(leftTopArc), std::move(leftDownArc), std::move(rightTopArc), std::move(rightDownArc)},
      locationNeed_(locationNeed) {
    // Without a preview view, or with an empty one, previewSize_ stays unset and no scan window is
    // built.
    CGRect bounds = previewView_ ? previewView_->bounds() : CGRect();
    if (positiveFinite(bounds.size.width) && positiveFinite(bounds.size.height)) previewSize_ = bounds.size;

    auto& permissions = TirnavelPermissionManger::shared();
    // Needs previewSize_, the arc colours and the appearance, so it comes after they are set. The
    // overlay view is added afterwards and therefore lies above the scan window.
    buildScanWindow(permissions.configuration());

    overlayView_ = std::make_shared<OverlayView>(bounds);
    if (previewView_) previewView_->addSubview(overlayView_);

    // May yield nothing if no source has been opened yet; startRunning then tries again.
    source_ = permissions.claimOpenedSource();
}

void TirnavelCameraManager::buildScanWindow(const SessionConfiguration& configuration) {
    if (!configuration.withScanWindow || !previewSize_ || !previewView_) return;
    CGSize preview = *previewSize_;
    CGRect window;
    // A configured window is taken as given if it is finite and not empty; otherwise a centred
    // square is used.
    if (configuration.scanWindow && usable(*configuration.scanWindow)) {
        window = *configuration.scanWindow;
    } else {
        // A 400 by 800 preview gives min(300, 320) = 300, placed at (50, 250). A 320 by 480
        // preview gives 256, placed at (32, 112).
        double side = std::min(kDefaultScanWindowSide, 0.8 * std::min(preview.width, preview.height));
        window = CGRect((preview.width - side) / 2, (preview.height - side) / 2, side, side);
    }
    scanWindow_ = window;
    outterWhiteRectView_ = UIView::make(window);
    previewView_->addSubview(outterWhiteRectView_);

    // The window itself exists even without marks, because cropping depends on it.
    if (overlayApperance_ == OverlayViewApperance::none) return;
    // Corner marks in the four arc colours: left top, left down, right top, right down.
    double w = window.width(), h = window.height();
    // Small windows get smaller marks: a 300-point window has bars of 20 by 4, a 12-point one has
    // bars of 3 by 3.
    double length = std::min(20.0, std::min(w, h) / 4), thickness = std::min(4.0, length);
    // Origins of the horizontal bars, relative to the window. Each is paired by index with an
    // upright below: for a 300-point window the lower left pair starts at y 296 and y 280, and
    // both end at the bottom edge.
    const std::array<CGPoint, 4> corners = {CGPoint{0, 0}, CGPoint{0, h - thickness}, CGPoint{w - length, 0},
                                            CGPoint{w - length, h - thickness}};
    const std::array<CGPoint, 4> uprights = {CGPoint{0, 0}, CGPoint{0, h - length}, CGPoint{w - thickness, 0},
                                             CGPoint{w - thickness, h - length}};
    for (std::size_t i = 0; i < 4; ++i) {
        // A corner without a colour of its own is white.
        auto color = arcs_[i] ? arcs_[i] : UIColor::white();
        auto across = UIView::make(CGRect(corners[i], CGSize{length, thickness}));
        auto down = UIView::make(CGRect(uprights[i], CGSize{thickness, length}));
        across->setBackgroundColor(color);
        down->setBackgroundColor(color);
        outterWhiteRectView_->addSubview(across);
        outterWhiteRectView_->addSubview(down);
    }
}

TirnavelCameraManager::~TirnavelCameraManager() {
    stopRunning();
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        // Only reachable when the last reference was dropped on the frame thread itself.
        if (thread_.joinable()) thread_.detach();
    }
    TirnavelPermissionManger::shared().releaseSource(source_);
}

// ---- Views and state ----

void TirnavelCameraManager::draw(const std::vector<ObjectOverlay>& objectOverlays) {
    if (!overlayView_) return;
    // Replaces the whole list, so an empty vector clears the boxes.
    overlayView_->objectOverlays = objectOverlays;
    overlayView_->setNeedsDisplay();
}

std::optional<CGSize> TirnavelCameraManager::previewSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return previewSize_;
}

void TirnavelCameraManager::setPreviewSize(std::optional<CGSize> size) {
    std::lock_guard<std::mutex> lock(mutex_);
    previewSize_ = size;
}

std::optional<CGPoint> TirnavelCameraManager::touchedPosition() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return touched_;
}

void TirnavelCameraManager::setTouchedPosition(std::optional<CGPoint> point) {
    std::lock_guard<std::mutex> lock(mutex_);
    touched_ = point;
}

std::optional<CLLocation> TirnavelCameraManager::currentCoordinates() const {
    // A location that was set stays hidden when the manager was made without location use.
    if (!locationNeed_) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    return location_;
}

void TirnavelCameraManager::setLocation(std::optional<CLLocation> location) {
    std::lock_guard<std::mutex> lock(mutex_);
    location_ = location;
}

std::shared_ptr<TirnavelCameraManagerDelegate> TirnavelCameraManager::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Held weakly: the result is null once the delegate is gone, and the returned pointer keeps it
    // alive while the caller uses it.
    return delegate_.lock();
}

void TirnavelCameraManager::setDelegate(const std::shared_ptr<TirnavelCameraManagerDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

// With no loop running the stored id is the default one, which matches no running thread.
bool TirnavelCameraManager::onFrameThread() const { return frameThread_.load() == std::this_thread::get_id(); }

// Swaps the delegate and returns only once the previous one is out of readData, so the caller may
// then destroy it. The exchange happens under the lock deliver uses to pick its target, so a frame
// either sees the new delegate or has already marked the old one as busy.
void TirnavelCameraManager::setCaptureDelegate(CaptureDelegate* delegate) {
    CaptureDelegate* previous;
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        previous = captureDelegate_.exchange(delegate);
    }
    // On the frame thread this call may come from inside readData itself, and waiting for that to
    // finish would never end.
    if (!previous || previous == delegate || onFrameThread()) return;
    // Takes the lock itself, so it suits runUntil; the condition variable below already holds the
    // lock and needs its own predicate.
    auto released = [&] {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        return delivering_ != previous;
    };
    if (DispatchQueue::isMainThread()) {
        // The frame may be waiting for the main queue; keep it running.
        DispatchQueue::main().runUntil(released);
    } else {
        std::unique_lock<std::mutex> lock(deliveryMutex_);
        deliveryDone_.wait(lock, [&] { return delivering_ != previous; });
    }
}

// ---- Zoom ----

void TirnavelCameraManager::enableZoom(ZoomOptions option) {
    auto index = static_cast<std::size_t>(option);
    if (index >= std::size(zoomCounts_)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++zoomCounts_[index];
    switch (option) {
        case ZoomOptions::autoZoom:
            zoomFactor_ = std::min(zoomFactor_ + kZoomStep, kMaxZoom);
            zoomCentre_ = CGPoint{0.5, 0.5};
            break;
        case ZoomOptions::touchToZoom:
            zoomFactor_ = std::min(zoomFactor_ + kZoomStep, kMaxZoom);
            // The centre is kept as a fraction of the preview so that it maps onto any frame size.
            if (touched_ && previewSize_ && positiveFinite(previewSize_->width) && positiveFinite(previewSize_->height) &&
                std::isfinite(touched_->x) && std::isfinite(touched_->y)) {
                // A touch at (100, 400) on a 400 by 800 preview becomes (0.25, 0.5). Without a
                // usable touch or preview size the previous centre stays in force.
                zoomCentre_ = CGPoint{std::clamp(touched_->x / previewSize_->width, 0.0, 1.0),
                                      std::clamp(touched_->y / previewSize_->height, 0.0, 1.0)};
            }
            break;
        case ZoomOptions::normal:
            zoomFactor_ = 1.0;
            zoomCentre_.reset();
            break;
    }
}

double TirnavelCameraManager::currentZoomFactor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return zoomFactor_;
}

std::size_t TirnavelCameraManager::zoomRequests(ZoomOptions option) const {
    auto index = static_cast<std::size_t>(option);
    std::lock_guard<std::mutex> lock(mutex_);
    return index < std::size(zoomCounts_) ? zoomCounts_[index] : 0;
}

// ---- Far-away tests, time, model input, decryption ----

namespace {
// Returns the shorter side first, then the longer, in pixels: a 50 by 20 image at scale 2 gives
// (40, 100).
std::optional<std::pair<double, double>> pixelSides(const std::shared_ptr<UIImage>& image) {
    if (!image) return std::nullopt;
    CGSize size = image->size();
    double w = size.width * image->scale(), h = size.height * image->scale();
    if (!positiveFinite(w) || !positiveFinite(h)) return std::nullopt;
    return std::make_pair(std::min(w, h), std::max(w, h));
}
std::optional<double> shorterSide(double width, double height) {
    if (!positiveFinite(width) || !positiveFinite(height)) return std::nullopt;
    return std::min(width, height);
}
}  // namespace

// An image without size is judged near: there is nothing to enlarge.
bool TirnavelCameraManager::isQrLongDistance(const std::shared_ptr<UIImage>& image, double previewWidth,
                                             double previewHeight) const {
    auto sides = pixelSides(image);
    auto frame = shorterSide(previewWidth, previewHeight);
    // Judged by the longer side. With a 390-point shorter preview side the limit is 58.5, so 58
    // pixels counts as far and 59 as near.
    return sides && frame && sides->second < 0.15 * *frame;
}

bool TirnavelCameraManager::isBarcodeLongDistance(const std::shared_ptr<UIImage>& image, double previewWidth,
                                                  double previewHeight) const {
    auto sides = pixelSides(image);
    auto frame = shorterSide(previewWidth, previewHeight);
    // Judged by the shorter side, since a barcode crop can be wide and still have very low bars. A
    // preview side of 390 gives a limit of 15.6 pixels.
    return sides && frame && sides->first < 0.04 * *frame;
}

std::string TirnavelCameraManager::getCurrentMillis() const {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Packs the picture into three values per pixel in red, green, blue order, dropping the fourth
// byte and any row padding. The buffer must already have the model's size, because nothing is
// scaled here. Quantized models get raw bytes and ignore the mean and deviation; others get native
// floats, four times as many bytes.
std::optional<Data> TirnavelCameraManager::rgbDataFromBuffer(const CVPixelBuffer& buffer, std::size_t byteCount,
                                                             bool isModelQuantized, float imageMean,
                                                             float imageStd) const {
    auto offsets = rgbOffsets(buffer.pixelFormat());
    const std::uint8_t* base = buffer.baseAddress();
    const std::size_t width = buffer.width(), height = buffer.height(), rowBytes = buffer.bytesPerRow();
    if (!offsets || !base || width == 0 || height == 0 || rowBytes < width * 4) return std::nullopt;
    // The division comes first so that the product after it cannot overflow. A 416 by 416 input
    // requires a byteCount of exactly 519168.
    if (width > std::numeric_limits<std::size_t>::max() / 3 / height || width * height * 3 != byteCount)
        return std::nullopt;
    const int r = (*offsets)[0], g = (*offsets)[1], b = (*offsets)[2];

    if (isModelQuantized) {
        Data out(byteCount);
        std::uint8_t* o = out.data();
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint8_t* p = base + y * rowBytes;
            for (std::size_t x = 0; x < width; ++x, p += 4, o += 3) {
                o[0] = p[r];
                o[1] = p[g];
                o[2] = p[b];
            }
        }
        return out;
    }

    // A zero or non-finite deviation would fill the input with infinities or NaNs.
    if (!std::isfinite(imageMean) || !std::isfinite(imageStd) || imageStd == 0) return std::nullopt;
    if (byteCount > std::numeric_limits<std::size_t>::max() / sizeof(float)) return std::nullopt;
    // A byte has only 256 values, so each is normalised once and then looked up. With mean and
    // deviation both 127.5, 0 maps to -1 and 255 to 1.
    std::array<float, 256> table;
    for (int v = 0; v < 256; ++v) table[v] = (static_cast<float>(v) - imageMean) / imageStd;
    // One buffer, written in place: a second frame-sized scratch buffer makes the allocator hand memory back
    // to the system on every frame, and fresh pages cost far more than the conversion.
    Data out(byteCount * sizeof(float));
    std::uint8_t* o = out.data();
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* p = base + y * rowBytes;
        for (std::size_t x = 0; x < width; ++x, p += 4, o += 3 * sizeof(float)) {
            const float rgb[3] = {table[p[r]], table[p[g]], table[p[b]]};
            // Copied as bytes because the output is a byte buffer, which should not be written
            // through a float pointer.
            std::memcpy(o, rgb, sizeof rgb);
        }
    }
    return out;
}

// Decrypts AES-256-GCM data laid out as ciphertext followed by a 16-byte tag. The key is 64 hex
// digits and the nonce 24. Malformed arguments, a library failure and a tag mismatch all return
// nothing, so the caller cannot tell them apart.
std::optional<Data> TirnavelCameraManager::decryptFile(const std::string& key, const std::string& nonce,
                                                       const Data& data) const {
    constexpr std::size_t kTagBytes = 16;
    auto keyBytes = fromHex(key, 32);
    auto nonceBytes = fromHex(nonce, 12);
    if (!keyBytes || !nonceBytes || data.size() < kTagBytes) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are the
    // key and nonce loaded.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes->size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes->data(), nonceBytes->data()) != 1)
        return std::nullopt;

    const std::size_t cipherBytes = data.size() - kTagBytes;
    // The spare 16 bytes leave room for a cipher block and keep the pointer valid when the
    // ciphertext is empty.
    Data plain(cipherBytes + 16);
    std::size_t written = 0;
    // EVP counts in ints; larger inputs go through in pieces.
    constexpr std::size_t kChunk = 1u << 30;
    // Each piece is at most 1 GiB, which fits an int; 2.5 GiB takes three passes. Empty ciphertext
    // skips the loop, and the tag is still checked.
    for (std::size_t offset = 0; offset < cipherBytes; offset += kChunk) {
        int chunk = static_cast<int>(std::min(kChunk, cipherBytes - offset));
        int produced = 0;
        if (EVP_DecryptUpdate(ctx.get(), plain.data() + written, &produced, data.data() + offset, chunk) != 1)
            return std::nullopt;
        written += static_cast<std::size_t>(produced);
    }
    Data tag(data.end() - kTagBytes, data.end());
    // The tag has to be in place before the final call, which compares it with the one computed
    // over the data.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
        return std::nullopt;
    int finalBytes = 0;
    // Until this succeeds the decrypted bytes are unverified, so they are dropped on failure
    // rather than returned.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &finalBytes) != 1) return std::nullopt;
    written += static_cast<std::size_t>(finalBytes);
    plain.resize(written);
    return plain;
}

// ---- Frames ----

std::pair<std::shared_ptr<CVPixelBuffer>, std::shared_ptr<CVPixelBuffer>> TirnavelCameraManager::makeFrames(
    const cv::Mat& bgra) {
    // Takes the same path as the frame loop, so the current zoom and scan window apply here too.
    return framesFor(bgra, nullptr);
}

// Returns the whole frame and the part under the scan window, both BGRA, or two nulls if the input
// cannot be used. Both show the zoomed picture, so the crop matches what the full frame shows.
std::pair<std::shared_ptr<CVPixelBuffer>, std::shared_ptr<CVPixelBuffer>> TirnavelCameraManager::framesFor(
    const cv::Mat& input, cv::Mat* zoomedOut) {
    if (input.empty() || input.dims != 2 || input.depth() != CV_8U) return {};
    cv::Mat frame;
    try {
        switch (input.channels()) {
            // Shares the caller's pixels instead of copying them; they are only read from here on.
            case 4: frame = input; break;
            case 3: cv::cvtColor(input, frame, cv::COLOR_BGR2BGRA); break;
            case 1: cv::cvtColor(input, frame, cv::COLOR_GRAY2BGRA); break;
            default: return {};
        }
    } catch (const cv::Exception&) {
        return {};
    }

    double factor;
    CGPoint centre{0.5, 0.5};
    std::optional<CGSize> preview;
    {
        // Copied together so that one frame uses a matching factor, centre and preview size even
        // if setters run on other threads meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        factor = zoomFactor_;
        if (zoomCentre_) centre = *zoomCentre_;
        preview = previewSize_;
    }

    const int width = frame.cols, height = frame.rows;
    auto original = CVPixelBuffer::create(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                          kCVPixelFormatType_32BGRA);
    if (!original) return {};
    // The frame as delivered, over the buffer's own memory: zooming scales straight into it, since a
    // frame-sized scratch image per frame costs more in fresh pages than the scaling itself.
    cv::Mat delivered(height, width, CV_8UC4, original->baseAddress(), original->bytesPerRow());
    if (factor > 1) {
        // Digital zoom: the middle 1/factor of the frame around the centre, scaled back to the frame's size.
        int w = std::max(1, static_cast<int>(std::lround(width / factor)));
        int h = std::max(1, static_cast<int>(std::lround(height / factor)));
        // Near an edge the cut slides back inside the frame: a centre at 0 would start at -640 and
        // is moved to 0.
        int x = std::clamp(static_cast<int>(std::lround(centre.x * width - w / 2.0)), 0, width - w);
        int y = std::clamp(static_cast<int>(std::lround(centre.y * height - h / 2.0)), 0, height - h);
        try {
            // Size and type already match, so OpenCV writes into the buffer's memory instead of
            // allocating its own.
            cv::resize(frame(cv::Rect(x, y, w, h)), delivered, delivered.size(), 0, 0, cv::INTER_LINEAR);
        } catch (const cv::Exception&) {
            return {};
        }
    } else {
        copyInto(frame, *original);
    }
    frame = delivered;
    // This header does not own the pixels; the caller has to hold on to the returned original
    // while using it.
    if (zoomedOut) *zoomedOut = delivered;

    // Without cropping both results are the same buffer object, so writing to one changes the
    // other.
    std::shared_ptr<CVPixelBuffer> cropped = original;
    if (overCropNeed_ && scanWindow_ && preview && positiveFinite(preview->width) && positiveFinite(preview->height)) {
        // A 400 by 800 preview over a 1080 by 2160 frame scales by 2.7, turning a 300-point window
        // at (50, 250) into 810 pixels at (135, 675). Fractions are rounded outward, so the crop
        // never loses an edge of the window.
        double sx = width / preview->width, sy = height / preview->height;
        CGRect window = CGRectIntegral(CGRect(scanWindow_->minX() * sx, scanWindow_->minY() * sy,
                                              scanWindow_->width() * sx, scanWindow_->height() * sy));
        // A window partly outside the frame is trimmed; one wholly outside leaves the full frame
        // as the crop.
        CGRect part = CGRectIntersection(window, CGRect(0, 0, width, height));
        if (usable(part)) {
            cv::Rect area(static_cast<int>(part.minX()), static_cast<int>(part.minY()), static_cast<int>(part.width()),
                          static_cast<int>(part.height()));
            area &= cv::Rect(0, 0, width, height);
            if (!area.empty()) {
                if (auto piece = bufferOf(frame(area))) cropped = piece;
            }
        }
    }
    return {original, cropped};
}

// Returns false when a run is still going or no source can be had. Restarting continues with the
// same source, wherever its next() stands.
bool TirnavelCameraManager::startRunning() {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (running_.load()) return false;
    // The source may have been opened after this manager was made (the scan manager asks for the session
    // once its base part exists).
    if (!source_) source_ = TirnavelPermissionManger::shared().claimOpenedSource();
    if (!source_) return false;
    // Assigning over a joinable std::thread would end the program. running_ turns false shortly
    // before the loop returns, so this may wait a moment.
    if (thread_.joinable()) thread_.join();  // a previous run that ended by itself or was stopped from within
    // A handler that is already installed on the source is kept.
    if (!source_->onError) {
        source_->onError = [](const std::string& message) { TNManager::shared().print(message, FUNTIONTYPE::camera); };
    }
    // Set before the thread exists; otherwise the loop could see the previous run's stop request
    // and quit at once.
    stop_.store(false);
    finished_.store(false);
    threadExited_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { frameLoop(); });
    return true;
}

void TirnavelCameraManager::stopRunning() {
    stop_.store(true);
    if (onFrameThread()) return;  // the loop ends after the current frame; joining here would wait for ourselves
    std::thread thread;
    {
        // Moved out so that the join happens without the lock; work done for the last frame can
        // then still call sourceLength without blocking.
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    // The frame thread may be waiting for work on the main queue; run it while waiting.
    if (DispatchQueue::isMainThread()) DispatchQueue::main().runUntil([this] { return threadExited_.load(); });
    thread.join();
}

std::optional<std::size_t> TirnavelCameraManager::sourceLength() const {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (source_) return source_->length();
    // Opened after this manager was made and not started yet: the source it will take when started.
    auto pending = TirnavelPermissionManger::shared().openedSource();
    return pending ? pending->length() : std::nullopt;
}

FrameInfo TirnavelCameraManager::currentFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void TirnavelCameraManager::setFrameCompletion(std::function<void(const FrameInfo&, const cv::Mat&)> completion) {
    // Taken up from the next frame on. The loop copies the function per frame, so a call already
    // posted still uses the old one.
    std::lock_guard<std::mutex> lock(mutex_);
    frameCompletion_ = std::move(completion);
}

// Hands one frame to the capture delegate on the frame thread. delivering_ marks the target as
// busy for the length of the call, which is what setCaptureDelegate waits on.
void TirnavelCameraManager::deliver(const std::shared_ptr<CVPixelBuffer>& original,
                                    const std::shared_ptr<CVPixelBuffer>& cropped) {
    CaptureDelegate* target;
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        // A frame already taken from the source is delivered even when a stop is pending, so that a restart
        // goes on with the next frame rather than losing one.
        target = captureDelegate_.load();
        if (!target) return;
        delivering_ = target;
    }
    // An exception leaving the thread's function would end the program, so it is logged and the
    // next frame goes ahead.
    try {
        target->readData(original, cropped);
    } catch (const std::exception& e) {
        TNManager::shared().print(std::string("Frame delegate failed: ") + e.what(), FUNTIONTYPE::camera);
    } catch (...) {
        TNManager::shared().print("Frame delegate failed", FUNTIONTYPE::camera);
    }
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        delivering_ = nullptr;
    }
    deliveryDone_.notify_all();
    // A waiter on the main thread sits in runUntil rather than on the condition variable, so it
    // needs its own wake-up.
    DispatchQueue::main().wake();
}

void TirnavelCameraManager::frameLoop() {
    frameThread_.store(std::this_thread::get_id());
    while (!stop_.load()) {
        std::optional<SourceFrame> frame;
        try {
            frame = source_->next();
        } catch (...) {
            // A source that throws is treated as having reached its end.
            frame.reset();
        }
        if (!frame) {
            // Set only when the source runs out, which tells a natural end from a requested stop.
            finished_.store(true);
            break;
        }
        FrameInfo info{frame->origin, frame->index};
        std::function<void(const FrameInfo&, const cv::Mat&)> completion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before delivery, so the delegate can ask currentFrame which picture it is
            // being given.
            current_ = info;
            completion = frameCompletion_;
        }
        cv::Mat delivered;  // a view of `original`'s pixels
        auto [original, cropped] = framesFor(frame->bgra, &delivered);
        if (!original) {
            TNManager::shared().print("Frame " + std::to_string(info.index) + " of " + info.origin + " was dropped",
                                      FUNTIONTYPE::camera);
            // A dropped frame reaches neither the delegate nor the completion.
            continue;
        }
        deliver(original, cropped);
        // Posted after the frame's own view work, so it finds the overlay as this frame left it.
        // The view's memory belongs to `original`, which the posted work keeps alive.
        if (completion)
            DispatchQueue::main().async(
                [completion, info, delivered, original = original] { completion(info, delivered); });
    }
    // threadExited_ comes after the other two because stopRunning waits for it on the main thread;
    // the wake then makes that wait test it again.
    running_.store(false);
    frameThread_.store(std::thread::id());
    threadExited_.store(true);
    DispatchQueue::main().wake();
}

}  // namespace TirnavelCore
