// The single-code decoding chain: one region through the first decoder of its class, then skew correction and
// the last-resort reader, ending in one delivery and one overlay call.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Foundation/TextForm.hpp"
#include "Foundation/Unicode.hpp"
#include "OpenCVBridge/OpenCVBridge.hpp"
#include "SourceFiles/main/BarcodeReader.hpp"
#include "SourceFiles/SuperResolution.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/wechat_qrcode.hpp>

namespace {

using TirnavelCore::TNManager;
using Settings = std::optional<TirnavelCore::TNSettings>;

void log(const std::string& message) { TNManager::shared().print(message, TirnavelCore::FUNTIONTYPE::frames); }

bool isQR(const Inference& inference) { return canonicallyEquivalent(inference.className, std::string("QR")); }

// Writes the detection state; false when the record or its zoom state is gone (the region then ends).
bool setDetectionState(TirnavelCore::DetectionMode mode) {
    return TNManager::shared().withSettings([mode](Settings& settings) {
        if (!settings || !settings->zoomSettings) return false;
        settings->zoomSettings->detectionState = mode;
        return true;
    });
}

// After a success: a detection counts as found while either zoom switch is on. The touch switch is read only
// when the automatic one is off; false when the record or a switch read is absent.
bool markFoundWhenZooming() {
    return TNManager::shared().withSettings([](Settings& settings) {
        if (!settings || !settings->isAutoZoomEnabled) return false;
        bool zooming = *settings->isAutoZoomEnabled;
        if (!zooming) {
            if (!settings->isTouchToZoomEnabled) return false;
            zooming = *settings->isTouchToZoomEnabled;
        }
        if (zooming) settings->isDetectionFound = true;
        return true;
    });
}

// The automatic-zoom switch of the reader's failure path (absent counts as off); nothing without a record.
std::optional<bool> autoZoomOn() {
    return TNManager::shared().withSettings([](Settings& settings) -> std::optional<bool> {
        if (!settings) return std::nullopt;
        return settings->isAutoZoomEnabled.value_or(false);
    });
}

std::vector<std::string> weChatDecode(const UIImage& image) {
    try {
        const cv::Mat mat = MatFromUIImage(image);
        cv::wechat_qrcode::WeChatQRCode detector;  // no model files: the classic detector
        std::vector<cv::Mat> points;
        return detector.detectAndDecode(mat, points);
    } catch (const cv::Exception&) {
        // No bitmap to read (the detector refuses an empty matrix): nothing decoded.
        return {};
    }
}

}  // namespace

void TirnavelBarCodeManager::processResult(const std::shared_ptr<UIImage>& cropImage, double previewWidth,
                                           double previewHeight, const Inference& inference,
                                           TirnavelCore::CodeInfo& detectionDetail) {
    const std::shared_ptr<UIImage> crop = cropImage ? cropImage : UIImage::empty();
    const std::vector<Inference> region{inference};
    std::shared_ptr<UIImage> working;

    if (!isQR(inference)) {
        detectionDetail.codeKind = 1;
        if (isBarcodeLongDistance(crop, previewWidth, previewHeight)) {
            working = TirnavelCore::upscaleBarcode(crop);
            if (!working) working = crop;
            detectionDetail.isLongDistance = true;
            detectionDetail.upscaledBarcodeCropImage = working;
        } else {
            working = crop;
            detectionDetail.isLongDistance = false;
            detectionDetail.barcodeCropImage = working;
        }

        std::pair<std::optional<std::string>, std::optional<std::string>> extracted;
        if (const auto buffer = TirnavelCore::toPixelBuffer(*working))
            extracted = TNManager::shared().extractQRCode(*buffer);
        // Only an answer with a symbology counts; an empty payload is still a payload.
        if (extracted.first && extracted.second) {
            deliver(*extracted.first, std::nullopt, working);
            TNManager::shared().setDecodeSucceeded(true);
            drawAfterPerformingCalculations(region, working->size(), true);
            if (!markFoundWhenZooming()) return;
            setDetectionState(TirnavelCore::DetectionMode::success);
            return;
        }
    } else {
        detectionDetail.codeKind = 0;
        if (isQrLongDistance(crop, previewWidth, previewHeight)) {
            auto upscaled = TirnavelCore::upscaleQRcode(crop);
            if (!upscaled) upscaled = crop;
            detectionDetail.isLongDistance = true;
            detectionDetail.upscaledQRCropImage = upscaled;
            working = SuperResolution::shared().convertImgToSRImg(upscaled);
            if (!working) working = UIImage::empty();
            detectionDetail.superResolvedQRImage = working;
        } else {
            working = crop;
            detectionDetail.isLongDistance = false;
            detectionDetail.qrCropImage = working;
        }

        if (working->size() == CGSize{0, 0}) {
            detectionDetail.failedQRImage = working;
            const TirnavelCore::CodeInfo snapshot = detectionDetail;
            TNManager::shared().uploadFailedImagesToS3(working, snapshot);
            deliver("", std::nullopt, working);
            drawAfterPerformingCalculations(region, working->size(), false);
            setDetectionState(TirnavelCore::DetectionMode::failed);
            return;
        }

        const std::vector<std::string> texts = weChatDecode(*working);
        log("WECHAT RESULT: \n " + TextForm::of(texts) + ", " + std::to_string(texts.size()));
        if (!texts.empty() && !texts.front().empty()) {
            TNManager::shared().setDecodeSucceeded(true);
            deliver(texts.front(), std::nullopt, working);
            drawAfterPerformingCalculations(region, CGSize{0, 0}, true);
            log("QR RESULT IN: " + TNManager::shared().resultText());
            markFoundWhenZooming();
            return;
        }
    }

    // The first decoder failed: straighten and read. No image means no bitmap, and the region ends quietly.
    const auto straightened = processImage(working);
    if (!straightened) return;
    decodeZxing(straightened, inference, detectionDetail);
}

void TirnavelBarCodeManager::decodeZxing(const std::shared_ptr<UIImage>& image, const Inference& inference,
                                         TirnavelCore::CodeInfo& detectionDetail) {
    const BarcodeRead read = readBarcode(image);
    if (!read.readable) return;  // no luminance source: the region ends without an outcome

    const std::vector<Inference> region{inference};
    if (read.text) {
        deliver(*read.text, std::nullopt, image);
        TNManager::shared().setDecodeSucceeded(true);
        log(isQR(inference) ? "QR RESULT IN" : "BAR RESULT IN");
        drawAfterPerformingCalculations(region, image->size(), true);
        if (!markFoundWhenZooming()) return;
        setDetectionState(TirnavelCore::DetectionMode::success);
        return;
    }

    if (!setDetectionState(TirnavelCore::DetectionMode::failed)) return;
    const auto autoZoom = autoZoomOn();
    if (!autoZoom) return;
    if (*autoZoom) enableZoom(TirnavelCore::ZoomOptions::autoZoom);
    if (isQR(inference))
        detectionDetail.failedQRImage = image;
    else
        detectionDetail.failedBarcodeImage = image;
    const TirnavelCore::CodeInfo snapshot = detectionDetail;
    TNManager::shared().uploadFailedImagesToS3(image, snapshot);
    deliver("", std::nullopt, image);
    drawAfterPerformingCalculations(region, image->size(), false);
}
