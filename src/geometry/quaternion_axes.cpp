/*
 * Converts nine axis components to a quaternion and back. Both directions round their intermediate
 * values to float, so results depend on where each rounding stands.
 */
#include "geometry/quaternion_axes.h"

#include <cmath>

namespace geometry {

// For a rotation, d is four times the square of one component, so s is four times its magnitude
// and the other three follow by division. The identity gives d = 4, s = 4 and w = 1; a half turn
// about x gives 0 first, then d = 4 and x = 1.
QuaternionValues QuaternionFromAxes(const double m[9]) {
    // The first case whose rounded d exceeds 1 is taken; the root is taken of
    // the rounded d and rounded again.
    double d = RoundToFloat(1.0 + m[0] + m[4] + m[8]);
    if (d > 1.0) {
        const double s = 2.0 * RoundToFloat(std::sqrt(d));
        return {(m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s, s / 4.0};
    }
    d = RoundToFloat(1.0 + m[0] - m[4] - m[8]);
    if (d > 1.0) {
        const double s = 2.0 * RoundToFloat(std::sqrt(d));
        return {s / 4.0, (m[3] + m[1]) / s, (m[6] + m[2]) / s, (m[7] - m[5]) / s};
    }
    d = RoundToFloat(1.0 - m[0] + m[4] - m[8]);
    if (d > 1.0) {
        const double s = 2.0 * RoundToFloat(std::sqrt(d));
        return {(m[3] + m[1]) / s, s / 4.0, (m[7] + m[5]) / s, (m[2] - m[6]) / s};
    }
    // Needs no test: the four d values add up to 4, so when the first three are at most 1 this one
    // is at least 1, rounding aside.
    d = RoundToFloat(1.0 - m[0] - m[4] + m[8]);
    const double s = 2.0 * RoundToFloat(std::sqrt(d));
    return {(m[6] + m[2]) / s, (m[7] + m[5]) / s, s / 4.0, (m[3] - m[1]) / s};
}

// Expects a unit quaternion, as the diagonal terms rely on it.
void AxesFromQuaternion(const QuaternionValues& q, Basis3d& out) {
    const double xx = RoundToFloat(q.x * q.x), yy = RoundToFloat(q.y * q.y);
    const double zz = RoundToFloat(q.z * q.z);
    const double xy = RoundToFloat(q.x * q.y), xz = RoundToFloat(q.x * q.z);
    const double yz = RoundToFloat(q.y * q.z);
    const double xw = RoundToFloat(q.x * q.w), yw = RoundToFloat(q.y * q.w);
    const double zw = RoundToFloat(q.z * q.w);
    out.axisX = {RoundToFloat(1.0 - 2.0 * (yy + zz)), RoundToFloat(2.0 * (xy - zw)),
                 RoundToFloat(2.0 * (xz + yw))};
    out.axisY = {RoundToFloat(2.0 * (xy + zw)), RoundToFloat(1.0 - 2.0 * (xx + zz)),
                 RoundToFloat(2.0 * (yz - xw))};
    out.axisZ = {RoundToFloat(2.0 * (xz - yw)), RoundToFloat(2.0 * (yz + xw)),
                 RoundToFloat(1.0 - 2.0 * (xx + yy))};
}

}  // namespace geometry
