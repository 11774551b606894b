/*
 * Feeds window messages, injected device keys and cursor moves into the input queues and checks
 * what the current mode receives. Send adds key and pointer events to g_inputQueues,
 * DispatchKeyInput and DispatchPointerInput hand them to the mode that is current at that moment,
 * and CompactInputQueues drops the consumed ones before the next simulated frame. The queues,
 * pointer state, devices and current mode are globals, so each test depends on the fixture to
 * start from a known state. Several tests run more than one frame, and their later counts include
 * events recorded earlier unless the mode's lists are cleared.
 */
#include "shell/input_queues.h"

#include "input_fixture.h"
#include "platform/desktop/desktop.h"
#include "platform/input/input.h"

using namespace platform;
using namespace test_input;

namespace {

class InputQueuesTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        InputMode::MakeCurrent(&mode);
        // The window covers the work area from (0, 0); the cursor rests inside.
        SetCursorPos(100, 100);
        // The stored position must equal the cursor's. A difference makes DispatchPointerInput add
        // a synthetic move of type 512, which would upset the tests that expect only an idle
        // event.
        g_pointerState.current.x = 100.0f;
        g_pointerState.current.y = 100.0f;
    }
    void TearDown() override {
        // A left press inside the window takes the capture. Left in place, it would reach the next
        // test, and one of them expects GetCapture() to be null after a dropped press.
        ReleaseCapture();
        InputTest::TearDown();
    }
    RecordingMode mode{"mode"};
};

TEST_F(InputQueuesTest, NothingIsQueuedBeforeTheFirstFrame) {
    session.firstFrame = false;
    Send(kWmKeyDown, 'A', 1);
    Send(kWmMouseMove, 0, MakeLParam(5, 6));
    EXPECT_EQ(g_inputQueues.keyWrite, 0);
    EXPECT_EQ(g_inputQueues.pointerWrite, 0);
}

TEST_F(InputQueuesTest, KeyMessagesCarryTheirFlagsToTheMode) {
    InjectKey(kDikLControl, true);
    Send(kWmKeyDown, 'A', 1);
    InjectKey(kDikLControl, false);
    // Bit 30 of a key message's lParam says that the key was already down, which is how a repeat
    // is told from a first press.
    Send(kWmKeyDown, 'A', 1 | (1 << 30));  // auto-repeat
    Send(kWmChar, 'a', 1);
    Send(kWmSysKeyUp, 0x73, 1);
    Send(0x0103, 'a', 1);  // dead character: not an input event
    // Ctrl was released before this call, yet the first event must still carry kKeyFlagCtrl:
    // modifiers are taken when the message arrives, not when it is dispatched.
    DispatchKeyInput();
    // Five messages were sent, but the dead character takes no slot, so the system key release is
    // entry 3.
    ASSERT_EQ(mode.keys.size(), 4u);
    EXPECT_EQ(mode.keys[0].message, 256);
    EXPECT_EQ(mode.keys[0].virtualKey, 'A');
    EXPECT_EQ(mode.keys[0].flags, kKeyFlagDown | kKeyFlagCtrl);
    EXPECT_EQ(mode.keys[1].flags, kKeyFlagDown | kKeyFlagRepeat);
    EXPECT_EQ(mode.keys[2].character, 'a');
    EXPECT_EQ(mode.keys[2].virtualKey, 0);
    EXPECT_EQ(mode.keys[2].flags, 0u);
    EXPECT_EQ(mode.keys[3].message, 261);
    EXPECT_EQ(mode.keys[3].flags, kKeyFlagUp);
}

TEST_F(InputQueuesTest, AStopByteEndsTheKeyDispatchAndTheRestWaits) {
    // The mode ends the dispatch with its second event, so A and B are delivered while C and D
    // stay queued.
    mode.stopAfter = 2;
    for (int i = 0; i < 4; ++i) Send(kWmKeyDown, 'A' + i, 1);
    DispatchKeyInput();
    EXPECT_EQ(mode.keys.size(), 2u);
    CompactInputQueues();
    // Four events were written and two read. Compacting moves the two unread ones to the front,
    // which leaves the write index at 2.
    EXPECT_EQ(g_inputQueues.keyWrite, 2);
    mode.stopAfter = 0;
    DispatchKeyInput();
    ASSERT_EQ(mode.keys.size(), 4u);
    EXPECT_EQ(mode.keys[3].virtualKey, 'D');
}

