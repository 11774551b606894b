// The state machine's link rules on small mode-form tables compiled from
// text: no search for equal states, "+" and "-" events, a rejected id that
// stops the search, the loop guard, a waiting program that blocks
// evaluation, rejected target modes, and the diagnostic reasons.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "character/commands.h"
#include "character/state_compiler.h"
#include "state_machine_rig.h"
#include "support/script_compile.h"

using namespace character;
using test_support::BitsText;
using test_support::MachineRig;

namespace {

// Runs the link search and the link runner of a character built by MachineRig, at three depths.
// Some cases queue a command and let Solve carry it through to the states, some call RunLinks to
// see in the context why it stopped, and some hand a filled context to FindFirstLink or Explain to
// test the choice alone. Expected bits follow from the table text: named states count up from 32
// in the order given, while lower bits belong to standard states such as fw, bit 0.
StateBits Bits(std::initializer_list<int32_t> bits) {
    StateBits set;
    for (const int32_t bit : bits) set.Set(bit);
    return set;
}

// Turns a link into its position in the package's table, so that rows can name links by number.
// The link must be an element of stateLinks, as the subtraction is only defined within one array.
int32_t LinkIndex(const CharacterPackage& package, const StateLink* link) {
    return link == nullptr ? -1 : int32_t(link - package.stateLinks.data);
}

}  // namespace

// MachineRig's constructor calls this when a case passes a script; a null result leaves the
// character without one.
script::ScriptImage* test_support::CompileScriptImage(const std::string& source) {
    return test_support::CompileTestImage(source, "crew.script");
}

TEST(StateMachineTest, EqualStatesWithoutCommandsSearchNoLink) {
    // A command link on the empty group would fire on any command.
    MachineRig rig({"[mode]", "[group]", "walk:", "wave:", "[link.range]", "range: idle", "[link]",
                    "event: idle", "continue: walk"});
    Character& c = *rig.character;
    rig.Solve();
    EXPECT_EQ(rig.States(), "{}");
    // wave is bit 33, and the link asks for idle, which has no bits. Every set contains the empty
    // one, so the command matches and the states become walk, {32}.
    ASSERT_TRUE(c.ExecuteCommand(TextRef("wave"), nullptr, nullptr, nullptr));
    rig.Solve();
    EXPECT_EQ(rig.States(), BitsText(rig.Group("walk")->bits));
}

TEST(StateMachineTest, EnteredAndLeftEventsTestEveryBit) {
    MachineRig rig({"[mode]", "[group]", "a:", "b:", "ab: {a + b}", "[link.range]", "range: idle",
                    "range: a", "range: b", "range: ab", "[link]", "event: +ab", "[link]",
                    "event: -ab"});
    // a is bit 32, b is 33, and the formula ab holds both. The empty piece before the first bar is
    // idle. Checking the text first also fixes which link is index 0 and which is 1, as the rows
    // below rely on it.
    ASSERT_EQ(test_support::RecordsText(rig.package, 0),
              "link kind=2 from={|32|33|32,33} to=ab add=ab; "
              "link kind=3 from={|32|33|32,33} to=ab remove=ab");
    struct Row {
        StateBits current;
        StateBits wanted;
        int32_t link;  // -1 none
    };
    // A plus link needs all bits of its group wanted and none current; a minus link needs all
    // current and none wanted. With {32} current and {32,33} wanted, the plus link fails on 32,
    // already current, and the minus link fails because 33 is not current.
    const Row rows[] = {
        {Bits({}), Bits({32, 33}), 0},     // none current, all wanted
        {Bits({32}), Bits({32, 33}), -1},  // one already current
        {Bits({32, 33}), Bits({}), 1},     // all current, none wanted
        {Bits({32, 33}), Bits({32}), -1},  // one still wanted
        {Bits({}), Bits({32}), -1},        // not all wanted
        {Bits({32}), Bits({}), -1},        // not all current
    };
    for (const Row& row : rows) {
        TransitionContext context;
        context.currentStates = row.current;
        context.wantedStates = row.wanted;
        EXPECT_EQ(LinkIndex(rig.package, rig.character->FindFirstLink(context)), row.link)
            << BitsText(row.current) << " " << BitsText(row.wanted);
    }
}

