/*
 * Exercises the input layer in two ways. The fixture tests inject keys, mouse motion, pads and
 * failures without a window, then read them back through the device calls; events are buffered
 * only for an acquired device, while the held state of keys is kept regardless. The remaining
 * tests select the SDL backend and need a display: they attach a virtual pad, push SDL events or
 * let xdotool type, then pump messages for a limited time until the result shows up in a pad slot,
 * in the keyboard device or at a window procedure.
 */
#include "platform/input/input.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/kernel/kernel.h"

using namespace platform;

namespace {

// Resets on both sides, so a test neither inherits device state nor leaves any behind. TearDown
// also runs when an ASSERT ends the test body early.
class InputDevices : public testing::Test {
protected:
    void SetUp() override { ResetInputDevices(); }
    void TearDown() override { ResetInputDevices(); }
};

// Turns a refusal into an empty string, so the expectations of u"" below stand for codes that have
// no name.
std::u16string NameOf(uint32_t code) {
    char16_t name[64];
    if (!KeyNameOf(code, name, 64)) return u"";
    return name;
}

TEST_F(InputDevices, BufferOnlyWhileAcquiredAndKeepHeldStateAlways) {
    InjectKey(kDikA, true);
    EXPECT_TRUE(KeyHeld(kDikA));
    DeviceItem item;
    uint32_t taken = 0;
    // The key is held, yet reading items needs an acquisition first.
    EXPECT_EQ(ReadInputItem(InputDevice::Keyboard, &item, &taken), kInputNotAcquired);

    ASSERT_EQ(AcquireInputDevice(InputDevice::Keyboard), kInputOk);
    uint8_t state[kKeyboardKeyCount];
    ASSERT_EQ(ReadKeyboardState(state), kInputOk);
    // The state includes a key that went down before the acquisition, unlike the event buffer.
    EXPECT_EQ(state[kDikA], 0x80);
    InjectKey(kDikA, false);
    InjectKey(kDikEscape, true);
    // The first item is the release of A; its press came before the acquisition and was never
    // buffered. A release carries data 0, a press 0x80.
    ASSERT_EQ(ReadInputItem(InputDevice::Keyboard, &item, &taken), kInputOk);
    ASSERT_EQ(taken, 1u);
    EXPECT_EQ(item.offset, kDikA);
    EXPECT_EQ(item.data, 0u);
    ASSERT_EQ(ReadInputItem(InputDevice::Keyboard, &item, &taken), kInputOk);
    EXPECT_EQ(item.offset, kDikEscape);
    EXPECT_EQ(item.data, 0x80u);
    EXPECT_GT(item.sequence, 0u);
    // An empty buffer is not an error: the call succeeds with taken at 0. Loops that drain it must
    // therefore test both the result and the count.
    ASSERT_EQ(ReadInputItem(InputDevice::Keyboard, &item, &taken), kInputOk);
    EXPECT_EQ(taken, 0u);

    // Past the buffer's size events are lost.
    for (uint32_t i = 0; i < kInputBufferSize + 10; ++i) InjectKey(kDikW, (i & 1) == 0);
    uint32_t count = 0;
    while (ReadInputItem(InputDevice::Keyboard, &item, &taken) == kInputOk && taken) ++count;
    EXPECT_EQ(count, kInputBufferSize);
}

TEST_F(InputDevices, MouseReportsButtonsAndRelativeMotion) {
    ASSERT_EQ(AcquireInputDevice(InputDevice::Mouse), kInputOk);
    InjectMouseMotion(5, -3, 120);
    InjectMouseMotion(2, 1, 0);
    InjectMouseButton(1, true);
    MouseReading r;
    // Motion adds up between reads: 5 + 2 = 7 across, -3 + 1 = -2 down, and 120 + 0 on the wheel.
    ASSERT_EQ(ReadMouseState(&r), kInputOk);
    EXPECT_EQ(r.x, 7);
    EXPECT_EQ(r.y, -2);
    EXPECT_EQ(r.wheel, 120);
    EXPECT_EQ(r.buttons[1], 0x80);
    // The previous read consumed the motion, so a second one starts again from zero.
    ASSERT_EQ(ReadMouseState(&r), kInputOk);
    EXPECT_EQ(r.x, 0);

    DeviceItem item;
    uint32_t taken;
    int buttons = 0;
    // Reading the state does not empty the event buffer: the button press is still there after two
    // state reads. Items with other offsets are drained and ignored.
    while (ReadInputItem(InputDevice::Mouse, &item, &taken) == kInputOk && taken)
        if (item.offset == kMouseOffsetButton0 + 1) ++buttons;
    EXPECT_EQ(buttons, 1);
}

TEST_F(InputDevices, LostInputFailsTheReadAndTheAcquisitionsAsked) {
    ASSERT_EQ(AcquireInputDevice(InputDevice::Keyboard), kInputOk);
    // The 3 counts failing calls: the read below uses one and two acquisitions use the rest, so
    // the third acquisition succeeds. Asking InputDeviceAcquired in between uses none.
    InjectInputFailure(InputDevice::Keyboard, kInputLost, 3);
    DeviceItem item;
    uint32_t taken;
    EXPECT_EQ(ReadInputItem(InputDevice::Keyboard, &item, &taken), kInputLost);
    // A lost read also ends the acquisition, so a caller has to acquire again before it can go on
    // reading.
    EXPECT_FALSE(InputDeviceAcquired(InputDevice::Keyboard));
    EXPECT_EQ(AcquireInputDevice(InputDevice::Keyboard), kInputLost);
    EXPECT_EQ(AcquireInputDevice(InputDevice::Keyboard), kInputLost);
    EXPECT_EQ(AcquireInputDevice(InputDevice::Keyboard), kInputOk);
}

TEST_F(InputDevices, PadsAnswerInXInputFormWhileEnabled) {
    PadState out;
    EXPECT_EQ(GetPadState(0, &out), kErrorDeviceNotConnected);
    PadState pad;
    pad.buttons = 0x1010;
    pad.thumbLY = 9000;
    pad.rightTrigger = 200;
    SetInjectedPad(2, &pad);
    // Zero means connected. The slot is the index given at injection, so slot 2 can be filled
    // while slot 0 stays empty.
    ASSERT_EQ(GetPadState(2, &out), 0u);
    EXPECT_EQ(out.buttons, 0x1010);
    EXPECT_EQ(out.thumbLY, 9000);
    EXPECT_EQ(out.rightTrigger, 200);
    // Disabling does not disconnect: the call still succeeds, but the pad reads as untouched.
    EnablePads(false);
    ASSERT_EQ(GetPadState(2, &out), 0u);
    EXPECT_EQ(out.buttons, 0);
    EnablePads(true);
    // A null pad takes the injected one away.
    SetInjectedPad(2, nullptr);
    EXPECT_EQ(GetPadState(2, &out), kErrorDeviceNotConnected);
    // An index beyond XInput's four slots gets the same answer as an empty slot.
    EXPECT_EQ(GetPadState(7, &out), kErrorDeviceNotConnected);
}

TEST_F(InputDevices, KeyNamesFollowTheKeyboardDriver) {
    EXPECT_EQ(NameOf(kDikEscape), u"Esc");
    EXPECT_EQ(NameOf(kDikA), u"A");
    EXPECT_EQ(NameOf(kDikLeft), u"Left");
    EXPECT_EQ(NameOf(kDikRMenu), u"Right Alt");
    EXPECT_EQ(NameOf(0), u"");
    EXPECT_EQ(NameOf(255), u"");
    // "Esc" needs four units with its terminator, so a buffer of three is refused rather than
    // given a shortened name.
    char16_t small[3];
    EXPECT_FALSE(KeyNameOf(kDikEscape, small, 3));
}

// Keys typed into a real SDL2 window under a virtual X server reach the
// keyboard device in its own codes.
// Pads follow SDL's game controllers: one present when the feed starts
// (SDL announces it too) fills one slot, and its removal empties it. A
// virtual controller stands in for a pad; the case runs in its own process,
// before anything else starts the feed.
TEST(InputXvfbPads, APadPresentAtTheStartFillsOneSlot) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) GTEST_SKIP() << "no display: runs under xvfb-run";
    ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Sdl));
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0);
    // Six axes, fifteen buttons and no hats. Attaching comes before the first use of input below,
    // which makes this a pad that was there from the start.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    if (!SDL_IsGameController(index)) GTEST_SKIP() << "SDL maps no virtual controller";
    AcquireInputDevice(InputDevice::Keyboard);
    Message m;
    PadState out;
    // About 50 ms of pumping lets SDL's own announcement of the pad arrive. Without it the check
    // of slot 1 would prove little, since a pad counted twice would show up there only afterwards.
    for (int i = 0; i < 10; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        Sleep(5);
    }
    EXPECT_EQ(GetPadState(0, &out), 0u);
    EXPECT_EQ(GetPadState(1, &out), kErrorDeviceNotConnected);
    // Its removal empties its slot.
    SDL_JoystickDetachVirtual(index);
    // Gives the removal event time to come through before slot 0 is looked at.
    for (int i = 0; i < 10; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        Sleep(5);
    }
    EXPECT_EQ(GetPadState(0, &out), kErrorDeviceNotConnected);
    UnacquireInputDevice(InputDevice::Keyboard);
}

