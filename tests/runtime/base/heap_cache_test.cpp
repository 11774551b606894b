#include "runtime/base/heap_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/heap_test_support.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

using namespace runtime;

using heap_test::DebugLines;
using heap_test::RaiseCounter;
using heap_test::TestHeap;

namespace {

// Turns the thread caches off for the life of the object.
class CachesOff {
public:
    CachesOff() { SetHeapCachesEnabled(false); }
    ~CachesOff() { SetHeapCachesEnabled(true); }
};

// The dump's lines with addresses made relative to the heap and the heap
// number left out, so that two heaps' dumps compare.
std::vector<std::string> Dump(Mspace* heap, void (*dump)(Mspace*)) {
    DebugLines out;
    dump(heap);
    std::vector<std::string> lines;
    const uintptr_t base = reinterpret_cast<uintptr_t>(heap);
    for (int i = 0; i < out.count() && i < heap_test::kMaxLines; ++i) {
        std::string line = out.line(i);
        unsigned long long address;
        char rest[128];
        if (i > 0 && sscanf(line.c_str(), "%llX%127[^\n]", &address, rest) == 2) {
            char relative[160];
            snprintf(relative, sizeof(relative), "+%llX%s", address - base, rest);
            line = relative;
        } else if (i == 0) {
            line = line.substr(line.find(':'));
        }
        lines.push_back(line);
    }
    return lines;
}

struct Observed {
    HeapStats stats;
    std::vector<std::string> used, free;
    bool operator==(const Observed& o) const {
        return memcmp(&stats, &o.stats, sizeof(stats)) == 0 && used == o.used && free == o.free;
    }
};

Observed Observe(Mspace* heap) {
    Observed o;
    memset(&o.stats, 0, sizeof(o.stats));
    MspaceStats(&o.stats, heap);
    o.used = Dump(heap, MspaceDump);
    o.free = Dump(heap, MspaceDumpFree);
    return o;
}

// Threads cache blocks of an unlocked heap only while they use it: frees
// and resizes run with the heap current.
class Using {
public:
    explicit Using(Mspace* heap) : saved_(t_currentHeap) { SetCurrentHeap(heap); }
    ~Using() { SetCurrentHeap(saved_); }

private:
    Mspace* saved_;
};

void ObserveAll(const std::vector<Mspace*>& heaps, std::vector<Observed>* seen) {
    for (Mspace* heap : heaps) seen->push_back(Observe(heap));
}

// Rounds of allocations, resizes and frees with the figures taken after
// each round. Allocations start from a state where the caches were just
// drained, so their placement cannot depend on the caches; what the caches
// hold between must not show in any figure or dump. With several heaps each
// step picks one at random, so that the thread's cache moves between them.
std::vector<Observed> RunRounds(const std::vector<Mspace*>& heaps, uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&] { return heaps.size() == 1 ? heaps[0] : heaps[rng() % heaps.size()]; };
    std::vector<void*> live;
    std::vector<Observed> seen;
    for (int round = 0; round < 12; ++round) {
        const int allocations = 20 + int(rng() % 60);
        for (int i = 0; i < allocations; ++i) {
            Mspace* heap = pick();
            const size_t n = rng() % 8 == 0 ? 225 + rng() % 3000 : rng() % 225;
            live.push_back(rng() % 5 == 0 ? MspaceCalloc(heap, n, 1) : MspaceAlloc(heap, n));
        }
        const size_t index = rng() % live.size();
        {
            Using use(MemOwner(live[index]));
            live[index] = MemRealloc(live[index], 1 + rng() % 600);
        }
        if (round % 4 == 3) MemCountBlock(live[rng() % live.size()], 1);
        for (size_t i = 0; i < live.size();) {
            if (rng() % 3 == 0) {
                Using use(MemOwner(live[i]));
                MemFree(live[i]);
                live[i] = live.back();
                live.pop_back();
            } else {
                ++i;
            }
        }
        ObserveAll(heaps, &seen);
        if (round == 6)
            for (Mspace* heap : heaps) MspaceHideBlocks(heap);
        if (round % 5 == 4) {
            for (Mspace* heap : heaps) MspaceTrim(heap, 0);
            ObserveAll(heaps, &seen);
        }
    }
    for (void* p : live) {
        Using use(MemOwner(p));
        MemFree(p);
    }
    ObserveAll(heaps, &seen);
    return seen;
}

