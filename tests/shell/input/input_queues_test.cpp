/*
 * Feeds window messages, injected keys and cursor positions into the input queues and checks what
 * the current mode receives. Send fills the key and pointer queues, DispatchKeyInput and
 * DispatchPointerInput hand the entries to the current mode, and CompactInputQueues afterwards
 * removes those already read. A RecordingMode keeps what it is given for comparison. Pointer
 * dispatch also updates the shared g_pointerState, even while events are withheld from the mode.
 * The last test replays random frames against a small model of the same rules.
 */
#include "shell/input/input_queues.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <vector>

#include "input_fixture.h"
#include "platform/desktop/desktop.h"
#include "platform/input/input.h"

using namespace shell;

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
        // The tracked position must match the cursor, otherwise each dispatch would add a
        // synthetic move and the expected event counts would be off.
        g_pointerState.current.x = 100.0f;
        g_pointerState.current.y = 100.0f;
    }
    void TearDown() override {
        // A left press inside the window captures the mouse, and a test may end without the
        // release, so the capture is dropped here.
        ReleaseCapture();
        InputTest::TearDown();
    }
    RecordingMode mode{"mode"};
};

TEST_F(InputQueuesTest, NothingIsQueuedBeforeTheFirstFrame) {
    // While this is false, neither key nor pointer messages enter the queues.
    session.firstFrame = false;
    Send(kWmKeyDown, 'A', 1);
    Send(kWmMouseMove, 0, MakeLParam(5, 6));
    EXPECT_EQ(g_inputQueues.keyWrite, 0);
    EXPECT_EQ(g_inputQueues.pointerWrite, 0);
}

TEST_F(InputQueuesTest, KeyMessagesCarryTheirFlagsToTheMode) {
    // The modifier is read when the message arrives, not when it is dispatched: the first key
    // carries Ctrl and the second does not, though both are given to the mode later.
    InjectKey(kDikLControl, true);
    Send(kWmKeyDown, 'A', 1);
    InjectKey(kDikLControl, false);
    // Bit 30 of lParam says that the key was already down, and the queue turns it into the repeat
    // flag.
    Send(kWmKeyDown, 'A', 1 | (1 << 30));  // auto-repeat
    Send(kWmChar, 'a', 1);
    Send(kWmSysKeyUp, 0x73, 1);
    Send(0x0103, 'a', 1);  // dead character: not an input event
    DispatchKeyInput();
    // Five messages were sent and four arrive, as the dead character is left out.
    ASSERT_EQ(mode.keys.size(), 4u);
    EXPECT_EQ(mode.keys[0].message, 256);
    EXPECT_EQ(mode.keys[0].virtualKey, 'A');
    EXPECT_EQ(mode.keys[0].flags, kKeyFlagDown | kKeyFlagCtrl);
    EXPECT_EQ(mode.keys[1].flags, kKeyFlagDown | kKeyFlagRepeat);
    // A character message fills only the character and leaves the virtual key and the flags at
    // zero.
    EXPECT_EQ(mode.keys[2].character, 'a');
    EXPECT_EQ(mode.keys[2].virtualKey, 0);
    EXPECT_EQ(mode.keys[2].flags, 0u);
    EXPECT_EQ(mode.keys[3].message, 261);
    EXPECT_EQ(mode.keys[3].flags, kKeyFlagUp);
}

TEST_F(InputQueuesTest, AStopByteEndsTheKeyDispatchAndTheRestWaits) {
    // The mode asks to stop at its second key, so one dispatch reads two of the four.
    mode.stopAfter = 2;
    for (int i = 0; i < 4; ++i) Send(kWmKeyDown, 'A' + i, 1);
    DispatchKeyInput();
    EXPECT_EQ(mode.keys.size(), 2u);
    CompactInputQueues();
    // Compacting moves the two unread keys to the front, so the write index falls from 4 to 2 and
    // the next dispatch begins with the third key.
    EXPECT_EQ(g_inputQueues.keyWrite, 2);
    mode.stopAfter = 0;
    DispatchKeyInput();
    ASSERT_EQ(mode.keys.size(), 4u);
    EXPECT_EQ(mode.keys[3].virtualKey, 'D');
}

