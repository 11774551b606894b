/*
 * Reduces a point array to a box, a sphere or an interval on an axis. Each box here comes from
 * BoundsOfPointRange, and the extent and the sphere are worked out from that box.
 */
#include "geometry/point_set.h"

#include <cmath>

#include "geometry/geometry_array.h"

namespace geometry {

void BoundsOfPointRange(const Vector3f* points, int first, int count, Bounds3d& out) {
    out.SetEmpty();
    for (int i = first; i < first + count; ++i) out.Accumulate(points[i]);
}

void BoundingBoxOfPoints(const Vector3f* points, int count, Bounds3d& out) {
    BoundsOfPointRange(points, 0, count, out);
}

void Vector3fArray::Bounds(Bounds3d& out) const {
    BoundingBoxOfPoints(data, count, out);
}

void ExtentOfPoints(const Vector3f* points, int count, Vector3d& out) {
    Bounds3d box;
    BoundingBoxOfPoints(points, count, box);
    // An empty set gives about -4e20 on each axis, not zero.
    box.max.Subtract(box.min, out);
}

void BoundingSphereOfPoints(const Vector3f* points, int count, Vector3d& centre, double& radius) {
    Bounds3d box;
    BoundingBoxOfPoints(points, count, box);
    // The points (0,0,0) and (2,0,0) give centre (1,0,0) and radius 1. For an empty set the
    // sentinels cancel, leaving centre 0 and radius 0.
    const Vector3d c = {0.5 * box.min.x + 0.5 * box.max.x, 0.5 * box.min.y + 0.5 * box.max.y,
                        0.5 * box.min.z + 0.5 * box.max.z};
    double largest = 0.0;
    for (int i = 0; i < count; ++i) {
        const double dx = points[i].x - c.x, dy = points[i].y - c.y, dz = points[i].z - c.z;
        const double d = dx * dx + dy * dy + dz * dz;
        if (d > largest) largest = d;
    }
    centre = c;
    radius = RoundToFloat(std::sqrt(double(RoundToFloat(largest))));
}

void ProjectPointsOnAxis(const Vector3f* points, int count, const Vector3f& axis, float& min,
                         float& max) {
    float lo = kBoundsSentinelFloat, hi = -kBoundsSentinelFloat;
    for (int i = 0; i < count; ++i) {
        const float d = axis.Dot(points[i]);
        if (d < lo) lo = d;
        // Not an else branch: the first point has to replace both sentinels.
        if (d > hi) hi = d;
    }
    min = lo;
    max = hi;
}

}  // namespace geometry
