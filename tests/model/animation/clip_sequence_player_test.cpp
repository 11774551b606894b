// ClipSequencePlayer: the cross-fade curves against numpy in float32, the
// joints of a cross-fade against the clips' own tracks, the edge cases of
// play as a table of scenarios (each a list of calls and the state they
// leave), and the queries.

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "model/animation/clip_matrix_joint_sampler.h"
#include "model/animation/clip_sequence_player.h"
#include "runtime/base/thread_memory.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// Joints: 0 the root, 1 under it, 2 under 1 with no track. Clips: 0 walk
// (loops), 1 the same once, 2 mapped (joint 1 plays track 1 only).
tools::ModelDesc Walker() {
    // The clip length is 1, but a slot stretches one cycle of its clip over its own length. In a
    // slot from 0 to 1 the phase equals the clock, while in a slot from 0 to 4 a clock of 0.5 is
    // phase 0.125.
    tools::ModelDesc m;
    m.joints = {{"hips", -1, RestAt(0, 0, 0), 0},
                {"spine", 0, RestAt(0, 1, 0), 0},
                {"tail", 1, RestAt(0, 2, 0), 0}};
    m.subElements = {"shared\\walk"};
    m.clips = {{"walk", 0, 0, 0, 1.0f, true, 0, {}},
               {"once", 0, 0, 0, 1.0f, false, 0, {}},
               {"mapped", 0, 0, 0, 1.0f, true, 0, {-1, 1, -1}}};
    return m;
}

// A slot with loop 1 is held: at its end the clock wraps back by the slot's length instead of
// stopping there.
struct SlotPlan {
    float start, end;
    int clip;
    int loop = 0;
};

struct EventPlan {
    float time;
    const char* name = "step";
    uint32_t flags = kEventForward;
};

// Turns the short plans of the tests into a sequence. Slots, keys and events are added in the
// order given, and the tests address them by that index afterwards.
void Build(ClipSequence& s, const std::vector<SlotPlan>& slots, const std::vector<WeightKey>& keys,
           const std::vector<EventPlan>& events = {}) {
    for (const SlotPlan& plan : slots) {
        ClipSlot slot;
        slot.start = plan.start;
        slot.end = plan.end;
        slot.clip = plan.clip;
        slot.loop = uint8_t(plan.loop);
        s.AddSlot(slot);
    }
    for (const WeightKey& k : keys) s.AddKey(k.time, k.value);
    for (const EventPlan& plan : events) {
        SequenceEvent e;
        e.time = plan.time;
        e.flags = plan.flags;
        e.name = String::FromCString(plan.name);
        s.AddEvent(e);
    }
    // The length is the end of the slot listed last, so plans have to list their slots in order of
    // time. A sequence without slots keeps its length, and the caller sets it by hand.
    if (s.slots.count > 0) s.length = s.slots[s.slots.count - 1].end;
}

// Slots 0..1 (walk) and 0.5..1.5 (once) overlapping.
void Overlap(ClipSequence& s) {
    Build(s, {{0, 1, 0}, {0.5f, 1.5f, 1}}, {{0, 1}, {1.5f, 1}});
}

// A slot's clip, or "pose"; -1 for none.
std::string SlotName(const ClipSlot* slot) {
    // The pose is checked before the clip, so a slot that plays a frozen pose is named so whatever
    // its clip number holds.
    if (slot == nullptr) return "-1";
    return slot->pose != 0 ? "pose" : std::to_string(slot->clip);
}

// What a scenario checks after its calls.
std::string State(ClipSequencePlayer& p) {
    // Begin is called before the slots and the blend are read, so taking the state also opens a
    // frame on the player. The text prints with %g, whose six digits hide the rounding of summed
    // steps.
    p.Begin(nullptr);
    char text[160];
    snprintf(text, sizeof text, "clock=%g A=%s B=%s blend=%g end=%d hold=%d active=%d", p.Clock(),
             SlotName(p.SlotA()).c_str(), SlotName(p.SlotB()).c_str(), p.Blend(), int(p.IsAtEnd()),
             int((p.State() & kPlayerHold) != 0), int((p.State() & kPlayerActive) != 0));
    return text;
}

// Writes each event as its hit count, an @ and its present time. The time is included because a
// wrap moves events that do not repeat.
std::string Hits(const ClipSequencePlayer& p) {
    std::string t;
    for (const SequenceEvent& e : p.Sequence().events)
        t += std::to_string(e.hitCount) + "@" + Number(e.time) + " ";
    return t;
}

