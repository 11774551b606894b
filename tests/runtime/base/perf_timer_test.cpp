/*
 * Checks a tick timer whose Start and Stop calls nest. The outermost Start records the counter,
 * inner pairs change only the depth, and the Stop that ends the outermost timing adds its ticks
 * and raises the count.
 */
#include "runtime/base/perf_timer.h"

#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

using namespace runtime;

TEST(PerfTimer, NestedStartsReadTheCounterOnceAndOnlyTheOutermostStopAccumulates) {
    PerfTimer timer;
    int64_t frequency;
    ReadPerfFrequency(&frequency);
    EXPECT_EQ(timer.Frequency(), frequency);

    timer.Start();
    const int64_t start = timer.StartTicks();
    platform::Sleep(2);
    timer.Start();
    EXPECT_EQ(timer.StartTicks(), start);
    timer.Stop();
    EXPECT_EQ(timer.Ticks(), 0);
    EXPECT_EQ(timer.Count(), 0);
    EXPECT_TRUE(timer.Running());
    EXPECT_GE(timer.Seconds(), 0.002);

    timer.Stop();
    EXPECT_FALSE(timer.Running());
    EXPECT_EQ(timer.Count(), 1);
    // Frequency is ticks per second, so at 10000000 the bound for two milliseconds is 20000.
    EXPECT_GE(timer.Ticks(), frequency * 2 / 1000);
    EXPECT_DOUBLE_EQ(timer.Seconds(), static_cast<double>(timer.Ticks()) / frequency);

    // A second outermost timing adds to the first.
    const int64_t first = timer.Ticks();
    timer.Start();
    platform::Sleep(1);
    timer.Stop();
    EXPECT_EQ(timer.Count(), 2);
    EXPECT_GT(timer.Ticks(), first);
}

TEST(PerfTimer, UnbalancedStopIsIgnored) {
    PerfTimer timer;
    timer.Stop();
    EXPECT_EQ(timer.Depth(), 0);
    EXPECT_EQ(timer.Count(), 0);
    EXPECT_EQ(timer.Seconds(), 0.0);

    timer.Start();
    timer.Stop();
    timer.Stop();
    EXPECT_EQ(timer.Count(), 1);
    EXPECT_EQ(timer.Depth(), 0);
    // Had the surplus Stop taken the depth to -1, this Start would only bring it back to 0.
    timer.Start();
    EXPECT_TRUE(timer.Running());
}