TEST_F(InputQueuesTest, AFullQueueDropsTheEvent) {
    // Five more presses than the queue holds. The write index has to stop at the capacity and must
    // not wrap or run past the array.
    for (int i = 0; i < kInputQueueSize + 5; ++i) Send(kWmKeyDown, 'A', 1);
    EXPECT_EQ(g_inputQueues.keyWrite, kInputQueueSize);
}

TEST_F(InputQueuesTest, LeftPressOutsideIsDroppedRightPressOutsideIsQueued) {
    Send(kWmLButtonDown, 1, MakeLParam(-5, 10));
    EXPECT_EQ(g_inputQueues.pointerWrite, 0);
    EXPECT_EQ(GetCapture(), nullptr);
    // Only the left button is refused outside the client area. The right press at x = -5 takes
    // slot 0, so the later left press inside lands in slot 1.
    Send(kWmRButtonDown, 2, MakeLParam(-5, 10));
    EXPECT_EQ(g_inputQueues.pointerWrite, 1);
    Send(kWmLButtonDown, 1, MakeLParam(30, 40));
    ASSERT_EQ(g_inputQueues.pointerWrite, 2);
    EXPECT_EQ(GetCapture(), MainWindowHandle());
    EXPECT_EQ(g_inputQueues.pointers[1].buttons[0] & 1, 1);
}

TEST_F(InputQueuesTest, DoubleClicksFollowTheMessageTimeAndTheBox) {
    g_pointerState.doubleClickTime = 0.5;
    g_pointerState.doubleClickBox[0] = g_pointerState.doubleClickBox[1] = 4;
    // Against the limits of 0.5 s and 4 units, the second press comes 200 ms later and 3 units
    // away, so it doubles the first. The third is only 50 ms later but counts as single, because a
    // double click uses up the press before it. The fourth comes 750 ms after the third, and the
    // fifth is 10 units lower than the fourth.
    Send(kWmLButtonDown, 1, MakeLParam(50, 50), 10000);
    Send(kWmLButtonDown, 1, MakeLParam(53, 50), 10200);
    Send(kWmLButtonDown, 1, MakeLParam(53, 50), 10250);
    // Too late, then too far.
    Send(kWmLButtonDown, 1, MakeLParam(53, 50), 11000);
    Send(kWmLButtonDown, 1, MakeLParam(53, 60), 11100);
    ASSERT_EQ(g_inputQueues.pointerWrite, 5);
    EXPECT_EQ(g_inputQueues.pointers[0].type, 513);
    EXPECT_EQ(g_inputQueues.pointers[1].type, kPointerDoubleClick);
    EXPECT_EQ(g_inputQueues.pointers[2].type, 513);
    EXPECT_EQ(g_inputQueues.pointers[3].type, 513);
    EXPECT_EQ(g_inputQueues.pointers[4].type, 513);

    // The message time is the 32-bit tick count: across its wrap a click 0.1 s
    // after the stored one still doubles it, one an hour later does not.
    g_inputQueues.Clear();
    // This time is 64 ms before the wrap and 0x24 is 36 ms after it, so an unsigned 32-bit
    // difference gives 100 ms. Comparing the raw values would put the second press far in the
    // past.
    Send(kWmLButtonDown, 1, MakeLParam(50, 50), 0xFFFFFFC0u);
    Send(kWmLButtonDown, 1, MakeLParam(50, 50), 0x24u);
    Send(kWmLButtonDown, 1, MakeLParam(50, 50), 0xFFFFFFC0u);
    Send(kWmLButtonDown, 1, MakeLParam(50, 50), 3600000u);
    ASSERT_EQ(g_inputQueues.pointerWrite, 4);
    EXPECT_EQ(g_inputQueues.pointers[1].type, kPointerDoubleClick);
    EXPECT_EQ(g_inputQueues.pointers[3].type, 513);
}