// As rig_ is constructed from curves_, the declaration order below has to stay. The skeleton
// outlives the players, which are locals of the tests and hold a pointer to it.
class PlayerTest : public ::testing::Test {
protected:
    PlayerTest() : curves_({WalkRoot, Spine}, 121, 1.0), rig_(Walker(), curves_) {
        EXPECT_TRUE(curves_.Valid());
        EXPECT_TRUE(skeleton_.SetSkeleton(rig_.Skeleton()));
    }

    PackedCurves curves_;
    ClipRig rig_;
    SkeletonEvaluator skeleton_;
};

using Player = ClipSequencePlayer;

// Each row runs its calls on a new player, then its state text and, where given, its event text
// are compared. EXPECT lines inside a row check the steps on the way, at points that the final
// state no longer shows.
TEST_F(PlayerTest, ScenarioTable) {
    struct Scenario {
        const char* name;
        std::function<void(PlayerTest&, Player&)> run;
        const char* state;
        const char* hits;  // null: not checked
    } scenarios[] = {
        {"overlap blends, then the next slot plays on its own sampler",
         [](PlayerTest& t, Player& p) {
             ClipSequence s;
             Overlap(s);
             p.SetSequence(s);
             EXPECT_EQ(p.Start(0.0), 0);
             p.Advance(0.25);
             EXPECT_EQ(State(p), "clock=0.25 A=0 B=-1 blend=0 end=0 hold=0 active=1");
             p.Advance(0.5);
             EXPECT_EQ(State(p), "clock=0.75 A=0 B=1 blend=0.5 end=0 hold=0 active=1");
             // The second slot keeps its sampler when the first one ends: what was sampler B
             // becomes sampler A. Comparing the pointers shows that the clip plays on where it was
             // rather than being bound to another sampler. The blend of 0.5 before it is the
             // middle of the overlap from 0.5 to 1.
             ClipJointSampler* b = p.SamplerB();
             p.Advance(0.5);
             EXPECT_EQ(p.SamplerA(), b);
             EXPECT_EQ(p.SamplerA()->Clip(), 1);
         },
         "clock=1.25 A=1 B=-1 blend=0 end=0 hold=0 active=1", nullptr},
        {"the end without hold stops the clock there",
         [](PlayerTest&, Player& p) {
             // The second step would reach 2.5 but is cut at the slot's end, 1. The third finds
             // the player at its end and leaves it there.
             ClipSequence s;
             Build(s, {{0, 1, 1}}, {{0, 1}, {1, 1}});
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.5);
             p.Advance(2.0);
             p.Advance(1.0);
         },
         "clock=1 A=1 B=-1 blend=0 end=1 hold=0 active=1", nullptr},
        {"a held slot wraps; events that do not repeat move back",
         [](PlayerTest&, Player& p) {
             // The step of 1.75 passes the end once and lands on 0.75. The plain event is hit at
             // 0.5 and then moved back by the slot's length to -0.5, out of reach of the second
             // pass. The repeating one stays at 0.25 and is hit in both passes.
             ClipSequence s;
             Build(s, {{0, 1, 0, 1}}, {{0, 1}, {1, 1}},
                   {{0.5f}, {0.25f, "step", kEventForward | kEventRepeating}});
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(1.75);
             EXPECT_NE(p.SamplerA()->flags & kClipLoops, 0u);
         },
         "clock=0.75 A=0 B=-1 blend=0 end=1 hold=1 active=1", "1@-0.5 2@0.25 "},
        {"an event at the clock counts once",
         [](PlayerTest&, Player& p) {
             // The clock goes 0, 0.5, 0.75, 1.25, 1. The event at 0.5 is hit by the step that
             // lands on it and not again by the step that leaves it. The backward event at 1 is
             // passed over on the way up and counted on the way back.
             ClipSequence s;
             Build(s, {{0, 2, 0}}, {{0, 1}, {2, 1}},
                   {{0.0f}, {0.5f}, {1.0f, "back", kEventBackward}});
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.5);
             p.Advance(0.25);
             p.Advance(0.5);
             p.Advance(-0.25);
         },
         "clock=1 A=0 B=-1 blend=0 end=0 hold=0 active=1", "1@0 1@0.5 1@1 "},
        {"FadeOut(0) stops at once; FadeOut on an inactive player does nothing",
         [](PlayerTest&, Player& p) {
             // The clock stays at 0.5 although Advance is called afterwards, since the player is
             // inactive by then. The slots are gone but the events remain, marked as passed or
             // ahead by where the clock stood.
             ClipSequence s;
             Build(s, {{0, 2, 0}}, {{0, 1}, {2, 1}}, {{0.25f}, {1.5f}});
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.5);
             p.FadeOut(0.0f);
             p.FadeOut(0.5f);
             p.Advance(1.0);
             EXPECT_EQ(p.Sequence().slots.count, 0);
             EXPECT_EQ(p.Sequence().events[0].flags, kEventPassed);
             EXPECT_EQ(p.Sequence().events[1].flags, kEventAhead);
         },
         "clock=0.5 A=-1 B=-1 blend=0 end=0 hold=0 active=0", "1@0.25 0@1.5 "},
        {"a fade-out ends the layer at the end of the fade",
         [](PlayerTest&, Player& p) {
             // A fade of 0.5 started at clock 0.25 ends at 0.75, so the weight is 1 at once and
             // 0.5 at clock 0.5. The last step is cut at 0.75. The active flag is still set there
             // while IsPlaying already answers false, so the two cannot stand in for each other.
             ClipSequence s;
             Build(s, {{0, 2, 0}}, {{0, 1}, {2, 1}});
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.25);
             p.FadeOut(0.5f);
             EXPECT_FLOAT_EQ(p.WeightNow(), 1.0f);
             p.Advance(0.25);
             EXPECT_FLOAT_EQ(p.WeightNow(), 0.5f);
             p.Advance(1.0);
             EXPECT_EQ(p.WeightNow(), 0.0f);
             EXPECT_FALSE(p.IsPlaying());
         },
         "clock=0.75 A=0 B=-1 blend=0 end=1 hold=0 active=1", nullptr},
        {"Play during an overlap freezes the blend into a pose for the fade",
         [](PlayerTest& t, Player& p) {
             ClipSequence s;
             Overlap(s);
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.75);
             // Two clips are already blending, so their mix is frozen into a pose in slot A and
             // the new clip fades in as B. The fade lasts 0.25, the time the new keys take to
             // reach 1, and not the 0.1 passed in. Halfway, at clock 0.875, the pose curve gives 1
             // - 0.5^3 = 0.875.
             ClipSequence next;
             Build(next, {{0, 1, 2}}, {{0, 0}, {0.25f, 1}, {1, 1}});
             p.Play(next, 0.5f, 0.1f);
             EXPECT_EQ(State(p), "clock=0.75 A=pose B=2 blend=0 end=0 hold=0 active=1");
             EXPECT_EQ(p.Pose().entries.count, 3);
             // The capture remembers the later slot of the overlap: clip 1 started at 0.5, so at
             // clock 0.75 its phase is 0.25.
             EXPECT_EQ(p.CapturedFrom().clip, 1);
             EXPECT_FLOAT_EQ(p.CapturedFrom().phaseStart, 0.25f);
             p.Advance(0.125);
             EXPECT_EQ(State(p), "clock=0.875 A=pose B=2 blend=0.875 end=0 hold=0 active=1");
             p.Advance(0.25);
         },
         "clock=1.125 A=2 B=-1 blend=0 end=0 hold=0 active=1", nullptr},
        {"a zero-length held slot does not stall Advance",
         [](PlayerTest&, Player& p) {
             // Wrapping takes the slot's length off the clock, and here that length is 0, so a
             // loop that waits for the clock to come back into range would not end. Both
             // directions are tried.
             ClipSequence s;
             Build(s, {{1, 1, 0, 1}}, {{1, 1}});
             p.SetSequence(s);
             EXPECT_EQ(p.Start(1.0), 0);
             p.Advance(1.0);
             p.Advance(-1.0);
         },
         "clock=1 A=0 B=-1 blend=0 end=1 hold=1 active=1", nullptr},
        {"a huge step keeps the last wrap and its fraction; bad steps are ignored",
         [](PlayerTest&, Player& p) {
             ClipSequence s;
             Build(s, {{0, 1, 0, 1}}, {{0, 1}, {1, 1}}, {{0.5f}});
             p.SetSequence(s);
             p.Start(0.0);
             // The sum 1e9 + 0.25 is exact in a double, so the clock can be compared for equality.
             // The event counts one hit for all these cycles, yet its time still moves back by the
             // whole distance, about 1e9.
             p.Advance(1e9 + 0.25);
             EXPECT_EQ(p.Clock(), 0.25);
             EXPECT_EQ(p.Sequence().events[0].hitCount, 1);
             EXPECT_LT(p.Sequence().events[0].time, -9e8f);
             // Steps that are not finite and steps while paused leave the clock at 0.25. The
             // backward step then gives 0.25 - 0.5 = -0.25 after the whole cycles, which wraps to
             // 0.75.
             p.Advance(NAN);
             p.Advance(INFINITY);
             p.SetPaused(true);
             p.AdvanceUnlessPaused(0.5);
             EXPECT_EQ(p.Clock(), 0.25);
             p.SetPaused(false);
             p.AdvanceUnlessPaused(-(1e9 + 0.5));
         },
         "clock=0.75 A=0 B=-1 blend=0 end=1 hold=1 active=1", nullptr},
        {"Queue starts the next sequence a fade before the current one ends",
         [](PlayerTest&, Player& p) {
             ClipSequence s;
             Build(s, {{0, 1, 0}}, {{0, 1}, {1, 1}});
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.5);
             ClipSequence next;
             // The new keys need 0.25 to reach full weight, so the queued slot starts at 1 - 0.25
             // = 0.75. At clock 0.875 half of that overlap is over and the blend is 0.5.
             Build(next, {{0, 1, 1}}, {{0, 0}, {0.25f, 1}, {1, 1}});
             p.Queue(next, 0.1f);
             EXPECT_EQ(p.Sequence().slots[1].start, 0.75f);
             p.Advance(0.375);
         },
         "clock=0.875 A=0 B=1 blend=0.5 end=0 hold=0 active=1", nullptr},
        {"Play of the same clip synchronised cuts over without a fade",
         [](PlayerTest&, Player& p) {
             ClipSequence s;
             Build(s, {{0, 2, 0}}, {{0, 1}, {2, 1}});
             ClipSequence next;
             Build(next, {{0, 1, 0}}, {{0, 0}, {0.25f, 1}, {1, 1}});
             // Not synchronised: the two cross-fade over the fade.
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.5);
             p.Play(next, 0.0f, 0.25f);
             p.Advance(0.125);
             EXPECT_EQ(State(p), "clock=0.625 A=0 B=0 blend=0.5 end=0 hold=0 active=1");
             // With sync set, the new slot replaces the playing one at once: no slot B is left and
             // the clock stays at 0.5. The sequence is set and started again first, so that the
             // cross-fade above leaves nothing behind.
             next.slots[0].sync = 1;
             p.SetSequence(s);
             p.Start(0.0);
             p.Advance(0.5);
             p.Play(next, 0.0f, 0.25f);
         },
         "clock=0.5 A=0 B=-1 blend=0 end=0 hold=0 active=1", nullptr},
        {"Play on an inactive player starts it; an empty sequence fades out",
         [](PlayerTest&, Player& p) {
             ClipSequence s;
             Build(s, {{0, 1, 0}}, {{0, 1}, {1, 1}});
             // With nothing to fade from, Play starts the sequence at clock 0 with a single slot
             // and no blend.
             p.Play(s, 0.5f, 0.25f);
             EXPECT_EQ(State(p), "clock=0 A=0 B=-1 blend=0 end=0 hold=0 active=1");
             ClipSequence empty;
             Build(empty, {}, {{0, 1}, {0.4f, 0}});
             // Build takes the length from the last slot, and this sequence has none. Its keys
             // alone describe the fade-out: played at clock 0 it puts the last key at 0.4, so the
             // keys and not the 0.1 passed in set the duration.
             empty.length = 0.4f;
             p.Play(empty, 0.0f, 0.1f);
             EXPECT_EQ(p.Sequence().keys[p.Sequence().keys.count - 1].time, 0.4f);
         },
         "clock=0 A=0 B=-1 blend=0 end=0 hold=0 active=1", nullptr},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // A new player for each row keeps clocks, flags and captured poses from leaking into the
        // next one.
        Player p(&skeleton_);
        sc.run(*this, p);
        EXPECT_EQ(State(p), sc.state);
        if (sc.hits != nullptr) {
            EXPECT_EQ(Hits(p), sc.hits);
        }
    }
}

