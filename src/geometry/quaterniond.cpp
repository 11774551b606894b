/*
 * Carries the double quaternion in and out of the shared conversion rules; the nine values must go
 * in axis by axis, X first, as QuaternionFromAxes indexes them.
 */
#include "geometry/quaterniond.h"

#include "geometry/quaternion_axes.h"

namespace geometry {

void Quaterniond::SetFromBasis(const Basis3d& b) {
    const double m[9] = {b.axisX.x, b.axisX.y, b.axisX.z, b.axisY.x, b.axisY.y,
                         b.axisY.z, b.axisZ.x, b.axisZ.y, b.axisZ.z};
    const QuaternionValues q = QuaternionFromAxes(m);
    x = q.x;
    y = q.y;
    z = q.z;
    w = q.w;
}

void Quaterniond::ToBasis(Basis3d& out) const {
    AxesFromQuaternion({x, y, z, w}, out);
}

}  // namespace geometry
