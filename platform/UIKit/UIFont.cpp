/*
 * Builds font descriptions from a size and weight, stored as given.
 */
#include "UIKit/UIFont.hpp"

std::shared_ptr<UIFont> UIFont::systemFont(double size, UIFontWeight weight) {
    auto font = std::make_shared<UIFont>();
    font->pointSize = size;
    font->weight = weight;
    return font;
}
