/*
 * Checks the kernel layer's threads, processor affinity, time zone offsets, environment and
 * standard output against what the system or Python reports. Thread routines get a pointer to a
 * local variable of the test, so the test waits for the thread before reading that variable or
 * letting it go. Affinity and environment changes are undone at the end because later tests run in
 * the same process, while the closed-pipe test works in a child.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/program_image.h"
#include "support/python_reference.h"

namespace {

// The code 7 differs from the 0 the caller starts with, so an exit code that was not delivered
// shows.
uint32_t WaitForGate(void* gate) {
    static_cast<platform::Event*>(gate)->Wait();
    return 7;
}

TEST(KernelProcessTest, DuplicatedThreadHandlesCloseOnTheirOwn) {
    platform::Event gate(true);
    platform::ThreadHandle thread = platform::CreateThread(WaitForGate, &gate);
    ASSERT_NE(thread, nullptr);
    platform::ThreadHandle copy = platform::DuplicateThreadHandle(thread);
    // -1 stands for no processor chosen. The setter returns the previous choice, so setting 3
    // gives -1 and the next read gives 3; setting through one handle and reading through the other
    // shows that both name one thread.
    EXPECT_EQ(platform::ThreadIdealProcessor(copy), -1);
    EXPECT_EQ(platform::SetThreadIdealProcessor(thread, 3), -1);
    EXPECT_EQ(platform::ThreadIdealProcessor(copy), 3);
    EXPECT_EQ(platform::ThreadAffinity(copy), platform::ProcessAffinity());
    // The gate is still shut, so the thread is running when its first handle closes; the copy
    // alone must then deliver the exit code.
    platform::CloseThread(thread);
    gate.Set();
    uint32_t code = 0;
    EXPECT_TRUE(platform::WaitThread(copy, platform::kInfinite, &code));
    EXPECT_EQ(code, 7u);
    platform::CloseThread(copy);

    platform::ThreadHandle self = platform::OpenCurrentThread();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(platform::ThreadAffinity(self), platform::ProcessAffinity());
    platform::CloseThread(platform::DuplicateThreadHandle(self));
    platform::CloseThread(self);
}

uint64_t CallingThreadCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    uint64_t mask = 0;
    // Bit i stands for core i, so cores 0 and 2 give 5. Cores from 64 up do not fit the mask and
    // are left out.
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) mask |= uint64_t{1} << i;
    return mask;
}

uint32_t StoreCores(void* cores) {
    *static_cast<uint64_t*>(cores) = CallingThreadCores();
    return 0;
}

void* StoreCoresRaw(void* cores) {
    StoreCores(cores);
    return nullptr;
}

// A thread pinned to one core (as start-up pins "main") passes that on to
// none of the threads it starts: ours take the process's cores, and so do a
// library's started inside a ProcessCoresScope.
TEST(KernelProcessTest, ThreadsStartedByAPinnedThreadUseEveryCore) {
    const uint64_t all = platform::ProcessAffinity();
    // Clearing the lowest set bit leaves zero when there is only one core, and pinning would then
    // change nothing that could be seen.
    if ((all & (all - 1)) == 0) GTEST_SKIP() << "one core";
    // Keeps only the lowest set bit: for 0b1100 this is 0b1100 & ~0b1011, or 0b0100.
    const uint64_t first = all & ~(all - 1);
    ASSERT_TRUE(platform::SetCurrentThreadAffinity(first));
    // A destructor gives the cores back even when a failed ASSERT returns from the test early.
    struct Unpin {
        uint64_t cores;
        ~Unpin() { platform::SetCurrentThreadAffinity(cores); }
    } unpin{all};

    uint64_t seen = 0;
    platform::ThreadHandle thread = platform::CreateThread(StoreCores, &seen);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(platform::WaitThread(thread, platform::kInfinite));
    platform::CloseThread(thread);
    EXPECT_EQ(seen, all);

    uint64_t seenInScope = 0;
    {
        const platform::ProcessCoresScope scope;
        EXPECT_EQ(CallingThreadCores(), all);
        pthread_t raw;
        ASSERT_EQ(pthread_create(&raw, nullptr, StoreCoresRaw, &seenInScope), 0);
        pthread_join(raw, nullptr);
    }
    EXPECT_EQ(seenInScope, all);
    EXPECT_EQ(CallingThreadCores(), first) << "the pinning comes back after the scope";
}

TEST(KernelProcessTest, LocalTimeOffsetMatchesPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // The last two times fall in a November and a July, so a zone with daylight saving has to give
    // both of its offsets.
    const int64_t times[] = {0, 1700000000, 1720000000};
    for (const char* zone : {"UTC", "Europe/Oslo", "America/New_York"}) {
        for (int64_t t : times) {
            setenv("TZ", zone, 1);
            // The C library may keep the earlier zone until tzset reads TZ again.
            tzset();
            bool ok = false;
            const std::string out = RunPython(
                "import os, sys, time\nos.environ['TZ'] = sys.argv[1]\ntime.tzset()\n"
                "print(time.localtime(int(sys.argv[2])).tm_gmtoff)\n",
                {zone, std::to_string(t)}, &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(std::to_string(platform::LocalTimeOffset(t)) + "\n", out) << zone << " " << t;
        }
    }
    unsetenv("TZ");
    tzset();
}

TEST(KernelProcessTest, EnvironmentAndProgramPath) {
    setenv("KERNEL_PROCESS_TEST", "value", 1);
    EXPECT_STREQ(platform::GetEnvironmentVariable("KERNEL_PROCESS_TEST"), "value");
    unsetenv("KERNEL_PROCESS_TEST");
    EXPECT_EQ(platform::GetEnvironmentVariable("KERNEL_PROCESS_TEST"), nullptr);

    char path[4096];
    const size_t length = platform::ProgramFilePath(path, sizeof(path));
    ASSERT_GT(length, 0u);
    EXPECT_TRUE(std::string(path, length).ends_with("/platform_tests")) << path;
    char tooSmall[4] = "abc";
    // A buffer that is too small still gets the full length as the answer, so a caller can detect
    // the shortfall and size a new one.
    EXPECT_EQ(platform::ProgramFilePath(tooSmall, sizeof(tooSmall)), length);
    EXPECT_STREQ(tooSmall, "abc");  // untouched
    EXPECT_TRUE(platform::HasStandardOutput());
}

// A reader that has gone away (a log viewer closed, "game | head" done)
// makes the writes fail; the process goes on, and no signal is left behind
// to end it later.
TEST(KernelProcessTest, WritesToAClosedPipeFailWithoutEndingTheProcess) {
    // The body runs in a child, which can replace its standard streams freely. Exit code 2 means
    // no pipe, 3 that a write failed while the reader was open, and 1 that the closed pipe gave
    // the wrong result.
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe(ends) != 0) _exit(2);
            dup2(ends[1], STDOUT_FILENO);
            char back[8] = {};
            if (!platform::WriteStandardOutput("line\n", 5) || read(ends[0], back, 8) != 5)
                _exit(3);
            close(ends[0]);
            dup2(ends[1], STDERR_FILENO);
            const bool written = platform::WriteStandardOutput("line\n", 5);
            platform::WriteStderr("line\n");
            sigset_t pending;
            sigpending(&pending);
            _exit(!written && !sigismember(&pending, SIGPIPE) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