TEST(InputXvfb, KeysSentToTheWindowReachTheKeyboardDevice) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) GTEST_SKIP() << "no display: runs under xvfb-run";
    // The shell's command -v fails when the tool is not installed, and the test is then skipped
    // rather than failed.
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Sdl));
    WindowClass c;
    c.procedure = &DefWindowProc;
    c.name = u"InputXvfb";
    ASSERT_NE(RegisterWindowClass(c, true), 0);
    // The title is what xdotool searches for below, so the two strings must stay alike.
    WindowHandle w = CreateWindowEx(0, u"InputXvfb", u"input xvfb", kWsPopup | kWsSysMenu, 0, 0,
                                    320, 200, nullptr, nullptr, 0, nullptr, true);
    ASSERT_NE(w, nullptr);
    ShowWindow(w, kSwShow);
    ASSERT_EQ(AcquireInputDevice(InputDevice::Keyboard), kInputOk);

    Message m;
    // Some 200 ms of pumping lets the window appear on the X server before another process looks
    // for it by title.
    for (int i = 0; i < 20; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        Sleep(10);
    }
    // The call blocks until xdotool has finished, and nothing is pumped meanwhile; the keys wait
    // to be collected by the loop below.
    ASSERT_EQ(std::system("xdotool search --name 'input xvfb' windowfocus --sync key --delay 20 a "
                          "Escape Left >/dev/null 2>&1"),
              0);
    // Zero filled, so the comparisons at the end read defined values even when fewer than three
    // keys arrive.
    uint32_t seen[3] = {};
    int count = 0;
    // Waits about two seconds at most and stops as soon as three presses have been seen.
    for (int i = 0; i < 200 && count < 3; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        DeviceItem item;
        uint32_t taken = 0;
        // Testing the count first keeps writes inside the three entries. Releases are read as well
        // but not recorded, because their data lacks 0x80.
        while (count < 3 && ReadInputItem(InputDevice::Keyboard, &item, &taken) == kInputOk &&
               taken)
            if (item.data & 0x80) seen[count++] = item.offset;
        Sleep(10);
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(seen[0], kDikA);
    EXPECT_EQ(seen[1], kDikEscape);
    EXPECT_EQ(seen[2], kDikLeft);
    UnacquireInputDevice(InputDevice::Keyboard);
    DestroyWindow(w);
}

