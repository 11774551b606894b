// The conversion rules between rotation quaternions {x, y, z, w} and axis
// sets, shared by the single- and double-precision quaternions.
//
// The axes produced from a quaternion are the transpose of the usual
// column form (the quaternion (0, 0, sin a/2, cos a/2) gives the rotation by
// -a); converting axes back gives the same quaternion, so the two directions
// agree with each other.
#pragma once

#include "geometry/basis3d.h"
#include "geometry/geometry_namespace.h"

namespace geometry {

struct QuaternionValues {
    double x, y, z, w;
};

// Axes m0..m8 = X.x, X.y, X.z, Y.x, ... Y.z, Z.x ... Z.z.
QuaternionValues QuaternionFromAxes(const double m[9]);
// Each product and each element passes through a float.
void AxesFromQuaternion(const QuaternionValues& q, Basis3d& out);

}  // namespace geometry
