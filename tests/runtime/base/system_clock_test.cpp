#include "runtime/base/system_clock.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace runtime;

TEST(SystemClock, NowAgreesWithTheCLibraryAndWithItself) {
    // time() reads the kernel's coarse clock, which can trail the precise one
    // by a tick: just past a second boundary it may still say the old second.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t seconds = UnixTimeNow();
    const int64_t ms = UnixTimeNowMs();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after + 1);
    EXPECT_LE(ms / 1000 - seconds, 1);
    EXPECT_GE(ms / 1000, seconds);
    EXPECT_LE(FileTimeToUnix(SystemFileTime()) - seconds, 1);
}

TEST(SystemClock, Conversions) {
    // 2000-01-01 00:00:00 UTC (calendar.timegm) and its FILETIME.
    constexpr int64_t kY2k = 946684800;
    constexpr int64_t kY2kFileTime = 125911584000000000;
    static_assert(UnixToFileTime(kY2k) == kY2kFileTime);
    static_assert(UnixMsToFileTime(kY2k * 1000 + 123) == kY2kFileTime + 1230000);
    static_assert(FileTimeToUnix(kY2kFileTime) == kY2k);
    static_assert(FileTimeToUnixMs(kY2kFileTime + 1239999) == kY2k * 1000 + 123);
    static_assert(UnixToFileTime(0) == kFileTimeUnixEpoch);

    struct Case {
        int64_t fileTime;
        int64_t seconds;
        int64_t ms;
    };
    // Integer division truncates toward zero on both sides of 1970.
    const Case cases[] = {
        {kFileTimeUnixEpoch, 0, 0},
        {kFileTimeUnixEpoch + 9999999, 0, 999},
        {kFileTimeUnixEpoch + 10000000, 1, 1000},
        {kFileTimeUnixEpoch - 1, 0, 0},
        {kFileTimeUnixEpoch - 10000000, -1, -1000},
        {0, -kUnixEpochSecondsSince1601, -kUnixEpochSecondsSince1601 * 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeToUnix(c.fileTime), c.seconds) << c.fileTime;
        EXPECT_EQ(FileTimeToUnixMs(c.fileTime), c.ms) << c.fileTime;
    }
}
