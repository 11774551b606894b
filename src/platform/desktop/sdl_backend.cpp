// Real windows through SDL2: each window is an SDL_Window (borderless for
// popups, with a GL context possible for the renderer), and SDL's events
// become the messages the window procedures know. Display modes are shown
// through a full-screen window, the cursor clip is a pointer grab of the
// window holding it, and message boxes are SDL's dialogs.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_internal.h"
#include "platform/kernel/os_text.h"

namespace platform {

using namespace desktop_internal;

namespace {

// CreateNative stores the WindowRecord in the SDL window under this name and RecordOf looks it up
// by the same name.
constexpr char kRecordKey[] = "platform.window";

// Virtual-key codes by the key's place on a PC keyboard (SDL's scan codes).
uint32_t VirtualKeyOfPlace(SDL_Scancode place) {
    // SDL numbers these runs of keys consecutively, so an offset is enough: SDL_SCANCODE_C is 2
    // past A and gives 'C'. The digit 0 comes after 9 in SDL's order, on the main row and on the
    // keypad, and so has its own case below.
    if (place >= SDL_SCANCODE_A && place <= SDL_SCANCODE_Z)
        return static_cast<uint32_t>('A' + (place - SDL_SCANCODE_A));
    if (place >= SDL_SCANCODE_1 && place <= SDL_SCANCODE_9)
        return static_cast<uint32_t>('1' + (place - SDL_SCANCODE_1));
    if (place >= SDL_SCANCODE_F1 && place <= SDL_SCANCODE_F12)
        return 0x70 + static_cast<uint32_t>(place - SDL_SCANCODE_F1);
    // F13 does not follow F12 in SDL's numbering, though the virtual keys run on from 0x7B to
    // 0x7C, hence a second range.
    if (place >= SDL_SCANCODE_F13 && place <= SDL_SCANCODE_F24)
        return 0x7C + static_cast<uint32_t>(place - SDL_SCANCODE_F13);
    // Only the place counts, so keypad 7 gives 0x67 whatever the state of Num Lock.
    if (place >= SDL_SCANCODE_KP_1 && place <= SDL_SCANCODE_KP_9)
        return 0x61 + static_cast<uint32_t>(place - SDL_SCANCODE_KP_1);
    switch (place) {
        case SDL_SCANCODE_0:
            return '0';
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER:
            return 0x0D;
        case SDL_SCANCODE_ESCAPE:
            return 0x1B;
        case SDL_SCANCODE_BACKSPACE:
            return 0x08;
        case SDL_SCANCODE_TAB:
            return 0x09;
        case SDL_SCANCODE_SPACE:
            return 0x20;
        case SDL_SCANCODE_MINUS:
            return 0xBD;
        case SDL_SCANCODE_EQUALS:
            return 0xBB;
        case SDL_SCANCODE_LEFTBRACKET:
            return 0xDB;
        case SDL_SCANCODE_RIGHTBRACKET:
            return 0xDD;
        case SDL_SCANCODE_BACKSLASH:
        case SDL_SCANCODE_NONUSHASH:
            return 0xDC;
        case SDL_SCANCODE_SEMICOLON:
            return 0xBA;
        case SDL_SCANCODE_APOSTROPHE:
            return 0xDE;
        case SDL_SCANCODE_GRAVE:
            return 0xC0;
        case SDL_SCANCODE_COMMA:
            return 0xBC;
        case SDL_SCANCODE_PERIOD:
            return 0xBE;
        case SDL_SCANCODE_SLASH:
            return 0xBF;
        case SDL_SCANCODE_NONUSBACKSLASH:
            return 0xE2;
        case SDL_SCANCODE_CAPSLOCK:
            return 0x14;
        case SDL_SCANCODE_PRINTSCREEN:
            return 0x2C;
        case SDL_SCANCODE_SCROLLLOCK:
            return 0x91;
        case SDL_SCANCODE_PAUSE:
            return 0x13;
        case SDL_SCANCODE_INSERT:
            return 0x2D;
        case SDL_SCANCODE_HOME:
            return 0x24;
        case SDL_SCANCODE_PAGEUP:
            return 0x21;
        case SDL_SCANCODE_DELETE:
            return 0x2E;
        case SDL_SCANCODE_END:
            return 0x23;
        case SDL_SCANCODE_PAGEDOWN:
            return 0x22;
        case SDL_SCANCODE_RIGHT:
            return 0x27;
        case SDL_SCANCODE_LEFT:
            return 0x25;
        case SDL_SCANCODE_DOWN:
            return 0x28;
        case SDL_SCANCODE_UP:
            return 0x26;
        case SDL_SCANCODE_NUMLOCKCLEAR:
            return 0x90;
        case SDL_SCANCODE_KP_DIVIDE:
            return 0x6F;
        case SDL_SCANCODE_KP_MULTIPLY:
            return 0x6A;
        case SDL_SCANCODE_KP_MINUS:
            return 0x6D;
        case SDL_SCANCODE_KP_PLUS:
            return 0x6B;
        case SDL_SCANCODE_KP_0:
            return 0x60;
        case SDL_SCANCODE_KP_PERIOD:
            return 0x6E;
        case SDL_SCANCODE_APPLICATION:
            return 0x5D;
        // Left and right share one code here; the scan code that Translate puts into lParam still
        // tells them apart.
        case SDL_SCANCODE_LSHIFT:
        case SDL_SCANCODE_RSHIFT:
            return 0x10;
        case SDL_SCANCODE_LCTRL:
        case SDL_SCANCODE_RCTRL:
            return 0x11;
        case SDL_SCANCODE_LALT:
        case SDL_SCANCODE_RALT:
            return 0x12;
        case SDL_SCANCODE_LGUI:
            return 0x5B;
        case SDL_SCANCODE_RGUI:
            return 0x5C;
        default:
            // Zero means that no virtual key fits, and Translate then posts no key message.
            return 0;
    }
}

// Virtual-key codes of the keys SDL reports, for the key messages. Letters,
// digits and punctuation follow the keyboard layout; a key whose character
// no virtual key names (an umlaut, a letter of another script) gives the
// code of its place, as every other key does.
uint32_t VirtualKeyOf(const SDL_Keysym& key) {
    const SDL_Keycode sym = key.sym;
    // SDL marks keys without a character, such as arrows and function keys, by setting this bit on
    // their scan code. Clearing it gives the place back: SDLK_F1 becomes SDL_SCANCODE_F1 and then
    // 0x70.
    if (sym & SDLK_SCANCODE_MASK)
        return VirtualKeyOfPlace(static_cast<SDL_Scancode>(sym & ~SDLK_SCANCODE_MASK));
    // SDL's letter codes are lower case and virtual keys are upper case. On a French layout the
    // key in the Q place reports SDLK_a and so gives 'A'.
    if (sym >= SDLK_a && sym <= SDLK_z) return static_cast<uint32_t>('A' + (sym - SDLK_a));
    if (sym >= SDLK_0 && sym <= SDLK_9) return static_cast<uint32_t>('0' + (sym - SDLK_0));
    switch (sym) {
        case SDLK_BACKSPACE:
            return 0x08;
        case SDLK_TAB:
            return 0x09;
        case SDLK_RETURN:
            return 0x0D;
        case SDLK_ESCAPE:
            return 0x1B;
        case SDLK_SPACE:
            return 0x20;
        case SDLK_DELETE:
            return 0x2E;
        case SDLK_SEMICOLON:
            return 0xBA;
        case SDLK_EQUALS:
        // Some layouts have a key whose plain character is plus; it shares the code of the equals
        // key.
        case SDLK_PLUS:
            return 0xBB;
        case SDLK_COMMA:
            return 0xBC;
        case SDLK_MINUS:
            return 0xBD;
        case SDLK_PERIOD:
            return 0xBE;
        case SDLK_SLASH:
            return 0xBF;
        case SDLK_BACKQUOTE:
            return 0xC0;
        case SDLK_LEFTBRACKET:
            return 0xDB;
        case SDLK_BACKSLASH:
            return 0xDC;
        case SDLK_RIGHTBRACKET:
            return 0xDD;
        case SDLK_QUOTE:
            return 0xDE;
        default:
            // On a German layout the key for ö sits in the semicolon place and so gives 0xBA.
            return VirtualKeyOfPlace(key.scancode);
    }
}

constexpr uintptr_t kMouseLeft = 0x0001;
constexpr uintptr_t kMouseRight = 0x0002;
constexpr uintptr_t kMouseMiddle = 0x0010;
// One wheel notch in the units of the wheel message.
constexpr int32_t kWheelDelta = 120;
// Bits 30 and 31 together: the key was down before the message and is now being released.
constexpr intptr_t kKeyUpBits = intptr_t{0xC0000000};
// Set while Alt is held.
constexpr intptr_t kAltBit = intptr_t{1} << 29;
// The key was down before this message: an auto-repeat.
constexpr intptr_t kRepeatBit = intptr_t{1} << 30;

// Rebuilds the mask bit by bit because SDL places its buttons differently from the mouse messages.
// Left and right held together give 0x0001 | 0x0002 = 0x0003; buttons beyond these three leave no
// trace.
uintptr_t ButtonState(uint32_t sdlButtons) {
    uintptr_t state = 0;
    if (sdlButtons & SDL_BUTTON(SDL_BUTTON_LEFT)) state |= kMouseLeft;
    if (sdlButtons & SDL_BUTTON(SDL_BUTTON_RIGHT)) state |= kMouseRight;
    if (sdlButtons & SDL_BUTTON(SDL_BUTTON_MIDDLE)) state |= kMouseMiddle;
    return state;
}

// SDL2's video drivers that draw into memory only.
constexpr const char* kInvisibleDrivers[] = {"offscreen", "dummy"};

// The started video driver puts windows on a screen, or was asked for by
// name (SDL_VIDEODRIVER, as for a GL context without X).
bool ShowsWindows() {
    // The hint also reads the environment variable. It is checked before the driver list, so
    // "dummy" is accepted when asked for by name and refused when SDL fell back to it.
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (asked != nullptr && asked[0] != 0) return true;
    const char* driver = SDL_GetCurrentVideoDriver();
    // No driver is current until the video subsystem has started, so this check is useful only
    // after SDL_InitSubSystem.
    if (driver == nullptr) return false;
    for (const char* invisible : kInvisibleDrivers)
        if (strcmp(driver, invisible) == 0) return false;
    return true;
}

// Control runs both ways: window calls act on the SDL_Window in the record's native field, and
// Pump turns SDL events into messages for the record found through the window's data. PlaceNative,
// ShowNative and TitleNative copy the fields they need under DesktopLock() and call SDL after
// releasing it. The wanted mode and the clip area outlive single calls, and are applied again as
// windows are shown, moved, focused or destroyed.
class SdlBackend final : public Backend {
public:
    ~SdlBackend() override {
        // The cursors go first, while the video subsystem they belong to is still held.
        for (auto& c : cursors_) SDL_FreeCursor(c.second);
        // The subsystem is counted: only the start's own hold is let go.
        if (holdsVideo_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Has to succeed before the other methods are used. If SDL fails to start, holdsVideo_ stays
    // false and the destructor releases nothing; if the driver is refused, it is already true and
    // the hold is given back.
    bool Start() {
        // With SDL_MAIN_HANDLED defined, SDL does not wrap main, and it has to be told that setup
        // is done before it is initialized.
        SDL_SetMainReady();
        // SIGINT and SIGTERM are the kernel layer's (close_signals.h), which
        // SDL2 would otherwise take over when its events start.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
        holdsVideo_ = true;
        // When the display named by DISPLAY or WAYLAND_DISPLAY cannot be
        // opened, SDL2 goes on with a driver that shows nothing, and its
        // windows can never be closed: that is no display, unless such a
        // driver was asked for by name. The refused backend's destruction
        // lets the subsystem go.
        if (!ShowsWindows()) return false;
        // Reserves an event type of this program's own, which Wake pushes to end a wait.
        wakeEvent_ = SDL_RegisterEvents(1);
        return true;
    }

    DesktopBackend Kind() const override { return DesktopBackend::Sdl; }

    // Creates the window hidden, so that nothing appears before ShowNative. On failure the
    // record's native field is left as it was.
    bool CreateNative(WindowRecord* window) override {
        uint32_t flags = SDL_WINDOW_HIDDEN;
        if (window->style & kWsPopup) flags |= SDL_WINDOW_BORDERLESS;
        const std::string title = Utf8Of(window->title);
        const Rect& r = window->rect;
        // The size is raised to at least 1x1, so an empty rectangle still yields a window. OpenGL
        // support has to be asked for at creation, which is why it is tried first.
        SDL_Window* native = SDL_CreateWindow(title.c_str(), r.left, r.top, std::max(r.Width(), 1),
                                              std::max(r.Height(), 1), flags | SDL_WINDOW_OPENGL);
        // Without GL the window still serves everything but the renderer.
        if (native == nullptr)
            native = SDL_CreateWindow(title.c_str(), r.left, r.top, std::max(r.Width(), 1),
                                      std::max(r.Height(), 1), flags);
        if (native == nullptr) return false;
        // The link back from SDL to the record: without it RecordOf returns null and the window's
        // events are dropped.
        SDL_SetWindowData(native, kRecordKey, window);
        window->native = native;
        return true;
    }

    void DestroyNative(WindowRecord* window) override {
        auto* native = static_cast<SDL_Window*>(window->native);
        // The desktop gets its mode back and the pointer goes free with the
        // window; a mode still wanted waits for the next window shown.
        if (native == fullWindow_) fullWindow_ = nullptr;
        // Forgotten before the window is destroyed; otherwise the next ApplyConfinement would try
        // to release the grab on a window that no longer exists.
        if (native == confined_) confined_ = nullptr;
        if (native != nullptr) SDL_DestroyWindow(native);
        // With the field cleared, the other methods see that there is no window, and a second call
        // has nothing to destroy.
        window->native = nullptr;
    }

    void PlaceNative(WindowRecord* window) override {
        auto* native = static_cast<SDL_Window*>(window->native);
        // A full-screen window keeps the place and size of its mode.
        if (native == nullptr || native == fullWindow_) return;
        Rect r;
        {
            std::lock_guard<std::mutex> guard(DesktopLock());
            r = window->rect;
        }
        SDL_SetWindowSize(native, std::max(r.Width(), 1), std::max(r.Height(), 1));
        SDL_SetWindowPosition(native, r.left, r.top);
        // The mouse rect is relative to the window, and the move may also have put the clip area
        // inside or outside it, so the grab is worked out afresh.
        ApplyConfinement();
    }

    // Brings the SDL window in line with the record's visible and minimized flags, and takes up a
    // display mode that is still waiting for a window.
    void ShowNative(WindowRecord* window) override {
        auto* native = static_cast<SDL_Window*>(window->native);
        if (native == nullptr) return;
        bool visible, minimized;
        {
            std::lock_guard<std::mutex> guard(DesktopLock());
            visible = window->visible;
            minimized = window->minimized;
        }
        if (!visible) {
            SDL_HideWindow(native);
        } else {
            SDL_ShowWindow(native);
            if (minimized)
                SDL_MinimizeWindow(native);
            else if (SDL_GetWindowFlags(native) & SDL_WINDOW_MINIMIZED)
                SDL_RestoreWindow(native);
            // ChangeMode reports success when there is no window yet, and the destruction of the
            // full-screen window leaves wanted_ set. Either way the mode is entered here, on the
            // first top-level window, which need not be the one being shown.
            if (wanted_.width != 0 && fullWindow_ == nullptr) EnterFullScreen();
        }
    }

    void TitleNative(WindowRecord* window) override {
        auto* native = static_cast<SDL_Window*>(window->native);
        if (native == nullptr) return;
        std::u16string title;
        {
            std::lock_guard<std::mutex> guard(DesktopLock());
            title = window->title;
        }
        // SDL takes titles as UTF-8, while the record holds UTF-16.
        SDL_SetWindowTitle(native, Utf8Of(title).c_str());
    }

    bool ReadRect(WindowRecord* window, Rect* out) override {
        auto* native = static_cast<SDL_Window*>(window->native);
        if (native == nullptr) return false;
        int x, y, w, h;
        // SDL reports position and size, and the record wants edges: a 640x480 window at (100, 50)
        // becomes {100, 50, 740, 530}.
        SDL_GetWindowPosition(native, &x, &y);
        SDL_GetWindowSize(native, &w, &h);
        *out = Rect{x, y, x + w, y + h};
        return true;
    }

    // Waits up to waitMs for a first event, then empties the queue without waiting. With waitMs 0
    // it only empties the queue.
    void Pump(uint32_t waitMs) override {
        SDL_Event event;
        // A successful wait has already taken the event off the queue, so it is translated here or
        // lost.
        if (waitMs > 0 && SDL_WaitEventTimeout(&event, static_cast<int>(waitMs)) == 1)
            Translate(event);
        while (SDL_PollEvent(&event) == 1) Translate(event);
    }

    // Ends a wait in Pump by queuing an event. SDL_PushEvent may be called from any thread, so
    // another thread can interrupt the one that is waiting.
    void Wake() override {
        SDL_Event event{};
        event.type = wakeEvent_;
        SDL_PushEvent(&event);
    }

    bool WaitsInPump() const override { return true; }

    int32_t Monitors(MonitorInfo* out, int32_t capacity) override {
        // SDL returns a negative count on failure; the loop then does not run and the result is 0.
        const int count = std::min(SDL_GetNumVideoDisplays(), static_cast<int>(capacity));
        int32_t n = 0;
        for (int i = 0; i < count; ++i) {
            SDL_Rect bounds, usable;
            // An unreadable display is skipped without leaving a gap, which is why n is counted
            // apart from i. The first display written is the primary, even if it is not SDL's
            // number 0.
            if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
            // Without usable bounds the whole display counts as work area.
            if (SDL_GetDisplayUsableBounds(i, &usable) != 0) usable = bounds;
            out[n].monitor = Rect{bounds.x, bounds.y, bounds.x + bounds.w, bounds.y + bounds.h};
            out[n].work = Rect{usable.x, usable.y, usable.x + usable.w, usable.y + usable.h};
            out[n].primary = n == 0;
            ++n;
        }
        return n;
    }

    // Lists the modes of display 0 only, the same display that CurrentMode, FindMode and
    // EnterFullScreen use.
    int32_t Modes(DisplayMode* out, int32_t capacity) override {
        const int count = std::min(SDL_GetNumDisplayModes(0), static_cast<int>(capacity));
        int32_t n = 0;
        for (int i = 0; i < count; ++i) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(0, i, &mode) == 0) out[n++] = Convert(mode);
        }
        return n;
    }

