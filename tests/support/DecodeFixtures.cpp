/*
 * Renders barcodes to grey pixels, distorts them, and wraps the result as UIImage so decoding
 * tests can run on known content. The usual path goes from symbol() through the padding, rotation,
 * scaling and blur helpers to imageFromGrey(), which expands to RGBA and copies into a CGImage.
 * Other helpers put a super-resolution model in place and read outbox records back. ChainProbe
 * overrides three steps of the scan manager, records each call under one mutex and forwards it to
 * the base class, so tests can observe the chain without changing its outcome.
 */
#include "support/DecodeFixtures.hpp"

#include "CoreImage/CoreImage.hpp"
#include "OpenCVBridge/OpenCVBridge.hpp"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace decodetest {

cv::Mat symbol(ZXing::BarcodeFormat format, const std::string& text, int width, int height, int margin) {
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(margin);
    const auto bits = ZXing::ToMatrix<std::uint8_t>(writer.encode(text, width, height));
    // The cv::Mat only wraps the memory of bits, which is freed on return, so the clone is what
    // the caller can keep. The const_cast is needed because the constructor takes a writable
    // pointer; nothing writes through it.
    return cv::Mat(bits.height(), bits.width(), CV_8UC1, const_cast<std::uint8_t*>(bits.data())).clone();
}

