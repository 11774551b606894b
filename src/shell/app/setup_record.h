// The settings of "setup.ini" that the shell reads: the interface language,
// the builder's switches, the performance switches in the shell's own order
// and the display and detail settings (start-up copies these two into the
// records of display_start.h, which the renderer reads). The settings file
// itself is read by the services start-up is given.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "shell/app/display_start.h"
#include "shell/reports/frame_stats.h"
#include "shell/shell_namespace.h"

namespace shell {

// The builder seed that asks for a seed from the tick count.
constexpr int32_t kRandBaseFromClock = -1;

struct SetupRecord {
    SetupRecord() { Defaults(); }
    SetupRecord(const SetupRecord&) = delete;
    SetupRecord& operator=(const SetupRecord&) = delete;

    // Texts released, every field back to its default.
    void Defaults();
    // After a read the builder switch is off again; the random seed stays.
    void ResetBuilder() { builderEnabled = 0; }
    // A performance switch by its name in the file; -1 when unknown.
    static int32_t FindPerformanceSwitch(TextRef name);

    String locale;               // "Locale"
    uint8_t builderEnabled = 0;  // "Enabled" under "builder"
    int32_t randBase = kRandBaseFromClock;
    uint8_t performance[kPerformanceSwitchBlock] = {};
    DisplaySettings display;  // "display"
    DetailSettings details;   // "Details", "TextureDetails", "FilmGrain" under "display"
};

extern SetupRecord g_setupRecord;

}  // namespace shell