    bool CurrentMode(DisplayMode* out) override {
        SDL_DisplayMode mode;
        if (SDL_GetCurrentDisplayMode(0, &mode) != 0) return false;
        *out = Convert(mode);
        return true;
    }

    // Null drops the wanted mode and returns to the desktop's own. Otherwise the mode has to be
    // listed by SDL; one that is not leaves the present mode untouched.
    int32_t ChangeMode(const DisplayMode* mode) override {
        if (mode == nullptr) {
            wanted_ = DisplayMode{};
            LeaveFullScreen();
        } else {
            SDL_DisplayMode listed;
            if (!FindMode(*mode, &listed)) return kDispChangeBadMode;
            wanted_ = *mode;
            wantedNative_ = listed;
            // Also true when no window exists yet; the mode then waits in wanted_ for ShowNative.
            // On failure both the wish and any half-made switch are undone, so the next window
            // shown does not try again.
            if (!EnterFullScreen()) {
                wanted_ = DisplayMode{};
                LeaveFullScreen();
                return kDispChangeFailed;
            }
        }
        DisplayMode now;
        // The message carries what the display reports now, not what was asked for. If that cannot
        // be read, the change still counts as successful but no message is sent.
        if (!CurrentMode(&now)) return kDispChangeSuccessful;
        SendToTopLevel(
            kWmDisplayChange, now.bitsPerPixel,
            MakeLParam(static_cast<int32_t>(now.width), static_cast<int32_t>(now.height)));
        return kDispChangeSuccessful;
    }

