// The character and effect script types: the classes, the table's records
// in order, and the natives of each family called from scripts on a
// character of the writer-built still body.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../model/animation/clip_fixture.h"
#include "character/animation_request.h"
#include "character/project_link.h"
#include "character/script_character.h"
#include "character/script_character_support.h"
#include "effects/model_effect.h"
#include "geometry/eigen_reference.h"
#include "model/link/object_link.h"
#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell.h"
#include "script_character_fixture.h"
#include "support/python_reference.h"

using namespace character;
using test_support::CharacterCase;
using test_support::FakeGameState;
using test_support::ScriptCharacterFixture;
using test_support::ScriptCharacterRig;
using test_support::Str;

namespace {

// One expected record: its place within the character table, counted from 0 without the core
// records, together with its name and kind.
struct Boundary {
    int32_t index;
    const char* name;
    int32_t kind;
};

}  // namespace

TEST(CharacterScriptRegistration, TableRecordsStandInTheirOrder) {
    InstallCharacterScriptTypes();
    script::Shell shell;
    RegisterScriptModules(shell);
    // Cleared only after RegisterScriptModules has run, so the shell already has the records that
    // are checked below.
    SetScriptModuleRegistration(TextRef("RegisterCharacterModule"), nullptr);
    const NativeModuleEntry* global = shell.Natives().Entry(0);
    // The core library's 142 records come first; the steps before the
    // character step register nothing here.
    constexpr int32_t kFirst = 142;
    // These two are ASSERTs because the loops below index the records with these counts.
    ASSERT_EQ(CharacterFunctionCount(), 130);
    ASSERT_EQ(global->records.count, kFirst + 130);
    // With 80 records in the head and 13 for effects, the effects take places 80 to 92 and the
    // tail begins at 93, which is where the list below expects "ImageEffect" and "Bonus". The tail
    // is the remaining 37.
    EXPECT_EQ(kCharacterFunctionsHeadCount, 80);
    EXPECT_EQ(effects::kScriptEffectFunctionCount, 13);
    // The whole table is 130 records, at the family boundaries:
    const Boundary kBoundaries[] = {
        {0, "CharacterId", kNativeKindPlain},
        {1, "Driver", kNativeKindWrite},
        {8, "HealthRefill", kNativeKindWrite},
        {9, "ControlCharacter", kNativeKindPlain},
        {10, "player_execute", kNativeKindPlain},
        {11, "Location", kNativeKindWrite},
        {12, "Location", kNativeKindWrite},
        {13, "Pose", kNativeKindWrite},
        {14, "HidePose", kNativeKindWrite},
        {15, "Play", kNativeKindPlain},
        {22, "MoveItems", kNativeKindPlain},
        {24, "PlayStepSound", kNativeKindPlain},
        {27, "SetSoundMixerLink", kNativeKindPlain},
        {28, "FindEvent", kNativeKindPlain},
        {30, "ProjectLink", kNativeKindConstructor},
        {31, "FindEvent", kNativeKindPlain},
        {32, "PlayDuration", kNativeKindPlain},
        {33, "ProjectLink", kNativeKindConstructor},
        {34, "script", kNativeKindPlain},
        {38, "AppearMode", kNativeKindRemove},
        {39, "restart_mode", kNativeKindPlain},
        {40, "flagControl", kNativeKindPlain},
        {41, "link_enable", kNativeKindPlain},
        {46, "event_enable", kNativeKindPlain},
        {47, "match_admit", kNativeKindPlain},
        {49, "match_jump", kNativeKindPlain},
        {50, "match_wall_jump", kNativeKindPlain},
        {51, "match_turn", kNativeKindPlain},
        {52, "charge_melee", kNativeKindPlain},
        {55, "charge_fire", kNativeKindPlain},
        {56, "notify", kNativeKindPlain},
        {59, "activate_geom_mask", kNativeKindPlain},
        {60, "insert_item", kNativeKindPlain},
        {70, "reload_weapon", kNativeKindPlain},
        {71, "appearAction", kNativeKindPlain},
        {74, "command", kNativeKindPlain},
        {77, "set_state", kNativeKindPlain},
        {79, "charge_health", kNativeKindPlain},
        {80, "ImageEffect", kNativeKindPlain},
        {83, "d", kNativeKindWrite},
        {92, "Stop", kNativeKindPlain},
        {93, "Bonus", kNativeKindWrite},
        {94, "VarOption", kNativeKindPlain},
        {96, "VarOption", kNativeKindRemove},
        {97, "Inventory", kNativeKindPlain},
        {98, "Inventory", kNativeKindRemove},
        {99, "SetRelation", kNativeKindPlain},
        {101, "Faction", kNativeKindWrite},
        {105, "GoToPoint", kNativeKindPlain},
        {116, "GoalParameter", kNativeKindRemove},
        {117, "DropLimit", kNativeKindPlain},
        {118, "IdleAction", kNativeKindPlain},
        {119, "ClearIdleAction", kNativeKindPlain},
        {120, "GetDirection", kNativeKindPlain},
        {125, "Target", kNativeKindWrite},
        {127, "Aim", kNativeKindWrite},
        {129, "HoldTurn", kNativeKindWrite},
    };
    // A name alone does not identify a record: "VarOption" stands at 94 as a plain native and at
    // 96 as a remove. That is why place, name and kind are checked together.
    for (const Boundary& boundary : kBoundaries) {
        const NativeFunctionRecord& record = global->records[kFirst + boundary.index];
        EXPECT_STREQ(record.name, boundary.name) << boundary.index;
        EXPECT_EQ(record.kind, boundary.kind) << boundary.index;
    }
    // Every record is implemented; the free ones are those whose first
    // argument is no character.
    std::vector<std::string> free;
    for (int32_t i = kFirst; i < global->records.count; ++i) {
        const NativeFunctionRecord& record = global->records[i];
        EXPECT_NE(record.function, nullptr) << record.name;
        // The low part of the first argument's mask names the class it accepts. A record that
        // accepts something other than a character there is called on its own, as in
        // FindEvent("walk", ch, "step"), instead of on a character.
        if ((record.argumentMasks[0] & kArgClassMask) != uint32_t(kScriptCharacterClass))
            free.push_back(record.name);
    }
    // "FindEvent" and "ProjectLink" each occur twice in the table but once here: the form called
    // on a character has it as the first argument, the other form begins with the animation's
    // name.
    const std::vector<std::string> kFree = {"ControlCharacter",
                                            "FindEvent",
                                            "PlayDuration",
                                            "ProjectLink",
                                            "ImageEffect",
                                            "FlareEffect",
                                            "InsertEffect",
                                            "d",
                                            "r",
                                            "delay",
                                            "Edge",
                                            "Ray",
                                            "Flash",
                                            "Flare",
                                            "Trace",
                                            "Play",
                                            "Stop",
                                            "SetRelation"};
    EXPECT_EQ(free, kFree);
    const ScriptObjectClass* character = ScriptObjectClass::Get(kScriptCharacterClass);
    const ScriptObjectClass* effect = ScriptObjectClass::Get(effects::kScriptEffectType);
    ASSERT_NE(character, nullptr);
    ASSERT_NE(effect, nullptr);
    EXPECT_STREQ(character->name, "character");
    EXPECT_STREQ(effect->name, "effect");
    EXPECT_NE(character->truth, nullptr);
    EXPECT_TRUE(character->canConvert(kScriptModelType));
    EXPECT_FALSE(character->canConvert(0x100000));
    EXPECT_EQ(effect->print, nullptr);
    EXPECT_EQ(effect->truth, nullptr);
    // This test has no fixture to tidy up after it, so the classes it registered globally are
    // cleared here.
    ClearScriptObjectClasses();
}

// A character value prints its package, is true while idle and turns into
// its model where a model is asked for.
TEST_F(ScriptCharacterFixture, ValuesPrintTestAndConvert) {
    ScriptCharacterRig& rig = Rig();
    script::ScriptValue value;
    value.SetObject(kScriptCharacterClass, rig.c);
    EXPECT_EQ(std::string(ScriptValue::DumpText(value).Data()), "character \"deckhand\"");
    // The conversion works in place: the same value now holds the model, not a second value beside
    // it.
    ScriptObjectClass::Convert(kScriptModelType, &value);
    EXPECT_EQ(value.type, kScriptModelType);
    EXPECT_EQ(value.object, rig.c->model);
    value.Clear();
    // A wait on a character waits until it is idle.
    const auto signal = [&] {
        // ToSignal turns the value itself into a number, so each question needs a fresh one. The
        // -1 stands for a value that did not become a number, which neither expectation accepts.
        script::ScriptValue v;
        v.SetObject(kScriptCharacterClass, rig.c);
        v.ToSignal();
        const float x = v.type == kScriptNumber ? v.number : -1.0f;
        v.Clear();
        return x;
    };
    EXPECT_EQ(signal(), 1.0f);
    ScriptModule* module = Run("  ch.Play(\"walk\")\n");
    ASSERT_NE(module, nullptr);
    // The message after << is evaluated only when the check fails, and then there is at least one
    // error, so reading the first one is in range. The other tests use the same form.
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    // The walk just started keeps the character from being idle, so the same question now answers
    // 0.
    EXPECT_EQ(signal(), 0.0f);
}

