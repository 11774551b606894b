// The SDL2 feed: while the desktop runs on SDL2 an event watch sees every
// keyboard, mouse and game-controller event as the desktop's pump takes it
// from the system, and hands it to the devices in their own codes.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <atomic>

#include "platform/desktop/desktop.h"
#include "platform/input/input.h"
#include "platform/input/input_internal.h"

namespace platform::input_internal {

namespace {

// Translates SDL2 input into device codes along two paths. Keys, mouse buttons, motion and the
// wheel are pushed by Watch as the events arrive, while controller buttons and axes are polled by
// PumpPads, with Watch only opening and closing controllers. StartSdlFeed has to succeed in
// starting once before either path delivers anything. Both paths end in the event functions of
// input_devices.cpp, which take the state lock themselves.
std::atomic<bool> g_started{false};
// The slot index is the pad index that GetPadState answers for; null marks a free slot.
SDL_GameController* g_controllers[kMaxPads] = {};

struct ScancodeDik {
    int32_t scancode;
    uint8_t dik;
};

// Every code here also has an entry in the name table of key_names.cpp, so a key added here needs
// a name there to be displayable. No key may map to 0, which DikOfScancode returns for a key
// without a code.
constexpr ScancodeDik kScancodeDik[] = {
    {SDL_SCANCODE_ESCAPE, 0x01},
    {SDL_SCANCODE_1, 0x02},
    {SDL_SCANCODE_2, 0x03},
    {SDL_SCANCODE_3, 0x04},
    {SDL_SCANCODE_4, 0x05},
    {SDL_SCANCODE_5, 0x06},
    {SDL_SCANCODE_6, 0x07},
    {SDL_SCANCODE_7, 0x08},
    {SDL_SCANCODE_8, 0x09},
    {SDL_SCANCODE_9, 0x0A},
    {SDL_SCANCODE_0, 0x0B},
    {SDL_SCANCODE_MINUS, 0x0C},
    {SDL_SCANCODE_EQUALS, 0x0D},
    {SDL_SCANCODE_BACKSPACE, 0x0E},
    {SDL_SCANCODE_TAB, 0x0F},
    {SDL_SCANCODE_Q, 0x10},
    {SDL_SCANCODE_W, 0x11},
    {SDL_SCANCODE_E, 0x12},
    {SDL_SCANCODE_R, 0x13},
    {SDL_SCANCODE_T, 0x14},
    {SDL_SCANCODE_Y, 0x15},
    {SDL_SCANCODE_U, 0x16},
    {SDL_SCANCODE_I, 0x17},
    {SDL_SCANCODE_O, 0x18},
    {SDL_SCANCODE_P, 0x19},
    {SDL_SCANCODE_LEFTBRACKET, 0x1A},
    {SDL_SCANCODE_RIGHTBRACKET, 0x1B},
    {SDL_SCANCODE_RETURN, 0x1C},
    {SDL_SCANCODE_LCTRL, 0x1D},
    {SDL_SCANCODE_A, 0x1E},
    {SDL_SCANCODE_S, 0x1F},
    {SDL_SCANCODE_D, 0x20},
    {SDL_SCANCODE_F, 0x21},
    {SDL_SCANCODE_G, 0x22},
    {SDL_SCANCODE_H, 0x23},
    {SDL_SCANCODE_J, 0x24},
    {SDL_SCANCODE_K, 0x25},
    {SDL_SCANCODE_L, 0x26},
    {SDL_SCANCODE_SEMICOLON, 0x27},
    {SDL_SCANCODE_APOSTROPHE, 0x28},
    {SDL_SCANCODE_GRAVE, 0x29},
    {SDL_SCANCODE_LSHIFT, 0x2A},
    {SDL_SCANCODE_BACKSLASH, 0x2B},
    {SDL_SCANCODE_Z, 0x2C},
    {SDL_SCANCODE_X, 0x2D},
    {SDL_SCANCODE_C, 0x2E},
    {SDL_SCANCODE_V, 0x2F},
    {SDL_SCANCODE_B, 0x30},
    {SDL_SCANCODE_N, 0x31},
    {SDL_SCANCODE_M, 0x32},
    {SDL_SCANCODE_COMMA, 0x33},
    {SDL_SCANCODE_PERIOD, 0x34},
    {SDL_SCANCODE_SLASH, 0x35},
    {SDL_SCANCODE_RSHIFT, 0x36},
    {SDL_SCANCODE_KP_MULTIPLY, 0x37},
    {SDL_SCANCODE_LALT, 0x38},
    {SDL_SCANCODE_SPACE, 0x39},
    {SDL_SCANCODE_CAPSLOCK, 0x3A},
    {SDL_SCANCODE_F1, 0x3B},
    {SDL_SCANCODE_F2, 0x3C},
    {SDL_SCANCODE_F3, 0x3D},
    {SDL_SCANCODE_F4, 0x3E},
    {SDL_SCANCODE_F5, 0x3F},
    {SDL_SCANCODE_F6, 0x40},
    {SDL_SCANCODE_F7, 0x41},
    {SDL_SCANCODE_F8, 0x42},
    {SDL_SCANCODE_F9, 0x43},
    {SDL_SCANCODE_F10, 0x44},
    {SDL_SCANCODE_NUMLOCKCLEAR, 0x45},
    {SDL_SCANCODE_SCROLLLOCK, 0x46},
    {SDL_SCANCODE_KP_7, 0x47},
    {SDL_SCANCODE_KP_8, 0x48},
    {SDL_SCANCODE_KP_9, 0x49},
    {SDL_SCANCODE_KP_MINUS, 0x4A},
    {SDL_SCANCODE_KP_4, 0x4B},
    {SDL_SCANCODE_KP_5, 0x4C},
    {SDL_SCANCODE_KP_6, 0x4D},
    {SDL_SCANCODE_KP_PLUS, 0x4E},
    {SDL_SCANCODE_KP_1, 0x4F},
    {SDL_SCANCODE_KP_2, 0x50},
    {SDL_SCANCODE_KP_3, 0x51},
    {SDL_SCANCODE_KP_0, 0x52},
    {SDL_SCANCODE_KP_PERIOD, 0x53},
    {SDL_SCANCODE_NONUSBACKSLASH, 0x56},
    {SDL_SCANCODE_F11, 0x57},
    {SDL_SCANCODE_F12, 0x58},
    {SDL_SCANCODE_KP_ENTER, 0x9C},
    {SDL_SCANCODE_RCTRL, 0x9D},
    {SDL_SCANCODE_KP_DIVIDE, 0xB5},
    {SDL_SCANCODE_PRINTSCREEN, 0xB7},
    {SDL_SCANCODE_RALT, 0xB8},
    {SDL_SCANCODE_PAUSE, 0xC5},
    {SDL_SCANCODE_HOME, 0xC7},
    {SDL_SCANCODE_UP, 0xC8},
    {SDL_SCANCODE_PAGEUP, 0xC9},
    {SDL_SCANCODE_LEFT, 0xCB},
    {SDL_SCANCODE_RIGHT, 0xCD},
    {SDL_SCANCODE_END, 0xCF},
    {SDL_SCANCODE_DOWN, 0xD0},
    {SDL_SCANCODE_PAGEDOWN, 0xD1},
    {SDL_SCANCODE_INSERT, 0xD2},
    {SDL_SCANCODE_DELETE, 0xD3},
    {SDL_SCANCODE_LGUI, 0xDB},
    {SDL_SCANCODE_RGUI, 0xDC},
    {SDL_SCANCODE_APPLICATION, 0xDD},
};

// Buttons of SDL's controller in XInput's bits.
constexpr struct {
    SDL_GameControllerButton button;
    // The bits are ORed together: Start and A held at once give 0x0010 | 0x1000 = 0x1010.
    uint16_t bit;
} kPadButtons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x0001},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x0002},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0004},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0008},
    {SDL_CONTROLLER_BUTTON_START, 0x0010},
    {SDL_CONTROLLER_BUTTON_BACK, 0x0020},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0040},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x0080},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0100},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0200},
    {SDL_CONTROLLER_BUTTON_A, 0x1000},
    {SDL_CONTROLLER_BUTTON_B, 0x2000},
    {SDL_CONTROLLER_BUTTON_X, 0x4000},
    {SDL_CONTROLLER_BUTTON_Y, 0x8000},
};

