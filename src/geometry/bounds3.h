// Axis-aligned boxes {min, max} in doubles (`Bounds3d`) and floats
// (`Bounds3f`). Accumulation starts from an inverted sentinel box so the
// first point sets both corners.
#pragma once

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace geometry {

// min starts at +kBoundsSentinel and max at -kBoundsSentinel (also the
// limits of projection intervals and fitting widths).
constexpr double kBoundsSentinel = 2e20;
constexpr float kBoundsSentinelFloat = 2e20f;

struct Bounds3d {
    Vector3d min, max;

    void SetEmpty() {
        min.Set(kBoundsSentinel, kBoundsSentinel, kBoundsSentinel);
        max.Set(-kBoundsSentinel, -kBoundsSentinel, -kBoundsSentinel);
    }
    void Accumulate(const Vector3f& p) {
        min.MinOf(p);
        max.MaxOf(p);
    }
};

struct Bounds3f {
    Vector3f min, max;

    float Volume() const {
        return RoundToFloat((double(max.x) - min.x) * (double(max.y) - min.y) *
                            (double(max.z) - min.z));
    }
    // Closed on every side.
    bool Contains(const Vector3f& p) const {
        return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y && min.z <= p.z &&
               p.z <= max.z;
    }
};

}  // namespace geometry