// Runs a sequence on a fresh heap with the caches on, then on another with
// them off: every observation must be the same.
template <typename Sequence>
void ExpectSameAsWithoutCaches(bool locked, uint32_t seed, Sequence sequence) {
    std::vector<Observed> cached, plain;
    {
        TestHeap heap(8 << 20, locked);
        cached = sequence(heap, seed);
    }
    {
        CachesOff off;
        TestHeap heap(8 << 20, locked);
        plain = sequence(heap, seed);
    }
    ASSERT_EQ(cached.size(), plain.size());
    for (size_t i = 0; i < cached.size(); ++i) {
        EXPECT_TRUE(cached[i] == plain[i])
            << "seed " << seed << " locked " << locked << " observation " << i;
    }
}

}  // namespace

TEST(HeapCache, FiguresAndDumpsAreTheSameWithAndWithoutCaches) {
    for (const bool locked : {true, false}) {
        for (const uint32_t seed : {1u, 77u, 4242u}) {
            ExpectSameAsWithoutCaches(
                locked, seed, [](Mspace* heap, uint32_t s) { return RunRounds({heap}, s); });
        }
    }
}

// The inline paths look at the slot the thread used last only; a thread
// that moves between heaps (locked and not) at every step must leave the
// same figures as without caches.
TEST(HeapCache, FiguresAndDumpsAreTheSameWhenAThreadMovesBetweenHeaps) {
    for (const uint32_t seed : {5u, 901u}) {
        std::vector<Observed> cached, plain;
        {
            TestHeap a(8 << 20, true), b(8 << 20, false), c(8 << 20, true);
            cached = RunRounds({a, b, c}, seed);
        }
        {
            CachesOff off;
            TestHeap a(8 << 20, true), b(8 << 20, false), c(8 << 20, true);
            plain = RunRounds({a, b, c}, seed);
        }
        ASSERT_EQ(cached.size(), plain.size());
        for (size_t i = 0; i < cached.size(); ++i)
            EXPECT_TRUE(cached[i] == plain[i]) << "seed " << seed << " observation " << i;
    }
}

// Frees that fill a size's list send the older half of the thread's cached
// blocks to the heap and keep the rest: the heap must still see the frees
// in their order. Most blocks have one of two sizes so that their lists
// fill many times over; a few larger frees in between send everything.
std::vector<Observed> FillLists(Mspace* heap, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Observed> seen;
    std::vector<void*> kept;
    for (int round = 0; round < 4; ++round) {
        std::vector<void*> small, large;
        for (int i = 0; i < 400; ++i) {
            const uint32_t kind = rng() % 20;
            if (kind == 0)
                large.push_back(MspaceAlloc(heap, 300 + rng() % 2000));
            else
                small.push_back(MspaceAlloc(heap, kind < 9 ? 40 : kind < 16 ? 100 : rng() % 225));
        }
        std::shuffle(small.begin(), small.end(), rng);
        // A quarter stays, so that the next round allocates from bins
        // whose order the frees set.
        for (size_t i = 0; i < small.size(); ++i) {
            if (i % 4 == 0) {
                kept.push_back(small[i]);
                continue;
            }
            MemFree(small[i]);
            if (i % 150 == 149 && !large.empty()) {
                MemFree(large.back());
                large.pop_back();
            }
        }
        for (void* p : large) MemFree(p);
        seen.push_back(Observe(heap));
    }
    for (void* p : kept) MemFree(p);
    seen.push_back(Observe(heap));
    return seen;
}

