// Window messages turned into fixed-size input events: two queues that the
// window procedure fills and the frame's dispatch empties into the current
// input mode, and the pointer state folded from the pointer events on the
// way (position, buttons held, double clicks, wheel lines, the pointers'
// last positions, and whether the pointer or the keys were used last).
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

// A key message.
struct KeyEvent {
    int32_t message = 0;     // 256 down, 257 up, 258 character, 260/261 system down/up
    int32_t virtualKey = 0;  // 0 for a character
    int32_t lParam = 0;
    int32_t character = 0;
    uint32_t flags = 0;
    uint8_t stop = 0;  // set by a handler: the key dispatch ends for this frame
};

constexpr uint32_t kKeyFlagDown = 0x1;
constexpr uint32_t kKeyFlagUp = 0x2;
constexpr uint32_t kKeyFlagShift = 0x4;
constexpr uint32_t kKeyFlagCtrl = 0x8;
constexpr uint32_t kKeyFlagAlt = 0x10;
constexpr uint32_t kKeyFlagRepeat = 0x80;

// A pointer message.
struct PointerEvent {
    float x = 0.0f;
    float y = 0.0f;
    float wheel = 0.0f;
    int32_t buttons[3] = {};  // left, right, middle
    int32_t type = 0;         // the message; 0 for the frame's idle event
    int32_t pointer = 0;      // 0 for the mouse
};

constexpr int32_t kButtonReleased = 2;
constexpr int32_t kButtonPressed = 1;
constexpr int32_t kModLeftShift = 0x4;
constexpr int32_t kModLeftCtrl = 0x8;
constexpr int32_t kModAlt = 0x10;
constexpr int32_t kModRightShift = 0x20;
constexpr int32_t kModRightCtrl = 0x40;
constexpr int32_t kPointerDoubleClick = 515;

constexpr int32_t kInputQueueSize = 128;

struct InputQueues {
    KeyEvent keys[kInputQueueSize];
    PointerEvent pointers[kInputQueueSize];
    int32_t keyWrite = 0;
    int32_t keyRead = 0;
    int32_t pointerWrite = 0;
    int32_t pointerRead = 0;

    // A full queue drops the event.
    bool PushKey(const KeyEvent& event);
    bool PushPointer(const PointerEvent& event);
    // Zeroes both queues' positions.
    void Clear() { keyWrite = keyRead = pointerWrite = pointerRead = 0; }
};

extern InputQueues g_inputQueues;

struct PointerPosition {
    float x = 0.0f;
    float y = 0.0f;
    int32_t valid = 0;
};

// Lines per wheel notch, double-click time and box before the system's
// settings are read.
constexpr int32_t kDefaultWheelLines = 3;
constexpr double kDefaultDoubleClickTime = 0.3;
constexpr int32_t kDefaultDoubleClickBox = 4;
// Travel beyond this ends key navigation.
constexpr float kKeyNavigationTravel = 20.0f;
constexpr int32_t kWheelDelta = 120;

class PointerState {
public:
    PointerState();
    ~PointerState();
    PointerState(const PointerState&) = delete;
    PointerState& operator=(const PointerState&) = delete;

    // Reads the system's wheel and double-click settings.
    void ReadSystemSettings();
    // A wheel event takes the mouse's last position.
    void Track(PointerEvent& event);
    // Clears the current event's wheel and button states.
    void ClearButtons();

    PointerEvent current;
    float travel = 0.0f;
    uint8_t keyNavigation = 0;
    uint8_t interfaceByte = 0;
    uint8_t held[3] = {};
    int32_t wheelLines = kDefaultWheelLines;
    double doubleClickTime = kDefaultDoubleClickTime;
    int32_t doubleClickBox[2] = {kDefaultDoubleClickBox, kDefaultDoubleClickBox};
    PointerEvent storedClick;
    double storedClickTime = 0.0;
    int32_t pointerCount = 0;
    PointerPosition* pointers = nullptr;

private:
    PointerPosition& Entry(int32_t index);
};

extern PointerState g_pointerState;

// Turns a window message into a queued input event (nothing before the
// first frame has been shown).
void TranslateWindowInput(uint32_t message, uintptr_t wParam, intptr_t lParam);
// Once per frame: key events to the current input mode.
void DispatchKeyInput();
// Once per frame: pointer events (or the relative motion) to the current mode.
void DispatchPointerInput();
// Drops the entries the dispatch consumed.
void CompactInputQueues();

}  // namespace shell
