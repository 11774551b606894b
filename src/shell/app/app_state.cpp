#include "shell/app/app_state.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/calendar_time.h"

#include <cstdio>

namespace {
// The link stamp is shown in the build machine's time zone (UTC+3).
constexpr int32_t kBuildTimeOffset = 10800;

char g_buildLine[kBuildLineSize];
}  // namespace

AppState g_appState;

AppState::AppState() : mainThreadId(platform::CurrentThreadId()) {
    Reset();
    if (g_buildLine[0] == 0) ComposeBuildLine(platform::ProgramLinkTime(), g_buildLine);
}

void AppState::Reset() {
    active = 1;
    resumeInput = 1;
    restart = 0;
    lastFrameTick = 0;
    currentFrameTick = 0;
    pressCount = 0;
    lastPressTime = 0.0;
}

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
