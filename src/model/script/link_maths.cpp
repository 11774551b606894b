/*
 * Converts rotations between angle and axis, matrix axes and quaternion form, and composes a
 * joint's rest transforms along its parents. The functions share no state and work on their
 * arguments alone; RandomTurn advances the generator it is given. The two that divide by a length
 * test it first and return false without touching the output, so a caller can pass its live axes
 * as the target.
 */
#include "model/script/link_maths.h"

#include <cmath>

#include "model/instance/model_instance.h"

namespace model {

bool AxisAngleRotation(double angle, const Vector3d& axis, Basis3d& out) {
    const double length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    // Written as a negated test so that a NaN length fails too.
    if (!(length > 0.0) || !std::isfinite(length) || !std::isfinite(angle)) return false;
    out.SetAxisAngle(angle, axis.x / length, axis.y / length, axis.z / length);
    return true;
}

Basis3d RotatedAxes(const Basis3d& rotation, const Basis3d& axes) {
    Basis3d out;
    rotation.MultiplyVector(axes.axisX, out.axisX);
    rotation.MultiplyVector(axes.axisY, out.axisY);
    rotation.MultiplyVector(axes.axisZ, out.axisZ);
    return out;
}

// Expects axes of unit length at right angles. The branches choose a divisor that is not near
// zero: w for a trace above 0, otherwise the component with the largest diagonal entry. A half
// turn about x has the diagonal 1, -1, -1 and trace -1, so s = 2 * sqrt(4) = 4 and q = {1, 0, 0,
// 0}.
QuaternionValues QuaternionOfAxes(const Basis3d& axes) {
    // m[r][c]: row r of the matrix whose columns are the axes.
    const Vector3d* column[3] = {&axes.axisX, &axes.axisY, &axes.axisZ};
    double m[3][3];
    for (int c = 0; c < 3; ++c) {
        m[0][c] = column[c]->x;
        m[1][c] = column[c]->y;
        m[2][c] = column[c]->z;
    }
    const double trace = m[0][0] + m[1][1] + m[2][2];
    QuaternionValues q;
    if (trace > 0.0) {
        const double s = std::sqrt(trace + 1.0) * 2.0;
        q = {(m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, 0.25 * s};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2.0;
        q = {0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s};
    } else if (m[1][1] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2.0;
        q = {(m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s};
    } else {
        const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2.0;
        q = {(m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s, (m[1][0] - m[0][1]) / s};
    }
    return q;
}

bool AxesOfQuaternion(const QuaternionValues& q, Basis3d& out) {
    const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    const double x = q.x / length, y = q.y / length, z = q.z / length, w = q.w / length;
    out.axisX = {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + z * w), 2.0 * (x * z - y * w)};
    out.axisY = {2.0 * (x * y - z * w), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + x * w)};
    out.axisZ = {2.0 * (x * z + y * w), 2.0 * (y * z - x * w), 1.0 - 2.0 * (x * x + y * y)};
    return true;
}

double RandomTurn(MtRandom& random) {
    // One step is a full turn over 2^32, so a draw of 2147483648 gives pi.
    constexpr double kTurnPerStep = 6.283185307179586 / 4294967296.0;
    return random.Next() * kTurnPerStep;
}

Transform3d RestPoseInModel(const SkeletonView& skeleton, int32_t joint) {
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    // A parent chain never runs longer than the joints (a loop would).
    for (int32_t steps = 0; steps <= skeleton.JointCount(); ++steps) {
        const SkeletonJoint* record = skeleton.Joint(joint);
        // Past the root the parent names no joint, which ends the walk.
        if (record == nullptr) break;
        TransformFromRows(record->rest).ApplyTo(pose);
        joint = record->parent;
    }
    return pose;
}

}  // namespace model
