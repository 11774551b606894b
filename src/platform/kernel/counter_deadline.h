// A time limit tested after many short steps (a per-frame budget). It
// decides exactly as comparing two QueryPerformanceCounter readings would,
// but while the limit is still more than two kernel ticks away it only reads
// the coarse counter, which costs a fraction of the exact one.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/kernel/kernel.h"

namespace platform {

// The offset both performance counters carry (kernel.cpp).
extern std::atomic<int64_t> g_performanceCounterOffset;

// QueryCoarsePerformanceCounter, inline: a budget reads it after every step.
inline int64_t CoarseCounterReading() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec + g_performanceCounterOffset.load();
}

class CounterDeadline {
public:
    // From now, Passed turns true once more than `ticks` performance-counter
    // ticks have gone by.
    void Start(int64_t ticks) {
        // The coarse start first: it is then no later than the exact one,
        // so the coarse span never runs ahead of the exact span by more than
        // the coarse counter's lag.
        coarseStart_ = CoarseCounterReading();
        start_ = QueryPerformanceCounter();
        ticks_ = ticks;
        coarseTicks_ = ticks - 2 * CoarsePerformanceCounterLag();
    }

    bool Passed() const {
        // Two ticks of lag allowed for a tick the kernel stamps late.
        if (coarseTicks_ > 0 && CoarseCounterReading() - coarseStart_ < coarseTicks_) return false;
        return QueryPerformanceCounter() - start_ > ticks_;
    }

private:
    int64_t start_ = 0;
    int64_t ticks_ = 0;
    int64_t coarseStart_ = 0;
    int64_t coarseTicks_ = 0;  // coarse span below which the limit is surely not passed
};

}  // namespace platform