TEST(HeapCache, FullListsLeaveTheSameFiguresAsWithoutCaches) {
    for (const uint32_t seed : {3u, 64u}) ExpectSameAsWithoutCaches(true, seed, FillLists);
}

// Larger frees in between small ones fill the waiting list many times
// over; each time its older half goes to the heap with every small block
// cached before it, and the heap must still see the frees in their order.
std::vector<Observed> MixLargerFrees(Mspace* heap, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Observed> seen;
    std::vector<void*> kept;
    for (int round = 0; round < 4; ++round) {
        std::vector<void*> blocks;
        for (int i = 0; i < 600; ++i) {
            const size_t n = rng() % 6 == 0 ? 225 + rng() % 4000 : rng() % 225;
            blocks.push_back(MspaceAlloc(heap, n));
        }
        std::shuffle(blocks.begin(), blocks.end(), rng);
        for (size_t i = 0; i < blocks.size(); i += 5) kept.push_back(blocks[i]);
        {
            Using use(heap);
            for (size_t i = 0; i < blocks.size(); ++i)
                if (i % 5 != 0) MemFree(blocks[i]);
        }
        seen.push_back(Observe(heap));
    }
    {
        Using use(heap);
        for (void* p : kept) MemFree(p);
    }
    seen.push_back(Observe(heap));
    return seen;
}

TEST(HeapCache, ManyLargerFreesLeaveTheSameFiguresAsWithoutCaches) {
    for (const bool locked : {true, false}) {
        for (const uint32_t seed : {9u, 313u})
            ExpectSameAsWithoutCaches(locked, seed, MixLargerFrees);
    }
}

// A cached block is taken again as a fresh one: a new serial, intact guards
// and the fill; freeing it twice is the error it always was.
TEST(HeapCache, ReusedBlocksAreStampedAndFilledAndDoubleFreesRaise) {
    TestHeap heap;
    char* p = static_cast<char*>(MspaceAlloc(heap, 100));
    memset(p, 0x5A, 100);
    MemFree(p);
    EXPECT_EQ(MemBlockSize(p), 0u);
    {
        RaiseCounter raised;
        MemFree(p);
        EXPECT_EQ(raised.count(), 1);
        EXPECT_STREQ(heap_test::raisedText.load(), "heap error: block not in use");
        EXPECT_EQ(MemRealloc(p, 10), nullptr);
        EXPECT_EQ(raised.count(), 2);
    }
    char* q = static_cast<char*>(MspaceAlloc(heap, 100));
    EXPECT_EQ(q, p);
    EXPECT_EQ(MemSerial(q), 1u);
    EXPECT_EQ(MemBlockSize(q), 112u);
    for (size_t i = 0; i < 112; ++i) ASSERT_EQ(uint8_t(q[i]), kFillByte) << i;
    q[112] = 0;  // the first back guard
    {
        RaiseCounter raised;
        MemFree(q);
        EXPECT_EQ(raised.count(), 1);
        EXPECT_STREQ(heap_test::raisedText.load(), "heap error: guard overwritten");
    }
    q[112] = char(0xFD);
    MemFree(q);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
    EXPECT_EQ(heap.stats().allocationCount, 2u);
}

