#pragma once
#include "CoreGraphics/CGGeometry.hpp"

#include <string>
#include <vector>

// The platform's text forms of values, as log lines and delivered texts spell them.
namespace TextForm {

// Shortest decimal form that reads back as the same value; integral values get ".0" (255 -> "255.0").
std::string of(double value);
std::string of(float value);
// "(400.0, 800.0)"
std::string of(CGSize size);
// "(50.0, 200.0, 150.0, 400.0)": origin x, origin y, width, height.
std::string of(CGRect rect);
// ["a", "b\"c"]: each text quoted, with \\ \" \' \0 \t \n \r and \u{XX} escapes.
std::string of(const std::vector<std::string>& texts);

}  // namespace TextForm