    bool PointerPos(Point* out) override {
        int x, y;
        // Desktop coordinates, the same space as the window rectangles and the clip area.
        SDL_GetGlobalMouseState(&x, &y);
        *out = Point{x, y};
        return true;
    }

    // False where the platform does not let a program move the pointer.
    bool SetPointerPos(Point p) override { return SDL_WarpMouseGlobal(p.x, p.y) == 0; }

    void PointerVisible(bool visible) override {
        // SDL keeps a switch, not a count, so repeating the same value changes nothing.
        SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
    }

    void PointerShape(CursorHandle cursor) override {
        // A zero handle leaves the shape as it is.
        if (cursor == 0) return;
        // One SDL cursor is kept for each handle seen, so repeated calls do not create more. The
        // destructor frees them.
        auto it = std::find_if(cursors_.begin(), cursors_.end(),
                               [cursor](const auto& c) { return c.first == cursor; });
        SDL_Cursor* shape = nullptr;
        if (it != cursors_.end()) {
            shape = it->second;
        } else {
            // The program's own cursors have no images here: they show as the arrow.
            shape = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
            // A failure is not remembered, so the next call for this handle tries again.
            if (shape == nullptr) return;
            cursors_.emplace_back(cursor, shape);
        }
        SDL_SetCursor(shape);
    }

