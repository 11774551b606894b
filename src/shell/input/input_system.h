// The raw input devices: the keyboard and the mouse, read buffered while an
// input mode wants them and the application is active, and up to four
// gamepads. A device is acquired exactly when it is wanted and enabled.
// While the keyboard is acquired the accessibility hot keys are off, so
// tapping Shift in play opens no dialog.
#pragma once

#include <cstdint>

#include "platform/input/input.h"
#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace shell {

class InputSystem;

// One event of the keyboard device's queue, or a mouse button event in the
// same form (code 256 + button).
struct DeviceKeyEvent {
    int32_t code;
    int32_t flags;
};
constexpr int32_t kDeviceKeyPressed = 0x1;
constexpr int32_t kDeviceKeyAlt = 0x10;
constexpr int32_t kMouseButtonCodeBase = 256;
constexpr int32_t kMouseWheelCode = 264;

constexpr int32_t kKeyboardQueueSize = 128;

// Relative mouse motion of a frame.
struct MouseMotion {
    float x = 0.0f;
    float y = 0.0f;
    float wheel = 0.0f;
    uint8_t valid = 0;
};

// One gamepad read in XInput's words.
struct PadReading {
    uint16_t buttons = 0;
    uint8_t leftTrigger = 0;
    uint8_t rightTrigger = 0;
    int16_t thumbLX = 0;
    int16_t thumbLY = 0;
    int16_t thumbRX = 0;
    int16_t thumbRY = 0;
    int32_t pad = 0;
};

class KeyboardDevice {
public:
    explicit KeyboardDevice(InputSystem* owner) : owner_(owner) {}
    ~KeyboardDevice();

    void SetWanted(bool on);
    void SetActive(bool on);
    // Drains the device's buffer into the event queue; a device that is
    // wanted and enabled but was lost is acquired again first.
    void PollEvents();
    // Zeroes the key state and the Alt mask, then reads the held keys.
    void ClearState();
    // Empties the event queue.
    void ResetQueue() { write = read = 0; }
    bool Acquired() const { return acquired_; }
    // Unacquires the device and gives back the user's hot keys; the wanted
    // state stays.
    void Release();

    uint8_t wanted = 0;
    uint8_t enabled = 1;
    WString keyNames[platform::kKeyboardKeyCount];
    platform::StickyKeys savedSticky;
    platform::ToggleKeys savedToggle;
    platform::FilterKeys savedFilter;
    uint8_t keyState[platform::kKeyboardKeyCount] = {};
    uint8_t altMask = 0;
    DeviceKeyEvent events[kKeyboardQueueSize] = {};
    int32_t write = 0;
    int32_t read = 0;

private:
    void Update();
    // Turns the hot keys off unless they are off already, then acquires;
    // `retryLost` retries while the device answers that input was lost.
    void Acquire(bool retryLost);
    // Re-acquires after a failed read; false when the device stays lost.
    bool Reacquire();
    // False when the reading ends for this frame.
    bool ReadOne();

    InputSystem* owner_;
    bool acquired_ = false;
    // The saved settings were replaced by ones without hot keys; they stay
    // so while the device is wanted, acquired or lost, until the release.
    bool hotKeysOff_ = false;
};

class MouseDevice {
public:
    explicit MouseDevice(InputSystem* owner) : owner_(owner) {}

    void SetCapture(bool on, bool showCursor);
    void SetActive(bool on);
    bool ReadButtonEvent(DeviceKeyEvent* event);
    bool ReadMotion(MouseMotion* motion);
    void ClearState();
    void Release();
    bool Acquired() const { return acquired_; }
    // Acquires again a device that is wanted and enabled but was lost on an
    // earlier frame; whether the device is acquired. The frame's motion read
    // goes through it.
    bool Reclaim();

    uint8_t wanted = 0;
    uint8_t enabled = 1;
    uint8_t buttons[platform::kMouseButtonCount] = {};
    uint8_t cursorShown = 1;

private:
    void Update();
    void Acquire(bool retryLost);
    bool Reacquire();

    InputSystem* owner_;
    bool acquired_ = false;
};

class InputSystem {
public:
    InputSystem() : mouse(this), keyboard(this) {}

    // Once at start-up: finds the pad library and builds the key names.
    void Start();
    void BuildKeyNames();
    // The first connected pad of the mask (0: all four); false when none.
    bool ReadPad(PadReading* state, uint32_t padMask);
    void SetDirectInput(bool on);
    // Before a device is acquired: pads enabled, the device layer ready.
    void PrepareDevices();

    // Puts the system cursor at the main window's centre when it lies outside.
    void RecentreCursor();
    // ShowCursor only on a change of the stored state.
    void SetCursorShown(bool on);

    bool padLibrary = false;
    bool padsEnabled = false;
    MouseDevice mouse;
    KeyboardDevice keyboard;
};

extern InputSystem g_inputSystem;

// Retries of an acquisition that answers "input lost" before a read gives up.
constexpr int32_t kInputLostRetries = 8;

// Registers the "location" module's accelerometer stand-ins with the
// script shell; the natives land with the script registration.
void RegisterInputScriptFunctions();

}  // namespace shell
