// Channel events on a character's layers: dispatch by kind, "#signal"
// entries, event-held flags rebuilt when a channel stops or is placed
// between a switch-on and a switch-off, events of a disabled events
// table, step sounds, and the step limit before the next event.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "character/events_table.h"
#include "script/vm/script_event.h"
#include "script/vm/script_module.h"
#include "state_machine_rig.h"

using namespace character;
using test_support::MachineRig;

namespace {

// The tests build a MachineRig from this small state table, append timed events to its package and
// lay them as entries on a layer's sequence. An event then takes effect by direct dispatch, by
// FireChannelEvents once its entry is marked due, or by a rebuild from the layer's clock. The last
// two tests ask instead how far a time step may run before the next entry.
const std::vector<std::string> kTable = {"[mode]",      "[group]", "go:",       "[link.range]",
                                         "range: idle", "[link]",  "event: go", "continue: go"};

// Appends a timed event; its index.
int32_t AddEvent(CharacterPackage& package, int32_t kind, int32_t sign, int32_t index = -1,
                 int32_t eventsTable = -1) {
    // Grow's result is the index of the new element, which placement new then constructs, so
    // fields not assigned below hold TimedEvent's defaults. The same index later serves as an
    // entry's key.
    const int32_t at = package.timedEvents.Grow(1);
    TimedEvent* event = new (&package.timedEvents[at]) TimedEvent();
    event->kind = kind;
    event->sign = sign;
    event->index = index;
    event->eventsTable = eventsTable;
    return at;
}

// The key is an index into the package's timedEvents. An entry with key -1 has no timed event and
// is told apart by its name alone, as "#signal" is.
struct Entry {
    float time;
    int32_t key;
    const char* name;
};

// Layer `layer` plays one slot 0..1 at weight, with the entries, its clock
// at clock.
void PlayEntries(Character& c, int32_t layer, const std::vector<Entry>& entries, double clock,
                 float weight = 1.0f) {
    // The sequence is filled before the player gets it, and the clock is placed after Start. The
    // tests list entries in time order, and an entry's place in that list is the index MarkDue
    // takes.
    ClipSequence sequence;
    ClipSlot slot;
    slot.start = 0.0f;
    slot.end = 1.0f;
    sequence.AddSlot(slot);
    sequence.AddKey(0.0f, weight);
    for (const Entry& given : entries) {
        SequenceEvent event;
        event.flags = kEventForward;
        event.time = given.time;
        event.key = given.key;
        event.name = String::FromCString(given.name);
        sequence.AddEvent(event);
    }
    ClipSequencePlayer& player = c.anim.Layer(layer);
    player.SetSequence(sequence);
    player.Start(0.0);
    player.SetClock(clock);
}

void MarkDue(Character& c, int32_t layer, int32_t entry) {
    // The hit count is set by hand, so the next FireChannelEvents finds this entry due without a
    // player update having to run past it.
    c.anim.Layer(layer).Sequence().events[entry].hitCount = 1;
}

}  // namespace