TEST_F(ScriptCharacterFixture, IdentityAndHealth) {
    ScriptCharacterRig& rig = Rig();
    FakeGameState& state = rig.State();
    // The cases form a chain: the health of 50 written in the second is still there in the third,
    // and the 38 left by the harpoon is what the missing weapon must not change.
    const std::vector<CharacterCase> cases = {
        {"id",
         "  r = ch.CharacterId",
         {},
         [&](ScriptModule* m) { EXPECT_EQ(Text(m, "r"), "deckhand"); }},
        {"health written sets the maximum",
         "  ch.Health = 50\n  r = ch.Health\n  s = ch.MaxHealth",
         {},
         [&](ScriptModule* m) {
             // Health starts at 1 with a maximum of 1. The fake's SetHealth leaves the maximum
             // alone, so finding 50 in both shows that the native wrote both.
             EXPECT_EQ(Number(m, "r"), 50.0f);
             EXPECT_EQ(Number(m, "s"), 50.0f);
         }},
        {"maximum alone",
         "  ch.MaxHealth = 80\n  r = ch.Health\n  s = ch.MaxHealth",
         {},
         [&](ScriptModule* m) {
             // Raising the maximum does not heal: health is still the 50 of the case before.
             EXPECT_EQ(Number(m, "r"), 50.0f);
             EXPECT_EQ(Number(m, "s"), 80.0f);
         }},
        {"armour and refill",
         "  ch.Armor = 7\n  ch.HealthRefill = 3",
         {},
         [&](ScriptModule*) {
             EXPECT_EQ(state.armor, 7.0f);
             EXPECT_EQ(state.refill, 3.0f);
         }},
        {"drop limit saturates",
         "  ch.DropLimit(3.75)",
         {},
         [&](ScriptModule*) { EXPECT_EQ(state.dropLimit, 3); }},
        {"huge drop limit",
         "  ch.DropLimit(1000000 * 1000000 * 1000000)",
         {},
         [&](ScriptModule*) { EXPECT_EQ(state.dropLimit, INT32_MAX); }},
        {"a hit of the rules' weapon",
         "  ch.Health = 50\n  ch.charge_health(\"harpoon\")",
         {},
         [&](ScriptModule*) {
             // 50 less the harpoon's 12. The maximum must stay at 50, so a hit must not go through
             // the write that sets both.
             EXPECT_EQ(state.health, 38.0f);
             EXPECT_EQ(state.maxHealth, 50.0f);
         }},
        {"a weapon the rules lack",
         "  ch.charge_health(\"cannon\")",
         {"missing: cannon"},
         [&](ScriptModule*) { EXPECT_EQ(state.health, 38.0f); }},
        {"negative drop limit",
         "  ch.DropLimit(-1000000 * 1000000 * 1000000)",
         {},
         [&](ScriptModule*) { EXPECT_EQ(state.dropLimit, INT32_MIN); }},
    };
    RunCases(cases);
}

TEST(CharacterScriptNumbers, IntegersSaturateAndNanIsZero) {
    // NaN compares false with each limit, so a plain range check would let it through to the cast;
    // it needs an answer of its own.
    EXPECT_EQ(SaturatedInteger(std::nanf("")), 0);
    // The fraction is cut off towards zero on both sides: 2.9 gives 2 and -2.9 gives -2, where
    // rounding down would give -3.
    EXPECT_EQ(SaturatedInteger(2.9f), 2);
    EXPECT_EQ(SaturatedInteger(-2.9f), -2);
    // 3e9 is above 2147483647. Casting a float outside the range of int32_t is undefined in C++,
    // so the limit has to be applied before the cast.
    EXPECT_EQ(SaturatedInteger(3e9f), INT32_MAX);
    EXPECT_EQ(SaturatedInteger(-3e9f), INT32_MIN);
    EXPECT_EQ(SaturatedInteger(INFINITY), INT32_MAX);
}

namespace {

// The clip of the layer's newest slot; -1 when the layer holds none.
int32_t NewestClip(Character& c, int32_t layer) {
    const ClipSequence& s = c.anim.Layer(layer).Sequence();
    return s.slots.count > 0 ? s.slots[s.slots.count - 1].clip : -1;
}

// Writes idle weights the way the drivers' logs write numbers, so 2.0 reads "2" and 0.5 reads
// "0.5".
std::string FakeDriverNumber(float x) {
    return test_support::FakeDriver::Num(x);
}

bool LayerActive(Character& c, int32_t layer) {
    return (c.anim.Layer(layer).State() & kPlayerActive) != 0;
}

}  // namespace

TEST_F(ScriptCharacterFixture, LayersPlayAndAnswerTheirEvents) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    const std::vector<CharacterCase> cases = {
        {"play answers the fresh event of layer 3",
         "  r = ch.Play(\"walk\")\n  s = ch.Play()",
         {},
         [&](ScriptModule* m) {
             // Without a number Play uses layer 3, and clip 1 is "walk".
             EXPECT_EQ(NewestClip(c, 3), 1);
             EXPECT_TRUE(LayerActive(c, 3));
             EXPECT_EQ(Type(m, "r"), kScriptEvent);
             ASSERT_NE(c.channelEvents[3], nullptr);
             // Play() without a clip starts nothing new: it answers the event that belongs to the
             // layer already, so r and s hold the same object.
             EXPECT_EQ(Global(m, "r")->object, c.channelEvents[3]);
             EXPECT_EQ(Global(m, "s")->object, c.channelEvents[3]);
         }},
        {"a layer by number",
         "  r = ch.Play(2, \"stand\")\n  s = ch.Play(2)",
         {},
         [&](ScriptModule* m) {
             EXPECT_EQ(NewestClip(c, 2), 0);
             // The event belongs to the layer that was named, so layer 2 keeps its own beside that
             // of layer 3.
             EXPECT_EQ(Global(m, "r")->object, c.channelEvents[2]);
             EXPECT_EQ(Global(m, "s")->object, c.channelEvents[2]);
         }},
        {"moves on their layers",
         "  ch.Move(\"walk\")\n  ch.MoveItems(\"stand\")\n  ch.PlayShoot(\"walk\")",
         {},
         [&](ScriptModule*) {
             // Three natives with fixed layers: Move uses 1, MoveItems 4 and PlayShoot 5.
             // Different clips are used so that a mix-up of neighbours shows.
             EXPECT_EQ(NewestClip(c, 1), 1);
             EXPECT_EQ(NewestClip(c, 4), 0);
             EXPECT_EQ(NewestClip(c, 5), 1);
         }},
        {"a negative layer is a bad argument",
         "  r = ch.Play(-1, \"walk\")\n  s = ch.Play(6)",
         {"bad argument 2: -1", "bad argument 2: 6"},
         [&](ScriptModule* m) {
             // Layers run from 0 to 5, so -1 and 6 lie just outside, and the result stays empty.
             // The layer is argument 2 because the character counts as the first. In the next case
             // 999999995904 is the float nearest to 1e12.
             EXPECT_EQ(Type(m, "r"), kScriptEmpty);
             EXPECT_EQ(Type(m, "s"), kScriptEmpty);
         }},
        {"a layer past the integers",
         "  ch.Play(1000000 * 1000000, \"walk\")",
         {"bad argument 2: 999999995904"},
         nullptr},
        {"clear fades layer 3 out",
         "  ch.Move3(\"walk\")\n  ch.PlayClear(0.5)",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.anim.Layer(3).Ramp().y1, 0.0f); }},
        {"poses on layer 0",
         "  ch.Pose = \"walk\"",
         {},
         [&](ScriptModule*) {
             // A pose is played on layer 0 and its name is also kept in modeText, so both have to
             // follow the write.
             EXPECT_EQ(NewestClip(c, 0), 1);
             EXPECT_EQ(std::string(c.modeText.Data()), "walk");
         }},
    };
    RunCases(cases);
}

TEST_F(ScriptCharacterFixture, LocationAndWaypoints) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    Character* other = rig.Add();
    other->PlaceAt({0, 0, 3});
    // With false GetLocation gives the point the character was placed at; the distance checks
    // below ask with true, which is the point distances are measured from.
    const auto location = [&] {
        Vector3f at = {0, 0, 0};
        c.GetLocation(at, false);
        return at;
    };
    const std::vector<CharacterCase> cases = {
        {"placed at a waypoint",
         "  ch.Location = \"dock\"\n  r = ch.LocationArea",
         {},
         [&](ScriptModule* m) {
             EXPECT_FLOAT_EQ(location().x, 3.0f);
             EXPECT_FLOAT_EQ(location().z, 4.0f);
             // The dock's x of 3 lies beyond the deck's limit of 1, so the character is in no area
             // and the property is empty.
             EXPECT_EQ(Type(m, "r"), kScriptEmpty);
         }},
        {"a missing waypoint",
         "  ch.Location = \"nowhere\"\n  r = ch.GetDistance(\"attic\")",
         {"missing waypoint: nowhere", "missing waypoint: attic"},
         nullptr},
        {"back on deck",
         "  ch.Location = \"mast\"\n  ch.Location = \"dock\"\n"
         "  ch.Location = \"mast\"\n  r = ch.LocationArea\n"
         "  s = ch.GetDistance(other)",
         {},
         [&](ScriptModule* m) {
             // At the mast, (0, 0, -2), the character is inside the box of "deck". The script goes
             // to the dock in between, so the answer has to follow the latest move.
             EXPECT_EQ(Text(m, "r"), "deck");
             Vector3f a = {0, 0, 0}, b = {0, 0, 0};
             c.GetLocation(a, true);
             other->GetLocation(b, true);
             // The expected distance is worked out here from both measuring points in all three
             // axes, not taken from the character's own code.
             const float d = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                                       (a.z - b.z) * (a.z - b.z));
             EXPECT_FLOAT_EQ(Number(m, "s"), d);
         }},
        {"distance and direction to a waypoint",
         "  r = ch.GetDistance(\"dock\")\n  s = ch.GetDirection(\"dock\")\n"
         "  t = ch.GetDirection(other)",
         {},
         [&](ScriptModule* m) {
             Vector3f eye = {0, 0, 0};
             c.GetLocation(eye, true);
             const Vector3f dock = {3, 0, 4};
             // A waypoint is used as it stands, at height 0, while the character's side is its
             // measuring point. The eye height is therefore part of the distance.
             EXPECT_FLOAT_EQ(Number(m, "r"), std::sqrt((eye.x - 3) * (eye.x - 3) + eye.y * eye.y +
                                                       (eye.z - 4) * (eye.z - 4)));
             EXPECT_FLOAT_EQ(Number(m, "s"), c.HeadingTo(dock));
             // For another character the heading goes to its measuring point, the one obtained
             // with true, just as the distance does.
             Vector3f b = {0, 0, 0};
             other->GetLocation(b, true);
             EXPECT_FLOAT_EQ(Number(m, "t"), c.HeadingTo(b));
         }},
        {"walking to a waypoint",
         "  ch.Target = \"dock\"",
         {},
         [&](ScriptModule*) {
             // The write alone completes the path's command. The test then calls PathFollow
             // itself, since no frame is ticked here, and the target takes the dock's x and z.
             EXPECT_EQ(c.path.command.State(), kCommandDone);
             c.PathFollow();
             EXPECT_EQ(c.path.target.x, 3.0f);
             EXPECT_EQ(c.path.target.z, 4.0f);
         }},
        {"and not any more",
         "  ch.Target = none",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.path.valid, 0); }},
        {"hidden, not removed",
         "  ch.Location = none",
         {},
         [&](ScriptModule*) {
             // An empty location takes the model out of its place but keeps the character: the
             // flag is set, yet the character is not removed and could be placed again.
             EXPECT_NE(c.model->flags & kModelNotPlaced, 0u);
             EXPECT_FALSE(c.IsRemoved());
         }},
    };
    RunCases(cases, other);
}

