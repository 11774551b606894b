// Turn flags and automatic fire: the flags a heading leaves, turning
// limited by the mode's turn speed, shot times of automatic fire against a
// Python recomputation, the firing sequence's sound and programs, and the
// stop on a refused shot, a released trigger or a lost weapon.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "character/sound_link.h"
#include "character/state_compiler.h"
#include "inventory_rig.h"
#include "script/vm/script_module.h"
#include "state_machine_rig.h"
#include "support/python_reference.h"

using namespace character;
using test_support::InventoryRules;
using test_support::MachineRig;
using test_support::RecordingFireLink;

namespace {

// Runs a character's turn and fire steps one call at a time against recording fakes, then reads
// back the state they leave. The turn tests build a fresh TurnRig, steer it through
// SteeredCharacter and call UpdateTurnFlags once. Most fire tests build a FireRig, which ties a
// weapon, its state and a link into the character's autoFire; time moves only by the steps handed
// to UpdateAutoFire or UpdateAttack. Shots are read from the rules object, sounds from the link,
// and programs run from script globals. Both rigs unwind by hand, because the character keeps
// pointers to things it does not own.
const std::vector<std::string> kTable = {"[mode]",      "[group]", "go:",       "[link.range]",
                                         "range: idle", "[link]",  "event: go", "continue: go"};

// The counters tell a program that ran once from one that ran on every call. held copies weapon
// while auto_fire_begin runs, so a weapon name set only after the program would not show up in
// held.
const char kFireScript[] =
    "var began = 0\nvar ended = 0\nvar held = \"\"\nvar weapon = \"\"\n"
    "auto_fire_begin:\n  began = began + 1\n  held = weapon\n  return\n"
    "auto_fire_end:\n  ended = ended + 1\n  return\n";

// A character whose heading the test gives.
class SteeredCharacter : public Character {
public:
    using Character::Character;
    // Both numbers must arrive unchanged in turnRequest[0] and turnRequest[1].
    void GetMoveDirection(float& h, float& v) override {
        h = heading;
        v = speed;
    }
    // Reports an input on every call, so free turning always has a direction to turn towards.
    bool GetInputDirection(Vector3f& out) override {
        out = input;
        return true;
    }
    float heading = 0.0f;
    float speed = 1.0f;
    Vector3f input = {0.0f, 0.0f, 1.0f};
};

// A steered character on the table's package, in a fake scene.
struct TurnRig {
    // The package is filled and the body put into its scene before the character is built on both.
    TurnRig() {
        test_support::CompileStateText(package, kTable);
        body = new model::ModelInstance;
        body->scene = &scene;
        character = new SteeredCharacter(&package, body);
        character->hooks = &hooks;
        Transform3d root;
        // With an identity root RootHeading starts at 0, so the heading read after one step is the
        // angle turned.
        root.SetScaledIdentity(1.0);
        character->anim.SetRootTransform(root);
    }
    ~TurnRig() {
        // The character goes before the body it was given. Package, scene and hooks are members,
        // so they are still alive while this body runs.
        delete character;
        delete body;
    }
    // A copy would share both raw pointers and delete them twice.
    TurnRig(const TurnRig&) = delete;
    TurnRig& operator=(const TurnRig&) = delete;

    character::CharacterPackage package;
    test_support::FakeModelScene scene;
    test_support::RecordingHooks hooks;
    model::ModelInstance* body = nullptr;
    SteeredCharacter* character = nullptr;
};

// The root's heading about the up axis (positive: Z towards -X).
float RootHeading(const Character& c) {
    // The sign of x is flipped to make a turn towards -X positive: a Z axis of (-0.479, 0, 0.878)
    // gives a heading of 0.5.
    const Vector3d& z = c.anim.RootTransform().axes.axisZ;
    return float(std::atan2(-z.x, z.z));
}

}  // namespace

