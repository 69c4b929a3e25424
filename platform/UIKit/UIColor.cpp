/*
 * Builds colours as newly allocated shared objects, with the named colours and alpha variants all
 * going through make().
 */
#include "UIKit/UIColor.hpp"

std::shared_ptr<UIColor> UIColor::make(double red, double green, double blue, double alpha) {
    return std::make_shared<UIColor>(red, green, blue, alpha);
}
std::shared_ptr<UIColor> UIColor::red() { return make(1, 0, 0, 1); }
std::shared_ptr<UIColor> UIColor::green() { return make(0, 1, 0, 1); }
std::shared_ptr<UIColor> UIColor::white() { return make(1, 1, 1, 1); }
std::shared_ptr<UIColor> UIColor::black() { return make(0, 0, 0, 1); }
std::shared_ptr<UIColor> UIColor::clear() { return make(0, 0, 0, 0); }
// Replaces the alpha instead of multiplying it: 0.5 on a half-transparent colour stays 0.5, not
// 0.25.
std::shared_ptr<UIColor> UIColor::withAlphaComponent(double alpha) const { return make(r_, g_, b_, alpha); }
