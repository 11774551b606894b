/*
 * Inverts double transforms, composes them into float results and writes them out as 4x4 float
 * matrices. Both compositions share one template, so a double or a float right-hand operand
 * follows the same path: double arithmetic, then a single rounding per component.
 */
#include "geometry/transform3d.h"

namespace geometry {

namespace {

// R_this * v + offset, computed in doubles and stored as floats.
template <typename V>
Vector3f ComposedAxis(const Basis3d& r, const V& v, double ox, double oy, double oz) {
    // The offset joins the sum before rounding, so a translation is rounded once, not twice.
    const double vx = v.x, vy = v.y, vz = v.z;
    return {RoundToFloat(vx * r.axisX.x + vy * r.axisY.x + vz * r.axisZ.x + ox),
            RoundToFloat(vx * r.axisX.y + vy * r.axisY.y + vz * r.axisZ.y + oy),
            RoundToFloat(vx * r.axisX.z + vy * r.axisY.z + vz * r.axisZ.z + oz)};
}

template <typename T>
void Compose(const Transform3d& self, const T& other, Transform34f& out) {
    const Basis3d& r = self.axes;
    const Vector3d& t = self.translation;
    // Filled completely before out is written, so out may be the same object as other.
    Transform34f result;
    result.axes.axisX = ComposedAxis(r, other.axes.axisX, 0.0, 0.0, 0.0);
    result.axes.axisY = ComposedAxis(r, other.axes.axisY, 0.0, 0.0, 0.0);
    result.axes.axisZ = ComposedAxis(r, other.axes.axisZ, 0.0, 0.0, 0.0);
    // Only the translation takes the offset, as axes are directions: with axes twice the identity
    // and t.x = 1, an other.translation.x of 3 gives 2 * 3 + 1 = 7.
    result.translation = ComposedAxis(r, other.translation, t.x, t.y, t.z);
    out = result;
}

}  // namespace

void Transform3d::SetInverse(const Transform3d& other) {
    const Vector3d t = other.translation;
    axes.SetInverseOfAxes(other.axes.axisX, other.axes.axisY, other.axes.axisZ);
    Vector3d rt;
    // Uses the axes just inverted, so it must follow the line above: axes of twice the identity
    // with T = (4, 0, 0) invert to 0.5 and (-2, 0, 0).
    axes.MultiplyVector(t, rt);
    rt.Negate(translation);
}

void Transform3d::SetInverseOfFloat(const Transform34f& other) {
    // Widening floats to doubles is exact, so the input loses nothing before the inversion.
    Transform3d wide;
    wide.FromFloat(other);
    SetInverse(wide);
}

void Transform3d::StoreMatrix4f(Matrix4f& out) const {
    const Vector3d* rows[4] = {&axes.axisX, &axes.axisY, &axes.axisZ, &translation};
    for (int i = 0; i < 4; ++i) {
        out.m[i][0] = RoundToFloat(rows[i]->x);
        out.m[i][1] = RoundToFloat(rows[i]->y);
        out.m[i][2] = RoundToFloat(rows[i]->z);
        // The 1 lets a row vector (p, 1) times the matrix pick up T.
        out.m[i][3] = i == 3 ? 1.0f : 0.0f;
    }
}

void Transform3d::ToMatrix4f(Matrix4f& out) const {
    out.SetColumn(0, axes.axisX);
    out.SetColumn(1, axes.axisY);
    out.SetColumn(2, axes.axisZ);
    out.SetColumn(3, translation);
}

void Transform3d::ComposeToFloat(const Transform3d& other, Transform34f& out) const {
    Compose(*this, other, out);
}

void Transform3d::MulFloat(const Transform34f& other, Transform34f& out) const {
    Compose(*this, other, out);
}

}  // namespace geometry
