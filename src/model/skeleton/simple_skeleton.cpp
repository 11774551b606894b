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

JointSampler* SimpleSkeleton::PlayClip(int, double phase) {
    sampler_.Seek(phase);
    return nullptr;
}

// Without a clip the sampler never starts, so there is no time to move.
void SimpleSkeleton::AdvancePhase(double) {}
void SimpleSkeleton::AdvanceTime(double, double) {}

}  // namespace model