TEST_F(InputQueuesTest, PressesCarryTheModifiersHeld) {
    InjectKey(kDikRShift, true);
    InjectKey(kDikLMenu, true);
    Send(kWmMButtonDown, 0, MakeLParam(10, 10));
    Send(kWmMButtonUp, 0, MakeLParam(10, 10));
    ASSERT_EQ(g_inputQueues.pointerWrite, 2);
    EXPECT_EQ(g_inputQueues.pointers[0].buttons[2], 1 | kModRightShift | kModAlt);
    // Shift and Alt are still held here, but a release carries only kButtonReleased. Modifier bits
    // come with presses alone.
    EXPECT_EQ(g_inputQueues.pointers[1].buttons[2], kButtonReleased);
}

TEST_F(InputQueuesTest, AWheelNotchIsLinesAtTheLastPointerPosition) {
    g_pointerState.wheelLines = 3;
    Send(kWmMouseMove, 0, MakeLParam(100, 100));
    // The high word of wParam is the signed wheel delta, 120 for a notch: 120 / 120 * 3 lines
    // gives 3, and -240 gives -6. The position in lParam is ignored in favour of the last pointer
    // position.
    Send(kWmMouseWheel, static_cast<uintptr_t>(120) << 16, MakeLParam(999, 999));
    // The cast to uint16_t keeps the sign bits of -240 out of the part of the value above the high
    // word.
    Send(kWmMouseWheel, static_cast<uintptr_t>(static_cast<uint16_t>(-240)) << 16, 0);
    DispatchPointerInput();
    ASSERT_GE(mode.pointers.size(), 3u);
    EXPECT_EQ(mode.pointers[1].type, 522);
    EXPECT_FLOAT_EQ(mode.pointers[1].wheel, 3.0f);
    EXPECT_FLOAT_EQ(mode.pointers[1].x, 100.0f);
    EXPECT_FLOAT_EQ(mode.pointers[1].y, 100.0f);
    EXPECT_FLOAT_EQ(mode.pointers[2].wheel, -6.0f);
    // Wheel and buttons are the frame's own: cleared after each event.
    EXPECT_FLOAT_EQ(g_pointerState.current.wheel, 0.0f);
}

TEST_F(InputQueuesTest, AnIdleFrameStillGivesTheModeOneIdleEvent) {
    DispatchPointerInput();
    ASSERT_EQ(mode.pointers.size(), 1u);
    EXPECT_EQ(mode.pointers[0].type, 0);
    EXPECT_FLOAT_EQ(mode.pointers[0].x, 100.0f);
    CompactInputQueues();
    // A cursor that moved becomes a synthetic move, the last event: no idle one.
    SetCursorPos(140, 90);
    DispatchPointerInput();
    // The list still holds the first frame's idle event, so the move is entry 1. An idle event
    // after the move would make three.
    ASSERT_EQ(mode.pointers.size(), 2u);
    EXPECT_EQ(mode.pointers[1].type, 512);
    EXPECT_FLOAT_EQ(mode.pointers[1].x, 140.0f);
}

TEST_F(InputQueuesTest, PointerStateFollowsButtonsTravelAndOtherPointers) {
    // Key navigation survives a press at an unchanged position and ends once the pointer has
    // moved, here by 25 units.
    g_pointerState.keyNavigation = 1;
    Send(kWmLButtonDown, 1, MakeLParam(100, 100));
    DispatchPointerInput();
    EXPECT_EQ(g_pointerState.held[0], 1);
    EXPECT_EQ(g_pointerState.keyNavigation, 1);
    CompactInputQueues();
    SetCursorPos(125, 100);
    Send(kWmLButtonUp, 0, MakeLParam(125, 100));
    DispatchPointerInput();
    EXPECT_EQ(g_pointerState.held[0], 0);
    EXPECT_EQ(g_pointerState.keyNavigation, 0);
    EXPECT_FLOAT_EQ(g_pointerState.travel, 0.0f);

    PointerEvent touch;
    touch.pointer = 3;
    touch.x = 7.0f;
    touch.y = 8.0f;
    g_pointerState.Track(touch);
    // Pointer 3 stretches the table to four slots. The skipped slot 2 must stay invalid, and the
    // touch must not replace the main pointer's position in current.
    ASSERT_EQ(g_pointerState.pointerCount, 4);
    EXPECT_EQ(g_pointerState.pointers[3].valid, 1);
    EXPECT_EQ(g_pointerState.pointers[2].valid, 0);
    EXPECT_FLOAT_EQ(g_pointerState.current.x, 125.0f);
}