// Free turning stops a side flag from being added, not from being kept: 1.5 with no flags leaves
// the start bit alone, while -1.5 with kTurnRight already set leaves that flag beside its start
// bit.
TEST(TurnFlagsTest, HeadingLeavesTheFlagsOfItsSide) {
    struct Row {
        float heading;
        uint32_t before;
        uint32_t movement;
        uint32_t after;
    };
    // The mode's turn start is 1.2.
    const Row rows[] = {
        {0.2f, kTurnLeft, 0, 0},                           // within 0.3: no flag kept
        {0.5f, kTurnLeft, 0, kTurnLeft},                   // kept on its side
        {-0.5f, kTurnLeft, 0, 0},                          // wrong side
        {-0.5f, kTurnRight, 0, kTurnRight},                //
        {1.5f, 0, 0, kTurnStartLeft | kTurnLeft},          // a turn starts
        {1.5f, kTurnLeft, 0, kTurnStartLeft | kTurnLeft},  // and goes on
        {-1.5f, 0, 0, kTurnStartRight | kTurnRight},       //
        {1.5f, 0, kMoveTurnMode0, kTurnStartLeft},         // free turning: start only
        {-1.5f, kTurnRight, kMoveTurnMode0, kTurnStartRight | kTurnRight},
        {1.0f, kTurnStartLeft | kTurnStartRight, 0, 0},  // start bits cleared
    };
    for (const Row& row : rows) {
        TurnRig rig;
        SteeredCharacter& steered = *rig.character;
        steered.heading = row.heading;
        steered.state.turnFlags = row.before;
        steered.state.movementBits = row.movement;
        // A step of 0 is enough, since the flags follow from the heading and the earlier flags,
        // not from elapsed time.
        steered.UpdateTurnFlags(0.0);
        EXPECT_EQ(steered.state.turnFlags, row.after) << row.heading << " " << row.before;
        EXPECT_EQ(steered.state.turnRequest[0], row.heading);
        EXPECT_EQ(steered.state.turnRequest[1], 1.0f);
    }
}

// Alive, this heading would add kTurnStartLeft. The old flag has to survive as it was, neither
// extended nor cleared.
TEST(TurnFlagsTest, DeadStateTurnsNothing) {
    TurnRig rig;
    SteeredCharacter& steered = *rig.character;
    steered.heading = 1.5f;
    steered.state.turnFlags = kTurnLeft;
    steered.state.currentStates.Set(kStateDie);
    steered.UpdateTurnFlags(0.1);
    EXPECT_EQ(steered.state.turnFlags, kTurnLeft);
}

TEST(TurnFlagsTest, FreeTurningTurnsAtMostStepTimesTurnSpeed) {
    struct Row {
        float targetAngle;  // where the input points
        double step;
        uint32_t characterFlags;
        float turned;
    };
    // Turn speed 5: 0.1 s turns at most 0.5.
    const Row rows[] = {
        {0.3f, 0.1, 0, 0.3f},
        {1.0f, 0.1, 0, 0.5f},
        {-1.0f, 0.1, 0, -0.5f},
        {1.0f, 0.0, 0, 0.0f},                     // no step: no turn
        {1.0f, 0.1, kCharacterNoFreeTurn, 0.0f},  // free turning forbidden
    };
    for (const Row& row : rows) {
        TurnRig rig;
        SteeredCharacter& steered = *rig.character;
        steered.state.movementBits = kMoveTurnMode0;
        steered.characterFlags |= row.characterFlags;
        // The inverse of RootHeading: atan2(sin a, cos a) gives back a, so a root facing this
        // input reads exactly targetAngle.
        steered.input = {-std::sin(row.targetAngle), 0.0f, std::cos(row.targetAngle)};
        steered.UpdateTurnFlags(row.step);
        EXPECT_NEAR(RootHeading(steered), row.turned, 1e-5) << row.targetAngle << " " << row.step;
    }
}

// ---------------------------------------------------------------------------
// Automatic fire

