// Time-of-day fields of the log's stamps and of the outline's entry times.
#pragma once

#include <cstdint>

#include "runtime/base/system_clock.h"

namespace runtime {

struct LogClock {
    int32_t hours;
    int32_t minutes;
    double seconds;  // whole milliseconds as a fraction
};

// The elapsed-time stamp before a line, and the outline's time of day.
constexpr char kLogStampFormat[] = "%02d:%02d:%02.2f ";
constexpr char kLogClockFormat[] = "%02d:%02d:%02.2f";

// The fields of a FILETIME count, or of a difference of two, as the system's
// conversion to a SYSTEMTIME gives them: whole days drop out, milliseconds
// are whole. A negative count (the wall clock went back) reads as zero.
inline LogClock LogClockOf(int64_t ticks) {
    if (ticks < 0) ticks = 0;
    const int64_t ms = ticks / kFileTimeTicksPerMs;
    const int64_t secondsOfDay = (ms / 1000) % 86400;
    return LogClock{
        static_cast<int32_t>(secondsOfDay / 3600), static_cast<int32_t>(secondsOfDay / 60 % 60),
        static_cast<double>(secondsOfDay % 60) + static_cast<double>(ms % 1000) / 1000.0};
}

}  // namespace runtime