    // Only records the wish; ApplyConfinement decides whether a window can hold the pointer now.
    // After null, clip_ keeps its old value but is not read.
    void ConfinePointer(const Rect* area) override {
        clipWanted_ = area != nullptr;
        if (area != nullptr) clip_ = *area;
        ApplyConfinement();
    }

    bool ShowBox(WindowRecord* owner, const std::string& caption, const std::string& text,
                 uint32_t flags, int32_t* answer) override {
        // The single button answers both Return and Escape.
        const SDL_MessageBoxButtonData ok{
            SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
            kIdOk, "OK"};
        SDL_MessageBoxData box{};
        // Only the error icon selects the error style; every other icon shows as information.
        box.flags = (flags & kMbIconMask) == kMbIconError ? SDL_MESSAGEBOX_ERROR
                                                          : SDL_MESSAGEBOX_INFORMATION;
        // Without an owner, or with one that has no native window, the dialog has no parent.
        box.window = owner != nullptr ? static_cast<SDL_Window*>(owner->native) : nullptr;
        box.title = caption.c_str();
        box.message = text.c_str();
        box.numbuttons = 1;
        box.buttons = &ok;
        // A pointer held by a window could not reach the dialog.
        boxOpen_ = true;
        ApplyConfinement();
        int pressed = -1;
        // Blocks until the dialog is closed.
        const bool shown = SDL_ShowMessageBox(&box, &pressed) == 0;
        // Reset whether or not the dialog was shown, so that the grab comes back in both cases.
        boxOpen_ = false;
        ApplyConfinement();
        // The one button, or the dialog closed by its frame, answers OK.
        if (shown) *answer = kIdOk;
        return shown;
    }