TEST_F(PlayerTest, SetSequenceKeepsTheSecondName) {
    Player p(&skeleton_);
    // The second name belongs to the player and survives SetSequence, while the first name comes
    // with the new sequence.
    p.Sequence().secondName = String::FromCString("upper body");
    ClipSequence s;
    Build(s, {{0, 1, 0}}, {{0, 1}});
    s.name = String::FromCString("wave");
    s.secondName = String::FromCString("other");
    p.SetSequence(s);
    EXPECT_TRUE(p.Sequence().secondName.Equals("upper body"));
    EXPECT_TRUE(p.Sequence().name.Equals("wave"));
    EXPECT_EQ(p.State(), kPlayerHasSequence);
    ClipSequence empty;
    p.SetSequence(empty);
    EXPECT_EQ(p.State(), 0u);
    // Start answers 0 here as it does for a sequence that plays, so its result does not tell
    // whether there is anything to play. IsReady does.
    EXPECT_EQ(p.Start(0.0), 0);
    EXPECT_FALSE(p.IsReady());
}

// The blend over an overlap, out of a clip slot and out of a pose slot,
// against numpy in float32.
TEST_F(PlayerTest, CrossFadeCurvesMatchNumpy) {
    std::vector<std::string> arguments;
    std::vector<double> blends;
    // Records the four numbers the script needs for a blend: clock, start of B, end of A and
    // whether A is a pose. Frames without a second slot are left out, as are those where the clock
    // has not yet passed the start of B.
    const auto record = [&](Player& p) {
        p.Begin(nullptr);
        const ClipSlot* a = p.SlotA();
        const ClipSlot* b = p.SlotB();
        if (a == nullptr || b == nullptr || !(b->start < p.Clock())) return;
        for (double v : {p.Clock(), double(b->start), double(a->end), double(a->pose)})
            arguments.push_back(Number(v));
        blends.push_back(p.Blend());
    };
    Player clips(&skeleton_);
    ClipSequence s;
    Overlap(s);
    clips.SetSequence(s);
    clips.Start(0.0);
    for (int i = 0; i < 30; ++i) {
        clips.Advance(0.05);
        record(clips);
    }
    Player pose(&skeleton_);
    pose.SetSequence(s);
    pose.Start(0.0);
    pose.Advance(0.75);
    // Playing at clock 0.75, inside the overlap, makes slot A a frozen pose. The keys reach 1
    // after 0.5, so this fade runs to clock 1.25, within the 0.6 that the loop below covers.
    ClipSequence next;
    Build(next, {{0, 2, 2}}, {{0, 0}, {0.5f, 1}, {2, 1}});
    pose.Play(next, 0.0f, 0.5f);
    for (int i = 0; i < 30; ++i) {
        pose.Advance(0.02);
        record(pose);
    }
    // Each player adds at most 30 records, so more than 30 proves that both the clip curve and the
    // pose curve were reached.
    ASSERT_GT(blends.size(), 30u);
    bool ok = false;
    // The fraction g runs from the start of B to the end of A. Between clips the curve is g^2 (3 -
    // 2g), which is slow at both ends; out of a pose it is 1 - (1 - g)^3, which starts fast. At g
    // 0.25 they give about 0.156 and 0.578.
    const std::string out = RunPython(R"(
import sys, numpy as np
v = np.array(sys.argv[1:], dtype=np.float64).reshape(-1, 4)
for clock, bs, ae, pose in v:
    g = np.float32((clock - bs) / (ae - bs))
    one = np.float32(1)
    b = one - (one - g) ** 3 if pose else g * g * (np.float32(3) - np.float32(2) * g)
    print('%.9g' % b)
)",
                                      arguments, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<double> expected = ReadNumbers(out);
    ASSERT_EQ(expected.size(), blends.size());
    for (size_t i = 0; i < blends.size(); ++i) EXPECT_NEAR(blends[i], expected[i], 1e-6) << i;
}

