// The ragdoll hand-over: when a character's body goes over to physics, each
// body takes the linear velocity its joint had in the animation, measured
// from two captures of the playing layer 0.01 s apart, so the ragdoll goes
// on with the motion instead of starting from rest.
#pragma once

#include "character/character_namespace.h"
#include "geometry/transform3d.h"
#include "model/animation/pose_transition.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/base_array.h"

namespace geometry {
struct ModelBody;
}  // namespace geometry

namespace character {

constexpr float kHandOverStep = 0.01f;
constexpr float kHandOverVelocityFactor = 100.0f;  // 1 / kHandOverStep

// The absolute poses of both captured instants, joint by joint in skeleton
// order: a root keeps its captured transform; a child is composed with its
// parent's absolute pose of the same instant unless it is detached. False
// (both empty) when the capture does not cover the skeleton's joints or
// memory runs out.
bool AbsoluteCapturedPoses(const PoseTransition& sample, const SkeletonEvaluator& skeleton,
                           baseArray<Transform3d>& first, baseArray<Transform3d>& second);

// The velocity of a joint between the two poses, in single precision:
// (second - first) x 100.
Vector3f HandOverVelocity(const Transform3d& first, const Transform3d& second);

// Gives every body with an ODE body and a joint of the poses its joint's
// velocity; a body whose velocity is not finite is left alone.
void SetHandOverVelocities(const baseArray<geometry::ModelBody*>& bodies,
                           const baseArray<Transform3d>& first,
                           const baseArray<Transform3d>& second);

}  // namespace character