// The order differs from SDL's, which numbers the middle button 2 and the right one 3; here right
// is 1 and middle is 2. Any other button gives -1, and Watch drops it.
int32_t MouseButtonOf(uint8_t sdlButton) {
    switch (sdlButton) {
        case SDL_BUTTON_LEFT:
            return 0;
        case SDL_BUTTON_RIGHT:
            return 1;
        case SDL_BUTTON_MIDDLE:
            return 2;
        case SDL_BUTTON_X1:
            return 3;
        case SDL_BUTTON_X2:
            return 4;
        default:
            return -1;
    }
}

// XInput's sticks grow upwards; SDL's y axes grow downwards.
int16_t Flip(int16_t v) {
    // -32768 has no positive counterpart in 16 bits, since 32768 would wrap back to -32768 and
    // leave the stick pointing the wrong way; it becomes 32767 instead.
    return static_cast<int16_t>(v == -32768 ? 32767 : -v);
}

// Takes the lowest free slot, so a controller plugged in after pad 1 was removed becomes pad 1.
// With all four slots taken the controller is ignored.
void OpenController(int32_t deviceIndex) {
    if (!SDL_IsGameController(deviceIndex)) return;
    for (int32_t i = 0; i < kMaxPads; ++i) {
        if (g_controllers[i] != nullptr) continue;
        // A failed open returns null, which leaves the slot free for the next controller.
        g_controllers[i] = SDL_GameControllerOpen(deviceIndex);
        return;
    }
}

