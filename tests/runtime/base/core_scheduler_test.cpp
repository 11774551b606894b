/*
 * Checks how threads with estimated loads are spread over the processors a process may use, first
 * as plain arithmetic on a made-up core list, then with live threads whose affinity is read back
 * from the system. The live check needs at least two cores and can be told to ask Python for the
 * same answer. It runs in this process and again in a child started under taskset, so the core
 * list is also compared with a mask set from outside. An environment variable carries the expected
 * list to that child and keeps its test skipped in ordinary runs.
 */
#include "runtime/base/core_scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

std::vector<int32_t> CoreList(const CoreScheduler& scheduler) {
    return std::vector<int32_t>(scheduler.cores.begin(), scheduler.cores.end());
}

// Processors the registrations get, with null handles: only the packing.
std::vector<int32_t> Place(std::vector<int32_t> cores, const std::vector<float>& loads) {
    // The cores are entered by hand instead of through ListCores, so the result does not depend on
    // the machine, and a new scheduler per call keeps loads from adding up between expectations.
    CoreScheduler scheduler;
    for (int32_t core : cores) scheduler.cores.Add(core);
    std::vector<int32_t> placed;
    for (float load : loads) placed.push_back(scheduler.AddThread(nullptr, load, "thread"));
    return placed;
}

// In the row 0.6, 0.6, 0.6, 0.5, 0.6 the second thread overflows core 0 and moves to core 1, whose
// total still starts at 0. The third brings that to 0.6, the fourth would make it 1.1 and moves to
// core 2, and the fifth joins it there. With one core listed everything lands on it, and with none
// the answer is -1.
TEST(CoreSchedulerTest, PacksLoadsOntoTheListedCores) {
    const std::vector<float> startup = {kMainThreadLoad, kSoundThreadLoad, kCommandThreadLoad,
                                        kCommandThreadLoad, kPathfindingThreadLoad};
    EXPECT_EQ(Place({0, 1, 2, 3}, startup), (std::vector<int32_t>{0, 1, 1, 1, 1}));
    EXPECT_EQ(Place({2, 5}, startup), (std::vector<int32_t>{2, 5, 5, 5, 5}));
    EXPECT_EQ(Place({7}, startup), (std::vector<int32_t>{7, 7, 7, 7, 7}));
    EXPECT_EQ(Place({0, 1, 2, 3}, {1.0f, 0.6f}), (std::vector<int32_t>{0, 1}));
    // The thread that overflows a core is not carried into the next one.
    EXPECT_EQ(Place({0, 1, 2, 3}, {0.6f, 0.6f, 0.6f, 0.5f, 0.6f}),
              (std::vector<int32_t>{0, 1, 1, 2, 2}));
    EXPECT_EQ(Place({}, {1.0f}), (std::vector<int32_t>{-1}));
}

TEST(CoreSchedulerTest, RegistrationKeepsNamesAndClearForgetsThem) {
    CoreScheduler scheduler;
    scheduler.ListCores();
    platform::ThreadHandle self = platform::OpenCurrentThread();
    ASSERT_NE(self, nullptr);
    scheduler.AddThread(self, kCommandThreadLoad, "storage");
    ASSERT_EQ(scheduler.threads.count, 1);
    EXPECT_TRUE(scheduler.threads[0].name.Equals("storage"));
    EXPECT_NE(scheduler.threads[0].handle, nullptr);
    scheduler.Clear();
    EXPECT_EQ(scheduler.threads.count, 0);
    EXPECT_EQ(scheduler.cores.count, 0);
    platform::CloseThread(self);
}

uint32_t WaitForGate(void* gate) {
    static_cast<platform::Event*>(gate)->Wait();
    return 0;
}

