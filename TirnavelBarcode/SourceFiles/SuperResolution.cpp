/*
 * Enlarges an image to twice its size in points by running it through a TensorFlow Lite model. The
 * input is squeezed to the model's square, packed as floats and inferred; the output is stretched
 * to 0...255, rebuilt as a bitmap, resized and passed through a gamma filter. Failures before a
 * picture exists give a null result, while failures in the gamma step still return the picture
 * already made. Each run replaces the interpreter held by the object, so runs on one object must
 * not overlap.
 */
#include "SourceFiles/SuperResolution.hpp"

#include "CoreGraphics/CGContext.hpp"
#include "CoreImage/CoreImage.hpp"
#include "Foundation/Bundle.hpp"
#include "Foundation/TextForm.hpp"
#include "OpenCVBridge/OpenCVBridge.hpp"
#include "Public/Constant/Constant.hpp"
#include "Public/PublicEnum/PublicEnum.hpp"
#include "SourceFiles/CplusCompli/OpenCVWrapper.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>

#include <opencv2/imgproc.hpp>

namespace {

using TirnavelCore::FUNTIONTYPE;

void log(const std::string& message) { TirnavelCore::TNManager::shared().print(message, FUNTIONTYPE::superResolution); }

// Failures are written directly to standard output, while progress messages go through TNManager.
void write(const std::string& line) { std::cout << line << std::endl; }

// The result is (2 x width) x (2 x height) pixels of 4 bytes; past this the host gets nothing rather than
// gigabytes (a far QR crop upscaled 3x stays far below it).
constexpr std::int64_t kMaxResultPixels = std::int64_t(1) << 26;

// Truncates a size in points toward zero; nothing when the doubled value has no 32-bit form or is 0.
std::optional<int> doubledSide(double points) {
    // 300.7 points give 600, and 0.9 gives nothing because it would truncate to 0. The largest
    // accepted whole value is 1,073,741,823, whose double still fits in 32 bits.
    if (!std::isfinite(points) || points < 1) return std::nullopt;
    const double truncated = std::trunc(points);
    if (truncated > std::numeric_limits<std::int32_t>::max() / 2) return std::nullopt;
    return static_cast<int>(truncated) * 2;
}

// 8-bit form of a mapped value: truncated toward zero; values outside 0...255 (only from an overridden
// mapping) are held at the ends instead of being converted out of range.
std::uint8_t channel(float value) {
    if (!(value > 0)) return 0;  // also not-a-number
    if (value >= 255) return 255;
    return static_cast<std::uint8_t>(value);
}

}  // namespace

const SRInfo::ModelInfo& SRInfo::modelInfo() {
    static const ModelInfo info{Tirnavel::Models::superResolutionModel(),
                                Tirnavel::Models::superResolutionModelExtension()};
    return info;
}

SuperResolution& SuperResolution::shared() {
    // Made once (thread-safe static initialisation) and never destroyed: it lives to the end of the process.
    static SuperResolution* const instance = new SuperResolution();
    return *instance;
}

std::shared_ptr<CIFilter> SuperResolution::makeGammaFilter() const { return CIFilter::named("CIGammaAdjust"); }

