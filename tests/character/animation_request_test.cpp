// Animation requests: the request grammar as a table of requests and the
// sequences they make, with every time worked out by numpy in float32; the
// events of slots, the phase alignment of synchronised clips against a
// running player, the lookups and the animation-row options.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../model/animation/clip_fixture.h"
#include "character/animation_request.h"
#include "model/animation/clip_sequence_player.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// A new item built in place: arrays copy items as bytes.
template <typename T>
T& Append(baseArray<T>& array) {
    const int at = array.Grow(1);
    return *new (&array.data[at]) T();
}

void AddEvent(PackageAnimation& a, const char* name, float phase, int32_t timed) {
    AnimationEventSlot& slot = Append(a.events);
    slot.mask = 3;
    slot.phase = phase;
    slot.text = String::FromCString(name);
    slot.timedEvent = timed;
}

// walk: length 1.2, blend 0.25, "step" at 0.25 and 0.75, "land" at 0;
// run: length 0.8 at speed 2, blend 0.1, group 1; turn: length 0.4, blend 1.
struct Package {
    Package() {
        PackageAnimation& walk = Append(p.animations);
        walk.name = TextRef("walk");
        walk.length = 1.2;
        walk.blendTime = 0.25f;
        walk.groupMask = 1;
        AddEvent(walk, "step", 0.25f, 0);
        AddEvent(p.animations[0], "step", 0.75f, 1);
        AddEvent(p.animations[0], "land", 0.0f, 2);
        PackageAnimation& run = Append(p.animations);
        run.name = TextRef("run");
        run.length = 0.8;
        run.speed = 2.0f;
        run.blendTime = 0.1f;
        run.groupMask = 2;
        PackageAnimation& turn = Append(p.animations);
        turn.name = TextRef("turn");
        turn.length = 0.4;
        turn.blendTime = 1.0f;
        upper = NewJointMask(TextRef("upper"), 0);
        p.jointMasks.Add(upper);
        PhaseAlignment& align = Append(p.phaseAlignments);
        for (float v : {0.0f, 0.5f, 1.0f}) align.from.Add(v);
        for (float v : {0.0f, 0.25f, 1.0f}) align.to.Add(v);
        align.firstGroup = 0;
        align.secondGroup = 1;
    }
    CharacterPackage p;
    const JointMask* upper = nullptr;  // the package's
};

std::string Seventeen() {
    std::string r = "walk";
    for (int i = 0; i < 17; ++i) r += " 0.5:e" + std::to_string(i);
    return r;
}

// Numbers as Python would print the float32 of each expression.
std::vector<double> Evaluate(const std::vector<std::string>& expressions) {
    bool ok = false;
    const std::string out = RunPython(R"(
import sys, numpy as np
f = np.float32
W = f(1.2) / f(1)
R = f(0.8) / f(2)
T = f(0.4) / f(1)
for e in sys.argv[1:]:
    for v in eval('[' + e + ']'):
        assert type(v) is np.float32 or type(v) is int, (e, type(v))
        print('%.9g' % f(v))
)",
                                      expressions, &ok);
    EXPECT_TRUE(ok) << out;
    return ReadNumbers(out);
}

std::string Slots(const ClipSequence& s) {
    std::string t;
    for (const ClipSlot& slot : s.slots)
        t += std::to_string(slot.clip) + (slot.reverse ? "r" : "") + (slot.mask ? "m" : "") + " ";
    return t;
}

}  // namespace