// Takes SDL's instance id, which stays with a controller while it is attached, and not the device
// index that OpenController takes.
void CloseController(SDL_JoystickID id) {
    for (int32_t i = 0; i < kMaxPads; ++i) {
        SDL_GameController* c = g_controllers[i];
        if (c == nullptr || SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)) != id)
            continue;
        SDL_GameControllerClose(c);
        g_controllers[i] = nullptr;
        // Marks the pad as disconnected at once; PumpPads skips empty slots and would leave the
        // last state standing.
        PadEvent(i, nullptr);
    }
}

// SDL ignores the result of an event watch, so returning 0 does not keep the event from the
// desktop's pump.
int Watch(void*, SDL_Event* event) {
    switch (event->type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            if (event->key.repeat != 0) break;  // the device reports transitions only
            const uint32_t code = DikOfScancode(event->key.keysym.scancode);
            if (code != 0) KeyEvent(code, event->type == SDL_KEYDOWN);
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const int32_t button = MouseButtonOf(event->button.button);
            if (button >= 0) MouseButtonEvent(button, event->type == SDL_MOUSEBUTTONDOWN);
            break;
        }
        case SDL_MOUSEMOTION:
            MouseMotionEvent(event->motion.xrel, event->motion.yrel, 0);
            break;
        case SDL_MOUSEWHEEL:
            // SDL counts wheel steps while the devices count 120 a step: y = 1 becomes 120 and y =
            // -2 becomes -240.
            MouseMotionEvent(0, 0, event->wheel.y * 120);
            break;
        case SDL_CONTROLLERDEVICEADDED:
            // For an added controller `which` is a device index; for a removed one it is the
            // instance id.
            OpenController(event->cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            CloseController(event->cdevice.which);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

uint32_t DikOfScancode(int32_t scancode) {
    for (const ScancodeDik& m : kScancodeDik)
        if (m.scancode == scancode) return m.dik;
    return 0;
}

void StartSdlFeed() {
    // With another backend the flag stays false, so a later call checks again.
    if (g_started.load() || CurrentDesktopBackend() != DesktopBackend::Sdl) return;
    // Of several threads that get past the first check, only the one that flips the flag goes on,
    // so the watch is added once.
    if (g_started.exchange(true)) return;
    // Pads are optional: without the subsystem only the keyboard and mouse follow SDL.
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_AddEventWatch(&Watch, nullptr);
    // Picks up controllers attached before the watch was in place; later ones arrive as events.
    // This needs the subsystem started above.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) OpenController(i);
}

void PumpPads() {
    if (!g_started.load()) return;
    for (int32_t i = 0; i < kMaxPads; ++i) {
        SDL_GameController* c = g_controllers[i];
        if (c == nullptr) continue;
        // Starts neutral on every pass, so a button released since the last one is not carried
        // over.
        PadState state;
        for (const auto& b : kPadButtons)
            if (SDL_GameControllerGetButton(c, b.button)) state.buttons |= b.bit;
        // Triggers run 0..32767 in SDL and 0..255 in XInput.
        state.leftTrigger = static_cast<uint8_t>(
            SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT) >> 7);
        // Shifting by 7 divides by 128: 32767 gives 255, 16384 gives 128, and anything below 128
        // gives 0.
        state.rightTrigger = static_cast<uint8_t>(
            SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) >> 7);
        state.thumbLX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
        state.thumbLY = Flip(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
        state.thumbRX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
        state.thumbRY = Flip(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
        // Replaces whatever the slot held, including an injected state; slots without a controller
        // keep theirs.
        PadEvent(i, &state);
    }
}

}  // namespace platform::input_internal