// In the overlap each slot plays its clip at its own phase, and the joint
// is their blend.
TEST_F(PlayerTest, CrossFadeJointsBlendTheClipsAtTheirPhases) {
    Player p(&skeleton_);
    ClipSequence s;
    Overlap(s);
    p.SetSequence(s);
    p.Start(0.0);
    for (double clock = 0.1; clock < 1.4; clock += 0.1) {
        p.Advance(0.1);
        p.Begin(nullptr);
        Transform3d joint;
        p.SampleJoint(1, skeleton_.Joints(), &joint);
        // Slot A starts at 0 and slot B at 0.5, both one unit long, so their phases are the clock
        // and the clock less 0.5.
        const double phaseA = clock;
        const double phaseB = std::fmin(clock - 0.5, 1.0);
        Transform3d expected;
        if (clock < 0.5) {
            expected = ToTransform(Spine(phaseA));
        } else if (clock > 1.0) {
            expected = ToTransform(Spine(phaseB));
        } else {
            // The weight is taken from the player itself. Its curve is checked against numpy in
            // the test before, so this one can fail only over the phases, the tracks or the way
            // they are mixed.
            BlendTransforms(float(p.Blend()), ToTransform(Spine(phaseA)),
                            ToTransform(Spine(phaseB)), expected);
        }
        EXPECT_LT(Difference(joint, expected), 3e-3) << clock;
    }
}

