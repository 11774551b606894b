#include "shell/app/shell_main.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/perf_timer.h"
#include "runtime/base/thread_memory.h"
#include "runtime/system/command_line.h"
#include "shell/app/app_lifecycle.h"
#include "shell/app/app_state.h"
#include "shell/reports/fatal_exception.h"
#include "shell/reports/timing_mark.h"

namespace shell {

uintptr_t g_instance = 0;

namespace {
LowAddressHooks g_lowAddressHooks;
// Room for the argument table and texts of an ordinary command line; a longer
// one is split into a block of its own.
constexpr uint32_t kCommandLineBufferSize = 1024;
}  // namespace

void SetLowAddressHooks(const LowAddressHooks& hooks) {
    g_lowAddressHooks = hooks;
}

void ReserveLowAddressRanges() {
    if (g_lowAddressHooks.reserve) g_lowAddressHooks.reserve();
}

void ReleaseLowAddressRanges() {
    if (g_lowAddressHooks.release) g_lowAddressHooks.release();
}

int WinMain(uintptr_t instance, uintptr_t /*previous*/, const char16_t* commandLine, int /*show*/) {
    ReleaseLowAddressRanges();
    ReserveHeapRegions();
    InstallDebugLogHooks();

    ThreadMemory threadMemory;
    threadMemory.Attach(ThreadHeapSize);

    ReserveLowAddressRanges();
    g_instance = instance;

    alignas(16) char commandLineBuffer[kCommandLineBufferSize];
    g_commandLine.Parse(commandLine, commandLineBuffer, sizeof(commandLineBuffer));
    if (g_commandLine.count == 0) g_commandLine.Parse(commandLine, nullptr, 0);

    // Nothing runs before the register dump; the view follows the stack dump.
    // The fault handlers run on an alternate stack of this thread, which
    // also serves a stack overflow.
    SetCrashTextHooks(nullptr, &LogCrashView);
    SetCrashLogPath(g_debugLog.Path());
    InstallFatalExceptionHandler();

    while (ShellMain()) {
    }

    threadMemory.Detach();
    return 0;
}

bool ShellMain() {
    FatalExceptionGuard guard(kGuardShell);
    StartupTimer().Start();
    const bool started = AppStartup();
    if (started) {
        LogTimingMark("shell init");
        MainLoop();
    }
    if (g_appState.restart) {
        AppShutdown(0);
        return true;
    }
    LogLine(kLogFileOnly, "exit");
    AppShutdown(1);
    // A start-up that failed ends the process with an error code.
    platform::ExitProcess(started ? 0 : 1);
}

}  // namespace shell
