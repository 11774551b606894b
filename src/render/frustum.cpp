/*
 * Decides whether spheres, circles and point sets can be seen, by comparing their offset from the
 * eye with the outward plane normals. The sphere tests compare one dot product per plane with the
 * radius, while the point tests need some point below the limit of each plane. Tests differ in
 * which planes they use and in whether the near plane passes through the eye or lies at
 * nearDistance.
 */
#include "render/frustum.h"

namespace render {

namespace {

// Near plane at the frustum's near distance, then the four sides.
bool SphereInPlanes(const Frustum& f, const Vector3d& d, double radius) {
    // With nearDistance 1 and radius 2 the limit is 1: a centre up to 1 behind the eye still
    // reaches the near plane.
    if (f.near.Dot(d) > radius - f.nearDistance) return false;
    return f.left.Dot(d) <= radius && f.right.Dot(d) <= radius && f.bottom.Dot(d) <= radius &&
           f.top.Dot(d) <= radius;
}

// Some point has n.d below the limit; d and the dot product pass through a
// float.
bool AnyPointBelow(const Vector3d& n, const Vector3d& eye, const Vector3f* points, int32_t count,
                   float limit) {
    for (int32_t i = 0; i < count; ++i) {
        const double dx = RoundToFloat(points[i].x - eye.x);
        const double dy = RoundToFloat(points[i].y - eye.y);
        const double dz = RoundToFloat(points[i].z - eye.z);
        if (RoundToFloat(n.x * dx + n.y * dy + n.z * dz) < limit) return true;
    }
    return false;
}

// Different points may satisfy different planes, so a polygon that spans the view with no corner
// inside is kept.
bool PointsInPlanes(const Frustum& f, const Vector3d& eye, const Vector3f* points, int32_t count,
                    float nearLimit, float threshold) {
    return AnyPointBelow(f.near, eye, points, count, nearLimit) &&
           AnyPointBelow(f.left, eye, points, count, threshold) &&
           AnyPointBelow(f.right, eye, points, count, threshold) &&
           AnyPointBelow(f.bottom, eye, points, count, threshold) &&
           AnyPointBelow(f.top, eye, points, count, threshold);
}

}  // namespace

bool Frustum::TestSphere(const Vector3d& centre, double radius) const {
    if (!enabled) return true;
    Vector3d d;
    centre.Subtract(eye, d);
    return near.Dot(d) <= radius && left.Dot(d) <= radius && right.Dot(d) <= radius &&
           bottom.Dot(d) <= radius && top.Dot(d) <= radius;
}

// A disabled frustum skips only its own planes; the list is still tested.
bool Frustum::TestSphereInFrusta(const Frustum* others, int32_t otherCount, const Vector3d& centre,
                                 double radius) const {
    Vector3d d;
    centre.Subtract(eye, d);
    if (enabled && !SphereInPlanes(*this, d, radius)) return false;
    for (int32_t i = 0; i < otherCount; ++i) {
        if (others[i].enabled && !SphereInPlanes(others[i], d, radius)) return false;
    }
    return true;
}

// Here the near plane passes through the eye, as it takes the same threshold as the sides.
bool Frustum::TestPoints(const Vector3f* points, int32_t count, float threshold) const {
    if (!enabled) return true;
    return PointsInPlanes(*this, eye, points, count, threshold, threshold);
}

// With threshold 0 and nearDistance 0.5, some point must lie more than 0.5 in front of the eye.
bool Frustum::TestPolygon(const Frustum* others, int32_t otherCount, const Vector3f* points,
                          int32_t count, float threshold) const {
    if (enabled &&
        !PointsInPlanes(*this, eye, points, count, threshold - nearDistance, threshold)) {
        return false;
    }
    for (int32_t i = 0; i < otherCount; ++i) {
        const Frustum& o = others[i];
        if (o.enabled &&
            !PointsInPlanes(o, eye, points, count, threshold - o.nearDistance, threshold)) {
            return false;
        }
    }
    return true;
}

bool Frustum::TestSphereRange(const Vector3d& centre, double radius, double range) const {
    if (!enabled) return true;
    Vector3d d;
    centre.Subtract(eye, d);
    const double n = near.Dot(d);
    // n is negative in front of the eye, so -n is the depth: radius 5 and range 100 keep a centre
    // 105 ahead and reject one at 106.
    return n <= radius && -n <= radius + range;
}

bool Frustum::TestCircle(const Vector3d& centre, double radius) const {
    if (!enabled) return true;
    // With y zeroed, height differences cannot reject the circle.
    const Vector3d d = {centre.x - eye.x, 0.0, centre.z - eye.z};
    const double n = near.Dot(d);
    return n <= radius && -n <= radius + farDistance && left.Dot(d) <= radius &&
           right.Dot(d) <= radius;
}

bool Frustum::TestSphereFar(const Vector3d& centre, double radius) const {
    if (!enabled) return true;
    Vector3d d;
    centre.Subtract(eye, d);
    const double n = near.Dot(d);
    return n <= radius && -n <= radius + farDistance && left.Dot(d) <= radius &&
           right.Dot(d) <= radius && bottom.Dot(d) <= radius && top.Dot(d) <= radius;
}

// The sign of the radius is turned round: the whole sphere must lie behind each plane. The far
// distance is not checked.
bool Frustum::TestSphereInside(const Vector3d& centre, double radius) const {
    if (!enabled) return true;
    Vector3d d;
    centre.Subtract(eye, d);
    return near.Dot(d) <= -radius && left.Dot(d) <= -radius && right.Dot(d) <= -radius &&
           bottom.Dot(d) <= -radius && top.Dot(d) <= -radius;
}

}  // namespace render
