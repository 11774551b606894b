// Summaries of point sets: axis-aligned box, bounding sphere and the interval
// of the points' projections on an axis. An empty set leaves the sentinels in
// place (box min 2e20, max -2e20; interval [2e20, -2e20]).
#pragma once

#include <cstdint>

#include "geometry/bounds3.h"
#include "geometry/geometry_namespace.h"

namespace geometry {

// Box of points[first .. first + count - 1].
void BoundsOfPointRange(const Vector3f* points, int first, int count, Bounds3d& out);
void BoundingBoxOfPoints(const Vector3f* points, int count, Bounds3d& out);
// max - min of the points' box.
void ExtentOfPoints(const Vector3f* points, int count, Vector3d& out);
// Centre: the middle of the points' box; radius: the largest distance from it.
void BoundingSphereOfPoints(const Vector3f* points, int count, Vector3d& centre, double& radius);
// Smallest and largest dot product with axis, each rounded to float.
void ProjectPointsOnAxis(const Vector3f* points, int count, const Vector3f& axis, float& min,
                         float& max);

}  // namespace geometry
