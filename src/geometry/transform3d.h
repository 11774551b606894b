// Affine transform in doubles: a `Basis3d` and a translation (12 doubles). A
// point p maps to p.x X + p.y Y + p.z Z + T; a direction maps without T.
#pragma once

#include "geometry/basis3d.h"
#include "geometry/geometry_namespace.h"
#include "geometry/matrix4f.h"
#include "geometry/transform34f.h"

namespace geometry {

struct Transform3d {
    Basis3d axes;
    Vector3d translation;

    // A float vector in place, no translation: computed in doubles, stored as
    // floats.
    void RotateVector(Vector3f& v) const {
        const Vector3d &x = axes.axisX, &y = axes.axisY, &z = axes.axisZ;
        const double vx = v.x, vy = v.y, vz = v.z;
        v = {RoundToFloat(vx * x.x + vy * y.x + vz * z.x),
             RoundToFloat(vx * x.y + vy * y.y + vz * z.y),
             RoundToFloat(vx * x.z + vy * y.z + vz * z.z)};
    }
    void TransformPoint(Vector3f& p) const {
        RotateVector(p);
        p.AddDouble(translation);
    }
    void TransformPointDouble(Vector3d& p) const {
        axes.RotateVector(p);
        p.Add(translation);
    }

    // False for a mirroring transform.
    bool IsRightHanded() const {
        Vector3d xy;
        xy.SetCrossRounded(axes.axisX, axes.axisY);
        return xy.Dot(axes.axisZ) > 0.0;
    }
    // Axes = s times the identity, T = 0; 0 clears all twelve values.
    void SetScaledIdentity(double s) {
        axes.SetScaledIdentity(s);
        translation = {0.0, 0.0, 0.0};
    }
    void SetInverse(const Transform3d& other);
    // Axes = inverse of other's axes; the translation is left alone.
    void SetInverseOfAxesOnly(const Transform3d& other) {
        axes.SetInverseOfAxes(other.axes.axisX, other.axes.axisY, other.axes.axisZ);
    }
    void SetInverseOfFloat(const Transform34f& other);

    // g becomes this transform applied after g.
    void ApplyTo(Transform3d& g) const {
        if (&g == this) {
            const Transform3d self = *this;
            self.ApplyTo(g);
            return;
        }
        axes.RotateVector(g.axes.axisX);
        axes.RotateVector(g.axes.axisY);
        axes.RotateVector(g.axes.axisZ);
        axes.RotateVector(g.translation);
        g.translation.Add(translation);
    }

    void FromFloat(const Transform34f& t) {
        axes.axisX.SetFromFloat(t.axes.axisX);
        axes.axisY.SetFromFloat(t.axes.axisY);
        axes.axisZ.SetFromFloat(t.axes.axisZ);
        translation.SetFromFloat(t.translation);
    }
    void AssignFloat(const Transform34f& t) { FromFloat(t); }

    // Rows (X, 0), (Y, 0), (Z, 0), (T, 1).
    void StoreMatrix4f(Matrix4f& out) const;
    // The shader layout, the transpose of the above: columns X, Y, Z and T,
    // last row (0, 0, 0, 1).
    void ToMatrix4f(Matrix4f& out) const;
    // out = this after other: axes R_this * axis, translation
    // R_this * T_other + T_this.
    void ComposeToFloat(const Transform3d& other, Transform34f& out) const;
    void MulFloat(const Transform34f& other, Transform34f& out) const;
};

}  // namespace geometry
