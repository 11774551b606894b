/*
 * Checks how input modes are switched and how the play and menu modes treat devices, controllers,
 * pads and key tables. Most tests make a mode current, call OnFrame or an event method, and read
 * back what small fake controllers counted or recorded. Many of the fakes change the list of
 * secondary controllers while the mode is walking it, from Update, from OnEnter or from a
 * destructor. PlayerMode deletes the secondary controllers it is given, so the fakes count through
 * pointers to integers owned by the test.
 */
#include "shell/input/input_mode.h"

#include "input_fixture.h"
#include "shell/input/key_table_menu.h"
#include "shell/input/player_mode.h"

using namespace shell;

using namespace platform;
using namespace test_input;

namespace {

class InputModeTest : public InputTest {};

TEST_F(InputModeTest, SwitchesCallTheSlotsInOrder) {
    std::vector<std::string> log;
    RecordingMode play{"play", &log};
    RecordingMode menu{"menu", &log};
    InputMode::MakeCurrent(&play);
    // Drops whatever the first switch logged, so that only the change from play to menu is
    // compared.
    log.clear();
    InputMode::MakeCurrent(&menu);
    // The new mode is activated and entered before the old one's ApplyDevices runs, and its own
    // ApplyDevices comes last, so the new mode has the final say over the devices.
    EXPECT_EQ(log, (std::vector<std::string>{"menu.OnActivated", "menu.OnEnter",
                                             "play.ApplyDevices(old)", "menu.ApplyDevices"}));
    log.clear();
    // Making the current mode current again is not a switch: it is neither activated nor entered,
    // only its devices are applied anew.
    InputMode::MakeCurrent(&menu);
    EXPECT_EQ(log, (std::vector<std::string>{"menu.ApplyDevices"}));
    EXPECT_TRUE(InputMode::IsCurrent(&menu));
}

class CountingController : public InputController {
public:
    bool WantsSystemCursor() override { return wantsCursor; }
    void OnEnter() override { ++enters; }
    bool OnKeyMessage(KeyEvent&) override { return true; }
    void Reset(int32_t how) override { resets.push_back(how); }
    void OnMouseMotion(const MouseMotion& m) override { motions.push_back(m); }
    void Update() override { ++updates; }
    bool wantsCursor = false;
    int enters = 0, updates = 0;
    std::vector<int32_t> resets;
    std::vector<MouseMotion> motions;
};

// Runs for a given number of updates and counts its own deletion.
class Finishing : public SecondaryController {
public:
    explicit Finishing(int frames, int* deleted) : left(frames), deleted_(deleted) {}
    ~Finishing() override { ++*deleted_; }
    // The count drops before the test: with 1 the first call gives 0 and ends it at once, with 3
    // it asks to stay twice and ends on the third call.
    bool Update() override { return --left > 0; }
    int left;
    int* deleted_;
};

// Offers the controller in held and remembers in taken the one it is handed, so a test can see
// both directions of the exchange.
class HoldingOverlay : public InputOverlay {
public:
    InputController* Controller() override { return held; }
    void TakeController(InputController* c) override { taken = c; }
    InputController* held = nullptr;
    InputController* taken = nullptr;
};

TEST_F(InputModeTest, PlayModeWithoutControllerCapturesTheMouseAndHandlesNothing) {
    PlayerMode play;
    InputMode::MakeCurrent(&play);
    EXPECT_TRUE(g_inputSystem.mouse.Acquired());
    EXPECT_TRUE(g_inputSystem.keyboard.Acquired());
    KeyEvent key;
    EXPECT_FALSE(play.OnKeyMessage(key));
    EXPECT_FALSE(play.OnDeviceKey(DeviceKeyEvent{1, 1}));
    EXPECT_FALSE(play.OnPointer(PointerEvent{}));
    EXPECT_FALSE(play.GetViewCamera(nullptr));
    EXPECT_TRUE(play.WantsCursor());
    // The mode lives on the stack, so it must stop being current before it is destroyed.
    InputMode::MakeCurrent(nullptr);
}

TEST_F(InputModeTest, PlayModeDrivesItsControllerAndScalesMotion) {
    PlayerMode play;
    CountingController controller;
    HoldingOverlay overlay;
    overlay.held = &controller;
    // Attached with 1, the overlay leaves the mode without a controller. Attached again with 0,
    // its controller is taken over, handed back to the overlay and reset exactly once, with 0.
    play.AttachOverlay(&overlay, 1);
    EXPECT_EQ(play.controller, nullptr);
    play.AttachOverlay(&overlay, 0);
    EXPECT_EQ(play.controller, &controller);
    EXPECT_EQ(overlay.taken, &controller);
    EXPECT_EQ(controller.resets, std::vector<int32_t>{0});

    // Set before the switch, because the devices are applied during it: a controller that wants
    // the system cursor keeps the mouse from being acquired.
    controller.wantsCursor = true;
    InputMode::MakeCurrent(&play);
    EXPECT_EQ(controller.enters, 1);
    EXPECT_FALSE(g_inputSystem.mouse.Acquired());

    int deleted = 0;
    // One frame ends the first and leaves the second with two updates to go, which is why one
    // deletion and one list entry are expected.
    play.AddSecondaryController(new Finishing(1, &deleted));
    play.AddSecondaryController(new Finishing(3, &deleted));
    play.OnFrame();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(play.secondaryControllers.size(), 1u);
    EXPECT_EQ(controller.updates, 1);

    // The setup doubles the motion and reverses y, on top of a factor of 0.3: x goes from 10 to 6,
    // y from 5 to -3.
    g_controlSetup = ControlSetupInfo{2.0f, 1};
    MouseMotion m;
    m.x = 10.0f;
    m.y = 5.0f;
    play.OnMouseMotion(m);
    ASSERT_EQ(controller.motions.size(), 1u);
    EXPECT_FLOAT_EQ(controller.motions[0].x, 10.0f * 2.0f * 0.3f);
    EXPECT_FLOAT_EQ(controller.motions[0].y, -(5.0f * 2.0f * 0.3f));
    // The setup is a global, so the default is put back before anything else reads it.
    g_controlSetup = ControlSetupInfo{};

    play.AddCommand(7, new InputCommand);
    // A nonzero value is planted here so that the clearing done by AssignController below can be
    // seen.
    play.FindCommand(7)->flags = 5;
    EXPECT_EQ(play.FindCommand(8), nullptr);
    play.playerPads[0] = 2;
    // A pad belongs to one player at a time, so giving pad 2 to player 1 takes it from player 0,
    // whose entry becomes -1. The same call clears the command's flags and ends the remaining
    // secondary controller, bringing the deletions to 2.
    play.AssignController(1, 2);
    EXPECT_EQ(play.playerPads[0], -1);
    EXPECT_EQ(play.playerPads[1], 2);
    EXPECT_EQ(play.FindCommand(7)->flags, 0u);
    EXPECT_EQ(deleted, 2);
    // Player 1 loses the pad here too, whichever player number it goes to.
    play.AssignController(5, 2);
    EXPECT_EQ(play.playerPads[1], -1);
    InputMode::MakeCurrent(nullptr);
}

// A join prompt: hands its pad to player 0, which ends every secondary
// controller, itself among them.
class Joining : public SecondaryController {
public:
    Joining(PlayerMode* play, int* deleted) : play_(play), deleted_(deleted) {}
    ~Joining() override { ++*deleted_; }
    bool Update() override {
        play_->AssignController(0, 3);
        // Reports itself finished although the assignment has already ended it. The mode must not
        // delete it a second time on account of this result.
        return false;
    }

private:
    PlayerMode* play_;
    int* deleted_;
};

TEST_F(InputModeTest, ASecondaryControllerMayEndTheSecondaryControllersFromItsUpdate) {
    PlayerMode play;
    int deleted = 0;
    play.AddSecondaryController(new Finishing(5, &deleted));
    play.AddSecondaryController(new Joining(&play, &deleted));
    play.AddSecondaryController(new Finishing(5, &deleted));
    play.OnFrame();
    // The joining controller sits in the middle, so the count covers one neighbour already updated
    // and one not yet reached. Three controllers give exactly three deletions.
    EXPECT_EQ(deleted, 3);
    EXPECT_TRUE(play.secondaryControllers.empty());
    EXPECT_EQ(play.playerPads[0], 3);
}

// A join prompt that hands its pad to the next free player and, when a
// player is still free, opens the prompt for that one.
class JoinPrompt : public SecondaryController {
public:
    JoinPrompt(PlayerMode* play, int player, int* deleted)
        : play_(play), player_(player), deleted_(deleted) {}
    ~JoinPrompt() override { ++*deleted_; }
    bool Update() override {
        // Copied to locals because AssignController ends this controller as well, after which its
        // members may no longer be read.
        PlayerMode* play = play_;
        const int player = player_;
        int* deleted = deleted_;
        // The prompt for player 1 just waits, which ends the chain after one follow-up.
        if (player > 0) return true;
        // Ends every secondary controller, this one among them.
        play->AssignController(player, 2);
        play->AddSecondaryController(new JoinPrompt(play, player + 1, deleted));
        // This result is about the old prompt. The new one may now stand at the same place in the
        // list and must not be removed for it.
        return false;
    }

private:
    PlayerMode* play_;
    int player_;
    int* deleted_;
};

TEST_F(InputModeTest, ASecondaryControllerAddedAfterTheListEndedStays) {
    PlayerMode play;
    int deleted = 0;
    play.AddSecondaryController(new JoinPrompt(&play, 0, &deleted));
    play.OnFrame();
    EXPECT_EQ(play.playerPads[0], 2);
    EXPECT_EQ(deleted, 1);
    ASSERT_EQ(play.secondaryControllers.size(), 1u);
    // A second frame updates the prompt for player 1 and shows that it is a live entry, not one
    // marked for removal.
    play.OnFrame();
    EXPECT_EQ(play.secondaryControllers.size(), 1u);
    EXPECT_EQ(deleted, 1);
}

// A join prompt that takes its pad as soon as play is entered, ending every
// secondary controller, or that opens a further prompt on entering.
class EnteringPrompt : public SecondaryController {
public:
    EnteringPrompt(PlayerMode* play, bool joins, int* entered, int* deleted)
        : play_(play), joins_(joins), entered_(entered), deleted_(deleted) {}
    ~EnteringPrompt() override { ++*deleted_; }
    void OnEnter() override {
        ++*entered_;
        // The counter is shared by all prompts of a case, so only the first one entered adds
        // another. Without that limit each added prompt would add the next and the walk would not
        // end.
        if (joins_)
            play_->AssignController(0, 1);
        else if (*entered_ == 1)
            play_->AddSecondaryController(new EnteringPrompt(play_, false, entered_, deleted_));
    }

private:
    PlayerMode* play_;
    bool joins_;
    int* entered_;
    int* deleted_;
};

TEST_F(InputModeTest, SecondaryControllersMayEndOrAddSecondaryControllersOnEntering) {
    struct Case {
        const char* name;
        std::vector<bool> joins;  // one prompt each
        int entered;              // enters seen
        size_t left;              // controllers left afterwards
        int deleted;              // by the enters
        int total;                // made, all deleted with the mode
    };
    const Case cases[] = {
        // The first ends both: the second, deleted with it, is not entered.
        {"ends all", {true, false}, 1, 0, 2, 2},
        // The first adds one, which is entered in the same walk; many are
        // added so the list's storage moves.
        {"adds", {false, false, false, false, false}, 6, 6, 0, 6},
    };
    // In the second case five prompts are attached, the first adds a sixth and the walk reaches it
    // too: 6 entered, 6 left, none deleted until the mode goes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int entered = 0, deleted = 0;
        {
            PlayerMode play;
            for (bool joins : c.joins)
                play.AddSecondaryController(new EnteringPrompt(&play, joins, &entered, &deleted));
            // Asks for the list's spare room to be given up, so that adding during the walk moves
            // the storage and an iterator or reference kept across the call would dangle.
            play.secondaryControllers.shrink_to_fit();
            InputMode::MakeCurrent(&play);
            EXPECT_EQ(entered, c.entered);
            EXPECT_EQ(play.secondaryControllers.size(), c.left);
            EXPECT_EQ(deleted, c.deleted);
            InputMode::MakeCurrent(nullptr);
        }
        // Read after the block, when the mode's destructor has deleted the controllers that were
        // left.
        EXPECT_EQ(deleted, c.total);
    }
}

