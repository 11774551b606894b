/*
 * Blends between two stored poses by the position of poseTime between start and end, while the
 * root keeps moving from wherever the caller places it. Begin works out the factor and root offset
 * that SampleJoint uses; End then adds the root's movement to placement and makes the present root
 * the new reference.
 */
#include "model/animation/pose_transition.h"

#include <algorithm>

#include "model/animation/clip_matrix_joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

namespace {

Vector3f ToFloat(const Vector3d& v) {
    return {float(v.x), float(v.y), float(v.z)};
}

Transform3d Widened(const Transform34f& t) {
    Transform3d out;
    out.FromFloat(t);
    return out;
}

}  // namespace

Transform34f ToFloat(const Transform3d& t) {
    Transform34f out;
    out.axes.axisX = ToFloat(t.axes.axisX);
    out.axes.axisY = ToFloat(t.axes.axisY);
    out.axes.axisZ = ToFloat(t.axes.axisZ);
    out.translation = ToFloat(t.translation);
    return out;
}

PoseTransition::PoseTransition(SkeletonEvaluator* owner) : JointSampler(owner) {
    reference.SetScaledIdentity(1.0);
    placement.SetScaledIdentity(1.0);
    rootOffset.SetScaledIdentity(1.0);
}

bool PoseTransition::Resize(int joints) {
    entries.clear();
    if (joints <= 0) return true;
    if (entries.Grow(joints) < 0) return false;
    for (PoseEntry& e : entries) e = PoseEntry();
    return true;
}

// Moves the entries and copies the timing and root state; owner stays that of this object.
void PoseTransition::TakeFrom(PoseTransition& other) {
    entries = static_cast<baseArray<PoseEntry>&&>(other.entries);
    start = other.start;
    end = other.end;
    poseTime = other.poseTime;
    factor = other.factor;
    reference = other.reference;
    placement = other.placement;
    rootOffset = other.rootOffset;
}

void PoseTransition::Begin(const Transform3d* root) {
    // The offset undoes the reference and applies the wanted root. With start 2, end 4 and
    // poseTime 3 the factor is 0.5; without length it is 1.
    rootOffset.SetInverse(reference);
    (root != nullptr ? *root : placement).ApplyTo(rootOffset);
    const double length = double(end) - double(start);
    factor = length > 0.0 ? std::clamp((poseTime - start) / length, 0.0, 1.0) : 1.0;
}

void PoseTransition::End() {
    // Since the reference is renewed at the end, each call adds only the movement since the
    // previous one. Joint 0 is taken as the root.
    if (entries.count == 0) return;
    Transform3d sample;
    Blended(0, sample);
    Transform3d step;
    step.SetInverse(reference);
    step.ApplyTo(sample);
    Transform3d moved = sample;
    placement.ApplyTo(moved);
    placement = moved;
    Blended(0, reference);
}

void PoseTransition::Blended(int joint, Transform3d& out) const {
    BlendTransforms(float(factor), Widened(entries[joint].from), Widened(entries[joint].to), out);
}

void PoseTransition::SampleJoint(int joint, Transform3d* joints, Transform3d* out) {
    (void)joints;
    if (joint < 0 || joint >= entries.count) {
        out->SetScaledIdentity(1.0);
        return;
    }
    const bool placed = owner == nullptr || joint >= owner->JointCount() ||
                        owner->Parent(joint) < 0 || owner->IsDetached(joint);
    // Joints that hang from a parent keep the first pose; the blend and the root offset are for
    // roots and detached joints.
    if (!placed) {
        out->FromFloat(entries[joint].from);
        return;
    }
    Blended(joint, *out);
    rootOffset.ApplyTo(*out);
}

}  // namespace model
