// ClipSequence: the weight ramp against numpy in float32, and the edits a
// player makes (span search, ramps, shift, trim, cut, zero keys, the
// extended last slot) as tables of sequences before and after.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "model/animation/clip_sequence.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// A slot as a test table writes it. The defaults give one full phase pass without looping, so {0,
// 1} is a complete plan.
struct SlotPlan {
    float start, end;
    float phaseStart = 0.0f, phaseEnd = 1.0f;
    int loop = 0;
};

// Adds slots, then keys, then events through the sequence's own Add calls, in list order. It
// appends and does not clear first, so callers pass a fresh sequence.
void Build(ClipSequence& s, const std::vector<SlotPlan>& slots,
           const std::vector<WeightKey>& keys = {}, const std::vector<float>& events = {}) {
    for (const SlotPlan& plan : slots) {
        ClipSlot slot;
        slot.start = plan.start;
        slot.end = plan.end;
        // The count is read before AddSlot, so slots get clips 0, 1, 2 and so on. No two slots of
        // one sequence share a clip, which SameClipContinues depends on below.
        slot.clip = int32_t(s.slots.count);
        slot.phaseStart = plan.phaseStart;
        slot.phaseEnd = plan.phaseEnd;
        slot.loop = uint8_t(plan.loop);
        s.AddSlot(slot);
    }
    for (const WeightKey& k : keys) s.AddKey(k.time, k.value);
    for (float t : events) {
        SequenceEvent e;
        e.time = t;
        e.name = String::FromCString("step");
        s.AddEvent(e);
    }
}

// Copies the keys into a vector, which also picks the overload: Text(Keys(s)) prints keys, Text(s)
// prints slots.
std::vector<WeightKey> Keys(const ClipSequence& s) {
    return std::vector<WeightKey>(s.keys.begin(), s.keys.end());
}

std::string Text(const std::vector<WeightKey>& keys) {
    std::string t;
    for (const WeightKey& k : keys) t += "(" + Number(k.time) + "," + Number(k.value) + ")";
    return t;
}

// Slots as start-end[phase start-phase end] with an L when looping.
std::string Text(const ClipSequence& s) {
    std::string t;
    // Every slot ends in a blank, with L before it when looping, so the expected strings need
    // their trailing space.
    for (const ClipSlot& slot : s.slots)
        t += Number(slot.start) + "-" + Number(slot.end) + "[" + Number(slot.phaseStart) + "-" +
             Number(slot.phaseEnd) + "]" + (slot.loop != 0 ? "L " : " ");
    return t;
}

TEST(WeightRampTest, MatchesNumpyFloat32) {
    // A fixed seed keeps the case number printed on failure meaningful from run to run.
    std::mt19937 random(123);
    std::uniform_real_distribution<float> unit(-1.0f, 3.0f);
    std::vector<WeightRamp> ramps;
    std::vector<float> times;
    std::vector<std::string> arguments;
    for (int c = 0; c < 200; ++c) {
        WeightRamp r;
        r.t0 = unit(random);
        // The added 0.01 keeps t1 above t0 even when the random length is zero, so the script
        // never divides by zero.
        r.t1 = r.t0 + std::fabs(unit(random)) + 0.01f;
        // Every seventh ramp is flat, which takes the script's y0 == y1 branch wherever t lies.
        r.y0 = c % 7 == 0 ? 0.5f : unit(random);
        r.y1 = c % 7 == 0 ? 0.5f : unit(random);
        // Random times would hardly ever hit an end exactly, so some are placed there. Where both
        // divisors match, as at 0 and 143, t0 wins.
        const float t = c % 11 == 0 ? r.t0 : c % 13 == 0 ? r.t1 : unit(random);
        ramps.push_back(r);
        times.push_back(t);
        // The order must match the t0, t1, y0, y1, t that the script unpacks from each row of
        // five.
        for (float v : {r.t0, r.t1, r.y0, r.y1, t}) arguments.push_back(Number(v));
    }
    bool ok = false;
    // The reference eases with u * u * (3 - 2u): a quarter of the way gives 0.0625 * 2.5 = 0.15625
    // of the rise. The constants are wrapped in np.float32 to keep the arithmetic in single
    // precision, and %.9g prints enough digits to restore a float exactly.
    const std::string out = RunPython(R"(
import sys, numpy as np
v = np.array(sys.argv[1:], dtype=np.float32).reshape(-1, 5)
for t0, t1, y0, y1, t in v:
    if t <= t0 or y0 == y1: y = y0
    elif t >= t1: y = y1
    else:
        u = (t - t0) / (t1 - t0)
        y = y0 + (y1 - y0) * (u * u * (np.float32(3) - np.float32(2) * u))
    print('%.9g' % y)
)",
                                      arguments, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<double> expected = ReadNumbers(out);
    // Checked before the loop, which indexes both lists by the same case number.
    ASSERT_EQ(expected.size(), ramps.size());
    for (size_t c = 0; c < ramps.size(); ++c)
        EXPECT_FLOAT_EQ(ramps[c].ValueAt(times[c]), float(expected[c])) << c;
}