    bool SystemClipboardText(std::string* out) override {
        if (SDL_HasClipboardText() != SDL_TRUE) return false;
        char* text = SDL_GetClipboardText();
        if (text == nullptr) return false;
        // SDL hands over a buffer that the caller has to free, so the text is copied first.
        out->assign(text);
        SDL_free(text);
        return true;
    }

    void SetSystemClipboardText(const char* bytes, size_t length) override {
        // The bytes need not end in a zero, and SDL expects a C string, so a copy supplies the
        // terminator. A zero inside the bytes ends the text there; a null pointer counts as empty
        // text, whatever the length.
        const std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
        SDL_SetClipboardText(text.c_str());
    }

    bool HasSystemClipboard() const override { return true; }

    void* NativeHandle(WindowRecord* window) override { return window->native; }

private:
    // Counts the bits a pixel takes up in memory, not those that carry colour: a format with 24
    // colour bits stored in 4 bytes gives 4 * 8 = 32.
    static DisplayMode Convert(const SDL_DisplayMode& mode) {
        return DisplayMode{static_cast<uint32_t>(mode.w), static_cast<uint32_t>(mode.h),
                           static_cast<uint32_t>(SDL_BYTESPERPIXEL(mode.format) * 8),
                           static_cast<uint32_t>(mode.refresh_rate)};
    }

