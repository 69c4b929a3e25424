#pragma once
#include "CoreGraphics/CGImage.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

class UIImage;

// An image recipe: a source bitmap and the filters applied to it, rendered by a CIContext.
class CIImage {
public:
    static std::shared_ptr<CIImage> withCGImage(std::shared_ptr<CGImage> image);
    // The UIImage's bitmap (or its Core Image backing); nothing when it has neither.
    static std::shared_ptr<CIImage> fromUIImage(const UIImage& image);
    CGRect extent() const;

    // Each colour component, scaled 0...1, raised to `power`; alpha kept.
    std::shared_ptr<CIImage> applyingGamma(double power) const;
    const std::shared_ptr<CGImage>& source() const { return source_; }
    const std::optional<double>& gammaPower() const { return gamma_; }

private:
    std::shared_ptr<CGImage> source_;
    std::optional<double> gamma_;
};

inline constexpr const char* kCIInputImageKey = "inputImage";

// Only "CIGammaAdjust" (keys inputImage, inputPower) is known.
class CIFilter {
public:
    static std::shared_ptr<CIFilter> named(const std::string& name);
    void setImage(const std::string& key, std::shared_ptr<CIImage> image);
    void setNumber(const std::string& key, double value);
    // Nothing without an input image.
    std::shared_ptr<CIImage> outputImage() const;

private:
    std::string name_;
    std::shared_ptr<CIImage> input_;
    std::map<std::string, double> numbers_;
};

class CIContext {
public:
    static std::shared_ptr<CIContext> make();
    // The part of the image under rect as an RGBA bitmap (premultiplied last); nothing when empty.
    std::shared_ptr<CGImage> createCGImage(const CIImage& image, CGRect fromRect) const;
};
