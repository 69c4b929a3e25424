/*
 * Intersects rects and rounds them outward, using min and max edges so that negative sizes are
 * handled.
 */
#include "CoreGraphics/CGGeometry.hpp"

namespace {
bool finite(const CGRect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}
}  // namespace

CGRect CGRectIntersection(const CGRect& a, const CGRect& b) {
    if (!finite(a) || !finite(b)) return CGRect();
    CGFloat x1 = std::max(a.minX(), b.minX()), x2 = std::min(a.maxX(), b.maxX());
    CGFloat y1 = std::max(a.minY(), b.minY()), y2 = std::min(a.maxY(), b.maxY());
    // Rects that merely touch pass this test and give a zero-width or zero-height rect on the
    // shared edge.
    if (x2 < x1 || y2 < y1) return CGRect();
    return CGRect(x1, y1, x2 - x1, y2 - y1);
}

CGRect CGRectIntegral(const CGRect& r) {
    if (!finite(r)) return r;
    // x = 1.2 with width 2.5 becomes 1 to 4, width 3.
    CGFloat x = std::floor(r.minX()), y = std::floor(r.minY());
    return CGRect(x, y, std::ceil(r.maxX()) - x, std::ceil(r.maxY()) - y);
}