namespace {

// Supplies the names the tests below use: the groups "go", "wave" and "busy", the appear entries
// "stand" and "drop", the link with the id "hail" and the switch "hands". The group "busy" lists
// both others.
const std::vector<std::string> kCrewStates = {
    "[mode]",         "[group]",        "go:",           "wave:",           "busy: {go; wave}",
    "[stand.appear]", "continue: idle", "[drop.appear]", "continue: idle",  "[link.range]",
    "range: idle",    "[link]",         "event: wave",   "continue: +wave", "id: hail",
    "switch: hands"};

}  // namespace

TEST_F(ScriptCharacterFixture, ModesAndSwitches) {
    ScriptCharacterRig& rig = Rig(kCrewStates);
    Character& c = *rig.c;
    // With one link its bits all lie in linkIdWords[0]. Rejecting and hiding "hail" make the word
    // 3, and enabling it again brings the word back to 0.
    ASSERT_EQ(rig.package.linkNames.count, 1);
    ASSERT_GE(rig.package.modes.count, 1);
    const std::string mode = Str(rig.package.modes[0].name.View());
    // The state text defines no events table, so a name is added by hand for event_enable to find.
    rig.package.eventsTableNames.Add(String::FromCString("moves"));
    // The cases run in order on one character, so what one rejects the next enables again. Among
    // the missing names, "wave" fails because it is the link's event and not its id, which is
    // "hail".
    const std::vector<CharacterCase> cases = {
        {"the mode's name and the script",
         "  r = ch.mode\n  s = ch.script",
         {},
         [&](ScriptModule* m) { EXPECT_EQ(Text(m, "r"), mode); }},
        {"link words",
         "  ch.link_reject(\"hail\")\n  ch.link_hide(\"hail\")",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.state.linkIdWords[0], 3u); }},
        {"link enabled again",
         "  ch.link_enable(\"hail\")",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.state.linkIdWords[0], 0u); }},
        {"missing names",
         "  ch.link_hide(\"wave\")\n  ch.mode_reject(\"sleep\")\n  ch.event_enable(\"dance\", 1)\n"
         "  ch.AppearMode = \"float\"\n  ch.flagControl(r, \"feet\")",
         {"missing: wave", "missing: sleep", "missing: dance", "missing: float",
          "missing flag: feet"},
         nullptr},
        {"modes rejected and enabled",
         "  ch.mode_reject(\"" + mode + "\")",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.state.rejectedModes, 1u); }},
        {"mode enabled",
         "  ch.mode_enable(\"" + mode + "\")",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.state.rejectedModes, 0u); }},
        {"events tables switched",
         "  ch.event_enable(\"moves\", 0)",
         {},
         [&](ScriptModule*) {
             // Switching the one events table off gives the list a single entry of 0.
             ASSERT_EQ(c.state.eventsTableEnabled.count, 1);
             EXPECT_EQ(c.state.eventsTableEnabled[0], 0);
         }},
        {"restart keeps the pending word",
         "  ch.restart_mode(\"" + mode + "\")\n  ch.select_mode(\"sleep\", 1)",
         {},
         [&](ScriptModule*) {
             // The restart goes to mode 0 without touching the pending word. Asking for the
             // unknown mode "sleep" with select_mode reports no error and leaves the word alone as
             // well.
             EXPECT_EQ(c.currentMode, 0);
             EXPECT_EQ(c.state.pendingMode, 5);
         }},
        {"appear entries", "  ch.AppearMode = \"drop\"", {}, nullptr},
    };
    // A mark set before the cases run, so that the restart case can see whether anything wrote
    // over it.
    c.state.pendingMode = 5;
    RunCases(cases);
}

TEST_F(ScriptCharacterFixture, FlagBindingsFollowTheValueAndGoWithTheCharacter) {
    ScriptCharacterRig& rig = Rig(kCrewStates);
    Character& c = *rig.c;
    // The index comes from the compiled table; the flag exists because the link in the state text
    // has "switch: hands".
    const int32_t hands = rig.package.FlagIndex(TextRef("hands"));
    ASSERT_GE(hands, 0);
    ScriptModule* module = Run("  r = 0\n  ch.flagControl(r, \"hands\")\n");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    ASSERT_EQ(c.state.flagBindings.count, 1);
    ScriptValueNode* node = c.state.flagBindings[0].node;
    // The binding holds the variable's own node and not a copy of its value, which is what lets
    // the flag follow later changes.
    EXPECT_EQ(node, Global(module, "r"));
    // One count is the module's variable and one the binding's.
    EXPECT_EQ(node->referenceCount, 2);
    // The flag changes when the flags are worked out again, not when the variable is written. That
    // is why RecomputeFlags is called after each value: 0 leaves the flag clear, 1 sets it.
    c.RecomputeFlags();
    EXPECT_FALSE(c.state.flags.Test(hands));
    node->number = 1.0f;
    c.RecomputeFlags();
    EXPECT_TRUE(c.state.flags.Test(hands));
    // The module goes first; the binding still holds the node until the
    // character is freed.
    context_.DropModules();
    EXPECT_EQ(node->referenceCount, 1);
    // Freeing the character gives up the last count, so the node must not be read after this line.
    rig_.reset();
    context_.CollectNodes();
}

TEST_F(ScriptCharacterFixture, CommandsAndForcedStates) {
    ScriptCharacterRig& rig = Rig(kCrewStates);
    Character& c = *rig.c;
    // Group names are looked up within a mode, here the one the character is in. The pointer leads
    // into the package and stays good for the whole test.
    const StateGroup* go = rig.package.FindGroup(c.currentMode, TextRef("go"));
    ASSERT_NE(go, nullptr);
    const std::vector<CharacterCase> cases = {
        {"a command queued",
         "  ch.command(\"wave\")",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.state.commands.count, 1); }},
        {"and dropped",
         "  ch.clear_command(\"wave\")",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.state.commands.count, 0); }},
        {"all dropped",
         "  ch.command(\"wave\")\n  ch.command(\"go\")\n  ch.clear_command()",
         {},
         [&](ScriptModule*) { EXPECT_EQ(c.state.commands.count, 0); }},
        {"missing groups",
         "  ch.command(\"dance\")\n  ch.clear_command(\"dance\")\n  ch.set_state(\"dance\", 1)\n"
         "  r = ch.has_state(\"dance\")",
         {"missing: dance", "missing: dance", "missing: dance", "missing: dance"},
         [&](ScriptModule* m) { EXPECT_EQ(Type(m, "r"), kScriptEmpty); }},
        {"forced on",
         "  ch.set_state(\"go\", 1)",
         {},
         [&](ScriptModule*) { EXPECT_TRUE(go->bits.IsSubsetOf(c.state.forcedStates)); }},
        {"forced off",
         "  ch.set_state(\"go\", 0)",
         {},
         [&](ScriptModule*) { EXPECT_TRUE(c.state.forcedStates.IsEmpty()); }},
        {"states met",
         "  r = ch.has_state(\"busy\")\n  s = ch.has_state(\"wave\")",
         {},
         [&](ScriptModule* m) {
             // "busy" is met although only "go" is current, so one of its listed groups is enough;
             // "wave" by itself is not met.
             EXPECT_EQ(Number(m, "r"), 1.0f);
             EXPECT_EQ(Number(m, "s"), 0.0f);
         }},
    };
    // The first six cases need no states. The seventh asks has_state, which reads currentStates,
    // so the table is run in two halves with the state set by hand between them. A case added
    // before the seventh has to move the split.
    RunCases({cases.begin(), cases.begin() + 6});
    c.state.currentStates = go->bits;
    RunCases({cases.begin() + 6, cases.end()});
}

