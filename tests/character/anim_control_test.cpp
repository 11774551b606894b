// Animation control on a real skeleton: which move layer a clip plays on
// and what fades, the turn of a directional entry, the move-clip choice
// with its maximum turn and hysteresis, the landing choice, clearing
// layers, poses and the body's blade and trail links.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character_path_fixture.h"

using namespace character;

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kDegree = kPi / 180.0f;

// A character that steers from fields the test sets.
class Steered : public Character {
public:
    using Character::Character;
    bool GetInputMotion(Vector3f& out) override {
        out = motion;
        return hasMotion;
    }
    bool GetInputDirection(Vector3f& out) override {
        out = direction;
        return hasDirection;
    }
    Vector3f motion = {0, 0, 0};
    bool hasMotion = false;
    Vector3f direction = {0, 0, 0};
    bool hasDirection = false;
};

class AnimControlTest : public ::testing::Test {
protected:
    AnimControlTest() { c().PlaceAt({0, 0, 0}); }
    Steered& c() { return *placed_.c; }
    CharacterPackage& package() { return placed_.package; }
    ClipSequencePlayer& Layer(int i) { return c().anim.Layer(i); }
    bool Active(int i) { return (Layer(i).State() & kPlayerActive) != 0; }
    // The clip of the layer's newest slot (a new sequence is appended).
    int32_t Clip(int i) {
        const ClipSequence& s = Layer(i).Sequence();
        return s.slots.count > 0 ? s.slots[s.slots.count - 1].clip : -1;
    }
    // Fading out: the layer's ramp ends at 0.
    bool FadingOut(int i) { return Active(i) && Layer(i).Ramp().y1 == 0.0f; }

    test_support::PlacedCharacter<Steered> placed_;
};

TEST_F(AnimControlTest, MoveClipsPlayOnTheLayerTheirOffsetNames) {
    struct Row {
        const char* name;
        int32_t diagonal;
        int32_t layer;  // where walk plays
        bool layer2Fades;
    } rows[] = {
        {"offset -1: layer 1, layer 2 fades", -1, 1, true},
        {"offset 0: layer 1", 0, 1, false},
        {"offset 1: layer 2", 1, 2, false},
    };
    for (const Row& row : rows) {
        // Layer 2 plays stand first.
        package().animations[0].diagonal = 1;
        ASSERT_EQ(c().PlayAnimation(1, TextRef("stand"), 0.0f), 1);
        ASSERT_EQ(Clip(2), 0);
        package().animations[1].diagonal = row.diagonal;
        EXPECT_EQ(c().PlayAnimation(1, TextRef("walk"), 0.5f), 1) << row.name;
        EXPECT_EQ(Clip(row.layer), 1) << row.name;
        EXPECT_EQ(c().anim.currentMoveLayer, row.layer) << row.name;
        EXPECT_EQ(c().anim.layer2Ease.target, double(row.layer - 1)) << row.name;
        EXPECT_EQ(FadingOut(2), row.layer2Fades) << row.name;
        EXPECT_EQ(c().path.move.entry, -1) << row.name;
    }
    // Nothing resolves on layer 1: both move layers fade out.
    c().path.move.entry = 3;
    EXPECT_EQ(c().PlayAnimation(1, TextRef("nosuch"), 0.3f), 0);
    EXPECT_EQ(c().anim.currentMoveLayer, 1);
    EXPECT_EQ(c().anim.layer2Ease.target, 0.0);
    EXPECT_EQ(c().path.move.entry, -1);
    // Another layer plays without fade, also for a layer out of range.
    EXPECT_EQ(c().PlayAnimation(3, TextRef("walk"), 0.3f), 1);
    EXPECT_EQ(Clip(3), 1);
    EXPECT_EQ(c().PlayAnimation(6, TextRef("walk"), 0.3f), 0);
}

TEST_F(AnimControlTest, DirectionalEntriesTurnByTheInputCell) {
    struct Row {
        const char* name;
        int cells;  // the length of the turn list
        Vector3f motion;
        bool hasMotion;
        float turn;
    } rows[] = {
        {"forward", 9, {0, 0, 1}, true, 1.0f},
        {"forward right", 9, {1, 0, 1}, true, 0.0f},
        {"forward left", 9, {-1, 0, 1}, true, 2.0f},
        {"none", 9, {0, 0, 0}, false, 4.0f},
        {"back left", 9, {-1, 0, -1}, true, 8.0f},
        {"back, short list", 6, {0, 0, -1}, true, 0.0f},
        {"left, short list", 6, {-1, 0, 0}, true, 5.0f},
    };
    for (const Row& row : rows) {
        PackageAnimation& walk = package().animations[1];
        walk.directionTurns.clear();
        for (int i = 0; i < row.cells; ++i) walk.directionTurns.Add(float(i) * 0.1f);
        c().motion = row.motion;
        c().hasMotion = row.hasMotion;
        ASSERT_EQ(c().PlayAnimation(3, TextRef("walk"), 0.0f), 1);
        const ClipSequence& played = Layer(3).Sequence();
        ASSERT_GT(played.slots.count, 0) << row.name;
        const ClipSlot& slot = played.slots[played.slots.count - 1];
        EXPECT_FLOAT_EQ(slot.turn, row.turn * 0.1f) << row.name;
        EXPECT_EQ(slot.hasAdjust, row.turn != 0.0f ? 1 : 0) << row.name;
    }
}

