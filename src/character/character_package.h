// What every character of one kind shares. So far the records the animation
// requests read; the package loader fills them.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "model/animation/clip_sequence.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace script {
struct DataTable;
}

namespace model {
class ClipSequencePlayer;
}

namespace character {

// One event of one animation.
struct AnimationEventSlot {
    uint32_t mask = kEventForward | kEventRepeating;
    float phase = 0.0f;  // 0..1 of the clip
    String text;
    int32_t reserved = 0;     // copied as the hit count of sequence events
    int32_t timedEvent = -1;  // index of its timed event, -1 when none
};

inline void ReleaseArrayItem(AnimationEventSlot& slot) {
    slot.text.Release();
}

// One per model clip, in clip order.
struct PackageAnimation {
    double length = 0.0;  // animation time units per whole phase at speed 1
    TextRef name;         // the clip's name inside the model data
    float speed = 1.0f;
    float blendTime = 0.2f;
    float secondBlendTime = 0.2f;
    baseArray<AnimationEventSlot> events;
    baseArray<int32_t> rangeEvents;
    uint32_t groupMask = 0;  // bit g: member of animation group g
    int32_t diagonal = -1;
    const BlendMatrix* blendMatrix = nullptr;
    baseArray<float> directionTurns;
};

inline void ReleaseArrayItem(PackageAnimation& animation) {
    animation.events.clear();
    animation.rangeEvents.clear();
    animation.directionTurns.clear();
}

// Maps the phase of one animation group onto another's (a walk handing over
// to a run at the matching foot): key i of `from` maps to key i of `to`.
struct PhaseAlignment {
    baseArray<float> from;
    baseArray<float> to;
    int32_t firstGroup = 0;
    int32_t secondGroup = 0;
};

inline void ReleaseArrayItem(PhaseAlignment& alignment) {
    alignment.from.clear();
    alignment.to.clear();
}

// An events file a script image of the package declared.
struct EventsTable {
    String path;
    DataTable* table = nullptr;  // one use held
    DataTable* sounds = nullptr;
    int32_t image = -1;
};

inline void ReleaseArrayItem(EventsTable& table) {
    table.path.Release();
}

// Result flags of a request.
constexpr uint32_t kRequestContinue = 0x1;  // ends with "...": extend the last clip
constexpr uint32_t kRequestRepeat = 0x2;    // the last clip repeats whole cycles
constexpr uint32_t kRequestFollows = 0x4;   // begins with "...|" or "...,"

class CharacterPackage {
public:
    CharacterPackage() = default;
    CharacterPackage(const CharacterPackage&) = delete;
    CharacterPackage& operator=(const CharacterPackage&) = delete;
    ~CharacterPackage() { Destroy(); }

    void Destroy();

    // Parses a request into the sequence after its current length and ors
    // the result flags. With fades on, each clip fades in over its blend
    // time and the default fade is 0.2; with fades off both are 0.
    void ResolveAnimation(ClipSequence& sequence, uint32_t& flags, TextRef request,
                          bool fadesOn) const;
    // The phase the `to` animation takes when a layer leaves `from` at
    // phase; out stays as it is when no alignment joins their groups.
    void MapPhase(int from, int to, float phase, float& out) const;

    baseArray<const JointMask*> jointMasks;
    baseArray<PackageAnimation> animations;
    baseArray<PhaseAlignment> phaseAlignments;
    baseArray<EventsTable> eventsTables;
};

}  // namespace character
