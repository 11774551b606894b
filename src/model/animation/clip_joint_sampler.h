// One clip of the owner's skeleton played as a joint sampler: the clip phase
// (wrapped or clamped), the curves decoded at it, and the root joint's motion
// carried from frame to frame so a walking clip moves the model.
#pragma once

#include <cstdint>

#include "geometry/transform34f.h"
#include "model/clip/curve_cursor.h"
#include "model/data/skeleton_view.h"
#include "model/model_namespace.h"
#include "model/skeleton/joint_sampler.h"
#include "runtime/content/model_data.h"

namespace model {

// Flag bits of a clip sampler.
constexpr uint32_t kClipStarted = 0x1;  // the reference sample is valid
constexpr uint32_t kClipSet = 0x2;
constexpr uint32_t kClipLoops = 0x8;
constexpr uint32_t kClipJointMap = 0x10;

// Operations after the base ones are in slot order.
class ClipJointSampler : public JointSampler {
public:
    explicit ClipJointSampler(SkeletonEvaluator* owner);
    ~ClipJointSampler() override;
    ClipJointSampler(const ClipJointSampler&) = delete;
    ClipJointSampler& operator=(const ClipJointSampler&) = delete;

    bool IsReady() override;
    // Root offset = (root, or the placement without one) after the inverse
    // of the reference sample; then Refresh.
    void Begin(const Transform3d* root) override;
    // Root-motion step: the placement follows the root from the reference
    // to the new sample, which becomes the reference.
    void End() override;
    void SampleJoint(int joint, Transform3d* joints, Transform3d* out) override;

    // A clip outside the skeleton's table or without loaded curves clears
    // the sampler. The started bit is kept.
    virtual void SetClip(int clip);
    // Forgets the clip; the loop bit stays.
    virtual void Clear();
    // Every stretch of time Advance passes, in order.
    virtual void OnTimeRange(double from, double to);
    // A looping clip wrapped: +1 past the end, -1 past the start.
    virtual void OnWrap(int direction);
    // The joint's clip transform relative to its parent (or, for a root
    // joint, in clip root space); parentOverride becomes the parent a
    // detached joint is placed under, else -1.
    virtual void SampleTrack(int joint, Transform3d& out, int& parentOverride);
    // The cursor follows the time.
    virtual void Refresh();

    // Starts play at a phase: the reference and the placement become the
    // root's sample there.
    void Seek(double phase);
    // Moves the phase; does nothing before Seek. A non-finite delta is
    // ignored, and one of more than kMaxWraps wraps keeps its last wrap and
    // fraction (the motion of whole cycles before it is dropped).
    void Advance(double delta);
    // Advance by time / clip length x speed once started.
    void AdvanceTime(double time, double speed);
    // Joint 0's clip transform (the plain track, adjusted).
    Transform3d SampleRoot();
    // The root's motion since the last step, as the transform from the new
    // reference back to the old one.
    Transform3d TakeRootMotion();
    bool IsJointAnimated(int joint) const {
        if ((flags & kClipSet) == 0) return false;
        if ((flags & kClipJointMap) == 0) return true;
        if (record_ == nullptr) return false;
        const int32_t* track = RecordAt(record_->jointMap, joint);
        return track != nullptr && *track != -1;
    }
    // Whether IsJointAnimated answers true for every joint (a clip without
    // a joint map).
    bool AnimatesEveryJoint() const { return (flags & (kClipSet | kClipJointMap)) == kClipSet; }
    // -1 without a clip.
    int TrackOf(int joint) const;
    // Always zero: callers rely on it.
    Vector3d GetMotionDelta(int joint) const;

    int Clip() const { return clip_; }
    double Length() const { return length_; }
    double Time() const { return time_; }
    void SetTime(double time) { time_ = time; }
    const Transform3d& Reference() const { return reference_; }
    // A player carries root motion across a slot change through it.
    void SetReference(const Transform3d& reference) { reference_ = reference; }
    const Transform3d& Placement() const { return placement_; }
    const Transform3d& RootOffset() const { return rootOffset_; }
    // Applied to joint 0's clip transform; null for none. Not owned.
    void SetAdjust(const Transform34f* adjust) { adjust_ = adjust; }
    const Transform34f* Adjust() const { return adjust_; }
    const ClipRecord* Record() const { return record_; }
    const CurveCursor& Cursor() const { return cursor_; }

    // Wraps one Advance keeps at most.
    static constexpr int kMaxWraps = 16;

protected:
    // The rest pose of a joint, as SampleTrack gives it.
    void RestPose(int joint, Transform3d& out, int& parentOverride) const;
    void ApplyAdjust(Transform3d& t) const;

    int32_t clip_ = -1;
    double length_ = 0.0;
    double time_ = 0.0;
    Transform3d reference_;
    Transform3d placement_;
    Transform3d rootOffset_;
    const Transform34f* adjust_ = nullptr;
    const ClipRecord* record_ = nullptr;
    CurveCursor cursor_;
};

}  // namespace model
