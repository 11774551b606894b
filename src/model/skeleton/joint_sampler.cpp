/*
 * Supplies a skeleton's rest pose as if it were a clip. Begin derives a root offset that
 * SampleJoint applies to root joints, while the other joints get parent-relative transforms for
 * the evaluator to compose. Begin must run before the joints are sampled, since the offset is
 * stale otherwise.
 */
#include "model/skeleton/joint_sampler.h"

#include "model/skeleton/skeleton_evaluator.h"

namespace model {

JointSampler::~JointSampler() = default;

bool JointSampler::IsReady() {
    return false;
}
void JointSampler::Begin(const Transform3d*) {}
void JointSampler::End() {}
void JointSampler::SampleJoint(int, Transform3d*, Transform3d*) {}
void JointSampler::AfterJoint(int, Transform3d*) {}

RestPoseSampler::RestPoseSampler(SkeletonEvaluator* owner) : JointSampler(owner) {
    reference_.SetScaledIdentity(1.0);
    placement_ = reference_;
    rootOffset_ = reference_;
}

bool RestPoseSampler::IsReady() {
    return true;
}

void RestPoseSampler::Begin(const Transform3d* root) {
    // The offset is root * reference^-1, so a root joint whose rest equals the reference lands
    // exactly on the given root.
    rootOffset_.SetInverse(reference_);
    (root != nullptr ? *root : placement_).ApplyTo(rootOffset_);
}

void RestPoseSampler::End() {
    Transform3d sample;
    SampleRoot(sample);
    Transform3d moved;
    moved.SetInverse(reference_);
    // Builds placement * reference^-1 * sample. The old reference is needed here, so it is
    // replaced only afterwards; when it already equals the sample, the placement stays put apart
    // from rounding.
    moved.ApplyTo(sample);
    placement_.ApplyTo(sample);
    SampleRoot(reference_);
    placement_ = sample;
}

void RestPoseSampler::SampleJoint(int joint, Transform3d* joints, Transform3d* out) {
    const int32_t parent = owner->Parent(joint);
    if (parent < 0) {
        *out = owner->RestTransform(joint);
        rootOffset_.ApplyTo(*out);
        return;
    }
    *out = owner->LocalRest(joint);
    // The evaluator leaves a detached joint alone, so it is placed here.
    if (owner->IsDetached(joint)) joints[parent].ApplyTo(*out);
}

void RestPoseSampler::Seek(double) {
    SampleRoot(reference_);
    placement_ = reference_;
}

void RestPoseSampler::SampleRoot(Transform3d& out) const {
    if (owner == nullptr || owner->JointCount() == 0) {
        out.SetScaledIdentity(1.0);
        return;
    }
    out = owner->Parent(0) < 0 ? owner->RestTransform(0) : owner->LocalRest(0);
}

}  // namespace model