TEST(ChannelEventsTest, EventsActByKindAndSign) {
    struct Row {
        int32_t kind;
        int32_t sign;
        uint32_t stateBefore;
        uint32_t eventBefore;
        uint32_t stateAfter;
        uint32_t eventAfter;
        const char* hook;  // the last hook call, "" for none
    };
    // Sign 1 starts a phase or raises a flag, and -1 ends or lowers it. The second air row shows
    // that sign 0 lowers the flag as well.
    const Row rows[] = {
        {kEventMelee, 1, 0, 0, kCharacterMeleePhase, 0, ""},
        {kEventMelee, -1, kCharacterMeleePhase, 0, 0, 0, "meleeend"},
        {kEventJump0, 1, 0, 0, 0, 0, "rootmode:0"},
        {kEventGround, 1, 0, 0, 0, kEventFlagGround, ""},
        {kEventGround, -1, 0, kEventFlagGround, 0, 0, "rootstep"},
        {kEventAir, 1, 0, 0, 0, kEventFlagAir, ""},
        {kEventAir, 0, 0, kEventFlagAir, 0, 0, ""},
        {kEventFire, 1, 0, 0, kCharacterFirePhase, 0, ""},
        {kEventFire, -1, kCharacterFirePhase, 0, 0, 0, ""},
        {kEventAir1, 1, 0, 0, 0, kEventFlagAir1, ""},
        {kEventAir1, -1, 0, kEventFlagAir1, 0, 0, ""},
        {kEventSound, 1, 0, 0, 0, 0, ""},
    };
    // The comparisons are limited to these bits, so a change to other flags does not fail a row.
    // The ground flag is left out of kEventMask, and ground rows use a mask of their own below.
    constexpr uint32_t kStateMask = kCharacterMeleePhase | kCharacterFirePhase;
    constexpr uint32_t kEventMask = kEventFlagAir | kEventFlagAir1;
    for (const Row& row : rows) {
        MachineRig rig(kTable);
        Character& c = *rig.character;
        const int32_t key = AddEvent(rig.package, row.kind, row.sign);
        c.characterFlags |= row.stateBefore;
        c.animState.flags |= row.eventBefore;
        // Building the rig may already have called hooks. Clearing the list leaves just the calls
        // made by the dispatch.
        rig.hooks.calls.clear();
        c.DispatchChannelEvent(0, rig.package.timedEvents[key]);
        const std::string label = std::to_string(row.kind) + "/" + std::to_string(row.sign);
        EXPECT_EQ(c.characterFlags & kStateMask, row.stateAfter) << label;
        const uint32_t mask = row.kind == kEventGround ? kEventFlagGround : kEventMask;
        EXPECT_EQ(c.animState.flags & mask, row.eventAfter) << label;
        EXPECT_EQ(rig.hooks.calls.empty() ? "" : rig.hooks.calls.back(), row.hook) << label;
        // Starting a melee also has to set attackStart, which the flag columns can't show.
        if (row.kind == kEventMelee && row.sign > 0) {
            EXPECT_EQ(c.state.attackStart, 1);
        }
    }
}

TEST(ChannelEventsTest, FlagsRebuiltFromWhereTheChannelStands) {
    // Flag f switches on at 0.2 and off at 0.6 on layer 1.
    struct Row {
        double clock;
        bool stop;  // the layer is cleared there
        bool on;
    };
    const Row rows[] = {
        {0.1, false, false},  // a switch-on comes first
        {0.5, false, true},   // just before the switch-off: on, none passed
        {0.7, false, false},  // both passed
        {0.5, true, false},   // stopped between them: the switch-off applies
    };
    for (const Row& row : rows) {
        MachineRig rig(kTable);
        Character& c = *rig.character;
        const int32_t f = rig.package.FlagIndex(TextRef("f"));
        const int32_t on = AddEvent(rig.package, kEventFlag, 1, f);
        const int32_t off = AddEvent(rig.package, kEventFlag, -1, f);
        // No entry is marked due, so the outcome rests on the clock alone. At 0.5 the switch-on at
        // 0.2 lies behind and the switch-off at 0.6 ahead, so f is on.
        PlayEntries(c, 1, {{0.2f, on, ""}, {0.6f, off, ""}}, row.clock);
        if (row.stop)
            rig.hooks.ClearLayer(c, 1);
        else
            c.RefreshChannelFlags(1);
        // The channel's own flags and the character's combined flags must agree, as a rebuild has
        // to reach both.
        EXPECT_EQ(c.state.channelFlags.Test(f), row.on) << row.clock << row.stop;
        EXPECT_EQ(c.state.flags.Test(f), row.on) << row.clock << row.stop;
        // Clearing the layer also drops its entries and its active bit, so nothing is left on it
        // to fire later.
        if (row.stop) {
            EXPECT_EQ(c.anim.Layer(1).Sequence().events.count, 0);
            EXPECT_EQ(c.anim.Layer(1).State() & kPlayerActive, 0u);
        }
    }
}

