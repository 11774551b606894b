/*
 * Writes timing marks to the debug log, gated by the Perfdata switch in g_frameStats, and then
 * calls the installed progress hook.
 */
#include "shell/reports/timing_mark.h"

#include "runtime/base/debug_log.h"
#include "runtime/base/perf_timer.h"
#include "runtime/base/text_builder.h"
#include "shell/reports/frame_stats.h"

namespace shell {

namespace {
constexpr char kTimingMarkFormat[] = "  %s: %5.3fs";
LoadProgressHook g_loadProgressHook = nullptr;
}  // namespace

PerfTimer& StartupTimer() {
    static PerfTimer timer;
    return timer;
}

// Returns the hook it replaces, so a caller can put it back later; null removes the hook.
LoadProgressHook SetLoadProgressHook(LoadProgressHook hook) {
    LoadProgressHook previous = g_loadProgressHook;
    g_loadProgressHook = hook;
    return previous;
}

void LogTimingMark(const char* text) {
    // The switches start as zero, so marks made before SetSwitches are dropped.
    if (!g_frameStats.Switch(kSwitchPerfdata)) return;
    char line[kTextBuilderLong];
    auto builder = TextBuilder::OnBuffer1024(line, kTimingMarkFormat);
    builder.ArgText(TextRef(text)).ArgFloat(StartupTimer().Seconds());
    g_debugLog.Write(builder.Text());
    if (g_loadProgressHook != nullptr) g_loadProgressHook(TextRef(), 0);
}

}  // namespace shell
