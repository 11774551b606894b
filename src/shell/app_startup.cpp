#include "shell/app_lifecycle.h"

#include "runtime/command_list.h"
#include "runtime/command_thread.h"
#include "runtime/core_scheduler.h"
#include "runtime/debug_log.h"
#include "shell/app_state.h"
#include "shell/frame_stats.h"
#include "shell/shell_main.h"

bool AppStartup() {
    // First of all, so that everything after may hand work to them.
    g_storageThread.Start();
    g_genericThread.Start();
    return true;
}

void AppShutdown(int exiting) {
    const bool restarting = g_appState.restart != 0;
    // The "storage" thread lives on, but what it was given (a save) is
    // finished first; queued video work on "generic" is cancelled.
    g_storageThread.WaitQueued();
    g_genericThread.Stop();
    g_commandList.Clear();
    g_appState.Reset();
    g_frameStats.Clear();
    g_coreScheduler.Clear();
    g_debugLog.Reset();
    if (restarting) ReserveLowAddressRanges();
}
