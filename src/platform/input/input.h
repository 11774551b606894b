// Keyboard, mouse and game pads as the engine reads them: two buffered
// devices that report keys in DirectInput keyboard codes (DIK) and mouse
// buttons and motion, and up to four pads in XInput's form.
//
// With a display the devices follow SDL2's keyboard, mouse and game
// controller events (the desktop layer's SDL2 backend pumps them). Without
// one, events come only from the injection calls below, which tests also
// use with either backend. A device buffers events only while it is
// acquired, up to kInputBufferSize of them; the held-key state is kept
// always. The pads answer while pad reading is enabled.
//
// Exclusive acquisition and the system's accessibility hot keys do not
// exist here: acquiring never takes the keyboard from other programs, and
// the accessibility settings are a record of this process that the calls
// read and write.
#pragma once

#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Keyboard codes (DirectInput's scan-code based numbering)

constexpr uint32_t kDikEscape = 0x01;
constexpr uint32_t kDik1 = 0x02;
constexpr uint32_t kDikBack = 0x0E;
constexpr uint32_t kDikTab = 0x0F;
constexpr uint32_t kDikQ = 0x10;
constexpr uint32_t kDikW = 0x11;
constexpr uint32_t kDikA = 0x1E;
constexpr uint32_t kDikReturn = 0x1C;
constexpr uint32_t kDikLControl = 0x1D;
constexpr uint32_t kDikLShift = 0x2A;
constexpr uint32_t kDikRShift = 0x36;
constexpr uint32_t kDikLMenu = 0x38;  // left Alt
constexpr uint32_t kDikSpace = 0x39;
constexpr uint32_t kDikF1 = 0x3B;
constexpr uint32_t kDikF4 = 0x3E;
constexpr uint32_t kDikRControl = 0x9D;
constexpr uint32_t kDikRMenu = 0xB8;  // right Alt
constexpr uint32_t kDikUp = 0xC8;
constexpr uint32_t kDikLeft = 0xCB;
constexpr uint32_t kDikRight = 0xCD;
constexpr uint32_t kDikDown = 0xD0;
constexpr int32_t kKeyboardKeyCount = 256;

// ---------------------------------------------------------------------------
// Devices

enum class InputDevice : uint8_t { Keyboard, Mouse };

constexpr int32_t kInputOk = 0;
constexpr int32_t kInputLost = static_cast<int32_t>(0x8007001Eu);
constexpr int32_t kInputNotAcquired = static_cast<int32_t>(0x8007000Cu);
constexpr uint32_t kInputBufferSize = 4096;

// Mouse item offsets (DIMOFS_*): the axes, then eight buttons.
constexpr uint32_t kMouseOffsetX = 0;
constexpr uint32_t kMouseOffsetY = 4;
constexpr uint32_t kMouseOffsetZ = 8;
constexpr uint32_t kMouseOffsetButton0 = 12;
constexpr int32_t kMouseButtonCount = 8;

// One buffered event: the key code or mouse offset, and the data (bit 7
// pressed for keys and buttons; the relative amount for axes).
struct DeviceItem {
    uint32_t offset = 0;
    uint32_t data = 0;
    uint32_t timeStamp = 0;  // GetTickCount when it happened
    uint32_t sequence = 0;
};

// Acquires the device (buffering starts); kInputOk or a failure.
int32_t AcquireInputDevice(InputDevice device);
void UnacquireInputDevice(InputDevice device);
bool InputDeviceAcquired(InputDevice device);
// Takes the oldest buffered item: kInputOk with *taken 0 or 1, or a failure
// (kInputNotAcquired, or kInputLost after the input was taken away).
int32_t ReadInputItem(InputDevice device, DeviceItem* out, uint32_t* taken);
// The held state of every keyboard key (0x80 held).
int32_t ReadKeyboardState(uint8_t (&state)[kKeyboardKeyCount]);

// Whether a key is held now, acquired or not (what the window messages'
// key-state queries answer).
bool KeyHeld(uint32_t code);

// Motion since the last read, and the buttons held (0x80).
struct MouseReading {
    int32_t x = 0;
    int32_t y = 0;
    int32_t wheel = 0;
    uint8_t buttons[kMouseButtonCount] = {};
};
int32_t ReadMouseState(MouseReading* out);

// The display name of a keyboard key, as a keyboard driver gives it; false
// for keys that have none.
bool KeyNameOf(uint32_t code, char16_t* out, int32_t capacity);

// ---------------------------------------------------------------------------
// Game pads (XInput's form)

constexpr int32_t kMaxPads = 4;
constexpr uint32_t kErrorDeviceNotConnected = 0x48F;

struct PadState {
    uint32_t packet = 0;
    uint16_t buttons = 0;
    uint8_t leftTrigger = 0;
    uint8_t rightTrigger = 0;
    int16_t thumbLX = 0;
    int16_t thumbLY = 0;
    int16_t thumbRX = 0;
    int16_t thumbRY = 0;
};

// The pad library is always there (as the system's XInput would be).
bool PadLibraryPresent();
// While disabled every pad reads as neutral.
void EnablePads(bool enable);
// 0 with the state, or kErrorDeviceNotConnected.
uint32_t GetPadState(uint32_t index, PadState* out);

// ---------------------------------------------------------------------------
// Accessibility hot keys (a record of this process)

constexpr uint32_t kAccessOn = 0x1;
constexpr uint32_t kAccessHotKeyActive = 0x4;
constexpr uint32_t kAccessConfirmHotKey = 0x8;

struct StickyKeys {
    uint32_t size = 8;
    uint32_t flags = 0;
};
struct ToggleKeys {
    uint32_t size = 8;
    uint32_t flags = 0;
};
struct FilterKeys {
    uint32_t size = 24;
    uint32_t flags = 0;
    uint32_t waitMs = 0;
    uint32_t delayMs = 0;
    uint32_t repeatMs = 0;
    uint32_t bounceMs = 0;
};
void GetAccessibilityKeys(StickyKeys* sticky, ToggleKeys* toggle, FilterKeys* filter);
void SetAccessibilityKeys(const StickyKeys* sticky, const ToggleKeys* toggle,
                          const FilterKeys* filter);

// ---------------------------------------------------------------------------
// Injection (headless runs and tests)

void InjectKey(uint32_t code, bool pressed);
void InjectMouseButton(int32_t button, bool pressed);
void InjectMouseMotion(int32_t dx, int32_t dy, int32_t wheel);
// Null disconnects the pad.
void SetInjectedPad(int32_t index, const PadState* state);
// The next read of the device fails with this result, then `count` - 1 more
// acquisitions answer it too (kInputLost tests the re-acquire path).
void InjectInputFailure(InputDevice device, int32_t result, int32_t count);
// Back to the state at process start (tests).
void ResetInputDevices();

}  // namespace platform
