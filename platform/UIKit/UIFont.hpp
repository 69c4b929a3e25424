/*
 * Describes a font by point size and numeric weight alone; it carries no family name or glyph
 * data.
 */
#pragma once
#include <memory>

using UIFontWeight = double;
constexpr UIFontWeight UIFontWeightRegular = 0.0;
constexpr UIFontWeight UIFontWeightMedium = 0.23;
constexpr UIFontWeight UIFontWeightBold = 0.4;

struct UIFont {
    double pointSize = 0;
    UIFontWeight weight = UIFontWeightRegular;
    static std::shared_ptr<UIFont> systemFont(double size, UIFontWeight weight);
};