TEST_F(InputQueuesTest, AFullQueueDropsTheEvent) {
    for (int i = 0; i < kInputQueueSize + 5; ++i) Send(kWmKeyDown, 'A', 1);
    // The five extra messages leave the write index at the queue's size, so nothing is written
    // past its end.
    EXPECT_EQ(g_inputQueues.keyWrite, kInputQueueSize);
}

TEST_F(InputQueuesTest, LeftPressOutsideIsDroppedRightPressOutsideIsQueued) {
    Send(kWmLButtonDown, 1, MakeLParam(-5, 10));
    EXPECT_EQ(g_inputQueues.pointerWrite, 0);
    EXPECT_EQ(GetCapture(), nullptr);
    // A press of the right button is queued at the same outside position where the left one was
    // dropped.
    Send(kWmRButtonDown, 2, MakeLParam(-5, 10));
    EXPECT_EQ(g_inputQueues.pointerWrite, 1);
    Send(kWmLButtonDown, 1, MakeLParam(30, 40));
    ASSERT_EQ(g_inputQueues.pointerWrite, 2);
    // Only the left press inside takes the capture, which lets the window see the release even if
    // the cursor has left it by then.
    EXPECT_EQ(GetCapture(), MainWindowHandle());
    EXPECT_EQ(g_inputQueues.pointers[1].buttons[0] & 1, 1);
}

TEST_F(InputQueuesTest, DoubleClicksFollowTheMessageTimeAndTheBox) {
    g_pointerState.doubleClickTime = 0.5;
    g_pointerState.doubleClickBox[0] = g_pointerState.doubleClickBox[1] = 4;
    // The second press comes 0.2 s later and 3 pixels away, inside both limits, so it is a double
    // click. That uses up the stored press, so the third, 50 ms later, is a plain one again. The
    // fourth comes 0.75 s after the third, and the fifth is in time but 10 pixels lower.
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
    // From 0xFFFFFFC0 to 0x24 is 64 + 36 = 100 ms across the wrap. The third press is plain and is
    // stored, and the fourth comes 3600064 ms after it.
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
    // A press has bit 1 and the modifier bits together in its button's slot. The release is the
    // bare released value, although both keys are still down.
    EXPECT_EQ(g_inputQueues.pointers[0].buttons[2], 1 | kModRightShift | kModAlt);
    EXPECT_EQ(g_inputQueues.pointers[1].buttons[2], kButtonReleased);
}

TEST_F(InputQueuesTest, AWheelNotchIsLinesAtTheLastPointerPosition) {
    g_pointerState.wheelLines = 3;
    Send(kWmMouseMove, 0, MakeLParam(100, 100));
    // The wheel amount is in the high word of wParam. The position in lParam is ignored: the event
    // gets 100, 100 from the move before it, not 999, 999.
    Send(kWmMouseWheel, static_cast<uintptr_t>(120) << 16, MakeLParam(999, 999));
    // Narrowed to 16 bits first, so that the sign of -240 stays within the high word.
    Send(kWmMouseWheel, static_cast<uintptr_t>(static_cast<uint16_t>(-240)) << 16, 0);
    DispatchPointerInput();
    ASSERT_GE(mode.pointers.size(), 3u);
    EXPECT_EQ(mode.pointers[1].type, 522);
    EXPECT_FLOAT_EQ(mode.pointers[1].wheel, 3.0f);
    EXPECT_FLOAT_EQ(mode.pointers[1].x, 100.0f);
    EXPECT_FLOAT_EQ(mode.pointers[1].y, 100.0f);
    // -240 is two notches of 120 the other way, at three lines each: -6.
    EXPECT_FLOAT_EQ(mode.pointers[2].wheel, -6.0f);
    // Wheel and buttons are the frame's own: cleared after each event.
    EXPECT_FLOAT_EQ(g_pointerState.current.wheel, 0.0f);
}

TEST_F(InputQueuesTest, AnIdleFrameStillGivesTheModeOneIdleEvent) {
    DispatchPointerInput();
    // The queue is empty and the cursor has not moved, so the mode gets a single event of type 0
    // at the known position.
    ASSERT_EQ(mode.pointers.size(), 1u);
    EXPECT_EQ(mode.pointers[0].type, 0);
    EXPECT_FLOAT_EQ(mode.pointers[0].x, 100.0f);
    CompactInputQueues();
    // A cursor that moved becomes a synthetic move, the last event: no idle one.
    SetCursorPos(140, 90);
    DispatchPointerInput();
    ASSERT_EQ(mode.pointers.size(), 2u);
    EXPECT_EQ(mode.pointers[1].type, 512);
    EXPECT_FLOAT_EQ(mode.pointers[1].x, 140.0f);
}