TEST_F(PlayerTest, QueriesTable) {
    // The mask is held by pointer in the slot, so it and its weights are declared before the
    // player and outlive it.
    const float weights[3] = {0.5f, 1.0f, 0.0f};
    JointMask mask;
    mask.count = 3;
    mask.weights = weights;
    ClipSequence s;
    Build(s, {{0, 1, 2}}, {{0, 0}, {0.5f, 1}, {1, 1}},
          {{0.25f, "hit"}, {0.75f, "hit"}, {0.5f, "land"}});
    s.slots[0].mask = &mask;
    s.slots[0].turn = 0.3f;
    Player p(&skeleton_);
    p.SetSequence(s);
    p.Start(0.0);
    p.Advance(0.25);
    const TextRef hit("hit"), land("land");
    // The values are computed when the array is built, so all rows describe the player at this
    // point. The queries after Stop therefore need an array of their own. At clock 0.25 the keys
    // give weight 0.5, and joint 0's mask weight of 0.5 makes its joint weight 0.25. Event results
    // are indices in the order of adding: "land" is 2 although its time lies between the two hits.
    struct Case {
        const char* query;
        double value;
        double expected;
    } active[] = {
        {"WeightNow", p.WeightNow(), 0.5},
        {"MaskWeight 0", p.MaskWeight(0), 0.5},
        {"JointWeight 0", p.JointWeight(0), 0.25},
        {"MotionWeight 1", p.MotionWeight(1), 0.0},
        {"TimeToFullWeight", p.TimeToFullWeight(), 0.25},
        {"CurrentTurn", p.CurrentTurn(), 0.3f},
        {"FinalTurn", p.FinalTurn(), 0.3f},
        {"IsPlaying", double(p.IsPlaying()), 1},
        {"IsAtEnd", double(p.IsAtEnd()), 0},
        // Joint 0 has no track in the clip, joint 2 has mask weight 0.
        {"IsJointActive 0", double(p.IsJointActive(0)), 0},
        {"IsJointActive 1", double(p.IsJointActive(1)), 1},
        {"IsJointActive 2", double(p.IsJointActive(2)), 0},
        {"FindEventForward hit", double(p.FindEventForward(hit, 0)), 0},
        {"FindEventForward hit repeating", double(p.FindEventForward(hit, kEventRepeating)), -1},
        {"FindEventBackward hit", double(p.FindEventBackward(hit, kEventForward)), 0},
        {"FindEventForward land", double(p.FindEventForward(land, 0)), 2},
        {"FindEventBackward land", double(p.FindEventBackward(land, 0)), -1},
    };
    for (const Case& c : active) EXPECT_DOUBLE_EQ(c.value, c.expected) << c.query;

    // This query changes the player: joint 1's motion weight is 0 in the table above and 0.5 after
    // the call, the sequence's weight of 0.5 times the mask's 1. It has to stay behind the table.
    const Vector3d delta = p.GetMotionDelta(1, true);
    EXPECT_EQ(delta.x * delta.x + delta.y * delta.y + delta.z * delta.z, 0.0);
    EXPECT_FLOAT_EQ(p.MotionWeight(1), 0.5f);

    // Without a sequence playing, the mask weight falls back to 1 rather than 0, so it alone does
    // not show that a joint is idle. The accumulated motion weight is cleared.
    p.Stop();
    const Case stopped[] = {
        {"WeightNow", p.WeightNow(), 0},
        {"MaskWeight 0", p.MaskWeight(0), 1},
        {"MotionWeight 1", p.MotionWeight(1), 0},
        {"CurrentTurn", p.CurrentTurn(), 0},
        {"IsPlaying", double(p.IsPlaying()), 0},
        {"IsJointActive 1", double(p.IsJointActive(1)), 0},
        {"FindEventForward land", double(p.FindEventForward(land, 0)), -1},
    };
    for (const Case& c : stopped) EXPECT_DOUBLE_EQ(c.value, c.expected) << c.query;
}