namespace {

struct FireRig {
    // Opens every condition that StopsAsTheWeaponAllows later closes one at a time, such as the
    // mode's fire bit and the weapon's autoFire. The weapon state is bound to its definition
    // before autoFire receives it.
    explicit FireRig(float interval, const char* script = kFireScript) : rig(kTable, script) {
        Character& c = *rig.character;
        rig.package.modes[0].action1Mask |= kActionMaskFire;
        c.state.movementBits |= kMoveAutoFire;
        weapon.name = runtime::String::FromCString("smg");
        weapon.kind = kWeaponShell;
        weapon.autoFire = 1;
        weapon.fireInterval = interval;
        rules.BindWeapon(state, &weapon);
        c.state.autoFire.link = &link;
        c.state.autoFire.SetWeapon(&state);
    }
    // The voices and the weapon state go before the character.
    ~FireRig() {
        // Members are destroyed in reverse order after this body, so link, state and weapon go
        // while rig still holds the character. Stopping first lets the looping voice go while link
        // exists; unbinding then leaves autoFire no pointer to a destroyed weapon state.
        rig.character->state.autoFire.Stop();
        rig.character->state.autoFire.SetWeapon(nullptr);
    }
    float Global(const char* name) {
        return rig.character->mainModule->GetGlobalNumber(runtime::TextRef(name));
    }

    // Declared before rig, so it is destroyed after the character.
    InventoryRules rules;
    MachineRig rig;
    model::WeaponDefinition weapon;
    WeaponState state;
    RecordingFireLink link;
};

// Shot times of a run of calls (step, trigger held), as the loop gives them
// and as Python recomputes them.
const char kShotTimesPython[] = R"(
import struct, sys
interval = struct.unpack('<f', struct.pack('<f', float(sys.argv[1])))[0]
calls = [(float(s), h == '1') for s, h in (c.split(':') for c in sys.argv[2].split(','))]
clock, last, out = 0.0, 0.0, []
for step, held in calls:
    before = clock
    clock += step
    times = []
    if held:
        previous = before
        shots = 0
        most = 32 if interval > 0 else 1
        while shots < most and last + interval <= clock:
            t = max(last + interval, previous)
            times.append(t)
            last = previous = t
            shots += 1
    out.append(' '.join(repr(t) for t in times))
print('|'.join(out))
)";

// Uses the Python script's layout, a bar between calls and a space between shots, so a failure
// message shows both sides alike. A call without shots leaves its place empty: {{0.5}, {}, {1.5}}
// becomes "0.5||1.5".
std::string ShotTimes(const std::vector<std::vector<double>>& calls) {
    std::string text;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) text += "|";
        for (size_t j = 0; j < calls[i].size(); ++j) {
            std::ostringstream one;
            one.precision(17);
            one << calls[i][j];
            if (j > 0) text += " ";
            text += one.str();
        }
    }
    return text;
}

// Python's repr and C++'s 17 digits can differ in spelling: compare as
// numbers.
std::vector<std::vector<double>> ParseTimes(const std::string& text) {
    // Starts with one open call, and each bar opens the next even when no number came before it.
    // Calls without shots thus stay as empty lists and the positions still match.
    std::vector<std::vector<double>> calls(1);
    std::string number;
    for (const char ch : text) {
        if (ch == '|' || ch == ' ' || ch == '\n') {
            if (!number.empty()) calls.back().push_back(std::stod(number));
            number.clear();
            if (ch == '|') calls.emplace_back();
        } else {
            number += ch;
        }
    }
    if (!number.empty()) calls.back().push_back(std::stod(number));
    return calls;
}

}  // namespace

