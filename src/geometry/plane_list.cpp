/*
 * Tests points and planes against a plane through one signed distance, which is positive on the
 * side the normal points to.
 */
#include "geometry/plane_list.h"

#include <cmath>

namespace geometry {

namespace {

// For unit normals this allows a tilt of about 8 degrees.
constexpr float kCoincidentNormalDot = 0.99f;
constexpr float kCoincidentDistance = 0.01f;

// n . (p - q) with each difference and the sum rounded.
float SignedDistance(const Vector3f& n, const Vector3f& q, const Vector3f& p) {
    const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    return RoundToFloat(double(n.x) * dx + double(n.y) * dy + double(n.z) * dz);
}

}  // namespace

bool Plane::Coincides(const Plane& a, const Plane& b) {
    if (a.normal.Dot(b.normal) < kCoincidentNormalDot) return false;
    return std::fabs(SignedDistance(a.normal, a.point, b.point)) <= kCoincidentDistance;
}

bool PlaneList::Contains(const Vector3f& p) const {
    for (int32_t i = 0; i < count; ++i) {
        // A point exactly on a plane gives 0 and counts as inside.
        if (SignedDistance(planes[i].normal, planes[i].point, p) < 0.0f) return false;
    }
    return true;
}

}  // namespace geometry