TEST(AnimationRequestTest, RequestTable) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const std::string seventeen = Seventeen();
    const std::string huge = "walk 1" + std::string(40, '0');
    struct Case {
        std::string request;
        bool fades;
        uint32_t flags;
        const char* slots;  // clip (r reversed, m masked) per slot
        // numpy expressions: per slot start, end, phase start, phase end;
        // the keys (time, value); the events' times; the length.
        const char* times;
        const char* keys;
        const char* events;
        const char* length;
        int eventCount = -1;  // when events are not listed
    } cases[] = {
        {"walk", true, 0, "0 ", "0, W, 0, 1", "0, 0, f(0.25), 1, W, 1", "", "W"},
        // The second fade-in: run's blend 0.1, under half of either slot.
        {"walk, run", true, 0, "0 1 ", "0, W, 0, 1, W - f(0.1), W - f(0.1) + R, 0, 1",
         "0, 0, f(0.25), 1, W - f(0.1) + R, 1", "", "W - f(0.1) + R"},
        // turn's blend 1 limited by half of its own length, then by half of turn.
        {"walk, turn", true, 0, "0 2 ", "0, W, 0, 1, W - T / f(2), W - T / f(2) + T, 0, 1",
         "0, 0, f(0.25), 1, W - T / f(2) + T, 1", "", "W - T / f(2) + T"},
        {"turn, walk", true, 0, "2 0 ", "0, T, 0, 1, T - T / f(2), T - T / f(2) + W, 0, 1",
         "0, 0, T / f(2), 1, T - T / f(2) + W, 1", "", "T - T / f(2) + W"},
        {"walk |0.5| walk |0.5|", true, 0, "0 0 ", "0, W, 0, 1, W - f(0.5), W - f(0.5) + W, 0, 1",
         "0, 0, f(0.25), 1, W - f(0.5) + W - f(0.5), 1, W - f(0.5) + W, 0", "", "W - f(0.5) + W"},
        {"walk:0.25", true, 0, "0 ", "0, W * f(0.75), f(0.25), 1",
         "0, 0, f(0.25), 1, W * f(0.75), 1", "", "W * f(0.75)"},
        {"walk>0.25", true, 0, "0 ", "0, 0, f(0.25), f(0.25)", "0, 1", "", "0"},
        {"walk:step+", true, kRequestRepeat, "0 ", "0, W * f(0.75), f(0.25), 1",
         "0, 0, f(0.25), 1, W * f(0.75), 1", "", "W * f(0.75)"},
        {"-walk 0.5:hit 0.25s:kick", true, 0, "0r ", "0, W, 0, 1", "0, 0, f(0.25), 1, W, 1",
         "f(0.5) * W, f(0.25)", "W"},
        {"walk 2", false, 0, "0 ", "0, W * f(2), 0, 2", "0, 1, W * f(2), 1", "", "W * f(2)"},
        {"walk 2s", false, 0, "0 ", "0, f(2), 0, f(2) / W", "0, 1, f(2), 1", "", "f(2)"},
        {"walk x2", false, 0, "0 ", "0, f(1.2) / f(2), 0, 1", "0, 1, f(1.2) / f(2), 1", "",
         "f(1.2) / f(2)"},
        // Speed 0 takes the animation's factor; a negative span is none.
        {"run x0", false, 0, "1 ", "0, R, 0, 1", "0, 1, R, 1", "", "R"},
        {"walk:0.5 -1", false, 0, "0 ", "0, 0, f(0.5), f(0.5)", "0, 1", "", "0"},
        {"walk, ...", true, kRequestContinue, "0 ", "0, W, 0, 1", "0, 0, f(0.25), 1, W, 1", "",
         "W"},
        {"|0.3|", true, 0, "", "", "0, 1, f(0.3), 1", "", "f(0.3)"},
        {"...|0.1|run", true, kRequestFollows, "1 ", "0, R, 0, 1", "0, 0, f(0.1), 1, R, 1", "",
         "R"},
        // The mask holds for the next group; an unknown one clears it.
        {"@upper walk, run, @lower turn", false, 0, "0m 1m 2 ",
         "0, W, 0, 1, W, W + R, 0, 1, W + R, W + R + T, 0, 1", "0, 1, W + R + T, 1", "",
         "W + R + T"},
        // Not a number: the token is a clip name, and no clip has it.
        {huge, true, 0, "", "", "", "", "0"},
        {"nope, walk", false, 0, "0 ", "0, W, 0, 1", "0, 1, W, 1", "", "W"},
        {seventeen, false, 0, "0 ", "0, W, 0, 1", "0, 1, W, 1", nullptr, "W", 16},
    };
    std::vector<std::string> expressions;
    for (const Case& c : cases) {
        expressions.push_back(c.times);
        expressions.push_back(c.keys);
        expressions.push_back(c.events != nullptr ? c.events : "");
        expressions.push_back(c.length);
    }
    const std::vector<double> numbers = Evaluate(expressions);
    size_t at = 0;
    Package pack;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ClipSequence s;
        uint32_t flags = 0;
        pack.p.ResolveAnimation(s, flags, TextRef(c.request.c_str()), c.fades);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(Slots(s), c.slots);
        std::vector<float> got;
        for (const ClipSlot& slot : s.slots)
            for (float v : {slot.start, slot.end, slot.phaseStart, slot.phaseEnd}) got.push_back(v);
        for (const WeightKey& k : s.keys)
            for (float v : {k.time, k.value}) got.push_back(v);
        const size_t timesAndKeys = got.size();
        if (c.events != nullptr)
            for (const SequenceEvent& e : s.events) got.push_back(e.time);
        else
            EXPECT_EQ(s.events.count, c.eventCount);
        got.push_back(s.length);
        // The expected numbers of this case: as many as the expressions gave.
        std::vector<float> want;
        const size_t count = got.size();
        ASSERT_LE(at + count, numbers.size());
        for (size_t i = 0; i < count; ++i) want.push_back(float(numbers[at + i]));
        at += count;
        EXPECT_EQ(got, want) << "times and keys end at " << timesAndKeys;
    }
    EXPECT_EQ(at, numbers.size());
}

