#include "platform/desktop/desktop.h"
#include "runtime/command_list.h"
#include "runtime/command_thread.h"
#include "runtime/core_scheduler.h"
#include "runtime/debug_log.h"
#include "shell/app_clock.h"
#include "shell/app_lifecycle.h"
#include "shell/app_state.h"
#include "shell/app_window.h"
#include "shell/display_start.h"
#include "shell/frame_stats.h"
#include "shell/input_mode.h"
#include "shell/input_queues.h"
#include "shell/input_system.h"
#include "shell/menu_mode.h"
#include "shell/player_mode.h"
#include "shell/shell_main.h"

bool AppStartup() {
    // First of all, so that everything after may hand work to them.
    g_storageThread.Start();
    g_genericThread.Start();
    g_inputSystem.Start();
    EnsurePlayerMode();
    // Without a display the window closes itself, through the close command
    // a person would give, after the frames the environment asks for.
    platform::SetHeadlessAutoClose(platform::HeadlessFramesSetting());
    OpenAppWindow(false);
    RenderDevice().Open(MainWindowHandle(), &g_displaySettings, &g_detailSettings);
    StartDisplay();
    return true;
}

void AppShutdown(int exiting) {
    const bool restarting = g_appState.restart != 0;
    // The "storage" thread lives on, but what it was given (a save) is
    // finished first; queued video work on "generic" is cancelled.
    g_storageThread.WaitQueued();
    g_genericThread.Stop();
    g_commandList.Clear();
    DisplayShutdown();
    InputMode::MakeCurrent(nullptr);
    g_menuMode.ReleaseItems();
    delete g_playerMode;
    g_playerMode = nullptr;
    CloseAppWindow();
    g_inputQueues.Clear();
    g_appState.Reset();
    g_gameTime = 0.0;
    g_frameStep = 0.0;
    g_frameStats.Clear();
    g_coreScheduler.Clear();
    g_debugLog.Reset();
    if (restarting) ReserveLowAddressRanges();
}
