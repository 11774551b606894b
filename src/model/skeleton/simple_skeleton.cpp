/*
 * Forwards evaluation and clip control to the one embedded sampler, whose pose the base class
 * composes in joint index order.
 */
#include "model/skeleton/simple_skeleton.h"

namespace model {

SimpleSkeleton::SimpleSkeleton() : sampler_(this) {}

SimpleSkeleton::~SimpleSkeleton() = default;

void SimpleSkeleton::Step() {
    EvaluateInIndexOrder(sampler_);
}

void SimpleSkeleton::StepRoot() {
    EvaluateRoot(sampler_);
}

void SimpleSkeleton::StopClip() {
    PlayClip(-1, 0.0);
}

JointSampler* SimpleSkeleton::PlayClip(int clip, double phase) {
    sampler_.SetClip(clip);
    sampler_.Seek(phase);
    // Read back after SetClip, so a clip the sampler did not keep yields null.
    return sampler_.Clip() >= 0 ? &sampler_ : nullptr;
}

void SimpleSkeleton::AdvancePhase(double delta) {
    sampler_.Advance(delta);
}

void SimpleSkeleton::AdvanceTime(double time, double speed) {
    sampler_.AdvanceTime(time, speed);
}

}  // namespace model
