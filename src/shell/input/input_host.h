// What the input layer asks of the application above it: the window whose
// input it is, whether the application is active, the game time, whether
// the game has shown its first frame, the menu mode's pointer hold, and two
// calls into the game flow. Start-up installs the application's answers;
// until then a stand-in answers as a program without a window would.
#pragma once

#include <cstdint>

#include "platform/desktop/desktop.h"
#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace shell {

class InputHostLink {
public:
    virtual ~InputHostLink() = default;
    // The main window; null when there is none.
    virtual platform::WindowHandle Window() const = 0;
    // In the foreground and not minimised.
    virtual bool Active() const = 0;
    // The frame clock's game time in seconds.
    virtual double GameTime() const = 0;
    // Window input waits for the game's first frame.
    virtual bool FirstFrameShown() const = 0;
    // While the menu mode holds the pointer, pointer events are folded into
    // the pointer state but reach no mode.
    virtual bool PointerHeld() const = 0;
    // A captured key changed a binding: the settings file is written.
    virtual void WriteSetup() = 0;
    // Runs the game flow's event program of that name with one integer
    // variable set; false when there is no such program.
    virtual bool RunEvent(TextRef name, TextRef variable, int32_t value) = 0;
};

InputHostLink& InputHost();
// Null: back to the stand-in. Returns the previous one.
InputHostLink* SetInputHostLink(InputHostLink* host);

}  // namespace shell
