// A model broken into fragments: its pieces follow a break-up clip and, on
// top of it, fly as small spheres under gravity that collide with the
// scene's geometry and come to rest (ModelInstance::StartFragmentDynamics,
// ModelInstance::StepFragments).
#pragma once

#include <cstdint>

#include "geometry/vector3.h"
#include "model/animation/clip_joint_sampler.h"
#include "model/model_namespace.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/base_array.h"

namespace model {

// One flying piece: the joint it moves, the offset added to the joint's
// translation, where its centre was at the end of the last step, its
// velocity and radius, and whether it still flies.
struct Fragment {
    int32_t joint = -1;
    Vector3f offset = {0.0f, 0.0f, 0.0f};
    Vector3f lastCentre = {0.0f, 0.0f, 0.0f};
    Vector3f velocity = {0.0f, 0.0f, 0.0f};
    float radius = 0.0f;
    uint8_t active = 0;
};

// Fragments fall at this many units per second per second.
constexpr float kFragmentGravity = 6.0f;
// A fragment is this share of its attach point's radius, but never smaller
// than the floor.
constexpr float kFragmentRadiusShare = 0.3f;
constexpr float kFragmentRadiusFloor = 0.2f;

// The evaluator of a broken model: its own sampler plays the break-up clip,
// and its Step adds each fragment's offset to its joint's translation. Its
// other operations are the base's.
struct FragmentDynamics : public SkeletonEvaluator {
    FragmentDynamics();
    ~FragmentDynamics() override;

    // Begin with the root on the sampler, then every joint in index order
    // sampled and composed with its parent (unless a root or detached); the
    // first fragment of a joint adds its offset to the joint's translation;
    // then the skinning matrix.
    void Step() override;
    // The same loop without offsets and skinning: the pose of the clip
    // alone, which the fragments' centres start from.
    void EvaluateClip();
    // The first fragment of that joint; null when none.
    const Fragment* FragmentOf(int32_t joint) const;

    ClipJointSampler& Sampler() { return sampler_; }

    baseArray<Fragment> fragments;

private:
    ClipJointSampler sampler_;
};

// The radius of a fragment from its attach point's radius and the root
// scale; the floor also stands in for a radius that is not finite.
float FragmentRadius(float attachRadius, double rootScale);

}  // namespace model
