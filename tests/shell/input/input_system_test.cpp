/*
 * Feeds injected keys, mouse input, pad states and device failures to the devices of g_inputSystem
 * and checks what comes out. Injected keys wait in the device until PollEvents moves them into the
 * keyboard's queue, where the span from read to write is unread; mouse buttons are read straight
 * from the mouse. SetWanted and SetCapture ask for a device, and a lost one is tried again by
 * later reads. Acquiring the keyboard also changes the user's accessibility hot keys, which its
 * release must put back.
 */
#include "shell/input/input_system.h"

#include "input_fixture.h"

using namespace shell;

using namespace platform;
using namespace test_input;

namespace {

class InputSystemTest : public InputTest {
protected:
    // References to the global devices, so the tests see the same state that the dispatch
    // functions use.
    KeyboardDevice& keyboard = g_inputSystem.keyboard;
    MouseDevice& mouse = g_inputSystem.mouse;

    // Does one keyboard read, copies the unread events and marks them read by moving read up to
    // write. Write is not moved back here.
    std::vector<DeviceKeyEvent> Poll() {
        keyboard.PollEvents();
        std::vector<DeviceKeyEvent> out(keyboard.events + keyboard.read,
                                        keyboard.events + keyboard.write);
        keyboard.read = keyboard.write;
        return out;
    }
};

TEST_F(InputSystemTest, TheKeyboardIsAcquiredExactlyWhenWantedAndEnabled) {
    EXPECT_FALSE(keyboard.Acquired());
    keyboard.SetActive(false);
    // The wish is remembered while the keyboard is inactive: SetActive(true) below acquires it
    // without a second SetWanted.
    keyboard.SetWanted(true);
    EXPECT_FALSE(keyboard.Acquired());
    keyboard.SetActive(true);
    EXPECT_TRUE(keyboard.Acquired());
    keyboard.SetWanted(false);
    EXPECT_FALSE(keyboard.Acquired());
}

TEST_F(InputSystemTest, AKeyHeldAtAcquisitionGivesNoPressOnlyItsRelease) {
    // Pressed before the keyboard is acquired, so the key is only found in the key state read at
    // acquisition.
    InjectKey(kDikW, true);
    keyboard.SetWanted(true);
    EXPECT_NE(keyboard.keyState[kDikW], 0);
    InjectKey(kDikW, true);  // the device reports it down again
    InjectKey(kDikW, false);
    InjectKey(kDikW, true);
    const auto events = Poll();
    ASSERT_EQ(events.size(), 3u);
    // The repeated down of a key held since acquisition comes out with no pressed flag. After the
    // real release the key counts as new, so the third event is a press.
    EXPECT_EQ(events[0].flags, 0);  // reported as a release
    EXPECT_EQ(events[1].flags, 0);
    EXPECT_EQ(events[2].flags, kDeviceKeyPressed);
}

TEST_F(InputSystemTest, AltTabEndsTheFrameAndAltF4CarriesTheAltFlag) {
    keyboard.SetWanted(true);
    InjectKey(kDikLMenu, true);
    InjectKey(kDikTab, true);
    InjectKey(kDikA, true);
    auto events = Poll();
    // With Alt down, Tab ends the read and gives no event itself. The A behind it stays in the
    // device for the next poll.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, static_cast<int32_t>(kDikLMenu));
    EXPECT_EQ(keyboard.altMask, 1);
    // The next frame goes on after the Tab.
    events = Poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, static_cast<int32_t>(kDikA));
    EXPECT_EQ(events[0].flags, kDeviceKeyPressed | kDeviceKeyAlt);
    InjectKey(kDikF4, true);
    // Alt goes up before F4, so F4's release no longer carries the Alt flag and the mask is back
    // to 0.
    InjectKey(kDikLMenu, false);
    InjectKey(kDikF4, false);
    events = Poll();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].flags, kDeviceKeyPressed | kDeviceKeyAlt);
    EXPECT_EQ(events[1].flags, 0);
    EXPECT_EQ(events[2].flags, 0);
    EXPECT_EQ(keyboard.altMask, 0);
}

TEST_F(InputSystemTest, EventsPastAFullQueueAreConsumedAndLost) {
    keyboard.SetWanted(true);
    // Presses and releases alternate, with 20 events more than the queue holds.
    for (int i = 0; i < kKeyboardQueueSize + 20; ++i) InjectKey(kDikA, (i & 1) == 0);
    keyboard.PollEvents();
    EXPECT_EQ(keyboard.write, kKeyboardQueueSize);
    // Emptying the queue makes room, so a second poll would show any event still waiting in the
    // device. None is: the first poll took the surplus out as well.
    keyboard.read = keyboard.write = 0;
    keyboard.PollEvents();
    EXPECT_EQ(keyboard.write, 0);
}