TEST_F(InputQueuesTest, PointerStateFollowsButtonsTravelAndOtherPointers) {
    g_pointerState.keyNavigation = 1;
    Send(kWmLButtonDown, 1, MakeLParam(100, 100));
    DispatchPointerInput();
    EXPECT_EQ(g_pointerState.held[0], 1);
    // The press is at the tracked position and adds no travel, so key navigation stays on.
    EXPECT_EQ(g_pointerState.keyNavigation, 1);
    CompactInputQueues();
    SetCursorPos(125, 100);
    Send(kWmLButtonUp, 0, MakeLParam(125, 100));
    DispatchPointerInput();
    EXPECT_EQ(g_pointerState.held[0], 0);
    // The release is 25 pixels from the press. That passes the limit of 20, which turns key
    // navigation off and starts the travel again from 0.
    EXPECT_EQ(g_pointerState.keyNavigation, 0);
    EXPECT_FLOAT_EQ(g_pointerState.travel, 0.0f);

    PointerEvent touch;
    touch.pointer = 3;
    touch.x = 7.0f;
    touch.y = 8.0f;
    g_pointerState.Track(touch);
    // Tracking pointer 3 extends the table to four entries. Those skipped over, such as 2, stay
    // invalid, and the current event is still that of pointer 0.
    ASSERT_EQ(g_pointerState.pointerCount, 4);
    EXPECT_EQ(g_pointerState.pointers[3].valid, 1);
    EXPECT_EQ(g_pointerState.pointers[2].valid, 0);
    EXPECT_FLOAT_EQ(g_pointerState.current.x, 125.0f);
}

TEST_F(InputQueuesTest, DuringAPointerHoldEventsAreTrackedButNotGiven) {
    Menu().SetPointerMode(true, true);
    ASSERT_TRUE(Menu().HoldsPointer());
    SetCursorPos(300, 200);
    Send(kWmMouseMove, 0, MakeLParam(300, 200));
    Send(kWmRButtonDown, 0, MakeLParam(300, 200));
    DispatchPointerInput();
    // The move and the press are withheld, so type 0 is all the mode may see.
    for (const PointerEvent& e : mode.pointers) EXPECT_EQ(e.type, 0);
    EXPECT_FLOAT_EQ(g_pointerState.current.x, 300.0f);
    EXPECT_EQ(g_pointerState.held[1], 1);
    // Withheld events are used up, not saved: they do not turn up once the hold is over.
    EXPECT_EQ(g_inputQueues.pointerRead, g_inputQueues.pointerWrite);

    // Half a second of game time later the events flow again.
    CompactInputQueues();
    g_gameTime = 0.49;
    // The hold ends only when UpdateHold finds enough game time gone by: at 0.49 it still stands,
    // at 0.51 it is over.
    Menu().UpdateHold();
    EXPECT_TRUE(Menu().HoldsPointer());
    g_gameTime = 0.51;
    Menu().UpdateHold();
    EXPECT_FALSE(Menu().HoldsPointer());
    Send(kWmMouseMove, 0, MakeLParam(310, 200));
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
        // The event is recorded before the switch, so the test can tell which mode got it.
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
    void Leave() {
        // Switches only while it is itself current, so a further event reaching this mode after it
        // has left would not change the mode again.
        if (IsCurrent(this)) MakeCurrent(next_);
    }
    InputMode* next_;
};

