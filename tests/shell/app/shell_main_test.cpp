#include "shell/app/shell_main.h"

#include "shell/app/app_state.h"

#include <gtest/gtest.h>

using namespace shell;

TEST(ShellMain, RestartRunsShutdownAndAsksForAnotherRound) {
    g_appState.restart = 1;
    g_appState.active = 0;
    EXPECT_TRUE(ShellMain());
    // Shut-down leaves the state as freshly constructed.
    EXPECT_EQ(g_appState.restart, 0);
    EXPECT_EQ(g_appState.active, 1);
    EXPECT_EQ(g_appState.resumeInput, 1);
}

TEST(ShellMain, NormalEndExitsTheProcessWithZero) {
    // The start-up before leaves command threads running; a child forked
    // beside them could inherit a lock one of them held. The threadsafe
    // style starts the test in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ShellMain(), testing::ExitedWithCode(0), "");
}
