#pragma once
// Super-resolution runner and the image helpers that live beside it.
#include "CoreGraphics/CGGeometry.hpp"
#include "CoreImage/CoreImage.hpp"
#include "Foundation/Data.hpp"
#include "TensorFlowLite/Interpreter.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIImage.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Name and extension of the super-resolution model in the framework's resource bundle.
struct SRInfo {
    struct ModelInfo {
        std::string name;
        std::string model_extension;
    };
    static const ModelInfo& modelInfo();
};

// One pixel: four 8-bit channels in memory order alpha, red, green, blue.
struct PixelData {
    std::uint8_t alpha;
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};
static_assert(sizeof(PixelData) == 4);

// Three floats, offered to the host; nothing in the framework reads or makes one.
struct SuperResolutionModel {
    float red;
    float green;
    float blue;
};

class SuperResolution {
public:
    SuperResolution() = default;
    virtual ~SuperResolution() = default;
    static SuperResolution& shared();

    // The enhanced image at twice the input's size in points (the 512 x 512 image when the gamma step
    // fails), or nothing when the model cannot be loaded or run. Calls must not overlap.
    virtual std::shared_ptr<UIImage> convertImgToSRImg(const std::shared_ptr<UIImage>& inputImage);
    virtual std::vector<float> intervalMapping(const std::vector<float>& outputArray, float fromMin, float fromMax,
                                               float toMin, float toMax);
    // Aspect-fit resize to the target size (points); a new image at scale 1.
    virtual std::shared_ptr<UIImage> resizeImage(const std::shared_ptr<UIImage>& image, CGSize targetSize);
    // Lookup-table gamma (power 5/3) on the image's bitmap; nothing when it cannot be made.
    virtual std::shared_ptr<UIImage> applyGammaCorrection(const std::shared_ptr<UIImage>& to);

    bool hasInterpreter() const { return interpreter_ != nullptr; }
    const tflite::Interpreter* interpreter() const { return interpreter_.get(); }

    // Model input and output: 512 x 512 pixels of three floats.
    static constexpr std::int64_t kSide = 512;
    static constexpr std::size_t kValueCount = std::size_t(kSide) * kSide * 3;  // 786,432

protected:
    // The gamma filter of the last step ("CIGammaAdjust"); nothing leaves the 512 x 512 image as the result.
    virtual std::shared_ptr<CIFilter> makeGammaFilter() const;

private:
    std::unique_ptr<tflite::Interpreter> interpreter_;
    std::vector<float> results_;
    const std::int64_t inputWidth_ = 512;
    const std::int64_t inputHeight_ = 512;
};

// imageFromARGB32Bitmap(pixels:width:height:): straight (not premultiplied) alpha-first bitmap at scale 1;
// nothing unless width and height are positive and the pixel count is width * height.
std::shared_ptr<UIImage> imageFromARGB32Bitmap(const std::vector<PixelData>& pixels, std::int64_t width,
                                               std::int64_t height);

// UIImage.from(color:): a 512 x 512 image of one colour at scale 1.
std::shared_ptr<UIImage> from(const std::shared_ptr<UIColor>& color);
// UIImage.data: a copy of the bytes of the image's bitmap; nothing without one.
std::optional<Data> data(const UIImage& image);