TEST(ChannelEventsTest, SwitchOffOfAFlagSetsItForOneStep) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    const int32_t f = rig.package.FlagIndex(TextRef("f"));
    const int32_t on = AddEvent(rig.package, kEventFlag, 1, f);
    const int32_t off = AddEvent(rig.package, kEventFlag, -1, f);
    PlayEntries(c, 2, {{0.2f, on, ""}, {0.6f, off, ""}}, 0.3);
    MarkDue(c, 2, 0);
    c.FireChannelEvents(2);
    EXPECT_TRUE(c.state.flags.Test(f));
    c.anim.Layer(2).SetClock(0.7);
    MarkDue(c, 2, 1);
    c.FireChannelEvents(2);
    // The switch-off clears the lasting flag and raises the same index in switchFlags, where it
    // waits for the next solver call.
    EXPECT_FALSE(c.state.flags.Test(f));
    EXPECT_TRUE(c.state.switchFlags.Test(f));
    // The solver call uses the switch up.
    rig.Solve();
    EXPECT_FALSE(c.state.switchFlags.Test(f));
}

TEST(ChannelEventsTest, SignalEntriesFireTheirRecordAndLeaveAFreshOne) {
    MachineRig rig(kTable, "var n = 0\n");
    Character& c = *rig.character;
    script::ScriptEvent* first = rig.events.NewEvent();
    ASSERT_NE(first, nullptr);
    // One count goes with the pointer stored in channelEvents[3]. The other is held by the test
    // until the end, so the record can still be read after the slot has moved on to a new one.
    first->AddRef();  // the slot's
    first->AddRef();  // the waiting script's
    c.channelEvents[3] = first;
    PlayEntries(c, 3, {{0.3f, -1, "#signal"}, {0.6f, -1, "#signal"}, {0.8f, -1, "#other"}}, 0.4);
    MarkDue(c, 3, 0);
    c.FireChannelEvents(3);
    EXPECT_TRUE(first->IsSignalled());
    script::ScriptEvent* second = c.channelEvents[3];
    ASSERT_NE(second, nullptr);
    // The count still held on first keeps its storage from being reused, so different pointers
    // really mean different records.
    ASSERT_NE(second, first);
    EXPECT_TRUE(second->IsActive());
    // This count must be taken before the next firing replaces the slot's record, or the check on
    // second could read a freed one.
    second->AddRef();
    c.anim.Layer(3).SetClock(0.9);
    // Entries 1 and 2 come due in the same firing, and the slot must still end with an active
    // record.
    MarkDue(c, 3, 1);
    MarkDue(c, 3, 2);
    c.FireChannelEvents(3);
    EXPECT_TRUE(second->IsSignalled());
    ASSERT_NE(c.channelEvents[3], nullptr);
    EXPECT_TRUE(c.channelEvents[3]->IsActive());
    first->Release();
    second->Release();
}

TEST(ChannelEventsTest, DisabledEventsTableDoesNothing) {
    for (const uint8_t enabled : {uint8_t(0), uint8_t(1)}) {
        MachineRig rig(kTable, "var ran = 0\nmark:\n  ran = ran + 1\n  return\n");
        Character& c = *rig.character;
        // The last argument ties the event to events table 0, the one switched on or off below.
        const int32_t key = AddEvent(rig.package, kEventAir, 1, -1, 0);
        baseArray<String>& codes = rig.package.timedEvents[key].codeTexts;
        new (&codes[codes.Grow(1)]) String(String::FromCString("mark"));
        // After the clear, the single value added becomes the setting of table 0.
        c.state.eventsTableEnabled.clear();
        c.state.eventsTableEnabled.Add(enabled);
        PlayEntries(c, 0, {{0.2f, key, ""}}, 0.3);
        MarkDue(c, 0, 0);
        c.FireChannelEvents(0);
        // The setting gates both effects of the event: the air flag and the script code at "mark".
        // With 0 neither happens, and with 1 the code runs once.
        EXPECT_EQ((c.animState.flags & kEventFlagAir) != 0, enabled != 0);
        EXPECT_EQ(c.mainModule->GetGlobalNumber(TextRef("ran")), float(enabled));
    }
}

