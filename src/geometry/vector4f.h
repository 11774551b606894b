// Four floats: a colour, a 4-component vector, or the rotation `Quaternion`
// with components x, y, z, w (w last).
#pragma once

#include "geometry/basis3d.h"
#include "geometry/geometry_namespace.h"

namespace geometry {

struct Transform34f;

struct Vector4f {
    float x, y, z, w;

    Vector4f& Scale(float s) {
        x *= s;
        y *= s;
        z *= s;
        w *= s;
        return *this;
    }
    Vector4f& Multiply(const Vector4f& o) {
        x *= o.x;
        y *= o.y;
        z *= o.z;
        w *= o.w;
        return *this;
    }
    // (1 - t) a + t b with 1 - t rounded first.
    Vector4f& Lerp(const Vector4f& a, const Vector4f& b, float t) {
        const double s = RoundToFloat(1.0 - t);
        x = RoundToFloat(s * a.x + double(t) * b.x);
        y = RoundToFloat(s * a.y + double(t) * b.y);
        z = RoundToFloat(s * a.z + double(t) * b.z);
        w = RoundToFloat(s * a.w + double(t) * b.w);
        return *this;
    }
    Vector4f& Normalize() {
        const float sum =
            RoundToFloat(double(x) * x + double(y) * y + double(z) * z + double(w) * w);
        return Scale(RoundToFloat(1.0 / RoundToFloat(std::sqrt(double(sum)))));
    }

    // Quaternion from the axes of a transform.
    void SetFromMatrix(const Transform34f& t);
    // Quaternion to axes; each element passes through a float.
    void ToMatrix(Basis3d& out) const;
};

using Quaternion = Vector4f;

}  // namespace geometry
