// The fixed-step update: the sub-steps a frame is cut into (the model
// times of each sub-step recomputed in Python floats and compared bit for
// bit), what a step of 0, a non-finite step or a culled model runs, and the
// cut of an overlong frame.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character.h"
#include "character/character_update.h"
#include "character/rules_link.h"
#include "character/state_machine.h"
#include "character_fixture.h"
#include "model/instance/model_instance.h"
#include "support/line_recorder.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// Records the model time at every sub-step (the triggers are tested once
// per sub-step).
class StepRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    void TestTriggers(ModelScene*, Character* c) override { times.push_back(c->model->time.time); }
    std::vector<double> times;
};

// Keeps the step given to each UpdateGoal call, so the length of goals tells how often the
// per-frame part of an update ran and its values tell with which step. The other overrides do
// nothing.
class GoalDriver : public AiDriver {
public:
    void Detach() override {}
    void SetFlag(uint32_t, bool) override {}
    void SetActive(bool) override {}
    void ForgetCharacter(Character*) override {}
    float MinimumWeight() const override { return 0.0f; }
    void UpdateGoal(double dt) override { goals.push_back(dt); }
    std::vector<double> goals;
};

// Writes the eight bytes in memory order, so 1.0 becomes 000000000000f03f on a little-endian
// machine. The script unpacks and packs with '<d', so the texts can match on such a machine alone.
// Comparing text built from raw bits also tells apart values that differ in the last bit.
std::string DoubleHex(double v) {
    unsigned char b[8];
    std::memcpy(b, &v, 8);
    return HexBytes(reinterpret_cast<const char*>(b), 8);
}

// One character in a fake scene, with the rules link and the driver replaced by recorders. Members
// are destroyed in reverse order of declaration, so driver_ and rules_ go before set_, and scene_
// goes last.
class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() {
        // The link is shared beyond this fixture, so the old one is kept and put back in the
        // destructor.
        previous_ = SetRulesLink(&rules_);
        c_ = set_.Add(&scene_);
        c_->driver = &driver_;
    }
    ~UpdateTest() override {
        // The driver pointer must be cleared here, since driver_ is destroyed before the set that
        // holds the character. Tests that remove the character set c_ to null first.
        if (c_ != nullptr) c_->driver = nullptr;
        SetRulesLink(previous_);
    }
    // Runs one frame ending at end with step dt.
    void Frame(double end, double dt) {
        // Both records are emptied so that a test sees the calls of this one frame, even when it
        // runs many frames on the same character.
        rules_.times.clear();
        driver_.goals.clear();
        c_->model->time.time = end;
        c_->model->time.step = dt;
        c_->Update();
    }

    test_support::FakeModelScene scene_;
    test_support::CharacterSet set_;
    StepRules rules_;
    GoalDriver driver_;
    RulesLink* previous_ = nullptr;
    Character* c_ = nullptr;
};

