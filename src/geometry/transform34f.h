// Affine transform in floats: three axes and a translation (12 floats). A
// point p maps to p.x X + p.y Y + p.z Z + T; a direction maps without T.
#pragma once

#include "geometry/basis3d.h"
#include "geometry/geometry_namespace.h"

namespace geometry {

struct Matrix4f;
struct Transform3d;

struct Transform34f {
    Matrix3f axes;
    Vector3f translation;

    // In place, no translation.
    void RotateVector(Vector3f& v) const {
        const Vector3f &x = axes.axisX, &y = axes.axisY, &z = axes.axisZ;
        const double vx = v.x, vy = v.y, vz = v.z;
        v = {RoundToFloat(vx * x.x + vy * y.x + vz * z.x),
             RoundToFloat(vx * x.y + vy * y.y + vz * z.y),
             RoundToFloat(vx * x.z + vy * y.z + vz * z.z)};
    }
    void TransformPoint(Vector3f& p) const {
        RotateVector(p);
        p.Add(translation);
    }
    // Rotates a double vector in place by float axes (a transform's or a
    // `Matrix3f`); x and y pass through a float, z does not.
    static void RotateByAxes(const Matrix3f& a, Vector3d& v) {
        const double rx = RoundToFloat(v.x * a.axisX.x + v.y * a.axisY.x + v.z * a.axisZ.x);
        const double ry = RoundToFloat(v.x * a.axisX.y + v.y * a.axisY.y + v.z * a.axisZ.y);
        const double rz = v.x * a.axisX.z + v.y * a.axisY.z + v.z * a.axisZ.z;
        v.Set(rx, ry, rz);
    }
    // out = R_this times each axis of m (out may be m).
    void RotateMatrix(const Matrix3f& m, Matrix3f& out) const {
        Matrix3f r = m;
        RotateVector(r.axisX);
        RotateVector(r.axisY);
        RotateVector(r.axisZ);
        out = r;
    }

    // Axes = inverse of the matrix whose axes are x, y and z (the same rule as
    // `Basis3d::SetInverseOfAxes`, stored in floats).
    void SetInverseBasis(const Vector3f& x, const Vector3f& y, const Vector3f& z);
    // A general inverse of the axes (not a transpose), then T' = -(R' T).
    void SetRigidInverse(const Transform34f& other);
    void FromDouble(const Transform3d& t);
    // Columns X, Y, Z and T, last row (0, 0, 0, 1).
    void ToMatrix4f(Matrix4f& out) const;
    // True when the determinant of the axes, formed in floats, is positive:
    // the transform does not mirror.
    bool Determinant() const {
        const Vector3f &x = axes.axisX, &y = axes.axisY, &z = axes.axisZ;
        const float d = x.x * (y.y * z.z - y.z * z.y) - x.y * (y.x * z.z - y.z * z.x) +
                        x.z * (y.x * z.y - y.y * z.x);
        return d > 0.0f;
    }
};

}  // namespace geometry