TEST_F(InputSystemTest, AcquiringTurnsOffOnlyTheHotKeysOfFeaturesThatAreOff) {
    StickyKeys sticky;
    // Sticky keys are on, so their flags must survive untouched, hot key included. The other two
    // features are off and lose the hot key and its confirmation.
    sticky.flags = kAccessOn | kAccessHotKeyActive | kAccessConfirmHotKey;
    ToggleKeys toggle;
    toggle.flags = kAccessHotKeyActive | kAccessConfirmHotKey | 0x20;
    FilterKeys filter;
    filter.flags = kAccessHotKeyActive;
    filter.waitMs = 300;
    SetAccessibilityKeys(&sticky, &toggle, &filter);
    keyboard.SetWanted(true);
    StickyKeys s;
    ToggleKeys t;
    FilterKeys f;
    GetAccessibilityKeys(&s, &t, &f);
    EXPECT_EQ(s.flags, sticky.flags);
    // Only the two hot key bits are cleared; the unrelated 0x20 stays.
    EXPECT_EQ(t.flags, 0x20u);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.waitMs, 300u);
    // Releasing the keyboard restores the flags saved when it was acquired.
    keyboard.SetWanted(false);
    GetAccessibilityKeys(&s, &t, &f);
    EXPECT_EQ(t.flags, toggle.flags);
    EXPECT_EQ(f.flags, filter.flags);
}

TEST_F(InputSystemTest, ALostDeviceIsAcquiredAgainAndGivesNoEventThatFrame) {
    keyboard.SetWanted(true);
    InjectKey(kDikA, true);
    // Three failures are few enough for the retries of a single poll, so the device is back before
    // Poll returns.
    InjectInputFailure(InputDevice::Keyboard, kInputLost, 3);
    EXPECT_TRUE(Poll().empty());
    EXPECT_TRUE(keyboard.Acquired());
    InjectKey(kDikW, true);
    const auto events = Poll();
    // Only W arrives: the press of A made before the loss is not delivered late.
    ASSERT_EQ(events.size(), 1u);
    // A device that stays lost is given up after a bounded number of tries.
    InjectInputFailure(InputDevice::Keyboard, kInputLost, kInputLostRetries + 5);
    EXPECT_TRUE(Poll().empty());
    EXPECT_FALSE(keyboard.Acquired());
}

// A device that stays lost past one frame's retries is tried again by the
// reads of later frames, and the keyboard's release gives back the user's
// accessibility settings whether or not the device was acquired then.
TEST_F(InputSystemTest, ALostDeviceComesBackOnALaterFrameAndTheHotKeysAreRestored) {
    const struct {
        const char* name;
        InputDevice device;
        // True makes the very first acquisition fail; false lets it succeed and loses the device
        // at the next read.
        bool lostAtAcquisition;
    } cases[] = {
        {"keyboard read", InputDevice::Keyboard, false},
        {"keyboard acquisition", InputDevice::Keyboard, true},
        {"mouse read", InputDevice::Mouse, false},
    };
    RecordingMode mode{"mode"};
    InputMode::MakeCurrent(&mode);
    // One frame's reads, as the main loop and the game frame make them.
    auto frame = [&] {
        // The poll must come first, as it fills the queue that DispatchKeyInput empties.
        // Compacting comes last, when the events have been handed to the current mode.
        keyboard.PollEvents();
        DispatchKeyInput();
        DispatchPointerInput();
        CompactInputQueues();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StickyKeys sticky;
        sticky.flags = kAccessHotKeyActive | kAccessConfirmHotKey;
        ToggleKeys toggle;
        toggle.flags = kAccessHotKeyActive;
        FilterKeys filter;
        filter.flags = kAccessConfirmHotKey;
        filter.waitMs = 300;
        SetAccessibilityKeys(&sticky, &toggle, &filter);
        const bool isKeyboard = c.device == InputDevice::Keyboard;
        auto acquired = [&] { return isKeyboard ? keyboard.Acquired() : mouse.Acquired(); };

        // Long enough to outlast the retries of two frames.
        const int32_t lostRun = 3 * kInputLostRetries;
        if (c.lostAtAcquisition) InjectInputFailure(c.device, kInputLost, lostRun);
        keyboard.SetWanted(true);
        mouse.SetCapture(true, false);
        if (!c.lostAtAcquisition) {
            InjectInputFailure(c.device, kInputLost, lostRun);
            frame();
        }
        EXPECT_FALSE(acquired());
        frame();  // still lost: tried again, nothing read
        EXPECT_FALSE(acquired());

        // Ends the failure run before its count is used up, so the next frame can acquire the
        // device.
        InjectInputFailure(c.device, kInputOk, 0);
        mode.deviceKeys.clear();
        mode.motions.clear();
        // This frame only brings the device back. Input is injected after it, so that none is lost
        // with the reacquisition.
        frame();
        EXPECT_TRUE(acquired());
        for (int i = 0; i < 2; ++i) {
            InjectKey(kDikA, true);
            InjectKey(kDikA, false);
            InjectMouseMotion(5, 0, 0);
            frame();
        }
        EXPECT_TRUE(keyboard.Acquired());
        EXPECT_TRUE(mouse.Acquired());
        // Two rounds of one press and one release make 4 key events, and two motions of 5 add up
        // to 10.
        EXPECT_EQ(mode.deviceKeys.size(), 4u);
        float moved = 0.0f;
        for (const MouseMotion& m : mode.motions) moved += m.x;
        EXPECT_FLOAT_EQ(moved, 10.0f);

        keyboard.SetWanted(false);
        mouse.SetCapture(false, true);
        StickyKeys s;
        ToggleKeys t;
        FilterKeys f;
        GetAccessibilityKeys(&s, &t, &f);
        EXPECT_EQ(s.flags, sticky.flags);
        EXPECT_EQ(t.flags, toggle.flags);
        EXPECT_EQ(f.flags, filter.flags);
        EXPECT_EQ(f.waitMs, 300u);

        // A keyboard released while it is still lost gives them back too.
        if (!isKeyboard) continue;
        keyboard.SetWanted(true);
        InjectInputFailure(c.device, kInputLost, lostRun);
        frame();
        EXPECT_FALSE(keyboard.Acquired());
        // The release happens while reads still fail; the failure is lifted only afterwards, which
        // also leaves the next case a working device.
        keyboard.SetWanted(false);
        InjectInputFailure(c.device, kInputOk, 0);
        GetAccessibilityKeys(&s, &t, &f);
        EXPECT_EQ(s.flags, sticky.flags);
        EXPECT_EQ(t.flags, toggle.flags);
        EXPECT_EQ(f.flags, filter.flags);
    }
    // The mode is a local object, so it must not stay current after the test returns.
    InputMode::MakeCurrent(nullptr);
}

