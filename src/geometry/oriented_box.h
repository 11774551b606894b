// Oriented boxes and capsules fitted to point sets.
//
// The fit is a deterministic search over sampled directions, not an
// eigen-decomposition: its sample grid, its tie rules and its preference for
// second axes at 0, 45, 90 and 135 degrees decide which box a point set
// gets, and callers rely on getting the same box for the same points. The
// first axis is the direction of least width, the second the least width
// across it, and the third (second x first) completes a basis of
// determinant -1.
#pragma once

#include "geometry/basis3d.h"
#include "geometry/bounds3.h"
#include "geometry/geometry_namespace.h"

namespace geometry {

// Fits a box to count points: out is the box in the frame of axes (the set
// of p with min.i <= p . axis_i <= max.i). When the first axis of axes is
// nonzero it is used as given (not normalised); otherwise it is searched on a
// grid whose step is 1/16 divided by precision (rounded to a whole number of
// steps per unit, so the grid always reaches the cube's faces), and the
// second axis turns in quarters of that step. The chosen axes are written
// back into axes. A precision of exactly 1 with a zero first axis gives the
// box of `Vector3fArray::FitOrientedBox`. An empty set gives no meaningful
// box.
void FitOrientedBoxToPoints(const Vector3f* points, int count, Bounds3d& out, Basis3d& axes,
                            float precision);

}  // namespace geometry