// A prompt that, when it is ended, opens a follow-up prompt in its place.
class HandingOver : public SecondaryController {
public:
    HandingOver(PlayerMode* play, int handOvers, int* deleted)
        : play_(play), handOvers_(handOvers), deleted_(deleted) {}
    ~HandingOver() override {
        ++*deleted_;
        // The number falls by one with each follow-up: a prompt made with 1 opens one made with 0,
        // which opens none.
        if (handOvers_ > 0)
            play_->AddSecondaryController(new HandingOver(play_, handOvers_ - 1, deleted_));
    }
    bool Update() override { return true; }

private:
    PlayerMode* play_;
    int handOvers_;
    int* deleted_;
};

TEST_F(InputModeTest, ASecondaryControllerEndedWithAllMayOpenAnother) {
    // Declared outside the block because the destructors still write to it while the mode is being
    // destroyed.
    int deleted = 0;
    {
        PlayerMode play;
        for (int i = 0; i < 4; ++i)
            play.AddSecondaryController(new HandingOver(&play, 1, &deleted));
        play.secondaryControllers.shrink_to_fit();
        // The four go; the four they open stay, and are updated.
        play.AssignController(0, 1);
        EXPECT_EQ(deleted, 4);
        EXPECT_EQ(play.secondaryControllers.size(), 4u);
        play.OnFrame();
        EXPECT_EQ(play.secondaryControllers.size(), 4u);
        // Ending them all again opens none.
        play.ReleaseAll();
        EXPECT_EQ(deleted, 8);
        EXPECT_TRUE(play.secondaryControllers.empty());
    }
    EXPECT_EQ(deleted, 8);
}

