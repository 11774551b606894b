/*
 * Checks the text written when the program dies from a fatal exception. The first group catches
 * single lines in memory through a replaced line writer and covers exception names, memory rows,
 * address owners and the view line. The second group mostly lets child processes crash under a
 * guard and then reads the log file they leave behind. Such a child must set the log path and
 * install the handler before it faults, and a guard must be alive for a report to appear. The log
 * path is kept in a global string, which a forked child inherits.
 */
#include "shell/reports/fatal_exception.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/kernel/fault_signals.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/program_image.h"
#include "shell/reports/build_line.h"
#include "support/temp_folder.h"

using namespace shell;

using namespace platform;

namespace {

// ---------------------------------------------------------------------------
// Lines the report writes, caught in memory.

std::vector<std::string> g_lines;

// The text is taken by its length, so the writer does not depend on a terminating zero. The flags
// are ignored.
void CatchLine(uint32_t, const char* text, int32_t length) {
    g_lines.emplace_back(text, length);
}

class CrashLines : public testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        SetCrashLineWriter(&CatchLine);
        ASSERT_TRUE(SnapshotMemoryMap());
        moduleCount_ = ListModules(modules_, 512);
    }
    // The writer is global. Passing null removes CatchLine, so later reports do not end up in
    // g_lines.
    void TearDown() override { SetCrashLineWriter(nullptr); }

    ModuleEntry modules_[512];
    int32_t moduleCount_ = 0;
};

std::string ProgramPath() {
    char path[4096];
    ProgramFilePath(path, sizeof(path));
    return path;
}

// Kept out of line so that it has a body and an address in the program's text section for the
// owner test to look up.
[[gnu::noinline]] int OwnCode(int x) {
    return x * 3 + 1;
}

TEST_F(CrashLines, ExceptionNames) {
    EXPECT_STREQ(ExceptionName(0xC0000005u), "access violation");
    EXPECT_STREQ(ExceptionName(0x80000003u), "breakpoint");
    EXPECT_STREQ(ExceptionName(0xC000001Du), "illegal instruction");
    EXPECT_STREQ(ExceptionName(0xC000008Eu), "flt divide by zero");
    for (uint32_t code = 0xC000008Fu; code <= 0xC0000093u; ++code)
        EXPECT_STREQ(ExceptionName(code), "floating point");
    EXPECT_STREQ(ExceptionName(0xC0000094u), "int divide by zero");
    EXPECT_STREQ(ExceptionName(0xC00000FDu), "stack overflow");
    // Codes without a name give null, so a caller has to handle that before printing.
    EXPECT_EQ(ExceptionName(0xC0000095u), nullptr);
    EXPECT_EQ(ExceptionName(kExceptionAbort), nullptr);
}

TEST_F(CrashLines, MemoryRowsMarkTheByteAndShowEachPointerOnce) {
    alignas(16) uint8_t bytes[256];
    // Each byte equals its own offset, so the printed hex shows which part of the array a row
    // covers.
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(SnapshotMemoryMap());
    SeenValues seen;
    char buffer[kTextBuilderLong];

    // Small values and null get nothing.
    auto line = TextBuilder::OnBuffer1024(buffer, "rax: 0000000000000000       ");
    AppendMemoryRows(0, line, seen);
    AppendMemoryRows(15, line, seen);
    // This value is 16 below the top of the address space, where a row of 16 bytes already reaches
    // the wrap to zero. It is refused like the small ones and is not recorded as seen.
    AppendMemoryRows(0xFFFFFFFFFFFFFFF0ull, line, seen);
    EXPECT_EQ(std::string(line.Data()), "rax: 0000000000000000       ");
    EXPECT_EQ(seen.count, 0);

    const uint64_t value = reinterpret_cast<uint64_t>(bytes + 64 + 2);
    AppendMemoryRows(value, line, seen);
    // Three rows went out, the fourth stays in the line.
    ASSERT_EQ(g_lines.size(), 3u);
    // The rows begin a little before the value, on a multiple of 4. The value is at offset 66, 66
    // - 7 = 59, and rounding down gives 56, so the first row starts with byte 0x38.
    const uint64_t start = (value - 7) & ~uint64_t{3};
    char head[64];
    snprintf(head, sizeof(head), "  %016llX: ", static_cast<unsigned long long>(start));
    EXPECT_EQ(g_lines[0].rfind(std::string("rax: 0000000000000000       ") + head, 0), 0u)
        << g_lines[0];
    // The byte at the value (0x42) is marked.
    EXPECT_NE(g_lines[0].find(" 4041|4243 "), std::string::npos) << g_lines[0];
    // The register head takes 28 characters and the address with its indent and colon 20. Later
    // rows replace those 48 with spaces so that the columns line up.
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(g_lines[i].rfind(std::string(48, ' '), 0), 0u);
    EXPECT_EQ(std::string(line.Data()).substr(0, 48), std::string(48, ' '));

    line.SetFormat("rbx: x       ");
    // The value is already in seen, so the line only refers to the rows above, and the count stays
    // at 1.
    AppendMemoryRows(value, line, seen);
    EXPECT_EQ(std::string(line.Data()), "rbx: x         shown above");
    EXPECT_EQ(seen.count, 1);
}

