// The deckhand under the play input mode: keyboard device keys given to the
// play mode reach the deckhand's bindings through its class's key table,
// and its state table walks (moving it by the walk clip's stride), runs,
// stands and jumps.
#include "character/character.h"
#include "character/character_package.h"
#include "character/state_machine.h"
#include "demo/demo_deckhand.h"
#include "demo/stand_in_fixture.h"
#include "platform/input/input.h"
#include "shell/app/app_input.h"
#include "shell/input/input_mode.h"
#include "shell/input/input_system.h"

namespace {

#ifdef DEMO_DATA_FOLDER

constexpr int32_t kKeyW = int32_t(platform::kDikW);
constexpr int32_t kKeyRun = int32_t(platform::kDikLShift);
constexpr int32_t kKeyJump = int32_t(platform::kDikSpace);

class DeckhandInputTest : public StandInSceneTest {
protected:
    // A key as the play mode gets it from the keyboard.
    static bool Key(int32_t code, bool down) {
        shell::PlayerMode* play = shell::InputModes().player;
        if (play == nullptr) return false;
        shell::DeviceKeyEvent event = {code, down ? shell::kDeviceKeyPressed : 0};
        return play->OnDeviceKey(event);
    }
    void Steps(int32_t n) {
        for (int32_t i = 0; i < n; ++i) scene.Step();
    }
    const StateBits& Group(const char* name) {
        const StateGroup* group =
            deckhand->package->FindGroup(deckhand->currentMode, TextRef(name));
        EXPECT_NE(group, nullptr) << name;
        static const StateBits kNone;
        return group != nullptr ? group->bits : kNone;
    }

    character::Character* deckhand = nullptr;
};

TEST_F(DeckhandInputTest, KeysWalkRunStandAndJump) {
    scene.Step();
    ASSERT_NE(scene.deckhandFrame, nullptr);
    deckhand = scene.deckhandFrame->deckhand;
    ASSERT_NE(deckhand, nullptr);
    // Player-driven, its bindings on the play mode's keys.
    EXPECT_NE(deckhand->characterFlags & character::kCharacterExternalControl, 0u);
    ASSERT_NE(scene.deckhandFrame->control, nullptr);
    EXPECT_EQ(deckhand->package->keyTable, scene.deckhandFrame->control->Keys());
    EXPECT_TRUE(shell::InputMode::IsCurrent(shell::InputModes().player));
    Steps(60);  // fallen and landed
    ASSERT_GT(scene.deckhandFrame->landedTime, 0.0);
    const StateBits standing = deckhand->state.currentStates;
    EXPECT_FALSE(standing.Test(kStateFw));

    // Forward held: it walks, forward (its z) by the walk's stride.
    const Vector3d before = deckhand->anim.RootTransform().translation;
    ASSERT_TRUE(Key(kKeyW, true));
    Steps(2);
    EXPECT_TRUE(deckhand->state.currentStates.Test(kStateFw));
    Steps(30);
    const Vector3d after = deckhand->anim.RootTransform().translation;
    EXPECT_GT(after.z - before.z, 0.5);
    EXPECT_NEAR(after.x, before.x, 1e-3);
    EXPECT_NEAR(after.y, before.y, 1e-3);
    EXPECT_TRUE(deckhand->state.currentStates.Test(kStateFw));
    // The run key with it: it runs.
    ASSERT_TRUE(Key(kKeyRun, true));
    Steps(2);
    StateBits running = Group("running");
    EXPECT_EQ(deckhand->state.currentStates, running);
    // The run key let go: it walks again.
    ASSERT_TRUE(Key(kKeyRun, false));
    Steps(2);
    EXPECT_TRUE(deckhand->state.currentStates.Test(kStateFw));
    StateBits runOnly = deckhand->state.currentStates;
    runOnly.Remove(Group("run"));
    EXPECT_EQ(runOnly, deckhand->state.currentStates);
    // Forward let go: it stands.
    ASSERT_TRUE(Key(kKeyW, false));
    Steps(2);
    EXPECT_FALSE(deckhand->state.currentStates.Test(kStateFw));

    // A press of jump queues the jump, which its link takes.
    ASSERT_TRUE(Key(kKeyJump, true));
    ASSERT_TRUE(Key(kKeyJump, false));
    EXPECT_EQ(deckhand->state.commands.count, 1);
    Steps(1);
    EXPECT_EQ(deckhand->state.commands.count, 0);

    // A key of no action is not the deckhand's.
    EXPECT_FALSE(Key(0x30, true));
}

#endif

}  // namespace