TEST(AnimationRequestTest, InlineEventsOfReversedClipsFireBackwards) {
    Package pack;
    ClipSequence s;
    uint32_t flags = 0;
    pack.p.ResolveAnimation(s, flags, TextRef("walk 0.5:a, -walk 0.5:b"), false);
    ASSERT_EQ(s.events.count, 2);
    EXPECT_EQ(s.events[0].flags, kEventForward);
    EXPECT_EQ(s.events[1].flags, kEventBackward);
    EXPECT_EQ(s.events[1].key, -1);
    EXPECT_EQ(FindEventIndex(s, TextRef("b")), 1);
    EXPECT_EQ(FindEventIndex(s, TextRef("c")), -1);
}

// Occurrences of walk's events ("step" 0.25 key 0, 0.75 key 1, "land" 0
// key 2) per request: "key@phase" where the time is slot start + phase x W
// (reversed: the phase counted from the end).
TEST(AnimationRequestTest, ExpandEventsTable) {
    struct Case {
        const char* request;
        const char* events;  // key@time/W flags
    } cases[] = {
        {"walk", "0@0.25/3 1@0.75/3 2@0/3 "},
        {"walk 2", "0@0.25/3 0@1.25/3 1@0.75/3 1@1.75/3 2@0/3 2@1/3 "},
        {"walk:1 1", "0@0.25/3 1@0.75/3 2@0/3 "},
        {"-walk", "0@0.75/5 1@0.25/5 2@1/5 "},
        // A held phase puts its events at the slot start.
        {"walk>0.25", "0@0/3 "},
        {"walk:0.5 0", ""},
    };
    Package pack;
    const float w = float(1.2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ClipSequence s;
        uint32_t flags = 0;
        pack.p.ResolveAnimation(s, flags, TextRef(c.request), false);
        ExpandEvents(pack.p, s);
        std::string t;
        for (const SequenceEvent& e : s.events) {
            char text[64];
            snprintf(text, sizeof text, "%d@%g/%u ", e.key, double(e.time / w), e.flags);
            t += text;
        }
        EXPECT_EQ(t, c.events);
    }
}

TEST(AnimationRequestTest, ReloadEventsOfKeyTakesTheNewPhase) {
    Package pack;
    ClipSequence s;
    uint32_t flags = 0;
    pack.p.ResolveAnimation(s, flags, TextRef("walk"), false);
    ExpandEvents(pack.p, s);
    pack.p.animations[0].events[0].phase = 0.5f;
    ReloadEventsOfKey(pack.p, s, 0);
    ASSERT_EQ(s.events.count, 3);
    EXPECT_EQ(s.events[0].key, 1);
    EXPECT_EQ(s.events[1].key, 2);
    EXPECT_EQ(s.events[2].key, 0);
    EXPECT_EQ(s.events[2].time, 0.5f * float(1.2));
    EXPECT_EQ(s.events[2].name.View().length, 4);
}

TEST(AnimationRequestTest, MapPhaseTable) {
    Package pack;
    struct Case {
        int from, to;
        float phase, out;
    } cases[] = {
        {0, 1, 0.25f, 0.125f},  // walk (group 0) to run (group 1)
        {0, 1, 1.75f, 0.625f},  // the fractional part
        {1, 0, 0.25f, -1.0f},   // no alignment that way: untouched
        {0, 0, 0.25f, -1.0f},  {0, 7, 0.25f, -1.0f},
    };
    for (const Case& c : cases) {
        float out = -1.0f;
        pack.p.MapPhase(c.from, c.to, c.phase, out);
        EXPECT_EQ(out, c.out) << c.from << " " << c.to << " " << c.phase;
    }
}