TEST_F(InputQueuesTest, DuringAPointerHoldEventsAreTrackedButNotGiven) {
    g_menuMode.SetPointerMode(true, true);
    ASSERT_TRUE(g_menuMode.HoldsPointer());
    SetCursorPos(300, 200);
    Send(kWmMouseMove, 0, MakeLParam(300, 200));
    Send(kWmRButtonDown, 0, MakeLParam(300, 200));
    DispatchPointerInput();
    for (const PointerEvent& e : mode.pointers) EXPECT_EQ(e.type, 0);
    EXPECT_FLOAT_EQ(g_pointerState.current.x, 300.0f);
    EXPECT_EQ(g_pointerState.held[1], 1);
    // The held-back events count as read. Otherwise they would reach the mode late, once the hold
    // ends.
    EXPECT_EQ(g_inputQueues.pointerRead, g_inputQueues.pointerWrite);

    // Half a second of game time later the events flow again.
    CompactInputQueues();
    g_gameTime = 0.49;
    g_menuMode.UpdateHold();
    EXPECT_TRUE(g_menuMode.HoldsPointer());
    g_gameTime = 0.51;
    g_menuMode.UpdateHold();
    EXPECT_FALSE(g_menuMode.HoldsPointer());
    Send(kWmMouseMove, 0, MakeLParam(310, 200));
    // Idle events from the hold may be in the list, and the check below needs the new move to be
    // entry 0.
    mode.pointers.clear();
    DispatchPointerInput();
    ASSERT_FALSE(mode.pointers.empty());
    EXPECT_EQ(mode.pointers[0].type, 512);
}

// Makes another mode current when it takes its first event, as a menu
// does when a key starts play.
class SwitchingMode : public RecordingMode {
public:
    SwitchingMode(std::string n, InputMode* next) : RecordingMode(std::move(n)), next_(next) {}
    bool OnDeviceKey(const DeviceKeyEvent& e) override {
        RecordingMode::OnDeviceKey(e);
        Leave();
        return true;
    }
    bool OnKeyMessage(KeyEvent& e) override {
        RecordingMode::OnKeyMessage(e);
        Leave();
        return true;
    }
    bool OnPointer(const PointerEvent& e) override {
        RecordingMode::OnPointer(e);
        Leave();
        return true;
    }

private:
    // Runs after the base class has recorded the event, so the event that causes the switch stays
    // in this mode's lists. The check leaves the current mode alone if this one has already been
    // replaced.
    void Leave() {
        if (IsCurrent(this)) MakeCurrent(next_);
    }
    // Not owned; it must stay alive for as long as it can be made current.
    InputMode* next_;
};