TEST_F(AnimControlTest, MaximumTurnStopsTheMoveAndIdles) {
    ControlEntry set;
    set.animations.Add(1);
    set.angles.Add(0.0f);
    set.idleTolerance = 0.5f;
    c().modeText = String::FromCString("stand");
    c().motion = {0, 0, 1};
    c().hasMotion = true;
    c().hasDirection = true;
    struct Row {
        const char* name;
        float degrees;  // of the target direction from the root's Z axis
        bool newSet;    // the set was not the current one
        float weight;
        bool idles;
    } rows[] = {
        {"80 degrees: walks", 80.0f, true, 1.0f, false},
        {"100 degrees in the current set: stops and idles", 100.0f, false, 0.0f, true},
        {"100 degrees in a new set: stops", 100.0f, true, 0.0f, false},
    };
    for (const Row& row : rows) {
        c().direction = {-std::sin(row.degrees * kDegree), 0.0f, std::cos(row.degrees * kDegree)};
        c().anim.Layer(0).Stop();
        if (row.newSet) c().path.move.set = nullptr;
        c().path.move.aligned = 1;  // no waiting for the end of the clip
        c().ChooseMoveClip(&set, false);
        EXPECT_EQ(c().path.move.weight, row.weight) << row.name;
        EXPECT_EQ(c().path.move.set, &set) << row.name;
        if (row.weight == 0.0f) {
            EXPECT_TRUE(FadingOut(1) || !Active(1)) << row.name;
        } else {
            EXPECT_EQ(Clip(1), 1) << row.name;
        }
        EXPECT_EQ(Active(0), row.idles) << row.name;
        if (row.idles) {
            EXPECT_EQ(Clip(0), 0) << row.name;
        }
    }
}

TEST_F(AnimControlTest, SmallChangesKeepTheCurrentMoveClip) {
    // Eight entries: 11.25 degrees of tolerance.
    const float degrees[] = {0, 10, 90, 135, 180, -135, -90, -45};
    ControlEntry set;
    for (int i = 0; i < 8; ++i) {
        set.animations.Add(1);
        set.angles.Add(degrees[i] * kDegree);
    }
    struct Row {
        const char* name;
        int32_t current;  // the entry chosen before
        float input;      // degrees of the desired direction
        int32_t entry;
    } rows[] = {
        {"10 degrees away, 8 off", 0, 9.0f, 0},        {"10 degrees away, 10 off", 0, 30.0f, 0},
        {"a far better entry", 0, 80.0f, 2},           {"back to the near one", 2, 5.0f, 0},
        {"the near one from 10 degrees", 1, -5.0f, 1},
    };
    c().hasMotion = true;
    MoveChoice& choice = c().path.move;
    for (const Row& row : rows) {
        const float a = degrees[row.current] * kDegree;
        choice.set = &set;
        choice.entry = row.current;
        choice.direction = {std::sin(a), 0.0f, std::cos(a)};
        choice.weight = 1.0f;
        choice.aligned = 1;
        c().motion = {std::sin(row.input * kDegree), 0.0f, std::cos(row.input * kDegree)};
        c().ChooseMoveClip(&set, false);
        EXPECT_EQ(choice.entry, row.entry) << row.name;
    }
}

TEST_F(AnimControlTest, LandingCosts) {
    LandControl set;
    set.animations.Add(1);  // walk
    set.animations.Add(0);  // stand
    set.links.Add({1, 2.0f});
    set.links.Add({0, 5.0f});
    struct Row {
        const char* name;
        float descent;
        int32_t mode;
        int32_t clip;  // on layer 1; -1: layer 1 stops
    } rows[] = {
        {"descent 3 in mode 1: 5 against 10", 3.0f, 1, 1},
        {"descent 6 in mode 1: 5 against 15", 6.0f, 1, 1},
        {"descent 1 in mode 0: 10 against 0", 1.0f, 0, 0},
        {"descent 7 in mode 0: 15 against 5", 7.0f, 0, 0},
    };
    for (const Row& row : rows) {
        c().animState.descent = row.descent;
        c().animState.rootMotionMode = row.mode;
        c().ChooseLanding(&set);
        EXPECT_EQ(Clip(1), row.clip) << row.name;
        EXPECT_EQ(c().animState.descent, 0.0f) << row.name;
        EXPECT_EQ(c().animState.rootMotionMode, 1) << row.name;
    }
    // No entries, or a winner without a clip: layer 1 stops, flag 0x40 goes.
    LandControl empty;
    LandControl noClip;
    noClip.animations.Add(-1);
    noClip.links.Add({1, 1.0f});
    const LandControl* sets[] = {&empty, &noClip, nullptr};
    for (const LandControl* s : sets) {
        c().PlayAnimation(1, TextRef("walk"), 0.0f);
        c().animState.flags = kAnimSteerLand | kAnimLanding;
        c().ChooseLanding(s);
        EXPECT_TRUE(FadingOut(1));
        EXPECT_EQ(c().animState.flags, kAnimLanding);
    }
}

