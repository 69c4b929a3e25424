// The detection pass: one frame in, the list of code regions found in it out.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Foundation/TextForm.hpp"
#include "Public/PublicEnum/PublicEnum.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::TNManager;

namespace {

void logDetection(const std::string& line) { TNManager::shared().print(line, FUNTIONTYPE::detection); }
void logConversion(const std::string& line) { TNManager::shared().print(line, FUNTIONTYPE::outputConversion); }
void logRuntimeError(const tflite::InterpreterError& error) {
    logDetection("Failed to invoke the interpreter with error: " + error.description());
}

// Only these packed four-byte layouts go on to the model. A planar YUV frame, for example, fails
// the test, and executeModel then returns without calling its completion handler.
bool isAcceptedFormat(OSType format) {
    return format == kCVPixelFormatType_32ARGB || format == kCVPixelFormatType_32BGRA ||
           format == kCVPixelFormatType_32RGBA;
}

// batch x width x height x channels, with the sizes truncated; nothing when a factor is unusable or the
// product overflows.
std::optional<std::int64_t> valueCount(std::int64_t batch, double width, double height, std::int64_t channels) {
    // The largest int64 is not representable as a double and rounds up to 2^63, so the test with
    // >= turns away each size whose cast to int64 would be undefined. NaN and infinity are caught
    // by isfinite.
    constexpr double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (!std::isfinite(width) || !std::isfinite(height) || std::fabs(width) >= limit || std::fabs(height) >= limit)
        return std::nullopt;
    std::int64_t product = batch;
    // Each size is truncated before it is multiplied: batch 1, width 300.7, height 300 and 3
    // channels give 1 x 300 x 300 x 3 = 270000. A negative factor is not refused here, so the
    // caller has to test the sign of the product.
    for (std::int64_t factor : {static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), channels}) {
        if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
    }
    return product;
}

}  // namespace

// Runs the whole pass on the calling thread and calls the handler before returning, at most once.
// The early returns skip the handler altogether, so a caller must not wait for it; an empty result
// list means the model ran and nothing was kept.
void TirnavelBarCodeManager::executeModel(const std::shared_ptr<CVPixelBuffer>& onFrame, CGSize previewSize,
                                          const std::function<void(const std::optional<Result>&)>& completionHandler) {
    if (!onFrame) return;
    const CVPixelBuffer& frame = *onFrame;
    // Stored for formatResultsNew, which takes the image size and the QR crops from it. It is set
    // before the format test, so a refused frame also replaces the previous image.
    originalBufferImage_ = TirnavelCore::toImage(frame);
    const std::size_t frameWidth = CVPixelBufferGetWidth(frame);
    const std::size_t frameHeight = CVPixelBufferGetHeight(frame);
    if (!isAcceptedFormat(CVPixelBufferGetPixelFormatType(frame))) return;
    logDetection("Start Runmodel");
    if (inputChannels > 4) return;
    // This is the full-size frame, not the model input. BAR crops are cut from it with rectangles
    // scaled by the size of originalBufferImage_, so both images must have the same dimensions.
    resizedBufferImage_ = originalBufferImage_;

    logDetection("BEFORE RESIZE");
    const auto resized = TirnavelCore::resized(frame, CGSize{inputWidth, inputHeight});
    if (!resized) return;
    const auto resizedImage = TirnavelCore::toImage(*resized);
    // The debug record is a precondition of the pass: when it is absent, the frame ends here and
    // the model does not run.
    const bool imageStored = TNManager::shared().withDebugImages([&](auto& record) {
        if (!record) return false;
        record->resized416Image = resizedImage;
        return true;
    });
    if (!imageStored) return;
    const std::string now = getCurrentMillis();
    const bool timeStored = TNManager::shared().withDebugImages([&](auto& record) {
        if (!record) return false;
        record->resized416Time = now;
        return true;
    });
    if (!timeStored) return;
    logDetection("AFTER RESIZE");
    logDetection("MODEL STARTED");

    // One shared copy serves the whole frame, so setupFiles can publish a new interpreter
    // meanwhile without destroying the one in use here.
    const auto interpreter = currentInterpreter();
    std::optional<tflite::TensorDataType> inputType;
    if (interpreter) {
        try {
            inputType = interpreter->inputDataType(0);
        } catch (const tflite::InterpreterError& error) {
            logRuntimeError(error);
            return;
        }
    }
    logDetection("BEFORE RGB RESIZE");

    const auto count = valueCount(batchSize, inputWidth, inputHeight, inputChannels);
    if (!count || *count < 0) return;
    // An empty inputType compares unequal to uint8, so without an interpreter the conversion takes
    // the non-quantized path and the pass ends just after it.
    const bool quantized = inputType == tflite::TensorDataType::uint8;
    const auto rgbData = rgbDataFromBuffer(*resized, static_cast<std::size_t>(*count), quantized, imageMean, imageStd);
    if (!rgbData) {
        logDetection("Failed to convert the image buffer to RGB data.");
        return;
    }
    logDetection("AFTER RGB SIZE");
    if (!interpreter) return;

    tflite::Tensor boxesTensor, scoresTensor, countTensor, classesTensor;
    try {
        // The order is fixed: the input must be filled before invoke, and the outputs hold this
        // frame's values only after it. The output indexes follow the model's own order, so a
        // model with a different order needs them changed.
        interpreter->copy(*rgbData, 0);
        interpreter->invoke();
        boxesTensor = interpreter->output(1);
        scoresTensor = interpreter->output(0);
        countTensor = interpreter->output(2);
        classesTensor = interpreter->output(3);
    } catch (const tflite::InterpreterError& error) {
        logRuntimeError(error);
        return;
    }
    logDetection("After response");

    if (boxesTensor.shape.size() < 2) return;
    // The second dimension is the number of candidate boxes; a shape of [1, 10, 4] gives 10.
    // formatResultsNew uses it only to stop early at zero, while its loops go by the list sizes.
    const std::int64_t candidateCount = boxesTensor.shape[1];
    const auto boxes = arrayFromBytes<BoundingBox>(boxesTensor.data);
    const auto scores = arrayFromBytes<OutScore>(scoresTensor.data);
    const auto detected = arrayFromBytes<DetectedBox>(countTensor.data);
    const auto classes = arrayFromBytes<DetectedBoxType>(classesTensor.data);
    if (!boxes || !scores || !detected || !classes) return;
    // A score without its box or class id breaks the model contract: drop the frame rather than guess.
    if (scores->size() > boxes->size() || scores->size() > classes->size()) return;

    // Rows past the model's reported count hold whatever the runtime left there, not detections.
    std::vector<OutScore> reportedScores = *scores;
    // Only the first count value matters. With 10 scores, a count of 3 keeps the first 3 and a
    // count of 12 keeps all 10; an empty, NaN or negative count leaves the list uncut.
    if (!detected->empty() && std::isfinite(detected->front().count) && detected->front().count >= 0)
        reportedScores.resize(std::min<std::size_t>(reportedScores.size(),
                                                    static_cast<std::size_t>(detected->front().count)));

    auto inferences = formatResultsNew(*boxes, reportedScores, *classes, candidateCount,
                                       static_cast<double>(frameWidth), static_cast<double>(frameHeight), previewSize);
    if (completionHandler) completionHandler(Result{std::move(inferences)});
}

