/*
 * Turns a fault into a text report, line by line. A FatalExceptionGuard leaves its text in a
 * thread-local; OnFault reads it on the faulting thread and passes it to HandleFatalException,
 * which lets one report through to WriteCrashText. That takes the memory snapshot first, because
 * IsReadable answers from it, then writes the heading lines, the registers and the stack, with
 * g_modules and g_seen shared by both dumps. Each line goes through WriteCrashLine to the
 * installed writer or to DefaultLineWriter. InstallFatalExceptionHandler has to run first, or
 * faults do not reach OnFault.
 */
#include "shell/reports/fatal_exception.h"

#include <cstring>

#include "platform/files/files.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/program_image.h"
#include "runtime/base/text_convert.h"
#include "shell/reports/build_line.h"

namespace shell {

namespace {

// Per thread, so a guard on one thread does not cover a fault on another.
thread_local const char* t_guardText = nullptr;
volatile int32_t g_reporting = 0;

CrashTextHook g_beforeRegisterDump = nullptr;
CrashTextHook g_afterStackDump = nullptr;
CrashViewSource g_viewSource = nullptr;
CrashLineWriter g_lineWriter = nullptr;
// Only the pointer is kept; the caller's text has to stay alive as long as a report may be
// written.
const char16_t* g_logPath = nullptr;
int64_t g_startTicks = 0;

// Values below this or above the last 256 are counts and flags, not pointers.
constexpr uint64_t kSmallestPointer = 16;
constexpr uint64_t kLargestPointer = 0xFFFFFFFFFFFFFF00ull;
constexpr uint64_t kRowBytes = 32;
constexpr int32_t kRows = 4;
constexpr int32_t kWordBytes = 4;
// Continuation rows start under the first row's bytes: the register name,
// its value and padding (28) plus "  address: " (20).
constexpr int32_t kRowIndent = 48;
constexpr int32_t kOwnerIndent = 12;
constexpr int32_t kMaxCrashModules = 1024;
constexpr size_t kProgramPathCapacity = 4096;
// The longest line: the program's path, or a built line with its stamp.
constexpr int32_t kLineUnits = static_cast<int32_t>(kProgramPathCapacity) + 64;
constexpr char16_t kByteOrderMark = 0xFEFF;

// One report per process: these live outside the handler's small stack.
platform::ModuleEntry g_modules[kMaxCrashModules];
// Carried from the register dump into the stack dump, so a value already recorded for a register
// is not expanded again on the stack.
SeenValues g_seen;

struct NamedCode {
    uint32_t code;
    const char* name;
};
constexpr NamedCode kExceptionNames[] = {
    {platform::kExceptionBreakpoint, "breakpoint"},
    {platform::kExceptionAccessViolation, "access violation"},
    {platform::kExceptionIllegalInstruction, "illegal instruction"},
    {platform::kExceptionFltDivideByZero, "flt divide by zero"},
    {platform::kExceptionFltInexactResult, "floating point"},
    {platform::kExceptionFltInvalidOperation, "floating point"},
    {platform::kExceptionFltOverflow, "floating point"},
    {platform::kExceptionFltStackCheck, "floating point"},
    {platform::kExceptionFltUnderflow, "floating point"},
    {platform::kExceptionIntDivideByZero, "int divide by zero"},
    {platform::kExceptionStackOverflow, "stack overflow"},
};

void DefaultLineWriter(uint32_t flags, const char* text, int32_t length) {
    const char16_t* logPath = g_logPath;
    // This branch passes no length on, so the text must be zero-terminated, and it writes no
    // stamp.
    if (logPath == nullptr || logPath[0] == 0) {
        platform::WriteStderr(text);
        platform::WriteStderr("\n");
        return;
    }
    char16_t units[kLineUnits];
    int32_t n = 0;
    if (flags & kCrashLineStamp) {
        const int64_t frequency = platform::QueryPerformanceFrequency();
        const int64_t ticks = platform::QueryPerformanceCounter() - g_startTicks;
        // Whole seconds and the rest apart: ticks * 1000 overflows after
        // months at a nanosecond counter.
        const int64_t ms =
            frequency > 0 ? ticks / frequency * 1000 + ticks % frequency * 1000 / frequency : 0;
        char stamp[kTextBuilderShort];
        auto builder = TextBuilder::OnBuffer80(stamp, "%02d:%02d:%02.2f ");
        // 3725500 ms gives 1 hour, 62 % 60 = 2 minutes and 5500 / 1000 = 5.5 seconds.
        builder.ArgInt(ms / 3600000)
            .ArgInt(ms / 60000 % 60)
            .ArgFloat(static_cast<double>(ms % 60000) / 1000.0);
        WidenBytes(units, builder.Data(), builder.Length());
        n = builder.Length();
    }
    // Two units stay reserved for CR LF, so an overlong text is cut rather than written past the
    // end of units.
    const int32_t take = length < kLineUnits - n - 2 ? length : kLineUnits - n - 2;
    WidenBytes(units + n, text, take);
    n += take;
    units[n++] = u'\r';
    units[n++] = u'\n';
    size_t pathLength = 0;
    while (logPath[pathLength] != 0) ++pathLength;
    char path[platform::kMaxSystemPath];
    if (!platform::SystemPathOf(platform::FileName(logPath, pathLength), path, sizeof(path)))
        return;
    platform::AppendToFileInFault(path, units, static_cast<size_t>(n) * 2, &kByteOrderMark,
                                  sizeof(kByteOrderMark));
}

void WriteBuilt(uint32_t flags, const TextBuilder& line) {
    WriteCrashLine(flags, line.Data() != nullptr ? line.Data() : "", line.Length());
}

void WriteText(uint32_t flags, const char* text) {
    WriteCrashLine(flags, text, static_cast<int32_t>(strlen(text)));
}

// Reads memory the report has found readable. What it shows may be anything
// (stack red zones, freed blocks, other threads' stacks, a sanitizer's own
// mappings), so no sanitizer checks these reads.
#if defined(__clang__)
#define RAW_READ_UNCHECKED __attribute__((no_sanitize("address", "thread", "memory")))
#else
#define RAW_READ_UNCHECKED __attribute__((no_sanitize("address", "thread")))
#endif
RAW_READ_UNCHECKED void ReadRaw(uint64_t address, void* out, size_t count) {
    // The volatile byte reads keep the compiler from folding the loop into memcpy, which
    // sanitizers intercept and check even when it is called from here. The caller has to establish
    // with IsReadable that the range can be read.
    const auto* from = reinterpret_cast<const volatile uint8_t*>(address);
    auto* to = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
}

bool Seen(const SeenValues& seen, uint64_t value) {
    for (int32_t i = 0; i < seen.count; ++i)
        if (seen.values[i] == value) return true;
    return false;
}

void OnFault(const platform::FaultInfo& info) {
    const char* text = t_guardText;
    // Outside every guard the fault goes straight to the system.
    if (text == nullptr) return;
    HandleFatalException(text, info);
}

void RaiseToReport(uint32_t code, const char* /*text*/) {
    platform::RaiseFault(code);
}

void DumpRegisters(const platform::FaultInfo& info, int32_t moduleCount) {
    struct Named {
        const char* format;
        uint64_t value;
    };
    const platform::FaultRegisters& r = info.registers;
    // Each format comes to 28 characters, 5 + 16 + 7, to agree with kRowIndent; a change to one
    // needs a change to the other.
    const Named registers[] = {
        {"rip: %016I64X       ", r.rip}, {"rdi: %016I64X       ", r.rdi},
        {"rsi: %016I64X       ", r.rsi}, {"rbx: %016I64X       ", r.rbx},
        {"rdx: %016I64X       ", r.rdx}, {"rcx: %016I64X       ", r.rcx},
        {"rax: %016I64X       ", r.rax}, {"rbp: %016I64X       ", r.rbp},
        {"rsp: %016I64X       ", r.rsp}, {"r8:  %016I64X       ", r.r8},
        {"r9:  %016I64X       ", r.r9},  {"r10: %016I64X       ", r.r10},
        {"r11: %016I64X       ", r.r11}, {"r12: %016I64X       ", r.r12},
        {"r13: %016I64X       ", r.r13}, {"r14: %016I64X       ", r.r14},
        {"r15: %016I64X       ", r.r15},
    };
    char buffer[kTextBuilderLong];
    for (const Named& reg : registers) {
        auto line = TextBuilder::OnBuffer1024(buffer, reg.format);
        line.ArgInt(reg.value);
        // May already write the first rows through the same builder; WriteBuilt then sends the row
        // left over, and the owner lines follow it.
        AppendMemoryRows(reg.value, line, g_seen);
        WriteBuilt(0, line);
        WriteAddressOwner(reg.value, g_modules, moduleCount);
    }
    auto flags = TextBuilder::OnBuffer1024(buffer, "rflags: %016I64X");
    flags.ArgInt(r.rflags);
    WriteBuilt(0, flags);
    // A full list would make DumpStack stop after its first line, so it is emptied here; a partly
    // filled one is kept, and the stack dump uses the room that is left.
    if (g_seen.count >= kSeenValuesCapacity) g_seen.count = 0;
}

void DumpStack(const platform::FaultInfo& info, int32_t moduleCount) {
    WriteText(0, "[rsp]:");
    const uint64_t rsp = info.registers.rsp;
    uintptr_t regionStart = 0;
    uintptr_t regionEnd = 0;
    // An overflowing thread's stack pointer may already lie below its stack.
    if (!platform::MemoryRegionOf(rsp, &regionStart, &regionEnd) &&
        !platform::MemoryRegionOf(rsp + platform::PageSize(), &regionStart, &regionEnd))
        return;
    uint64_t at = rsp;
    // After an overflow the dump covers the 64 KB below regionEnd, at most 8192 words, where the
    // outermost calls lie. With regionEnd 0x7F0000100000 it begins at 0x7F00000F0000. Other faults
    // begin at rsp.
    if (info.code == platform::kExceptionStackOverflow)
        at = regionEnd > kOverflowDumpSize ? regionEnd - kOverflowDumpSize : 0;
    at &= ~uint64_t{7};
    char buffer[kTextBuilderLong];
    for (; at + 8 <= regionEnd; at += 8) {
        if (IsReadable(at, 8)) {
            uint64_t value;
            ReadRaw(at, &value, sizeof(value));
            auto line = TextBuilder::OnBuffer1024(buffer, "  %016I64X: %016I64X");
            line.ArgInt(at).ArgInt(value);
            AppendMemoryRows(value, line, g_seen);
            WriteBuilt(0, line);
            WriteAddressOwner(value, g_modules, moduleCount);
        } else {
            auto line = TextBuilder::OnBuffer1024(buffer, "  %016I64X: ................");
            line.ArgInt(at);
            WriteBuilt(0, line);
        }
        // Ends the dump once 16 values are recorded, counting those left from the registers, which
        // limits the size of the report. Repeated values and those outside the pointer range are
        // not recorded, so far more than 16 words may be printed.
        if (g_seen.count >= kSeenValuesCapacity) {
            g_seen.count = 0;
            break;
        }
    }
}

}  // namespace

// Keeps the pointer, not a copy, so text has to outlive the guard. The former text is saved in
// previous_, so guards have to end in reverse order on the thread that made them.
FatalExceptionGuard::FatalExceptionGuard(const char* text) : previous_(t_guardText) {
    t_guardText = text;
}

FatalExceptionGuard::~FatalExceptionGuard() {
    t_guardText = previous_;
}

const char* CurrentGuardText() {
    return t_guardText;
}

void InstallFatalExceptionHandler() {
    g_startTicks = platform::QueryPerformanceCounter();
    platform::InstallFaultStack();
    platform::InstallFaultHandlers(&OnFault);
    platform::SetRaiseHook(&RaiseToReport);
}

int32_t HandleFatalException(const char* text, const platform::FaultInfo& info) {
    // The exchange lets exactly one caller through, and the flag is not cleared. A fault caused by
    // the report itself, or one on another thread, therefore returns at once instead of starting a
    // second report over the shared g_modules and g_seen.
    if (platform::InterlockedExchange(&g_reporting, 1) != 0) return 0;
    // The handler already runs on the thread's alternate stack, so a stack
    // overflow needs no switch of its own.
    WriteCrashText(text, info);
    return 0;
}

const char* ExceptionName(uint32_t code) {
    for (const NamedCode& n : kExceptionNames)
        if (n.code == code) return n.name;
    return nullptr;
}

bool IsReadable(uint64_t address, uint64_t length) {
    return platform::IsReadableMemory(static_cast<uintptr_t>(address), static_cast<size_t>(length));
}

void WriteCrashText(const char* text, const platform::FaultInfo& info) {
    platform::SnapshotMemoryMap();
    WriteText(kCrashLineError, text);
    // Room for any system path: the path is written only when it fits.
    char path[kProgramPathCapacity];
    const size_t pathLength = platform::ProgramFilePath(path, sizeof(path));
    // A path that did not fit becomes an empty line, so the heading keeps its order of lines.
    if (pathLength == 0 || pathLength >= sizeof(path)) path[0] = 0;
    WriteText(0, path);
    WriteText(0, BuildLine());

    char buffer[kTextBuilderLong];
    const char* name = ExceptionName(info.code);
    if (name != nullptr) {
        auto line = TextBuilder::OnBuffer1024(buffer, "fatal exception: %s at %I64X");
        line.ArgText(name).ArgInt(static_cast<uint64_t>(info.address));
        WriteBuilt(kCrashLineStamp, line);
    } else {
        auto line = TextBuilder::OnBuffer1024(buffer, "fatal exception: %X at %I64X");
        line.ArgInt(info.code).ArgInt(static_cast<uint64_t>(info.address));
        WriteBuilt(kCrashLineStamp, line);
    }
    if (g_beforeRegisterDump != nullptr) g_beforeRegisterDump();
    // Under a debugger only the heading lines, the first hook and the end line are written.
    if (!platform::IsDebuggerPresent()) {
        const int32_t moduleCount = platform::ListModules(g_modules, kMaxCrashModules);
        g_seen.count = 0;
        DumpRegisters(info, moduleCount);
        DumpStack(info, moduleCount);
        if (g_afterStackDump != nullptr) g_afterStackDump();
    }
    WriteText(0, kCrashEndLine);
}

void AppendMemoryRows(uint64_t value, TextBuilder& line, SeenValues& seen) {
    // The limits also keep the address sums from wrapping: value - 7 stays positive from 16 up,
    // and start + 128 stays below 2^64 at the upper limit.
    if (value < kSmallestPointer || value > kLargestPointer) return;
    if (Seen(seen, value)) {
        line.Append("  shown above");
        return;
    }
    // A value is recorded before its memory is tested, so unreadable ones take up room too. When
    // the list is full, further values are still expanded but not remembered.
    if (seen.count < kSeenValuesCapacity) seen.values[seen.count++] = value;
    // Starts 7 to 10 bytes before value on a 4-byte boundary, so some of what precedes the target
    // shows as well. For value 0x1000, 0xFF9 is rounded down to 0xFF8; for 0x1002, 0xFFB also
    // gives 0xFF8.
    const uint64_t start = (value - 7) & ~uint64_t{3};
    // Either test passing is enough: value may be the first byte of a mapping, with the bytes
    // before it unreadable.
    if (!IsReadable(start, kWordBytes) && !IsReadable(value, 1)) return;
    char head[kTextBuilderShort];
    auto address = TextBuilder::OnBuffer80(head, "  %016I64X: ");
    address.ArgInt(start);
    line.Append(address.Text());
    static const char kHex[] = "0123456789ABCDEF";
    for (int32_t row = 0; row < kRows; ++row) {
        if (row > 0) {
            // Sends the finished row and reuses the builder for the next one, so the buffer holds
            // one row at a time; the fourth is left for the caller to write.
            WriteBuilt(0, line);
            line.SetFormat("");
            for (int32_t i = 0; i < kRowIndent; ++i) line.Append(" ");
        }
        for (uint64_t word = 0; word < kRowBytes; word += kWordBytes) {
            const uint64_t at = start + static_cast<uint64_t>(row) * kRowBytes + word;
            // Checked word by word, since the 128 bytes can run across the end of a mapping.
            if (!IsReadable(at, kWordBytes)) {
                line.Append("........ ");
                continue;
            }
            char text[16];
            int32_t n = 0;
            for (int32_t b = 0; b < kWordBytes; ++b) {
                // Marks the byte value points at: with value 0x1000 and start 0xFF8 the bar stands
                // before the first byte of the third word. A word then takes at most 1 + 8 + 1 =
                // 10 characters of text.
                if (at + static_cast<uint64_t>(b) == value) text[n++] = '|';
                uint8_t byte;
                ReadRaw(at + static_cast<uint64_t>(b), &byte, 1);
                text[n++] = kHex[byte >> 4];
                text[n++] = kHex[byte & 15];
            }
            text[n++] = ' ';
            line.Append(TextRef(text, n));
        }
    }
}

void WriteAddressOwner(uint64_t value, const platform::ModuleEntry* modules, int32_t count) {
    if (!IsReadable(value, 1)) return;
    for (int32_t i = 0; i < count; ++i) {
        const platform::ModuleEntry& m = modules[i];
        // The end is exclusive, so an address on the border belongs to the module that starts
        // there.
        if (value < m.base || value >= m.end) continue;
        platform::AddressOwner owner;
        if (!platform::DescribeAddress(m, static_cast<uintptr_t>(value), &owner)) return;
        char buffer[kTextBuilderLong];
        auto line = TextBuilder::OnBuffer1024(buffer, "");
        for (int32_t k = 0; k < kOwnerIndent; ++k) line.Append(" ");
        line.Append("%016I64X: %s  build %04X");
        line.ArgInt(static_cast<uint64_t>(m.base)).ArgText(m.path).ArgInt(owner.buildStamp);
        WriteBuilt(0, line);
        line.SetFormat("");
        for (int32_t k = 0; k < kOwnerIndent; ++k) line.Append(" ");
        line.Append("%s: %016I64X..%016I64X  flags %04X");
        line.ArgText(owner.section)
            .ArgInt(static_cast<uint64_t>(owner.sectionStart))
            .ArgInt(static_cast<uint64_t>(owner.sectionEnd))
            .ArgInt(owner.sectionFlags);
        WriteBuilt(0, line);
        if (owner.hasExport) {
            line.SetFormat("");
            for (int32_t k = 0; k < kOwnerIndent; ++k) line.Append(" ");
            line.Append("%016I64X: %s");
            line.ArgInt(static_cast<uint64_t>(owner.exportAddress)).ArgText(owner.exportName);
            WriteBuilt(0, line);
        }
        return;
    }
}

void SetCrashTextHooks(CrashTextHook beforeRegisterDump, CrashTextHook afterStackDump) {
    g_beforeRegisterDump = beforeRegisterDump;
    g_afterStackDump = afterStackDump;
}

void SetCrashViewSource(CrashViewSource source) {
    g_viewSource = source;
}

void LogCrashView() {
    double transform[12];
    if (g_viewSource == nullptr || !g_viewSource(transform)) return;
    float floats[12];
    for (int i = 0; i < 12; ++i) floats[i] = static_cast<float>(transform[i]);
    static const char kHex[] = "0123456789ABCDEF";
    // 11 characters of heading, 96 hexadecimal digits and the final zero make 108 of the 112
    // bytes.
    char line[16 + sizeof(floats) * 2];
    const char kHead[] = "  view:  0x";
    int32_t n = 0;
    for (const char* p = kHead; *p != 0; ++p) line[n++] = *p;
    const auto* bytes = reinterpret_cast<const uint8_t*>(floats);
    for (size_t i = 0; i < sizeof(floats); ++i) {
        // Bytes go out in memory order, so on x86-64 a float of 1.0 reads 0000803F.
        line[n++] = kHex[bytes[i] >> 4];
        line[n++] = kHex[bytes[i] & 15];
    }
    // DefaultLineWriter needs the zero when it writes to standard error; n does not count it.
    line[n] = 0;
    WriteCrashLine(0, line, n);
}

void SetCrashLineWriter(CrashLineWriter writer) {
    g_lineWriter = writer;
}

void SetCrashLogPath(const char16_t* path) {
    g_logPath = path;
}

void WriteCrashLine(uint32_t flags, const char* text, int32_t length) {
    CrashLineWriter writer = g_lineWriter != nullptr ? g_lineWriter : &DefaultLineWriter;
    writer(flags, text, length);
}

}  // namespace shell