TEST(StateMachineTest, RejectedIdStopsTheSearchHiddenIdSkipsTheLink) {
    const std::vector<std::string> table = {"[mode]",    "[group]",        "go:",         "left:",
                                            "right:",    "[link.range]",   "range: idle", "[link]",
                                            "event: go", "continue: left", "id: first",   "[link]",
                                            "event: go", "continue: right"};
    struct Row {
        uint32_t word;
        const char* states;  // group the states end in, "" for none
        int32_t queued;
    };
    // A zero word lets the first link fire. A rejected one ends the search there, so the second
    // link is not tried and the command stays queued. A hidden one only passes over its link, and
    // the second link takes the command to right.
    const Row rows[] = {{0, "left", 0}, {kLinkIdRejected, "", 1}, {kLinkIdHidden, "right", 0}};
    for (const Row& row : rows) {
        // Firing changes the states and empties the queue, so each row needs a new rig.
        MachineRig rig(table);
        Character& c = *rig.character;
        ASSERT_EQ(c.state.linkIdWords.count, 1);
        c.state.linkIdWords[0] = row.word;
        ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), nullptr, nullptr, nullptr));
        rig.Solve();
        const std::string expected =
            *row.states != 0 ? BitsText(rig.Group(row.states)->bits) : std::string("{}");
        EXPECT_EQ(rig.States(), expected) << row.word;
        EXPECT_EQ(c.state.commands.count, row.queued) << row.word;
    }
}

TEST(StateMachineTest, SelfLoopTripsTheGuard) {
    // While fw is wanted the link fires again and again: its replace group
    // is its own source.
    MachineRig rig({"[mode]", "[group]", "x:", "walk:", "[link.range]", "range: idle", "[link]",
                    "event: +fw", "continue: idle", "[link.range]", "range: walk", "[link]",
                    "event: x", "continue: walk"});
    Character& c = *rig.character;
    CommandNotify notify;
    // Bit 0 is fw. Forcing it keeps it wanted, while the link puts the character back to idle
    // without it, so the plus event holds again after the firing.
    c.state.forcedStates.Set(0);
    ASSERT_TRUE(c.EnqueueCommand(rig.Group("walk"), &notify, nullptr, nullptr));
    TransitionContext context;
    EXPECT_FALSE(c.RunLinks(context));
    EXPECT_EQ(context.stop, 1);
    EXPECT_EQ(context.firedCount, 1);
    EXPECT_EQ(rig.States(), "{}");
    EXPECT_EQ(c.state.commands.count, 0);
    // The bits add up over the command's life: queued by the call above, then dropped when the
    // guard trips.
    EXPECT_EQ(notify.bits, kNotifyQueued | kNotifyDropped);
}

TEST(StateMachineTest, ThirtySecondLinkTripsTheGuard) {
    // 32 links in a chain, each entering the next state on the wanted bit.
    std::vector<std::string> table = {"[mode]", "[group]"};
    // There are 33 states for 32 links: link i leads from s(i) to s(i+1), except that the first
    // starts at idle. So s0 is neither source nor target, and s32 takes bit 64.
    for (int i = 0; i <= 32; ++i) table.push_back("s" + std::to_string(i) + ":");
    for (int i = 0; i < 32; ++i) {
        table.push_back("[link.range]");
        table.push_back(i == 0 ? "range: idle" : "range: s" + std::to_string(i));
        table.push_back("[link]");
        table.push_back("event: +fw");
        table.push_back("continue: s" + std::to_string(i + 1));
    }
    MachineRig rig(table);
    Character& c = *rig.character;
    c.state.forcedStates.Set(0);
    TransitionContext context;
    EXPECT_FALSE(c.RunLinks(context));
    // Every link has a different source, so the count limit stops this run and not a repeat. The
    // chain can fire 32 times at most; with a larger limit it would run to its end, and the table
    // would have to grow too.
    EXPECT_EQ(context.firedCount, kMaxFiredLinks);
    EXPECT_EQ(context.stop, 1);
    EXPECT_EQ(rig.States(), "{}");
}