TEST_F(UpdateTest, SubStepsAgreeBitForBitWithPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct Row {
        bool player;
        double end;
        double dt;
    } rows[] = {
        {true, 10.05, 0.05},       {true, 3.0, 0.03},      {false, 7.2, 0.2},
        {false, 1.3, 0.3},         {false, 5.0, 0.125},    {true, 0.1, 0.015625},
        {false, 100.0, 1.0 / 3.0}, {true, 1.0 / 7.0, 0.1}, {false, 2.5, 0.25},
        {true, 0.0, 0.0},
    };
    // The expected cut. With a base of 0.015625 for players and 0.125 for others, a step is the
    // whole base while at least two bases remain, then three quarters of it, then the rest. For a
    // player and 0.05: 0.015625 leaves 0.034375, another leaves 0.01875, which is under two bases,
    // so 0.01171875 follows and 0.00703125 ends it. Each time is computed as end minus what
    // remains, so the last one is exactly end.
    std::string script =
        "import struct, sys\n"
        "for a in sys.argv[1:]:\n"
        "    p, end, dt = a.split(',')\n"
        "    end = struct.unpack('<d', bytes.fromhex(end))[0]\n"
        "    dt = struct.unpack('<d', bytes.fromhex(dt))[0]\n"
        "    base = 0.015625 if p == '1' else 0.125\n"
        "    out = []\n"
        "    remaining = dt\n"
        "    while remaining > 0:\n"
        "        step = remaining if remaining < base else (0.75 * base if remaining < 2 * base "
        "else base)\n"
        "        remaining -= step\n"
        "        out.append(struct.pack('<d', end - remaining).hex())\n"
        "    print(' '.join(out))\n";
    // Doubles travel as hex of their bits, because decimal text could round them. The script
    // prints one line per argument, in the order of the rows.
    std::vector<std::string> args;
    for (const Row& row : rows)
        args.push_back(std::string(row.player ? "1" : "0") + "," + DoubleHex(row.end) + "," +
                       DoubleHex(row.dt));
    bool ok = false;
    const std::string printed = RunPython(script, args, &ok);
    ASSERT_TRUE(ok) << printed;
    size_t at = 0;
    for (const Row& row : rows) {
        const size_t end = printed.find('\n', at);
        // A row with step 0 still prints an empty line, so the lines stay paired with the rows,
        // and the empty text equals a frame with no sub-steps.
        ASSERT_NE(end, std::string::npos);
        const std::string expected = printed.substr(at, end - at);
        at = end + 1;
        // The rows share one character, so the flag has to be cleared as well as set.
        if (row.player)
            c_->characterFlags |= kCharacterPlayer;
        else
            c_->characterFlags &= ~kCharacterPlayer;
        Frame(row.end, row.dt);
        std::string got;
        for (const double t : rules_.times) got += (got.empty() ? "" : " ") + DoubleHex(t);
        EXPECT_EQ(got, expected) << row.end << " " << row.dt;
        EXPECT_EQ(c_->startTime, row.end);
        // The model time moves through the sub-steps and must stand at the frame's end again
        // afterwards.
        EXPECT_EQ(c_->model->time.time, row.end);
        // The per-frame animation step runs once, with the frame's step.
        EXPECT_EQ(driver_.goals, std::vector<double>{row.dt});
    }
}

// Needs no Python: the same cut with its lengths written out. A step equal to the base is still
// split, as 0.125 gives 0.09375 and 0.03125.
TEST_F(UpdateTest, TheStepLengthsOfTheExamples) {
    struct Row {
        bool player;
        double dt;
        std::vector<double> steps;
    } rows[] = {
        {true, 0.05, {0.015625, 0.015625, 0.01171875, 0.00703125}},
        {true, 0.03, {0.01171875, 0.01171875, 0.0065625}},
        {false, 0.2, {0.09375, 0.10625}},
        {false, 0.3, {0.125, 0.09375, 0.08125}},
        {false, 0.125, {0.09375, 0.03125}},
    };
    for (const Row& row : rows) {
        if (row.player)
            c_->characterFlags |= kCharacterPlayer;
        else
            c_->characterFlags &= ~kCharacterPlayer;
        Frame(1.0, row.dt);
        ASSERT_EQ(rules_.times.size(), row.steps.size()) << row.dt;
        // The frame starts at its end minus its step, so the differences between recorded times
        // are the step lengths. They are compared with a tolerance because these subtractions
        // round.
        double previous = 1.0 - row.dt;
        for (size_t i = 0; i < row.steps.size(); ++i) {
            EXPECT_NEAR(rules_.times[i] - previous, row.steps[i], 1e-12) << row.dt << " " << i;
            previous = rules_.times[i];
        }
    }
}

TEST_F(UpdateTest, WhatRunsWithoutSubSteps) {
    struct Row {
        const char* name;
        double dt;
        uint32_t flags;
        size_t goals;  // per-frame animation steps
    } rows[] = {
        {"zero step", 0.0, 0, 1},
        {"negative step", -0.1, 0, 1},
        {"nan step", std::nan(""), 0, 1},
        {"infinite step", INFINITY, 0, 1},
        {"culled", 0.1, kModelCulledCharacter, 0},
        {"physics", 0.1, kModelPhysicsActive, 0},
        {"ragdoll", 0.1, kModelRagdoll, 0},
    };
    // A step that is zero, negative or not finite gives no sub-steps, but the per-frame part still
    // runs and the start time is taken. An infinite step could not be used up by subtracting
    // bases. The three model flags stop the whole update although their step of 0.1 is valid.
    for (const Row& row : rows) {
        c_->model->flags = (c_->model->flags & ~0x2300u) | row.flags;
        // A mark that differs from the frame end of 4.0, so an untouched start time can be
        // recognised.
        c_->startTime = -1.0;
        Frame(4.0, row.dt);
        EXPECT_TRUE(rules_.times.empty()) << row.name;
        EXPECT_EQ(driver_.goals.size(), row.goals) << row.name;
        // Not even the start time is taken from a model left alone.
        EXPECT_EQ(c_->startTime, row.goals == 0 ? -1.0 : 4.0) << row.name;
    }
}

