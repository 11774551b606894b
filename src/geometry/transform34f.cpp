/*
 * Inverts float transforms and converts them from double precision and to a 4x4 matrix, with the
 * basis inverse worked out in doubles and rounded once at the end.
 */
#include "geometry/transform34f.h"

#include "geometry/matrix4f.h"
#include "geometry/transform3d.h"

namespace geometry {

// The inputs are widened into locals before an axis is written, so they may be this transform's
// own axes.
void Transform34f::SetInverseBasis(const Vector3f& x, const Vector3f& y, const Vector3f& z) {
    Vector3d dx, dy, dz;
    dx.SetFromFloat(x);
    dy.SetFromFloat(y);
    dz.SetFromFloat(z);
    Basis3d inverse;
    inverse.SetInverseOfAxes(dx, dy, dz);
    inverse.axisX.ToFloat(axes.axisX);
    inverse.axisY.ToFloat(axes.axisY);
    inverse.axisZ.ToFloat(axes.axisZ);
}

void Transform34f::SetRigidInverse(const Transform34f& other) {
    Vector3f t;
    other.translation.Negated(t);
    SetInverseBasis(other.axes.axisX, other.axes.axisY, other.axes.axisZ);
    // Undoing y = R x + t gives x = R' y - R' t with R' the inverse, so this must follow the basis
    // update.
    RotateVector(t);
    translation = t;
}

void Transform34f::FromDouble(const Transform3d& t) {
    t.axes.axisX.ToFloat(axes.axisX);
    t.axes.axisY.ToFloat(axes.axisY);
    t.axes.axisZ.ToFloat(axes.axisZ);
    t.translation.ToFloat(translation);
}

void Transform34f::ToMatrix4f(Matrix4f& out) const {
    out.SetColumn(0, axes.axisX);
    out.SetColumn(1, axes.axisY);
    out.SetColumn(2, axes.axisZ);
    out.SetColumn(3, translation);
}

}  // namespace geometry
