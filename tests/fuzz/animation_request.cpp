// Resolves a request text against a small animation set whose lengths and
// speeds (including zero, negative and huge ones) the first bytes pick,
// twice into one sequence, then expands and reloads the events and reads
// the text as animation-row options. Every time must stay finite, every
// slot must end at or after its start, and no group may add more than 16
// inline events.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

#include "character/animation_request.h"

using namespace character;

namespace {

void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

template <typename T>
T& Append(baseArray<T>& array) {
    const int at = array.Grow(1);
    return *new (&array.data[at]) T();
}

constexpr double kLengths[] = {1.2, 0.0, 1e-30, 1e30, 0.4, 3.0};
constexpr float kSpeeds[] = {1.0f, 2.0f, 0.0f, -1.0f, 1e-3f, 1e30f};
constexpr const char* kNames[] = {"walk", "run", "turn", "idle"};

void BuildPackage(const uint8_t* header, character::CharacterPackage& package) {
    for (int i = 0; i < 4; ++i) {
        PackageAnimation& a = Append(package.animations);
        a.name = TextRef(kNames[i]);
        a.length = kLengths[header[i] % 6];
        a.speed = kSpeeds[header[4 + i] % 6];
        a.blendTime = float(header[i] % 5) * 0.1f;
        a.groupMask = uint32_t(header[4 + i] % 3);
        for (int e = 0; e < int(header[i] % 4); ++e) {
            AnimationEventSlot& slot = Append(a.events);
            slot.phase = float(e) * 0.25f;
            slot.text = String::FromCString(e % 2 == 0 ? "step" : "hit");
            slot.timedEvent = e;
        }
    }
    PhaseAlignment& align = Append(package.phaseAlignments);
    for (float v : {0.0f, 0.5f, 1.0f}) align.from.Add(v);
    for (float v : {0.0f, 0.25f, 1.0f}) align.to.Add(v);
    align.secondGroup = 1;
}

void CheckSequence(const ClipSequence& s) {
    Check(std::isfinite(s.length));
    int inlineEvents = 0;
    for (const ClipSlot& slot : s.slots) {
        Check(std::isfinite(slot.start) && std::isfinite(slot.end));
        Check(slot.end >= slot.start);
    }
    for (const WeightKey& key : s.keys) Check(std::isfinite(key.time));
    for (const SequenceEvent& event : s.events) {
        Check(std::isfinite(event.time));
        if (event.key == -1) ++inlineEvents;
    }
    Check(inlineEvents <= 16 * s.slots.count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 9;
    if (size < kHeader || size > 4096) return 0;
    character::CharacterPackage package;
    BuildPackage(data, package);
    const TextRef request(reinterpret_cast<const char*>(data + kHeader), int32_t(size - kHeader));
    const bool fades = (data[8] & 1) != 0;

    ClipSequence s;
    uint32_t flags = 0;
    package.ResolveAnimation(s, flags, request, fades);
    CheckSequence(s);
    package.ResolveAnimation(s, flags, request, !fades);
    CheckSequence(s);
    Check(flags <= 7);
    ExpandEvents(package, s);
    CheckSequence(s);
    ReloadEventsOfKey(package, s, 1);
    CheckSequence(s);

    float out = 0.5f;
    package.MapPhase(0, 1, float(size) * 0.37f, out);
    Check(std::isfinite(out));
    PackageAnimation options;
    ParseAnimationOptions(request, options);
    Check(std::isfinite(options.blendTime) && std::isfinite(options.speed));
    return 0;
}
