#pragma once
// The last-resort multi-symbology reader: the image's bitmap as 8-bit luminance, a hybrid (local)
// binariser, every format, first result wins. A fresh reader for every call.
#include "UIKit/UIImage.hpp"

#include <memory>
#include <optional>
#include <string>

struct BarcodeRead {
    // False when no luminance source can be made: no bitmap, or bytes that do not cover every row.
    bool readable = false;
    // The decoded text ("" for a result without text); nothing when no code was read.
    std::optional<std::string> text;
};

BarcodeRead readBarcode(const std::shared_ptr<UIImage>& image);
