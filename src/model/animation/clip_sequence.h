// A clip sequence: the timeline one animation layer plays. Clip slots may
// overlap (the player cross-fades there), a weight curve fades the whole
// layer in and out, and named events fire as the clock passes them. The
// operations here are the edits the player makes when a new sequence cuts,
// queues or follows the current one.
#pragma once

#include <cstdint>

#include "geometry/transform34f.h"
#include "model/model_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace model {

class ClipJointSampler;
struct BlendMatrix;

// One float weight per joint; built by the animation request reader. A
// joint past the weights counts 1, like a slot without a mask.
struct JointMask {
    String name;
    int32_t count = 0;
    const float* weights = nullptr;

    float Weight(int joint) const {
        return joint >= 0 && joint < count && weights != nullptr ? weights[joint] : 1.0f;
    }
};

struct ClipSlot {
    float start = 0.0f;
    float end = 1.0f;
    int32_t clip = -1;
    const JointMask* mask = nullptr;  // null: weight 1 everywhere
    float phaseStart = 0.0f;
    float phaseEnd = 1.0f;
    uint8_t reverse = 0;
    uint8_t loop = 0;  // repeats while the player holds it
    int32_t sync = 0;
    uint8_t pose = 0;  // plays the player's pose transition
    uint8_t hasAdjust = 0;
    Transform34f adjust = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
    const float* blendInputs = nullptr;  // x, then y
    const BlendMatrix* blendMatrix = nullptr;
    ClipJointSampler* sampler = nullptr;  // while a player plays the slot
    float turn = 0.0f;
    uint8_t usedForMotion = 0;

    // Clip time per unit of phase.
    float Length() const { return end - start; }
};

struct WeightKey {
    float time;
    float value;
};

// y0 up to t0, y1 from t1, a smoothstep between; in single precision.
struct WeightRamp {
    float t0 = 0.0f;
    float t1 = 0.0f;
    float y0 = 0.0f;
    float y1 = 0.0f;

    float ValueAt(float t) const;
};

// Flag word of an event.
constexpr uint32_t kEventRepeating = 0x1;  // stays put when a held slot wraps
constexpr uint32_t kEventForward = 0x2;
constexpr uint32_t kEventBackward = 0x4;
constexpr uint32_t kEventPassed = 0x8;
constexpr uint32_t kEventAhead = 0x10;
constexpr uint32_t kEventAtClock = 0x20;  // the clock stopped exactly on it

struct SequenceEvent {
    uint32_t flags = kEventForward;
    float time = 0.0f;
    String name;
    int32_t hitCount = 0;
    int32_t key = -1;
};

inline void ReleaseArrayItem(SequenceEvent& event) {
    event.name.Release();
}

// Where a time falls: the stretch around it that one slot (or one overlap of
// two) covers.
struct SequenceSpan {
    float start = 0.0f;
    float end = 1.0f;
    int32_t slotA = -1;
    int32_t slotB = -1;  // fading in over slot A
};

class ClipSequence {
public:
    ClipSequence() = default;
    ClipSequence(const ClipSequence&) = delete;
    ClipSequence& operator=(const ClipSequence&) = delete;

    // Copies slots, keys, events, name and length (not the second name).
    // False, leaving this sequence empty, when memory runs out.
    bool CopyFrom(const ClipSequence& other);
    void Clear();

    // Returns 0 when a slot holds time; otherwise the direction (and span
    // keeps what it found: the lone zero-length slot at time, or nothing).
    // Forwards a slot holds [start, end), backwards (start, end].
    int FindSpan(double time, int direction, SequenceSpan& span) const;
    WeightRamp RampAt(double time, int direction) const;
    void ShiftTo(float time);
    int CountSlotsOverlapping(double a, double b) const;
    void TrimBefore(double time);
    void RemoveLeadingZeroKey(float& fade);
    void RemoveTrailingZeroKey(float& fade);
    // Fades the sequence out from b over fade, a being the clock.
    void CutAt(double a, double b, float fade);
    // Makes the last slot repeat for as long as it is held.
    void ExtendLastSlot(bool repeat);

    // Appends other's slots, keys and events; false when memory runs out.
    bool Append(const ClipSequence& other);
    bool AddSlot(const ClipSlot& slot) { return slots.Add(slot) >= 0; }
    bool AddKey(float time, float value) { return keys.Add({time, value}) >= 0; }
    bool AddEvent(const SequenceEvent& event);
    bool InsertKey(int at, float time, float value);
    void RemoveKeys(int first, int n);
    void RemoveSlots(int first, int n);
    void RemoveEvents(int first, int n);

    String name;
    float length = 0.0f;
    baseArray<ClipSlot> slots;
    baseArray<WeightKey> keys;
    baseArray<SequenceEvent> events;
    // The holding player's; SetSequence keeps it.
    String secondName;
};

// The new sequence's first slot is synchronised with, and plays the same clip
// as, the current sequence's last slot, with the same adjust transform.
bool SameClipContinues(const ClipSequence& next, const ClipSequence& current);

}  // namespace model