// A prompt that finishes at once and, when it is deleted, hands its pad to
// a player, which ends every secondary controller.
class JoiningOnExit : public SecondaryController {
public:
    JoiningOnExit(PlayerMode* play, int* deleted) : play_(play), deleted_(deleted) {}
    // Calls back into the mode while that is deleting this object. If it were still in the list at
    // that moment, ending all controllers would delete it twice.
    ~JoiningOnExit() override {
        ++*deleted_;
        play_->AssignController(0, 2);
    }
    bool Update() override { return false; }

private:
    PlayerMode* play_;
    int* deleted_;
};

TEST_F(InputModeTest, AFinishedSecondaryControllerMayEndTheOthersWhenDeleted) {
    PlayerMode play;
    int deleted = 0;
    play.AddSecondaryController(new JoiningOnExit(&play, &deleted));
    play.AddSecondaryController(new Finishing(5, &deleted));
    play.OnFrame();
    // The first finishes in this frame and its destructor ends the second, which still had updates
    // to go: two deletions, one for each.
    EXPECT_EQ(deleted, 2);
    EXPECT_TRUE(play.secondaryControllers.empty());
    EXPECT_EQ(play.playerPads[0], 2);
}

TEST_F(InputModeTest, MenuModeFollowsPointerModeAndTheInterfacesWishes) {
    InputMode::MakeCurrent(&Menu());
    EXPECT_TRUE(g_inputSystem.mouse.Acquired());
    EXPECT_TRUE(g_inputSystem.keyboard.Acquired());
    Menu().SetPointerMode(true, false);
    ui.wantsKeys = true;
    // Applies the devices again, so that the new pointer mode and the interface's wish for keys
    // take effect: both devices are let go.
    InputMode::MakeCurrent(&Menu());
    EXPECT_FALSE(g_inputSystem.mouse.Acquired());
    EXPECT_FALSE(g_inputSystem.keyboard.Acquired());
    EXPECT_FALSE(Menu().HoldsPointer());

    KeyEvent key;
    key.virtualKey = 13;
    key.flags = kKeyFlagDown;
    // The interface gets the key first. When it takes it, the key counts as handled and no action
    // follows.
    ui.takesKeys = true;
    EXPECT_TRUE(Menu().OnKeyMessage(key));
    EXPECT_TRUE(ui.actions.empty());
    ui.takesKeys = false;
    ui.handled = "enter";
    EXPECT_TRUE(Menu().OnKeyMessage(key));
    // The action carries -1 here, where one that comes from a pad carries the pad's index.
    EXPECT_EQ(ui.actions, std::vector<std::string>{"-1 enter down"});

    EXPECT_FALSE(Menu().OnPointer(PointerEvent{}));
    ui.clearsMask = true;
    EXPECT_TRUE(Menu().OnPointer(PointerEvent{}));
}

