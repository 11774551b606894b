#include "shell/reports/build_line.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/calendar_time.h"

#include <cstdio>

namespace shell {

namespace {

// The link stamp is shown in the build machine's time zone (UTC+3).
constexpr int32_t kBuildTimeOffset = 10800;

char g_buildLine[kBuildLineSize];

// Before main, like the other start-up records.
[[maybe_unused]] const bool g_buildLineComposed = [] {
    ComposeBuildLine(platform::ProgramLinkTime(), g_buildLine);
    return true;
}();

}  // namespace

void ComposeBuildLine(uint32_t stamp, char* out) {
    CalendarTime fields;
    if (UnixToCalendar(stamp, kBuildTimeOffset, &fields)) {
        char text[kAscTimeSize];
        FormatAscTime(fields, text);
        snprintf(out, kBuildLineSize, "  build %04X (%s)", stamp, text);
    } else {
        snprintf(out, kBuildLineSize, "  build %04X", stamp);
    }
}

const char* BuildLine() {
    return g_buildLine;
}

}  // namespace shell