// Slots 0..1 and 0.8..2 overlap; 3..4 stands alone after a gap.
TEST(ClipSequenceTest, FindSpanTable) {
    ClipSequence s;
    Build(s, {{0, 1}, {0.8f, 2}, {3, 4}});
    // Direction settles a time on a boundary: at 1.0 forward gives 1 to 2 in slot 1, backward
    // gives 0 to 1 with both slots. In the rows that find no slot, the result equals the
    // direction, the span is 0 to 1 and both slots are -1.
    struct Case {
        double time;
        int direction;
        int result;
        float start, end;
        int a, b;
    } cases[] = {
        {0.0, 1, 0, 0, 0.8f, 0, -1}, {0.5, 0, 0, 0, 0.8f, 0, -1}, {0.9, 1, 0, 0, 1, 0, 1},
        {1.0, 1, 0, 1, 2, 1, -1},    {1.0, -1, 0, 0, 1, 0, 1},    {0.0, -1, -1, 0, 1, -1, -1},
        {2.5, 1, 1, 0, 1, -1, -1},   {2.5, 0, 0, 0, 1, -1, -1},   {4.0, 1, 1, 0, 1, -1, -1},
        {4.0, -1, 0, 3, 4, 2, -1},
    };
    for (const Case& c : cases) {
        // A new span for each row, so a miss cannot pass on values left by the row before.
        SequenceSpan span;
        EXPECT_EQ(s.FindSpan(c.time, c.direction, span), c.result) << c.time << " " << c.direction;
        EXPECT_EQ(span.start, c.start) << c.time << " " << c.direction;
        EXPECT_EQ(span.end, c.end) << c.time << " " << c.direction;
        EXPECT_EQ(span.slotA, c.a) << c.time << " " << c.direction;
        EXPECT_EQ(span.slotB, c.b) << c.time << " " << c.direction;
    }

    // A slot without length is found only alone and at its time.
    ClipSequence lone;
    Build(lone, {{2, 2}});
    SequenceSpan span;
    EXPECT_EQ(lone.FindSpan(2.0, 0, span), 0);
    EXPECT_EQ(span.slotA, 0);
    EXPECT_EQ(span.start, 2.0f);
    EXPECT_EQ(span.end, 2.0f);
    EXPECT_EQ(lone.FindSpan(2.0, 1, span), 1);
    // With direction 0 a hit and a miss both return 0, so only slotA tells them apart.
    EXPECT_EQ(lone.FindSpan(2.5, 0, span), 0);
    EXPECT_EQ(span.slotA, -1);
    ClipSequence pair;
    // Both slots touch 2.0, but the one with length is chosen over the empty one.
    Build(pair, {{2, 2}, {2, 3}});
    EXPECT_EQ(pair.FindSpan(2.0, 0, span), 0);
    EXPECT_EQ(span.slotA, 1);
}