TEST_F(ScriptCharacterFixture, IdleActions) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    // Joins the two parallel arrays into one text such as "yawn=2 stretch=1 ", with a space after
    // each entry. Names, weights and order are then checked in one comparison.
    const auto names = [&] {
        std::string out;
        for (int32_t i = 0; i < c.idleNames.count; ++i)
            out +=
                std::string(c.idleNames[i].Data()) + "=" + FakeDriverNumber(c.idleWeights[i]) + " ";
        return out;
    };
    // Together the cases give the rules of the list: a weight left out counts as 1, naming a known
    // action again changes its weight in place, and a weight of 0 takes the action out.
    const std::vector<CharacterCase> cases = {
        {"added with weights",
         "  ch.IdleAction(\"yawn\", 2)\n  ch.IdleAction(\"stretch\")",
         {},
         [&](ScriptModule*) { EXPECT_EQ(names(), "yawn=2 stretch=1 "); }},
        {"re-weighted and removed",
         "  ch.IdleAction(\"stretch\", 0.5)\n  ch.IdleAction(\"yawn\", 0)",
         {},
         [&](ScriptModule*) { EXPECT_EQ(names(), "stretch=0.5 "); }},
        {"cleared", "  ch.ClearIdleAction()", {}, [&](ScriptModule*) { EXPECT_EQ(names(), ""); }},
    };
    RunCases(cases);
}

TEST_F(ScriptCharacterFixture, DriversAndTheirConfiguration) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    // Order matters: the driver made in the third case serves the ones after it. In the first case
    // even the bad status "asleep" reports nothing, while the same word is refused once there is a
    // driver.
    const std::vector<CharacterCase> cases = {
        {"without a driver nothing happens",
         "  ch.SetPerception(3)\n  ch.notify(\"hi\")\n  ch.SetStatus(\"asleep\")\n"
         "  ch.GoalParameter(\"none\", \"x\", 1)",
         {},
         [&](ScriptModule*) { EXPECT_TRUE(rules_.log.empty()); }},
        {"a missing driver", "  ch.Driver = \"ghost\"", {"missing: ghost"}, nullptr},
        {"a driver from the catalog",
         "  ch.Driver = \"sentry\"",
         {},
         [&](ScriptModule*) {
             // "frozen 0" follows the creation at once, so the native passes the character's
             // frozen state on to a new driver as part of attaching it.
             EXPECT_EQ(rules_.log, (std::vector<std::string>{"driver sentry", "frozen 0"}));
             EXPECT_NE(c.driver, nullptr);
         }},
        {"its configuration",
         "  ch.notify(\"hail\")\n  ch.SetRelation(\"pirates\", -1)\n"
         "  ch.GoToPoint(\"dock\", \"patrol\", \"fast\")\n  ch.GoToPoint(\"mast\")\n"
         "  ch.GoToPoint(\"attic\")\n"
         "  ch.GotoConsole(\"wheel\", 2, \"steer\", \"a\")\n  ch.GoalPriority(\"fire\", 4)\n"
         "  ch.FirePoint(\"mast\")\n  ch.SetStatus(\"passive\")\n  ch.Status = \"disabled\"\n"
         "  ch.SetPerception(12)\n  ch.Perception = 13\n  ch.SetHearRadius = 5\n"
         "  ch.SetBackVision = 2\n  ch.GoalParameter(\"guard\", \"radius\", 9)",
         {},
         [&](ScriptModule*) {
             // One line for each call, in the script's order. GoToPoint turns "patrol" and "fast"
             // into 5 and 3 and uses 1 and 1 when they are left out; each goto or console line is
             // followed by setting flag 2. The unknown waypoint "attic" leaves neither a line nor
             // an error.
             EXPECT_EQ(rules_.log,
                       (std::vector<std::string>{
                           "notify hail", "relation 2 -1", "goto 3,0,4 5 3", "flag 2 1",
                           "goto 0,0,-2 1 1", "flag 2 1", "console wheel 2 steer a||", "flag 2 1",
                           "priority fire 4", "firepoint 0,0,-2", "attack 4", "attack 2",
                           "perception 12", "perception 13", "hear 5", "back 2", "parameter 2 9"}));
         }},
        {"its refusals",
         "  ch.SetRelation(\"navy\", 1)\n  ch.SetStatus(\"asleep\")\n"
         "  ch.GoalParameter(\"patrol\", \"radius\", 1)\n"
         "  ch.GoalParameter(\"guard\", \"speed\", 1)",
         {"missing society: navy", "bad mode: asleep", "missing goal: patrol",
          "bad parameter: speed"},
         [&](ScriptModule*) { EXPECT_TRUE(rules_.log.empty()); }},
        {"societies of the game state",
         "  ch.Faction = \"crew\"",
         {},
         [&](ScriptModule*) { EXPECT_EQ(rig.State().society, 1); }},
        {"society by its other name",
         "  ch.Society = \"pirates\"\n  ch.Society = \"navy\"",
         {"missing society: navy"},
         [&](ScriptModule*) { EXPECT_EQ(rig.State().society, 2); }},
        {"the driver removed",
         "  ch.Driver = none",
         {},
         [&](ScriptModule*) {
             EXPECT_EQ(c.driver, nullptr);
             // The driver is told to detach before the character forgets it. The fake rules still
             // own the object, so the line can be written.
             EXPECT_EQ(rules_.log, (std::vector<std::string>{"detach"}));
         }},
    };
    RunCases(cases);
}

TEST_F(ScriptCharacterFixture, RelationsOfEveryDriverOfAModelId) {
    ScriptCharacterRig& rig = Rig();
    Character* second = rig.Add();
    // The free SetRelation chooses drivers by the id of their character's model, so the two
    // characters get different ids.
    rig.c->model->id = String::FromCString("guard");
    second->model->id = String::FromCString("cook");
    std::vector<std::string> log;
    // Both drivers write to one log. A single line in it at the end shows that the cook's driver
    // was passed over.
    test_support::FakeDriver first(&log), other(&log);
    rules_.active = {{&first, rig.c}, {&other, second}};
    ScriptModule* module =
        Run("  SetRelation(\"guard\", \"crew\", 0.5)\n  SetRelation(\"guard\", \"navy\", 1)");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(hooks_.errors, std::vector<std::string>{"missing society: navy"});
    // 1 is the number of "crew". The call with "navy" fails in the lookup, so no driver hears of
    // it.
    EXPECT_EQ(log, std::vector<std::string>{"relation 1 0.5"});
}

TEST_F(ScriptCharacterFixture, PlayerSlots) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    const std::vector<CharacterCase> cases = {
        {"nobody steers",
         "  r = ControlCharacter()",
         {},
         [&](ScriptModule* m) { EXPECT_EQ(Number(m, "r"), 0.0f); }},
        {"slots 0 and 1",
         "  ch.SetControl()\n  other.SetControl(1)",
         {},
         [&](ScriptModule*) {
             // Without a number SetControl takes slot 0. Slots 0 and 1 exist, which is why 2 and
             // -1 are refused in the last case without reaching the rules.
             EXPECT_EQ(rules_.players[0], &c);
             EXPECT_EQ(rules_.log, (std::vector<std::string>{"player 0", "player 1"}));
         }},
        {"the character of slot 0",
         "  r = ControlCharacter()",
         {},
         [&](ScriptModule* m) { EXPECT_EQ(Global(m, "r")->object, &c); }},
        {"no third slot",
         "  ch.SetControl(2)\n  ch.SetControl(-1)",
         {"bad argument 2: 2", "bad argument 2: -1"},
         [&](ScriptModule*) { EXPECT_TRUE(rules_.log.empty()); }},
    };
    RunCases(cases, rig.Add());
    // A player's program runs only for that player's character and module.
    beforeRun_ = [&](ScriptModule* m) { rules_.playerModules[0] = m; };
    hooks_.errors.clear();
    // The character in ch has held slot 0 since the table above, so its program runs and sets t to
    // 7. The other one is newly added and in no slot, so its call is the one "bad context".
    ScriptModule* module =
        Run("  ch.player_execute(program hello {})\n  other.player_execute(program hello {})",
            rig.Add(), "hello:\n  t = 7\n  return\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(hooks_.errors, std::vector<std::string>{"bad context"});
    EXPECT_EQ(Number(module, "t"), 7.0f);
    // Without the hook the next module is not the player's. The right character alone is then not
    // enough: the call is refused and t stays 0.
    beforeRun_ = nullptr;
    module = Run("  ch.player_execute(program hello {})", nullptr, "hello:\n  t = 7\n  return\n");
    EXPECT_EQ(hooks_.errors.back(), "bad context");
    EXPECT_EQ(Number(module, "t"), 0.0f);
}

TEST_F(ScriptCharacterFixture, ScriptOptionsRunTheInventoryProgram) {
    ScriptCharacterRig& rig = Rig();
    // A module for the character itself, apart from those that Run loads. Its "set_inventory"
    // counts its own runs, so a test can tell whether the native started it.
    ScriptModule* own = test_support::LoadTestModule(context_,
                                                     "var rifle = 0\nvar runs = 0\nset_inventory:\n"
                                                     "  runs = runs + 1\n  return\n",
                                                     "deckhand.script", kModuleNamed);
    ASSERT_NE(own, nullptr);
    own->RunTopLevel();
    // The count for the pointer stored in mainModule on the next line.
    own->AddRef();
    rig.c->mainModule = own;
    const std::vector<CharacterCase> cases = {
        {"a number",
         "  ch.VarOption(\"rifle\", 2)",
         {},
         [&](ScriptModule*) {
             EXPECT_EQ(Number(own, "rifle"), 2.0f);
             // Setting a variable is followed by one run of the program. A name that is not found
             // sets nothing and starts nothing, so the next case still finds 1.
             EXPECT_EQ(Number(own, "runs"), 1.0f);
         }},
        {"a missing variable",
         "  ch.VarOption(\"pistol\", 1)",
         {"missing: pistol"},
         [&](ScriptModule*) { EXPECT_EQ(Number(own, "runs"), 1.0f); }},
    };
    RunCases(cases);
}