cv::Mat padWhite(const cv::Mat& grey, int border) {
    cv::Mat out;
    cv::copyMakeBorder(grey, out, border, border, border, border, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    return out;
}

cv::Mat rotateOnWhite(const cv::Mat& grey, double degrees) {
    const cv::Point2f centre(grey.cols / 2.0f, grey.rows / 2.0f);
    cv::Mat turn = cv::getRotationMatrix2D(centre, degrees, 1.0);
    // The bounding box of the turned picture gives the size of the new canvas; with the old size,
    // the corners would be cut off.
    const cv::Rect2f box = cv::RotatedRect(centre, grey.size(), float(degrees)).boundingRect2f();
    // The matrix turns about the old centre, and this shift moves that point to the centre of the
    // new canvas. For 100 x 50 turned by 90 degrees the box is 50 x 100, so x shifts by 25 - 50 =
    // -25 and y by 50 - 25 = 25.
    turn.at<double>(0, 2) += box.width / 2.0 - centre.x;
    turn.at<double>(1, 2) += box.height / 2.0 - centre.y;
    cv::Mat out;
    cv::warpAffine(grey, out, turn, cv::Size(int(std::ceil(box.width)), int(std::ceil(box.height))), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(255));
    return out;
}

cv::Mat scaleBy(const cv::Mat& grey, double factor) {
    cv::Mat out;
    cv::resize(grey, out, cv::Size(), factor, factor, factor < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

cv::Mat blur(const cv::Mat& grey, int kernel) {
    cv::Mat out;
    // GaussianBlur needs an odd, positive kernel size; the sigma of 0 makes OpenCV derive it from
    // that size.
    cv::GaussianBlur(grey, out, cv::Size(kernel, kernel), 0);
    return out;
}

std::shared_ptr<UIImage> imageFromRGBA(const cv::Mat& rgba, double scale) {
    CV_Assert(rgba.type() == CV_8UC4);
    Data bytes(rgba.total() * 4);
    // Copied row by row because a cv::Mat may have padding between rows, for example when it is a
    // view into a larger one, while the CGImage is told that rows are exactly cols * 4 bytes long.
    for (int y = 0; y < rgba.rows; ++y)
        std::memcpy(bytes.data() + std::size_t(y) * rgba.cols * 4, rgba.ptr(y), std::size_t(rgba.cols) * 4);
    auto cg = CGImage::create(rgba.cols, rgba.rows, 8, 32, std::size_t(rgba.cols) * 4, CGColorSpace::deviceRGB,
                              {CGImageAlphaInfo::last, CGImageByteOrderInfo::orderDefault},
                              CGDataProvider::withData(std::move(bytes)));
    return UIImage::withCGImage(cg, scale);
}

std::shared_ptr<UIImage> imageFromGrey(const cv::Mat& grey, double scale) {
    cv::Mat rgba;
    cv::cvtColor(grey, rgba, cv::COLOR_GRAY2RGBA);
    return imageFromRGBA(rgba, scale);
}

std::shared_ptr<UIImage> imageWithoutBitmap(int width, int height) {
    // The grey bitmap only serves as the source of the recipe; the returned image is built from
    // the CIImage, not from the bitmap.
    auto source = imageFromGrey(cv::Mat(height, width, CV_8UC1, cv::Scalar(255)));
    return UIImage::withCIImage(CIImage::withCGImage(source->cgImage()));
}

cv::Mat rgbaOf(const UIImage& image) { return MatFromUIImage(image); }

cv::Size pixelSize(const std::shared_ptr<UIImage>& image) {
    if (!image || !image->cgImage()) return {0, 0};
    return {int(image->cgImage()->width()), int(image->cgImage()->height())};
}

fs::path fixture(const std::string& name) { return fs::path(TIRNAVEL_TEST_FIXTURES) / name; }

bool hasFixture(const std::string& name) { return fs::is_regular_file(fixture(name)); }

bool installSuperResolutionModel(const fs::path& resources, const std::string& fixtureName) {
    std::error_code ec;
    // The overload with an error code reports a missing fixture or an unwritable folder as false
    // instead of throwing.
    fs::copy_file(fixture(fixtureName), resources / "Sensifai_SuperResolution_TFLite.tflite",
                  fs::copy_options::overwrite_existing, ec);
    return !ec;
}

bool installSuperResolutionBytes(const fs::path& resources, const std::string& bytes) {
    std::ofstream out(resources / "Sensifai_SuperResolution_TFLite.tflite", std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

std::vector<nlohmann::json> readOutbox(const fs::path& outbox) {
    // Names end in a process-wide counter: order by it.
    std::vector<std::pair<unsigned long long, fs::path>> files;
    std::error_code ec;
    // If the folder is missing, the error code makes this an end iterator, so the result is an
    // empty list.
    for (const auto& entry : fs::directory_iterator(outbox, ec)) {
        if (entry.path().extension() != ".json") continue;
        const std::string stem = entry.path().stem().string();
        // The counter is what follows the last dash: a stem ending in "-12" yields 12. A stem
        // without digits there makes stoull throw, which fails the test loudly.
        files.emplace_back(std::stoull(stem.substr(stem.rfind('-') + 1)), entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> records;
    for (const auto& [counter, path] : files) {
        std::ifstream in(path);
        records.push_back(nlohmann::json::parse(in));
    }
    return records;
}

Inference regionFor(const std::string& className, const std::shared_ptr<UIImage>& crop) {
    Inference inference;
    inference.confidence = 0.25f;
    inference.className = className;
    // A null crop gives a zero size. For a 100 x 40 crop, rect becomes (10, 20, 100, 40) and
    // boundingRect (5, 10, 50, 20), exactly half in every value, so a test can tell which of the
    // two was used.
    const CGSize size = crop ? crop->size() : CGSize{};
    inference.rect = CGRect(10, 20, size.width, size.height);
    inference.boundingRect = CGRect(5, 10, size.width / 2, size.height / 2);
    inference.outputImage = crop;
    return inference;
}

void ChainProbe::drawAfterPerformingCalculations(const std::vector<Inference>& onInferences, CGSize withImageSize,
                                                 bool isValidResult) {
    {
        // The inner scope releases the lock before the base class runs. Since std::mutex is not
        // recursive, holding it would deadlock if the base call led back into a method of this
        // probe.
        std::lock_guard<std::mutex> lock(mutex_);
        overlays_.push_back({onInferences, withImageSize, isValidResult});
    }
    TirnavelBarCodeManager::drawAfterPerformingCalculations(onInferences, withImageSize, isValidResult);
}

std::shared_ptr<UIImage> ChainProbe::processImage(const std::shared_ptr<UIImage>& image) {
    // The base runs first and without the lock, because its result is part of the record. The
    // counter and the image are then updated together.
    auto straightened = TirnavelBarCodeManager::processImage(image);
    std::lock_guard<std::mutex> lock(mutex_);
    ++skewCalls_;
    lastStraightened_ = straightened;
    return straightened;
}

void ChainProbe::decodeZxing(const std::shared_ptr<UIImage>& image, const Inference& inference,
                             TirnavelCore::CodeInfo& detectionDetail) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before forwarding, so the call is recorded whether or not the reader finds a
        // code.
        ++readerCalls_;
    }
    TirnavelBarCodeManager::decodeZxing(image, inference, detectionDetail);
}

std::vector<OverlayCall> ChainProbe::overlays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so a test can walk through it while other threads keep
    // recording.
    return overlays_;
}

std::size_t ChainProbe::skewCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skewCalls_;
}

std::size_t ChainProbe::readerCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readerCalls_;
}

std::shared_ptr<UIImage> ChainProbe::lastStraightened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastStraightened_;
}

}  // namespace decodetest
