/*
 * Exercises the kernel layer's address ranges, interlocked operations, threads, locks, events,
 * thread-local slots, clocks and fault hooks through their return values and visible effects.
 * Thread tests share a local struct or event with their threads, so they wait for those threads
 * before it goes out of scope. Clock tests move time with process-wide offsets and set them back
 * to 0, and the hook test reinstalls the hooks it replaced. Without that the tests after them
 * would see shifted clocks or recorded faults.
 */
#include "platform/kernel/kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/counter_deadline.h"
#include "support/temp_folder.h"

using namespace platform;

TEST(KernelMemory, ReserveCommitDecommitRelease) {
    // Four granules leave reserved space on both sides of the one that is committed, so the query
    // has to split the range at the right borders.
    const size_t size = 4 * kAllocationGranule;
    auto* base = static_cast<char*>(ReserveAddressRange(nullptr, size));
    ASSERT_NE(base, nullptr);

    RegionInfo info;
    ASSERT_TRUE(QueryAddress(reinterpret_cast<uintptr_t>(base), &info));
    EXPECT_EQ(info.state, RegionState::Reserved);

    ASSERT_TRUE(CommitPages(base + kAllocationGranule, kAllocationGranule));
    ASSERT_TRUE(QueryAddress(reinterpret_cast<uintptr_t>(base + kAllocationGranule), &info));
    EXPECT_EQ(info.state, RegionState::Committed);
    // The region starts at the committed granule and ends with it, although the reservation
    // reaches further both ways.
    EXPECT_EQ(info.base, reinterpret_cast<uintptr_t>(base + kAllocationGranule));
    EXPECT_EQ(info.size, kAllocationGranule);
    memset(base + kAllocationGranule, 0x5A, kAllocationGranule);

    // Decommitted pages come back zeroed on the next commit.
    ASSERT_TRUE(DecommitPages(base + kAllocationGranule, kAllocationGranule));
    // Decommitting gives up the contents but keeps the addresses: the state goes back to Reserved,
    // not Free.
    ASSERT_TRUE(QueryAddress(reinterpret_cast<uintptr_t>(base + kAllocationGranule), &info));
    EXPECT_EQ(info.state, RegionState::Reserved);
    ASSERT_TRUE(CommitPages(base + kAllocationGranule, kAllocationGranule));
    EXPECT_EQ(base[kAllocationGranule + 100], 0);

    ASSERT_TRUE(ReleaseAddressRange(base, size));
    ASSERT_TRUE(QueryAddress(reinterpret_cast<uintptr_t>(base), &info));
    EXPECT_EQ(info.state, RegionState::Free);
    // Free space may join free neighbours, so the region is only required to cover the old range,
    // not to match it.
    EXPECT_LE(info.base, reinterpret_cast<uintptr_t>(base));
    EXPECT_GE(info.base + info.size, reinterpret_cast<uintptr_t>(base) + size);
}

TEST(KernelMemory, ReserveAtFixedAddressRefusesUsedRange) {
    const size_t size = 2 * kAllocationGranule;
    void* first = ReserveAddressRange(nullptr, size);
    ASSERT_NE(first, nullptr);
    // An address that is given is a demand, not a hint: a range in use gives null instead of a
    // place elsewhere.
    EXPECT_EQ(ReserveAddressRange(first, size), nullptr);
    ASSERT_TRUE(ReleaseAddressRange(first, size));
    // The same address works once the range is released, so the refusal above came from the range
    // being in use.
    void* again = ReserveAddressRange(first, size);
    EXPECT_EQ(again, first);
    ReleaseAddressRange(again, size);
}

TEST(KernelMemory, QueryFindsTheProgramImage) {
    RegionInfo info;
    ASSERT_TRUE(QueryAddress(ProgramImageBase(), &info));
    EXPECT_EQ(info.state, RegionState::Committed);
    // 1 << 48 lies above the user addresses the query covers, so it fails instead of reporting a
    // free region.
    EXPECT_FALSE(QueryAddress(uintptr_t{1} << 48, &info));
}