TEST_F(InputQueuesTest, EventsAfterAModeSwitchGoToTheNewMode) {
    SwitchingMode leaving{"leaving", &mode};
    InputMode::MakeCurrent(&leaving);
    for (int i = 0; i < 3; ++i) Send(kWmKeyDown, 'A' + i, 1);
    // All three keys go through one dispatch, so the current mode has to be looked up for each
    // event: A goes to the leaving mode, B and C to the next.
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
    // Removes the press and release already given, so the next dispatch starts with the move
    // alone.
    CompactInputQueues();
    mode.pointers.clear();
    Send(kWmMouseMove, 0, MakeLParam(100, 100));
    DispatchPointerInput();
    // The first of the two is the right press from the dispatch before.
    ASSERT_EQ(leaving.pointers.size(), 2u);
    EXPECT_EQ(leaving.pointers[1].type, static_cast<int32_t>(kWmMouseMove));
    ASSERT_EQ(mode.pointers.size(), 1u);
    EXPECT_EQ(mode.pointers[0].type, 0);

    InputMode::MakeCurrent(&leaving);
    g_inputSystem.keyboard.SetWanted(true);
    ASSERT_TRUE(g_inputSystem.keyboard.Acquired());
    // Press and release come from the device this time and split in the same way: the press makes
    // the mode leave, the release goes to the new one.
    InjectKey(kDikSpace, true);
    InjectKey(kDikSpace, false);
    g_inputSystem.keyboard.PollEvents();
    DispatchKeyInput();
    ASSERT_EQ(leaving.deviceKeys.size(), 1u);
    EXPECT_EQ(leaving.deviceKeys[0].flags, kDeviceKeyPressed);
    ASSERT_EQ(mode.deviceKeys.size(), 1u);
    EXPECT_EQ(mode.deviceKeys[0].code, static_cast<int32_t>(kDikSpace));
    EXPECT_EQ(mode.deviceKeys[0].flags, 0);
    // The switching mode is a local and must not stay current after the test.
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
    // Fetches the injected keys from the device, so that DispatchKeyInput has them to give.
    g_inputSystem.keyboard.PollEvents();
    DispatchKeyInput();
    DispatchPointerInput();
    ASSERT_EQ(mode.deviceKeys.size(), 2u);
    EXPECT_EQ(mode.deviceKeys[0].code, static_cast<int32_t>(kDikSpace));
    EXPECT_EQ(mode.deviceKeys[0].flags, kDeviceKeyPressed);
    EXPECT_EQ(mode.deviceKeys[1].flags, 0);
    // The three window messages are withheld, and there is no idle pointer event either while the
    // mouse is acquired.
    EXPECT_TRUE(mode.keys.empty());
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

// The pointer path against a plain model of its rules: random frames of
// moves, presses without their releases, wheel notches and coordinates on
// and beyond the window's edges, with queues filled past their size.
TEST_F(InputQueuesTest, RandomPointerStreamsFollowTheRules) {
    Rect rect;
    ASSERT_TRUE(GetWindowRect(MainWindowHandle(), &rect));
    const int32_t w = rect.Width(), h = rect.Height();
    g_pointerState.wheelLines = 3;
    g_pointerState.doubleClickTime = 0.5;
    g_pointerState.doubleClickBox[0] = 4;
    g_pointerState.doubleClickBox[1] = 3;

    // What the rules say the shared pointer state should be. entry0 is the last position of
    // pointer 0, and stored is the last left press that can still become a double click.
    struct Model {
        PointerEvent current;
        float travel = 0.0f;
        uint8_t keyNavigation = 0;
        uint8_t held[3] = {};
        PointerPosition entry0;
        PointerEvent stored;
        double storedTime = 0.0;
    } m;
    // Starts from the live state, since the fixture has already set a position and the pointer
    // table may still be empty.
    m.current = g_pointerState.current;
    m.entry0 = g_pointerState.pointerCount > 0 ? g_pointerState.pointers[0] : PointerPosition{};
    std::vector<PointerEvent> queue;

    // The fixed seed makes every run send the same stream, so a failing frame can be found again
    // by its number.
    std::mt19937 rng(2124);
    // Values on both sides of each window edge, and the limits of the 16 bits that a message has
    // for a coordinate.
    const int32_t xs[] = {-32768, -1, 0, 1, 2, 3, 5, w - 1, w, w + 1, 32767};
    const int32_t ys[] = {-32768, -1, 0, 1, 2, 4, h - 1, h, h + 1, 32767};
    auto pick = [&](const int32_t* set, size_t n, int32_t limit) {
        // One time in three any value from 0 up to the limit, otherwise one from the edge set.
        return rng() % 3 == 0 ? static_cast<int32_t>(rng() % static_cast<uint32_t>(limit))
                              : set[rng() % n];
    };
    // The left press is listed twice, so it comes up in two of nine draws and gives double clicks
    // more chances.
    const uint32_t messages[] = {kWmMouseMove,   kWmLButtonDown, kWmLButtonUp,
                                 kWmRButtonDown, kWmRButtonUp,   kWmMButtonDown,
                                 kWmMButtonUp,   kWmMouseWheel,  kWmLButtonDown};
    uint32_t time = 1000;
    int32_t lastX = 0, lastY = 0;
    for (int frame = 0; frame < 400; ++frame) {
        // About one frame in eight sends 140 messages, more than the 128 the queue holds, and the
        // others send at most five.
        const int count = rng() % 8 == 0 ? 140 : static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
            const uint32_t message = messages[rng() % std::size(messages)];
            // Some presses land near the one before, as double clicks do.
            const bool near = rng() % 2 == 0;
            // A near press lies up to 5 pixels away in x and 4 in y, against a box of 4 by 3, so
            // it falls sometimes inside and sometimes outside.
            const int32_t x = std::clamp(near ? lastX + static_cast<int32_t>(rng() % 11) - 5
                                              : pick(xs, std::size(xs), w + 2),
                                         -32768, 32767);
            const int32_t y = std::clamp(
                near ? lastY + static_cast<int32_t>(rng() % 9) - 4 : pick(ys, std::size(ys), h + 2),
                -32768, 32767);
            lastX = x;
            lastY = y;
            // From -180 to 180 in steps of 60, so half notches and a zero turn occur too. -180
            // comes out as -4.5 lines.
            const int32_t notch = static_cast<int32_t>(rng() % 7) * 60 - 180;
            // One step in four is 600 ms, beyond the double click time of 500. The others are
            // below 200.
            time += rng() % 4 == 0 ? 600 : rng() % 200;
            Send(message,
                 message == kWmMouseWheel
                     ? static_cast<uintptr_t>(static_cast<uint16_t>(notch)) << 16
                     : 0,
                 MakeLParam(x, y), time);

            PointerEvent e;
            e.type = static_cast<int32_t>(message);
            // A wheel event gets no position here. It takes the pointer's when it is dispatched.
            if (message == kWmMouseWheel) {
                e.wheel = static_cast<float>(notch) / 120.0f * 3.0f;
            } else {
                e.x = static_cast<float>(x);
                e.y = static_cast<float>(y);
            }
            const int button = message == kWmLButtonDown || message == kWmLButtonUp   ? 0
                               : message == kWmRButtonDown || message == kWmRButtonUp ? 1
                               : message == kWmMButtonDown || message == kWmMButtonUp ? 2
                                                                                      : -1;
            if (button >= 0)
                e.buttons[button] = message == kWmLButtonDown || message == kWmRButtonDown ||
                                            message == kWmMButtonDown
                                        ? 1
                                        : 2;
            // The double click is settled before the window check and the size check, so a press
            // that never enters the queue still counts as the first of a pair.
            if (message == kWmLButtonDown) {
                const double now = time / 1000.0;
                // Both limits are strict: a press exactly 4 pixels away in x, or 3 in y, starts
                // anew.
                if ((m.stored.buttons[0] & 1) && now - m.storedTime < 0.5 &&
                    std::fabs(e.x - m.stored.x) < 4.0f && std::fabs(e.y - m.stored.y) < 3.0f) {
                    e.type = kPointerDoubleClick;
                    // Cleared, so a third quick press is a single one.
                    m.stored = PointerEvent{};
                } else {
                    m.stored = e;
                    m.storedTime = now;
                }
                // A coordinate equal to the width or the height still counts as inside. Only the
                // left press is subject to this check.
                if (x < 0 || x > w || y < 0 || y > h) continue;
            }
            if (queue.size() < 128) queue.push_back(e);
        }
        ASSERT_EQ(g_inputQueues.pointerWrite, static_cast<int32_t>(queue.size())) << frame;

        if (rng() % 3 == 0) SetCursorPos(pick(xs, std::size(xs), w), pick(ys, std::size(ys), h));
        Point cursor;
        // The position is read back instead of assumed, then made relative to the window, as the
        // message coordinates are.
        ASSERT_TRUE(GetCursorPos(&cursor));
        const float cx = static_cast<float>(cursor.x - rect.left);
        const float cy = static_cast<float>(cursor.y - rect.top);
        // The cursor is compared with the last queued event, not with the tracked state, unless
        // the queue is empty. A wheel event at the end still has its default position, so it
        // usually brings on a move.
        const PointerEvent& last = queue.empty() ? m.current : queue.back();
        // The synthetic move needs a free entry as well. In a frame that filled the queue it is
        // left out.
        if ((cx != last.x || cy != last.y) && queue.size() < 128) {
            PointerEvent move;
            move.x = cx;
            move.y = cy;
            move.type = kWmMouseMove;
            queue.push_back(move);
        }
        const bool hold = rng() % 5 == 0;
        Menu().pointerHoldState = hold ? kPointerHeld : kPointerFlows;
        // Travel can only turn key navigation off, so it is turned on now and then in both places.
        if (rng() % 6 == 0) g_pointerState.keyNavigation = m.keyNavigation = 1;

        std::vector<PointerEvent> given;
        for (PointerEvent e : queue) {
            if (e.type == static_cast<int32_t>(kWmMouseWheel) && m.entry0.valid) {
                e.x = m.entry0.x;
                e.y = m.entry0.y;
            }
            if (m.entry0.valid) {
                // Distances add up over events and over frames: steps of 12 and 9 pixels make 21,
                // which clears key navigation and sets the travel to 0. The very first position
                // has nothing to be measured from.
                m.travel += std::hypot(e.x - m.entry0.x, e.y - m.entry0.y);
                if (m.travel > 20.0f) m.keyNavigation = 0, m.travel = 0.0f;
            }
            m.entry0 = PointerPosition{e.x, e.y, 1};
            m.current = e;
            // The press bit is looked at first. An event with neither bit leaves the button as it
            // was, so a press without a release stays held into later frames.
            for (int b = 0; b < 3; ++b)
                if (e.buttons[b] & 1)
                    m.held[b] = 1;
                else if (e.buttons[b] & 2)
                    m.held[b] = 0;
            // During a hold all of the tracking above still happens, and only the handing over is
            // skipped.
            if (!hold) given.push_back(e);
            m.current.wheel = 0.0f;
            for (int32_t& b : m.current.buttons) b = 0;
        }
        // A frame whose last given event is a move gets no idle event. In a hold nothing was
        // given, so the idle event is the only one.
        if (given.empty() || given.back().type != static_cast<int32_t>(kWmMouseMove)) {
            PointerEvent idle;
            idle.x = m.current.x;
            idle.y = m.current.y;
            given.push_back(idle);
        }
        // Matches CompactInputQueues below: each dispatch reads the whole queue, so the next frame
        // starts empty on both sides.
        queue.clear();

        mode.pointers.clear();
        DispatchPointerInput();
        CompactInputQueues();
        ASSERT_EQ(mode.pointers.size(), given.size()) << frame;
        for (size_t i = 0; i < given.size(); ++i) {
            const PointerEvent& a = mode.pointers[i];
            const PointerEvent& b = given[i];
            ASSERT_EQ(a.type, b.type) << frame << " " << i;
            ASSERT_EQ(a.x, b.x) << frame << " " << i;
            ASSERT_EQ(a.y, b.y) << frame << " " << i;
            ASSERT_EQ(a.wheel, b.wheel) << frame << " " << i;
            for (int k = 0; k < 3; ++k) ASSERT_EQ(a.buttons[k], b.buttons[k]) << frame << " " << i;
            ASSERT_EQ(a.pointer, 0);
        }
        // Compared for exact equality, so the model has to add up its floats in the same type and
        // order as the code it checks. The frame number in the message says where the two part.
        ASSERT_EQ(g_pointerState.travel, m.travel) << frame;
        ASSERT_EQ(g_pointerState.keyNavigation, m.keyNavigation) << frame;
        for (int b = 0; b < 3; ++b) ASSERT_EQ(g_pointerState.held[b], m.held[b]) << frame;
        ASSERT_EQ(g_pointerState.current.x, m.current.x);
        ASSERT_EQ(g_pointerState.current.y, m.current.y);
        ASSERT_EQ(g_pointerState.current.type, m.current.type);
    }
    // The menu mode is shared between tests, so a hold left from the last frame is lifted.
    Menu().pointerHoldState = kPointerFlows;
}

}  // namespace