TEST(AutoFireTest, ShotTimesMatchPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct Case {
        float interval;
        // Step and trigger of each call. Time with the trigger released is not made up: at
        // interval 0.2 the shot due at 0.4 falls in the released call, so the third call fires at
        // its own start, 0.6, and then at 0.8.
        std::vector<std::pair<double, bool>> calls;
    };
    const Case cases[] = {
        // Several shots in one call, each with its own time.
        {0.1f, {{0.35, true}, {0.35, true}, {0.05, true}, {0.3, true}}},
        // Slower than the step.
        {0.5f, {{0.1, true}, {0.1, true}, {0.2, true}, {0.45, true}, {0.3, true}}},
        // A released trigger, then held again.
        {0.2f, {{0.3, true}, {0.3, false}, {0.3, true}, {0.1, true}}},
        // An interval of nothing fires once per call, and a long frame stops
        // at the cap.
        {0.0f, {{0.1, true}, {0.1, true}, {0.0, true}}},
        {0.01f, {{1.0, true}, {0.5, true}}},
    };
    for (const Case& test : cases) {
        FireRig fire(test.interval);
        Character& c = *fire.rig.character;
        std::vector<std::vector<double>> got;
        std::string argument;
        for (const auto& [step, held] : test.calls) {
            // The rules object collects shots over the whole run, so the count before the call
            // marks where this call's own begin.
            const size_t before = fire.rules.shots.size();
            c.UpdateAutoFire(step, held);
            got.emplace_back(fire.rules.shots.begin() + long(before), fire.rules.shots.end());
            // None before the step began.
            for (const double t : got.back())
                EXPECT_GE(t, c.state.autoFire.fireClock - step - 1e-12);
            if (!argument.empty()) argument += ",";
            std::ostringstream one;
            // 17 digits carry a double through text unchanged, so Python adds the very same steps.
            one.precision(17);
            one << step << ":" << (held ? 1 : 0);
            argument += one.str();
        }
        std::ostringstream interval;
        // Nine digits are enough to restore a float. The script packs the number back to 32 bits,
        // so both sides use 0.1f rather than 0.1.
        interval.precision(9);
        interval << test.interval;
        bool ok = false;
        const std::string expected = RunPython(kShotTimesPython, {interval.str(), argument}, &ok);
        ASSERT_TRUE(ok);
        // Compared without tolerance: the shot times have to come from the same double additions
        // in the same order as the script's.
        EXPECT_EQ(ParseTimes(expected), got) << ShotTimes(got) << " vs " << expected;
    }
}

TEST(AutoFireTest, SequenceHoldsOneVoiceAndRunsItsPrograms) {
    FireRig fire(0.1f);
    Character& c = *fire.rig.character;
    c.UpdateAutoFire(0.25, true);
    EXPECT_TRUE(c.state.autoFire.Running());
    ASSERT_EQ(fire.link.voices.size(), 1u);
    // The float interval widened to double, which is not equal to the literal 0.1.
    EXPECT_EQ(fire.link.seeks[0], double(0.1f));
    EXPECT_EQ(fire.Global("began"), 1.0f);
    // Three characters, the length of "smg": the weapon's name was set before the begin program
    // ran.
    EXPECT_EQ(c.mainModule->GetGlobalString(runtime::TextRef("held")).View().length, 3);
    // A freshly bound weapon last fired at 0: shots at 0.1 and 0.2.
    const std::vector<std::string> shots = {"loop", "shoot", "shoot"};
    EXPECT_EQ(fire.link.calls, shots);
    EXPECT_EQ(fire.link.voices[0]->params, 2);
    c.UpdateAutoFire(0.1, true);
    EXPECT_EQ(fire.link.voices.size(), 1u);
    EXPECT_EQ(fire.Global("began"), 1.0f);
    // The clock is now 0.35, which makes the shot at 0.3 due. The running voice takes it as one
    // more parameter update instead of a second voice.
    EXPECT_EQ(fire.link.voices[0]->params, 3);
    // The trigger lets go: the sequence ends once.
    c.UpdateAutoFire(0.1, false);
    // The repeated release checks that an ended sequence does not run its end program again.
    c.UpdateAutoFire(0.1, false);
    EXPECT_FALSE(c.state.autoFire.Running());
    EXPECT_EQ(fire.Global("ended"), 1.0f);
    EXPECT_TRUE(fire.link.voices[0]->stopped);
    EXPECT_EQ(fire.link.voices[0]->references, 0);
    EXPECT_EQ(c.state.autoFire.loopingVoice, nullptr);
}