TEST_F(CrashLines, OwnCodeNamesTheProgramAndItsTextSection) {
    const uint64_t value = reinterpret_cast<uint64_t>(&OwnCode) + 2;
    WriteAddressOwner(value, modules_, moduleCount_);
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find(": " + ProgramPath() + "  build "), std::string::npos) << g_lines[0];
    EXPECT_EQ(g_lines[0].rfind(std::string(12, ' '), 0), 0u);
    EXPECT_EQ(g_lines[1].rfind("            .text: ", 0), 0u) << g_lines[1];
}

TEST_F(CrashLines, LibraryCodeNamesTheNearestExportBelow) {
    void* function = dlsym(RTLD_DEFAULT, "fopen");
    ASSERT_NE(function, nullptr);
    // Five bytes into the function, as a return address would be; the report has to search
    // downwards for the export.
    const uint64_t value = reinterpret_cast<uint64_t>(function) + 5;
    WriteAddressOwner(value, modules_, moduleCount_);
    ASSERT_EQ(g_lines.size(), 3u);
    Dl_info info;
    ASSERT_NE(dladdr(function, &info), 0);
    EXPECT_NE(g_lines[0].find(info.dli_fname), std::string::npos) << g_lines[0];
    // The name the report picked is an export at that very address.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(g_lines[2], m, std::regex(" {12}([0-9A-F]{16}): (\\S+)")))
        << g_lines[2];
    EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16), reinterpret_cast<uint64_t>(function));
    // Several exported names can share one address, so the picked name is resolved again instead
    // of being compared with "fopen".
    EXPECT_EQ(dlsym(RTLD_DEFAULT, m[2].str().c_str()), function) << m[2].str();
}

