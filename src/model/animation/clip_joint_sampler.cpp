/*
 * Plays one clip by phase and keeps the root joint's motion continuous across frames and loop
 * wraps. Seek fixes the starting phase and makes the root's sample there both reference and
 * placement; Advance then moves the phase and re-bases the reference at each wrap. End turns the
 * step from reference to new sample into placement, and Begin derives the root offset that
 * SampleJoint puts in front of parentless joints. The phase and the decoding cursor are separate
 * state, so Refresh has to run after a phase change and before sampling.
 */
#include "model/animation/clip_joint_sampler.h"

#include <cmath>

#include "model/clip/animation_clip.h"
#include "model/data/skeleton_view.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

namespace {

Transform3d Identity() {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

// a after the inverse of b after c: a b^-1 c.
Transform3d ComposeThroughInverse(const Transform3d& a, const Transform3d& b,
                                  const Transform3d& c) {
    // Applied right to left onto c. When b equals c the two cancel and the result is a.
    Transform3d out = c;
    Transform3d inverse;
    inverse.SetInverse(b);
    inverse.ApplyTo(out);
    a.ApplyTo(out);
    return out;
}

}  // namespace

ClipJointSampler::ClipJointSampler(SkeletonEvaluator* owner)
    : JointSampler(owner),
      reference_(Identity()),
      placement_(Identity()),
      rootOffset_(Identity()) {}

ClipJointSampler::~ClipJointSampler() = default;

bool ClipJointSampler::IsReady() {
    return true;
}

void ClipJointSampler::Begin(const Transform3d* root) {
    // Cancelling the reference puts a root joint that still samples at the reference exactly on
    // the given root; only movement since then shows on top.
    rootOffset_.SetInverse(reference_);
    (root != nullptr ? *root : placement_).ApplyTo(rootOffset_);
    Refresh();
}

void ClipJointSampler::End() {
    Refresh();
    const Transform3d sample = SampleRoot();
    // The placement has to be computed before the reference is overwritten, because the step is
    // measured from the old one.
    placement_ = ComposeThroughInverse(placement_, reference_, sample);
    reference_ = sample;
}

void ClipJointSampler::SampleJoint(int joint, Transform3d* joints, Transform3d* out) {
    int parentOverride = -1;
    SampleTrack(joint, *out, parentOverride);
    // SampleRoot applies the same adjust, so it is already part of the reference and cancels in
    // the root offset.
    if (adjust_ != nullptr && joint == 0) ApplyAdjust(*out);
    if (parentOverride >= 0) {
        joints[parentOverride].ApplyTo(*out);
    } else if (owner->Parent(joint) < 0) {
        // Joints with a parent that are not detached skip both branches and stay relative to that
        // parent.
        rootOffset_.ApplyTo(*out);
    }
}

void ClipJointSampler::SetClip(int clip) {
    const SkeletonData* skeleton = owner != nullptr ? owner->Skeleton() : nullptr;
    const AnimationClip source(skeleton, clip);
    const CurveBlock* curves = source.Curves();
    if (curves == nullptr ||
        !cursor_.Init(curves, source.ReferenceTable(), source.ReferencePairs())) {
        Clear();
        return;
    }
    // Members change only once the cursor has accepted the curves. Phase, reference and placement
    // are untouched, so a started sampler plays the new clip on from the same phase.
    record_ = source.Record();
    clip_ = clip;
    length_ = record_->length;
    flags &= ~(kClipLoops | kClipJointMap);
    if (record_->loop != 0) flags |= kClipLoops;
    if (record_->jointMap.count > 0) flags |= kClipJointMap;
    flags |= kClipSet;
}

void ClipJointSampler::Clear() {
    flags &= ~(kClipStarted | kClipSet | kClipJointMap);
    record_ = nullptr;
    clip_ = -1;
}

void ClipJointSampler::OnTimeRange(double, double) {}
void ClipJointSampler::OnWrap(int) {}

void ClipJointSampler::SampleTrack(int joint, Transform3d& out, int& parentOverride) {
    parentOverride = -1;
    const int track = TrackOf(joint);
    if (track < 0 || track >= cursor_.TrackCount() || owner == nullptr || joint < 0 ||
        joint >= owner->JointCount()) {
        // Joints the clip has no track for, including those mapped to -1, fall back to the
        // skeleton's rest pose.
        RestPose(joint, out, parentOverride);
        return;
    }
    Vector3f position = {0.0f, 0.0f, 0.0f};
    Quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    cursor_.GetPosition(track, position);
    cursor_.GetRotation(track, rotation);
    rotation.ToMatrix(out.axes);
    out.translation.SetFromFloat(position);
    if (owner->IsDetached(joint)) parentOverride = owner->Parent(joint);
}

void ClipJointSampler::Refresh() {
    if ((flags & kClipSet) == 0) return;
    cursor_.time = time_;
    cursor_.Update();
}

void ClipJointSampler::Seek(double phase) {
    if (!std::isfinite(phase)) phase = 0.0;
    if ((flags & kClipSet) != 0) {
        // Looping phases wrap into 0 to 1: 1.25 becomes 0.25 and -0.25 becomes 0.75.
        time_ = (flags & kClipLoops) != 0 ? phase - std::floor(phase) : phase;
        Refresh();
        reference_ = SampleRoot();
        placement_ = reference_;
        flags |= kClipStarted;
        return;
    }
    // Without a clip this samples the rest pose, and the started bit is not set here.
    reference_ = SampleRoot();
    placement_ = reference_;
}

void ClipJointSampler::Advance(double delta) {
    if ((flags & kClipStarted) == 0 || !std::isfinite(delta)) return;
    const bool loops = (flags & kClipLoops) != 0;
    // Whole cycles before the last wrap change neither the phase nor, once
    // re-based, the reference: only their root motion is dropped.
    if (loops && std::fabs(delta) > kMaxWraps) {
        const double whole = std::floor(std::fabs(delta));
        // With the limit at 16, a delta of 20.25 becomes 1.25, and -20.25 becomes -1.25.
        delta = std::copysign(std::fabs(delta) - (whole - 1.0), delta);
    }
    double remaining = delta;
    // Each pass but the last wraps once; the cut above bounds the wraps.
    for (int pass = 0; remaining != 0.0 && pass < kMaxWraps + 4; ++pass) {
        const double old = time_;
        const double t = old + remaining;
        int boundary = 0;
        if (t > 1.0) {
            time_ = 1.0;
            boundary = 1;
            // From phase 0.9 a delta of 0.3 uses 0.1 to reach the end and leaves 0.2 for the next
            // pass, which starts at 0.
            remaining -= 1.0 - old;
        } else if (t < 0.0) {
            time_ = 0.0;
            boundary = -1;
            remaining = t;
        } else {
            time_ = t;
            remaining = 0.0;
        }
        OnTimeRange(old, time_);
        // A clip that does not loop stops at the boundary and drops the remainder.
        if (!loops || boundary == 0) break;
        // The end pose must be sampled before the phase jumps. With the root travelling from 0 to
        // 1 and a reference of 0.8, the re-based reference is -0.2, so a later sample at 0.3 still
        // yields a step of 0.5.
        Refresh();
        const Transform3d endSample = SampleRoot();
        time_ = boundary > 0 ? 0.0 : 1.0;
        OnWrap(boundary);
        Refresh();
        const Transform3d startSample = SampleRoot();
        // The root continues from where the clip left it, without a jump.
        reference_ = ComposeThroughInverse(startSample, endSample, reference_);
    }
}

void ClipJointSampler::AdvanceTime(double time, double speed) {
    if ((flags & kClipStarted) == 0 || length_ == 0.0) return;
    // A length of 2 with time 0.5 and speed 2 moves the phase by 0.5; a negative speed plays
    // backwards.
    Advance(time / length_ * speed);
}

Transform3d ClipJointSampler::SampleRoot() {
    Transform3d out = Identity();
    if (owner == nullptr || owner->JointCount() == 0) return out;
    int parentOverride = -1;
    // The qualified call bypasses overrides of SampleTrack, so root motion comes from this class's
    // own track decoding.
    ClipJointSampler::SampleTrack(0, out, parentOverride);
    if (adjust_ != nullptr) ApplyAdjust(out);
    return out;
}

Transform3d ClipJointSampler::TakeRootMotion() {
    // End replaces the reference, so the old one is copied first. A root moving from 1.0 to 1.5
    // gives a motion of -0.5. The placement advances as well.
    const Transform3d old = reference_;
    End();
    Transform3d motion;
    motion.SetInverse(reference_);
    old.ApplyTo(motion);
    return motion;
}

int ClipJointSampler::TrackOf(int joint) const {
    if ((flags & kClipSet) == 0 || record_ == nullptr) return -1;
    // Without a joint map, tracks are numbered like the joints.
    if ((flags & kClipJointMap) == 0) return joint;
    const int32_t* track = RecordAt(record_->jointMap, joint);
    return track != nullptr ? *track : -1;
}

Vector3d ClipJointSampler::GetMotionDelta(int) const {
    return {0.0, 0.0, 0.0};
}

void ClipJointSampler::RestPose(int joint, Transform3d& out, int& parentOverride) const {
    parentOverride = -1;
    if (owner == nullptr || joint < 0 || joint >= owner->JointCount()) {
        out = Identity();
        return;
    }
    const int32_t parent = owner->Parent(joint);
    if (parent < 0) {
        out = owner->RestTransform(joint);
        return;
    }
    out = owner->LocalRest(joint);
    if (owner->IsDetached(joint)) parentOverride = parent;
}

// The axes turn by the adjust's axes; its translation is added unturned.
void ClipJointSampler::ApplyAdjust(Transform3d& t) const {
    // Callers check that adjust_ is set. Leaving the translation unturned makes the joint rotate
    // in place instead of swinging around the origin.
    Transform3d adjust;
    adjust.FromFloat(*adjust_);
    adjust.axes.RotateVector(t.axes.axisX);
    adjust.axes.RotateVector(t.axes.axisY);
    adjust.axes.RotateVector(t.axes.axisZ);
    t.translation.Add(adjust.translation);
}

}  // namespace model
