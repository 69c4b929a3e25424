/*
 * Holds an RGBA colour that has no setters and is passed around by shared pointer: the factories
 * and withAlphaComponent hand out shared objects, and views read the components back when they
 * paint their background.
 */
#pragma once
#include <memory>

// A colour as straight RGBA components, 0...1.
class UIColor {
public:
    UIColor(double red, double green, double blue, double alpha) : r_(red), g_(green), b_(blue), a_(alpha) {}
    static std::shared_ptr<UIColor> make(double red, double green, double blue, double alpha);
    static std::shared_ptr<UIColor> red();
    static std::shared_ptr<UIColor> green();
    static std::shared_ptr<UIColor> white();
    static std::shared_ptr<UIColor> black();
    static std::shared_ptr<UIColor> clear();
    std::shared_ptr<UIColor> withAlphaComponent(double alpha) const;

    double greenComponent() const { return g_; }
    double redComponent() const { return r_; }
    double blueComponent() const { return b_; }
    double alphaComponent() const { return a_; }
    // Compares the doubles exactly, with no tolerance, so 0.1 + 0.2 and 0.3 differ.
    bool operator==(const UIColor& o) const { return r_ == o.r_ && g_ == o.g_ && b_ == o.b_ && a_ == o.a_; }

private:
    double r_, g_, b_, a_;
};