TEST_F(ScriptCharacterFixture, StepSoundsAndSoundBones) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    // Material 3 is the one for which the fake catalog has a step folder.
    c.groundMaterial = 3;
    // Using operator[] without a value is enough to make the sound exist; "right" is left out on
    // purpose for the missing case.
    sounds_.sounds["steps\\wood\\left"];
    const std::vector<CharacterCase> cases = {
        {"a step on wood",
         "  r = ch.PlayStepSound(\"left\")",
         {},
         [&](ScriptModule* m) {
             EXPECT_EQ(sounds_.played.back(), "steps\\wood\\left");
             EXPECT_EQ(Type(m, "r"), 0x190000);
             // The sound system holds a playing sound; the native keeps no
             // count of its own.
             EXPECT_EQ(sounds_.sounds["steps\\wood\\left"].references, 0);
         }},
        {"a missing sound",
         "  ch.PlayStepSound(\"right\")",
         {"missing: steps\\wood\\right"},
         nullptr},
        {"a sound bone following a joint",
         "  ch.CreateSoundMixer(\"mouth\")\n  ch.SetSoundMixerLink(\"mouth\", \"head\")\n"
         "  ch.SetSoundMixer(ch.PlayStepSound(\"left\"), \"mouth\")",
         {},
         [&](ScriptModule*) {
             ASSERT_EQ(c.soundBones.count, 1);
             // The head is joint 1, above the root at 0. The name is turned into a number when the
             // link is set.
             EXPECT_EQ(c.soundBones[0].joint, 1);
             EXPECT_EQ(c.soundBones[0].sources.count, 1);
         }},
        {"missing bones and joints",
         "  ch.SetSoundMixerLink(\"ear\", \"head\")\n  ch.SetSoundMixerLink(\"mouth\", \"tail\")\n"
         "  ch.SetSoundMixer(ch.PlayStepSound(\"left\"), \"ear\")",
         {"missing: ear", "missing link source: tail", "missing: ear"},
         nullptr},
    };
    RunCases(cases);
}

// The direction word of random local directions and jitters (std::mt19937)
// against numpy's argmax over the codes' scores; near ties are passed by.
TEST(CharacterScriptDirections, WordsMatchNumpyArgmax) {
    // The comparison needs an interpreter outside the program, so without one the test is skipped
    // and does not fail.
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // A fixed seed makes each run on the same library use the same 200 directions, so a failure
    // can be repeated.
    std::mt19937 random(20261218);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> jitters(-1.5707963f, 1.5707963f);
    // The codes stand in the same order as the word list in the script below. They combine 1 for
    // forward, 2 for back, 4 for left and 8 for right, so 9 is "FR" and 6 is "BL".
    const int32_t codes[] = {1, 9, 8, 10, 2, 6, 4, 5};
    std::vector<std::string> arguments;
    std::string ours;
    for (int i = 0; i < 200; ++i) {
        const Vector3f v = {unit(random), unit(random), unit(random)};
        // Each fourth direction has no jitter, so the plain case is covered too.
        const float j = i % 4 == 0 ? 0.0f : jitters(random);
        char line[160];
        // Nine significant digits carry a float through text unchanged. The height v.y is not
        // sent, since the direction word depends on x and z alone.
        snprintf(line, sizeof(line), "%.9g,%.9g,%.9g", double(v.x), double(v.z), double(j));
        arguments.push_back(line);
        ours += std::string(MatchDirectionWord(codes, 8, v, j).data,
                            size_t(MatchDirectionWord(codes, 8, v, j).length)) +
                "\n";
    }
    // Each word's score is the direction's part along that heading. For (-1, 0, 0) without jitter
    // "R" at a quarter turn scores 1, the highest. When the best two are within 1e-4 the script
    // prints "?", because float and double arithmetic could then choose different neighbours.
    const char* script = R"(
import sys
import numpy as np
words = ['F', 'FR', 'R', 'BR', 'B', 'BL', 'L', 'FL']
theta = np.array([0, 1, 2, 3, 4, -3, -2, -1]) * np.pi / 4
for arg in sys.argv[1:]:
    x, z, j = (float(t) for t in arg.split(','))
    score = -x * np.sin(theta + j) + z * np.cos(theta + j)
    top = np.sort(score)[-2:]
    print(words[int(np.argmax(score))] if top[1] - top[0] > 1e-4 else '?')
)";
    bool ok = false;
    const std::string theirs = RunPython(script, arguments, &ok);
    ASSERT_TRUE(ok);
    // Lines numpy calls near ties are not compared.
    std::istringstream a(ours), b(theirs);
    std::string x, y;
    int compared = 0;
    while (std::getline(a, x) && std::getline(b, y)) {
        // Both lines have been read already, so passing one by keeps the two lists in step.
        if (y == "?") continue;
        EXPECT_EQ(x, y) << compared;
        ++compared;
    }
    // Guards against an empty success: if the script printed nothing or only "?", the loop above
    // would compare nothing and still pass.
    EXPECT_GT(compared, 150);
    // Unknown codes have heading 0 and no word; the first code wins ties;
    // no codes answer the empty word.
    const int32_t unknown[] = {3, 1};
    // Code 3 has heading 0 and so scores the same as code 1 for a direction straight ahead. Being
    // first it wins, and its word is empty.
    EXPECT_EQ(Str(MatchDirectionWord(unknown, 2, {0, 0, 1}, 0.0f)), "");
    EXPECT_EQ(Str(MatchDirectionWord(unknown, 0, {0, 0, 1}, 0.0f)), "");
}

// match_admit turns the last hit's direction into the root's frame and
// draws its jitter from the game's generator; admit_region names the
// struck part, and nothing for a code outside the table; match_turn reads
// and clears the turn words.
TEST_F(ScriptCharacterFixture, HitSidesRegionsAndTurns) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    // Turning the character makes the root's frame differ from the world's, so a native that
    // forgot to turn the direction would give wrong words.
    c.FaceTowards({1, 0, 0});
    // The joint transform read next comes from the skeleton, which has to be brought up to date
    // after the turn.
    c.RefreshSkeleton();
    const Transform3d* root = c.model->JointTransform(0);
    ASSERT_NE(root, nullptr);
    SeedGlobalRandom(7);
    const int32_t codes[] = {1, 2, 4, 8};
    for (int i = 0; i < 8; ++i) {
        // Steps of 0.8 radians take the eight directions from 0 to 5.6, most of the way around the
        // circle.
        const Vector3f local = {std::cos(0.8f * float(i)), 0.0f, std::sin(0.8f * float(i))};
        Vector3f world = local;
        root->RotateVector(world);
        c.lastHit.direction = world;
        // A copy of the game's generator is used to look ahead: it gives the number the native is
        // about to draw and leaves the real one where it is. If the native drew more or fewer
        // numbers than one, the later rounds would stop matching.
        MtRandom draw = g_random;
        // RandomRange over [-pi/2, pi/2) in floats, as the native asks it.
        const float half = 3.14159265358979f / 2;
        // The order of float and double steps matters here, since a jitter that differs in its
        // last digits could tip a close choice.
        const float jitter = float(-half + draw.NextUnit() * (double(half) - double(-half)));
        const std::string expected = Str(MatchDirectionWord(codes, 4, local, jitter));
        ScriptModule* m = Run("  r = ch.match_admit({1, 2, 4, 8})");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Text(m, "r"), expected) << i;
    }
    const std::vector<CharacterCase> cases = {
        {"an empty array",
         "  r = ch.match_admit({})",
         {},
         [&](ScriptModule* m) { EXPECT_EQ(Text(m, "r"), ""); }},
        {"no part struck",
         "  r = ch.admit_region",
         {},
         [&](ScriptModule* m) { EXPECT_EQ(Type(m, "r"), kScriptEmpty); }},
        {"turns read and cleared",
         "  ch.HoldTurn = 1\n  r = ch.match_turn\n  s = ch.match_turn",
         {},
         [&](ScriptModule* m) {
             // Writing 1 to HoldTurn gives the word for a left turn. The first read clears it, so
             // the second, in the same script, gets the empty word.
             EXPECT_EQ(Text(m, "r"), "L");
             EXPECT_EQ(Text(m, "s"), "");
             EXPECT_EQ(c.state.turnFlags & 0xC0u, 0u);
         }},
    };
    // A code outside the table of parts, so admit_region answers the empty value.
    c.lastHit.volumeCode = 40;
    RunCases(cases);
    // With both turn bits set the answer is "R", so the right turn is looked at first.
    c.state.turnFlags |= 0xC0u;
    ScriptModule* m = Run("  r = ch.match_turn");
    EXPECT_EQ(Text(m, "r"), "R");
}

