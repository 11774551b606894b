#include "shell/app/shell_main.h"

#include "shell/app/app_state.h"

#include <gtest/gtest.h>

TEST(BuildLine, StampAndItsTimeInTheBuildZone) {
    char line[kBuildLineSize];
    ComposeBuildLine(0, line);
    EXPECT_STREQ(line, "  build 0000 (Thu Jan 01 03:00:00 1970)");
    ComposeBuildLine(0x5F5E1000, line);
    EXPECT_STREQ(line, "  build 5F5E1000 (Sun Sep 13 15:26:40 2020)");
    // Past the calendar's range only the stamp is shown.
    ComposeBuildLine(0x7FFFFFF0, line);
    EXPECT_STREQ(line, "  build 7FFFFFF0");
}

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
