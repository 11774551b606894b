// The evaluator every model instance gets by default: one sampler of its own,
// evaluated in joint index order.
#pragma once

#include "model/animation/clip_joint_sampler.h"
#include "model/model_namespace.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

// Plays one clip of its skeleton through the embedded sampler; without one
// the sampler gives the rest pose.
class SimpleSkeleton : public SkeletonEvaluator {
public:
    SimpleSkeleton();
    ~SimpleSkeleton() override;

    void Step() override;
    void StepRoot() override;
    // Plays clip -1 at phase 0.
    void StopClip() override;
    // The sampler takes the clip and the phase; null when the clip does not
    // exist or its curves are not loaded (the rest pose plays).
    JointSampler* PlayClip(int clip, double phase) override;
    void AdvancePhase(double delta) override;
    void AdvanceTime(double time, double speed) override;

    ClipJointSampler& Sampler() { return sampler_; }

private:
    ClipJointSampler sampler_;
};

}  // namespace model
