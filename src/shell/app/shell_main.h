// The spine of the process: the entry point and the shell loop that runs
// start-up, the main loop and shut-down, again in the same process when a
// restart is asked for.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace shell {

// The process entry point (main calls it with the rebuilt wide command line).
int WinMain(uintptr_t instance, uintptr_t previous, const char16_t* commandLine, int show);

// One run of start-up, main loop and shut-down; true when start-up is to run
// again. Ends the process itself when no restart is asked for.
bool ShellMain();

// The program's instance handle (its image base), kept for the window, the
// cursors, the icon and the crash text.
extern uintptr_t g_instance;

// Reservations of low address ranges made by the renderer. Called by the
// entry point around the heap set-up and by shut-down before a restart;
// nothing is installed until the renderer registers itself.
struct LowAddressHooks {
    void (*reserve)() = nullptr;
    void (*release)() = nullptr;
};
void SetLowAddressHooks(const LowAddressHooks& hooks);
void ReserveLowAddressRanges();
void ReleaseLowAddressRanges();

}  // namespace shell
