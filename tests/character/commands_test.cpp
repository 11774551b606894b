// The command queue and its notify bits, expiry, input bindings (command,
// shift, trigger), the controller, and a notify object freed while its
// entry waits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "character/commands.h"
#include "state_machine_rig.h"

using namespace character;
using test_support::BitsText;
using test_support::MachineRig;

namespace {

// The differences between the groups carry the tests. "go" and "stop" have a link that takes their
// command, "wait" and "keep" have none. "stop" and "wait" expire after 0.5 s, and the link of "go"
// alone gives a notify. "flinch" is an admitted hit reaction, not a group.
const std::vector<std::string> kTable = {"[mode]",
                                         "actions: jump",
                                         "admit_actions: light = \"flinch\"",
                                         "[group]",
                                         "go:",
                                         "stop: buffer = 0.5",
                                         "wait: buffer = 0.5",
                                         "keep:",
                                         "[link.range]",
                                         "range: idle",
                                         "[link]",
                                         "event: go",
                                         "continue: go",
                                         "notify: \"heard\"",
                                         "[link]",
                                         "event: stop",
                                         "continue: stop"};

// Grow returns the index of the new slot, and the binding is constructed in place there. The order
// of the calls therefore sets the index of each binding.
void AddBinding(CharacterPackage& package, const char* command, int32_t key, int32_t kind,
                uint32_t modifiers = 0) {
    InputBinding* binding =
        new (&package.inputBindings[package.inputBindings.Grow(1)]) InputBinding();
    binding->command = String::FromCString(command);
    binding->keySlot = key;
    binding->kind = kind;
    binding->modifierMask = modifiers;
}

class Pad : public CharacterController {
public:
    // Every bit asked for must be accepted, so a mask of 0 passes even when accepted is 0, while
    // 0x4 needs that bit.
    bool AcceptsModifiers(uint32_t mask) override { return (mask & accepted) == mask; }
    uint32_t accepted = 0;
};

// Records the mode passed to each change, so a test can check both the number of changes and their
// targets.
class ModeCounter : public Character {
public:
    using Character::Character;
    void OnModeChanged(int32_t mode) override { changes.push_back(mode); }
    std::vector<int32_t> changes;
};

}  // namespace

TEST(CommandsTest, QueueKeepsOneEntryPerCommandAndTellsTheRequesters) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    CommandNotify first;
    CommandNotify second;
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), &first, nullptr, nullptr));
    // A second request for a queued command takes over the entry: the count stays 1 and the first
    // requester is told that it was dropped.
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), &second, nullptr, nullptr));
    EXPECT_EQ(c.state.commands.count, 1);
    EXPECT_EQ(first.bits, kNotifyQueued | kNotifyDropped);
    EXPECT_FALSE(c.ExecuteCommand(TextRef("nothing"), nullptr, nullptr, nullptr));
    EXPECT_FALSE(c.EnqueueCommand(nullptr, nullptr, nullptr, nullptr));
    // Holds wherever the bit of "go" lies. If it is in the first word, the queued command matches
    // the mask; if not, the mask is just bit 0, which no queued command has.
    EXPECT_TRUE(c.HasCommandBits(rig.Group("go")->bits.words[0] | 1u) ==
                (rig.Group("go")->bits.words[0] != 0));

    // Taken by a link without a notify action of its name: bit 8 too. A
    // named notify that the link's notify action gives is delivered.
    struct Row {
        const char* name;
        uint32_t bits;
    };
    const Row rows[] = {{"", kNotifyQueued | kNotifyTaken | kNotifyUndelivered},
                        {"other", kNotifyQueued | kNotifyTaken | kNotifyUndelivered},
                        {"heard", kNotifyQueued | kNotifyTaken}};
    for (const Row& row : rows) {
        // Solving moves the machine into "go", so each row needs a machine that has not left its
        // first state.
        MachineRig fresh(kTable);
        CommandNotify notify;
        notify.name = String::FromCString(row.name);
        ASSERT_TRUE(fresh.character->ExecuteCommand(TextRef("go"), &notify, nullptr, nullptr));
        fresh.Solve();
        EXPECT_EQ(fresh.States(), BitsText(fresh.Group("go")->bits)) << row.name;
        EXPECT_EQ(notify.bits, row.bits) << row.name;
    }
}

