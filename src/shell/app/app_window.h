// The game's one window: the main window of the desktop with the
// activation count that decides whether the application is active. It
// hands its input and its activation changes to handlers that start-up
// gives it, and knows nothing of what they feed.
#pragma once

#include <cstdint>

#include "runtime/system/app_main_window.h"
#include "shell/shell_namespace.h"

namespace shell {

constexpr uintptr_t kAppIconResource = 101;
constexpr uintptr_t kPointerCursorResource = 103;
constexpr uintptr_t kHoldCursorResource = 104;
constexpr char kExitKeyName[] = "Alt+Q";
constexpr char kFallbackCaption[] = "builder";

// A null handler is skipped.
struct AppWindowHandlers {
    // Every message before the default handling: the input messages among
    // them become input events.
    void (*input)(uint32_t message, uintptr_t wParam, intptr_t lParam) = nullptr;
    // After an activation change, with whether the application is active now.
    void (*activation)(bool active) = nullptr;
};

class AppWindow : public AppMainWindow {
public:
    intptr_t WindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam) override;

    // Creates the window once, captions it and shows it unless hidden.
    void Open(platform::WindowHandle master, bool hidden);
    // The count is above zero and the window is not minimised.
    bool ComputeActive() const;
    // Records an activation change in the count.
    void RecordActivation(bool on);

    volatile int32_t activationCount = 0;
    uint8_t shown = 0;
    uint8_t activated = 0;
    platform::CursorHandle pointerCursor = 0;  // while pointer events flow
    platform::CursorHandle holdCursor = 0;     // while they are held back
    AppWindowHandlers handlers;
};

// The window object of this start-up (null before it is opened).
extern AppWindow* g_appWindow;
// The main window's handle, null when there is none.
platform::WindowHandle MainWindowHandle();
// Creates the object if needed, gives it the handlers and opens the window.
AppWindow& OpenAppWindow(bool hidden, const AppWindowHandlers& handlers);
// Frees the cursor clip and destroys the window and the object (shut-down;
// a restart makes a new one).
void CloseAppWindow();

}  // namespace shell