// A file whose path is longer than a page makes a line of the system's
// memory map longer than any line buffer: the regions listed after it are
// still found.
TEST(KernelMemory, QueryReadsPastAMapWithAVeryLongPath) {
    TempFolder folder;
    // 24 folders of 200 letters and a slash make 4824 characters, more than a 4096-byte page.
    const std::string component(200, 'd');
    std::vector<int> folders;
    // The path grows too long to pass to a system call whole, so each folder is made and opened
    // relative to the descriptor of its parent, and the descriptors are kept for the clean-up.
    int at = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    folders.push_back(at);
    for (int depth = 0; depth < 24; ++depth) {
        ASSERT_EQ(mkdirat(at, component.c_str(), 0700), 0);
        at = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        folders.push_back(at);
    }
    const int fd = openat(at, "mapped", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* view = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    // The mapping stays valid after its descriptor is closed, and the map still lists the file's
    // path.
    close(fd);

    RegionInfo info;
    ASSERT_TRUE(QueryAddress(reinterpret_cast<uintptr_t>(view), &info));
    EXPECT_EQ(info.state, RegionState::Committed);
    EXPECT_EQ(info.base, reinterpret_cast<uintptr_t>(view));
    // The stack lies above every mapping of a file.
    int onStack = 0;
    ASSERT_TRUE(QueryAddress(reinterpret_cast<uintptr_t>(&onStack), &info));
    EXPECT_EQ(info.state, RegionState::Committed);
    EXPECT_LE(info.base, reinterpret_cast<uintptr_t>(&onStack));
    EXPECT_GT(info.base + info.size, reinterpret_cast<uintptr_t>(&onStack));

    munmap(view, 4096);
    unlinkat(at, "mapped", 0);
    // Folders can only be removed when empty, so this goes from the deepest up, removing each
    // through its parent's descriptor. Index 0 is the temporary folder itself, which is only
    // closed here.
    for (size_t i = folders.size() - 1; i > 0; --i) {
        close(folders[i]);
        unlinkat(folders[i - 1], component.c_str(), AT_REMOVEDIR);
    }
    close(folders[0]);
}

TEST(KernelInterlocked, ReturnValues) {
    volatile int32_t word = 5;
    // Exchange, compare-exchange and exchange-add return the value from before the call, while
    // increment and decrement return the new one. A compare that does not match, 4 against 5 here,
    // leaves the word alone.
    EXPECT_EQ(InterlockedCompareExchange(&word, 7, 4), 5);
    EXPECT_EQ(word, 5);
    EXPECT_EQ(InterlockedCompareExchange(&word, 7, 5), 5);
    EXPECT_EQ(word, 7);
    EXPECT_EQ(InterlockedExchange(&word, 1), 7);
    EXPECT_EQ(InterlockedExchangeAdd(&word, 10), 1);
    EXPECT_EQ(InterlockedIncrement(&word), 12);
    EXPECT_EQ(InterlockedDecrement(&word), 11);
}

TEST(KernelThreads, SpinLockAndCriticalSectionExcludeEachOther) {
    // The two counters are plain integers on purpose: only the lock around each one keeps
    // increments from being lost.
    struct Shared {
        volatile int32_t spin = 0;
        CriticalSection section;
        int64_t spinCount = 0;
        int64_t sectionCount = 0;
    } shared;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    auto routine = [](void* p) -> uint32_t {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < kRounds; ++i) {
            SpinLock(&s->spin);
            ++s->spinCount;
            SpinUnlock(&s->spin);
            CriticalSectionLock outer(s->section);
            // The same thread takes the section twice; a lock that is not recursive would hang
            // here.
            CriticalSectionLock inner(s->section);  // recursive
            ++s->sectionCount;
        }
        return 3;
    };
    ThreadHandle threads[kThreads];
    for (auto& t : threads) t = CreateThread(routine, &shared, "worker");
    for (auto& t : threads) {
        uint32_t code = 0;
        ASSERT_TRUE(WaitThread(t, kInfinite, &code));
        EXPECT_EQ(code, 3u);
        CloseThread(t);
    }
    // Four threads of 20000 rounds must give exactly 80000; a smaller count means two threads were
    // inside a lock together.
    EXPECT_EQ(shared.spinCount, kThreads * kRounds);
    EXPECT_EQ(shared.sectionCount, kThreads * kRounds);
}