TEST(CommandsTest, TakeDropTouchAndExpiry) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    rig.body->time.time = 10.0;
    CommandNotify stop;
    CommandNotify wait;
    CommandNotify keep;
    ASSERT_TRUE(c.ExecuteCommand(TextRef("stop"), &stop, nullptr, nullptr));
    ASSERT_TRUE(c.ExecuteCommand(TextRef("keep"), &keep, nullptr, nullptr));
    // Queued last on purpose: this entry fills the gap when "stop" at index 0 is removed. A pass
    // that moved on to the next index after a removal would skip it.
    ASSERT_TRUE(c.ExecuteCommand(TextRef("wait"), &wait, nullptr, nullptr));
    // Half a second later nothing has passed its buffer.
    rig.body->time.time = 10.5;
    // An age of exactly 0.5 equals the buffer and is kept, so an entry must be older than its
    // buffer to expire.
    c.ExpireCommands();
    EXPECT_EQ(c.state.commands.count, 3);
    // Later: "stop" goes, "wait" moves into its place and goes in the same
    // pass; "keep" has no buffer and stays.
    rig.body->time.time = 10.75;
    // Touching renews the time of the entry from 10.0 to 10.75, found by its notify object.
    c.TouchCommand(&keep);
    c.ExpireCommands();
    ASSERT_EQ(c.state.commands.count, 1);
    EXPECT_EQ(c.state.commands[0].notify, &keep);
    EXPECT_EQ(c.state.commands[0].time, 10.75);
    EXPECT_EQ(stop.bits, kNotifyQueued | kNotifyDropped);
    EXPECT_EQ(wait.bits, kNotifyQueued | kNotifyDropped);

    CommandEntry out;
    EXPECT_TRUE(c.TakeCommand(rig.Group("keep")->bits, &out));
    EXPECT_EQ(out.notify, &keep);
    // A direct take sets no undelivered bit; that one comes from a link that takes the command
    // without a matching notify.
    EXPECT_EQ(keep.bits, kNotifyQueued | kNotifyTaken);
    EXPECT_FALSE(c.TakeCommand(rig.Group("keep")->bits, &out));

    // A fresh take: too old is dropped (true), young enough is taken.
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), nullptr, nullptr, nullptr));
    rig.body->time.time = 12.0;
    // The entry was queued at 10.75 and is 1.25 s old at 12.0, over the limit of 1.0. The second
    // one has age 0. The queue is empty after both calls, so the result alone tells a drop from a
    // take.
    EXPECT_TRUE(c.TakeFreshCommand(rig.Group("go")->bits, 1.0, &out));
    EXPECT_EQ(c.state.commands.count, 0);
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), nullptr, nullptr, nullptr));
    EXPECT_FALSE(c.TakeFreshCommand(rig.Group("go")->bits, 1.0, &out));
    EXPECT_EQ(c.state.commands.count, 0);

    // Detach removes the entry and clears the word.
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), &keep, nullptr, nullptr));
    keep.Detach(c);
    EXPECT_EQ(c.state.commands.count, 0);
    EXPECT_EQ(keep.bits, 0u);
}

TEST(CommandsTest, QueueGrowsInSteps) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    std::vector<const StateGroup*> groups;
    for (const StateGroup* group : rig.package.stateGroups)
        if (group->key == 0) groups.push_back(group);
    ASSERT_GT(groups.size(), 3u);
    // The results are ignored and the count is checked as an upper bound, so a refused group does
    // not matter. More than three requests leave the capacity at exactly one step, which shows
    // that room is added in blocks and not per entry.
    for (const StateGroup* group : groups) c.EnqueueCommand(group, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.state.commands.capacity, kCommandQueueStep);
    EXPECT_LE(c.state.commands.count, kCommandQueueStep);
    c.DropAllCommands();
    EXPECT_EQ(c.state.commands.count, 0);
}

TEST(CommandsTest, BindingsQueueShiftAndTrigger) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    AddBinding(rig.package, "go", 1, kBindingCommand);
    AddBinding(rig.package, "keep", 2, kBindingShift);
    AddBinding(rig.package, "wait", 3, kBindingTrigger);
    AddBinding(rig.package, "nothing", 4, kBindingCommand);
    // Modifier 0x4 keeps this binding refused until the end of the test, where a controller
    // accepts it.
    AddBinding(rig.package, "stop", 5, kBindingCommand, 0x4);
    AddBinding(rig.package, "flinch", 6, kBindingCommand);
    struct Row {
        int32_t key;
        bool pressed;
        bool found;
        uint8_t shift;
        uint8_t trigger;
        int32_t queued;
    };
    const Row rows[] = {
        {1, false, true, 0, 0, 0},                            // a command acts on presses only
        {1, true, true, 0, 0, 1},  {1, true, true, 0, 0, 1},  // the same command once
        {2, true, true, 1, 0, 1},  {2, true, true, 1, 0, 1},  {2, false, true, 0, 0, 1},
        {3, true, true, 0, 1, 1},  {3, false, true, 0, 1, 1}, {3, true, true, 0, 0, 1},
        {4, true, true, 0, 0, 1},   // no group of that name: nothing queued
        {5, true, false, 0, 0, 1},  // the controller refuses the modifier
        {6, true, true, 0, 0, 1},   // a hit reaction: nothing queued
        {7, true, false, 0, 0, 1},
    };
    // The rows run in order on one character, so each depends on those before it. The shift
    // binding is on while its key is down, and a repeated press does not count twice. The trigger
    // binding flips on each press and ignores the release. The result says whether a usable
    // binding has the key, not whether anything was queued.
    for (const Row& row : rows) {
        EXPECT_EQ(c.OnControlInput(row.key, row.pressed), row.found) << row.key;
        EXPECT_EQ(c.state.heldBindings[1], row.shift) << row.key;
        EXPECT_EQ(c.state.heldBindings[2], row.trigger) << row.key;
        EXPECT_EQ(c.state.commands.count, row.queued) << row.key;
    }
    // The command without a group must not have left an entry with a null group.
    for (int32_t i = 0; i < c.state.commands.count; ++i)
        EXPECT_NE(c.state.commands[i].group, nullptr);
    // The press of key 6 went to the hooks as a hit. Key 7, pressed after it, has no binding and
    // adds no call. The direction passed along must have length 1, checked by its square.
    ASSERT_EQ(rig.hooks.calls.back(), "hit:2");
    const float* d = rig.hooks.lastDirection;
    EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0f, 1e-5f);

    // Held bindings make their groups wanted.
    c.OnControlInput(2, true);
    TransitionContext context;
    c.UpdateLinkFlags(context);
    EXPECT_TRUE(rig.Group("keep")->bits.IsSubsetOf(context.wantedStates));

    Pad pad;
    pad.accepted = 0x4;
    // Attaching empties the queue, which still held "go", so the count of 1 below comes from key 5
    // alone.
    c.SetController(&pad);
    EXPECT_EQ(c.state.commands.count, 0);
    EXPECT_TRUE(c.OnControlInput(5, true));
    EXPECT_EQ(c.state.commands.count, 1);
}