TEST_F(CrashLines, ViewLineShowsTheTransformAsFloats) {
    SetCrashViewSource(nullptr);
    LogCrashView();
    EXPECT_TRUE(g_lines.empty());
    SetCrashViewSource([](double t[12]) {
        // 1, 10.5 and -2 are exact as floats, so their bytes are fixed; -2 is 00 00 00 C0 in
        // memory. The last value lies above the largest float, about 3.4e38.
        const double values[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10.5, -2, 1e40};
        for (int i = 0; i < 12; ++i) t[i] = values[i];
        return true;
    });
    LogCrashView();
    SetCrashViewSource(nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    // 1.0f is 00 00 80 3F in memory; 10.5f is 00 00 28 41; a double too
    // large for a float becomes infinity (00 00 80 7F).
    EXPECT_EQ(g_lines[0], std::string("  view:  0x") + "0000803F" + "00000000" + "00000000" +
                              "00000000" + "0000803F" + "00000000" + "00000000" + "00000000" +
                              "0000803F" + "00002841" + "000000C0" + "0000807F");
}

TEST_F(CrashLines, WildPointersGetNoOwner) {
    WriteAddressOwner(0, modules_, moduleCount_);
    WriteAddressOwner(0x10, modules_, moduleCount_);
    alignas(8) static char heapLike[64];
    // The address is 16 MiB past a static buffer; the test counts on no module being mapped there.
    WriteAddressOwner(reinterpret_cast<uint64_t>(&heapLike) + 4096 * 4096ull, modules_,
                      moduleCount_);
    EXPECT_TRUE(g_lines.empty());
}

// ---------------------------------------------------------------------------
// Whole reports, written by child processes into a log file.

std::u16string g_logPath;

// Reads the log as 16-bit units, removes a leading byte order mark and splits at CR LF pairs; a
// lone CR or LF stays in its line. Each unit is cut to a char, which suits ASCII text. A missing
// file gives no lines and no mark, and text after the last CR LF still counts as a line.
std::vector<std::string> ReadLog(const std::string& path, bool* bom) {
    FILE* f = fopen(path.c_str(), "rb");
    std::vector<std::string> lines;
    *bom = false;
    if (f == nullptr) return lines;
    std::u16string units;
    char16_t u;
    while (fread(&u, 2, 1, f) == 1) units.push_back(u);
    fclose(f);
    if (!units.empty() && units[0] == 0xFEFF) {
        *bom = true;
        units.erase(0, 1);
    }
    std::string current;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') {
            lines.push_back(current);
            current.clear();
            ++i;
        } else {
            current.push_back(static_cast<char>(units[i]));
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

// rfind with position 0 can only match at the start, so this tests for a prefix without searching
// the whole line.
int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

class CrashReport : public testing::Test {
protected:
    void SetUp() override {
        log_ = folder_ / "game.log";
        // Widens the path byte by byte, which is correct only while the temporary path is ASCII.
        g_logPath.assign(log_.begin(), log_.end());
    }
    // In the child: the report goes to the log file.
    static void Arm() {
        // Only a raw pointer is passed, so the string behind it has to be a global that outlives
        // this call.
        SetCrashLogPath(g_logPath.c_str());
        SetCrashTextHooks(nullptr, &LogCrashView);
        InstallFatalExceptionHandler();
    }
    TempFolder folder_;
    std::string log_;
};

// Read through a volatile so that the compiler cannot see the null; a
// sanitizer build lets the store reach the signal the tests wait for.
int* volatile g_null = nullptr;
[[gnu::noinline, gnu::no_sanitize("null")]] void TouchNull() {
    *g_null = 1;
}

TEST_F(CrashReport, NullDereferenceWritesExactlyOneCrashText) {
    // The report must not swallow the fault: after writing it, the child still dies from SIGSEGV.
    EXPECT_EXIT(
        {
            Arm();
            FatalExceptionGuard guard(kGuardShell);
            TouchNull();
        },
        testing::KilledBySignal(SIGSEGV), "");
    bool bom = false;
    const std::vector<std::string> lines = ReadLog(log_, &bom);
    EXPECT_TRUE(bom);
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0], "exception at shell");
    EXPECT_EQ(lines[1], ProgramPath());
    EXPECT_EQ(lines[2], BuildLine());
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex("\\d\\d:\\d\\d:\\d+\\.\\d\\d fatal exception: access violation at "
                             "[0-9A-F]+")))
        << lines[3];
    EXPECT_EQ(CountPrefix(lines, "exception at "), 1);
    EXPECT_EQ(CountPrefix(lines, "------------------------------------"), 1);
    EXPECT_EQ(lines.back(), "------------------------------------");
    // Every register under its own name, the flags, then the stack.
    for (const char* name : {"rip: ", "rdi: ", "rsi: ", "rbx: ", "rdx: ", "rcx: ", "rax: ", "rbp: ",
                             "rsp: ", "r8:  ", "r15: ", "rflags: ", "[rsp]:"})
        EXPECT_EQ(CountPrefix(lines, name), 1) << name;
    // The faulting instruction lies in the program's own code.
    size_t rip = 0;
    while (rip < lines.size() && lines[rip].rfind("rip: ", 0) != 0) ++rip;
    ASSERT_LT(rip + 5, lines.size());
    bool owner = false, text = false;
    // Memory rows may come between the register and its owner, so the owner and section lines are
    // looked for in the next five lines instead of at fixed places. The assertion above keeps the
    // index in range.
    for (size_t i = rip + 1; i < rip + 6; ++i) {
        owner |= lines[i].find(": " + ProgramPath() + "  build ") != std::string::npos;
        text |= lines[i].rfind("            .text: ", 0) == 0;
    }
    EXPECT_TRUE(owner && text);
    EXPECT_GT(CountPrefix(lines, "  "), 1);  // stack words
}