namespace {

TrackPose Still(double) {
    return {{0.0f, 0.0f, 0.0f}, AxisAngle(0, 0, 1, 0.0)};
}

tools::ModelDesc TwoClips() {
    tools::ModelDesc m;
    m.joints = {{"hips", -1, RestAt(0, 0, 0), 0}};
    m.subElements = {"shared\\walk"};
    m.clips = {{"walk", 0, 0, 0, 1.0f, true, 0, {}}, {"run", 0, 0, 0, 1.0f, true, 0, {}}};
    return m;
}

}  // namespace

TEST(AnimationRequestTest, SyncPhaseContinuesTheRunningPhase) {
    PackedCurves curves({Still}, 9, 1.0);
    ASSERT_TRUE(curves.Valid());
    ClipRig rig(TwoClips(), curves);
    SkeletonEvaluator skeleton;
    ASSERT_TRUE(skeleton.SetSkeleton(rig.Skeleton()));
    Package pack;
    ClipSequencePlayer player(&skeleton);

    ClipSequence next;
    uint32_t flags = 0;
    pack.p.ResolveAnimation(next, flags, TextRef("run, run"), false);
    EXPECT_EQ(SyncPhase(pack.p, next, player), 0);  // inactive

    ClipSequence walking;
    ClipSlot slot;
    slot.start = 0.0f;
    slot.end = 1.0f;
    slot.clip = 0;
    walking.AddSlot(slot);
    walking.AddKey(0.0f, 1.0f);
    walking.length = 1.0f;
    player.SetSequence(walking);
    player.Start(0.0);
    player.Advance(0.25);
    player.Begin(nullptr);
    ASSERT_NE(player.SamplerA(), nullptr);
    const float running = float(player.SamplerA()->Time());

    EXPECT_EQ(SyncPhase(pack.p, next, player), 0);
    float mapped = -1.0f;
    pack.p.MapPhase(0, 1, running, mapped);
    EXPECT_EQ(next.slots[0].phaseStart, mapped);
    EXPECT_EQ(next.slots[0].phaseEnd, 1.0f + mapped);
    EXPECT_EQ(next.slots[1].phaseStart, 1.0f + mapped);

    // A clip without sync bits keeps its phases.
    ClipSequence plain;
    pack.p.ResolveAnimation(plain, flags, TextRef("turn"), false);
    EXPECT_EQ(SyncPhase(pack.p, plain, player), 0);
    EXPECT_EQ(plain.slots[0].phaseStart, 0.0f);
}

TEST(AnimationRequestTest, LookupsTable) {
    Package pack;
    struct Case {
        const char* text;
        int index;
        uint32_t mask;
    } cases[] = {{"walk", 0, 7}, {"+run", 1, 3}, {"-turn", 2, 5}, {"", -1, 7}, {"wal", -1, 7}};
    for (const Case& c : cases) {
        uint32_t mask = 0;
        EXPECT_EQ(ParseAnimationReference(TextRef(c.text), pack.p.animations, mask), c.index)
            << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
    }
    EXPECT_EQ(FindJointMask(TextRef("upper"), pack.p.jointMasks), pack.upper);
    EXPECT_EQ(FindJointMask(TextRef("lower"), pack.p.jointMasks), nullptr);
}

TEST(AnimationRequestTest, AnimationOptionsTable) {
    struct Case {
        const char* text;
        float blend, speed;
    } cases[] = {
        {"|0.3|", 0.3f, 1.0f},    {"  x1.5", 0.2f, 1.5f}, {"|0.4| x2", 0.4f, 2.0f},
        {"|0.3+|", 0.3f, 1.0f},   {"|a| x2", 0.0f, 1.0f}, {"|0.5a| x2", 0.5f, 2.0f},
        {"|| x3", 0.0f, 3.0f},    {"y x2", 0.2f, 1.0f},   {"x2 |0.1|", 0.2f, 2.0f},
        {"|0a5| x2", 0.0f, 1.0f}, {"|0.1", 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        PackageAnimation a;
        ParseAnimationOptions(TextRef(c.text), a);
        EXPECT_EQ(a.blendTime, c.blend) << c.text;
        EXPECT_EQ(a.speed, c.speed) << c.text;
    }
}
