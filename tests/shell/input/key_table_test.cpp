/*
 * Checks how key and pad input becomes actions, and how bindings are indexed, shown as text and
 * captured anew. A table slot holds codes for each kind of input; a matching event calls OnAction
 * with the slot, and input that finds no slot goes out as slot -1. BindingEntry objects carry the
 * user's keys, and the global indexes pass their codes by name from one profile to another. For a
 * capture, setupMode becomes the current input mode, takes the next press and gives control back
 * to the mode before it.
 */
#include "shell/input/key_table.h"

#include "input_fixture.h"
#include "shell/input/key_table_menu.h"
#include "shell/input/menu_mode.h"
#include "shell/input/player_mode.h"

using namespace shell;

using namespace platform;
using namespace test_input;

namespace {

// Records the actions; chosen slots answer true.
class RecordingTable : public KeyTable {
public:
    // Stores each call before answering, so refused actions are recorded as well. A handles value
    // of -2 accepts every real slot but not the unbound action.
    bool OnAction(int32_t slot, bool pressed) override {
        actions.push_back({slot, pressed});
        return slot == handles || (handles == -2 && slot >= 0);
    }
    std::vector<std::pair<int32_t, bool>> actions;
    // -3 matches nothing. -1 would not do, because it is the slot of the unbound action and would
    // accept that.
    int32_t handles = -3;
};

class KeyTableTest : public InputTest {
protected:
    // Pad buttons left out become kNoCode. The tables keep pointers to entries, so a test must
    // hold the returned entry in a variable that outlives its use.
    BindingEntry Entry(const char* name, int32_t k1, int32_t k2, int32_t p1 = kNoCode,
                       int32_t p2 = kNoCode) {
        BindingEntry e;
        e.name = String::FromCString(name);
        e.keyboardKey1 = k1;
        e.keyboardKey2 = k2;
        e.padButton1 = p1;
        e.padButton2 = p2;
        return e;
    }
    RecordingTable table;
};

TEST_F(KeyTableTest, VirtualKeysTrySlotsInOrderUntilOneHandlesThem) {
    table.slots[5].code[kCodeVirtualKey] = 'X';
    table.slots[9].code[kCodeVirtualKey] = 'X';
    // Slot 5 is asked first and declines, slot 9 accepts; with the key handled, no unbound action
    // follows.
    table.handles = 9;
    EXPECT_TRUE(table.OnVirtualKey('X', true));
    ASSERT_EQ(table.actions.size(), 2u);
    EXPECT_EQ(table.actions[0].first, 5);
    EXPECT_EQ(table.actions[1].first, 9);

    // Neither handles it: the unbound action follows.
    table.actions.clear();
    table.handles = -3;
    EXPECT_FALSE(table.OnVirtualKey('X', false));
    // Slots 5 and 9 both decline, so the third action is slot -1 with the same released state.
    ASSERT_EQ(table.actions.size(), 3u);
    EXPECT_EQ(table.actions[2], std::make_pair(-1, false));

    // Auto-repeat never reaches the table.
    table.actions.clear();
    KeyEvent repeat;
    repeat.virtualKey = 'X';
    repeat.flags = kKeyFlagDown | kKeyFlagRepeat;
    EXPECT_FALSE(table.OnKeyMessage(repeat));
    EXPECT_TRUE(table.actions.empty());
}

TEST_F(KeyTableTest, DeviceKeysAndPadBitsGoToTheFirstSlotThatHasThem) {
    table.slots[3].code[kCodeDeviceKey2] = 30;
    table.slots[7].code[kCodeDeviceKey1] = 30;
    table.slots[8].code[kCodePadBit2] = 0x2000;
    // Slot 3 wins over slot 7 because it comes first, though it holds the code only as its second
    // key. The call returns true even though the action answered false, and no other slot is
    // tried.
    EXPECT_TRUE(table.OnDeviceKey(DeviceKeyEvent{30, kDeviceKeyPressed}));
    table.OnPadBit(0x2000, false);
    // No slot has code 31, so it goes out as the unbound action.
    table.OnScanKey(31, true);
    ASSERT_EQ(table.actions.size(), 3u);
    EXPECT_EQ(table.actions[0], std::make_pair(3, true));
    EXPECT_EQ(table.actions[1], std::make_pair(8, false));
    EXPECT_EQ(table.actions[2], std::make_pair(-1, true));
    table.slots[11].name = String::FromCString("jump");
    EXPECT_EQ(table.SlotOf("jump"), 11);
    EXPECT_EQ(table.SlotOf("run"), -1);
}

TEST_F(KeyTableTest, ApplyBindingsTakesTheIndexesAndClearsTakenSecondKeys) {
    BindingEntry a = Entry("fire", 30, 45);
    BindingEntry b = Entry("jump", 57, 30, 0x1000, 0x2000);
    BindingEntry c = Entry("use", 18, kNoCode, 0x2000);
    table.bindings = {&a, &b, &c};
    EXPECT_EQ(table.FindAction("jump"), &b);
    EXPECT_EQ(table.FindAction("duck"), nullptr);
    // Only entries with a pad button enter the pad index, which makes two names there and three in
    // the keyboard index.
    table.RebuildIndex();
    ASSERT_EQ(g_keyboardBindingIndex.names.size(), 3u);
    ASSERT_EQ(g_padBindingIndex.names.size(), 2u);

    // Another profile's entries take the indexed codes by name.
    BindingEntry a2 = Entry("fire", 2, kNoCode);
    BindingEntry b2 = Entry("jump", 3, 30);
    BindingEntry c2 = Entry("use", 4, 18, 0x4000, 0x2000);
    table.bindings = {&a2, &b2, &c2};
    // First keys come from the index by entry name: fire goes from 2 to 30, jump from 3 to 57, use
    // from 4 to 18. A second key equal to a first key is then cleared, or one key would serve two
    // places. Pad buttons follow the same rule.
    table.ApplyBindings();
    EXPECT_EQ(a2.keyboardKey1, 30);
    EXPECT_EQ(b2.keyboardKey1, 57);
    EXPECT_EQ(b2.keyboardKey2, kNoCode);  // fire's first key
    EXPECT_EQ(c2.keyboardKey1, 18);
    EXPECT_EQ(c2.keyboardKey2, kNoCode);  // its own first key
    EXPECT_EQ(c2.padButton1, 0x2000);
    EXPECT_EQ(c2.padButton2, kNoCode);
    EXPECT_EQ(b2.padButton1, 0x1000);
}

TEST_F(KeyTableTest, ConflictChecks) {
    BindingEntry none = Entry("none", kNoCode, kNoCode);
    BindingEntry second = Entry("second", kNoCode, 20);
    BindingEntry a = Entry("a", 30, kNoCode, 0x1000);
    BindingEntry b = Entry("b", 30, kNoCode, 0x2000);
    BindingEntry c = Entry("c", 31, kNoCode);
    table.bindings = {&none, &second, &a, &b, &c};
    // True means that the entry shares a key with another or has no key at all. A lone second key
    // is enough to pass as bound, so "second" gives false.
    EXPECT_TRUE(table.CheckKeyboardKeys(none));
    EXPECT_FALSE(table.CheckKeyboardKeys(second));
    EXPECT_TRUE(table.CheckKeyboardKeys(a));
    EXPECT_FALSE(table.CheckKeyboardKeys(c));
    EXPECT_FALSE(table.CheckPadKeys(a));
    EXPECT_TRUE(table.CheckPadKeys(c));
}

TEST_F(KeyTableTest, DisplayTextsComeFromTheObjectsPackage) {
    // An object with a key starts a run, and the unnamed ones after it are reached by counting on:
    // code 258 is two past "mouse_button", which gives "Middle".
    ui.objects = {{"mouse_button", "Left button"},
                  {"", "Right button"},
                  {"", "Middle"},
                  {"mouse_wheel", "Wheel"},
                  {"gamepad_button", "D-Up"},
                  {"", "D-Down"},
                  {"key_separator", "\", \""},
                  {"fire_label", "Fire!"},
                  {"gamepad_thumb_lt", "Left thumb"}};
    ui.actionKeys = {{"fire", "fire_label"}};
    EXPECT_EQ(Narrow(KeyTable::KeyName(kNoCode)), "");
    EXPECT_EQ(Narrow(KeyTable::KeyName(kDikEscape)), "Esc");
    EXPECT_EQ(Narrow(KeyTable::KeyName(256)), "Left button");
    EXPECT_EQ(Narrow(KeyTable::KeyName(258)), "Middle");
    EXPECT_EQ(Narrow(KeyTable::KeyName(265)), "");
    // The wheel has a key of its own and is not counted from the first mouse button.
    EXPECT_EQ(Narrow(KeyTable::KeyName(264)), "Wheel");
    EXPECT_EQ(Narrow(KeyTable::PadName(0x2)), "D-Down");
    // Two bits at once are no single button, so there is no name.
    EXPECT_EQ(Narrow(KeyTable::PadName(0x3)), "");
    EXPECT_EQ(Narrow(KeyTable::PadName(0x8000)), "");  // past the package's end
    EXPECT_EQ(Narrow(KeyTable::PadName(static_cast<int32_t>(kPadThumbLeft))), "Left thumb");
    // The separator is stored with quotes around it, which are removed on reading; that keeps its
    // trailing space.
    EXPECT_EQ(Narrow(KeyTable::KeySeparator()), ", ");
    BindingEntry e = Entry("fire", kDikA, 256);
    EXPECT_EQ(Narrow(KeyTable::KeyboardKeysText(e)), "A, Left button");
    // With one key missing, the other stands alone, without a separator.
    e.keyboardKey1 = kNoCode;
    EXPECT_EQ(Narrow(KeyTable::KeyboardKeysText(e)), "Left button");
    EXPECT_EQ(Narrow(KeyTable::ActionLabel(e)), "Fire!");
    EXPECT_EQ(Narrow(KeyTable::ActionLabel(Entry("jump", 1, 2))), "");
    EXPECT_EQ(std::string(KeyTable::KeyDisplayName(0x4000).Data()), "button14");
    EXPECT_EQ(std::string(KeyTable::KeyDisplayName(static_cast<int32_t>(kPadThumbRight)).Data()),
              "thumb_rt");
    EXPECT_TRUE(KeyTable::KeyDisplayName(0x3).IsEmpty());

    ui.objects.clear();
    // With no package the separator has a built-in fallback, while the mouse button text becomes
    // empty.
    EXPECT_EQ(Narrow(KeyTable::KeySeparator()), ", ");
    EXPECT_EQ(Narrow(KeyTable::KeyName(256)), "");
}

TEST_F(KeyTableTest, EveryBitOfThePadWordHasItsName) {
    // Thirty-two button texts after "gamepad_button".
    ui.objects = {{"gamepad_button", "b0"}};
    // The text for bit n lies n objects after the keyed one.
    for (int bit = 1; bit < 32; ++bit) ui.objects.push_back({"", "b" + std::to_string(bit)});
    struct Case {
        uint32_t code;
        const char* padName;
        const char* displayName;
    };
    const Case cases[] = {
        {0x1, "b0", "button0"},
        {0x20000000, "b29", "button29"},
        {0x40000000, "b30", "button30"},
        {0x80000000, "b31", "button31"},
        {0x0, "", ""},
        {0xFFFFFFFF, "", ""},  // no code
        {0x80000001, "", ""},
    };
    for (const Case& c : cases) {
        // Bit 31 makes the signed code negative, yet it must still count as a single button.
        const int32_t code = static_cast<int32_t>(c.code);
        EXPECT_EQ(Narrow(KeyTable::PadName(code)), c.padName) << std::hex << c.code;
        const String name = KeyTable::KeyDisplayName(code);
        // An empty String may return null from Data, and a std::string must not be built from
        // null.
        EXPECT_EQ(std::string(name.Data() != nullptr ? name.Data() : ""), c.displayName)
            << std::hex << c.code;
    }
}

TEST_F(KeyTableTest, TheSetupModeRebindsTheNextKeyAndReturns) {
    RecordingMode before{"before"};
    InputMode::MakeCurrent(&before);
    BindingEntry fire = Entry("fire", 30, kNoCode);
    BindingEntry jump = Entry("jump", 57, 44);
    table.bindings = {&fire, &jump};

    // The mode current at this moment is remembered as the one to return to, and both devices are
    // acquired so that a key or a mouse button can answer.
    table.setupMode.CaptureKey(&jump);
    ASSERT_TRUE(InputMode::IsCurrent(&table.setupMode));
    EXPECT_EQ(table.setupMode.returnMode, &before);
    EXPECT_TRUE(g_inputSystem.keyboard.Acquired());
    EXPECT_TRUE(g_inputSystem.mouse.Acquired());

    // A release is ignored; the next press is taken.
    InjectKey(kDikW, false);
    InjectKey(kDikQ, true);
    g_inputSystem.keyboard.PollEvents();
    DispatchKeyInput();
    EXPECT_EQ(jump.keyboardKey1, static_cast<int32_t>(kDikQ));
    EXPECT_EQ(session.setupWrites, 1);
    EXPECT_TRUE(InputMode::IsCurrent(&before));
    int32_t code;
    // The index is up to date right after the capture, so a later ApplyBindings passes on the new
    // key.
    ASSERT_TRUE(g_keyboardBindingIndex.Find("jump", &code));
    EXPECT_EQ(code, static_cast<int32_t>(kDikQ));
    // The captured key must not also trigger an action of the table.
    EXPECT_TRUE(table.actions.empty());

    // A mouse button through the table's poll is captured as 256 + button.
    table.setupMode.CaptureKey(&fire);
    InjectMouseButton(1, true);
    table.setupMode.OnFrame();
    EXPECT_EQ(fire.keyboardKey1, 257);

    // Escape cancels; an entry that takes no capture is refused.
    table.setupMode.CaptureKey(&fire);
    table.OnDeviceKey(DeviceKeyEvent{1, kDeviceKeyPressed});
    EXPECT_EQ(fire.keyboardKey1, 257);
    EXPECT_TRUE(InputMode::IsCurrent(&before));
    // With the flag at 0, CaptureKey returns without changing the mode.
    fire.acceptsCapture = 0;
    table.setupMode.CaptureKey(&fire);
    EXPECT_TRUE(InputMode::IsCurrent(&before));

    // A pad capture ends only with Escape.
    table.setupMode.CapturePadButton(&jump);
    table.OnDeviceKey(DeviceKeyEvent{30, kDeviceKeyPressed});
    EXPECT_TRUE(InputMode::IsCurrent(&table.setupMode));
    table.OnDeviceKey(DeviceKeyEvent{1, kDeviceKeyPressed});
    EXPECT_TRUE(InputMode::IsCurrent(&before));
    // Only the captured Q and the mouse button were written; the cancelled, refused and pad
    // captures wrote nothing.
    EXPECT_EQ(session.setupWrites, 2);
    InputMode::MakeCurrent(nullptr);
}

// A capture asked for while another is under way takes the devices of its
// own kind; ending a capture that is not under way changes no mode.
TEST_F(KeyTableTest, CapturesMayFollowEachOtherAndEndOnlyOnce) {
    RecordingMode before{"before"};
    InputMode::MakeCurrent(&before);
    BindingEntry fire = Entry("fire", 30, kNoCode);
    BindingEntry jump = Entry("jump", 57, 44);
    table.bindings = {&fire, &jump};

    // Nothing captured yet.
    table.setupMode.EndCapture();
    EXPECT_TRUE(InputMode::IsCurrent(&before));

    // From a pad capture to a key capture: the mouse is taken for its buttons.
    table.setupMode.CapturePadButton(&jump);
    // A pad capture has no use for mouse buttons, so it leaves the mouse alone.
    EXPECT_FALSE(g_inputSystem.mouse.Acquired());
    table.setupMode.CaptureKey(&fire);
    ASSERT_TRUE(InputMode::IsCurrent(&table.setupMode));
    // The second capture starts while setupMode itself is current. The return mode must stay the
    // earlier one, or ending the capture would lead back into setupMode.
    EXPECT_EQ(table.setupMode.returnMode, &before);
    EXPECT_TRUE(g_inputSystem.mouse.Acquired());
    InjectMouseButton(1, true);
    table.setupMode.OnFrame();
    EXPECT_EQ(fire.keyboardKey1, 257);
    EXPECT_TRUE(InputMode::IsCurrent(&before));

    // The capture ended already: a second end leaves the mode made current
    // since.
    RecordingMode later{"later"};
    InputMode::MakeCurrent(&later);
    // Returning to the remembered mode a second time would push out the one made current in
    // between.
    table.setupMode.EndCapture();
    EXPECT_TRUE(InputMode::IsCurrent(&later));
    InputMode::MakeCurrent(nullptr);
}

TEST_F(KeyTableTest, MenuTableNamesActionsAndFallsBackToTheSecondName) {
    KeyTable_menu& menu = Menu().menuKeyTable;
    EXPECT_EQ(menu.SlotOf("enter"), 44);
    EXPECT_EQ(menu.slots[44].code[kCodeDeviceKey1], 28);
    EXPECT_EQ(menu.slots[49].code[kCodePadBit1], 0x4000000);
    EXPECT_EQ(menu.slots[48].code[kCodeVirtualKey], kNoCode);
    g_pointerState.keyNavigation = 0;
    // Virtual key 37 also switches the pointer state to key navigation. It offers "lt" first and
    // then the unbound action with an empty name.
    menu.OnVirtualKey(37, true);
    EXPECT_EQ(g_pointerState.keyNavigation, 1);
    // The second name is tried because nobody handles the first. Unlike the virtual key, the pad
    // bit adds no unbound action after its two names.
    menu.OnPadBit(0x10000000, true);  // right stick up: tab_up, then tab_prev
    menu.OnScanKey(99, false);
    // Nobody handles "lt": the key is offered as unbound too.
    EXPECT_EQ(ui.actions, (std::vector<std::string>{"-1 lt down", "-1  down", "-1 tab_up down",
                                                    "-1 tab_prev down", "-1  up"}));
}

TEST_F(KeyTableTest, PadPollingReportsChangesFromAllOnesAfterAReset) {
    KeyTable_menu& menu = Menu().menuKeyTable;
    // With no pad connected there is nothing to compare, so the poll returns false.
    EXPECT_FALSE(menu.PollPad());
    PadState pad;
    pad.buttons = 0x1000;  // A held
    pad.thumbLX = -7850;   // left stick left, just past the dead zone
    pad.leftTrigger = 30;  // not past the threshold
    SetInjectedPad(0, &pad);
    // The reset sets the previous state to all ones. A button still held then looks unchanged and
    // gives no new press, while the bits not held are reported as released.
    menu.ResetState();
    ASSERT_TRUE(menu.PollPad());
    // Only releases: every bit that is not held, none for the held ones.
    for (const std::string& a : ui.actions) EXPECT_EQ(a.substr(a.size() - 2), "up") << a;
    ui.actions.clear();
    pad.buttons = 0x1000 | 0x2000;
    SetInjectedPad(0, &pad);
    ASSERT_TRUE(menu.PollPad());
    // Only the added bit 0x2000 differs from the previous poll; the held button and stick are not
    // reported again.
    ASSERT_EQ(ui.actions.size(), 1u);
    EXPECT_EQ(ui.actions[0], "-1 back down");
    // The stick counts as a bit of the pad word like any button; the trigger value of 30 adds
    // none.
    EXPECT_EQ(menu.previousPadState, 0x1000u | 0x2000u | kPadLeftStickLeft);
}

}  // namespace