TEST_F(CrashReport, HeapErrorsRaiseIntoTheReport) {
    EXPECT_EXIT(
        {
            Arm();
            FatalExceptionGuard guard(kGuardUpdatePhase);
            RaiseException(kExceptionAccessViolation, "out of virtual memory: alloc size 7FFFFFFF");
        },
        testing::KilledBySignal(SIGSEGV), "");
    bool bom = false;
    const std::vector<std::string> lines = ReadLog(log_, &bom);
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "exception at update phase");
    EXPECT_NE(lines[3].find("fatal exception: access violation at "), std::string::npos);
}

TEST_F(CrashReport, FaultsOutsideEveryGuardEndTheProcessSilently) {
    EXPECT_EXIT(
        {
            Arm();
            TouchNull();
        },
        testing::KilledBySignal(SIGSEGV), "");
    bool bom = false;
    // Without a guard nothing is written, not even the byte order mark, so the log reads as empty.
    EXPECT_TRUE(ReadLog(log_, &bom).empty());
}

TEST_F(CrashReport, OnlyTheFirstReportIsWritten) {
    EXPECT_EXIT(
        {
            Arm();
            FaultInfo info{};
            info.code = kExceptionIllegalInstruction;
            info.registers.rsp = reinterpret_cast<uint64_t>(&info);
            HandleFatalException(kGuardWindowProc, info);
            info.code = kExceptionAccessViolation;
            HandleFatalException(kGuardShell, info);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    bool bom = false;
    const std::vector<std::string> lines = ReadLog(log_, &bom);
    EXPECT_EQ(CountPrefix(lines, "exception at "), 1);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0], "exception at WndProc");
    EXPECT_NE(lines[3].find("illegal instruction"), std::string::npos);
}

// The stamp before a line counts the hours, minutes and seconds since the
// handler's start, months and years of running included.
TEST_F(CrashReport, StampsCountTheWholeRunningTime) {
    const int64_t frequency = QueryPerformanceFrequency();
    const int64_t ticksPerHour = frequency * 3600;
    struct Case {
        const char* name;
        int64_t ahead;  // counter ticks added to the time since the start
    };
    // The cases are 4800 and 876000 hours, both far beyond the 49.7 days that a 32-bit millisecond
    // count can hold. Even with a frequency of 10^9, a hundred years come to about 3.15e18 ticks,
    // below the 64-bit limit of about 9.2e18.
    const Case cases[] = {
        {"200 days", 200 * 24 * ticksPerHour},
        {"100 years", int64_t{100} * 365 * 24 * ticksPerHour},
    };
    SetCrashLogPath(g_logPath.c_str());
    for (const Case& c : cases) {
        // The log is appended to or created by each stamp line; removing it leaves one line per
        // case.
        std::filesystem::remove(log_);
        SetPerformanceCounterOffset(c.ahead);
        WriteCrashLine(kCrashLineStamp, "line", 4);
        // Read while the offset still applies, so it is an upper bound for the stamp's hours; the
        // offset alone is the lower bound.
        const int64_t latest = QueryPerformanceCounter();
        // Reset before the checks, because a failed assertion returns from the test and would
        // leave the counter shifted.
        SetPerformanceCounterOffset(0);
        bool bom = false;
        const std::vector<std::string> lines = ReadLog(log_, &bom);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(lines[0], m, std::regex("(\\d+):(\\d\\d):(\\d+\\.\\d\\d) line")))
            << c.name << ": " << lines[0];
        const int64_t hours = std::stoll(m[1].str());
        EXPECT_GE(hours, c.ahead / ticksPerHour) << c.name << ": " << lines[0];
        EXPECT_LE(hours, latest / ticksPerHour) << c.name << ": " << lines[0];
        EXPECT_LT(std::stoi(m[2].str()), 60) << c.name;
        EXPECT_LT(std::stod(m[3].str()), 60.0) << c.name;
    }
    SetCrashLogPath(nullptr);
}