// A timed wait on a running thread fails, and only once its whole time is
// up: on a thread started here and on a running one the handle adopted.
TEST(KernelThreads, WaitTimesOutOnARunningThread) {
    // Manual reset and unset at first, so the thread stays running until the test releases it
    // after both timed waits.
    Event release(true);
    ThreadHandle t = CreateThread(
        [](void* p) -> uint32_t {
            static_cast<Event*>(p)->Wait();
            return 0;
        },
        &release);
    ASSERT_NE(t, nullptr);
    ThreadHandle self = OpenCurrentThread();
    ASSERT_NE(self, nullptr);
    constexpr uint32_t kTimeoutMs = 30;
    for (ThreadHandle handle : {t, self}) {
        // The start is read before the wait and the end after it, so the measured span cannot be
        // shorter than the wait itself.
        const int64_t start = QueryPerformanceCounter();
        EXPECT_FALSE(WaitThread(handle, kTimeoutMs));
        const int64_t spent = QueryPerformanceCounter() - start;
        // Turns milliseconds into counter ticks, multiplying before dividing so that the division
        // does not round the frequency first.
        EXPECT_GE(spent, kTimeoutMs * QueryPerformanceFrequency() / 1000)
            << (handle == self ? "adopted" : "started");
    }
    CloseThread(self);
    // The thread must be released before the wait without a limit below, which would otherwise not
    // return.
    release.Set();
    EXPECT_TRUE(WaitThread(t, kInfinite));
    CloseThread(t);
}

TEST(KernelEvents, AutoResetReleasesOneWaiterManualStaysSet) {
    Event autoEvent(false);
    // A timeout of 0 only polls. On an auto-reset event a successful poll also takes the signal,
    // so the second poll after one Set fails.
    EXPECT_FALSE(autoEvent.Wait(0));
    autoEvent.Set();
    EXPECT_TRUE(autoEvent.Wait(0));
    EXPECT_FALSE(autoEvent.Wait(0));

    // The first argument selects manual reset and the second the starting state. This event starts
    // set and satisfies waits until Reset.
    Event manual(true, true);
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(5));

    // Two waiters on an auto-reset event: one Set wakes exactly one.
    struct Shared {
        Event event{false};
        std::atomic<int> woken{0};
    } shared;
    auto waiter = [](void* p) -> uint32_t {
        auto* s = static_cast<Shared*>(p);
        // The waiter that is not woken gives up after 500 ms, so both threads end and can be
        // waited for without a limit.
        if (s->event.Wait(500)) s->woken++;
        return 0;
    };
    ThreadHandle a = CreateThread(waiter, &shared);
    ThreadHandle b = CreateThread(waiter, &shared);
    // Gives both threads time to reach their wait, so that the Set finds two waiters and not just
    // one.
    Sleep(20);
    shared.event.Set();
    WaitThread(a, kInfinite);
    WaitThread(b, kInfinite);
    CloseThread(a);
    CloseThread(b);
    EXPECT_EQ(shared.woken.load(), 1);
}

TEST(KernelTls, SlotsAreThreadLocal) {
    const uint32_t slot = TlsAlloc();
    ASSERT_NE(slot, kInvalidTlsSlot);
    int mine = 1;
    TlsSetValue(slot, &mine);
    ThreadHandle t = CreateThread(
        [](void* p) -> uint32_t {
            const uint32_t s = *static_cast<uint32_t*>(p);
            // The main thread has already stored a pointer in this slot, so a null here shows that
            // the value is not shared.
            const bool emptyAtStart = TlsGetValue(s) == nullptr;
            int other = 2;
            TlsSetValue(s, &other);
            return emptyAtStart && TlsGetValue(s) == &other ? 1 : 0;
        },
        const_cast<uint32_t*>(&slot));
    uint32_t code = 0;
    ASSERT_TRUE(WaitThread(t, kInfinite, &code));
    CloseThread(t);
    EXPECT_EQ(code, 1u);
    // The other thread's store must not have replaced this thread's pointer.
    EXPECT_EQ(TlsGetValue(slot), &mine);
    TlsFree(slot);
}