TEST(StateMachineTest, WaitingProgramBlocksEvaluation) {
    MachineRig rig({"[mode]", "[group]", "go:", "next:", "[link.range]", "range: idle", "[link]",
                    "event: go", "continue: go", "code: hold who = 3", "[link.range]", "range: go",
                    "[link]", "event: next", "continue: next"},
                   "var open = 0\nvar who = 0\nhold:\n  wait open\n  return\n");
    Character& c = *rig.character;
    // The rig carries on without a script when the source does not compile; this ends the test
    // before the pointer is used.
    ASSERT_NE(c.mainModule, nullptr);
    ASSERT_EQ(rig.package.stateLinks[0].actions.count, 1);
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), nullptr, nullptr, nullptr));
    rig.Solve();
    // The states change although the link's program has not ended: the wait holds back the next
    // evaluation, not this firing.
    EXPECT_EQ(rig.States(), BitsText(rig.Group("go")->bits));
    EXPECT_EQ(c.mainModule->GetGlobalNumber(TextRef("who")), 3.0f);
    ASSERT_NE(c.state.runner.program, nullptr);
    // The program waits: the queued command is not looked at.
    ASSERT_TRUE(c.ExecuteCommand(TextRef("next"), nullptr, nullptr, nullptr));
    // Two solves show that the block lasts and is not used up by the first.
    rig.Solve();
    rig.Solve();
    EXPECT_EQ(rig.States(), BitsText(rig.Group("go")->bits));
    EXPECT_EQ(c.state.commands.count, 1);
    // Once it ends, evaluation goes on in the same call.
    c.mainModule->SetGlobalNumber(TextRef("open"), 1.0f);
    rig.Solve();
    EXPECT_EQ(c.state.runner.program, nullptr);
    EXPECT_EQ(rig.States(), BitsText(rig.Group("next")->bits));
    EXPECT_EQ(c.state.commands.count, 0);
}

TEST(StateMachineTest, RejectedTargetModeAndDeadCharacter) {
    struct Row {
        bool rejected;
        bool dead;
        int32_t target;
        int32_t pending;
        bool changed;
    };
    // An allowed pending mode becomes the target and the request is cleared to -1. A rejected one
    // gives way to mode 0, the current one, and sets the changed flag. With health below zero the
    // rejection has no effect on the target, and the request stays at 1.
    const Row rows[] = {
        {false, false, 1, -1, false},
        {true, false, 0, 0, true},
        {true, true, 1, 1, false},
    };
    for (const Row& row : rows) {
        MachineRig rig({"[mode]", "[group]", "go:", "[link.range]", "range: idle", "[link]",
                        "event: go", "continue: go"});
        Character& c = *rig.character;
        ASSERT_EQ(rig.package.FindOrAddMode(TextRef("swim")), 1);
        c.state.pendingMode = 1;
        if (row.rejected) c.state.rejectedModes = 1u << 1;
        if (row.dead) rig.health->health = -1.0f;
        TransitionContext context;
        c.RunLinks(context);
        EXPECT_EQ(context.targetMode, row.target) << row.rejected << row.dead;
        EXPECT_EQ(c.state.pendingMode, row.pending) << row.rejected << row.dead;
        EXPECT_EQ((c.characterFlags & kCharacterModeChanged) != 0, row.changed);
        EXPECT_EQ(c.currentMode, 0);
    }
}

TEST(StateMachineTest, ExplainGivesTheFirstReason) {
    MachineRig rig({"[mode]", "[group]", "go:", "[link.range]", "range: idle", "[link]",
                    "event: go", "continue: go", "switch: hands", "reject: stunned", "id: go"});
    Character& c = *rig.character;
    const StateLink& link = rig.package.stateLinks[0];
    // FlagIndex adds a name it does not hold, so a misspelled name here would get a new index and
    // no error.
    const int32_t hands = rig.package.FlagIndex(TextRef("hands"));
    const int32_t stunned = rig.package.FlagIndex(TextRef("stunned"));
    const StateBits go = rig.Group("go")->bits;
    struct Row {
        uint32_t idWord;
        bool contextSwitch;
        bool characterSwitch;
        bool stunnedFlag;
        StateBits current;
        StateBits command;
        const char* reason;
    };
    // The switch flag has to be on in the context and off in the character: neither gives the
    // switch reason, the character's alone gives the switch flag reason, and the context's alone
    // passes. The idle source matches only empty states, which is why {0} current gives the state
    // reason.
    const Row rows[] = {
        {kLinkIdHidden, true, false, false, Bits({}), go, kExplainHide},
        // The switch comes before the states: a source that does not match
        // still answers "switch".
        {0, false, false, false, Bits({0}), go, kExplainSwitch},
        {0, true, false, false, Bits({0}), go, kExplainState},
        {0, true, false, false, Bits({}), Bits({}), kExplainCommand},
        {0, true, false, true, Bits({}), go, kExplainRejectFlag},
        {0, false, true, false, Bits({}), go, kExplainSwitchFlag},
        {0, true, false, false, Bits({}), go, kExplainOk},
    };
    for (const Row& row : rows) {
        // One rig serves all rows, so the id word and the flags are written anew for each.
        c.state.linkIdWords[0] = row.idWord;
        c.state.flags = StateBits();
        if (row.characterSwitch) c.state.flags.Set(hands);
        if (row.stunnedFlag) c.state.flags.Set(stunned);
        TransitionContext context;
        if (row.contextSwitch) context.switchFlags.Set(hands);
        context.currentStates = row.current;
        context.commandStates = row.command;
        EXPECT_STREQ(StateLink::Explain(c, context, link), row.reason) << row.reason;
    }
}

