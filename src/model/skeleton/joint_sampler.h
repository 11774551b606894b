// Where joint motion comes from: the evaluator asks its sampler for one
// joint at a time and composes the answer with the joint's parent
// (skeleton_evaluator.h).
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/model_namespace.h"

namespace model {

class SkeletonEvaluator;

// The operations are in slot order; the base does nothing and is never ready.
class JointSampler {
public:
    explicit JointSampler(SkeletonEvaluator* owner = nullptr) : owner(owner) {}
    virtual ~JointSampler();
    // Whether the sampler can deliver a pose now.
    virtual bool IsReady();
    // Start of one evaluation; root is null while the evaluator has none.
    virtual void Begin(const Transform3d* root);
    // End of an evaluation that includes the root joint (root motion).
    virtual void End();
    // Writes the joint's transform into out; the joint's parent in joints is
    // already final.
    virtual void SampleJoint(int joint, Transform3d* joints, Transform3d* out);
    // Called once the joint's transform is final.
    virtual void AfterJoint(int joint, Transform3d* joints);

    SkeletonEvaluator* owner;
    uint32_t flags = 0;  // each sampler's own meaning
};

// The rest pose of the owner's skeleton, with the root bookkeeping of a clip
// player that has no clip: the rest transform of a root joint placed by the
// root offset, every other joint's rest transform relative to its parent.
// `SimpleSkeleton` plays through it until clips can be sampled.
class RestPoseSampler : public JointSampler {
public:
    explicit RestPoseSampler(SkeletonEvaluator* owner);

    bool IsReady() override;
    // Root offset = (root, or the placement without one) after the inverse
    // of the reference sample.
    void Begin(const Transform3d* root) override;
    // Root-motion step: the placement follows the reference sample to joint
    // 0's rest pose, which becomes the reference.
    void End() override;
    void SampleJoint(int joint, Transform3d* joints, Transform3d* out) override;

    // Starts play at a phase; without a clip the reference and the placement
    // become joint 0's rest pose.
    void Seek(double phase);
    // Joint 0's transform as sampled, before any root offset.
    void SampleRoot(Transform3d& out) const;

    const Transform3d& Placement() const { return placement_; }
    const Transform3d& Reference() const { return reference_; }

private:
    Transform3d reference_;
    Transform3d placement_;
    Transform3d rootOffset_;
};

}  // namespace model
