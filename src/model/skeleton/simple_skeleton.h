// The evaluator every model instance gets by default: one sampler of its own,
// evaluated in joint index order.
#pragma once

#include "model/model_namespace.h"
#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

// Until clips can be sampled its sampler gives the rest pose, and no clip
// player takes a request.
class SimpleSkeleton : public SkeletonEvaluator {
public:
    SimpleSkeleton();
    ~SimpleSkeleton() override;

    void Step() override;
    void StepRoot() override;
    // Plays clip -1 at phase 0.
    void StopClip() override;
    // The sampler takes the clip and the phase; null while no clip can play.
    JointSampler* PlayClip(int clip, double phase) override;
    void AdvancePhase(double delta) override;
    void AdvanceTime(double time, double speed) override;

    RestPoseSampler& Sampler() { return sampler_; }

private:
    RestPoseSampler sampler_;
};

}  // namespace model
