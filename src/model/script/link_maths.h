// The rotation arithmetic of the link natives. Axes are the images of the
// unit axes (the columns of the rotation matrix); quaternions are
// {x, y, z, w} in the same sense, so a quaternion and the axes it gives
// rotate alike.
#pragma once

#include <cstdint>

#include "geometry/basis3d.h"
#include "geometry/quaternion_axes.h"
#include "geometry/transform3d.h"
#include "model/data/skeleton_view.h"
#include "model/model_namespace.h"
#include "runtime/base/mt_random.h"

namespace model {

// The rotation by angle (radians) about the axis, normalised; false, with
// out unchanged, for a zero or non-finite axis.
bool AxisAngleRotation(double angle, const Vector3d& axis, Basis3d& out);
// Each of the axes turned by the rotation.
Basis3d RotatedAxes(const Basis3d& rotation, const Basis3d& axes);
QuaternionValues QuaternionOfAxes(const Basis3d& axes);
// The rotation of the quaternion, normalised first; false, with out
// unchanged, for a zero or non-finite quaternion.
bool AxesOfQuaternion(const QuaternionValues& q, Basis3d& out);
// A uniform angle in [0, 2 pi) from one draw.
double RandomTurn(MtRandom& random);
// The joint's rest transform composed with those of its ancestors: its rest
// pose in model space (identity for a joint the skeleton lacks).
Transform3d RestPoseInModel(const SkeletonView& skeleton, int32_t joint);

}  // namespace model
