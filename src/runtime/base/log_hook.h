// Where code below the debug log writes its log lines, without knowing of it.
// InstallDebugLogHooks (debug_log.h) puts the debug log here; until then
// error lines go to standard error and the rest is dropped.
#pragma once

#include <cstdint>

namespace runtime {

// Line flag bits shared with the debug log.
constexpr uint32_t kLogFileOnly = 2;
constexpr uint32_t kLogError = 64;

using LogLineHook = void (*)(uint32_t flags, const char* utf8Text);

// A null text is an empty line.
void LogLine(uint32_t flags, const char* utf8Text);
LogLineHook SetLogLineHook(LogLineHook hook);

}  // namespace runtime
