/*
 * Wraps the platform's counter and sums outermost start-to-stop stretches in raw ticks, converting
 * to seconds only when asked.
 */
#include "runtime/base/perf_timer.h"

#include "platform/kernel/kernel.h"

namespace runtime {

void ReadPerfCounter(int64_t* counter) {
    *counter = platform::QueryPerformanceCounter();
}

void ReadPerfFrequency(int64_t* frequency) {
    *frequency = platform::QueryPerformanceFrequency();
}

PerfTimer::PerfTimer() : frequency_(0), start_(0), count_(0), ticks_(0), depth_(0) {
    ReadPerfFrequency(&frequency_);
}

void PerfTimer::AddElapsed() {
    int64_t now;
    ReadPerfCounter(&now);
    ticks_ += now - start_;
    ++count_;
}

double PerfTimer::Seconds() const {
    int64_t ticks = ticks_;
    // A running timer adds its open stretch to a local copy, so reading it leaves ticks_ unchanged
    // and the final Stop counts that stretch once.
    if (depth_ > 0) {
        int64_t now;
        ReadPerfCounter(&now);
        ticks += now - start_;
    }
    return static_cast<double>(ticks) / static_cast<double>(frequency_);
}

}  // namespace runtime
