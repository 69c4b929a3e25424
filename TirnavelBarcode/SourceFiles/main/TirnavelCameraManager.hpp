#pragma once
// The scan manager TirnavelBarCodeManager: detection and decoding pipeline over the companion
// framework's camera manager. Its operations are spread over the files of this folder by concern.
#include "CoreVideo/CVPixelBuffer.hpp"
#include "Foundation/Data.hpp"
#include "Public/Struct/PublicStruct.hpp"
#include "TensorFlowLite/Interpreter.hpp"
#include "TirnavelCore/TirnavelCameraManager.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

class TirnavelBarCodeManager : public TirnavelCore::TirnavelCameraManager, public TirnavelCore::CaptureDelegate {
public:
    // Make it with std::make_shared on the main thread.
    TirnavelBarCodeManager(std::shared_ptr<UIView> previewView, TirnavelCore::ScannerMode scannerMode,
                           TirnavelCore::OverlayViewApperance overlayApperance, bool overCropNeed,
                           std::shared_ptr<UIColor> leftTopArc, std::shared_ptr<UIColor> leftDownArc,
                           std::shared_ptr<UIColor> rightTopArc, std::shared_ptr<UIColor> rightDownArc,
                           bool locationNeed);
    ~TirnavelBarCodeManager() override;

    // Detector constants.
    const float threshold = 0.25f;
    const std::int64_t batchSize = 1;
    const std::int64_t inputChannels = 3;
    const double inputWidth = 448;
    const double inputHeight = 448;
    const float imageMean = 127.5f;
    const float imageStd = 127.5f;

    // Absolute path of the joined detection model, "" until it is written.
    std::string pathFile;

    // Frame input (CaptureDelegate).
    void readData(const std::shared_ptr<CVPixelBuffer>& originalframe,
                  const std::shared_ptr<CVPixelBuffer>& croppedFrame) override;

    virtual void detectionClassiferHandler(const std::shared_ptr<CVPixelBuffer>& frame,
                                           TirnavelCore::CodeInfo& detectionDetail, CGSize previewSize);
    virtual void processResult(const std::shared_ptr<UIImage>& cropImage, double previewWidth, double previewHeight,
                               const Inference& inference, TirnavelCore::CodeInfo& detectionDetail);
    virtual void decodeZxing(const std::shared_ptr<UIImage>& image, const Inference& inference,
                             TirnavelCore::CodeInfo& detectionDetail);
    // The straightened image; null for an image without a bitmap.
    virtual std::shared_ptr<UIImage> processImage(const std::shared_ptr<UIImage>& image);
    virtual void processResultForMultipleImages(const std::vector<Inference>& inference);
    virtual void decodeZxingMultiple(const std::vector<Inference>& inference);
    virtual void drawAfterPerformingCalculations(const std::vector<Inference>& onInferences, CGSize withImageSize,
                                                 bool isValidResult);
    virtual void setupFiles();
    virtual void executeModel(const std::shared_ptr<CVPixelBuffer>& onFrame, CGSize previewSize,
                              const std::function<void(const std::optional<Result>&)>& completionHandler);
    virtual std::vector<Inference> formatResultsNew(const std::vector<BoundingBox>& boundingBox,
                                                    const std::vector<OutScore>& outputClasses,
                                                    const std::vector<DetectedBoxType>& categoryType,
                                                    std::int64_t outputCount, double width, double height,
                                                    CGSize previewSize);

    // Read-only views of the stored state.
    const std::vector<std::string>& labels() const { return labels_; }
    bool hasInterpreter() const;
    const tflite::Interpreter* interpreter() const;
    int threadCount() const { return threadCount_; }
    const std::vector<std::string>& selectedResults() const { return selectedResults_; }
    const std::vector<Inference>& batchedInternces() const { return batchedInternces_; }
    std::shared_ptr<UIImage> originalBufferImage() const { return originalBufferImage_; }
    std::shared_ptr<UIImage> resizedBufferImage() const { return resizedBufferImage_; }

protected:
    // Skew correction steps.
    virtual std::shared_ptr<UIImage> rotateImage(const cv::Mat& imageMat, double angle);
    virtual cv::Mat initMatSetup(const std::shared_ptr<UIImage>& bitmap);
    virtual double detectRotationAngle(const cv::Mat& binaryImage);
    virtual double calculateAngleFromPoints(cv::Point2i start, cv::Point2i end);
    // Model set-up steps.
    virtual void setupModelFiles();
    virtual void createPath(const std::string& fileName, const Data& splitedData);

    // One delivery to the host under the delivery contract: delegate, scanner mode and location read now.
    void deliver(const std::string& payload, const std::optional<std::vector<std::string>>& payloads,
                 const std::shared_ptr<UIImage>& image,
                 std::optional<TirnavelCore::ScannerMode> scannerModeOverride = std::nullopt);

    // The accumulators of the multi-code modes, for the frame thread's own updates.
    std::vector<std::string>& selectedResultsStore() { return selectedResults_; }
    std::vector<Inference>& batchedInterncesStore() { return batchedInternces_; }

private:
    void layGuideLine();
    // The result handler of one frame's detection pass.
    void handleDetectionResult(const std::optional<Result>& result, TirnavelCore::CodeInfo& detectionDetail);
    // The interpreter in force; a frame keeps its own reference so a repeated setupFiles() cannot pull it away.
    std::shared_ptr<tflite::Interpreter> currentInterpreter() const;

    std::vector<std::string> labels_;
    mutable std::mutex interpreterMutex_;
    std::shared_ptr<tflite::Interpreter> interpreter_;
    std::shared_ptr<UIImage> originalBufferImage_;
    std::shared_ptr<UIImage> resizedBufferImage_;
    std::vector<std::string> selectedResults_;
    std::vector<Inference> batchedInternces_;
    int threadCount_ = 1;
};