// Every small size, carved from the heap and then taken from the cache:
// the fill covers the usable bytes and stops at the back guard (the frees
// find guards and footer intact), on a locked and an unlocked heap (which
// the thread uses, so that its blocks are cached too).
TEST(HeapCache, EverySmallSizeIsFilledWholeWhenCarvedAndWhenReused) {
    for (bool locked : {true, false}) {
        TestHeap heap(0, locked);
        Using current(heap);
        RaiseCounter raised;
        for (size_t n = 0; n <= kMaxSmallRequest; ++n) {
            char* carved = static_cast<char*>(MspaceAlloc(heap, n));
            const size_t usable = MemBlockSize(carved);
            ASSERT_GE(usable, n);
            for (size_t i = 0; i < usable; ++i)
                ASSERT_EQ(uint8_t(carved[i]), kFillByte) << n << " " << i;
            memset(carved, 0x22, usable);
            MemFree(carved);
            char* reused = static_cast<char*>(MspaceAlloc(heap, n));
            ASSERT_EQ(reused, carved) << n;
            ASSERT_EQ(MemBlockSize(reused), usable) << n;
            for (size_t i = 0; i < usable; ++i)
                ASSERT_EQ(uint8_t(reused[i]), kFillByte) << n << " " << i;
            memset(reused, 0x22, usable);
            MemFree(reused);
            ASSERT_EQ(raised.count(), 0) << n;
        }
        EXPECT_EQ(heap.stats().usedBlocks, 1u);
        EXPECT_EQ(heap.stats().allocationCount, 2 * (kMaxSmallRequest + 1));
    }
}

// A larger block freed while small ones wait in the cache waits with them:
// it reads as not in use, and freeing it again raises the error as ever.
TEST(HeapCache, LargerBlocksWaitingWithCachedOnesAreFreed) {
    TestHeap heap;
    void* small = MspaceAlloc(heap, 40);
    void* larger = MspaceAlloc(heap, 1000);
    void* largest = MspaceAlloc(heap, 8000);
    MemFree(small);
    MemFree(larger);
    EXPECT_EQ(MemBlockSize(larger), 0u);
    {
        RaiseCounter raised;
        MemFree(larger);
        EXPECT_EQ(raised.count(), 1);
        EXPECT_STREQ(heap_test::raisedText.load(), "heap error: block not in use");
    }
    MemFree(largest);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
    EXPECT_EQ(heap.stats().allocationCount, 3u);
}

// Blocks that a thread cached go back to their heap when the thread ends,
// and a heap destroyed while another thread caches its blocks leaves that
// thread nothing stale: a heap made at the same place starts clean.
TEST(HeapCache, ThreadExitAndHeapDestructionGiveCachedBlocksBack) {
    TestHeap heap;
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(MspaceAlloc(heap, size_t(i * 5)));
    std::thread([&] {
        for (void* p : blocks) MemFree(p);
    }).join();
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
    EXPECT_EQ(heap.stats().freeBlocks, 0u);

    Mspace* doomed = CreateMspace(nullptr, 0, true);
    std::vector<void*> more;
    for (int i = 0; i < 40; ++i) more.push_back(MspaceAlloc(doomed, 64));
    std::atomic<int> step{0};
    std::thread holder([&] {
        for (void* p : more) MemFree(p);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        // The heap is gone and another may sit where it was: what this
        // thread gets must be a fresh block of the new heap.
        auto* fresh = static_cast<uint8_t*>(MspaceAlloc(heap, 64));
        EXPECT_EQ(MemOwner(fresh), heap.get());
        for (size_t i = 0; i < 64; ++i) EXPECT_EQ(fresh[i], kFillByte);
        MemFree(fresh);
        step = 3;
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_GT(DestroyMspace(doomed), 0u);
    TestHeap again;
    step = 2;
    while (step.load() != 3) std::this_thread::yield();
    holder.join();
    EXPECT_EQ(again.stats().usedBlocks, 1u);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
}

// A thread whose first free comes while a heap of its own is current, and
// which destroys that heap before it ends, ends cleanly: what the thread
// keeps until its end does not come from that heap.
TEST(HeapCache, AThreadMayEndAfterDestroyingTheHeapItFirstFreedInto) {
    std::thread([] {
        Mspace* heap = CreateMspace(nullptr, 0, true);
        SetCurrentHeap(heap);
        MemFree(MspaceAlloc(heap, 40));
        void* p = MemResize(nullptr, 100);
        MemFree(p);
        SetCurrentHeap(nullptr);
        DestroyMspace(heap);
    }).join();
}