// Run by a copy of this program (see below): faults under a guard with the
// report going to the log the environment names.
constexpr char kChildLogVariable[] = "CRASH_TEXT_CHILD_LOG";
std::u16string g_childLog;

TEST(CrashReportChild, FaultsIntoTheNamedLog) {
    const char* log = getenv(kChildLogVariable);
    // In an ordinary run the variable is not set and this test is skipped. Otherwise it would
    // bring down the whole test program.
    if (log == nullptr) GTEST_SKIP();
    const std::string narrow = log;
    g_childLog.assign(narrow.begin(), narrow.end());
    SetCrashLogPath(g_childLog.c_str());
    InstallFatalExceptionHandler();
    FatalExceptionGuard guard(kGuardShell);
    TouchNull();
}

// A program file whose path is longer than a module path names the whole
// path on the report's second line.
TEST_F(CrashReport, LongProgramPathsAreWrittenWhole) {
    // Symbolic links are resolved first, so that this path can be compared with the one the child
    // reports about itself.
    std::string folder = std::filesystem::canonical(folder_.path()).string();
    // Each folder name has 200 characters, below the usual limit of 255 for one name, so the
    // length comes from six nested folders, 1206 characters with their slashes.
    for (int i = 0; i < 6; ++i) folder += "/" + std::string(200, char('a' + i));
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const std::string program = folder + "/shell_tests";
    std::error_code error;
    std::filesystem::create_hard_link("/proc/self/exe", program, error);
    if (error) {
        // A hard link can fail, for example across file systems. The program is then copied from
        // the path that the /proc link points to.
        std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), program, error);
    }
    ASSERT_FALSE(error) << error.message();
    ASSERT_GT(program.size(), kModulePathCapacity * 4);
    // EXPECT_EXIT would keep the present program path, so the child is started by hand with fork
    // and exec from the long one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(kChildLogVariable, log_.c_str(), 1);
        execl(program.c_str(), program.c_str(), "--gtest_filter=CrashReportChild.*",
              static_cast<char*>(nullptr));
        // Reached only if execl fails. Leaving at once keeps the child from running on through the
        // parent's tests, and the signal check below then fails.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    bool bom = false;
    const std::vector<std::string> lines = ReadLog(log_, &bom);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0], "exception at shell");
    EXPECT_EQ(lines[1], program);
    EXPECT_NE(lines[3].find("fatal exception: access violation at "), std::string::npos);
}

volatile int g_depth = 0;
// Recurses until the stack runs out, on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int Recurse(int n) {
    // The volatile buffer makes every call take at least 512 bytes of stack, so the limit is
    // reached quickly.
    volatile char frame[512];
    frame[0] = static_cast<char>(n);
    g_depth = n;
    // Reading the frame after the call returns means that the call is not the last step, so it
    // cannot be turned into a loop that never uses up the stack.
    return Recurse(n + 1) + frame[0];
}
#pragma GCC diagnostic pop

TEST_F(CrashReport, StackOverflowIsReportedOnTheAlternateStack) {
    EXPECT_EXIT(
        {
            Arm();
            FatalExceptionGuard guard(kGuardShell);
            Recurse(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
    bool bom = false;
    const std::vector<std::string> lines = ReadLog(log_, &bom);
    ASSERT_GT(lines.size(), 4u);
    // The signal is SIGSEGV, as for a null store, so the report has to recognise the overflow
    // itself. The closing rule shows that it ran to its end although the normal stack was
    // exhausted.
    EXPECT_NE(lines[3].find("fatal exception: stack overflow at "), std::string::npos) << lines[3];
    EXPECT_EQ(lines.back(), "------------------------------------");
}

}  // namespace