// Auto-repeats of a held key come as key-down messages that say the key was
// down already (bit 30), as the system's do.
TEST(InputXvfb, KeyRepeatsSayTheKeyWasDown) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) GTEST_SKIP() << "no display: runs under xvfb-run";
    ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Sdl));
    // Static, so the window procedure below can reach it without capturing anything.
    static std::vector<intptr_t> downs;
    WindowClass c;
    c.procedure = [](WindowHandle w, uint32_t message, uintptr_t wParam,
                     intptr_t lParam) -> intptr_t {
        if (message == kWmKeyDown && wParam == 0x1B) downs.push_back(lParam);
        return DefWindowProc(w, message, wParam, lParam);
    };
    c.name = u"InputRepeat";
    ASSERT_NE(RegisterWindowClass(c, true), 0);
    WindowHandle w = CreateWindowEx(0, u"InputRepeat", u"input repeat", kWsPopup | kWsSysMenu, 0, 0,
                                    320, 200, nullptr, nullptr, 0, nullptr, true);
    ASSERT_NE(w, nullptr);
    // Pushed events carry this id to say which SDL window they belong to.
    const uint32_t id = SDL_GetWindowID(static_cast<SDL_Window*>(NativeWindowOf(w)));
    // One first press and two repeats, with no release in between.
    for (const uint8_t repeat : {0, 1, 1}) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.windowID = id;
        event.key.state = SDL_PRESSED;
        event.key.repeat = repeat;
        event.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
        event.key.keysym.sym = SDLK_ESCAPE;
        // SDL returns 1 when the event was queued; 0 would mean that a filter dropped it.
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    Message m;
    for (int i = 0; i < 50 && downs.size() < 3; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        Sleep(10);
    }
    // Fatal, because the three entries are indexed next.
    ASSERT_EQ(downs.size(), 3u);
    // Bit 30 of lParam holds the key's previous state: clear for the first press, set for both
    // repeats.
    EXPECT_EQ(downs[0] & (intptr_t{1} << 30), 0);
    EXPECT_NE(downs[1] & (intptr_t{1} << 30), 0);
    EXPECT_NE(downs[2] & (intptr_t{1} << 30), 0);
    DestroyWindow(w);
}