TEST_F(AnimControlTest, ClearingLayers) {
    ClipSequence sequence;
    ClipSlot slot;
    slot.clip = 1;
    sequence.AddSlot(slot);
    SequenceEvent early, late;
    early.time = 0.1f;
    late.time = 0.9f;
    sequence.AddEvent(early);
    sequence.AddEvent(late);
    // Not active: nothing changes.
    Layer(4).SetSequence(sequence);
    ASSERT_FALSE(Active(4));
    c().ClearLayer(4);
    EXPECT_EQ(Layer(4).Sequence().events.count, 2);
    // Active: its entries are released and it stops.
    Layer(4).Play(sequence, 0.0f, 0.0f);
    ASSERT_TRUE(Active(4));
    c().ClearLayer(4);
    EXPECT_FALSE(Active(4));
    EXPECT_EQ(Layer(4).Sequence().events.count, 0);
    c().ClearLayer(-1);
    c().ClearLayer(6);
}

TEST_F(AnimControlTest, PosesSetTheModeText) {
    EXPECT_EQ(c().SetPose(TextRef("walk"), false), 1);
    EXPECT_EQ(std::string(c().modeText.Data()), "walk");
    EXPECT_EQ(Clip(0), 1);
    EXPECT_EQ(c().SetPose(TextRef("nosuch"), true), 0);
    EXPECT_EQ(c().modeText.Length(), 0);
}

TEST_F(AnimControlTest, BladeAndTrailLinks) {
    ASSERT_EQ(c().bladeLinks.count, 2);
    const BladeLink& blade = c().bladeLinks[0];
    EXPECT_EQ(std::string(blade.name.Data()), "edge");
    EXPECT_EQ(blade.blade, 1);
    EXPECT_EQ(blade.joint, 1);
    EXPECT_EQ(blade.slot, -1);
    // In the head joint's frame (its bind transform is at y = 1.5).
    EXPECT_FLOAT_EQ(blade.position.y, 0.5f);
    EXPECT_FLOAT_EQ(blade.secondPoint.y, 1.0f);
    EXPECT_FLOAT_EQ(blade.thirdPoint.y, 0.0f);
    EXPECT_FLOAT_EQ(blade.thirdPoint.z, 1.0f);
    EXPECT_EQ(blade.values[0], 0.25f);
    EXPECT_EQ(blade.values[1], 0.75f);
    const BladeLink& trail = c().bladeLinks[1];
    EXPECT_EQ(std::string(trail.name.Data()), "wake");
    EXPECT_EQ(trail.blade, 0);
    EXPECT_EQ(trail.joint, 0);
    EXPECT_EQ(trail.values[0], 0.0f);
    EXPECT_EQ(trail.values[1], 1.0f);
    EXPECT_EQ(trail.position.x, 1.0f);
}

}  // namespace

namespace {

// Effect tracks start their effect at the root with the track's duration;
// a track naming no effect entry, a clip track and an index past the
// tracks start nothing.
TEST_F(AnimControlTest, EffectTracksJoinTheActionPlayer) {
    auto* player = static_cast<test_support::FakeAction*>(c().anim.actionPlayer);
    ASSERT_NE(player, nullptr);
    c().PlaceAt({1.5f, 0.0f, -2.0f});
    c().FireSlotEvent(0);
    c().FireSlotEvent(1);
    c().FireSlotEvent(2);
    c().FireSlotEvent(3);
    c().FireSlotEvent(-1);
    ASSERT_EQ(player->effects.size(), 1u);
    EXPECT_EQ(player->effects[0].effect, "splash");
    EXPECT_EQ(player->effects[0].duration, 0.5f);
    const geometry::Vector3d root = c().anim.RootTransform().translation;
    EXPECT_EQ(root.x, 1.5);
    EXPECT_EQ(player->effects[0].position.x, root.x);
    EXPECT_EQ(player->effects[0].position.y, root.y);
    EXPECT_EQ(player->effects[0].position.z, root.z);
}

}  // namespace