    // The listed mode of the size, with the bits and the frequency where they
    // are asked for; a frequency SDL does not know (0) matches any.
    static bool FindMode(const DisplayMode& wanted, SDL_DisplayMode* out) {
        // The first match wins. SDL lists deeper colour before shallower and higher frequencies
        // before lower, so leaving bits and frequency at 0 picks the best mode of that size. If
        // the count is an error or nothing fits, the output stays unwritten.
        const int count = SDL_GetNumDisplayModes(0);
        for (int i = 0; i < count; ++i) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(0, i, &mode) != 0) continue;
            const DisplayMode listed = Convert(mode);
            if (listed.width != wanted.width || listed.height != wanted.height) continue;
            if (wanted.bitsPerPixel != 0 && listed.bitsPerPixel != wanted.bitsPerPixel) continue;
            if (wanted.frequency != 0 && listed.frequency != 0 &&
                listed.frequency != wanted.frequency)
                continue;
            *out = mode;
            return true;
        }
        return false;
    }

    // The wanted mode through the first top-level window; with none yet, the
    // first one shown takes it.
    bool EnterFullScreen() {
        const std::vector<WindowHandle> windows = TopLevelWindows();
        // Nothing to switch yet counts as success, so that ChangeMode keeps wanted_ for later.
        if (windows.empty() || windows.front()->native == nullptr) return true;
        auto* native = static_cast<SDL_Window*>(windows.front()->native);
        // windowedRect_ has room for one window only, so the previous one is put back before
        // another takes over.
        if (fullWindow_ != nullptr && fullWindow_ != native) LeaveFullScreen();
        // Runs only on entering. If the window is already full screen, saving its rectangle again
        // would replace the windowed place with the full-screen one.
        if (fullWindow_ == nullptr) {
            int x, y, w, h;
            SDL_GetWindowPosition(native, &x, &y);
            SDL_GetWindowSize(native, &w, &h);
            windowedRect_ = Rect{x, y, x + w, y + h};
            // With no window manager nothing else makes the window cover the
            // screen: it is put there first.
            SDL_Rect screen;
            if (SDL_GetDisplayBounds(0, &screen) == 0)
                SDL_SetWindowPosition(native, screen.x, screen.y);
            SDL_SetWindowSize(native, wantedNative_.w, wantedNative_.h);
            // Set before the calls that can fail, so that LeaveFullScreen, called by ChangeMode on
            // failure, can undo the move and resize above.
            fullWindow_ = native;
        }
        // The display mode is set first because SDL_WINDOW_FULLSCREEN switches the screen to the
        // mode the window has at that time.
        return SDL_SetWindowDisplayMode(native, &wantedNative_) == 0 &&
               SDL_SetWindowFullscreen(native, SDL_WINDOW_FULLSCREEN) == 0;
    }

    // Back to the desktop's mode, the window where it was before.
    void LeaveFullScreen() {
        if (fullWindow_ == nullptr) return;
        SDL_Window* native = fullWindow_;
        fullWindow_ = nullptr;
        // Full screen ends first, so that the size and position below apply to the ordinary
        // window.
        SDL_SetWindowFullscreen(native, 0);
        const Rect& r = windowedRect_;
        SDL_SetWindowSize(native, std::max(r.Width(), 1), std::max(r.Height(), 1));
        SDL_SetWindowPosition(native, r.left, r.top);
    }

    // The pointer is held by the window that holds the clip area, while that
    // window has the focus and no dialog is up; at every other moment it is
    // free. The whole window is a grab; a part of it is also a mouse rect.
    void ApplyConfinement() {
        // Works out the holder from scratch each time, so it can be called after any change to the
        // clip area, a window's place, the focus or the dialog flag. Repeating it with nothing
        // changed gives the same result.
        SDL_Window* holder = nullptr;
        SDL_Rect inside{};
        bool whole = false;
        // An area without width or height confines nothing.
        if (clipWanted_ && !boxOpen_ && clip_.Width() > 0 && clip_.Height() > 0) {
            for (WindowHandle w : TopLevelWindows()) {
                auto* native = static_cast<SDL_Window*>(w->native);
                if (native == nullptr || (SDL_GetWindowFlags(native) & SDL_WINDOW_INPUT_FOCUS) == 0)
                    continue;
                int x, y, width, height;
                SDL_GetWindowPosition(native, &x, &y);
                SDL_GetWindowSize(native, &width, &height);
                const Rect r{x, y, x + width, y + height};
                // The window has to contain the whole area; one that only overlaps it does not
                // hold the pointer.
                if (clip_.left < r.left || clip_.top < r.top || clip_.right > r.right ||
                    clip_.bottom > r.bottom)
                    continue;
                holder = native;
                // Converted from desktop to window coordinates: clip {150, 120, 350, 320} in a
                // window at (100, 100) becomes x 50, y 20, 200 wide and 200 high.
                inside = SDL_Rect{clip_.left - x, clip_.top - y, clip_.Width(), clip_.Height()};
                whole = clip_ == r;
                break;
            }
        }
        // A former holder loses both rect and grab before another window takes the pointer. This
        // also frees the pointer when no window qualifies.
        if (confined_ != nullptr && confined_ != holder) {
            SDL_SetWindowMouseRect(confined_, nullptr);
            SDL_SetWindowMouseGrab(confined_, SDL_FALSE);
        }
        if (holder != nullptr) {
            // Null clears a mouse rect left from an earlier, smaller clip area in the same window.
            SDL_SetWindowMouseRect(holder, whole ? nullptr : &inside);
            SDL_SetWindowMouseGrab(holder, SDL_TRUE);
        }
        confined_ = holder;
    }