TEST(ChannelEventsTest, StepSoundNeedsWeightAndGround) {
    struct Row {
        float weight;
        int32_t material;
        float steps;
    };
    // A weight of 0.5 is too little and 0.75 is enough. Material -1 silences the step even at full
    // weight.
    const Row rows[] = {{1.0f, 3, 1.0f}, {0.5f, 3, 0.0f}, {0.75f, 3, 1.0f}, {1.0f, -1, 0.0f}};
    for (const Row& row : rows) {
        MachineRig rig(kTable, "var steps = 0\nstep_sound:\n  steps = steps + 1\n  return\n");
        Character& c = *rig.character;
        const int32_t key = AddEvent(rig.package, kEventStep, 1);
        c.groundMaterial = row.material;
        PlayEntries(c, 1, {{0.2f, key, ""}}, 0.3, row.weight);
        MarkDue(c, 1, 0);
        c.FireChannelEvents(1);
        EXPECT_EQ(c.mainModule->GetGlobalNumber(TextRef("steps")), row.steps)
            << row.weight << " " << row.material;
    }
}

TEST(ChannelEventsTest, StepEndsJustAfterTheNextEvent) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    // 2^-16 is about 0.0000153, a small overshoot that puts the end of the step past the event
    // instead of on it.
    const double margin = std::ldexp(1.0, -16);
    struct Row {
        int32_t kind;
        float at;
        double step;
        double expected;
    };
    // The entry's time is stored as a float, so the gap is worked out from 0.51f. Using the double
    // 0.51 would break the exact comparison.
    const double ahead = double(0.51f) - 0.5;
    const Row rows[] = {
        {kEventFlag, 0.51f, 1.0 / 64.0, ahead + margin},  // about 0.01 ahead
        {kEventFlag, 0.51f, 0.005, 0.005},                // the step ends before it
        {kEventStep, 0.51f, 1.0 / 64.0, 1.0 / 64.0},      // steps never shorten it
        {kEventSound, 0.51f, 1.0 / 64.0, 1.0 / 64.0},
        {kEventNone, 0.51f, 1.0 / 64.0, 1.0 / 64.0},
        {kEventGround, 0.4f, 1.0 / 64.0, 1.0 / 64.0},  // already passed
    };
    for (const Row& row : rows) {
        // One rig serves all rows. Events pile up in the package, but PlayEntries replaces the
        // layer's sequence, so each row sees just its own entry.
        const int32_t key = AddEvent(rig.package, row.kind, 1);
        PlayEntries(c, 1, {{row.at, key, ""}}, 0.5);
        // LimitStepToNextEvent shortens the step in place, so it gets a copy.
        double step = row.step;
        c.LimitStepToNextEvent(1, step);
        EXPECT_EQ(step, row.expected) << row.kind;
    }
}

namespace {

// Records the model time each sub-step ends at.
class SubStepRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    // The time is read during the call, while the model's clock still stands at the end of that
    // sub-step.
    void TestTriggers(ModelScene*, Character* c) override { times.push_back(c->model->time.time); }
    std::vector<double> times;
};

// Through the update: a layer-1 flag event about 0.01 ahead ends the first
// sub-step 2^-16 after it; the frame still ends at its own time.
TEST(ChannelEventsTest, UpdateEndsTheSubStepJustAfterTheNextEvent) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    SubStepRules rules;
    // The link points at a local object, so the previous one is put back right after Update,
    // before an ASSERT can leave the test early.
    RulesLink* previous = SetRulesLink(&rules);
    const int32_t key = AddEvent(rig.package, kEventFlag, 1);
    PlayEntries(c, 1, {{0.51f, key, ""}}, 0.5);
    c.characterFlags |= kCharacterPlayer;  // sub-steps of 1/64 s
    const double end = 10.0, step = 1.0 / 64.0;
    // The model's time is the end of the frame, so this frame runs from 10 - 1/64 = 9.984375 to
    // 10.
    c.model->time.time = end;
    c.model->time.step = step;
    c.Update();
    SetRulesLink(previous);
    const double first = (double(0.51f) - 0.5) + std::ldexp(1.0, -16);
    // The frame is exactly one 1/64 s sub-step long, so a second sub-step shows that the event
    // split it.
    ASSERT_GE(rules.times.size(), 2u);
    // The first sub-step lasts about 0.010015, leaving about 0.00561 of the frame, so it ends near
    // 9.99439. The comparison is exact, so the order of the subtractions matters: another order
    // could round differently.
    EXPECT_EQ(rules.times[0], end - (step - first));
    EXPECT_EQ(rules.times.back(), end);
}

}  // namespace
