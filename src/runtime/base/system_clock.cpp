/*
 * Reads the platform clock in microseconds since 1970, turns it into FILETIME at ten ticks each,
 * and derives the Unix times from that.
 */
#include "runtime/base/system_clock.h"

#include "platform/kernel/kernel.h"

namespace runtime {

int64_t SystemFileTime() {
    return platform::SystemTimeMicroseconds() * (kFileTimeTicksPerSecond / 1000000) +
           kFileTimeUnixEpoch;
}

int64_t UnixTimeNow() {
    return FileTimeToUnix(SystemFileTime());
}

int64_t UnixTimeNowMs() {
    return FileTimeToUnixMs(SystemFileTime());
}

void SleepMs(uint32_t milliseconds) {
    platform::Sleep(milliseconds);
}

}  // namespace runtime
