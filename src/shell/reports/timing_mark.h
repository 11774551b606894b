// Timing marks of start-up and scene loading in the log, and the start-up
// stopwatch they read.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace runtime {
class PerfTimer;
}  // namespace runtime

namespace shell {

// Measures start-up; the main loop stops it once the first frame is ready.
PerfTimer& StartupTimer();

// Keeps the loading screen alive (the scene flow installs it; none until then).
using LoadProgressHook = void (*)(TextRef text, int32_t progress);
LoadProgressHook SetLoadProgressHook(LoadProgressHook hook);

// With the "Perfdata" switch on: logs "  %s: %5.3fs" with the text and the
// seconds on the start-up stopwatch, then reports progress with an empty
// text. With it off, nothing.
void LogTimingMark(const char* text);

}  // namespace shell
