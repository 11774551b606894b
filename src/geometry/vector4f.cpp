/*
 * Converts a rotation between three axes and a quaternion.
 */
#include "geometry/vector4f.h"

#include "geometry/quaternion_axes.h"
#include "geometry/transform34f.h"

namespace geometry {

void Vector4f::SetFromMatrix(const Transform34f& t) {
    const Matrix3f& a = t.axes;
    // The nine values run axis by axis, X first, and the result is rounded to floats when it is
    // stored below.
    const double m[9] = {a.axisX.x, a.axisX.y, a.axisX.z, a.axisY.x, a.axisY.y,
                         a.axisY.z, a.axisZ.x, a.axisZ.y, a.axisZ.z};
    const QuaternionValues q = QuaternionFromAxes(m);
    x = RoundToFloat(q.x);
    y = RoundToFloat(q.y);
    z = RoundToFloat(q.z);
    w = RoundToFloat(q.w);
}

void Vector4f::ToMatrix(Basis3d& out) const {
    AxesFromQuaternion({x, y, z, w}, out);
}

}  // namespace geometry
