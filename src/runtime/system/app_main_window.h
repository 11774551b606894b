// What a game window needs beyond CObjWnd: its class, a borderless popup on
// the wanted rectangle (the work area when windowed, a monitor when full
// screen), cursors, a system menu reduced to its close item, and the
// handling of system commands (no sizing, moving, menu key, screen saver or
// monitor power-down while the game runs; close ends the message loop).
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"
#include "runtime/base/counted_string.h"
#include "runtime/system/obj_wnd.h"

namespace runtime {

constexpr char16_t kAppMainWindowClass[] = u"AppMainWindow";
constexpr char kExitMenuFormat[] = "Exit \t%s";

class AppMainWindow : public CObjWnd {
public:
    intptr_t WindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam) override;
    // The rectangle the window should cover.
    virtual void TargetRect(platform::Rect* out);

    // Registers the class and creates the window on the wanted rectangle.
    bool Create();
    // Moves the window onto the wanted rectangle unless it is there already
    // or minimised.
    void ApplyPlacement();
    void LoadIcon(uintptr_t name);
    // The cursor shown while the pointer is inside (0: the class cursor).
    void SetCursorIfInside(platform::CursorHandle cursor);
    void HideCursor();
    void SetCaption(const char* text);
    void SetCaptionW(const char16_t* text);
    // The close item of the system menu reads "Exit \t<key>".
    void SetExitMenuText(TextRef keyName);
    // 1: the second monitor when there is one (else the one chosen before);
    // anything else: the first.
    platform::MonitorHandle SelectMonitor(int32_t choice);

    platform::IconHandle icon = 0;
    platform::CursorHandle classCursor = 0;
    platform::CursorHandle currentCursor = 0;
    uint8_t cursorShown = 1;
    uint8_t fullScreen = 0;
    uint8_t createHidden = 0;
    int32_t monitorChoice = 0;
    platform::MonitorHandle monitor = 0;
};

}  // namespace runtime