// Timed events of the layer's clip and of named animations, and how long
// clips run.
TEST_F(ScriptCharacterFixture, TimedEventsAndDurations) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    // Adds an event to animation 1, "walk", halfway through its length. The slot from Grow is
    // built with placement new before its fields are written.
    AnimationEventSlot* step =
        new (&rig.package.animations[1].events[rig.package.animations[1].events.Grow(1)])
            AnimationEventSlot();
    step->phase = 0.5f;
    step->text = String::FromCString("step");
    ClipSequence walk;
    uint32_t flags = 0;
    // The package resolves the name into a sequence and ExpandEvents puts in the timed events. The
    // expected times are read from this sequence and not written as numbers.
    rig.package.ResolveAnimation(walk, flags, TextRef("walk"), false);
    ExpandEvents(rig.package, walk);
    ASSERT_EQ(walk.events.count, 1);
    const float stepTime = walk.events[0].time;
    const std::vector<CharacterCase> cases = {
        {"the event in a named animation",
         "  r = FindEvent(\"walk\", ch, \"step\")",
         {},
         [&](ScriptModule* m) {
             const ScriptValueNode* r = Global(m, "r");
             // A found event comes back as an array whose one element, named "p", holds the time
             // in the animation.
             ASSERT_EQ(r->type, kScriptArray);
             ASSERT_EQ(r->elements.count, 1);
             EXPECT_EQ(std::string(r->elements[0].name.Data()), "p");
             EXPECT_EQ(r->elements[0].node->number, stepTime);
         }},
        {"no such event",
         "  r = FindEvent(\"walk\", ch, \"jump\")\n  s = ch.FindEvent(\"jump\")",
         {},
         [&](ScriptModule* m) {
             // Both forms answer the empty value for an event that does not exist, and neither
             // reports an error.
             EXPECT_EQ(Type(m, "r"), kScriptEmpty);
             EXPECT_EQ(Type(m, "s"), kScriptEmpty);
         }},
        {"from now on the first layer",
         "  ch.Move(\"walk\")\n  r = ch.FindEvent(\"step\")\n  s = ch.PlayDuration",
         {},
         [&](ScriptModule* m) {
             const ScriptValueNode* r = Global(m, "r");
             ASSERT_EQ(r->type, kScriptArray);
             const ClipSequencePlayer& layer = c.anim.Layer(1);
             const int32_t e = layer.FindEventForward(TextRef("step"), kEventForward);
             ASSERT_GE(e, 0);
             // On a playing layer the answer counts from now: an event at 0.5 with the clock at
             // 0.2 would give 0.3.
             EXPECT_EQ(r->elements[0].node->number,
                       float(layer.Sequence().events[e].time - layer.Clock()));
             // The walk loops: the clip before it, or none.
             const ClipSequence& q = layer.Sequence();
             // Counts the slots to find the one whose end the native reports: with three slots it
             // is number 1, with a single slot number 0.
             const int32_t last = q.slots.count - (q.slots.count > 1 ? 2 : 1);
             EXPECT_EQ(Number(m, "s"), float(q.slots[last].end - layer.Clock()));
         }},
        {"durations",
         "  r = PlayDuration(\"walk\", ch)\n  s = PlayDuration(\"sail\", ch)",
         {},
         [&](ScriptModule* m) {
             // A named animation runs to the end of its slot. The unknown "sail" gives 0 and no
             // error.
             EXPECT_EQ(Number(m, "r"), walk.slots[0].end);
             EXPECT_EQ(Number(m, "s"), 0.0f);
         }},
    };
    RunCases(cases);
}

namespace {

// Blocks in use in the heap characters, effects, scripts and their values
// allocate from.
uint32_t BlocksInUse() {
    // Counts blocks rather than bytes, so even one small object left behind changes the result.
    HeapStats stats{};
    MspaceStats(&stats, CurrentHeap());
    return stats.usedBlocks;
}

}  // namespace

// Scripts that keep characters, effects and bound flags across frames, a
// character removed while a script holds it, and the scene's teardown with
// the scripts still holding some: afterwards the heaps hold what they held
// before.
TEST_F(ScriptCharacterFixture, FramesRemovalAndTeardownLeaveNothingBehind) {
    const auto cycle = [&](int frames) {
        ScriptCharacterRig& rig = Rig(kCrewStates);
        Character* other = rig.Add();
        beforeRun_ = nullptr;
        for (int frame = 0; frame < frames; ++frame) {
            // Each frame loads another module, and none is dropped until the frames are over, so
            // their globals go on holding the effect, the second character and a bound flag.
            ScriptModule* module =
                Run("  var e = ImageEffect(\"spark\")\n  InsertEffect(ch, e)\n  e.Edge()\n"
                    "  r = e\n  s = other\n  ch.flagControl(t, \"hands\")\n"
                    "  ch.CreateSoundMixer(\"mouth\")\n  ch.Play(\"walk\")\n"
                    "  ch.IdleAction(\"yawn\", 2)\n  ch.Target = \"dock\"\n  t = "
                    "ch.FindEvent(\"none\")",
                    other);
            ASSERT_NE(module, nullptr);
            EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
            rig.c->Tick();
            // By now the modules of frames 0 and 1 hold the removed character, and frames 2 and 3
            // bind it again. The collection below must therefore leave a character alive while
            // something counts it.
            if (frame == 1) other->Remove();
            CollectRemovedCharacters(rig.scene);
        }
        // The same order as in the fixture's TearDown, but done here so that the blocks can be
        // counted inside the test. TearDown then finds no rig left.
        context_.DropModules();
        rig_.reset();
        context_.CollectNodes();
        events_.ReleaseAll();
    };
    // A first run of as many frames makes what the script library keeps
    // (its spare lists grow with the modules of a run) and the package.
    cycle(4);
    const uint32_t before = BlocksInUse();
    cycle(4);
    EXPECT_EQ(BlocksInUse(), before);
}

namespace {

// Records the clicks of empty weapons.
class ClickLink : public AutoFireLink {
public:
    // Counts the calls, so the test can tell one click from none or from several.
    void PlayEmpty(Character&, const WeaponDefinition&) override { ++clicks; }
    int32_t clicks = 0;
};

}  // namespace

TEST_F(ScriptCharacterFixture, MeleeAndFire) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    std::vector<std::string> driverLog;
    // Its allowFire is false from the start, so it refuses until the test changes that.
    test_support::FakeDriver refusing(&driverLog);
    ClickLink clicks;
    // The link, the weapon and the driver are locals, while the character lives on until TearDown.
    // All three pointers are therefore put back at the end of the test.
    c.state.autoFire.link = &clicks;
    WeaponState musket;
    musket.definition = &rules_.musket;
    const std::vector<CharacterCase> cases = {
        {"a body weapon",
         "  ch.charge_melee(\"cutlass\")",
         {},
         [&](ScriptModule*) {
             // The body weapon takes over the kind and the damage of the cutlass that the rules
             // found.
             EXPECT_EQ(c.bodyWeapon.kind, kWeaponMelee);
             EXPECT_EQ(c.bodyWeapon.minimumDamage, 30.0f);
         }},
        {"a weapon nobody knows", "  ch.charge_melee(\"axe\")", {"missing weapon: axe"}, nullptr},
        {"a missing weapon ends body_melee before its mask",
         "  ch.body_melee(\"arms\", \"axe\")",
         {"missing weapon: axe"},
         nullptr},
        {"a missing mask", "  ch.body_melee(\"arms\")", {"missing mask: arms"}, nullptr},
        {"nothing to fire with",
         "  r = ch.charge_fire()",
         {},
         [&](ScriptModule* m) {
             // Without a current weapon the answer is 0 and there is no click: the sound belongs
             // to a weapon that is empty, not to an empty hand.
             EXPECT_EQ(Number(m, "r"), 0.0f);
             EXPECT_EQ(clicks.clicks, 0);
         }},
    };
    RunCases(cases);

    // An empty weapon clicks once and forgets it was empty.
    c.state.autoFire.currentWeapon = &musket;
    // From here the fake rules refuse each shot and mark the weapon as empty, which is the flag
    // the native answers with a click.
    rules_.emptyWeapons = true;
    ScriptModule* m = Run("  r = ch.charge_fire()");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Number(m, "r"), 0.0f);
    EXPECT_EQ(clicks.clicks, 1);
    // The native clears the flag after the click, so the mark does not stay on the weapon.
    EXPECT_EQ(musket.flags & kWeaponEmpty, 0u);

    // A driver that refuses keeps an AI character from firing, whatever its
    // weapon says.
    rules_.emptyWeapons = false;
    // Run does not clear the logs as RunCases does, and the old "try fire" line would spoil the
    // check for an empty log below.
    rules_.log.clear();
    c.driver = &refusing;
    m = Run("  r = ch.charge_fire()");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Number(m, "r"), 0.0f);
    EXPECT_EQ(driverLog, std::vector<std::string>{"may fire 1"});
    // An empty log means the refusal came first: the rules were not asked to try the weapon.
    EXPECT_TRUE(rules_.log.empty());

    // A driver that allows fires from the link's frame.
    refusing.allowFire = true;
    driverLog.clear();
    ObjectLink* muzzle = new ObjectLink;
    // The test's own count keeps the link alive after the module has gone, so that it can still be
    // read at the end.
    muzzle->AddReference();
    muzzle->parent.translation = {0.0, 1.0, 2.0};
    // A link cannot be written in the script's text, so it is put into s by hand before "run"
    // starts, with a count for the node.
    beforeRun_ = [&](ScriptModule* module) {
        ScriptElementSlot* slot = module->FindVariable(TextRef("s"));
        slot->node->type = kScriptLinkType;
        slot->node->object = muzzle;
        muzzle->AddReference();
    };
    m = Run("  r = ch.charge_fire(s)");
    beforeRun_ = nullptr;
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(hooks_.errors.empty());
    EXPECT_EQ(Type(m, "r"), kScriptNumber);
    EXPECT_EQ(Number(m, "r"), 1.0f);
    EXPECT_EQ(driverLog, std::vector<std::string>{"may fire 1"});
    // The shot starts at the link's translation. There is no "try fire" line either: for a
    // character with a driver the driver's word takes the place of the rules' check.
    EXPECT_EQ(rules_.log, std::vector<std::string>{"shot from 0,1,2"});
    context_.DropModules();
    // Dropping the modules gives back the count held by s. Exactly the test's own count is left,
    // so the native kept none.
    EXPECT_EQ(muzzle->references, 1);
    muzzle->ReleaseReference();
    // These pointers would lead to locals that are gone by the time TearDown frees the character.
    c.driver = nullptr;
    c.state.autoFire.currentWeapon = nullptr;
    c.state.autoFire.link = &StandInAutoFireLink();
}

