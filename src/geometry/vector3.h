// Three-component vectors in single (`Vector3f`) and double (`Vector3d`)
// precision.
//
// Bulk data (meshes, point sets, light data) is stored in floats; camera,
// query and transform arithmetic runs in doubles. Expressions over several
// operands are evaluated in double precision and pass through a float only
// at the points marked with RoundToFloat: query and camera results depend on
// exactly these rounding points, so they must not move. A single +, -, * or /
// of two floats gives the same float either way, which is why plain float
// arithmetic appears where one operation is rounded.
//
// Nothing here guards against zero-length vectors: normalising one gives
// non-finite components, and callers test for degenerate input themselves.
#pragma once

#include "geometry/geometry_namespace.h"

#include <cmath>

namespace geometry {

// The empty asm keeps the float a float: GCC 12's vectoriser drops the
// rounding of a double that goes through a float and back when it pairs two
// such components (Vector3d{RoundToFloat(a), RoundToFloat(b), ...} kept the
// doubles of its first two components unrounded).
inline float RoundToFloat(double v) {
    float f = static_cast<float>(v);
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("" : "+x"(f));
#endif
    return f;
}

// A float times itself, rounded.
inline float Square(float v) {
    return v * v;
}

struct Vector3d;

struct Vector3f {
    float x, y, z;

