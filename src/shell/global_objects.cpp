/*
 * Returns the shell's global state to its starting values within the same process. Objects are
 * rebuilt on their own storage, so their addresses stay good for code that holds them.
 */
#include "shell/global_objects.h"

#include <memory>

#include "runtime/data_context.h"
#include "runtime/tuning_defaults.h"
#include "shell/app_clock.h"
#include "shell/display_start.h"
#include "shell/handler_registry.h"
#include "shell/input_mode.h"
#include "shell/input_queues.h"
#include "shell/input_system.h"
#include "shell/menu_mode.h"
#include "shell/player_mode.h"
#include "shell/setup_record.h"
#include "shell/startup_services.h"

namespace {
// Runs the destructor and then the constructor on the same storage, as a
// global that was never used.
template <typename T>
void Rebuild(T& object) {
    std::destroy_at(&object);
    std::construct_at(&object);
}
}  // namespace

void ResetGlobalObjects() {
    g_setupRecord.Defaults();
    g_gameTime = 0.0;
    g_frameStep = 0.0;
    g_screenMetrics = ScreenMetrics{};
    g_tuning.Init();
    Rebuild(g_pointerState);
    if (Startup().resetScriptShell != nullptr) Startup().resetScriptShell();
    ResetDataContext();
    // Comes before the menu mode is rebuilt and the player mode deleted, so the mode being left is
    // still alive for its last ApplyDevices call.
    InputMode::MakeCurrent(nullptr);
    Rebuild(g_menuMode);
    delete g_playerMode;
    g_playerMode = nullptr;
    g_handlerRegistry.Clear();
    // The devices are let go before the rebuild replaces the object that holds them.
    g_inputSystem.mouse.Release();
    g_inputSystem.keyboard.Release();
    Rebuild(g_inputSystem);
    g_inputQueues.Clear();
}