TEST_F(UpdateTest, AnOverlongFrameIsCutOnceWithOneLine) {
    test_support::LogRecorder log;
    c_->characterFlags |= kCharacterPlayer;
    for (int frame = 0; frame < 2; ++frame) {
        // For a player 100 seconds would make about 6400 sub-steps of 0.015625. The cut limits
        // their number, yet the model time still ends at 1000.
        Frame(1000.0, 100.0);
        EXPECT_EQ(rules_.times.size(), size_t(kMaxSubStepsPerFrame));
        EXPECT_EQ(c_->model->time.time, 1000.0);
    }
    int cuts = 0;
    for (const std::string& line : log.Texts())
        if (line.find("fixed steps cut") != std::string::npos) ++cuts;
    // Both frames are cut, but together they may log the line once at most.
    EXPECT_LE(cuts, 1);
}

TEST_F(UpdateTest, ARemovedCharacterIsNotUpdated) {
    c_->Remove();
    Frame(2.0, 0.1);
    EXPECT_TRUE(rules_.times.empty());
    EXPECT_TRUE(driver_.goals.empty());
    // Frame could still use the removed character and its model. After the collection the set's
    // list and c_ must not refer to it, or the clean-up would reach it.
    CollectRemovedCharacters(scene_);
    set_.characters.clear();
    c_ = nullptr;
}

// Solver calls that never settle; on call removeAt the character leaves
// the scene.
class RestlessHooks : public StateMachineHooks {
public:
    // Leaves no budget and returns true, so the solver is called again until something else stops
    // it. The removal happens inside the call, while the update is still running.
    bool PreStep(Character& character, double* budget) override {
        budget[0] = 0.0;
        ++calls;
        if (calls == removeAt) character.Remove();
        return true;
    }
    int32_t calls = 0;
    // calls is already 1 at the first comparison, so -1 means that no call removes the character.
    int32_t removeAt = -1;
};

TEST_F(UpdateTest, LogicThatNeverSettlesIsBrokenOffInModeZero) {
    test_support::LogRecorder log;
    RestlessHooks hooks;
    // hooks is a local that dies before the fixture, so the old pointer is put back before the
    // test ends.
    StateMachineHooks* const previous = c_->hooks;
    c_->hooks = &hooks;
    set_.package.name = String::FromRef(TextRef("looper"));
    c_->model->id = String::FromRef(TextRef("crew7"));
    // Any mode other than 0 would do here; it makes the fall back to mode 0 visible.
    c_->currentMode = 3;
    Frame(2.0, 0.1);  // one sub-step
    c_->hooks = previous;
    EXPECT_EQ(hooks.calls, kMaxSolverCalls);
    EXPECT_EQ(c_->currentMode, 0);
    EXPECT_EQ(rules_.times.size(), 1u);  // the sub-step still ends
    const test_support::Line broken = {kLogBrokenLogic, "crew7: character logic broken: looper"};
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), broken), log.lines.end()) << log.Text();
}

TEST_F(UpdateTest, RemovalDuringASolverCallEndsTheUpdate) {
    RestlessHooks hooks;
    hooks.removeAt = 3;
    StateMachineHooks* const previous = c_->hooks;
    c_->hooks = &hooks;
    c_->currentMode = 3;
    // Update is called directly because Frame discards its result, which is false once the
    // character has been removed. The step of 0.5 would be cut into five sub-steps, and the
    // removal in the third solver call comes before the first of them ends.
    EXPECT_FALSE([&] {
        c_->model->time.time = 2.0;
        c_->model->time.step = 0.5;  // several sub-steps
        return c_->Update();
    }());
    c_->hooks = previous;
    EXPECT_EQ(hooks.calls, 3);
    EXPECT_TRUE(c_->IsRemoved());
    EXPECT_EQ(c_->currentMode, 3);       // not broken off
    EXPECT_TRUE(rules_.times.empty());   // no sub-step ended
    EXPECT_TRUE(driver_.goals.empty());  // nor the frame
    CollectRemovedCharacters(scene_);
    set_.characters.clear();
    c_ = nullptr;
}

}  // namespace
