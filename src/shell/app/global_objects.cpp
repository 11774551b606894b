/*
 * Resets each global in place, so pointers to it elsewhere stay valid, and frees what it holds on
 * the way.
 */
#include "shell/app/global_objects.h"

#include <memory>

#include "runtime/base/tuning_defaults.h"
#include "runtime/content/data_context.h"
#include "shell/app/app_clock.h"
#include "shell/app/app_input.h"
#include "shell/app/display_start.h"
#include "shell/app/handler_registry.h"
#include "shell/app/setup_record.h"
#include "shell/app/startup_services.h"
#include "shell/input/input_queues.h"
#include "shell/input/input_system.h"

namespace shell {

namespace {
// Runs the destructor and then the constructor on the same storage, as a
// global that was never used.
template <typename T>
void Rebuild(T& object) {
    // Destroying first lets the object free what it owns; constructing over live storage would
    // leak it.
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
    EndAppInput();
    g_handlerRegistry.Clear();
    // Both devices are released while g_inputSystem still holds their state; after the rebuild
    // there would be nothing left to release.
    g_inputSystem.mouse.Release();
    g_inputSystem.keyboard.Release();
    Rebuild(g_inputSystem);
    g_inputQueues.Clear();
}

}  // namespace shell
