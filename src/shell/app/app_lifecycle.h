// The three phases ShellMain runs: start-up, the main loop and shut-down.
#pragma once

#include "shell/shell_namespace.h"

namespace shell {

// False when start-up failed.
bool AppStartup();
// Runs frames until the application quits.
void MainLoop();
// Undoes start-up. exiting: 0 before a restart, 1 before the process ends;
// the restart flag of the application state decides what is done.
void AppShutdown(int exiting);

}  // namespace shell
