// One animation layer: plays a clip sequence through two clip samplers,
// cross-fading where two slots overlap, and answers the evaluator joint by
// joint with the blend of its two active slots. A new sequence cuts, fades,
// queues or freezes the current one into a short pose transition.
#pragma once

#include <cstdint>

#include "model/animation/clip_joint_sampler.h"
#include "model/animation/clip_sequence.h"
#include "model/animation/pose_transition.h"
#include "model/model_namespace.h"
#include "model/skeleton/joint_sampler.h"

namespace model {

// State flags of a player.
constexpr uint32_t kPlayerActive = 0x1;
constexpr uint32_t kPlayerHasSequence = 0x2;
constexpr uint32_t kPlayerPaused = 0x4;
constexpr uint32_t kPlayerHold = 0x20;  // the current slot loops

class ClipSequencePlayer : public JointSampler {
public:
    explicit ClipSequencePlayer(SkeletonEvaluator* owner);
    ~ClipSequencePlayer() override;
    ClipSequencePlayer(const ClipSequencePlayer&) = delete;
    ClipSequencePlayer& operator=(const ClipSequencePlayer&) = delete;

    // The active flag.
    bool IsReady() override;
    // The samplers and pose transition of the current slots, and the blend.
    void Begin(const Transform3d* root) override;
    void End() override;
    void SampleJoint(int joint, Transform3d* joints, Transform3d* out) override;
    // Counts the events passed between the two times.
    virtual void OnTimeRange(double from, double to);
    // Moves every event that does not repeat back by delta.
    virtual void OnWrap(float delta);

    // Copies the sequence in, keeping this player's second name; the player
    // becomes inactive.
    void SetSequence(const ClipSequence& sequence);
    // Places the clock at time and activates; without a sequence nothing
    // happens. The SetTime result.
    int Start(double time);
    // Moves the clock, crossing slot and key boundaries one pass at a time.
    // A non-finite step is ignored; a pass that changes nothing ends the
    // call, and a held slot wraps about kMaxWraps times at most (the whole
    // cycles before the last are dropped, with their events' hits).
    void Advance(double step);
    void AdvanceUnlessPaused(double step);
    void SetPaused(bool paused);

    // Places the player at a time: 0, or the direction when no slot holds it
    // (nothing changes then).
    int SetTime(double time, int direction);
    // Replaces both samplers by blend-matrix samplers, once.
    void EnsureBlendSamplers();
    void BindSlot(ClipSlot& slot, ClipJointSampler* sampler, Transform34f& buffer);
    // Seeks the slot's sampler to the phase the slot plays at time.
    void SeekSlot(const ClipSlot& slot, double time);
    void AdvanceSlots(double step);

    // Replaces the current sequence after delay, fading over fade.
    void Play(const ClipSequence& sequence, float delay, float fade);
    // Lets the current sequence finish and continues with this one.
    void Queue(const ClipSequence& sequence, float fade);
    void FadeOut(float fade);
    void Stop();
    // Freezes the current blend and glides its root for duration.
    void TransitionToPose(float duration);
    void CapturePose(PoseTransition& transition, float duration);

    // Queries: 0 or false while inactive unless said.
    float WeightNow() const;
    // Also while inactive.
    float MaskWeight(int joint) const;
    float JointWeight(int joint) const;
    float MotionWeight(int joint) const;
    Vector3d GetMotionDelta(int joint, bool flagUsed);
    float CurrentTurn() const;
    float FinalTurn() const;
    float TimeToFullWeight() const;
    bool IsAtEnd() const;
    bool IsPlaying() const;
    bool IsJointActive(int joint) const;
    int FindEventForward(TextRef name, uint32_t mask) const;
    int FindEventBackward(TextRef name, uint32_t mask) const;

    double Clock() const { return clock_; }
    void SetClock(double clock) { clock_ = clock; }
    uint32_t State() const { return state_; }
    double Blend() const { return blend_; }
    const ClipSequence& Sequence() const { return sequence_; }
    ClipSequence& Sequence() { return sequence_; }
    const WeightRamp& Ramp() const { return ramp_; }
    float SpanStart() const { return spanStart_; }
    float SpanEnd() const { return spanEnd_; }
    // The current slot and the one fading in; null when none.
    const ClipSlot* SlotA() const { return SlotAt(slotA_); }
    const ClipSlot* SlotB() const { return SlotAt(slotB_); }
    ClipJointSampler* SamplerA() { return samplerA_; }
    ClipJointSampler* SamplerB() { return samplerB_; }
    const PoseTransition& Pose() const { return pose_; }
    const ClipSlot& CapturedFrom() const { return capturedFrom_; }
    bool HasBlendSamplers() const { return blendSamplers_ != 0; }

    // Wraps one Advance of a held slot keeps at most.
    static constexpr int kMaxWraps = 16;

private:
    const ClipSlot* SlotAt(int index) const {
        return index >= 0 && index < sequence_.slots.count ? &sequence_.slots[index] : nullptr;
    }
    ClipSlot* SlotAt(int index) {
        return index >= 0 && index < sequence_.slots.count ? &sequence_.slots[index] : nullptr;
    }
    void ForgetSlots() { slotA_ = slotB_ = -1; }
    // After a wrap of the held slot: more than kMaxWraps cycles left keep
    // only the last wrap and the fraction.
    void CutWholeCycles(double& remaining);
    void SampleSlot(const ClipSlot* slot, ClipJointSampler* sampler, int joint, Transform3d* joints,
                    Transform3d* out);
    bool SlotAnimates(const ClipSlot* slot, const ClipJointSampler* sampler, int joint) const;
    float SlotTurn(const ClipSlot* slot) const;
    void StartSequence(const ClipSequence& sequence);

    double clock_ = 0.0;
    uint32_t state_ = 0;
    ClipSequence sequence_;
    ClipJointSampler* samplerA_ = nullptr;
    ClipJointSampler* samplerB_ = nullptr;
    Transform34f bufferA_;
    Transform34f bufferB_;
    PoseTransition pose_;
    ClipSlot capturedFrom_;
    uint8_t blendSamplers_ = 0;
    float spanStart_ = 0.0f;
    float spanEnd_ = 1.0f;
    // Indices into the sequence's slots, -1 when none: appending slots may
    // move the array.
    int32_t slotA_ = -1;
    int32_t slotB_ = -1;
    double blend_ = 0.0;
    WeightRamp ramp_;
};

}  // namespace model