// Pins heavy threads and only prefers a core for light ones, and reports the
// placement to Python's view of the threads when asked to.
void CheckPlacement(bool withPython) {
    CoreScheduler scheduler;
    scheduler.ListCores();
    if (scheduler.cores.count < 2) GTEST_SKIP() << "needs two cores";
    const uint64_t everything = platform::ProcessAffinity();
    // One Set has to let both waiting threads through, because it is called once and both threads
    // are then waited for without a time limit.
    platform::Event gate(true);
    platform::ThreadHandle heavy = platform::CreateThread(WaitForGate, &gate);
    platform::ThreadHandle light = platform::CreateThread(WaitForGate, &gate);
    ASSERT_NE(heavy, nullptr);
    ASSERT_NE(light, nullptr);
    platform::ThreadHandle self = platform::OpenCurrentThread();

    EXPECT_EQ(scheduler.AddThread(self, kMainThreadLoad, kMainThreadName), scheduler.cores[0]);
    EXPECT_EQ(scheduler.AddThread(heavy, 0.6f, "heavy"), scheduler.cores[1]);
    EXPECT_EQ(scheduler.AddThread(light, kSoundThreadLoad, kSoundThreadName), scheduler.cores[1]);
    EXPECT_EQ(platform::ThreadAffinity(self), uint64_t{1} << scheduler.cores[0]);
    EXPECT_EQ(platform::ThreadAffinity(heavy), uint64_t{1} << scheduler.cores[1]);
    EXPECT_EQ(platform::ThreadAffinity(light), everything);
    EXPECT_EQ(platform::ThreadIdealProcessor(light), scheduler.cores[1]);
    // The pinned main thread does not shrink what the process may use.
    EXPECT_EQ(platform::ProcessAffinity(), everything);

    if (withPython) {
        bool ok = false;
        // Linux takes a thread id here, so Python reads the mask of this one thread from the
        // kernel, independently of the platform layer. A thread pinned to core 3 prints as "[3]".
        const std::string out = RunPython(
            "import os, sys\n"
            "print(sorted(os.sched_getaffinity(int(sys.argv[1]))))\n",
            {std::to_string(platform::CurrentThreadId())}, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(out, "[" + std::to_string(scheduler.cores[0]) + "]\n");
    }

    // The pinned thread is the one running the tests, so its mask is widened again before anything
    // else runs on it. The gate lives on this stack, and both threads must have ended before it
    // goes away.
    platform::SetThreadAffinity(self, everything);
    gate.Set();
    platform::WaitThread(heavy, platform::kInfinite);
    platform::WaitThread(light, platform::kInfinite);
    platform::CloseThread(heavy);
    platform::CloseThread(light);
    platform::CloseThread(self);
}

TEST(CoreSchedulerTest, HeavyThreadsArePinnedLightOnesPreferTheirCore) {
    CheckPlacement(false);
}

// Run by the next test in a child process under taskset.
TEST(CoreSchedulerTest, TasksetChild) {
    const char* expected = getenv("CORE_SCHEDULER_CHILD");
    if (expected == nullptr) GTEST_SKIP() << "run by TasksetSubsetIsWhatTheCoresAre";
    CoreScheduler scheduler;
    scheduler.ListCores();
    std::string listed;
    for (int32_t core : CoreList(scheduler))
        listed += (listed.empty() ? "" : ",") + std::to_string(core);
    EXPECT_EQ(listed, expected);
    bool ok = false;
    // Python inherits the mask of the thread that starts it, so this has to run while that thread
    // is still unpinned, before CheckPlacement.
    const std::string python = RunPython(
        "import os\nprint(','.join(map(str, sorted(os.sched_getaffinity(0)))))\n", {}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(python, listed + "\n");
    CheckPlacement(true);
}

TEST(CoreSchedulerTest, TasksetSubsetIsWhatTheCoresAre) {
    if (!PythonAvailable() || system("taskset -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs taskset and /usr/bin/python3";
    // Every other core the process may use, or both of two.
    const uint64_t mask = platform::ProcessAffinity();
    std::vector<int> allowed;
    for (int core = 0; core <= kMaxListedCore; ++core)
        if (mask & (uint64_t{1} << core)) allowed.push_back(core);
    std::string subset;
    // With cores 0 to 3 allowed this starts at index 1 and steps by 2, giving "1,3"; with two
    // allowed it starts at 0 and steps by 1, giving both.
    for (size_t i = allowed.size() > 2 ? 1 : 0; i<allowed.size(); i += allowed.size()> 2 ? 2 : 1)
        subset += (subset.empty() ? "" : ",") + std::to_string(allowed[i]);

    char program[4096];
    // readlink does not terminate what it writes, so one byte of the buffer is held back for the
    // zero added below.
    const ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
    ASSERT_GT(n, 0);
    program[n] = 0;
    TempFolder folder;
    const std::string command = "CORE_SCHEDULER_CHILD=" + subset + " taskset -c " + subset + " " +
                                program + " --gtest_filter=CoreSchedulerTest.TasksetChild > " +
                                (folder / "out.txt") + " 2>&1";
    const int status = system(command.c_str());
    const std::string out = folder.Read("out.txt");
    EXPECT_EQ(status, 0) << out;
    // The exit status is 0 for a skipped test too, so the summary line has to show that the
    // child's test really ran and passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
