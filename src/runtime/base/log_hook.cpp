/*
 * Hands log lines to an installed hook and, without one, writes just the error lines to standard
 * error.
 */
#include "runtime/base/log_hook.h"

#include "platform/kernel/kernel.h"

#include <atomic>

namespace runtime {

namespace {
std::atomic<LogLineHook> g_logLineHook{nullptr};
}

void LogLine(uint32_t flags, const char* utf8Text) {
    // An empty counted text has no characters at all.
    if (utf8Text == nullptr) utf8Text = "";
    // Loaded once, so another thread clearing the hook cannot make it null between test and call.
    if (LogLineHook hook = g_logLineHook.load()) {
        hook(flags, utf8Text);
    } else if (flags & kLogError) {
        platform::WriteStderr(utf8Text);
        platform::WriteStderr("\n");
    }
}

LogLineHook SetLogLineHook(LogLineHook hook) {
    return g_logLineHook.exchange(hook);
}

}  // namespace runtime