TEST_F(ScriptCharacterFixture, ItemsAndInventory) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    FakeGameState& state = rig.State();
    rig.package.inventory = new InventoryDefinition;
    InventoryDefinition& inventory = *rig.package.inventory;
    // Names and options are parallel lists, so both grow together. The musket belongs to option 0,
    // "guns", and the rope has -1, no option.
    for (const char* name : {"musket", "rope"}) {
        inventory.itemNames.Add(String::FromCString(name));
        inventory.itemOptions.Add(std::string(name) == "musket" ? 0 : -1);
    }
    // The hashes are brought up to date once all names are in.
    inventory.itemNames.UpdateHashes();
    for (const char* option : {"guns", "tools"})
        inventory.optionIds.Add(String::FromCString(option));
    std::vector<std::string> driverLog;
    test_support::FakeDriver driver(&driverLog);
    // Looked up anew on each call, because items are added and removed between the cases; null
    // when there is no musket.
    const auto musketState = [&]() -> WeaponState* {
        const int32_t at = state.items.Find(TextRef("musket"));
        return at >= 0 ? state.items[at].weaponState : nullptr;
    };
    const std::vector<CharacterCase> cases = {
        {"one item offered",
         "  ch.insert_item(\"rope\")\n  r = ch.item_count(\"rope\")",
         {},
         [&](ScriptModule* m) {
             // insert_item offers a count of 1 when none is given and passes the flags 512;
             // Inventory passes 256, as a later case shows.
             EXPECT_EQ(state.offers, std::vector<std::string>{"rope 1 512"});
             EXPECT_EQ(Number(m, "r"), 1.0f);
         }},
        {"a count added",
         "  ch.insert_item(\"musket\", 2)\n  ch.insert_item(\"musket\", 0.5)\n"
         "  r = ch.item_count(\"musket\")\n  s = ch.item_count(\"anchor\")\n"
         "  t = ch.weapons_count",
         {},
         [&](ScriptModule* m) {
             // 2 and 0.5 add up to 2.5, so counts may be fractions. An item that is not held
             // counts 0 without an error, and only the musket counts as a weapon, since the rope
             // has none in the rules.
             EXPECT_EQ(Number(m, "r"), 2.5f);
             EXPECT_EQ(Number(m, "s"), 0.0f);
             EXPECT_EQ(Number(m, "t"), 1.0f);
             ASSERT_NE(musketState(), nullptr);
             EXPECT_EQ(musketState()->definition, &rules_.musket);
         }},
        {"options",
         "  r = ch.item_option_count(\"guns\")\n  s = ch.item_option_count(\"tools\")\n"
         "  t = ch.item_option_count(\"hats\")",
         {"bad option: hats"},
         [&](ScriptModule* m) {
             // An option counts its kinds of item and not their number: the musket's 2.5 still
             // gives 1. The rope belongs to no option, so "tools" has 0, and an unknown option is
             // an error with an empty result.
             EXPECT_EQ(Number(m, "r"), 1.0f);
             EXPECT_EQ(Number(m, "s"), 0.0f);
             EXPECT_EQ(Type(m, "t"), kScriptEmpty);
         }},
        {"the ranged choice",
         "  ch.select_range_weapon(\"guns\")\n  ch.select_range_weapon(\"hats\")",
         {"bad option: hats"},
         [&](ScriptModule*) {
             // The refused choice still stopped automatic fire.
             EXPECT_EQ(c.state.autoFire.currentWeapon, nullptr);
             EXPECT_EQ(c.state.weaponOption, 0);
         }},
        {"the ranged weapon becomes current",
         "  ch.select_range_weapon(\"guns\")\n  ch.reload_weapon",
         {},
         [&](ScriptModule*) {
             // After the choice the musket's own state is the current weapon. The reload then goes
             // to the rules and also cancels the one the driver may have planned.
             EXPECT_EQ(c.state.autoFire.currentWeapon, musketState());
             EXPECT_EQ(rules_.log, std::vector<std::string>{"reload musket"});
             EXPECT_EQ(driverLog, std::vector<std::string>{"cancel reload"});
         }},
        {"an item cleared leaves no pick-up",
         "  ch.clear_item(\"rope\")\n  ch.drop_item(\"anchor\")\n  r = ch.item_count(\"rope\")",
         {},
         [&](ScriptModule* m) { EXPECT_EQ(Number(m, "r"), 0.0f); }},
        {"the option's weapons replaced",
         "  ch.Inventory(\"guns\", \"rope\", 3)\n  r = ch.item_count(\"musket\")\n"
         "  s = ch.item_count(\"rope\")\n  ch.Inventory(\"hats\", \"rope\")",
         {"bad option: hats"},
         [&](ScriptModule* m) {
             // The musket was the weapon of "guns" and is gone; three ropes have come in its
             // place. The call with "hats" fails before it offers anything, so the last offer is
             // still that of the rope.
             EXPECT_EQ(Number(m, "r"), 0.0f);
             EXPECT_EQ(Number(m, "s"), 3.0f);
             EXPECT_EQ(state.offers.back(), "rope 3 256");
         }},
        {"bonuses of the game state",
         "  drop_bonus(ch)",
         {},
         [&](ScriptModule*) { EXPECT_TRUE(state.bonuses.empty()); }},
    };
    // Set before the cases because the reload case expects to hear from a driver, and taken off
    // again afterwards since it is a local of this test.
    c.driver = &driver;
    RunCases(cases);
    c.driver = nullptr;
}

namespace {

// Calls the native with the arguments as a program of the module would:
// the property syntax reaches no write with three arguments and no reset
// with arguments.
void CallAsProgram(ScriptModule* module, NativeFunction function, ScriptValue* arguments,
                   int32_t count) {
    // The native expects a calling program, so "run" is started to act as the caller and is not
    // resumed until the native has returned. Resuming it afterwards lets it finish.
    script::ProgramInstance* program = module->StartProgram(TextRef("run"));
    ASSERT_NE(program, nullptr);
    NativeCall call;
    call.caller = program;
    call.arguments = arguments;
    call.argumentCount = count;
    function(&call);
    program->Resume();
}

}  // namespace

TEST_F(ScriptCharacterFixture, BonusesAndInventoryResets) {
    ScriptCharacterRig& rig = Rig();
    Character& c = *rig.c;
    FakeGameState& state = rig.State();
    rig.package.inventory = new InventoryDefinition;
    InventoryDefinition& inventory = *rig.package.inventory;
    inventory.itemNames.Add(String::FromCString("musket"));
    inventory.itemNames.UpdateHashes();
    inventory.itemOptions.Add(0);
    inventory.optionIds.Add(String::FromCString("guns"));
    ScriptModule* m = Run("  ch.insert_item(\"musket\", 1)");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(state.items.Count(), 1);
    EXPECT_EQ(state.items[0].option, 0);
    EXPECT_NE(state.items[0].weaponState, nullptr);
    // CallAsProgram runs the module's "run" to its end each time. A fresh module with a harmless
    // body is used, since the one above would insert another musket with every call.
    m = Run("  r = 0");
    ASSERT_NE(m, nullptr);
    struct Case {
        const char* title;
        NativeFunction function;
        const char* text;
        std::vector<std::string> errors;
        // What the game state holds in total after the case, not what the case added: the 4 for
        // "gold" stays in the list through the later ones.
        std::vector<int32_t> bonuses;
        int32_t items;
    };
    // The order matters, as the last case takes away the musket that the others count. The refused
    // calls must leave both the bonuses and the items alone.
    const Case kCases[] = {
        {"a bonus the rules know", WriteBonus, "gold", {}, {4}, 1},
        {"one they do not", WriteBonus, "silver", {"bad id: silver"}, {4}, 1},
        {"an option nobody has", ResetInventory, "hats", {"bad option: hats"}, {4}, 1},
        {"the option's first weapon goes", ResetInventory, "guns", {}, {4}, 0},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.title);
        hooks_.errors.clear();
        ScriptValue arguments[3];
        arguments[0].SetObject(kScriptCharacterClass, &c);
        // The write takes three arguments, the character, a number and the bonus's name; the reset
        // takes the character and the option. The count passed on below has to match.
        if (k.function == WriteBonus) {
            arguments[1].SetNumber(7.0f);
            arguments[2].SetString(TextRef(k.text));
        } else {
            arguments[1].SetString(TextRef(k.text));
        }
        CallAsProgram(m, k.function, arguments, k.function == WriteBonus ? 3 : 2);
        EXPECT_EQ(hooks_.errors, k.errors);
        EXPECT_EQ(state.bonuses, k.bonuses);
        EXPECT_EQ(state.items.Count(), k.items);
    }
}