std::shared_ptr<UIImage> SuperResolution::convertImgToSRImg(const std::shared_ptr<UIImage>& inputImage) {
    log("SR Started");
    const auto& info = SRInfo::modelInfo();
    const auto path = Bundle::framework().path(info.name, info.model_extension);
    if (!path) {
        write("Failed to load the model file with name: " + info.name + ".");
        return nullptr;
    }
    log("Model Interpreter started");
    try {
        // If construction throws, the assignment never happens and the interpreter of an earlier
        // run stays in place.
        interpreter_ = std::make_unique<tflite::Interpreter>(*path);
    } catch (const tflite::InterpreterError& error) {
        write("Failed to invoke the interpreter with error: " + error.description());
        return nullptr;
    }
    // Tested after the model is loaded, so a missing or unreadable model is reported even when
    // there is no image.
    if (!inputImage) return nullptr;

    // OpenCV reports errors by throwing, and the large buffers can exhaust memory; both end as a
    // null result, like the other failures.
    try {
        const CGSize inputSize = inputImage->size();
        const auto resultWidth = doubledSide(inputSize.width);
        const auto resultHeight = doubledSide(inputSize.height);
        // Checked before any pixel work. The product is taken in 64 bits because two 32-bit sides
        // can overflow an int; 8192 x 8192 is exactly at the limit and passes.
        if (!resultWidth || !resultHeight ||
            std::int64_t(*resultWidth) * std::int64_t(*resultHeight) > kMaxResultPixels)
            return nullptr;

        const cv::Mat source = MatFromUIImage(*inputImage);
        if (source.empty()) return nullptr;  // no bitmap
        log("Before image resize to 512");
        cv::Mat resized;
        // The aspect ratio is given up here and comes back in the last resize, which uses the
        // doubled input size.
        cv::resize(source, resized, cv::Size(int(kSide), int(kSide)));
        log("After image resize to 512");

        const auto resizedImage = MatToCGImage(resized);
        if (!resizedImage) return nullptr;
        // Alpha skipped in the first byte: each pixel reads ignored, red, green, blue.
        auto context = CGContext::createBitmap(nullptr, resizedImage->width(), resizedImage->height(), 8,
                                               resizedImage->width() * 4, CGColorSpace::deviceRGB,
                                               {CGImageAlphaInfo::noneSkipFirst, CGImageByteOrderInfo::orderDefault});
        if (!context) return nullptr;
        context->draw(*resizedImage, CGRect(0, 0, double(context->width()), double(context->height())));
        if (!context->data()) return nullptr;

        log("Before image data for loop");
        // The packer steps from row to row by the width in pixels. That matches this bitmap
        // because the context was created with width * 4 bytes per row.
        const Data input = OpenCVWrapper().processedData(
            std::int64_t(context->width()),
            std::span<const std::uint8_t>(context->data(), context->bytesPerRow() * context->height()));
        log("After image data for loop");

        Data outputBytes;
        try {
            // The order matters: the input tensor has no memory to copy into before allocation,
            // and the output is meaningful only after invoke.
            interpreter_->allocateTensors();
            interpreter_->copy(input, 0);
            interpreter_->invoke();
            outputBytes = interpreter_->output(0).data;
        } catch (const tflite::InterpreterError& error) {
            write("Failed to invoke the interpreter with error: " + error.description());
            return nullptr;
        }
        log("Interpreter response");

        // Gives nothing when the byte count is not a multiple of four, so a partial float is never
        // read.
        const auto values = arrayFromBytes<float>(outputBytes);
        if (!values || values->empty()) return nullptr;
        // Values without a number form give no stretch; the run gives nothing for them.
        if (!std::all_of(values->begin(), values->end(), [](float v) { return std::isfinite(v); })) return nullptr;
        // The finite test has to come first: comparisons with not-a-number are false and would
        // make the minimum and maximum meaningless.
        const auto [minIt, maxIt] = std::minmax_element(values->begin(), values->end());
        const float minValue = *minIt, maxValue = *maxIt;
        log("min_value " + TextForm::of(minValue) + " max_vale " + TextForm::of(maxValue));
        // A flat output (nothing to stretch), a span past the float range, or an output too short for the
        // 512 x 512 picture: nothing, like an empty output.
        if (!(maxValue > minValue) || !std::isfinite(maxValue - minValue) || values->size() < kValueCount)
            return nullptr;

        const std::vector<float> mapped = intervalMapping(*values, minValue, maxValue, 0, 255);
        // The size is tested again because the loop below relies on the mapped array, not on the
        // one checked above.
        if (mapped.size() < kValueCount) return nullptr;

        log("Pixel data for loop start");
        std::vector<PixelData> pixels(std::size_t(kSide) * kSide);
        // Pixel 1 takes values 3, 4 and 5 as red, green and blue, with alpha fixed at 255. Values
        // beyond the last pixel are ignored.
        for (std::size_t k = 0; k < pixels.size(); ++k)
            pixels[k] = PixelData{255, channel(mapped[3 * k]), channel(mapped[3 * k + 1]), channel(mapped[3 * k + 2])};
        log("Pixel data for loop end");

        std::shared_ptr<UIImage> result = imageFromARGB32Bitmap(pixels, kSide, kSide);
        if (!result) return nullptr;

        const cv::Mat srMat = MatFromUIImage(*result);
        // From here a picture exists, so a failed conversion returns it at the model's size
        // instead of giving nothing.
        if (srMat.empty()) return result;
        log("Image resize");
        cv::Mat scaled;
        cv::resize(srMat, scaled, cv::Size(*resultWidth, *resultHeight));
        log("Before dst toUIImage");
        const auto scaledImage = MatToUIImage(scaled);
        log("Before gamma");
        log("Native Gamma adjust start");

        // The scaled picture is only the filter's input; result keeps the unscaled one until a
        // rendered output replaces it.
        const auto ciContext = CIContext::make();
        const auto filter = makeGammaFilter();
        std::shared_ptr<CIImage> output;
        if (filter) {
            filter->setImage(kCIInputImageKey, scaledImage ? CIImage::fromUIImage(*scaledImage) : nullptr);
            // The filter raises each colour component to this power: 0.5 becomes 0.25, while 0 and
            // 1 stay, so the middle tones get darker.
            filter->setNumber("inputPower", 2);
            output = filter->outputImage();
        }
        if (!output) {
            log("Native Gamma adjust failed");
        } else if (ciContext) {
            if (auto rendered = ciContext->createCGImage(*output, output->extent())) {
                if (auto adjusted = UIImage::withCGImage(std::move(rendered), 1)) {
                    result = std::move(adjusted);
                    log("Native Gamma adjust completed");
                }
            }
        }
        log("Native Gamma adjust finish");
        log("Final");
        return result;
    } catch (const cv::Exception&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::vector<float> SuperResolution::intervalMapping(const std::vector<float>& outputArray, float fromMin,
                                                    float fromMax, float toMin, float toMax) {
    // This is the divisor, so the caller must rule out equal ends, as convertImgToSRImg does. With
    // a source range of -50 to 150 and a target of 0 to 255, the value 50 gives 100 / 200 * 255 =
    // 127.5, later cut to 127.
    const float sourceSpan = fromMax - fromMin;
    const float targetSpan = toMax - toMin;
    std::vector<float> mapped;
    mapped.reserve(outputArray.size());
    for (const float x : outputArray) mapped.push_back((x - fromMin) / sourceSpan * targetSpan + toMin);
    return mapped;
}

std::shared_ptr<UIImage> imageFromARGB32Bitmap(const std::vector<PixelData>& pixels, std::int64_t width,
                                               std::int64_t height) {
    // The sign tests come first so the division never meets a zero height. Dividing the limit by 4
    // and by the height keeps the byte count from overflowing; 512 x 512 then needs exactly
    // 262,144 pixels.
    const bool sized = width > 0 && height > 0 && width <= std::numeric_limits<std::int64_t>::max() / 4 / height &&
                       std::uint64_t(width) * std::uint64_t(height) == pixels.size();
    if (!sized) {
        write("fail in image convert");
        return nullptr;
    }
    // The pixels are copied and the copy is handed to the provider, so the image does not depend
    // on the caller's vector.
    Data bytes(pixels.size() * sizeof(PixelData));
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    auto provider = CGDataProvider::withData(std::move(bytes));
    if (!provider) {
        write("fail in image convert");
        return nullptr;
    }
    // 32 bits per pixel with alpha first must match the memory layout of PixelData, which is
    // filled as alpha, red, green, blue.
    auto image = CGImage::create(std::size_t(width), std::size_t(height), 8, 32, std::size_t(width) * 4,
                                 CGColorSpace::deviceRGB, {CGImageAlphaInfo::first, CGImageByteOrderInfo::orderDefault},
                                 std::move(provider), true);
    if (!image) {
        write("fail in image convert 2");
        return nullptr;
    }
    return UIImage::withCGImage(std::move(image), 1);
}
