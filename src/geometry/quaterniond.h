// Rotation quaternion in doubles {x, y, z, w}, w last; the camera code blends
// orientations with it.
#pragma once

#include "geometry/basis3d.h"
#include "geometry/geometry_namespace.h"

namespace geometry {

struct Quaterniond {
    double x, y, z, w;

    // The same conversion rules as the float `Quaternion`, rounding included.
    void SetFromBasis(const Basis3d& b);
    void ToBasis(Basis3d& out) const;

    double Dot(const Quaterniond& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
    // Takes the sign that lies on the reference's side, so a blend turns the
    // short way.
    Quaterniond& AlignTo(const Quaterniond& reference) {
        if (Dot(reference) < 0.0) {
            x = -x;
            y = -y;
            z = -z;
            w = -w;
        }
        return *this;
    }
    // Component-wise, 1 - t rounded; not normalised.
    Quaterniond& Lerp(const Quaterniond& a, const Quaterniond& b, double t) {
        const double s = RoundToFloat(1.0 - t);
        x = s * a.x + t * b.x;
        y = s * a.y + t * b.y;
        z = s * a.z + t * b.z;
        w = s * a.w + t * b.w;
        return *this;
    }
    double Length() const { return RoundToFloat(std::sqrt(RoundToFloat(Dot(*this)))); }
    Quaterniond& Normalize() {
        const double k = 1.0 / Length();
        x *= k;
        y *= k;
        z *= k;
        w *= k;
        return *this;
    }
    Quaterniond& SetAll(double v) {
        x = y = z = w = v;
        return *this;
    }
};

}  // namespace geometry