namespace {

// The sound side as the default automatic-fire link reaches it.
class RecordingSounds : public SoundLink {
public:
    // Writes what it is told into its owner, so the records outlast any use of the stream.
    class Stream : public SmSound {
    public:
        explicit Stream(RecordingSounds& owner) : owner_(owner) {}
        bool Open(const model::SoundDefinition* definition) override {
            owner_.opened = definition;
            return definition != nullptr;
        }
        SoundSource* Play(int32_t channel, uint32_t flags) override {
            owner_.channel = channel;
            owner_.flags = flags;
            // The voice is a separate object from the stream, so it can still be held after
            // Release.
            return &owner_.voice;
        }
        void SeekTime(double seconds) override { owner_.seek = seconds; }
        // Counts instead of deleting, because the stream is a member of its owner.
        void Release() override { ++owner_.released; }

    private:
        RecordingSounds& owner_;
    };

    bool PlaySoundAtModel(model::ModelInstance* at, runtime::TextRef name) override {
        atModel = at;
        // Copied by length, so the record does not depend on the caller's text staying alive.
        played.assign(name.data, size_t(name.length));
        return true;
    }
    SmSound* NewSmSound() override { return &stream; }

    Stream stream{*this};
    test_support::FakeVoice voice;
    const model::SoundDefinition* opened = nullptr;
    int32_t channel = -1;
    uint32_t flags = 0;
    // Starts below any real position, so a stream never moved differs from one moved to 0.
    double seek = -1.0;
    int32_t released = 0;
    model::ModelInstance* atModel = nullptr;
    std::string played;
};

}  // namespace

// Without a recording link the loop plays through the sound link: a
// streaming sound on the effects channel with the automatic-fire flags,
// moved to the interval; an empty weapon clicks at the character's model.
TEST(AutoFireTest, DefaultLinkPlaysThroughTheSoundLink) {
    RecordingSounds sounds;
    // The sound link is global to the program, so the former one is kept and put back after the
    // rig has gone.
    SoundLink* previous = SetSoundLink(&sounds);
    {
        FireRig fire(0.1f);
        Character& c = *fire.rig.character;
        AutoFireLink plain;
        c.state.autoFire.link = &plain;
        // Only the address matters: Open stores it and compares it with null but reads nothing
        // through it.
        const int definitionWord = 0;
        fire.weapon.autoFireSound =
            reinterpret_cast<const model::SoundDefinition*>(&definitionWord);
        fire.weapon.emptySound = runtime::String::FromCString("click");
        c.UpdateAutoFire(0.25, true);
        EXPECT_EQ(sounds.opened, fire.weapon.autoFireSound);
        EXPECT_EQ(sounds.channel, kEffectsChannel);
        EXPECT_EQ(sounds.flags, 0x2020u);
        EXPECT_EQ(sounds.seek, double(0.1f));
        // The stream is let go as soon as it plays, while autoFire keeps the voice it returned.
        EXPECT_EQ(sounds.released, 1);
        EXPECT_EQ(c.state.autoFire.loopingVoice, &sounds.voice);
        EXPECT_GT(sounds.voice.params, 0);
        plain.PlayEmpty(c, fire.weapon);
        EXPECT_EQ(sounds.atModel, c.model);
        EXPECT_EQ(sounds.played, "click");
        // No sound of its own: nothing opens.
        sounds.opened = nullptr;
        model::WeaponDefinition silent;
        EXPECT_EQ(plain.PlayLoop(c, silent, 0.1), nullptr);
        EXPECT_EQ(sounds.opened, nullptr);
    }
    SetSoundLink(previous);
}

