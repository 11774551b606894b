#include "shell/app/setup_record.h"

#include <cstring>

namespace shell {

SetupRecord g_setupRecord;

namespace {
// The defaults of the performance switches, in the switch order: only the
// statistics and the debug views start off, and no sound output is chosen.
constexpr uint8_t kPerformanceDefaults[kPerformanceSwitchCount] = {0, 0, 1, 1, 1, 1, 1,
                                                                   0, 0, 1, 1, 1, 1, 1};
}  // namespace

void SetupRecord::Defaults() {
    locale.Release();
    builderEnabled = 0;
    randBase = kRandBaseFromClock;
    memset(performance, 0, sizeof(performance));
    memcpy(performance, kPerformanceDefaults, sizeof(kPerformanceDefaults));
    display = DisplaySettings{};
    details = DetailSettings{};
}

int32_t SetupRecord::FindPerformanceSwitch(TextRef name) {
    for (int32_t i = 0; i < kPerformanceSwitchCount; ++i) {
        const TextRef known(kPerformanceSwitchNames[i]);
        if (known.length == name.length && memcmp(known.data, name.data, size_t(name.length)) == 0)
            return i;
    }
    return -1;
}

}  // namespace shell
