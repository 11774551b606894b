// The crash text: when a fault hits code that runs under a guard (the window
// procedure, the update phase, the shell), one report goes to the log: what
// happened and where, the registers with the memory they point to, the
// module, section and nearest exported function each address falls into,
// and the stack. Then the process ends. Only the first fault of a process
// is reported, and a fault outside every guard ends the process without a
// report.
//
// The report runs inside the signal handler, on the thread's alternate
// stack: it formats into fixed buffers and writes with plain system calls.
#pragma once

#include <cstdint>

#include "platform/kernel/fault_signals.h"
#include "runtime/base/text_builder.h"
#include "shell/shell_namespace.h"

namespace shell {

constexpr char kGuardWindowProc[] = "exception at WndProc";
constexpr char kGuardUpdatePhase[] = "exception at update phase";
constexpr char kGuardShell[] = "exception at shell";
constexpr char kCrashEndLine[] = "------------------------------------";
// The log's line flags the report uses: error and elapsed-time stamp.
constexpr uint32_t kCrashLineError = 0x40;
constexpr uint32_t kCrashLineStamp = 0x08;

// How many pointer-like values one report shows memory for.
constexpr int32_t kSeenValuesCapacity = 16;
// The top of the stack a stack overflow dumps.
constexpr uint64_t kOverflowDumpSize = 0x10000;

// Names the code that runs while it lives; guards nest.
class FatalExceptionGuard {
public:
    explicit FatalExceptionGuard(const char* text);
    ~FatalExceptionGuard();
    FatalExceptionGuard(const FatalExceptionGuard&) = delete;
    FatalExceptionGuard& operator=(const FatalExceptionGuard&) = delete;

private:
    const char* previous_;
};

// The guard text of the calling thread, null outside every guard.
const char* CurrentGuardText();

// Installs the fault handlers, routes the raise path (the heaps' fatal
// errors) into them and gives the calling thread its alternate stack.
void InstallFatalExceptionHandler();

// The filter: reports once per process and always declines (0), so the
// process ends.
int32_t HandleFatalException(const char* text, const platform::FaultInfo& info);
void WriteCrashText(const char* text, const platform::FaultInfo& info);
// The name of an exception code, null when it has none.
const char* ExceptionName(uint32_t code);
// Every byte of the range is readable (from the report's memory snapshot).
bool IsReadable(uint64_t address, uint64_t length);

struct SeenValues {
    uint64_t values[kSeenValuesCapacity];
    int32_t count = 0;
};
// Appends the 128 bytes around a pointer-like value to the line being built,
// writing the finished rows before it; the last row stays for the caller.
void AppendMemoryRows(uint64_t value, TextBuilder& line, SeenValues& seen);
// Writes the module, section and nearest exported function holding value.
void WriteAddressOwner(uint64_t value, const platform::ModuleEntry* modules, int32_t count);

// Hooks of the report: one before the register dump, one after the stack
// dump (the entry point sets LogCrashView there).
using CrashTextHook = void (*)();
void SetCrashTextHooks(CrashTextHook beforeRegisterDump, CrashTextHook afterStackDump);
// The current scene's view transform (twelve doubles: three axes and the
// position), when there is one; the game flow provides it.
using CrashViewSource = bool (*)(double transform[12]);
void SetCrashViewSource(CrashViewSource source);
// "  view:  0x" and the view transform as twelve floats in hexadecimal.
void LogCrashView();

// Where the report's lines go. The writer must be async-signal-safe. The
// default one appends each line (UTF-16, CR LF, byte-order mark in a new
// file) to the log file whose zero-terminated name path points at, read
// when the crash happens; without a path, lines go to standard error.
using CrashLineWriter = void (*)(uint32_t flags, const char* text, int32_t length);
void SetCrashLineWriter(CrashLineWriter writer);
void SetCrashLogPath(const char16_t* path);
// Writes one line of the report through the writer.
void WriteCrashLine(uint32_t flags, const char* text, int32_t length);

}  // namespace shell