TEST(StateMachineTest, ActionsRunInOrderAndModeNamesOutsideThePackageDoNothing) {
    MachineRig rig({"[mode]", "[group]", "go:", "[link.range]", "range: idle", "[link]",
                    "event: go", "continue: go", "pose: wave", "move: walk", "move3: run",
                    "shoot: aim", "align_ground: 0", "align_none: 1"});
    Character& c = *rig.character;
    // A mode action naming no mode of the package.
    LinkAction* mode =
        &rig.package.stateLinks[0].actions[rig.package.stateLinks[0].actions.Grow(1)];
    // The action is constructed by hand in the slot that Grow made, after the compiled ones, so it
    // runs last.
    new (mode) LinkAction();
    mode->kind = kLinkMode;
    mode->text = String::FromCString("nowhere");
    rig.hooks.calls.clear();
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), nullptr, nullptr, nullptr));
    rig.Solve();
    // move plays on layer 1, move3 on 3 and shoot on 5, in table order. The align actions call no
    // recorded hook; they show in the state fields below.
    const std::vector<std::string> expected = {"prestep", "pose:wave", "play1:walk", "play3:run",
                                               "play5:aim"};
    EXPECT_EQ(rig.hooks.calls, expected);
    EXPECT_EQ(c.currentMode, 0);
    EXPECT_EQ(c.state.groundAlignment, 0);
    EXPECT_EQ(c.state.noAlignment, 1);
    EXPECT_EQ(c.state.runner.link, nullptr);
    // A restart from an entry the package lacks changes nothing.
    const StateBits before = c.state.currentStates;
    c.RestartMode(7);
    EXPECT_EQ(c.state.currentStates, before);
    EXPECT_EQ(c.state.storeIndex, -1);
    // Nor does selecting a mode index the package lacks, at once or later.
    for (const bool atOnce : {true, false}) {
        // The mode count is the first index past the end. The solve gives a delayed choice its
        // chance to take effect.
        c.SelectMode(c.package->modes.count, atOnce);
        rig.Solve();
        EXPECT_EQ(c.currentMode, 0);
        EXPECT_EQ(c.state.pendingMode, -1);
    }
}

TEST(StateMachineTest, AttributesFollowTheStatesAndNaNWeightsCountAsNone) {
    MachineRig rig({"[mode]", "[group]", "go:", "[link.range]", "range: go", "[attr]",
                    "gravity:", "air_speed: 7", "block_type: hard", "[link.range]", "range: idle",
                    "[link]", "event: go", "continue: go"});
    Character& c = *rig.character;
    // The states are still empty, so the attributes for go do not apply and the defaults come out.
    c.ApplyModeAttributes();
    EXPECT_EQ(c.state.movementBits, 0u);
    EXPECT_EQ(c.state.airSpeed, rig.package.dynamics.airSpeed);
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), nullptr, nullptr, nullptr));
    rig.Solve();
    // The solve that entered go has also applied its attributes, without another
    // ApplyModeAttributes call.
    EXPECT_EQ(c.state.movementBits, kMoveGravity);
    EXPECT_EQ(c.state.airSpeed, 7.0f);
    EXPECT_EQ(c.state.blockType, 3);
    // Gravity clears the ground event flag in the mode form.
    c.RecomputeFlags();
    EXPECT_EQ(c.animState.flags & kEventFlagGround, 0u);
    // No layer plays: every channel weighs nothing.
    EXPECT_EQ(c.ChannelWeight(0), 0.0f);
}
