/*
 * Dirties the global objects of the shell and the runtime, resets them with a single call and
 * checks that each reads as it does when fresh. Input is then started again to show that newly
 * made modes carry nothing over. The start-up services are swapped beforehand so that the script
 * shell reset can be counted, and put back once the checks are done.
 */
#include "shell/app/global_objects.h"

#include <gtest/gtest.h>

#include "runtime/base/tuning_defaults.h"
#include "runtime/content/data_context.h"
#include "shell/app/app_clock.h"
#include "shell/app/app_input.h"
#include "shell/app/display_start.h"
#include "shell/app/handler_registry.h"
#include "shell/app/setup_record.h"
#include "shell/app/shell_handler.h"
#include "shell/app/startup_services.h"
#include "shell/input/input_mode.h"
#include "shell/input/input_queues.h"
#include "shell/input/menu_mode.h"
#include "shell/input/player_mode.h"

using namespace runtime;
using namespace shell;

namespace {
// A global, because the hook that counts captures nothing.
int g_shellResets = 0;
}  // namespace

TEST(GlobalObjectsTest, ResetReturnsEachToItsFreshState) {
    StartupServices services;
    services.resetScriptShell = [] { ++g_shellResets; };
    const StartupServices previous = SetStartupServices(services);

    g_setupRecord.randBase = 7;
    g_setupRecord.locale.AssignCString("german");
    g_setupRecord.performance[kSwitchPerfdata] = 1;
    g_gameTime = 12.0;
    g_frameStep = 0.5;
    g_screenMetrics.clientWidth = 640.0f;
    g_tuning.factors[0] = 9.0f;
    g_tuning.switches[0] = 1;
    g_pointerState.keyNavigation = 1;
    g_pointerState.travel = 30.0f;
    StartAppInput();
    InputModes().menu->pointerMode = 1;
    InputModes().menu->holdDeadline = 3.0;
    InputMode::MakeCurrent(&EnsurePlayerMode());
    InitShellHandlerRegistry();
    // The registry takes the handler over; the test keeps no pointer to it and never deletes it.
    g_handlerRegistry.AdoptShellHandler(new ShellHandler);
    g_inputQueues.keyWrite = 3;
    // Lives on the stack, so the reset may only clear the context's pointer and must not delete
    // what it points to.
    ContextObject notOwned;
    g_dataContext.object = &notOwned;  // the current set only points

    ResetGlobalObjects();

    EXPECT_EQ(g_setupRecord.randBase, kRandBaseFromClock);
    EXPECT_TRUE(g_setupRecord.locale.IsEmpty());
    EXPECT_EQ(g_setupRecord.performance[kSwitchPerfdata], 0);
    // Fresh does not mean zero: this switch comes back as 1 and the first tuning factor as 0.3, so
    // clearing the memory would not do as a reset.
    EXPECT_EQ(g_setupRecord.performance[kSwitchPhysics], 1);
    EXPECT_EQ(g_gameTime, 0.0);
    EXPECT_EQ(g_frameStep, 0.0);
    EXPECT_EQ(g_screenMetrics.clientWidth, 0.0f);
    EXPECT_EQ(g_tuning.factors[0], 0.3f);
    EXPECT_EQ(g_tuning.switches[0], 0);
    EXPECT_EQ(g_pointerState.keyNavigation, 0);
    EXPECT_EQ(g_pointerState.travel, 0.0f);
    EXPECT_EQ(InputModes().menu, nullptr);
    EXPECT_EQ(InputModes().player, nullptr);
    // The player mode was current and is gone now, so a current pointer left standing would
    // dangle.
    EXPECT_EQ(InputMode::Current(), nullptr);
    EXPECT_EQ(g_handlerRegistry.CurrentShellHandler(), nullptr);
    EXPECT_EQ(g_handlerRegistry.FindModelType(TextRef("base")), nullptr);
    EXPECT_EQ(g_inputQueues.keyWrite, 0);
    EXPECT_EQ(g_shellResets, 1);
    EXPECT_EQ(g_dataContext.object, nullptr);
    SetStartupServices(previous);

    // The next start-up makes the modes afresh.
    StartAppInput();
    ASSERT_NE(InputModes().menu, nullptr);
    EXPECT_EQ(InputModes().menu->pointerMode, 0);
    EXPECT_EQ(InputModes().menu->holdDeadline, 0.0);
    EXPECT_EQ(InputModes().menu->pointerHoldState, kPointerFlows);
    EndAppInput();
}