// Half a second at interval 0.1 makes four shots due, so with two rounds the third is refused and
// the sequence ends inside the same call.
TEST(AutoFireTest, StopsAsTheWeaponAllows) {
    struct Row {
        const char* name;
        int32_t ammunition;
        bool automatic;
        bool modeFires;
        bool queued;
        int32_t shots;
        bool empty;  // the empty sound played
    };
    const Row rows[] = {
        {"runs dry", 2, true, true, false, 2, false},
        {"dry with a press", 0, true, true, true, 0, true},
        {"dry without a press", 0, true, true, false, 0, false},
        {"not automatic", -1, false, true, false, 0, false},
        {"mode holds no fire", -1, true, false, false, 0, false},
    };
    for (const Row& row : rows) {
        // Declared before the rig because the queued command only points at it and must not
        // outlive it.
        StateGroup press;
        press.bits.Set(kStateAction1);
        FireRig fire(0.1f);
        Character& c = *fire.rig.character;
        fire.rules.ammunition = row.ammunition;
        fire.weapon.autoFire = row.automatic ? 1 : 0;
        // Clears the fire bit that FireRig's constructor set.
        if (!row.modeFires) fire.rig.package.modes[0].action1Mask = 0;
        if (row.queued) {
            CommandEntry* entry = c.state.commands.Append();
            ASSERT_NE(entry, nullptr);
            *entry = CommandEntry{};
            entry->group = &press;
        }
        c.UpdateAutoFire(0.5, true);
        EXPECT_EQ(int32_t(fire.rules.shots.size()), row.shots) << row.name;
        EXPECT_FALSE(c.state.autoFire.Running()) << row.name;
        const bool empty = std::find(fire.link.calls.begin(), fire.link.calls.end(), "empty") !=
                           fire.link.calls.end();
        EXPECT_EQ(empty, row.empty) << row.name;
        // The end program belongs to a sequence that began; a first shot refused outright must not
        // run it.
        EXPECT_EQ(fire.Global("ended"), row.shots > 0 ? 1.0f : 0.0f) << row.name;
    }
}

TEST(AutoFireTest, PendingReloadIsClearedWhenTheSequenceStops) {
    FireRig fire(0.1f);
    Character& c = *fire.rig.character;
    fire.state.flags |= kWeaponReloadPending;
    // No sequence has run here: a call with the trigger released is enough to clear the flag.
    c.UpdateAutoFire(0.1, false);
    EXPECT_EQ(fire.state.flags & kWeaponReloadPending, 0u);
}

TEST(AutoFireTest, LosingTheWeaponWhileFiringEndsTheSequenceOnce) {
    FireRig fire(0.1f);
    Character& c = *fire.rig.character;
    c.UpdateAutoFire(0.25, true);
    ASSERT_TRUE(c.state.autoFire.Running());
    InventoryItem item;
    // The state belongs to the rig; the item only borrows it for this call.
    item.weaponState = &fire.state;
    c.OnItemRemoved(item);
    item.weaponState = nullptr;
    EXPECT_EQ(c.state.autoFire.currentWeapon, nullptr);
    EXPECT_FALSE(c.state.autoFire.Running());
    EXPECT_TRUE(fire.link.voices[0]->stopped);
    EXPECT_EQ(fire.Global("ended"), 1.0f);
    c.UpdateAutoFire(0.1, true);
    // The item's weapon state and currentWeapon are both null now, so comparing the two would
    // match. The end program must still not run again.
    c.OnItemRemoved(item);
    EXPECT_EQ(fire.Global("ended"), 1.0f);
    // Firing without a weapon only keeps the clock.
    EXPECT_DOUBLE_EQ(c.state.autoFire.fireClock, 0.35);
}

TEST(AutoFireTest, ModeAllowsFireReadsActionOneMask) {
    MachineRig rig(kTable);
    // The compiled table leaves the fire bit out, which is why FireRig adds it. The mask is read
    // at each call, so a later change to the package takes effect at once.
    EXPECT_FALSE(rig.character->ModeAllowsFire());
    rig.package.modes[0].action1Mask = kActionMaskFire;
    EXPECT_TRUE(rig.character->ModeAllowsFire());
}

TEST(AutoFireTest, AttackStepFiresWhileActionOneIsHeld) {
    FireRig fire(0.1f);
    Character& c = *fire.rig.character;
    c.state.currentStates.Set(kStateAction1);
    c.UpdateAttack(0.25);
    EXPECT_EQ(fire.rules.shots.size(), 2u);
    EXPECT_TRUE(c.state.autoFire.Running());
    // Clearing the state is the release. The clock reaches 0.5, where shots at 0.3 and 0.4 would
    // have been due, yet the count stays at two.
    c.state.currentStates.Clear(kStateAction1);
    c.UpdateAttack(0.25);
    EXPECT_EQ(fire.rules.shots.size(), 2u);
    EXPECT_FALSE(c.state.autoFire.Running());
}
