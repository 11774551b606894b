/*
 * Turns window messages into key and pointer events, queues them, and passes them to the current
 * input mode once per frame. Translation appends at the write positions, dispatch advances the
 * read positions, and CompactInputQueues must follow to free the slots, or the queues fill up and
 * drop events. When the keyboard or mouse device supplies the input itself, the matching window
 * events are skipped. Pointer events are folded into g_pointerState before a mode sees them, so
 * its handler finds position and held buttons up to date.
 */
#include "shell/input/input_queues.h"

#include <cmath>
#include <cstdlib>

#include "platform/desktop/desktop.h"
#include "platform/input/input.h"
#include "shell/input/input_host.h"
#include "shell/input/input_mode.h"
#include "shell/input/input_system.h"

namespace shell {

using namespace platform;

InputQueues g_inputQueues;
PointerState g_pointerState;

namespace {

// Bit 30 of a key-down message's lParam tells that the key was already down.
constexpr uint32_t kKeyRepeatBit = 1u << 30;
constexpr double kSecondsPerTick = 0.001;
// The 32-bit millisecond count starts over after 4294967.296 seconds, about 49.7 days.
constexpr double kTickWrapSeconds = 4294967296.0 * kSecondsPerTick;

bool ShiftHeld() {
    return KeyHeld(kDikLShift) || KeyHeld(kDikRShift);
}
bool CtrlHeld() {
    return KeyHeld(kDikLControl) || KeyHeld(kDikRControl);
}
bool AltHeld() {
    return KeyHeld(kDikLMenu) || KeyHeld(kDikRMenu);
}

// Shift and ctrl keep left and right apart, while both alt keys share one bit: left shift with
// right alt gives 0x4 | 0x10 = 0x14.
int32_t ModifierBits() {
    int32_t bits = 0;
    if (KeyHeld(kDikLShift)) bits |= kModLeftShift;
    if (KeyHeld(kDikLControl)) bits |= kModLeftCtrl;
    if (AltHeld()) bits |= kModAlt;
    if (KeyHeld(kDikRShift)) bits |= kModRightShift;
    if (KeyHeld(kDikRControl)) bits |= kModRightCtrl;
    return bits;
}

bool TranslateKey(uint32_t message, uintptr_t wParam, intptr_t lParam, KeyEvent* out) {
    switch (message) {
        case kWmKeyDown:
        case kWmKeyUp:
        case kWmChar:
        case kWmSysKeyDown:
        case kWmSysKeyUp:
            break;
        default:
            return false;
    }
    *out = KeyEvent{};
    out->message = static_cast<int32_t>(message);
    out->lParam = static_cast<int32_t>(lParam);
    // A character message carries a character code in wParam, the others a virtual key, so one of
    // the two fields stays 0.
    if (message == kWmChar)
        out->character = static_cast<int32_t>(wParam);
    else
        out->virtualKey = static_cast<int32_t>(wParam);
    if (message == kWmKeyDown || message == kWmSysKeyDown) {
        out->flags = kKeyFlagDown;
        // A repeated key down with ctrl held ends up as 0x1 | 0x80 | 0x8 = 0x89.
        if (static_cast<uint32_t>(lParam) & kKeyRepeatBit) out->flags |= kKeyFlagRepeat;
    } else if (message == kWmKeyUp || message == kWmSysKeyUp) {
        out->flags = kKeyFlagUp;
    }
    // Modifiers are asked for at translation, so the event keeps them even if they change before
    // dispatch.
    if (CtrlHeld()) out->flags |= kKeyFlagCtrl;
    if (AltHeld()) out->flags |= kKeyFlagAlt;
    if (ShiftHeld()) out->flags |= kKeyFlagShift;
    return true;
}

// The button a press or release message names: 0 left, 1 right, 2 middle.
int32_t ButtonOf(uint32_t message) {
    switch (message) {
        case kWmLButtonDown:
        case kWmLButtonUp:
            return 0;
        case kWmRButtonDown:
        case kWmRButtonUp:
            return 1;
        case kWmMButtonDown:
        case kWmMButtonUp:
            return 2;
        default:
            return -1;
    }
}

// Makes a left press a double click when it follows the stored click
// closely enough in time and place; otherwise it becomes the stored click.
void CheckDoubleClick(PointerEvent* event) {
    PointerState& s = g_pointerState;
    const double now = GetMessageTime() * kSecondsPerTick;
    // The message time is the 32-bit tick count: a click before its wrap
    // lies that much further back.
    double since = now - s.storedClickTime;
    // Just after a wrap, a difference of -4294967.1 becomes 0.196 seconds.
    if (since < 0.0) since += kTickWrapSeconds;
    // All limits are strict. With 0.3 seconds and a box of 4, a press 0.2 seconds later and 3
    // units aside is a double click, but one 4 units aside is not. An emptied stored click lacks
    // the pressed bit and cannot match.
    if ((s.storedClick.buttons[0] & 1) != 0 && since < s.doubleClickTime &&
        std::fabs(event->x - s.storedClick.x) < static_cast<float>(s.doubleClickBox[0]) &&
        std::fabs(event->y - s.storedClick.y) < static_cast<float>(s.doubleClickBox[1])) {
        event->type = kPointerDoubleClick;
        // Emptied so that a third quick press starts a new pair instead of making a second double
        // click.
        s.storedClick = PointerEvent{};
        s.storedClickTime = 0.0;
        return;
    }
    s.storedClick = *event;
    s.storedClickTime = now;
}

bool TranslatePointer(uint32_t message, uintptr_t wParam, intptr_t lParam, PointerEvent* out) {
    *out = PointerEvent{};
    switch (message) {
        case kWmMouseMove:
            break;
        case kWmLButtonDown:
        case kWmRButtonDown:
        case kWmMButtonDown:
            // The modifier bits begin at 0x4, clear of the pressed and released bits, so one value
            // holds both: a press with left ctrl is 0x1 | 0x8 = 9.
            out->buttons[ButtonOf(message)] = kButtonPressed | ModifierBits();
            break;
        case kWmLButtonUp:
        case kWmRButtonUp:
        case kWmMButtonUp:
            out->buttons[ButtonOf(message)] = kButtonReleased;
            break;
        case kWmMouseWheel:
            out->type = static_cast<int32_t>(message);
            // With 3 lines per notch, a high word of 240 gives 240 / 120 * 3 = 6 lines.
            out->wheel = static_cast<float>(HighWord(wParam)) / static_cast<float>(kWheelDelta) *
                         static_cast<float>(g_pointerState.wheelLines);
            // Leaves before the position is read: a wheel message carries screen coordinates,
            // unlike the other mouse messages, and Track supplies the position later.
            return true;
        default:
            return false;
    }
    out->x = static_cast<float>(LowWord(static_cast<uintptr_t>(lParam)));
    out->y = static_cast<float>(HighWord(static_cast<uintptr_t>(lParam)));
    out->type = static_cast<int32_t>(message);
    // Needs position and type filled in, since it compares the place and may store the whole
    // event.
    if (message == kWmLButtonDown) CheckDoubleClick(out);
    return true;
}

bool InsideWindow(const PointerEvent& event) {
    Rect rect;
    if (!GetWindowRect(InputHost().Window(), &rect)) return false;
    return event.x >= 0.0f && event.x <= static_cast<float>(rect.Width()) && event.y >= 0.0f &&
           event.y <= static_cast<float>(rect.Height());
}

// A move to the cursor's place when it moved since the last pointer event.
void AddSyntheticMove() {
    Point cursor;
    Rect rect;
    if (!GetCursorPos(&cursor) || !GetWindowRect(InputHost().Window(), &rect)) return;
    const float x = static_cast<float>(cursor.x - rect.left);
    const float y = static_cast<float>(cursor.y - rect.top);
    const InputQueues& q = g_inputQueues;
    // A queued event is newer than the folded state, which has yet to take it in, so it is the one
    // to compare with.
    const PointerEvent& last =
        q.pointerWrite > 0 ? q.pointers[q.pointerWrite - 1] : g_pointerState.current;
    if (x == last.x && y == last.y) return;
    PointerEvent move;
    move.x = x;
    move.y = y;
    move.type = kWmMouseMove;
    g_inputQueues.PushPointer(move);
}

}  // namespace

bool InputQueues::PushKey(const KeyEvent& event) {
    // Slots already read still count as used until CompactInputQueues or Clear lowers the write
    // position.
    if (keyWrite >= kInputQueueSize) return false;
    keys[keyWrite++] = event;
    return true;
}

bool InputQueues::PushPointer(const PointerEvent& event) {
    if (pointerWrite >= kInputQueueSize) return false;
    pointers[pointerWrite++] = event;
    return true;
}

// ---------------------------------------------------------------------------
// Pointer state

PointerState::PointerState() {
    ReadSystemSettings();
}

PointerState::~PointerState() {
    std::free(pointers);
}

void PointerState::ReadSystemSettings() {
    wheelLines = static_cast<int32_t>(GetWheelScrollLines());
    doubleClickTime = GetDoubleClickTime() * kSecondsPerTick;
    doubleClickBox[0] = GetSystemMetrics(kSmCxDoubleClick);
    doubleClickBox[1] = GetSystemMetrics(kSmCyDoubleClick);
}

// Grows the array to exactly index + 1 and clears the new slots: with a count of 1, index 4 makes
// five slots and clears 1 to 4. Growth may move the array, so a returned reference must not be
// kept across another call.
PointerPosition& PointerState::Entry(int32_t index) {
    if (index >= pointerCount) {
        auto* grown = static_cast<PointerPosition*>(
            std::realloc(pointers, sizeof(PointerPosition) * static_cast<size_t>(index + 1)));
        // Out of memory: the position goes nowhere.
        static PointerPosition spare;
        // A failed realloc leaves the old block in place, so the member is replaced only after
        // this check.
        if (grown == nullptr) return spare;
        pointers = grown;
        for (int32_t i = pointerCount; i <= index; ++i) pointers[i] = PointerPosition{};
        pointerCount = index + 1;
    }
    return pointers[index];
}

// Pointers other than 0 update just their own slot; pointer 0 also drives the current event, the
// held buttons and the travel.
void PointerState::Track(PointerEvent& event) {
    if (event.pointer < 0) return;
    if (event.pointer != 0) {
        PointerPosition& p = Entry(event.pointer);
        p = PointerPosition{event.x, event.y, 1};
        return;
    }
    PointerPosition& entry = Entry(0);
    if (event.type == static_cast<int32_t>(kWmMouseWheel) && entry.valid) {
        event.x = entry.x;
        event.y = entry.y;
    }
    const float x = event.x;
    const float y = event.y;
    if (entry.valid) {
        // Adds up the path length, not the distance from a start. Moves of (3, 4) add 5 each: four
        // reach 20, which is not beyond the limit, and the fifth ends key navigation. The first
        // position adds nothing, having no predecessor.
        travel += std::hypot(x - entry.x, y - entry.y);
        if (travel > kKeyNavigationTravel) {
            keyNavigation = 0;
            travel = 0.0f;
        }
    }
    entry = PointerPosition{x, y, 1};
    current.x = x;
    current.y = y;
    current.wheel = event.wheel;
    current.type = event.type;
    for (int32_t b = 0; b < 3; ++b) {
        current.buttons[b] = event.buttons[b];
        // With neither bit set the held state stays, so a button remains held through moves until
        // its release arrives.
        if (event.buttons[b] & 1)
            held[b] = 1;
        else if (event.buttons[b] & 2)
            held[b] = 0;
    }
}

void PointerState::ClearButtons() {
    current.wheel = 0.0f;
    for (int32_t& b : current.buttons) b = 0;
}

// ---------------------------------------------------------------------------
// Translation and dispatch

void TranslateWindowInput(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (!InputHost().FirstFrameShown()) return;
    PointerEvent pointer;
    if (TranslatePointer(message, wParam, lParam, &pointer)) {
        if (message == kWmLButtonDown) {
            if (!InsideWindow(pointer)) return;
            g_inputQueues.PushPointer(pointer);
            // Capture keeps moves and the release coming to this window after the cursor has left
            // it.
            SetCapture(InputHost().Window());
            return;
        }
        g_inputQueues.PushPointer(pointer);
        return;
    }
    KeyEvent key;
    if (TranslateKey(message, wParam, lParam, &key)) g_inputQueues.PushKey(key);
}

// Each event goes to the mode current when it is taken: a handler that
// switches modes hands the rest of the frame's events to the new one.
void DispatchKeyInput() {
    KeyboardDevice& keyboard = g_inputSystem.keyboard;
    InputQueues& q = g_inputQueues;
    if (keyboard.Acquired()) {
        while (keyboard.read < keyboard.write) {
            const DeviceKeyEvent event = keyboard.events[keyboard.read++];
            if (InputMode* mode = InputMode::Current()) mode->OnDeviceKey(event);
        }
        // The device had these keys: their window messages are spent, not
        // kept for the frame after its release.
        q.keyRead = q.keyWrite;
        return;
    }
    while (q.keyRead < q.keyWrite) {
        KeyEvent copy = q.keys[q.keyRead++];
        InputMode* mode = InputMode::Current();
        // Without a current mode the event is still used up.
        if (mode == nullptr) continue;
        mode->OnKeyMessage(copy);
        // Events behind this one stay queued, and CompactInputQueues moves them to the front for
        // the next frame.
        if (copy.stop) break;
    }
}

void DispatchPointerInput() {
    InputQueues& q = g_inputQueues;
    if (g_inputSystem.mouse.Reclaim()) {
        MouseMotion motion;
        g_inputSystem.mouse.ReadMotion(&motion);
        if (InputMode* mode = InputMode::Current()) mode->OnMouseMotion(motion);
        // Clicks made while the device had the mouse are not replayed after
        // its release.
        q.pointerRead = q.pointerWrite;
        return;
    }
    PointerState& state = g_pointerState;
    state.interfaceByte = 0;
    if (InputHost().Active()) AddSyntheticMove();
    // The mode that got the last event, and whether that was a move.
    const InputMode* lastReceiver = nullptr;
    bool lastWasMove = false;
    while (q.pointerRead < q.pointerWrite) {
        PointerEvent event = q.pointers[q.pointerRead++];
        // Runs even when no mode will get the event, so position and held buttons do not fall
        // behind.
        state.Track(event);
        InputMode* mode = InputMode::Current();
        if (mode != nullptr && !InputHost().PointerHeld()) {
            lastReceiver = mode;
            lastWasMove = event.type == static_cast<int32_t>(kWmMouseMove);
            mode->OnPointer(event);
        }
        // Wheel and button changes last for one event; the held array keeps the lasting button
        // state.
        state.ClearButtons();
    }
    InputMode* mode = InputMode::Current();
    // An idle event of type 0 is sent unless this mode has just received a move as the last
    // delivered event. A frame that ends in a click, brings no events or switches modes in its
    // last handler therefore still gives the current mode a plain position.
    if (mode != nullptr && (mode != lastReceiver || !lastWasMove)) {
        PointerEvent idle;
        idle.x = state.current.x;
        idle.y = state.current.y;
        mode->OnPointer(idle);
    }
}

void CompactInputQueues() {
    InputQueues& q = g_inputQueues;
    const int32_t keysLeft = q.keyWrite - q.keyRead;
    // Copying upward from index 0 suits the overlap, as the target never lies past the source.
    // With read at 3 and write at 5, entries 3 and 4 move to 0 and 1, and write becomes 2.
    for (int32_t i = 0; i < keysLeft; ++i) q.keys[i] = q.keys[q.keyRead + i];
    q.keyWrite = keysLeft;
    q.keyRead = 0;
    const int32_t pointersLeft = q.pointerWrite - q.pointerRead;
    for (int32_t i = 0; i < pointersLeft; ++i) q.pointers[i] = q.pointers[q.pointerRead + i];
    q.pointerWrite = pointersLeft;
    q.pointerRead = 0;
    KeyboardDevice& keyboard = g_inputSystem.keyboard;
    const int32_t eventsLeft = keyboard.write - keyboard.read;
    // Device events are left over when the keyboard was not acquired at dispatch; they are kept in
    // the same way.
    for (int32_t i = 0; i < eventsLeft; ++i)
        keyboard.events[i] = keyboard.events[keyboard.read + i];
    keyboard.write = eventsLeft;
    keyboard.read = 0;
}

}  // namespace shell
