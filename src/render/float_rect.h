// Float rectangles (x0, y0) - (x1, y1) and the mappings between unit
// squares that cameras use for sub-views.
#pragma once

#include "render/render_namespace.h"

namespace render {

struct FloatPoint {
    float x, y;
};

struct FloatRect {
    float x0, y0, x1, y1;

    float Width() const { return x1 - x0; }
    float Height() const { return y1 - y0; }
};

// The rectangle that, used with MapPointIntoRect, carries r onto the unit
// square.
FloatRect RectToUnitTransform(const FloatRect& r);
// (x0 + (x1 - x0) p.x, y0 + (y1 - y0) p.y).
FloatPoint MapPointIntoRect(const FloatPoint& p, const FloatRect& r);
// Both corners of a mapped by MapPointIntoRect.
FloatRect MapRectIntoRect(const FloatRect& a, const FloatRect& r);

}  // namespace render
