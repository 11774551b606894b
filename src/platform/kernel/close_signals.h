// The signals that ask the process to end: SIGINT (Ctrl+C), SIGTERM (kill)
// and SIGHUP (the terminal went away). The program ends through its normal
// shut-down, as when a person closes its window: the handler only records
// the request (an atomic store), and the desktop's message pump turns it
// into the close command of the calling thread's window (desktop.h), so the
// close is posted on the thread that owns the window.
//
// A second such signal once a request was recorded ends the process at once
// by the signal's default action (a hung shut-down must still be ended), so
// the parent sees the process killed by that signal.
//
// A signal the process was started with ignored (nohup, a background job of
// a shell without job control) stays ignored: whoever started the program
// asked for that.
//
// Install and remove on one thread (the main thread, at start-up and at the
// end of shut-down); the queries may be called from any thread.
#pragma once

#include <cstdint>

namespace platform {

// Installs the handlers; a new installation (after RemoveCloseSignalHandlers)
// starts with no request recorded, one while installed changes nothing.
// False when the system refused a handler.
bool InstallCloseSignalHandlers();
// Puts back the actions found at installation.
void RemoveCloseSignalHandlers();

// A request that no pump has taken yet.
bool CloseSignalPending();
// Takes the waiting request: the signal that made it, 0 when none waits.
int32_t TakeCloseSignal();

}  // namespace platform
