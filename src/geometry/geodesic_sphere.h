// Evenly spread unit directions: the 12 vertices of an icosahedron, then the
// points dividing each of its 30 edges into n equal arcs, then the points
// filling its 20 faces in the same pattern (10 n^2 + 2 in all). Callers
// address directions by index, so the order of the points never changes.
#pragma once

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"

namespace geometry {

// Fills points with the set of subdivision n (n = 1: the icosahedron alone).
// The array ends up holding exactly the set, its storage sized once. An n
// below 1 (or too large for the count) logs an error and leaves the array
// empty. Returns the point count.
int BuildGeodesicSphere(Vector3fArray& points, int n);

// Writes count - 1 points on the arc from points[a] to points[b] (two points
// of equal length) at the cursor, advancing it: from the one nearest a to the
// one nearest b. Nothing for count < 2, or when the points would not fit in
// the array (logged). A zero point a gives count - 1 copies of it.
void AppendArcPoints(Vector3fArray& points, int a, int b, int& cursor, int count);

}  // namespace geometry
