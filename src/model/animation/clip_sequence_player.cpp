/*
 * Moves one layer's clock along a list of clip slots and weight keys, and turns that clock into
 * joint transforms, weights and event hits. Advance cuts a step into passes at key and span
 * boundaries; SetTime then looks up the slots for the new span and binds them to the two samplers.
 * Begin has to run before SampleJoint, since it works out the weight between the slots, and End
 * closes the same samplers. Play, Queue and FadeOut edit a running sequence in place and then call
 * SetTime, which finds each slot's sampler again through the pointer kept in the slot.
 */
#include "model/animation/clip_sequence_player.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "model/animation/clip_matrix_joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

namespace {

Transform3d Identity() {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

// What a pass of Advance may change besides the clock; a pass that moves
// the clock by nothing and changes none of it would repeat for ever.
struct PassState {
    double clock;
    float spanStart, spanEnd, t0, t1;
    int32_t slotA, slotB;

    bool operator==(const PassState&) const = default;
};

// The sampler's root motion up to now (TakeRootMotion), as the transform
// that re-bases a fresh reference so the root continues without a jump:
// the inverse of the new reference after the old one.
Transform3d CarryRootMotion(ClipJointSampler& sampler) {
    // The old reference has to be copied first: it is read again after TakeRootMotion, and the
    // carry is the difference between the two.
    const Transform3d old = sampler.Reference();
    sampler.TakeRootMotion();
    Transform3d carry = old;
    Transform3d inverse;
    inverse.SetInverse(sampler.Reference());
    inverse.ApplyTo(carry);
    return carry;
}

// A slot's sampler pointer names a sampler owned by one player. Copied sequences are cleared so
// that SetTime binds their slots afresh instead of following another player's pointer.
void ClearSamplers(ClipSequence& sequence) {
    for (ClipSlot& s : sequence.slots) s.sampler = nullptr;
}

}  // namespace

ClipSequencePlayer::ClipSequencePlayer(SkeletonEvaluator* owner)
    : JointSampler(owner),
      samplerA_(new ClipJointSampler(owner)),
      samplerB_(new ClipJointSampler(owner)),
      bufferA_(ClipSlot().adjust),
      bufferB_(ClipSlot().adjust),
      pose_(owner) {}

ClipSequencePlayer::~ClipSequencePlayer() {
    delete samplerA_;
    delete samplerB_;
}

bool ClipSequencePlayer::IsReady() {
    return (state_ & kPlayerActive) != 0;
}

// Sets up the samplers, then the weight of slot B from how far the clock is through the overlap.
// With B starting at 8, A ending at 10 and the clock at 9, g is 0.5: the smooth curve gives 0.5,
// the curve out of a frozen pose gives 1 - 0.125 = 0.875.
void ClipSequencePlayer::Begin(const Transform3d* root) {
    if ((state_ & kPlayerActive) == 0) return;
    const ClipSlot* a = SlotA();
    const ClipSlot* b = SlotB();
    if (a != nullptr) samplerA_->Begin(root);
    if (b != nullptr) samplerB_->Begin(root);
    if ((a != nullptr && a->pose != 0) || (b != nullptr && b->pose != 0)) pose_.Begin(root);
    blend_ = 0.0;
    if (a != nullptr && b != nullptr && b->start < clock_) {
        double g = (clock_ - b->start) / (double(a->end) - b->start);
        // If A ends exactly where B starts, the division gives infinity and g becomes 1; if A ends
        // earlier, g is negative and becomes 0.
        g = g > 0.0 ? std::min(g, 1.0) : 0.0;  // also for a slot pair without overlap
        // Out of a frozen pose the new slot takes over faster.
        blend_ = a->pose != 0 ? 1.0 - (1.0 - g) * (1.0 - g) * (1.0 - g) : g * g * (3.0 - 2.0 * g);
    }
}

void ClipSequencePlayer::End() {
    if ((state_ & kPlayerActive) == 0) return;
    const ClipSlot* a = SlotA();
    const ClipSlot* b = SlotB();
    if (a != nullptr) samplerA_->End();
    if (b != nullptr) samplerB_->End();
    if ((a != nullptr && a->pose != 0) || (b != nullptr && b->pose != 0)) pose_.End();
}

void ClipSequencePlayer::SampleSlot(const ClipSlot* slot, ClipJointSampler* sampler, int joint,
                                    Transform3d* joints, Transform3d* out) {
    if (slot != nullptr && slot->pose != 0)
        pose_.SampleJoint(joint, joints, out);
    else
        sampler->SampleJoint(joint, joints, out);
}

void ClipSequencePlayer::SampleJoint(int joint, Transform3d* joints, Transform3d* out) {
    // Exact comparison works here because Begin clamps g, and both curves give exactly 0 and 1 at
    // its ends. At either end the other sampler is not asked at all.
    if (blend_ == 0.0) {
        SampleSlot(SlotA(), samplerA_, joint, joints, out);
    } else if (blend_ == 1.0) {
        SampleSlot(SlotB(), samplerB_, joint, joints, out);
    } else {
        // The incoming value of out is an input too, such as the rest transform that CapturePose
        // puts there, so both sides start from their own copy of it.
        Transform3d a = *out, b = *out;
        SampleSlot(SlotA(), samplerA_, joint, joints, &a);
        SampleSlot(SlotB(), samplerB_, joint, joints, &b);
        BlendTransforms(float(blend_), a, b, *out);
    }
}

// Counts hits for events that listen to this direction. An event at 2 is hit by a step from 1 to 2
// and marked as at the clock; the step from 2 to 3 sees the mark, does not count it again and
// clears it. An unmarked event at the starting time, as after Start, is counted when the clock
// leaves it.
void ClipSequencePlayer::OnTimeRange(double from, double to) {
    if (from == to) return;
    const bool forward = to > from;
    const uint32_t bit = forward ? kEventForward : kEventBackward;
    for (SequenceEvent& e : sequence_.events) {
        if ((e.flags & bit) == 0) continue;
        const double t = e.time;
        const bool between = forward ? (from < t && t < to) : (to < t && t < from);
        if (between || t == to || (t == from && (e.flags & kEventAtClock) == 0)) ++e.hitCount;
        // Stopping on an event counts it once: the next step starts there.
        if (t == to)
            e.flags |= kEventAtClock;
        else if (t == from)
            e.flags &= ~kEventAtClock;
    }
}

// The clock jumps back at a wrap, so an event meant for once has to move with it to stay equally
// far ahead. In a loop from 0 to 10, an event at 25 is at 15 after one wrap and at 5 after two,
// where the third cycle hits it. Repeating events stay put and are met in each cycle.
void ClipSequencePlayer::OnWrap(float delta) {
    for (SequenceEvent& e : sequence_.events)
        if ((e.flags & kEventRepeating) == 0) e.time -= delta;
}

void ClipSequencePlayer::SetSequence(const ClipSequence& sequence) {
    const String second = sequence_.secondName;
    sequence_.CopyFrom(sequence);
    sequence_.secondName = second;
    // With no sampler recorded, the next SetTime sees each of its slots as unbound and sets the
    // clip again.
    ClearSamplers(sequence_);
    state_ &= ~(kPlayerActive | kPlayerHasSequence | kPlayerHold);
    if (sequence_.slots.count > 0) state_ |= kPlayerHasSequence;
}

int ClipSequencePlayer::Start(double time) {
    if ((state_ & kPlayerHasSequence) == 0 || !std::isfinite(time)) return 0;
    clock_ = time;
    const int r = SetTime(time, 0);
    // The active flag is set whatever SetTime returned, so the caller has to look at the result to
    // learn whether a slot was found.
    state_ |= kPlayerActive;
    return r;
}

void ClipSequencePlayer::StartSequence(const ClipSequence& sequence) {
    SetSequence(sequence);
    if (sequence_.slots.count == 0) return;
    clock_ = 0.0;
    SetTime(0.0, 0);
    state_ |= kPlayerActive;
}

// Each pass moves the clock to the nearest boundary or to the end of the step, reports events,
// moves the samplers and lets SetTime change slots. For a held slot from 0 to 10 with the clock at
// 9, a step of 3 first moves 1 to the end; when SetTime finds no slot there, the clock returns to
// 0 and the remaining 2 are played from the start.
void ClipSequencePlayer::Advance(double step) {
    if ((state_ & kPlayerActive) == 0 || !std::isfinite(step)) return;
    double remaining = step;
    // Every pass ends at a key, a span end or a wrap, and the wraps are cut
    // after the first, so this only stops a sequence that misleads them.
    const int passes = 4 * (sequence_.slots.count + sequence_.keys.count) + 8 * kMaxWraps + 16;
    for (int pass = 0; remaining != 0.0 && pass < passes; ++pass) {
        const PassState before = {clock_, spanStart_, spanEnd_, ramp_.t0, ramp_.t1, slotA_, slotB_};
        const double old = clock_;
        double next = old + remaining;
        int boundary = 0;
        if (remaining > 0.0) {
            // Both comparisons are strict, so a clock already resting on the key does not stop
            // there again. The span end is tested afterwards and wins if it comes earlier.
            if (old < ramp_.t1 && ramp_.t1 < next) {
                next = ramp_.t1;
                boundary = 1;
            }
            if (next > spanEnd_) {
                // A clock already beyond the span end stays where it is; without the max a forward
                // step would move it backwards.
                next = std::max(double(spanEnd_), old);
                boundary = 1;
            }
        } else {
            if (next < ramp_.t0 && ramp_.t0 < old) {
                next = ramp_.t0;
                boundary = -1;
            }
            if (next < spanStart_) {
                next = std::min(double(spanStart_), old);
                boundary = -1;
            }
        }
        const double moved = next - old;
        clock_ = next;
        OnTimeRange(old, next);
        // The samplers move before SetTime, so the root motion that SetTime carries over includes
        // the last piece up to the boundary.
        AdvanceSlots(moved);
        const int r = boundary != 0 ? SetTime(next, boundary) : 0;
        // Without a held slot the clock rests at the boundary.
        if ((state_ & kPlayerHold) == 0 && r != 0) break;
        if (r != 0) {
            const ClipSlot* a = SlotA();
            if (a == nullptr) break;
            samplerA_->flags |= kClipLoops;
            // A failed SetTime has left the slot, span and ramp as they were, so putting the clock
            // at the other end is enough to replay the slot. The delta is positive going forward
            // and negative going backward, which shifts the one-time events the matching way.
            clock_ = r > 0 ? a->start : a->end;
            OnWrap(r > 0 ? a->end - a->start : a->start - a->end);
        }
        remaining -= moved;
        if (r != 0) CutWholeCycles(remaining);
        const PassState after = {clock_, spanStart_, spanEnd_, ramp_.t0, ramp_.t1, slotA_, slotB_};
        // A pass may move nothing and still make progress, for example by wrapping or by entering
        // the next span, so the call ends only if the compared state is unchanged as well.
        if (moved == 0.0 && after == before) break;
    }
}

// With a cycle of 2 and 101 left, 50.5 cycles exceed the limit: 49 of them, 98 in all, are dropped
// and 3 remain, which is one more wrap and a rest of 1. At least one cycle is kept, so remaining
// keeps its sign and can give the sign for OnWrap.
void ClipSequencePlayer::CutWholeCycles(double& remaining) {
    const ClipSlot* held = SlotA();
    const double cycle = held != nullptr ? double(held->end) - held->start : 0.0;
    if (!(cycle > 0.0) || std::fabs(remaining) / cycle <= kMaxWraps) return;
    // The clock ends where it would; the events that do not repeat still
    // move back by the cycles dropped.
    const double skipped = (std::floor(std::fabs(remaining) / cycle) - 1.0) * cycle;
    remaining -= std::copysign(skipped, remaining);
    OnWrap(float(std::copysign(skipped, remaining)));
}

// The paused flag is checked here and not in Advance, so a direct Advance still moves a paused
// player.
void ClipSequencePlayer::AdvanceUnlessPaused(double step) {
    if ((state_ & kPlayerPaused) == 0) Advance(step);
}

void ClipSequencePlayer::SetPaused(bool paused) {
    if (paused)
        state_ |= kPlayerPaused;
    else
        state_ &= ~kPlayerPaused;
}

int ClipSequencePlayer::SetTime(double time, int direction) {
    SequenceSpan span;
    // The span goes into a local and is checked before any member is written; this is what lets
    // Advance rely on the old slots after a failure.
    const int r = sequence_.FindSpan(time, direction, span);
    if (r != 0) return r;
    ramp_ = sequence_.RampAt(time, direction);
    ClipSlot* a = SlotAt(span.slotA);
    ClipSlot* b = SlotAt(span.slotB);
    // This has to come before the slots' sampler pointers are read: EnsureBlendSamplers deletes
    // the old samplers and repoints the slots.
    if ((a != nullptr && a->blendInputs != nullptr) || (b != nullptr && b->blendInputs != nullptr))
        EnsureBlendSamplers();

    // Slots are matched by sampler pointer and not by the old indices, because Play, Queue and
    // FadeOut may have renumbered the slots by the time they call this.
    ClipJointSampler* const boundA = a != nullptr ? a->sampler : nullptr;
    ClipJointSampler* const boundB = b != nullptr ? b->sampler : nullptr;
    ClearSamplers(sequence_);
    // A slot keeps the sampler, and so the clip state, that played it; the
    // adjust buffers go with their samplers.
    if ((boundA != nullptr && boundA == samplerB_) || (boundB != nullptr && boundB == samplerA_)) {
        std::swap(samplerA_, samplerB_);
        std::swap(slotA_, slotB_);
        std::swap(bufferA_, bufferB_);
        if (samplerA_->Adjust() != nullptr) samplerA_->SetAdjust(&bufferA_);
        if (samplerB_->Adjust() != nullptr) samplerB_->SetAdjust(&bufferB_);
    }

    // The root motion so far carries into the new slots: the root goes on
    // from where the old reference left it, turned as it was.
    const Transform3d motionA = slotA_ >= 0 ? CarryRootMotion(*samplerA_) : Identity();
    // A slot fading in on an unused sampler takes over A's motion, so both sides of the fade start
    // from the same root.
    const Transform3d motionB = slotB_ >= 0 ? CarryRootMotion(*samplerB_) : motionA;

    spanStart_ = span.start;
    spanEnd_ = span.end;
    slotA_ = span.slotA;
    slotB_ = span.slotB;
    // The weight stays at slot A until the next Begin works it out for the new pair.
    blend_ = 0.0;
    const auto place = [&](ClipSlot* slot, ClipJointSampler* sampler, ClipJointSampler* bound,
                           Transform34f& buffer, const Transform3d& motion) {
        if (slot == nullptr) return;
        // A slot already on this sampler is not bound again, which keeps its clip state; it is
        // still sought to the new time.
        if (bound != sampler) BindSlot(*slot, sampler, buffer);
        slot->sampler = sampler;
        SeekSlot(*slot, time);
        // The reference is read after the seek, so the carried motion is combined with the one
        // that belongs to the new position.
        Transform3d reference = motion;
        sampler->Reference().ApplyTo(reference);
        sampler->SetReference(reference);
    };
    place(a, samplerA_, boundA, bufferA_, motionA);
    place(b, samplerB_, boundB, bufferB_, motionB);
    // A loop is held only while it plays alone; with a second slot beside it, the clock has to run
    // on through the fade.
    if (a != nullptr && a->loop != 0 && b == nullptr)
        state_ |= kPlayerHold;
    else
        state_ &= ~kPlayerHold;
    return 0;
}

// Both replacements are allocated before either old sampler is given up. If one fails, the player
// keeps its plain samplers and the flag stays 0, so BindSlot leaves the blend matrix out and a
// later call tries again.
void ClipSequencePlayer::EnsureBlendSamplers() {
    if (blendSamplers_ != 0) return;
    auto* a = new (std::nothrow) ClipMatrixJointSampler(owner, *samplerA_);
    auto* b = new (std::nothrow) ClipMatrixJointSampler(owner, *samplerB_);
    if (a == nullptr || b == nullptr) {
        delete a;
        delete b;
        return;
    }
    for (ClipSlot& s : sequence_.slots) {
        if (s.sampler == samplerA_)
            s.sampler = a;
        else if (s.sampler == samplerB_)
            s.sampler = b;
    }
    delete samplerA_;
    delete samplerB_;
    samplerA_ = a;
    samplerB_ = b;
    blendSamplers_ = 1;
}

void ClipSequencePlayer::BindSlot(ClipSlot& slot, ClipJointSampler* sampler, Transform34f& buffer) {
    sampler->SetClip(slot.clip);
    // The sampler is given the player's own buffer, not the slot's field, since the slot array may
    // move when slots are appended.
    buffer = slot.adjust;
    sampler->SetAdjust(slot.hasAdjust != 0 ? &buffer : nullptr);
    if (slot.blendInputs != nullptr && blendSamplers_ != 0)
        static_cast<ClipMatrixJointSampler*>(sampler)->SetBlendMatrix(
            slot.blendMatrix, &slot.blendInputs[0], &slot.blendInputs[1]);
}

// Maps the clock linearly from the slot's time range to its phase range. For a slot from 2 to 6
// with phases 0.25 to 0.75, time 3 gives x = 0.125 and phase 0.375, or 0.625 in reverse. A slot
// without length stays at its first phase.
void ClipSequencePlayer::SeekSlot(const ClipSlot& slot, double time) {
    if (slot.sampler == nullptr) return;
    const double x = slot.end > slot.start
                         ? (double(slot.phaseEnd) - slot.phaseStart) * (time - slot.start) /
                               (double(slot.end) - slot.start)
                         : 0.0;
    slot.sampler->Seek(slot.reverse != 0 ? 1.0 - x - slot.phaseStart : slot.phaseStart + x);
}

void ClipSequencePlayer::AdvanceSlots(double step) {
    const ClipSlot* slots[2] = {SlotA(), SlotB()};
    ClipJointSampler* samplers[2] = {samplerA_, samplerB_};
    for (int k = 0; k < 2; ++k) {
        const ClipSlot* slot = slots[k];
        if (slot == nullptr) continue;
        if (slot->pose != 0) {
            // The pose transition counts in clock time, while the clip samplers below are moved in
            // phase: a step of 1 in a slot of length 4 with phases 0 to 1 moves them by 0.25.
            pose_.poseTime += step;
            continue;
        }
        const float length = slot->end - slot->start;
        if (length == 0.0f) continue;
        const float d = float(step) / length * (slot->phaseEnd - slot->phaseStart);
        samplers[k]->Advance(slot->reverse != 0 ? -d : d);
    }
}

void ClipSequencePlayer::Play(const ClipSequence& sequence, float delay, float fade) {
    if (!std::isfinite(delay)) delay = 0.0f;
    if (!std::isfinite(fade)) fade = 0.0f;
    if (sequence.slots.count == 0) {
        // An empty sequence is a request to fade out; if it has exactly two keys, its own length
        // replaces the fade argument.
        FadeOut(sequence.keys.count == 2 ? sequence.length : fade);
        return;
    }
    if ((state_ & kPlayerActive) == 0) {
        StartSequence(sequence);
        return;
    }
    ClipSequence next;
    // All edits go to a copy, so the caller's sequence stays as it was, and a failed copy returns
    // before the current sequence is touched.
    if (!next.CopyFrom(sequence)) return;
    ClearSamplers(next);
    state_ &= ~kPlayerHold;
    next.RemoveLeadingZeroKey(fade);
    const double at = clock_ + delay;
    // If the same clip simply carries on, a fade would blend it with itself, so the two are joined
    // without one.
    if (sequence_.CountSlotsOverlapping(at, at) <= 1 && SameClipContinues(next, sequence_)) {
        // There are only two samplers, so a new slot cannot fade in over two that already overlap.
        // Their blend is frozen into one pose slot first, and the delay is dropped because the
        // freeze happens at the present clock.
        fade = 0.0f;
    } else if (sequence_.CountSlotsOverlapping(clock_, at) > 1 && fade > 0.0f) {
        delay = 0.0f;
        TransitionToPose(fade);
    }
    sequence_.CutAt(clock_, clock_ + delay, fade);
    sequence_.RemoveTrailingZeroKey(fade);
    if (fade > 0.0f && sequence_.keys.count == 0) next.InsertKey(0, 0.0f, 0.0f);
    const bool hadSlots = sequence_.slots.count > 0;
    next.ShiftTo(float(clock_ + delay));
    sequence_.Append(next);
    // The cut may leave a first slot that starts after the clock, as when a delayed sequence is
    // all that remains; the clock then skips the gap.
    clock_ = std::max(clock_, double(sequence_.slots[0].start));
    // The old indices no longer fit the edited array, so they are forgotten if no slot is found.
    if (SetTime(clock_, hadSlots ? 1 : 0) != 0) ForgetSlots();
}

void ClipSequencePlayer::Queue(const ClipSequence& sequence, float fade) {
    if (!std::isfinite(fade)) fade = 0.0f;
    if ((state_ & kPlayerActive) == 0) {
        StartSequence(sequence);
        return;
    }
    ClipSequence next;
    if (!next.CopyFrom(sequence)) return;
    ClearSamplers(next);
    state_ &= ~kPlayerHold;
    next.RemoveLeadingZeroKey(fade);
    sequence_.TrimBefore(clock_);
    sequence_.RemoveTrailingZeroKey(fade);
    const double lastKey =
        sequence_.keys.count > 0 ? double(sequence_.keys[sequence_.keys.count - 1].time) : clock_;
    next.RemoveKeys(0, 1);
    // The new sequence starts early enough to overlap the current one by the fade: with the last
    // key at 10 and a fade of 2, ShiftTo is given 8.
    next.ShiftTo(float(lastKey - fade));
    const bool hadSlots = sequence_.slots.count > 0;
    sequence_.Append(next);
    if (SetTime(clock_, hadSlots ? 1 : 0) != 0) ForgetSlots();
}

void ClipSequencePlayer::FadeOut(float fade) {
    if (!std::isfinite(fade)) fade = 0.0f;
    if (fade == 0.0f) {
        Stop();
        return;
    }
    if ((state_ & kPlayerActive) == 0) return;
    state_ &= ~kPlayerHold;
    // Two overlapping slots become a single pose slot first, so the fade works on one slot.
    if (sequence_.CountSlotsOverlapping(clock_, clock_) > 1) TransitionToPose(fade);
    sequence_.CutAt(clock_, clock_, fade);
    if (sequence_.slots.count == 0) {
        Stop();
        return;
    }
    clock_ = std::max(clock_, double(sequence_.slots[0].start));
    if (SetTime(clock_, 1) != 0) ForgetSlots();
}

void ClipSequencePlayer::Stop() {
    if ((state_ & kPlayerActive) == 0) return;
    state_ &= ~(kPlayerActive | kPlayerHasSequence);
    samplerA_->flags = 0;
    samplerB_->flags = 0;
    sequence_.slots.clear();
    sequence_.keys.clear();
    ForgetSlots();
    // Events outlive the slots and keys. Their flags are overwritten, not added to, and from then
    // on tell only on which side of the clock they lie.
    for (SequenceEvent& e : sequence_.events)
        e.flags = e.time >= clock_ ? kEventAhead : kEventPassed;
}

void ClipSequencePlayer::TransitionToPose(float duration) {
    // The new transition is built apart from pose_, because the slots being captured may
    // themselves be reading pose_.
    PoseTransition fresh(owner);
    ClipSlot captured;
    const ClipSlot* a = SlotA();
    const ClipSlot* b = SlotB();
    // Remembers the clip slot being left, B if there is one, with both phases fixed at the
    // sampler's present time. If A is already a pose, the record stays a default slot.
    if (a != nullptr && a->pose == 0) {
        const ClipSlot* from = b != nullptr ? b : a;
        const ClipJointSampler* sampler = b != nullptr ? samplerB_ : samplerA_;
        captured = *from;
        captured.sampler = nullptr;
        captured.phaseStart = captured.phaseEnd = float(sampler->Time());
    }
    // The capture needs the current slots, so it has to finish before the slots are cleared.
    CapturePose(fresh, duration);
    pose_.TakeFrom(fresh);
    capturedFrom_ = captured;
    sequence_.slots.clear();
    ClipSlot pose;
    pose.start = float(clock_);
    pose.end = float(clock_ + duration);
    pose.phaseStart = pose.phaseEnd = 0.0f;
    pose.pose = 1;
    sequence_.AddSlot(pose);
}

void ClipSequencePlayer::CapturePose(PoseTransition& transition, float duration) {
    const int n = owner != nullptr ? owner->JointCount() : 0;
    transition.owner = owner;
    transition.poseTime = clock_;
    transition.start = float(clock_);
    transition.end = float(clock_ + duration);
    if (n == 0 || !transition.Resize(n)) return;
    baseArray<Transform3d> scratch;
    if (scratch.Grow(n) < 0) return;
    // Fills one end of the transition. Parents must have lower indices than their children, since
    // scratch[parent] is used as already finished. The entry is stored before the parent is
    // applied, so it stays relative to the parent while scratch holds the accumulated transform.
    const auto capture = [&](bool to) {
        for (int j = 0; j < n; ++j) {
            Transform3d& t = scratch[j];
            t = owner->LocalRest(j);
            SampleJoint(j, scratch.data, &t);
            PoseEntry& entry = transition.entries[j];
            entry.state = IsJointActive(j) ? kPoseJointActive : kPoseJointInactive;
            const int parent = owner->Parent(j);
            if (parent < 0) Orthonormalize(t);
            (to ? entry.to : entry.from) = ToFloat(t);
            if (parent >= 0 && !owner->IsDetached(j)) scratch[parent].ApplyTo(t);
        }
    };
    capture(false);
    // Moves the samplers but not the clock, so the second capture shows the clips after duration
    // with the slot weight of the present clock. The root is copied out first because that capture
    // overwrites scratch.
    AdvanceSlots(duration);
    const Transform3d root = scratch[0];
    Begin(&root);
    transition.reference = root;
    transition.placement = root;
    transition.Begin(&root);
    capture(true);
}

float ClipSequencePlayer::WeightNow() const {
    return (state_ & kPlayerActive) != 0 ? ramp_.ValueAt(float(clock_)) : 0.0f;
}

float ClipSequencePlayer::MaskWeight(int joint) const {
    const ClipSlot* a = SlotA();
    const ClipSlot* b = SlotB();
    // A missing slot or mask counts as full weight. With masks 1 and 0 and a blend of 0.25 the
    // result is 0.75.
    const float maskA = a != nullptr && a->mask != nullptr ? a->mask->Weight(joint) : 1.0f;
    if (blend_ == 0.0) return maskA;
    const float maskB = b != nullptr && b->mask != nullptr ? b->mask->Weight(joint) : 1.0f;
    const float t = float(blend_);
    return (1.0f - t) * maskA + t * maskB;
}

float ClipSequencePlayer::JointWeight(int joint) const {
    return ramp_.ValueAt(float(clock_)) * MaskWeight(joint);
}

float ClipSequencePlayer::MotionWeight(int joint) const {
    if ((state_ & kPlayerActive) == 0) return 0.0f;
    const ClipSlot* a = SlotA();
    const ClipSlot* b = SlotB();
    const float ramp = ramp_.ValueAt(float(clock_));
    // Only slots marked by GetMotionDelta with flagUsed count, so a layer whose motion nobody took
    // has no motion weight.
    const bool usedA = a != nullptr && a->usedForMotion != 0;
    const bool usedB = b != nullptr && b->usedForMotion != 0;
    if (blend_ == 0.0) return usedA ? ramp : 0.0f;
    if (blend_ == 1.0) return usedB ? ramp : 0.0f;
    const float maskA = usedA ? (a->mask != nullptr ? a->mask->Weight(joint) : 1.0f) : 0.0f;
    const float maskB = usedB ? (b->mask != nullptr ? b->mask->Weight(joint) : 1.0f) : 0.0f;
    const float t = float(blend_);
    return ramp * ((1.0f - t) * maskA + t * maskB);
}

Vector3d ClipSequencePlayer::GetMotionDelta(int joint, bool flagUsed) {
    if ((state_ & kPlayerActive) == 0) return {0.0, 0.0, 0.0};
    ClipSlot* a = SlotAt(slotA_);
    ClipSlot* b = SlotAt(slotB_);
    const auto take = [&](ClipSlot* slot, const ClipJointSampler* sampler) {
        if (flagUsed && slot != nullptr) slot->usedForMotion = 1;
        return sampler->GetMotionDelta(joint);
    };
    // At either end of the blend only the slot that was read is marked as used; in between, both
    // are.
    if (blend_ == 0.0) return take(a, samplerA_);
    if (blend_ == 1.0) return take(b, samplerB_);
    const Vector3d da = take(a, samplerA_);
    const Vector3d db = take(b, samplerB_);
    const double t = blend_;
    return {da.x + (db.x - da.x) * t, da.y + (db.y - da.y) * t, da.z + (db.z - da.z) * t};
}

float ClipSequencePlayer::SlotTurn(const ClipSlot* slot) const {
    if (slot == nullptr) return 0.0f;
    // A pose slot has no turn of its own and reports that of the slot it was captured from.
    return slot->pose != 0 ? capturedFrom_.turn : slot->turn;
}

float ClipSequencePlayer::CurrentTurn() const {
    if ((state_ & kPlayerActive) == 0) return 0.0f;
    const float a = SlotTurn(SlotA());
    if (blend_ == 0.0) return a;
    const float b = SlotTurn(SlotB());
    if (blend_ == 1.0) return b;
    const float t = float(blend_);
    return (1.0f - t) * a + t * b;
}

float ClipSequencePlayer::FinalTurn() const {
    if ((state_ & kPlayerActive) == 0 || sequence_.slots.count == 0) return 0.0f;
    return sequence_.slots[sequence_.slots.count - 1].turn;
}

// With the clock at 2 and a key of value 1 at 5 the result is 3. Zero can also mean that no such
// key lies ahead.
float ClipSequencePlayer::TimeToFullWeight() const {
    if ((state_ & kPlayerActive) != 0 && ramp_.ValueAt(float(clock_)) == 1.0f) return 0.0f;
    for (const WeightKey& k : sequence_.keys)
        if (k.value == 1.0f && k.time >= clock_) return float(k.time - clock_);
    return 0.0f;
}

bool ClipSequencePlayer::IsAtEnd() const {
    if ((state_ & kPlayerActive) == 0) return false;
    if ((state_ & kPlayerHold) != 0) return true;
    // Equality can be met because Advance puts the clock on the span end itself rather than past
    // it.
    return sequence_.slots.count > 0 && clock_ == sequence_.slots[sequence_.slots.count - 1].end;
}

bool ClipSequencePlayer::IsPlaying() const {
    if ((state_ & kPlayerActive) == 0) return false;
    return (sequence_.slots.count > 0 && sequence_.slots[sequence_.slots.count - 1].end > clock_) ||
           ramp_.ValueAt(float(clock_)) > 0.0f;
}

bool ClipSequencePlayer::SlotAnimates(const ClipSlot* slot, const ClipJointSampler* sampler,
                                      int joint) const {
    // A missing slot counts as animating, so that it does not veto the other slot when
    // IsJointActive asks for both.
    if (slot == nullptr) return true;
    if (slot->pose != 0)
        return joint < 0 || joint >= pose_.entries.count ||
               pose_.entries[joint].state != kPoseJointInactive;
    return sampler->IsJointAnimated(joint);
}

bool ClipSequencePlayer::IsJointActive(int joint) const {
    if (!IsPlaying() || MaskWeight(joint) == 0.0f) return false;
    const bool a = SlotAnimates(SlotA(), samplerA_, joint);
    if (blend_ == 0.0) return a;
    const bool b = SlotAnimates(SlotB(), samplerB_, joint);
    if (blend_ == 1.0) return b;
    return a && b;
}

int ClipSequencePlayer::FindEventForward(TextRef name, uint32_t mask) const {
    if ((state_ & kPlayerActive) == 0) return -1;
    int best = -1;
    for (int i = 0; i < sequence_.events.count; ++i) {
        const SequenceEvent& e = sequence_.events[i];
        // An event exactly at the clock is found in both directions, and all bits of mask have to
        // be set. Of several events at the same time, the one with the lowest index wins.
        if (e.time < clock_ || (e.flags & mask) != mask || !e.name.Equals(name)) continue;
        if (best < 0 || e.time < sequence_.events[best].time) best = i;
    }
    return best;
}

int ClipSequencePlayer::FindEventBackward(TextRef name, uint32_t mask) const {
    if ((state_ & kPlayerActive) == 0) return -1;
    int best = -1;
    for (int i = 0; i < sequence_.events.count; ++i) {
        const SequenceEvent& e = sequence_.events[i];
        if (e.time > clock_ || (e.flags & mask) != mask || !e.name.Equals(name)) continue;
        if (best < 0 || e.time > sequence_.events[best].time) best = i;
    }
    return best;
}

}  // namespace model
