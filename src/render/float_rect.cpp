/*
 * Maps points and rectangles linearly into another rectangle and builds the inverse of such a
 * mapping.
 */
#include "render/float_rect.h"

#include "geometry/vector3.h"

namespace render {

FloatRect RectToUnitTransform(const FloatRect& r) {
    // Both are divisors and must not be 0. For x from 0.25 to 0.75, w is 0.5 and the result runs
    // from -0.5 to 1.5, so 0.25 maps to -0.5 + 2 * 0.25 = 0.
    const double w = r.x1 - r.x0, h = r.y1 - r.y0;
    const double x0 = -r.x0 / w, y0 = -r.y0 / h;
    return {RoundToFloat(x0), RoundToFloat(y0), RoundToFloat(x0 + 1.0 / w),
            RoundToFloat(y0 + 1.0 / h)};
}

FloatPoint MapPointIntoRect(const FloatPoint& p, const FloatRect& r) {
    return {RoundToFloat(r.x0 + double(r.x1 - r.x0) * p.x),
            RoundToFloat(r.y0 + double(r.y1 - r.y0) * p.y)};
}

FloatRect MapRectIntoRect(const FloatRect& a, const FloatRect& r) {
    const FloatPoint p0 = MapPointIntoRect({a.x0, a.y0}, r);
    const FloatPoint p1 = MapPointIntoRect({a.x1, a.y1}, r);
    return {p0.x, p0.y, p1.x, p1.y};
}

}  // namespace render
