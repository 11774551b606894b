// Stopwatch on the high-resolution performance counter. Starts and stops
// nest: only the outermost start reads the counter and only the outermost
// stop adds the elapsed ticks, so a routine that re-enters itself is timed
// once. A timer belongs to one thread.
#pragma once

#include <cstdint>

namespace runtime {

// The performance counter and its ticks per second.
void ReadPerfCounter(int64_t* counter);
void ReadPerfFrequency(int64_t* frequency);

class PerfTimer {
public:
    PerfTimer();

    void Start() {
        if (depth_++ == 0) ReadPerfCounter(&start_);
    }
    // A stop without a running start is ignored, so an unbalanced stop cannot
    // leave the timer stuck below zero depth.
    void Stop() {
        if (depth_ > 0 && --depth_ == 0) AddElapsed();
    }
    // Accumulated time plus the running stretch, in seconds.
    double Seconds() const;
    // Back to the state of a fresh timer; the frequency is kept.
    void Reset() {
        start_ = 0;
        count_ = 0;
        ticks_ = 0;
        depth_ = 0;
    }

    int64_t Frequency() const { return frequency_; }
    int64_t StartTicks() const { return start_; }
    int32_t Count() const { return count_; }
    int64_t Ticks() const { return ticks_; }
    int32_t Depth() const { return depth_; }
    bool Running() const { return depth_ > 0; }

private:
    // The outermost stop: the ticks since the outermost start are added.
    void AddElapsed();

    int64_t frequency_;
    int64_t start_;  // counter at the outermost start
    int32_t count_;  // completed outermost timings
    int64_t ticks_;  // accumulated ticks of completed timings
    int32_t depth_;  // starts not yet stopped
};

}  // namespace runtime
