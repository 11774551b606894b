#include "shell/app_lifecycle.h"

#include "shell/app_state.h"
#include "shell/shell_main.h"

bool AppStartup() { return true; }

void AppShutdown(int exiting) {
    const bool restarting = g_appState.restart != 0;
    g_appState.Reset();
    if (restarting) ReserveLowAddressRanges();
}
