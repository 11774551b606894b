// Planes given by a point and a normal, and lists of them bounding a convex
// region. The inside of a plane is where (p - point) . normal >= 0.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace geometry {

struct Plane {
    Vector3f point;
    Vector3f normal;

    // Same orientation and, within a hundredth, the same place.
    static bool Coincides(const Plane& a, const Plane& b);
};

struct PlaneList {
    int32_t count;
    const Plane* planes;

    // Inside every plane; an empty list contains every point.
    bool Contains(const Vector3f& p) const;
};

}  // namespace geometry
