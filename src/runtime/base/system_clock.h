// The wall clock as Windows FILETIME values (100-ns ticks since 1601-01-01
// UTC) and as Unix time (seconds or milliseconds since 1970-01-01 UTC), the
// conversions between the two, and sleeping.
#pragma once

#include <cstdint>

namespace runtime {

// FILETIME of 1970-01-01 00:00:00 UTC, and the same distance in seconds.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;
constexpr int64_t kUnixEpochSecondsSince1601 = 11644473600;
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
constexpr int64_t kFileTimeTicksPerMs = 10000;

int64_t SystemFileTime();
int64_t UnixTimeNow();
int64_t UnixTimeNowMs();

// Integer division, as the stored times were made.
constexpr int64_t FileTimeToUnix(int64_t fileTime) {
    return (fileTime - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
}
constexpr int64_t FileTimeToUnixMs(int64_t fileTime) {
    return (fileTime - kFileTimeUnixEpoch) / kFileTimeTicksPerMs;
}
constexpr int64_t UnixToFileTime(int64_t seconds) {
    return (seconds + kUnixEpochSecondsSince1601) * kFileTimeTicksPerSecond;
}
constexpr int64_t UnixMsToFileTime(int64_t milliseconds) {
    return (milliseconds + kUnixEpochSecondsSince1601 * 1000) * kFileTimeTicksPerMs;
}

void SleepMs(uint32_t milliseconds);

}  // namespace runtime