// A pose transition keeps the limbs as captured and glides the root from
// the first capture to the second, taken where the walk goes on to.
TEST_F(PlayerTest, PoseTransitionGlidesTheRootAndFreezesTheLimbs) {
    Player p(&skeleton_);
    ClipSequence s;
    Build(s, {{0, 4, 0}}, {{0, 1}, {4, 1}});
    p.SetSequence(s);
    p.Start(0.0);
    p.Advance(0.5);
    p.Begin(nullptr);
    p.End();
    // The limb is sampled before the transition starts, as the reference that the frozen pose is
    // held to in each step below.
    Transform3d limb;
    p.SampleJoint(1, skeleton_.Joints(), &limb);
    p.TransitionToPose(1.0f);
    ASSERT_EQ(p.Pose().entries.count, 3);
    // Joint 2 has no track, yet its entry is active too: the pose covers joints that the clip
    // leaves at rest.
    EXPECT_EQ(p.Pose().entries[0].state, kPoseJointActive);
    EXPECT_EQ(p.Pose().entries[2].state, kPoseJointActive);
    // The clock does not move, but the call is needed for the player to pick up the pose slot as
    // slot A, which the next line checks.
    p.SetTime(p.Clock(), 1);
    EXPECT_EQ(SlotName(p.SlotA()), "pose");
    Transform3d from, to;
    from.FromFloat(p.Pose().entries[0].from);
    to.FromFloat(p.Pose().entries[0].to);
    // A quarter of the slot's phase: the walk's root goes 0.5 on.
    EXPECT_LT(Difference(from, ToTransform(WalkRoot(0.125))), 3e-3);
    EXPECT_LT(Difference(to, ToTransform(WalkRoot(0.375))), 3e-3);
    // Five samples at steps of 0.25 cover the one-second transition from end to end. The root is
    // expected at weights 0, 0.25, 0.5, 0.75 and 1, so its glide is linear, unlike the curves of a
    // cross-fade.
    for (int i = 0; i <= 4; ++i) {
        SCOPED_TRACE(i);
        p.Begin(nullptr);
        Transform3d joint, root, glide;
        p.SampleJoint(1, skeleton_.Joints(), &joint);
        EXPECT_LT(Difference(joint, limb), 1e-6);
        p.SampleJoint(0, skeleton_.Joints(), &root);
        BlendTransforms(0.25f * float(i), from, to, glide);
        EXPECT_LT(Difference(root, glide), 1e-6);
        p.Advance(0.25);
    }
}