TEST_F(ScriptCharacterFixture, JumpsAndWallJumps) {
    ScriptCharacterRig& rig = Rig(kCrewStates);
    Character& c = *rig.c;
    // A character without input motion has no jump: the first command.
    ScriptModule* m = Run("  ch.match_jump(\"wave\", \"go\", \"go\")");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(hooks_.errors.empty());
    // One command is queued. ProbeJump answers 0 for this character, which selects the first of
    // the three names.
    EXPECT_EQ(c.state.commands.count, 1);
    EXPECT_EQ(c.ProbeJump(), 0);
    // The wall probe's answer, turned into the root frame, picks the word
    // without jitter.
    Vector3f away;
    // The probe is asked directly and the native is held to its answer, so the test works whether
    // or not it finds a wall. The direction is used only when it does.
    const bool wall = c.ProbeWallJump(away);
    const int32_t codes[] = {1, 2, 4, 8, 5};
    m = Run("  r = ch.match_wall_jump({1, 2, 4, 8, 5})");
    ASSERT_NE(m, nullptr);
    if (wall)
        EXPECT_EQ(Text(m, "r"),
                  Str(MatchDirectionWord(codes, 5, RootLocalDirection(c, away), 0.0f)));
    else
        EXPECT_EQ(Number(m, "r"), 0.0f);
    // Without a scene there is no wall: the number 0.
    ModelScene* scene = c.scene;
    // Takes the scene away for a single run. It is put back before the next ASSERT, which could
    // leave the test early, so that the teardown finds it again.
    c.scene = nullptr;
    m = Run("  r = ch.match_wall_jump({1, 2})");
    c.scene = scene;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Type(m, "r"), kScriptNumber);
    EXPECT_EQ(Number(m, "r"), 0.0f);
}

namespace {

// The walking root and a head that rises and nods.
TrackPose NoddingHead(double t) {
    // Moves along z and turns about x. At 0 the head stands at height 1.5 without a turn; at 0.5
    // it has moved 0.125 along z and turned by about 0.8 radians.
    return {{0.0f, 1.5f, float(0.25 * t)}, AxisAngle(1, 0, 0, 0.8 * std::sin(3.0 * t))};
}

// The joint's world transform from the tracks themselves: the root where
// it stands now, moved by its track from now to later, then the head's
// track at later; an Eigen product up the chain.
Eigen::Affine3d ExpectedHead(const Transform3d& rootNow, double now, double later, bool head) {
    // Undoing the root's track at now and applying it at later moves the root from where it really
    // stands. When the two times are equal the tracks cancel and the root stays in place.
    Eigen::Affine3d world = ToEigen(rootNow) * ToEigen(ToTransform(WalkRoot(now))).inverse() *
                            ToEigen(ToTransform(WalkRoot(later)));
    if (head) world = world * ToEigen(ToTransform(NoddingHead(later)));
    return world;
}

void ExpectNear(const Eigen::Affine3d& a, const Eigen::Affine3d& b, double tolerance) {
    // isApprox measures the difference against the size of the matrices, the second test against a
    // fixed bound for each entry. Meeting either one is enough.
    EXPECT_TRUE(a.matrix().isApprox(b.matrix(), tolerance) ||
                (a.matrix() - b.matrix()).cwiseAbs().maxCoeff() < tolerance)
        << "\n"
        << a.matrix() << "\nvs\n"
        << b.matrix();
}

const ObjectLink* LinkOf(ScriptModule* m, const char* name) {
    const ScriptElementSlot* slot = m->FindVariable(TextRef(name));
    const ScriptValueNode* node = slot != nullptr ? slot->node : nullptr;
    // The type is checked before the cast, so a global that holds something else gives null and
    // the caller's ASSERT stops there.
    return node != nullptr && node->type == kScriptLinkType
               ? static_cast<const ObjectLink*>(node->object)
               : nullptr;
}

}  // namespace

TEST_F(ScriptCharacterFixture, ProjectedLinksFollowTheClipUpTheChain) {
    // Joint 0 gets the walking track and joint 1 the nodding one, so an error at either step of
    // the chain shows in the result.
    ScriptCharacterRig& rig = Rig({}, {WalkRoot, NoddingHead});
    Character& c = *rig.c;
    const std::vector<CharacterCase> errors = {
        {"no layer plays", "  r = ch.ProjectLink(1, 0.25)", {"invalid operation"}, nullptr},
    };
    // Has to run before anything is played, because the error it expects is that of a character
    // without an active layer.
    RunCases(errors);
    hooks_.errors.clear();

    ScriptModule* m = Run("  ch.Play(\"walk\")");
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(hooks_.errors.empty());
    // Brings the joints in line with the clip that has just started, so that the root's transform
    // copied below belongs to the layer's clock.
    c.RefreshSkeleton();
    const ClipSequencePlayer& layer = c.anim.Layer(3);
    ASSERT_NE(layer.State() & kPlayerActive, 0u);
    const double now = layer.Clock();
    // A copy and not a reference, so the expected values start from the same place in each case.
    const Transform3d rootNow = *c.model->JointTransform(0);
    // Whole eighths of the cycle are the packed curves' keys: the clip
    // gives the tracks' own values there.
    const std::vector<CharacterCase> cases = {
        {"the head by name",
         "  r = ch.ProjectLink(\"head\", 0.25)\n  s = ch.ProjectLink(1, 0.25)",
         {},
         [&](ScriptModule* m) {
             const ObjectLink* r = LinkOf(m, "r");
             const ObjectLink* s = LinkOf(m, "s");
             ASSERT_NE(r, nullptr);
             ASSERT_NE(s, nullptr);
             ExpectNear(ToEigen(r->local), ExpectedHead(rootNow, now, now + 0.25, true), 2e-3);
             // The name and the number of the joint lead through the same calculation, so the
             // bound is far tighter than that against the tracks.
             ExpectNear(ToEigen(s->local), ToEigen(r->local), 1e-12);
             // The new link hangs on nothing: its parent is the identity and its local transform
             // holds the whole place in the world.
             EXPECT_TRUE(ToEigen(r->parent).matrix().isIdentity());
         }},
        {"the root",
         "  r = ch.ProjectLink(0, 0.5)",
         {},
         [&](ScriptModule* m) {
             ASSERT_NE(LinkOf(m, "r"), nullptr);
             // For the root the chain ends after one step, so the head's track must not enter the
             // product.
             ExpectNear(ToEigen(LinkOf(m, "r")->local),
                        ExpectedHead(rootNow, now, now + 0.5, false), 2e-3);
         }},
        {"a time that is no number is none",
         "  t = 1000000 * 1000000 * 1000000\n  t = t * t * t\n"
         "  r = ch.ProjectLink(1, t - t)\n  s = ch.ProjectLink(1, 0)",
         {},
         [&](ScriptModule* m) {
             // 1e18 cubed is more than a float can hold and becomes infinity, and infinity less
             // itself is NaN. The native treats that as a time of 0, so r and s agree.
             ASSERT_NE(LinkOf(m, "r"), nullptr);
             ASSERT_NE(LinkOf(m, "s"), nullptr);
             ExpectNear(ToEigen(LinkOf(m, "r")->local), ToEigen(LinkOf(m, "s")->local), 1e-12);
             ExpectNear(ToEigen(LinkOf(m, "s")->local), ExpectedHead(rootNow, now, now, true),
                        2e-3);
         }},
        {"joints outside the model",
         "  r = ch.ProjectLink(-1, 0)\n  r = ch.ProjectLink(2, 0)\n"
         "  r = ch.ProjectLink(\"tail\", 0)",
         {"invalid link: -1", "invalid link: 2", "missing: tail"},
         [&](ScriptModule* m) { EXPECT_EQ(Type(m, "r"), kScriptEmpty); }},
        {"a named animation from its start",
         "  r = ProjectLink(\"walk\", ch, \"head\", 0.375)\n"
         "  s = ProjectLink(\"leap\", ch, \"head\", 0)",
         {"missing: leap"},
         [&](ScriptModule* m) {
             ASSERT_NE(LinkOf(m, "r"), nullptr);
             // The named form starts at the clip's beginning, so the root's track is undone at 0
             // and not at the layer's clock. The time 0.375 is three eighths and falls on a key.
             ExpectNear(ToEigen(LinkOf(m, "r")->local), ExpectedHead(rootNow, 0.0, 0.375, true),
                        2e-3);
         }},
    };
    RunCases(cases);

    // Between the keys the projection is the clip sampled directly.
    ClipSequence walk;
    uint32_t flags = 0;
    rig.package.ResolveAnimation(walk, flags, TextRef("walk"), false);
    ClipJointSampler sampler(c.model->evaluator);
    std::mt19937 random(20261218);
    // Staying below 0.9 keeps the times inside the clip's length of 1.0, away from where the loop
    // begins again.
    std::uniform_real_distribution<double> draw(0.0, 0.9);
    for (int i = 0; i < 6; ++i) {
        const double later = draw(random);
        Transform3d projected;
        ASSERT_TRUE(ProjectJoint(*c.model, walk, 0.0, later, 1, projected));
        // The sampler is placed twice: first at 0 for the root's starting pose, then at the later
        // time for root and head. The first pose has to be read before the second seek moves the
        // sampler on.
        ASSERT_TRUE(SeekSequence(sampler, walk, 0.0));
        int parent = -1;
        Transform3d rootStart, root, head;
        sampler.SampleTrack(0, rootStart, parent);
        ASSERT_TRUE(SeekSequence(sampler, walk, later));
        sampler.SampleTrack(0, root, parent);
        sampler.SampleTrack(1, head, parent);
        // The same chain as in ExpectedHead, but with the clip's own samples in place of the
        // tracks, so the error of packing the curves drops out and the bound can be tighter.
        const Eigen::Affine3d expected =
            ToEigen(rootNow) * ToEigen(rootStart).inverse() * ToEigen(root) * ToEigen(head);
        // The engine composes with float-rounded axes.
        ExpectNear(ToEigen(projected), expected, 1e-6);
    }
}
