/*
 * Formats a timing mark into a 256-byte buffer, cutting longer text short, and logs it.
 */
#include "shell/timing_mark.h"

#include "runtime/log_hook.h"
#include "runtime/perf_timer.h"
#include "shell/shell_main.h"

#include <cstdio>

void LogTimingMark(const char* text) {
    char line[256];
    snprintf(line, sizeof(line), "  %s: %5.3fs", text, StartupTimer().Seconds());
    LogLine(0, line);
}
