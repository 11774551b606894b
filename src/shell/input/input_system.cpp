/*
 * Reads the keyboard and mouse through the platform's buffered devices and polls gamepads by
 * state. Each device keeps what the input mode wants apart from whether the application is active,
 * and its Update turns the two into an acquire or a release. Keyboard items pass through ReadOne
 * into a queue, while mouse buttons are handed out one at a time and motion is read separately. A
 * failed read tries to acquire the device again and ends that read; a device that stays lost is
 * tried again by PollEvents or Reclaim. Both devices call back into the owning InputSystem for
 * pads and cursor.
 */
#include "shell/input/input_system.h"

#include "platform/desktop/desktop.h"
#include "shell/input/input_host.h"

namespace shell {

using namespace platform;

InputSystem g_inputSystem;

namespace {

constexpr uint32_t kHotKeyBits = kAccessHotKeyActive | kAccessConfirmHotKey;
constexpr uint32_t kItemPressed = 0x80;
constexpr int32_t kAltLeft = 0x1;
constexpr int32_t kAltRight = 0x2;

template <typename Setting>
Setting WithoutHotKey(const Setting& saved) {
    // Only a feature that is switched off loses its hot key and the confirmation. A user who has
    // Sticky Keys on gets the saved flags back unchanged.
    Setting s = saved;
    if ((s.flags & kAccessOn) == 0) s.flags &= ~kHotKeyBits;
    return s;
}

// Acquires again while the device answers that input was lost, a bounded
// number of times.
bool AcquireAgain(InputDevice device) {
    // Only the "input lost" answer is worth another try; any other failure ends the loop at once.
    for (int32_t i = 0; i < kInputLostRetries; ++i) {
        const int32_t result = AcquireInputDevice(device);
        if (result == kInputOk) return true;
        if (result != kInputLost) return false;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keyboard

KeyboardDevice::~KeyboardDevice() {
    // The release also restores the user's accessibility settings, which would otherwise stay
    // changed after the device object is gone.
    Release();
}

void KeyboardDevice::SetWanted(bool on) {
    wanted = on ? 1 : 0;
    Update();
}

void KeyboardDevice::SetActive(bool on) {
    // The wanted state is left alone here, so a device dropped on deactivation comes back on
    // activation without the input mode asking again.
    if ((enabled != 0) == on) return;
    enabled = on ? 1 : 0;
    if (wanted) Update();
}

void KeyboardDevice::Update() {
    // Release runs even when nothing is acquired, because a lost device may still have settings to
    // restore. A device already held is left as it is.
    const bool want = wanted && enabled;
    if (want && !acquired_)
        Acquire(false);
    else if (!want)
        Release();
}

void KeyboardDevice::Acquire(bool retryLost) {
    // The user's settings are read only while ours are not in place, so a
    // device acquired again after a loss keeps the originals to give back.
    if (!hotKeysOff_) {
        GetAccessibilityKeys(&savedSticky, &savedToggle, &savedFilter);
        const StickyKeys sticky = WithoutHotKey(savedSticky);
        const ToggleKeys toggle = WithoutHotKey(savedToggle);
        const FilterKeys filter = WithoutHotKey(savedFilter);
        SetAccessibilityKeys(&sticky, &toggle, &filter);
        hotKeysOff_ = true;
    }
    owner_->PrepareDevices();
    acquired_ = retryLost ? AcquireAgain(InputDevice::Keyboard)
                          : AcquireInputDevice(InputDevice::Keyboard) == kInputOk;
    // This must follow the assignment of acquired_, since ClearState reads the held keys only from
    // an acquired device. ReadOne uses that snapshot to mask presses of keys that were already
    // down.
    ClearState();
}

void KeyboardDevice::Release() {
    if (acquired_) UnacquireInputDevice(InputDevice::Keyboard);
    acquired_ = false;
    // A device that was lost still turned the hot keys off.
    if (hotKeysOff_) {
        SetAccessibilityKeys(&savedSticky, &savedToggle, &savedFilter);
        hotKeysOff_ = false;
    }
}

void KeyboardDevice::ClearState() {
    for (uint8_t& k : keyState) k = 0;
    altMask = 0;
    if (acquired_) ReadKeyboardState(keyState);
}

bool KeyboardDevice::Reacquire() {
    acquired_ = AcquireAgain(InputDevice::Keyboard);
    return acquired_;
}

bool KeyboardDevice::ReadOne() {
    DeviceItem item;
    uint32_t taken = 0;
    // A failure ends this frame's reading even when the device is regained; the next PollEvents
    // carries on.
    if (ReadInputItem(InputDevice::Keyboard, &item, &taken) != kInputOk) {
        Reacquire();
        return false;
    }
    if (taken == 0) return false;
    // The mask keeps the code within 0 to 255, below the mouse codes that start at 256.
    const int32_t code = static_cast<int32_t>(item.offset & 0xFF);
    bool pressed = (item.data & kItemPressed) != 0;
    // A key held at acquisition reports no press until it is released.
    if (pressed && keyState[code] != 0)
        pressed = false;
    else if (!pressed)
        keyState[code] = 0;

    // A press masked above still goes on as an event, without the pressed flag.
    int32_t flags = pressed ? kDeviceKeyPressed : 0;
    if (code == static_cast<int32_t>(kDikLMenu) || code == static_cast<int32_t>(kDikRMenu)) {
        // Each Alt key has its own bit. With both held the mask is 3, and releasing the left one
        // leaves 2, so later keys still count as Alt combinations.
        const uint8_t bit = code == static_cast<int32_t>(kDikLMenu) ? kAltLeft : kAltRight;
        altMask = pressed ? (altMask | bit) : (altMask & ~bit);
    } else if (altMask != 0) {
        // Alt+Tab belongs to the desktop: it ends the reading, what follows waits.
        if (code == static_cast<int32_t>(kDikTab)) return false;
        flags |= kDeviceKeyAlt;
    }
    // A full queue still takes the event from the device: it is lost.
    if (write < kKeyboardQueueSize) events[write++] = DeviceKeyEvent{code, flags};
    return true;
}

void KeyboardDevice::PollEvents() {
    if (!wanted || !enabled) return;
    // A device lost on an earlier frame is acquired again; while it stays
    // lost, each frame tries once more and reads nothing.
    if (!acquired_) {
        Acquire(true);
        if (!acquired_) return;
    }
    // Stops at an empty buffer, a failed read or Alt+Tab.
    while (ReadOne()) {
    }
}

// ---------------------------------------------------------------------------
// Mouse

void MouseDevice::SetCapture(bool on, bool showCursor) {
    wanted = on ? 1 : 0;
    // The showCursor argument counts only when capture ends; starting a capture leaves the
    // cursor's visibility alone.
    if (!on) owner_->SetCursorShown(showCursor);
    Update();
}

void MouseDevice::SetActive(bool on) {
    if ((enabled != 0) == on) return;
    enabled = on ? 1 : 0;
    if (wanted) Update();
}

void MouseDevice::Update() {
    const bool want = wanted && enabled;
    if (want && !acquired_)
        Acquire(false);
    else if (!want)
        Release();
}

void MouseDevice::Acquire(bool retryLost) {
    // The cursor is brought back to the window before the device is taken, and only if it lies
    // outside.
    owner_->RecentreCursor();
    owner_->PrepareDevices();
    acquired_ = retryLost ? AcquireAgain(InputDevice::Mouse)
                          : AcquireInputDevice(InputDevice::Mouse) == kInputOk;
    ClearState();
}

bool MouseDevice::Reclaim() {
    if (wanted && enabled && !acquired_) Acquire(true);
    return acquired_;
}

void MouseDevice::Release() {
    if (acquired_) UnacquireInputDevice(InputDevice::Mouse);
    acquired_ = false;
}

void MouseDevice::ClearState() {
    for (uint8_t& b : buttons) b = 0;
}

bool MouseDevice::Reacquire() {
    acquired_ = AcquireAgain(InputDevice::Mouse);
    return acquired_;
}

bool MouseDevice::ReadButtonEvent(DeviceKeyEvent* event) {
    for (;;) {
        DeviceItem item;
        uint32_t taken = 0;
        if (ReadInputItem(InputDevice::Mouse, &item, &taken) != kInputOk) {
            Reacquire();
            return false;
        }
        if (taken == 0) return false;
        // Movement and wheel items share this buffer and are skipped, so the loop returns only for
        // a button change, an empty buffer or a failure. ReadMotion gets the movement from the
        // device state instead.
        if (item.offset < kMouseOffsetButton0 ||
            item.offset >= kMouseOffsetButton0 + static_cast<uint32_t>(kMouseButtonCount))
            continue;
        const int32_t button = static_cast<int32_t>(item.offset - kMouseOffsetButton0);
        const bool pressed = (item.data & kItemPressed) != 0;
        if (pressed)
            buttons[button] = 1;
        else
            buttons[button] = 0;
        // Offsets become codes in the keyboard's number space: the button at kMouseOffsetButton0 +
        // 2 is reported as 258.
        event->code = kMouseButtonCodeBase + button;
        event->flags = pressed ? kDeviceKeyPressed : 0;
        return true;
    }
}

bool MouseDevice::ReadMotion(MouseMotion* motion) {
    MouseReading reading;
    if (ReadMouseState(&reading) != kInputOk) {
        *motion = MouseMotion{};
        // The motion was reset above with valid at 0, so a failed read cannot leave an earlier
        // frame's movement in the caller's struct.
        Reacquire();
        return false;
    }
    motion->x = static_cast<float>(reading.x);
    motion->y = static_cast<float>(reading.y);
    motion->wheel = static_cast<float>(reading.wheel);
    motion->valid = 1;
    return true;
}

// ---------------------------------------------------------------------------
// The system

void InputSystem::Start() {
    // The library check comes first because PrepareDevices does nothing while padLibrary is false.
    padLibrary = PadLibraryPresent();
    PrepareDevices();
    BuildKeyNames();
}

void InputSystem::BuildKeyNames() {
    // The last table entry is never filled, and a code the platform has no name for keeps an empty
    // string.
    for (int32_t code = 0; code < kKeyboardKeyCount - 1; ++code) {
        char16_t name[64];
        if (KeyNameOf(static_cast<uint32_t>(code), name, 64))
            keyboard.keyNames[code] = WString::FromCString(name);
    }
}

void InputSystem::PrepareDevices() {
    // This runs on every acquisition as well as at start-up, so pads switched off through
    // SetDirectInput are switched on again when a device is next acquired.
    if (padLibrary) {
        EnablePads(true);
        padsEnabled = true;
    }
}

bool InputSystem::ReadPad(PadReading* state, uint32_t padMask) {
    if (!padLibrary) return false;
    for (int32_t pad = 0; pad < kMaxPads; ++pad) {
        // Bit n of the mask stands for pad n: a mask of 4 tries pad 2 alone.
        if (padMask != 0 && (padMask & (1u << pad)) == 0) continue;
        PadState s;
        // A non-zero answer means the pad could not be read, and the next one is tried. If none
        // answers, the caller's state is left untouched.
        if (GetPadState(static_cast<uint32_t>(pad), &s) != 0) continue;
        state->buttons = s.buttons;
        state->leftTrigger = s.leftTrigger;
        state->rightTrigger = s.rightTrigger;
        state->thumbLX = s.thumbLX;
        state->thumbLY = s.thumbLY;
        state->thumbRX = s.thumbRX;
        state->thumbRY = s.thumbRY;
        state->pad = pad;
        return true;
    }
    return false;
}

void InputSystem::SetDirectInput(bool on) {
    if (padLibrary) {
        EnablePads(on);
        padsEnabled = on;
    }
}

void InputSystem::RecentreCursor() {
    WindowHandle window = InputHost().Window();
    Rect rect;
    Point pointer;
    if (window == nullptr || !GetWindowRect(window, &rect) || !GetCursorPos(&pointer)) return;
    if (RectHolds(rect, pointer)) return;
    // Window coordinates are screen coordinates, so the corner is added: left 100 and width 800
    // give x = 500.
    SetCursorPos(rect.left + rect.Width() / 2, rect.top + rect.Height() / 2);
}

void InputSystem::SetCursorShown(bool on) {
    // The system's ShowCursor counts its calls rather than setting a state. Repeated calls in one
    // direction would need as many in the other, so only real changes get through.
    if ((mouse.cursorShown != 0) == on) return;
    mouse.cursorShown = on ? 1 : 0;
    ShowCursor(on);
}

void RegisterInputScriptFunctions() {
    // "location": AccelerometerVector gives (0, 0, 0), AccelerometerEnable
    // does nothing; registered with the script shell's native modules.
}

}  // namespace shell
