/*
 * Checks that a build line shows its stamp as hexadecimal Unix seconds, then the matching date
 * three hours ahead of UTC if one can be given.
 */
#include "shell/reports/build_line.h"

#include <gtest/gtest.h>

using namespace shell;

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