    Vector3f& Add(const Vector3f& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    Vector3f& Accumulate(const Vector3f& o) { return Add(o); }
    Vector3f& Sub(const Vector3f& o) {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    Vector3f& Subtract(const Vector3f& o) { return Sub(o); }
    Vector3f& Scale(float s) {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    // Multiplies by the rounded reciprocal rather than dividing three times.
    Vector3f& Divide(float s) { return Scale(RoundToFloat(1.0 / s)); }
    void Scaled(float s, Vector3f& out) const { out = {x * s, y * s, z * s}; }
    void Negated(Vector3f& out) const { out = {-x, -y, -z}; }
    Vector3f& SetAll(float v) {
        x = y = z = v;
        return *this;
    }
    Vector3f& AddComponents(float dx, float dy, float dz) {
        x += dx;
        y += dy;
        z += dz;
        return *this;
    }
    inline Vector3f& AddDouble(const Vector3d& o);
    inline Vector3f& SubDouble(const Vector3d& o);

    float Dot(const Vector3f& o) const {
        return RoundToFloat(double(x) * o.x + double(y) * o.y + double(z) * o.z);
    }
    inline float DotDouble(const Vector3d& o) const;
    float LengthSquared() const { return Dot(*this); }
    float Length() const { return RoundToFloat(std::sqrt(LengthSquared())); }
    Vector3f& Normalize() { return Scale(RoundToFloat(1.0 / Length())); }

    Vector3f& Cross(const Vector3f& a, const Vector3f& b) {
        const float cx = RoundToFloat(double(a.y) * b.z - double(a.z) * b.y);
        const float cy = RoundToFloat(double(a.z) * b.x - double(a.x) * b.z);
        const float cz = RoundToFloat(double(a.x) * b.y - double(a.y) * b.x);
        x = cx;
        y = cy;
        z = cz;
        return *this;
    }
    Vector3f& SetCross(const Vector3f& a, const Vector3f& b) { return Cross(a, b); }
    inline Vector3f& SetCrossOfDoubles(const Vector3d& a, const Vector3d& b);

    bool Equals(const Vector3f& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator==(const Vector3f& o) const { return Equals(o); }

    // (1 - t) a + t b with 1 - t rounded first.
    Vector3f& Lerp(const Vector3f& a, const Vector3f& b, float t) {
        const double s = RoundToFloat(1.0 - t);
        x = RoundToFloat(s * a.x + double(b.x) * t);
        y = RoundToFloat(s * a.y + double(b.y) * t);
        z = RoundToFloat(s * a.z + double(b.z) * t);
        return *this;
    }
    float DistanceSquared(const Vector3f& o) const {
        const double dx = x - o.x, dy = y - o.y, dz = z - o.z;
        return RoundToFloat(dx * dx + dy * dy + dz * dz);
    }
    float Distance(const Vector3f& o) const { return RoundToFloat(std::sqrt(DistanceSquared(o))); }
    float DistanceBetween(const Vector3f& o) const { return Distance(o); }
};

struct Vector3d {
    double x, y, z;

    Vector3d& Set(double vx, double vy, double vz) {
        x = vx;
        y = vy;
        z = vz;
        return *this;
    }
    Vector3d& Set(float vx, float vy, float vz) { return Set(double(vx), double(vy), double(vz)); }
    Vector3d& Set(int vx, int vy, int vz) { return Set(double(vx), double(vy), double(vz)); }
    Vector3d& SetFromFloat(const Vector3f& v) { return Set(v.x, v.y, v.z); }
    // The reverse narrowing.
    void ToFloat(Vector3f& out) const { out = {RoundToFloat(x), RoundToFloat(y), RoundToFloat(z)}; }
    Vector3d& SetAll(float v) {
        x = y = z = v;
        return *this;
    }

    Vector3d& Add(const Vector3d& o) { return Set(x + o.x, y + o.y, z + o.z); }
    Vector3d& Add(const Vector3f& o) { return Set(x + o.x, y + o.y, z + o.z); }
    void Add(const Vector3d& o, Vector3d& out) const { out = {x + o.x, y + o.y, z + o.z}; }
    void Add(const Vector3f& o, Vector3d& out) const { out = {x + o.x, y + o.y, z + o.z}; }
    Vector3d& Subtract(const Vector3d& o) { return Set(x - o.x, y - o.y, z - o.z); }
    Vector3d& Subtract(const Vector3f& o) { return Set(x - o.x, y - o.y, z - o.z); }
    void Subtract(const Vector3d& o, Vector3d& out) const { out = {x - o.x, y - o.y, z - o.z}; }
    void Subtract(const Vector3f& o, Vector3d& out) const { out = {x - o.x, y - o.y, z - o.z}; }
    Vector3d& AddFloat(const Vector3f& o) { return Add(o); }
    void SumWithFloat(const Vector3f& o, Vector3d& out) const { Add(o, out); }
    Vector3d& Scale(double s) { return Set(x * s, y * s, z * s); }
    // The scale factor has single precision.
    Vector3d& Divide(double s) { return Scale(RoundToFloat(1.0 / s)); }
    Vector3d& Negate() { return Set(-x, -y, -z); }
    void Negate(Vector3d& out) const { out = {-x, -y, -z}; }

    double Dot(const Vector3d& o) const { return x * o.x + y * o.y + z * o.z; }
    double Dot(const Vector3f& o) const { return x * o.x + y * o.y + z * o.z; }
    double LengthSquared() const { return Dot(*this); }
    double Length() const { return RoundToFloat(std::sqrt(RoundToFloat(LengthSquared()))); }
    Vector3d& Normalize() { return Scale(RoundToFloat(1.0 / Length())); }

    template <typename B>
    Vector3d& SetCross(const Vector3d& a, const B& b) {
        return Set(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    }
    template <typename B>
    Vector3d& SetCrossRounded(const Vector3d& a, const B& b) {
        return Set(double(RoundToFloat(a.y * b.z - a.z * b.y)),
                   double(RoundToFloat(a.z * b.x - a.x * b.z)),
                   double(RoundToFloat(a.x * b.y - a.y * b.x)));
    }

    // Box accumulation: strict comparisons, so the first of equal values wins.
    Vector3d& MinOf(const Vector3f& p) {
        if (p.x < x) x = p.x;
        if (p.y < y) y = p.y;
        if (p.z < z) z = p.z;
        return *this;
    }
    Vector3d& MaxOf(const Vector3f& p) {
        if (p.x > x) x = p.x;
        if (p.y > y) y = p.y;
        if (p.z > z) z = p.z;
        return *this;
    }

    Vector3d& Lerp(const Vector3d& a, const Vector3d& b, double t) {
        const double s = RoundToFloat(1.0 - t);
        return Set(s * a.x + t * b.x, s * a.y + t * b.y, s * a.z + t * b.z);
    }
    double DistanceSquaredTo(const Vector3f& p) const {
        const double dx = RoundToFloat(x - p.x);
        const double dy = RoundToFloat(y - p.y);
        const double dz = RoundToFloat(z - p.z);
        return dx * dx + dy * dy + dz * dz;
    }
};

inline Vector3f& Vector3f::AddDouble(const Vector3d& o) {
    x = RoundToFloat(x + o.x);
    y = RoundToFloat(y + o.y);
    z = RoundToFloat(z + o.z);
    return *this;
}

inline Vector3f& Vector3f::SubDouble(const Vector3d& o) {
    x = RoundToFloat(x - o.x);
    y = RoundToFloat(y - o.y);
    z = RoundToFloat(z - o.z);
    return *this;
}

inline float Vector3f::DotDouble(const Vector3d& o) const {
    return RoundToFloat(x * o.x + y * o.y + z * o.z);
}

inline Vector3f& Vector3f::SetCrossOfDoubles(const Vector3d& a, const Vector3d& b) {
    Vector3d c;
    c.SetCross(a, b);
    c.ToFloat(*this);
    return *this;
}

}  // namespace geometry