TEST_F(InputModeTest, TheStartButtonActivatesAPadOnceWithItsOwnTable) {
    Menu().playersEnabled = 1;
    InputMode::MakeCurrent(&Menu());
    PadState pad;
    SetInjectedPad(2, &pad);
    Menu().OnEnter();
    Menu().OnFrame();  // releases only
    EXPECT_TRUE(session.events.empty());
    for (int press = 0; press < 2; ++press) {
        pad.buttons = static_cast<uint16_t>(kPadStart);
        SetInjectedPad(2, &pad);
        Menu().OnFrame();
        pad.buttons = 0;
        SetInjectedPad(2, &pad);
        Menu().OnFrame();
    }
    // Both presses are reported, but the second finds the pad's table already there and makes no
    // other.
    EXPECT_EQ(session.events,
              (std::vector<std::string>{"xinput_activate:id=2", "xinput_activate:id=2"}));
    ASSERT_EQ(Menu().padTables.size(), 1u);
    KeyTable_menu* own = Menu().padTables[0];
    // The mask has the bit of the pad's index set: 1 << 2 is 4.
    EXPECT_EQ(own->padMask, 4u);
    EXPECT_EQ(own->PadIndex(), 2);

    // The pad's buttons now reach its own table, with the pad's index; the
    // shared table finds no unclaimed pad.
    ui.actions.clear();
    pad.buttons = 0x1000;
    SetInjectedPad(2, &pad);
    Menu().OnFrame();
    // Exactly one action: a second one would mean that the shared table had read the same pad.
    EXPECT_EQ(ui.actions, std::vector<std::string>{"2 enter down"});

    // A pad that goes away takes its table with it.
    SetInjectedPad(2, nullptr);
    Menu().OnFrame();
    EXPECT_TRUE(Menu().padTables.empty());
}

// Character classes find their key tables by id; a table registered again
// under an id hides the earlier one, and the mode frees them all.
TEST_F(InputModeTest, PlayModeFindsKeyTablesById) {
    PlayerMode play;
    auto* first = new KeyTable(&g_keyTableOwner);
    auto* menu = new KeyTable_menu(nullptr);
    auto* again = new KeyTable(&g_keyTableOwner);
    play.AddKeyTable(3, first);
    play.AddKeyTable(-7, menu);
    EXPECT_EQ(play.FindKeyTable(3), first);
    play.AddKeyTable(3, again);
    EXPECT_EQ(play.FindKeyTable(3), again);
    EXPECT_EQ(play.FindKeyTable(-7), menu);
    EXPECT_EQ(play.FindKeyTable(0), nullptr);
    // Neither kind of table has modifier keys.
    for (const int32_t slot : {0, 40, 127}) {
        // The first table is still used here, after another has hidden it under id 3, so hiding
        // must not free it.
        EXPECT_EQ(first->ModifierMask(slot), 0u);
        EXPECT_EQ(menu->ModifierMask(slot), 0u);
    }
}

}  // namespace