// The numbers of a transform, axes then translation.
std::vector<double> Numbers(const Transform3d& r) {
    return {r.axes.axisX.x, r.axes.axisX.y,  r.axes.axisX.z,  r.axes.axisY.x,
            r.axes.axisY.y, r.axes.axisY.z,  r.axes.axisZ.x,  r.axes.axisZ.y,
            r.axes.axisZ.z, r.translation.x, r.translation.y, r.translation.z};
}

// The root walks on across slot changes, also when a frame's step crosses
// one: after each frame the evaluator's root equals numpy's composition of
// the clip's sampled root over the whole cycles and the phase reached.
TEST_F(PlayerTest, RootWalksOnAcrossSlotChanges) {
    Player p(&skeleton_);
    ClipSequence s;
    Build(s, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}}, {{0, 1}, {3, 1}});
    p.SetSequence(s);
    p.Start(0.0);
    ClipJointSampler clip(&skeleton_);
    // Clip 1 plays the same curves as the slots' clip 0 but does not loop, so seeking to 1.0
    // samples the end of the walk and gives the motion of a full cycle.
    clip.SetClip(1);
    const auto sampled = [&](double phase) {
        clip.Seek(phase);
        std::string text;
        for (double v : Numbers(clip.SampleRoot())) text += Number(v) + " ";
        return text;
    };
    std::vector<std::string> arguments = {sampled(1.0)};
    std::vector<Transform3d> roots;
    for (int frame = 0; p.Clock() < 2.9; ++frame) {
        // The uneven steps make some frames cross a slot change in the middle: frame 9 goes from
        // 0.91 to 1.36. The run ends at 2.94, just before the end of the last slot. Longer steps
        // could pass it and stop the clock.
        p.Advance(frame % 5 == 4 ? 0.45 : frame % 3 == 0 ? 0.07 : 0.05);
        // The root is carried on from frame to frame, so it has to be evaluated after every
        // Advance. A skipped frame would not be caught up by reading the root later.
        skeleton_.EvaluateRoot(p);
        roots.push_back(skeleton_.RootTransform());
        // The clock splits into whole cycles and a phase, which works because the slots are one
        // unit long and start at whole numbers: 1.36 is one cycle and phase 0.36.
        arguments.push_back(Number(std::floor(p.Clock())) + " " +
                            sampled(p.Clock() - std::floor(p.Clock())));
    }
    bool ok = false;
    // The expected root is the cycle's matrix to the power of the whole cycles, times the pose at
    // the phase. In the first cycle the power is the identity, so the comparison relies on the
    // evaluator's root starting at the origin.
    const std::string out = RunPython(R"(
import sys, numpy as np
def matrix(numbers):  # axes as columns, then the translation
    m = np.eye(4)
    m[:3, :] = np.array(numbers, dtype=np.float64).reshape(4, 3).T
    return m
cycle = matrix(sys.argv[1].split())
for frame in sys.argv[2:]:
    v = frame.split()
    m = np.linalg.matrix_power(cycle, int(float(v[0]))) @ matrix(v[1:])
    print(' '.join('%.9g' % x for x in m[:3, :].T.ravel()))
)",
                                      arguments, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<double> expected = ReadNumbers(out);
    ASSERT_EQ(expected.size(), roots.size() * 12);
    for (size_t f = 0; f < roots.size(); ++f) {
        const std::vector<double> v = Numbers(roots[f]);
        // The tolerance can be this tight because both sides sample the same packed curves, so the
        // error of packing cancels out.
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(v[size_t(i)], expected[f * 12 + size_t(i)], 1e-5) << f << " " << i;
    }
}