// A slot freed and handed out again starts empty on every thread, also on
// threads that set it under its earlier owner: they must not read a pointer
// the earlier owner may have freed.
TEST(KernelTls, AReusedSlotStartsEmptyOnEveryThread) {
    const uint32_t slot = TlsAlloc();
    ASSERT_NE(slot, kInvalidTlsSlot);
    int earlier = 1;
    TlsSetValue(slot, &earlier);
    // Two manual events fix the order: the thread stores its value, this thread frees and
    // reallocates the slot, and only then does the thread read.
    Event freed(true);
    Event reused(true);
    struct Shared {
        uint32_t slot;
        Event* freed;
        Event* reused;
    } shared{slot, &freed, &reused};
    ThreadHandle t = CreateThread(
        [](void* p) -> uint32_t {
            auto* s = static_cast<Shared*>(p);
            int mine = 2;
            TlsSetValue(s->slot, &mine);
            s->freed->Set();
            s->reused->Wait();
            return TlsGetValue(s->slot) == nullptr ? 1 : 0;
        },
        &shared);
    // The slot may only be freed once the other thread has stored a value in it, or there would be
    // no stale pointer to find.
    freed.Wait();
    TlsFree(slot);
    const uint32_t again = TlsAlloc();  // the lowest free slot comes back
    // Read before any new store, so a value left from the earlier owner on this thread would show.
    const void* seenHere = TlsGetValue(slot);
    reused.Set();
    uint32_t code = 0;
    ASSERT_TRUE(WaitThread(t, kInfinite, &code));
    CloseThread(t);
    // Checked only after the thread has ended, because a failed ASSERT returns and would destroy
    // the events the thread waits on.
    ASSERT_EQ(again, slot);
    EXPECT_EQ(seenHere, nullptr);
    EXPECT_EQ(code, 1u);
    int later = 3;
    TlsSetValue(slot, &later);
    EXPECT_EQ(TlsGetValue(slot), &later);
    TlsFree(slot);
}

TEST(KernelClock, TickCountOffsetCrossesTheWrap) {
    SetTickCountOffset(0);
    const uint32_t plain = GetTickCount();
    // Place the reading just below the wrap, then watch it pass.
    SetTickCountOffset(0xFFFFFFF0u - plain);
    const uint32_t before = GetTickCount();
    // The offset puts the reading 16 ticks below the wrap; the 5 of slack covers rounding between
    // the two readings.
    EXPECT_GE(before, 0xFFFFFFF0u - 5);
    Sleep(40);
    const uint32_t after = GetTickCount();
    EXPECT_LT(after, before);                  // wrapped
    // From 0xFFFFFFF0, 40 ticks later reads 0x18, and 0x18 - 0xFFFFFFF0 in 32 bits is 40 again.
    // The bound of 30 leaves room for the clock's steps.
    EXPECT_GE(uint32_t(after - before), 30u);  // unsigned difference stays right
    SetTickCountOffset(0);
}

TEST(KernelClock, PerformanceCounterAdvances) {
    const int64_t a = QueryPerformanceCounter();
    Sleep(2);
    const int64_t b = QueryPerformanceCounter();
    EXPECT_GT(b, a);
    // Scales to milliseconds before dividing, so a wait of 2 ms does not round down to nothing.
    EXPECT_GE((b - a) * 1000 / QueryPerformanceFrequency(), 1);
}