TEST_F(InputSystemTest, MouseButtonsBecomeDeviceKeysAndTheCursorFollowsTheCapture) {
    // The second argument sets the cursor only when the mouse is not captured: hidden here, left
    // alone by the next call, shown by the last one.
    mouse.SetCapture(false, false);
    EXPECT_EQ(mouse.cursorShown, 0);
    mouse.SetCapture(true, true);
    EXPECT_EQ(mouse.cursorShown, 0);  // not touched while captured
    EXPECT_TRUE(mouse.Acquired());
    // The motion lies ahead of the buttons, and ReadButtonEvent has to pass over it to find them.
    InjectMouseMotion(3, 0, 0);
    InjectMouseButton(2, true);
    InjectMouseButton(2, false);
    DeviceKeyEvent e;
    ASSERT_TRUE(mouse.ReadButtonEvent(&e));
    // Mouse buttons follow the keyboard's codes from 256 on, so button 2 is 258.
    EXPECT_EQ(e.code, 258);
    EXPECT_EQ(e.flags, kDeviceKeyPressed);
    EXPECT_EQ(mouse.buttons[2], 1);
    ASSERT_TRUE(mouse.ReadButtonEvent(&e));
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(mouse.buttons[2], 0);
    EXPECT_FALSE(mouse.ReadButtonEvent(&e));
    mouse.SetCapture(false, true);
    EXPECT_EQ(mouse.cursorShown, 1);
}

TEST_F(InputSystemTest, ReadPadTakesTheFirstConnectedPadOfTheMask) {
    PadReading r;
    // A mask of 0 accepts any pad; this fails only because none is connected.
    EXPECT_FALSE(g_inputSystem.ReadPad(&r, 0));
    PadState one;
    one.buttons = 0x1000;
    PadState three;
    three.thumbRX = -9000;
    SetInjectedPad(1, &one);
    SetInjectedPad(3, &three);
    ASSERT_TRUE(g_inputSystem.ReadPad(&r, 0));
    EXPECT_EQ(r.pad, 1);
    EXPECT_EQ(r.buttons, 0x1000);
    // Bit n of the mask stands for pad n. The mask names pads 0 and 3, and as pad 0 is not
    // connected, pad 3 is taken although pad 1 is there too.
    ASSERT_TRUE(g_inputSystem.ReadPad(&r, 0x8 | 0x1));
    EXPECT_EQ(r.pad, 3);
    EXPECT_EQ(r.thumbRX, -9000);
    EXPECT_FALSE(g_inputSystem.ReadPad(&r, 0x4));
}

TEST_F(InputSystemTest, KeyNamesAreBuiltForNamedKeysOnly) {
    EXPECT_EQ(Narrow(keyboard.keyNames[kDikReturn]), "Enter");
    // Codes without a name keep an empty string, so the array can be indexed by any of these
    // codes.
    EXPECT_TRUE(keyboard.keyNames[0].IsEmpty());
    EXPECT_TRUE(keyboard.keyNames[255].IsEmpty());
}

}  // namespace
