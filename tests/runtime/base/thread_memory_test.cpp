/*
 * Tests how a thread gets its heap. Attach binds a ThreadMemory to the calling thread and, given a
 * capacity, creates a private heap, in the thread region while that has room; Detach dumps and
 * destroys that heap and unbinds the thread. Attaching leaves the current heap as it was, so the
 * private one is reached through ThreadOwnHeap. Since the binding is per thread, the tests attach
 * inside worker threads and join them, leaving the main thread unattached.
 */
#include "runtime/base/thread_memory.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/base/mspace.h"

using namespace runtime;

using heap_test::DebugLines;

namespace {

class ThreadMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReserveHeapRegions();
        ASSERT_NE(SharedHeap, nullptr);
        ASSERT_NE(LoadHeap, nullptr);
        ASSERT_NE(DecodeHeap, nullptr);
    }
};

bool InRegion(const HeapRegion* region, const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= region->base && a < region->base + region->size;
}

}  // namespace

TEST_F(ThreadMemoryTest, GlobalHeapsLieInTheirRegions) {
    EXPECT_NE(StartupHeap, nullptr);
    ReserveHeapRegions();  // a second call changes nothing
    HeapStats shared;
    MspaceStats(&shared, SharedHeap);
    EXPECT_EQ(shared.segments, 1u);
    // The load heap takes no lock; a single thread may use it directly.
    void* p = MspaceAlloc(LoadHeap, 3 << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MemOwner(p), LoadHeap);
    MemFree(p);
    EXPECT_EQ(MspaceTrim(LoadHeap, 0), 1);
}

TEST_F(ThreadMemoryTest, AttachGivesAPrivateHeapThatDetachDestroys) {
    std::thread worker([] {
        EXPECT_EQ(t_threadMemory, nullptr);
        EXPECT_EQ(CurrentHeap(), SharedHeap);  // the default of unattached threads
        ThreadMemory memory;
        memory.Attach(ThreadHeapSize);
        EXPECT_EQ(t_threadMemory, &memory);
        EXPECT_EQ(t_currentHeap, SharedHeap);
        Mspace* own = ThreadOwnHeap();
        ASSERT_NE(own, SharedHeap);
        EXPECT_EQ(own, memory.ownHeap());
        EXPECT_TRUE(InRegion(ThreadHeapRegion(), own));
        int local = 0;
        // The stack grows downwards, so a local must lie below the recorded top.
        EXPECT_GT(memory.stackTop(), reinterpret_cast<uintptr_t>(&local));

        // Not freed before Detach, so that the dump has one block to total, counted as 112 bytes
        // for the 100 requested.
        void* kept = MspaceAlloc(own, 100);
        ASSERT_NE(kept, nullptr);
        DebugLines out;
        memory.Detach();
        ASSERT_EQ(out.count(), 3);  // the private heap is dumped before it goes
        EXPECT_EQ(strncmp(out.line(0), "dump of mspace", 14), 0);
        EXPECT_STREQ(out.line(2), "total 1 blocks 112 bytes\n");
        EXPECT_EQ(t_threadMemory, nullptr);
        EXPECT_EQ(t_currentHeap, SharedHeap);
        EXPECT_EQ(ThreadOwnHeap(), SharedHeap);

        // The range went back to the region.
        Mspace* again = CreateMspace(ThreadHeapRegion(), ThreadHeapSize, false);
        // Getting the same address shows that Detach released the range.
        EXPECT_EQ(again, own);
        // Without this the range would stay in use, and the region could hold one private heap
        // fewer in later tests.
        DestroyMspace(again);
    });
    worker.join();
}

TEST_F(ThreadMemoryTest, AttachWithoutCapacityUsesTheCurrentHeap) {
    std::thread worker([] {
        ThreadMemory memory;
        memory.Attach(0);
        EXPECT_EQ(memory.ownHeap(), SharedHeap);
        EXPECT_EQ(ThreadOwnHeap(), SharedHeap);
        // Here ownHeap is the shared heap, which later tests still allocate from, so Detach must
        // not destroy it.
        memory.Detach();
    });
    worker.join();
    std::thread other([] {
        InitThreadHeap();
        EXPECT_EQ(t_currentHeap, SharedHeap);
        EXPECT_EQ(t_threadMemory, nullptr);
    });
    other.join();
}

TEST_F(ThreadMemoryTest, MoreThreadHeapsThanTheRegionHoldsStillWork) {
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    std::atomic<int> inRegion{0};
    std::atomic<int> ready{0};
    // The private heaps are dumped as they go; one hook for all threads.
    heap_test::QuietDebugOutput quiet;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ThreadMemory memory;
            memory.Attach(ThreadHeapSize);
            if (InRegion(ThreadHeapRegion(), memory.ownHeap())) ++inRegion;
            void* p = MspaceAlloc(ThreadOwnHeap(), 1 << 20);
            EXPECT_NE(p, nullptr);
            memset(p, 1, 1 << 20);
            // No thread detaches until all have their heaps. Otherwise a range given back early
            // could serve a second thread, and the count in the region could exceed what fits at
            // once.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            MemFree(p);
            memory.Detach();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(inRegion.load(), int(kThreadRegionSize / ThreadHeapSize));
    EXPECT_EQ(ThreadHeapRegion()->usedRanges, nullptr);
}

TEST_F(ThreadMemoryTest, ResetGlobalHeapsRestartsSerials) {
    std::thread worker([] {
        ThreadMemory memory;
        memory.Attach(0);
        // Set away from the default so that the check after the reset shows the current heap being
        // put back.
        SetCurrentHeap(DecodeHeap);
        void* p = MspaceAlloc(SharedHeap, 10);
        ResetGlobalHeaps();
        EXPECT_EQ(t_currentHeap, SharedHeap);
        void* q = MspaceAlloc(SharedHeap, 10);
        // p took a serial before the reset; q gets 0 because numbering starts over. Both are freed
        // below, so p must stay a valid block across the reset.
        EXPECT_EQ(MemSerial(q), 0u);
        HeapStats decode;
        MspaceStats(&decode, DecodeHeap);
        EXPECT_EQ(decode.allocationCount, 0u);
        MemFree(p);
        MemFree(q);
        memory.Detach();
    });
    worker.join();
}