TEST_F(InputQueuesTest, EventsAfterAModeSwitchGoToTheNewMode) {
    SwitchingMode leaving{"leaving", &mode};
    InputMode::MakeCurrent(&leaving);
    for (int i = 0; i < 3; ++i) Send(kWmKeyDown, 'A' + i, 1);
    // The current mode is looked up again for each event: A goes to the leaving mode, which
    // switches, and B and C go to the new one from the same dispatch.
    DispatchKeyInput();
    ASSERT_EQ(leaving.keys.size(), 1u);
    EXPECT_EQ(leaving.keys[0].virtualKey, 'A');
    ASSERT_EQ(mode.keys.size(), 2u);
    EXPECT_EQ(mode.keys[0].virtualKey, 'B');
    EXPECT_EQ(mode.keys[1].virtualKey, 'C');

    InputMode::MakeCurrent(&leaving);
    Send(kWmRButtonDown, 2, MakeLParam(20, 20));
    Send(kWmRButtonUp, 0, MakeLParam(20, 20));
    DispatchPointerInput();
    ASSERT_EQ(leaving.pointers.size(), 1u);
    EXPECT_EQ(leaving.pointers[0].type, static_cast<int32_t>(kWmRButtonDown));
    ASSERT_FALSE(mode.pointers.empty());
    EXPECT_EQ(mode.pointers[0].type, static_cast<int32_t>(kWmRButtonUp));

    // A move that leaves the mode was not given to the new one: it still
    // gets the frame's idle event.
    InputMode::MakeCurrent(&leaving);
    CompactInputQueues();
    mode.pointers.clear();
    Send(kWmMouseMove, 0, MakeLParam(100, 100));
    DispatchPointerInput();
    ASSERT_EQ(leaving.pointers.size(), 2u);
    EXPECT_EQ(leaving.pointers[1].type, static_cast<int32_t>(kWmMouseMove));
    ASSERT_EQ(mode.pointers.size(), 1u);
    EXPECT_EQ(mode.pointers[0].type, 0);

    InputMode::MakeCurrent(&leaving);
    g_inputSystem.keyboard.SetWanted(true);
    ASSERT_TRUE(g_inputSystem.keyboard.Acquired());
    InjectKey(kDikSpace, true);
    InjectKey(kDikSpace, false);
    // Polling turns the injected key changes into queued device events, so it has to come before
    // the dispatch. The press goes to the leaving mode and the release, with flags 0, to the new
    // one.
    g_inputSystem.keyboard.PollEvents();
    DispatchKeyInput();
    ASSERT_EQ(leaving.deviceKeys.size(), 1u);
    EXPECT_EQ(leaving.deviceKeys[0].flags, kDeviceKeyPressed);
    ASSERT_EQ(mode.deviceKeys.size(), 1u);
    EXPECT_EQ(mode.deviceKeys[0].code, static_cast<int32_t>(kDikSpace));
    EXPECT_EQ(mode.deviceKeys[0].flags, 0);
    // Both modes are about to be destroyed, the local one first, so neither may remain the current
    // mode.
    InputMode::MakeCurrent(nullptr);
}

TEST_F(InputQueuesTest, WhileDevicesAreAcquiredTheirEventsGoToTheMode) {
    g_inputSystem.keyboard.SetWanted(true);
    g_inputSystem.mouse.SetCapture(true, false);
    ASSERT_TRUE(g_inputSystem.keyboard.Acquired());
    InjectKey(kDikSpace, true);
    InjectKey(kDikSpace, false);
    InjectMouseMotion(4, -2, 0);
    // Window messages still come, but the devices have that input.
    Send(kWmKeyDown, 'A', 1);
    Send(kWmLButtonDown, 1, MakeLParam(20, 20));
    Send(kWmLButtonUp, 0, MakeLParam(20, 20));
    g_inputSystem.keyboard.PollEvents();
    DispatchKeyInput();
    DispatchPointerInput();
    ASSERT_EQ(mode.deviceKeys.size(), 2u);
    EXPECT_EQ(mode.deviceKeys[0].code, static_cast<int32_t>(kDikSpace));
    EXPECT_EQ(mode.deviceKeys[0].flags, kDeviceKeyPressed);
    EXPECT_EQ(mode.deviceKeys[1].flags, 0);
    EXPECT_TRUE(mode.keys.empty());
    // With the mouse acquired even the idle event is withheld; the mode gets one motion event
    // instead.
    EXPECT_TRUE(mode.pointers.empty());
    ASSERT_EQ(mode.motions.size(), 1u);
    EXPECT_FLOAT_EQ(mode.motions[0].x, 4.0f);
    EXPECT_FLOAT_EQ(mode.motions[0].y, -2.0f);
    CompactInputQueues();

    // Once the devices let go, the messages of their time are not replayed.
    g_inputSystem.keyboard.SetWanted(false);
    g_inputSystem.mouse.SetCapture(false, true);
    ASSERT_FALSE(g_inputSystem.keyboard.Acquired());
    ASSERT_FALSE(g_inputSystem.mouse.Acquired());
    DispatchKeyInput();
    DispatchPointerInput();
    EXPECT_TRUE(mode.keys.empty());
    for (const PointerEvent& event : mode.pointers) {
        EXPECT_EQ(event.type, 0) << "only the idle event";
    }
}

}  // namespace