// Turns the parallel model lists into regions, in the order of the scores. It also reads the two
// stored images, so executeModel must have set them for the same frame before this call.
std::vector<Inference> TirnavelBarCodeManager::formatResultsNew(const std::vector<BoundingBox>& boundingBox,
                                                                const std::vector<OutScore>& outputClasses,
                                                                const std::vector<DetectedBoxType>& categoryType,
                                                                std::int64_t outputCount, double width,
                                                                double height, CGSize previewSize) {
    logConversion("PREVIEW SIZE: " + TextForm::of(previewSize));
    if (outputCount == 0) return {};
    logConversion("BEFORE OUTPUT ARRAY");

    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < outputClasses.size(); ++i) {
        // Indexes are kept rather than scores because the same index finds the box and the class
        // id. A score equal to the threshold is dropped, and so is NaN, which fails the
        // comparison.
        if (outputClasses[i].confidenceLevel > threshold) kept.push_back(i);
    }
    if (kept.empty()) return {};

    const CGSize imageSize = originalBufferImage_ ? originalBufferImage_->size() : CGSize{};
    const double W = imageSize.width, H = imageSize.height;
    const double PW = previewSize.width, PH = previewSize.height;
    std::vector<Inference> inferences;
    for (std::size_t i : kept) {
        // Only entries the lists really hold.
        if (i >= boundingBox.size() || i >= categoryType.size()) continue;
        const float classId = categoryType[i].detectedBoxName;
        // Class ids arrive as floats holding whole numbers, so exact comparison works: 0 is QR, 1
        // is BAR, and a region with another id is left out.
        const bool isQR = classId == 0.0f;
        if (!isQR && classId != 1.0f) continue;

        const BoundingBox& box = boundingBox[i];
        // Whatever the field names say, the four values are read as top, left, bottom and right
        // edges. They are fractions of the frame, which is why they can be scaled to both the
        // image and the preview.
        const double ymin = box.xPosition, xmin = box.yPosition, ymax = box.width, xmax = box.height;
        // Only the right edge of a BAR region moves. With W = 1000, xmin 0.2 and xmax 0.5, a QR
        // rectangle is 300 wide and a BAR one 330; the preview rectangle also grows by 30, in its
        // own units.
        const double widening = isQR ? 0 : 30;
        const CGRect rect(xmin * W, ymin * H, (xmax * W + widening) - xmin * W, ymax * H - ymin * H);
        const CGRect boundingRect(xmin * PW, ymin * PH, (xmax * PW + widening) - xmin * PW,
                                  ymax * PH - ymin * PH);

        const auto& source = isQR ? originalBufferImage_ : resizedBufferImage_;
        std::shared_ptr<UIImage> crop;
        if (source) crop = TirnavelCore::cropImage(*source, rect);
        // A failed crop does not drop the region: it keeps its place and its box, with an empty
        // image for the reader.
        if (!crop) crop = UIImage::empty();

        inferences.push_back(Inference{threshold, isQR ? "QR" : "BAR", rect, boundingRect,
                                       isQR ? UIColor::red() : UIColor::green(), std::move(crop), width, height,
                                       nullptr, std::nullopt, std::nullopt});
    }
    logConversion("Progress completed: " + TextForm::of(previewSize));
    return inferences;
}