TEST(KernelClock, CoarseCounterTrailsTheExactOneWithItsOffset) {
    const int64_t lag = CoarsePerformanceCounterLag();
    ASSERT_GT(lag, 0);
    // A zero, a large positive and a negative offset show that both counters are shifted by the
    // same amount.
    for (const int64_t offset : {int64_t{0}, int64_t{1} << 40, -(int64_t{1} << 30)}) {
        SetPerformanceCounterOffset(offset);
        for (int i = 0; i < 2000; ++i) {
            // The coarse reading sits between two exact ones: it may not be ahead of the later
            // one, nor more than twice the lag behind the earlier one.
            const int64_t before = QueryPerformanceCounter();
            const int64_t coarse = QueryCoarsePerformanceCounter();
            const int64_t after = QueryPerformanceCounter();
            ASSERT_LE(coarse, after) << offset;
            ASSERT_GE(coarse, before - 2 * lag) << offset;
        }
    }
    SetPerformanceCounterOffset(0);
}

// Time let pass by the counter offset, so the answer is the exact counter's.
TEST(KernelClock, CounterDeadlineAnswersAsTheExactCounter) {
    const int64_t second = QueryPerformanceFrequency();
    const int64_t lag = CoarsePerformanceCounterLag();
    struct Case {
        int64_t limit;
        int64_t jump;  // counter ticks added after the start
        bool passed;
    };
    const Case cases[] = {
        {second, 0, false},
        {second, second - second / 10, false},
        {second, second + 1, true},
        {second, 10 * second, true},
        {lag, lag + 1, true},  // a limit within the coarse lag reads exactly
        {0, 1, true},
    };
    for (const Case& c : cases) {
        // The offset goes back to 0 before Start and jumps only afterwards, so the deadline sees
        // c.jump ticks pass at once without any sleeping.
        SetPerformanceCounterOffset(0);
        CounterDeadline deadline;
        deadline.Start(c.limit);
        SetPerformanceCounterOffset(c.jump);
        EXPECT_EQ(deadline.Passed(), c.passed) << c.limit << " " << c.jump;
    }
    SetPerformanceCounterOffset(0);
}

// Runs on real time with no jump, so an early answer based on the coarse counter would be caught.
TEST(KernelClock, CounterDeadlineIsNeverEarly) {
    const int64_t limit = QueryPerformanceFrequency() / 50;  // 20 ms, past two coarse ticks
    const int64_t start = QueryPerformanceCounter();
    CounterDeadline deadline;
    deadline.Start(limit);
    while (!deadline.Passed()) {
    }
    // The start was read before the deadline began, so the time spent here is at least the
    // deadline's own. The comparison is strict because the limit has to be exceeded.
    EXPECT_GT(QueryPerformanceCounter() - start, limit);
}

namespace {
// Hooks are plain function pointers with no context argument, so what they record has to live in
// globals.
uint32_t g_raisedCode;
char g_breakText[64];
void RecordRaise(uint32_t code, const char*) {
    g_raisedCode = code;
}
void RecordBreak(const char* text) {
    // Copies at most 63 characters; the last byte of the zero-filled global is not written and
    // ends the text.
    strncpy(g_breakText, text, sizeof(g_breakText) - 1);
}
}  // namespace

TEST(KernelFaults, HooksDecideWhatRaiseAndBreakDo) {
    RaiseHook oldRaise = SetRaiseHook(RecordRaise);
    // With a hook that returns, RaiseException returns too, which lets the test go on and read the
    // recorded code.
    RaiseException(kExceptionAccessViolation, "test");
    EXPECT_EQ(g_raisedCode, kExceptionAccessViolation);
    SetRaiseHook(oldRaise);

    BreakHook oldBreak = SetBreakHook(RecordBreak);
    // Under a debugger the call may stop the process instead of reaching the hook, so this part
    // only runs without one.
    if (!IsDebuggerPresent()) {
        BreakOrReport("unbalanced");
        EXPECT_STREQ(g_breakText, "unbalanced");
    }
    SetBreakHook(oldBreak);
}

// The abort happens in a child process, and the pattern is matched against what that child wrote
// to standard error.
TEST(KernelFaults, UnhookedRaiseAborts) {
    EXPECT_DEATH(RaiseException(kExceptionAccessViolation, "boom"),
                 "fatal exception C0000005: boom");
}