TEST(ClipSequenceTest, RampAtTable) {
    ClipSequence s;
    Build(s, {{0, 4}}, {{0, 0}, {1, 1}, {3, 1}, {4, 0}});
    // At a key the direction picks the ramp on that side: at 1.0 forward is the plateau from 1 to
    // 3, backward the rise from 0 to 1. Before the first key the first ramp is returned; past the
    // last, a ramp of zero length holding the last value.
    struct Case {
        double time;
        int direction;
        WeightRamp ramp;
    } cases[] = {
        {-1.0, 1, {0, 1, 0, 1}}, {0.0, 1, {0, 1, 0, 1}},  {1.0, 1, {1, 3, 1, 1}},
        {1.0, -1, {0, 1, 0, 1}}, {3.5, 1, {3, 4, 1, 0}},  {4.0, 1, {4, 4, 0, 0}},
        {4.0, -1, {3, 4, 1, 0}}, {9.0, -1, {4, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        const WeightRamp r = s.RampAt(c.time, c.direction);
        EXPECT_EQ(r.t0, c.ramp.t0) << c.time << " " << c.direction;
        EXPECT_EQ(r.t1, c.ramp.t1) << c.time << " " << c.direction;
        EXPECT_EQ(r.y0, c.ramp.y0) << c.time << " " << c.direction;
        EXPECT_EQ(r.y1, c.ramp.y1) << c.time << " " << c.direction;
    }
    ClipSequence one;
    // A single key yields a ramp that starts and ends at its time, so the weight is 0.5
    // everywhere, even at 0.0, before the key.
    Build(one, {{0, 1}}, {{2, 0.5f}});
    const WeightRamp r = one.RampAt(0.0, 1);
    EXPECT_EQ(r.t0, 2.0f);
    EXPECT_EQ(r.t1, 2.0f);
    EXPECT_EQ(r.ValueAt(7.0f), 0.5f);
    // Without keys the weight is 0, not 1.
    EXPECT_EQ(ClipSequence().RampAt(1.0, 1).ValueAt(1.0f), 0.0f);
}

TEST(ClipSequenceTest, ShiftOverlapAndSameClip) {
    ClipSequence s;
    Build(s, {{1, 2}, {1.5f, 3}}, {{1, 0}, {3, 1}}, {2.5f});
    // The first start moves from 1 to 4, so slots, keys and events all move by 3; the event at 2.5
    // lands on 5.5.
    s.ShiftTo(4.0f);
    EXPECT_EQ(Text(s), "4-5[0-1] 4.5-6[0-1] ");
    EXPECT_EQ(Text(Keys(s)), "(4,0)(6,1)");
    EXPECT_EQ(s.events[0].time, 5.5f);
    // Counted on the shifted slots 4 to 5 and 4.5 to 6. Both ends are inclusive: 5.0 still counts
    // the first slot, and a range ending at 4.0 already touches it.
    struct Case {
        double a, b;
        int count;
    } cases[] = {{4.7, 4.7, 2}, {4.2, 4.2, 1}, {5.0, 5.0, 2}, {6.5, 7.0, 0}, {0.0, 4.0, 1}};
    for (const Case& c : cases) EXPECT_EQ(s.CountSlotsOverlapping(c.a, c.b), c.count) << c.a;

    ClipSequence next;
    Build(next, {{0, 1}});
    // Build numbered this slot 0, while the last slot of s has clip 1.
    next.slots[0].clip = 1;
    EXPECT_FALSE(SameClipContinues(next, s));  // not synchronised
    next.slots[0].sync = 1;
    EXPECT_TRUE(SameClipContinues(next, s));
    next.slots[0].adjust.translation.x = 1.0f;
    EXPECT_FALSE(SameClipContinues(next, s));
    next.slots[0].adjust.translation.x = 0.0f;
    // Clip 0 does occur in s, but in its first slot; a match there is not enough.
    next.slots[0].clip = 0;
    EXPECT_FALSE(SameClipContinues(next, s));
}

TEST(ClipSequenceTest, TrimBeforeAndZeroKeys) {
    // Slots are dropped whole or kept whole: 1.5 leaves 1 to 2 uncut. Keys then begin at the first
    // kept slot, not at the trim time: for 2.5 that is 2, halfway down the ramp from 1 to 3, hence
    // (2,0.5). Events go by the trim time itself, so 0.5 drops the one at 0.25 although its slot
    // stays.
    struct Case {
        double time;
        const char* slots;
        const char* keys;
        int events;
    } cases[] = {
        {0.5, "0-1[0-1] 1-2[0-1] 2-3[0-1] ", "(0,0)(1,1)(3,0)", 1},
        {1.5, "1-2[0-1] 2-3[0-1] ", "(1,1)(3,0)", 1},
        {2.5, "2-3[0-1] ", "(2,0.5)(3,0)", 1},
        {3.5, "", "", 0},
    };
    for (const Case& c : cases) {
        ClipSequence s;
        Build(s, {{0, 1}, {1, 2}, {2, 3}}, {{0, 0}, {1, 1}, {3, 0}}, {0.25f, 2.75f});
        s.TrimBefore(c.time);
        EXPECT_EQ(Text(s), c.slots) << c.time;
        EXPECT_EQ(Text(Keys(s)), c.keys) << c.time;
        EXPECT_EQ(s.events.count, c.events) << c.time;
    }

    ClipSequence s;
    Build(s, {{0, 2}}, {{0, 0}, {0.25f, 1}, {1.5f, 1}, {2, 0}});
    float fade = 0.1f;
    // The fade comes back as the length of the ramp that goes with the key: 0.25 - 0 here, 2 - 1.5
    // for the trailing one.
    s.RemoveLeadingZeroKey(fade);
    EXPECT_EQ(fade, 0.25f);
    s.RemoveTrailingZeroKey(fade);
    EXPECT_EQ(fade, 0.5f);
    EXPECT_EQ(Text(Keys(s)), "(0.25,1)(1.5,1)");
    s.RemoveLeadingZeroKey(fade);  // not zero: stays
    EXPECT_EQ(s.keys.count, 2);
    EXPECT_EQ(fade, 0.5f);
}

// The cut keeps the slots at the clock, fades out from b and stops the
// events outside [a, b] from firing.
TEST(ClipSequenceTest, CutAtTable) {
    // The new end is b + fade, and the phase is carried on at the slot's own rate, even past its
    // old end. In the overlap row the end is 2.25: slot 0 reaches 2.25 / 2 = 1.125, and slot 1
    // reaches 0.75 / 3 of its 2 cycles, 0.5.
    struct Case {
        double a, b;
        float fade;
        const char* slots;
        const char* keys;
    } cases[] = {
        // Inside slot 0 alone: the phase end follows the new end.
        {0.5, 0.5, 0.25f, "0-0.75[0-0.375] ", "(0,0)(0.5,0.5)(0.75,0)"},
        // In the overlap: both slots stay and both end with the fade.
        {1.75, 1.75, 0.5f, "0-2.25[0-1.125] 1.5-2.25[0-0.5] ", "(0,0)(1,1)(1.75,1)(2.25,0)"},
        // A later cut point: the ramp value there is kept as a key.
        {2.0, 2.5, 0.5f, "1.5-3[0-1] ", "(1.5,1)(2.5,1)(3,0)"},
        // Past the end with weight left: the last slot stays as it was.
        {9.0, 9.0, 1.0f, "1.5-4.5[0-2]L ", "(1.5,1)(4.5,1)(9,1)(10,0)"},
    };
    for (const Case& c : cases) {
        ClipSequence s;
        Build(s, {{0, 2}, {1.5f, 4.5f, 0.0f, 2.0f, 1}}, {{0, 0}, {1, 1}, {4.5f, 1}},
              {0.25f, 1.0f, 3.0f});
        s.CutAt(c.a, c.b, c.fade);
        EXPECT_EQ(Text(s), c.slots) << c.a;
        EXPECT_EQ(Text(Keys(s)), c.keys) << c.a;
        for (const SequenceEvent& e : s.events) {
            // Flags are compared whole, so a stray extra bit fails too. With a = b = 0.5, the
            // event at 0.25 is passed and those at 1 and 3 are ahead.
            const uint32_t expected = e.time < c.a   ? kEventPassed
                                      : e.time > c.b ? kEventAhead
                                                     : kEventForward;
            EXPECT_EQ(e.flags, expected) << c.a << " " << e.time;
        }
    }

    // Past the end with no weight left: nothing remains.
    ClipSequence s;
    Build(s, {{0, 1}}, {{0, 1}, {1, 0}});
    s.CutAt(2.0, 2.0, 0.5f);
    EXPECT_EQ(s.slots.count, 0);
    EXPECT_EQ(s.keys.count, 0);
    // A slot without length keeps its phase instead of dividing by zero.
    ClipSequence lone;
    // The slot grows from no length to 0.5, the fade, while its phase stays at 0.5.
    Build(lone, {{1, 1, 0.5f, 0.5f}}, {{1, 1}});
    lone.CutAt(1.0, 1.0, 0.5f);
    EXPECT_EQ(Text(lone), "1-1.5[0.5-0.5] ");
}

TEST(ClipSequenceTest, ExtendLastSlotTable) {
    // In each row the last key ends up at the end of the last slot. The partial cycle runs 0.5
    // phase per second: the missing 0.25 takes 0.5, to 1.5, and the full cycle after it takes 2,
    // to 3.5.
    struct Case {
        SlotPlan last;
        bool repeat;
        std::vector<WeightKey> keys;
        const char* slots;
        const char* after;
    } cases[] = {
        // A whole cycle at full weight just loops.
        {{0, 2}, false, {{0, 1}, {2, 1}}, "0-2[0-1]L ", "(0,1)(2,1)"},
        // Asked to repeat: a looping cycle follows.
        {{0, 2}, true, {{0, 1}, {2, 1}}, "0-2[0-1] 2-4[0-1]L ", "(0,1)(4,1)"},
        // Fading in: the same.
        {{0, 2}, false, {{0, 0}, {1, 1}}, "0-2[0-1] 2-4[0-1]L ", "(0,0)(4,1)"},
        // Part of a cycle: played to the end of its cycle first.
        {{0, 1, 0.25f, 0.75f}, false, {{0, 1}}, "0-1.5[0.25-1] 1.5-3.5[0-1]L ", "(3.5,1)"},
        // A held phase or no length: no rate, so it loops where it stands.
        {{0, 1, 0.5f, 0.5f}, false, {{0, 1}}, "0-1[0.5-0.5]L ", "(1,1)"},
        {{1, 1, 0.0f, 0.5f}, true, {}, "1-1[0-0.5]L ", "(1,1)"},
    };
    for (const Case& c : cases) {
        ClipSequence s;
        Build(s, {c.last}, c.keys);
        s.ExtendLastSlot(c.repeat);
        EXPECT_EQ(Text(s), c.slots) << c.slots;
        EXPECT_EQ(Text(Keys(s)), c.after) << c.slots;
    }
}

TEST(ClipSequenceTest, CopyAndAppendShareEventNames) {
    ClipSequence a;
    Build(a, {{0, 1}}, {{0, 1}}, {0.5f});
    a.name = String::FromCString("walk");
    ClipSequence b;
    ASSERT_TRUE(b.CopyFrom(a));
    ASSERT_TRUE(b.Append(a));
    // Appending a sequence to itself must double it once, from 2 slots to 4, although the source
    // grows during the call.
    ASSERT_TRUE(b.Append(b));
    EXPECT_EQ(b.slots.count, 4);
    EXPECT_EQ(b.events.count, 4);
    for (const SequenceEvent& e : b.events) EXPECT_TRUE(e.name.Equals("step"));
    EXPECT_TRUE(b.name.Equals("walk"));
    // The second argument is a count: two events go, starting at index 1.
    b.RemoveEvents(1, 2);
    EXPECT_EQ(b.events.count, 2);
    // Names in b must outlive the sequence they were copied from.
    a.Clear();
    EXPECT_TRUE(b.events[1].name.Equals("step"));
}

}  // namespace