// Every key of a PC keyboard gives its virtual key: the keypad, the
// function keys past F12, the punctuation keys and the lock keys too, and
// a key whose character no virtual key names gives that of its place.
TEST(InputXvfb, KeysGiveTheirVirtualKeys) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) GTEST_SKIP() << "no display: runs under xvfb-run";
    ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Sdl));
    static std::vector<uintptr_t> downs;
    // Static storage outlives the test body, so a repeated run in the same process must begin with
    // an empty list.
    downs.clear();
    WindowClass c;
    c.procedure = [](WindowHandle w, uint32_t message, uintptr_t wParam,
                     intptr_t lParam) -> intptr_t {
        // Windows reports Alt as a system key, so both kinds of message are recorded; otherwise
        // the entry for the right Alt could be missing.
        if (message == kWmKeyDown || message == kWmSysKeyDown) downs.push_back(wParam);
        return DefWindowProc(w, message, wParam, lParam);
    };
    c.name = u"InputVirtualKeys";
    ASSERT_NE(RegisterWindowClass(c, true), 0);
    WindowHandle w =
        CreateWindowEx(0, u"InputVirtualKeys", u"input virtual keys", kWsPopup | kWsSysMenu, 0, 0,
                       320, 200, nullptr, nullptr, 0, nullptr, true);
    ASSERT_NE(w, nullptr);
    const uint32_t id = SDL_GetWindowID(static_cast<SDL_Window*>(NativeWindowOf(w)));
    // Pairs what a key types with where it sits. The first row has q typed at the US place of A
    // and expects 'Q', so the character wins over the place; the last row falls back on the place.
    // Right-hand Shift, Ctrl and Alt expect the codes that name no side, and keypad Enter that of
    // the main Enter.
    const struct {
        // What the key means in the current layout.
        SDL_Keycode sym;
        // The physical place of the key, whatever the layout.
        SDL_Scancode scancode;
        uintptr_t virtualKey;
    } cases[] = {
        {SDLK_q, SDL_SCANCODE_A, 'Q'},
        {SDLK_7, SDL_SCANCODE_7, '7'},
        {SDLK_F12, SDL_SCANCODE_F12, 0x7B},
        {SDLK_F13, SDL_SCANCODE_F13, 0x7C},
        {SDLK_F24, SDL_SCANCODE_F24, 0x87},
        {SDLK_KP_0, SDL_SCANCODE_KP_0, 0x60},
        {SDLK_KP_1, SDL_SCANCODE_KP_1, 0x61},
        {SDLK_KP_9, SDL_SCANCODE_KP_9, 0x69},
        {SDLK_KP_MULTIPLY, SDL_SCANCODE_KP_MULTIPLY, 0x6A},
        {SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0x6B},
        {SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0x6D},
        {SDLK_KP_PERIOD, SDL_SCANCODE_KP_PERIOD, 0x6E},
        {SDLK_KP_DIVIDE, SDL_SCANCODE_KP_DIVIDE, 0x6F},
        {SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, 0x0D},
        {SDLK_SEMICOLON, SDL_SCANCODE_SEMICOLON, 0xBA},
        {SDLK_EQUALS, SDL_SCANCODE_EQUALS, 0xBB},
        {SDLK_COMMA, SDL_SCANCODE_COMMA, 0xBC},
        {SDLK_MINUS, SDL_SCANCODE_MINUS, 0xBD},
        {SDLK_PERIOD, SDL_SCANCODE_PERIOD, 0xBE},
        {SDLK_SLASH, SDL_SCANCODE_SLASH, 0xBF},
        {SDLK_BACKQUOTE, SDL_SCANCODE_GRAVE, 0xC0},
        {SDLK_LEFTBRACKET, SDL_SCANCODE_LEFTBRACKET, 0xDB},
        {SDLK_BACKSLASH, SDL_SCANCODE_BACKSLASH, 0xDC},
        {SDLK_RIGHTBRACKET, SDL_SCANCODE_RIGHTBRACKET, 0xDD},
        {SDLK_QUOTE, SDL_SCANCODE_APOSTROPHE, 0xDE},
        {SDLK_CAPSLOCK, SDL_SCANCODE_CAPSLOCK, 0x14},
        {SDLK_NUMLOCKCLEAR, SDL_SCANCODE_NUMLOCKCLEAR, 0x90},
        {SDLK_SCROLLLOCK, SDL_SCANCODE_SCROLLLOCK, 0x91},
        {SDLK_PRINTSCREEN, SDL_SCANCODE_PRINTSCREEN, 0x2C},
        {SDLK_LGUI, SDL_SCANCODE_LGUI, 0x5B},
        {SDLK_RGUI, SDL_SCANCODE_RGUI, 0x5C},
        {SDLK_APPLICATION, SDL_SCANCODE_APPLICATION, 0x5D},
        {SDLK_RSHIFT, SDL_SCANCODE_RSHIFT, 0x10},
        {SDLK_RCTRL, SDL_SCANCODE_RCTRL, 0x11},
        {SDLK_RALT, SDL_SCANCODE_RALT, 0x12},
        {SDLK_DELETE, SDL_SCANCODE_DELETE, 0x2E},
        // A German keyboard's o umlaut, where the US one has the semicolon.
        {0xF6, SDL_SCANCODE_SEMICOLON, 0xBA},
    };
    for (const auto& k : cases) {
        // Each press is followed by its release, so no modifier is still held when the next row is
        // sent. Releases add nothing to downs, which leaves one entry per row.
        for (const Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
            SDL_Event event{};
            event.type = type;
            event.key.windowID = id;
            event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
            event.key.keysym.scancode = k.scancode;
            event.key.keysym.sym = k.sym;
            ASSERT_EQ(SDL_PushEvent(&event), 1);
        }
    }
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    Message m;
    // Gives up after about half a second, so a lost key ends in a failed comparison and not in an
    // endless wait.
    for (int i = 0; i < 50 && downs.size() < count; ++i) {
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) DispatchMessage(&m);
        Sleep(10);
    }
    std::vector<uintptr_t> expected;
    for (const auto& k : cases) expected.push_back(k.virtualKey);
    // Comparing whole lists checks the order and number of presses along with their values.
    EXPECT_EQ(downs, expected);
    DestroyWindow(w);
}

}  // namespace
