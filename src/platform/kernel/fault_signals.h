// Fatal faults of the process: the signals that stand for the system's
// structured exceptions (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), the
// alternate stack their handler runs on (so that a stack overflow can still
// be reported), the registers of the faulting thread, and what a report may
// look at without risk: a snapshot of the readable memory, the loaded
// modules with their sections and exported functions, and a file appender.
// Everything a handler calls here is async-signal-safe (plain system calls,
// no locks, no allocation), except ListModules, which takes the dynamic
// loader's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

namespace platform {

// Exception codes of the faults (kExceptionAccessViolation is in kernel.h).
constexpr uint32_t kExceptionBreakpoint = 0x80000003u;
constexpr uint32_t kExceptionIllegalInstruction = 0xC000001Du;
constexpr uint32_t kExceptionFltDivideByZero = 0xC000008Eu;
constexpr uint32_t kExceptionFltInexactResult = 0xC000008Fu;
constexpr uint32_t kExceptionFltInvalidOperation = 0xC0000090u;
constexpr uint32_t kExceptionFltOverflow = 0xC0000091u;
constexpr uint32_t kExceptionFltStackCheck = 0xC0000092u;
constexpr uint32_t kExceptionFltUnderflow = 0xC0000093u;
constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094u;
constexpr uint32_t kExceptionIntOverflow = 0xC0000095u;
constexpr uint32_t kExceptionStackOverflow = 0xC00000FDu;
// abort(): what the C runtime's abort reports on the system.
constexpr uint32_t kExceptionAbort = 0x40000015u;

// The x86-64 integer registers and flags of the faulting thread.
struct FaultRegisters {
    uint64_t rip, rdi, rsi, rbx, rdx, rcx, rax, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rflags;
};

struct FaultInfo {
    uint32_t code;          // exception code
    int32_t signal;         // the signal that brought it
    uintptr_t address;      // where it happened (rip)
    uintptr_t dataAddress;  // the address a memory fault touched
    FaultRegisters registers;
};

// Called on the faulting thread. When it returns, the signal's default
// action ends the process (the handler is removed before it runs, so a
// fault inside it ends the process too).
using FaultHandler = void (*)(const FaultInfo& info);
bool InstallFaultHandlers(FaultHandler handler);
void RemoveFaultHandlers();

// Raises code as a fault of the calling thread: the handler sees it as the
// code, with the registers at the raise. Does not return.
[[noreturn]] void RaiseFault(uint32_t code);

// An alternate signal stack for the calling thread (with a guard page
// below it), so that the handler runs even when the thread's own stack is
// used up. Each thread that may fault installs its own.
constexpr size_t kFaultStackSize = 64 * 1024;
bool InstallFaultStack();
void RemoveFaultStack();

// ---------------------------------------------------------------------------
// Memory

// Reads the process's memory map ("/proc/self/maps") into a fixed table;
// false when it cannot be read. The queries below answer from the last
// snapshot.
bool SnapshotMemoryMap();
// Every byte of the range lies in readable mappings.
bool IsReadableMemory(uintptr_t address, size_t length);
// The mapping that holds address: [*start, *end); false when none does.
bool MemoryRegionOf(uintptr_t address, uintptr_t* start, uintptr_t* end);

// ---------------------------------------------------------------------------
// Modules (the program and its shared libraries)

constexpr size_t kModulePathCapacity = 256;

struct ModuleEntry {
    uintptr_t base;  // lowest mapped address
    uintptr_t end;   // end of the highest loaded segment
    uintptr_t bias;  // what the file's addresses are moved by
    char path[kModulePathCapacity];
};

// Fills up to capacity entries, the program first; returns the count.
int32_t ListModules(ModuleEntry* out, int32_t capacity);

struct AddressOwner {
    char section[32];
    uintptr_t sectionStart;
    uintptr_t sectionEnd;
    uint64_t sectionFlags;
    uint32_t buildStamp;  // the module file's last-write time
    bool hasExport;
    uintptr_t exportAddress;  // the nearest exported function at or below the address
    char exportName[128];
};

// Reads the module's file (section headers and dynamic symbols) to tell
// what part of it holds address. False when no section of it does.
bool DescribeAddress(const ModuleEntry& module, uintptr_t address, AddressOwner* out);

// ---------------------------------------------------------------------------
// Output

// Appends the bytes to the file at the system path, creating it when it is
// missing; a file that is empty first gets prefix. Plain system calls only.
bool AppendToFileInFault(const char* path, const void* bytes, size_t count, const void* prefix,
                         size_t prefixLength);

}  // namespace platform