    // Null when SDL no longer knows the window, as with an event still queued after its
    // destruction, so callers check the result before they post.
    static WindowHandle RecordOf(uint32_t windowId) {
        SDL_Window* native = SDL_GetWindowFromID(windowId);
        if (native == nullptr) return nullptr;
        return static_cast<WindowHandle>(SDL_GetWindowData(native, kRecordKey));
    }

    void Translate(const SDL_Event& event) {
        switch (event.type) {
            case SDL_WINDOWEVENT:
                TranslateWindowEvent(event.window);
                break;
            case SDL_QUIT:
                // The system asks SDL2 to quit: the program closes as if a
                // person closed its window.
                for (WindowHandle w : TopLevelWindows()) {
                    // Only the first top-level window with a system menu is asked to close. If
                    // there is none, the request is dropped.
                    if ((w->style & kWsSysMenu) == 0) continue;
                    PostFromBackend(w, kWmSysCommand, kScClose, 0);
                    break;
                }
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                WindowHandle w = RecordOf(event.key.windowID);
                const uint32_t vk = VirtualKeyOf(event.key.keysym);
                if (w == nullptr || vk == 0) break;
                const bool down = event.type == SDL_KEYDOWN;
                const bool alt = (event.key.keysym.mod & KMOD_ALT) != 0;
                // The low bits hold a repeat count of 1, and bits 16 to 23 hold SDL's scan code.
                // For the A key, scan code 4, a press gives 0x00040001 and the release adds the
                // key-up bits: 0xC0040001.
                intptr_t lParam =
                    1 | (static_cast<intptr_t>(event.key.keysym.scancode & 0xFF) << 16);
                if (!down) lParam |= kKeyUpBits;
                if (down && event.key.repeat != 0) lParam |= kRepeatBit;
                if (alt) lParam |= kAltBit;
                // Alt itself is tested by its code as well, because on its release the modifier
                // may already be gone, and press and release should both be system key messages.
                const uint32_t message = alt || vk == 0x12 ? (down ? kWmSysKeyDown : kWmSysKeyUp)
                                                           : (down ? kWmKeyDown : kWmKeyUp);
                PostFromBackend(w, message, vk, lParam);
                break;
            }
            case SDL_TEXTINPUT: {
                WindowHandle w = RecordOf(event.text.windowID);
                if (w == nullptr) break;
                char16_t units[SDL_TEXTINPUTEVENT_TEXT_SIZE + 1];
                // The count is capped at one less than the array holds, so the loop below stays
                // inside it. A character beyond 16 bits arrives as two messages, one for each half
                // of its surrogate pair.
                const size_t n = std::min<size_t>(
                    OsToUtf16(event.text.text, strlen(event.text.text), units, sizeof(units) / 2),
                    sizeof(units) / 2 - 1);
                for (size_t i = 0; i < n; ++i) PostFromBackend(w, kWmChar, units[i], 1);
                break;
            }
            case SDL_MOUSEMOTION: {
                WindowHandle w = RecordOf(event.motion.windowID);
                if (w != nullptr)
                    PostFromBackend(w, kWmMouseMove, ButtonState(event.motion.state),
                                    MakeLParam(event.motion.x, event.motion.y));
                break;
            }
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                WindowHandle w = RecordOf(event.button.windowID);
                if (w == nullptr) break;
                const bool down = event.type == SDL_MOUSEBUTTONDOWN;
                // Stays 0 for any further button, and nothing is posted for those.
                uint32_t message = 0;
                switch (event.button.button) {
                    case SDL_BUTTON_LEFT:
                        message = down ? kWmLButtonDown : kWmLButtonUp;
                        break;
                    case SDL_BUTTON_RIGHT:
                        message = down ? kWmRButtonDown : kWmRButtonUp;
                        break;
                    case SDL_BUTTON_MIDDLE:
                        message = down ? kWmMButtonDown : kWmMButtonUp;
                        break;
                    default:
                        break;
                }
                // The event names only the button that changed, so the full set of held buttons is
                // asked of SDL here.
                if (message != 0)
                    PostFromBackend(w, message, ButtonState(SDL_GetMouseState(nullptr, nullptr)),
                                    MakeLParam(event.button.x, event.button.y));
                break;
            }
            case SDL_MOUSEWHEEL: {
                WindowHandle w = RecordOf(event.wheel.windowID);
                if (w == nullptr) break;
                // The signed delta goes into the high word: one notch up gives 120, so 0x00780000,
                // and one down gives -120, so 0xFF880000. The casts to 16 bits keep the sign from
                // spreading above that word.
                const uintptr_t delta =
                    static_cast<uint16_t>(static_cast<int16_t>(event.wheel.y * kWheelDelta));
                Point p;
                // The wheel message carries desktop coordinates, unlike the other mouse messages
                // here, which are relative to the window.
                PointerPos(&p);
                PostFromBackend(w, kWmMouseWheel, delta << 16, MakeLParam(p.x, p.y));
                break;
            }
            // The event pushed by Wake ends here: its work was done once the wait returned.
            default:
                break;
        }
    }

    // For moves, size changes and minimizing, the record is updated under the lock before the
    // message is posted, so a procedure that handles the message already finds the new state.
    void TranslateWindowEvent(const SDL_WindowEvent& e) {
        WindowHandle w = RecordOf(e.windowID);
        if (w == nullptr) return;
        switch (e.event) {
            case SDL_WINDOWEVENT_CLOSE:
                // The close button is the system menu's close command.
                PostFromBackend(w, kWmSysCommand, kScClose, 0);
                break;
            case SDL_WINDOWEVENT_MOVED: {
                {
                    std::lock_guard<std::mutex> guard(DesktopLock());
                    // The record was looked up without the lock and may have been destroyed since,
                    // so it is checked again before it is touched.
                    if (!IsLiveLocked(w)) return;
                    Rect& r = w->rect;
                    // The new rectangle is complete before it is assigned, so the width and height
                    // are still the old ones: {0, 0, 640, 480} moved to (100, 50) becomes {100,
                    // 50, 740, 530}.
                    r = Rect{e.data1, e.data2, e.data1 + r.Width(), e.data2 + r.Height()};
                }
                PostFromBackend(w, kWmMove, 0, MakeLParam(e.data1, e.data2));
                ApplyConfinement();
                break;
            }
            case SDL_WINDOWEVENT_SIZE_CHANGED: {
                {
                    std::lock_guard<std::mutex> guard(DesktopLock());
                    if (!IsLiveLocked(w)) return;
                    // The left and top edges stay, and only the far edges follow the new size.
                    w->rect.right = w->rect.left + e.data1;
                    w->rect.bottom = w->rect.top + e.data2;
                }
                PostFromBackend(w, kWmSize, kSizeRestored, MakeLParam(e.data1, e.data2));
                ApplyConfinement();
                break;
            }
            case SDL_WINDOWEVENT_MINIMIZED:
            case SDL_WINDOWEVENT_RESTORED: {
                const bool minimized = e.event == SDL_WINDOWEVENT_MINIMIZED;
                {
                    std::lock_guard<std::mutex> guard(DesktopLock());
                    // If the record already has this state, as when the program minimized the
                    // window itself, no second message is posted.
                    if (!IsLiveLocked(w) || w->minimized == minimized) return;
                    w->minimized = minimized;
                }
                PostFromBackend(w, kWmSize, minimized ? kSizeMinimized : kSizeRestored, 0);
                break;
            }
            case SDL_WINDOWEVENT_FOCUS_GAINED:
                SetForegroundWindow(w);
                PostFromBackend(w, kWmActivateApp, 1, 0);
                PostFromBackend(w, kWmSetFocus, 0, 0);
                // Only a focused window can hold the pointer, so gaining the focus may start the
                // grab, and losing it below ends it.
                ApplyConfinement();
                break;
            case SDL_WINDOWEVENT_FOCUS_LOST:
                PostFromBackend(w, kWmActivateApp, 0, 0);
                PostFromBackend(w, kWmKillFocus, 0, 0);
                ApplyConfinement();
                break;
            case SDL_WINDOWEVENT_EXPOSED:
                PostFromBackend(w, kWmPaint, 0, 0);
                break;
            default:
                break;
        }
    }

    // True once SDL_InitSubSystem has succeeded; the destructor then gives that hold back.
    bool holdsVideo_ = false;
    uint32_t wakeEvent_ = 0;
    // Owns the SDL cursors, keyed by the program's handles.
    std::vector<std::pair<CursorHandle, SDL_Cursor*>> cursors_;
    // The mode asked for (width 0: the desktop's own), the window showing it
    // and that window's rectangle before.
    DisplayMode wanted_;
    // SDL's own description of the mode FindMode chose for wanted_. It has a meaning only while
    // wanted_.width is not 0.
    SDL_DisplayMode wantedNative_{};
    SDL_Window* fullWindow_ = nullptr;
    Rect windowedRect_;
    // The clip area asked for and the window holding the pointer for it.
    bool clipWanted_ = false;
    // In desktop coordinates, and read only while clipWanted_ is true.
    Rect clip_;
    SDL_Window* confined_ = nullptr;
    // True while ShowBox is waiting; it keeps ApplyConfinement from holding the pointer.
    bool boxOpen_ = false;
};

}  // namespace

namespace desktop_internal {
// Null when SDL cannot start or has no screen to show windows on. The half-started backend is
// destroyed on that path, which releases whatever Start had taken.
std::unique_ptr<Backend> MakeSdlBackend() {
    auto backend = std::make_unique<SdlBackend>();
    if (!backend->Start()) return nullptr;
    return backend;
}
}  // namespace desktop_internal

}  // namespace platform