TEST(CommandsTest, ControllerAttachDropsCommandsDetachKeepsThem) {
    CharacterPackage package;
    test_support::CompileStateText(package, kTable);
    test_support::FakeModelScene scene;
    auto* body = new ModelInstance;
    body->scene = &scene;
    // Built by hand because the test needs its own subclass to see the mode changes.
    auto* c = new ModeCounter(&package, body);
    c->AddToScene();
    // Changes reported while the character entered the scene are thrown away, so what follows
    // belongs to SetController.
    c->changes.clear();
    CommandNotify notify;
    ASSERT_TRUE(c->ExecuteCommand(TextRef("go"), &notify, nullptr, nullptr));
    // A waiting mode is set so that its reset to -1 by the attach can be seen.
    c->state.pendingMode = 0;
    Pad pad;
    c->SetController(&pad);
    EXPECT_EQ(c->controller, &pad);
    EXPECT_NE(c->characterFlags & kCharacterExternalControl, 0u);
    EXPECT_EQ(c->state.pendingMode, -1);
    EXPECT_EQ(c->changes, std::vector<int32_t>{0});
    EXPECT_EQ(c->state.commands.count, 0);
    EXPECT_EQ(notify.bits, kNotifyQueued | kNotifyDropped);
    ASSERT_TRUE(c->ExecuteCommand(TextRef("go"), nullptr, nullptr, nullptr));
    c->SetController(nullptr);
    EXPECT_EQ(c->controller, nullptr);
    EXPECT_EQ(c->characterFlags & kCharacterExternalControl, 0u);
    EXPECT_EQ(c->state.commands.count, 1);
    // The character goes before the body, since it was built on it, and both go before the package
    // and the scene on the stack.
    delete c;
    delete body;
}

TEST(CommandsTest, NotifyFreedWhileQueuedDetachesItself) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    auto* notify = new CommandNotify;
    notify->name = String::FromCString("heard");
    ASSERT_TRUE(c.ExecuteCommand(TextRef("stop"), notify, nullptr, nullptr));
    ASSERT_TRUE(c.ExecuteCommand(TextRef("keep"), nullptr, nullptr, nullptr));
    // The destructor takes its own entry out of the queue, so just "keep" is left. Otherwise a
    // later drop would write its bits into freed memory.
    delete notify;
    EXPECT_EQ(c.state.commands.count, 1);
    // Expiry, drops and links touch no freed notify object.
    rig.body->time.time = 100.0;
    c.ExpireCommands();
    c.DropAllCommands();
    // A delivered notify held by the action runner lets go the same way.
    auto* held = new CommandNotify;
    held->name = String::FromCString("heard");
    ASSERT_TRUE(c.ExecuteCommand(TextRef("go"), held, nullptr, nullptr));
    // The link of "go" gives "heard", the name of this notify, so the runner keeps a pointer to it
    // after the entry has left the queue. Deleting the object must clear that pointer too.
    rig.Solve();
    EXPECT_EQ(c.state.runner.notify, held);
    delete held;
    EXPECT_EQ(c.state.runner.notify, nullptr);
    // The machine now stands in "go", and no link leads from there to "go".
    EXPECT_FALSE(c.CanExecuteCommand(TextRef("go")));
}

TEST(CommandsTest, CanExecuteCommandAsksTheLinks) {
    MachineRig rig(kTable);
    Character& c = *rig.character;
    EXPECT_TRUE(c.CanExecuteCommand(TextRef("go")));
    EXPECT_TRUE(c.CanExecuteCommand(TextRef("stop")));
    // "keep" has a group and could be queued, but no link waits for it, so the answer is the same
    // as for an unknown name.
    EXPECT_FALSE(c.CanExecuteCommand(TextRef("keep")));
    EXPECT_FALSE(c.CanExecuteCommand(TextRef("nothing")));
}