// Frames allocate nothing: through a cross-fade and a slot change, on a
// held blend-matrix slot wrapping (its cursors are made when it is bound),
// and through a pose transition (made by the call that starts it).
TEST_F(PlayerTest, FramesAllocateNothing) {
    const BlendPoint points[3] = {{0, 0.0f, 0.0f}, {1, 1.0f, 0.0f}, {2, 0.0f, 1.0f}};
    const int32_t triangle[3] = {0, 1, 2};
    const float inputs[2] = {0.3f, 0.3f};
    BlendMatrix matrix;
    matrix.pointCount = 3;
    matrix.points = points;
    matrix.triangleIndexCount = 3;
    matrix.triangles = triangle;
    matrix.maxX = matrix.maxY = 1.0f;
    ClipSequence s;
    Build(s, {{0, 1, 0}, {0.5f, 1.5f, 1}, {1.5f, 2.5f, 0, 1}}, {{0, 1}, {2.5f, 1}});
    // The blend inputs and the matrix are held by pointer and are set on the finished slot before
    // SetSequence hands the sequence to the player.
    s.slots[2].blendInputs = inputs;
    s.slots[2].blendMatrix = &matrix;
    Player p(&skeleton_);
    p.SetSequence(s);
    // Each sampler's cursor takes its track states at its first clip.
    p.Start(0.0);
    // Clock 0.6 lies in the overlap, so both samplers have had a clip before the counting starts.
    // The second Start then goes back to 0 with their storage already made.
    p.Advance(0.6);
    p.Start(0.0);
    // Runs n frames as a model would, with a step, the joints and the root, and returns how many
    // allocations the current heap counted meanwhile. Nothing else may allocate between the two
    // readings.
    const auto frames = [&](int n) {
        HeapStats before{}, after{};
        MspaceStats(&before, CurrentHeap());
        for (int frame = 0; frame < n; ++frame) {
            p.Advance(0.05);
            skeleton_.EvaluateInIndexOrder(p);
            skeleton_.EvaluateRoot(p);
        }
        MspaceStats(&after, CurrentHeap());
        return after.allocationCount - before.allocationCount;
    };
    // 28 steps of 0.05 pass the cross-fade from 0.5 to 1 and the slot change at 1, and stop short
    // of 1.5, where the matrix slot begins.
    EXPECT_EQ(frames(28), 0u);  // to 1.4
    // This step to 1.6 is kept out of the counted runs, because binding the matrix slot may
    // allocate its samplers. The 60 frames after it cover 3 units of a held slot that is 1 long.
    p.Advance(0.2);             // binds the matrix slot
    EXPECT_TRUE(p.HasBlendSamplers());
    EXPECT_EQ(frames(60), 0u);  // three wraps
    EXPECT_NE(p.State() & kPlayerHold, 0u);
    // Starting the transition allocates the pose, so it too happens between counted runs. The 20
    // frames then cover one unit, twice the length of the transition.
    p.TransitionToPose(0.5f);
    p.SetTime(p.Clock(), 1);
    EXPECT_EQ(frames(20), 0u);
}

}  // namespace
