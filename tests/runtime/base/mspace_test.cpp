/*
 * Exercises the heap from single blocks up to whole address ranges: size rounding, bin choice,
 * resizing, guard checks, injected failures, statistics, dumps, trimming, segments and regions.
 * Many tests work on a private TestHeap and end by expecting one used block, the heap's own
 * record, which shows that nothing leaked. Hooks count raised errors, keep debug and log lines,
 * and place reserved ranges where a test wants them. The last part runs random operations against
 * a model of the live blocks, first on one thread, then on several that pass blocks to each other
 * through a mutex-guarded exchange.
 */
#include "runtime/base/mspace.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/base/thread_memory.h"

using namespace runtime;

using heap_test::DebugLines;
using heap_test::HeapLogLines;
using heap_test::RaiseCounter;
using heap_test::TestHeap;

namespace {

bool AllBytesAre(const void* p, size_t n, uint8_t value) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

}  // namespace

// Usable sizes are multiples of 16 and at least 16, so a request of 0 still yields a real block.
// 33 becomes 48 and 225 becomes 240, while 70000 is already 4375 * 16 and stays as it is.
TEST(Mspace, UsableSizesRoundUpFromTheMinimum) {
    TestHeap heap;
    struct Case {
        size_t request;
        size_t usable;
    };
    const Case cases[] = {{0, 16},    {1, 16},    {6, 16},      {16, 16},
                          {17, 32},   {32, 32},   {33, 48},     {100, 112},
                          {224, 224}, {225, 240}, {1000, 1008}, {70000, 70000}};
    for (const Case& c : cases) {
        void* p = MspaceAlloc(heap, c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.request;
        EXPECT_EQ(MemBlockSize(p), c.usable) << c.request;
        EXPECT_EQ(MemOwner(p), heap.get());
        MemFree(p);
    }
    // Null counts as a block of size 0, so callers need not test for it.
    EXPECT_EQ(MemBlockSize(nullptr), 0u);
}

// A small request prefers the victim to an exactly fitting tree chunk; a
// request of 225 bytes searches the tree bins first.
TEST(Mspace, SmallRequestsEndAt224Bytes) {
    TestHeap heap;
    char* fits =
        static_cast<char*>(MspaceAlloc(heap, 240));  // chunk of 272: the smallest tree size
    // The guards keep the neighbouring blocks apart: without them a freed chunk would merge with
    // the next free one or with the top, and the addresses expected below would change.
    void* guard1 = MspaceAlloc(heap, 16);
    char* big = static_cast<char*>(MspaceAlloc(heap, 1000));
    void* guard2 = MspaceAlloc(heap, 16);
    MemFree(big);
    void* split = MspaceAlloc(heap, 16);  // takes the front of big; the rest becomes the victim
    EXPECT_EQ(split, big);
    // Freed only after split was taken. Had this chunk been free earlier, the 16-byte request
    // could have been cut from it instead of from big.
    MemFree(fits);

    // A chunk is the usable size plus 32. split took 16 + 32 = 48 bytes, so the victim starts at
    // big + 48, and its 1040 - 48 = 992 bytes have room for the 224 + 32 = 256 needed here.
    void* small = MspaceAlloc(heap, 224);
    EXPECT_EQ(small, big + 48);
    // 225 rounds up to 240, a chunk of 272. The victim still has 992 - 256 = 736 bytes and would
    // do, but the tree bins are searched first and hold the exact fit.
    void* large = MspaceAlloc(heap, 225);
    EXPECT_EQ(large, fits);
    for (void* p : {guard1, guard2, split, small, large}) MemFree(p);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
}

TEST(Mspace, NewBlocksAreFilledAndInPlaceGrowthIsNot) {
    TestHeap heap;
    char* p = static_cast<char*>(MspaceAlloc(heap, 100));
    // The fill covers the whole usable size, 112 bytes here, not just the 100 asked for.
    EXPECT_TRUE(AllBytesAre(p, MemBlockSize(p), kFillByte));
    memset(p, 0x22, 100);

    // The block is followed by the top: dirty the memory behind it.
    char* later = static_cast<char*>(MspaceAlloc(heap, 1000));
    EXPECT_TRUE(AllBytesAre(later, MemBlockSize(later), kFillByte));
    // later starts at p + 112 + 32 = p + 144, so the bytes from there to p + 1144 hold 0x11 and,
    // once it is freed, lie in the top behind p.
    memset(later, 0x11, 1000);
    MemFree(later);

    EXPECT_EQ(MemRealloc(p, 600), p);
    EXPECT_GE(MemBlockSize(p), 600u);
    EXPECT_TRUE(AllBytesAre(p, 100, 0x22));
    // These bytes lie inside what used to be later. Still 0x11, they show that growing in place
    // neither fills nor clears the memory it takes over.
    EXPECT_TRUE(AllBytesAre(p + 200, 300, 0x11));

    // 900 rounds up to 912. The check below starts at p + 640, past the 608 usable bytes of the
    // last growth and the 32 bytes of chunk overhead that follow them.
    EXPECT_EQ(MemResizeInPlace(p, 900), 912u);
    EXPECT_TRUE(AllBytesAre(p + 640, 260, 0x11));
    MemFree(p);
}

TEST(Mspace, ResizeShrinksInPlaceAndMovesWhenBlocked) {
    TestHeap heap;
    char* p = static_cast<char*>(MspaceAlloc(heap, 1000));
    for (int i = 0; i < 1000; ++i) p[i] = char(i);
    // Keeps the chunk from bordering the top, so that the rest cut off below stays a free chunk of
    // its own and the later growth has nowhere to go.
    void* blocker = MspaceAlloc(heap, 16);
    const uint32_t before = MemSerial(p);

    EXPECT_EQ(MemRealloc(p, 300), p);
    EXPECT_EQ(MemBlockSize(p), 304u);
    // A resize gives the block a new serial even when it stays where it is.
    EXPECT_NE(MemSerial(p), before);
    // The cut-off rest is free and takes the next request of its size.
    void* rest = MspaceAlloc(heap, 600);
    // The kept part is 304 usable bytes plus 32 of overhead. Of the old chunk of 1040 bytes 704
    // are left, enough for the 608 + 32 needed here.
    EXPECT_EQ(static_cast<char*>(rest), p + 304 + 32);
    MemFree(rest);

    // Even with the free rest behind it the block has just 1040 bytes before the blocker, so
    // growing to 5000 has to move it. The 300 bytes that survived the shrink must come along.
    char* moved = static_cast<char*>(MemRealloc(p, 5000));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, p);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(moved[i], char(i));
    EXPECT_EQ(MemOwner(moved), heap.get());

    // MemResizeInPlace never moves nor shrinks; blocked by a neighbour it
    // reports the size the block has.
    char* q = static_cast<char*>(MspaceAlloc(heap, 100));
    void* neighbour = MspaceAlloc(heap, 16);
    EXPECT_EQ(MemResizeInPlace(q, 5000), 112u);
    EXPECT_EQ(MemResizeInPlace(q, 10), 112u);
    for (void* b : {static_cast<void*>(moved), blocker, static_cast<void*>(q), neighbour})
        MemFree(b);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
}

TEST(Mspace, NullAndZeroSizedResizes) {
    TestHeap heap;
    Mspace* previous = t_currentHeap;
    // MemResize and ResizeBlock take no heap argument: for a null block they allocate from the
    // thread's current heap.
    SetCurrentHeap(heap);

    void* p = MemResize(nullptr, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MemOwner(p), heap.get());
    // A resize to 0 frees the block and returns null, which the count of used blocks confirms.
    EXPECT_EQ(MemRealloc(p, 0), nullptr);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);

    void* slot = nullptr;
    const uint32_t count = heap.stats().allocationCount;
    // Nothing to free and nothing wanted: the call must not hand out a minimum-sized block, so the
    // allocation count stays where it was.
    EXPECT_EQ(ResizeBlock(&slot, 0), nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(heap.stats().allocationCount, count);

    EXPECT_NE(ResizeBlock(&slot, 10), nullptr);
    EXPECT_EQ(MemOwner(slot), heap.get());
    // Here the slot holds a block, so it is freed and the slot is set to null, leaving no stale
    // pointer behind.
    EXPECT_EQ(ResizeBlock(&slot, 0), nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
    MemFree(nullptr);
    // Must happen before the TestHeap ends, or the thread would keep a destroyed heap as its
    // current one.
    SetCurrentHeap(previous);
}

// Overwriting any guard word makes free and resize raise the heap error and
// leave the block alone.
TEST(Mspace, OverwrittenGuardsRaiseTheHeapError) {
    TestHeap heap;
    enum Op { Free, Realloc, Grow, InPlace };
    for (int where = 0; where < 3; ++where) {
        // Twelve combinations: three guard words times four operations. Free, shrink, growth and
        // growth in place each have to check the guards before they touch the block.
        for (Op op : {Free, Realloc, Grow, InPlace}) {
            uint8_t* p = static_cast<uint8_t*>(MspaceAlloc(heap, 40));
            const size_t usable = MemBlockSize(p);
            // The front guard ends right before the block and two more guard words follow the
            // usable bytes. For 40 requested bytes, 48 usable, they are hit at p - 1, p + 48 and p
            // + 52.
            uint8_t* word = where == 0 ? p - 1 : where == 1 ? p + usable : p + usable + 4;
            const uint8_t saved = *word;
            *word = 0;
            {
                // Swaps the raise hook just for the damaged operation; the free after the repair
                // runs with the former hook back in place.
                RaiseCounter raised;
                switch (op) {
                    case Free:
                        MemFree(p);
                        break;
                    case Realloc:
                        EXPECT_EQ(MemRealloc(p, 20), nullptr);
                        break;
                    case Grow:
                        EXPECT_EQ(MemRealloc(p, 4000), nullptr);
                        break;
                    case InPlace:
                        EXPECT_EQ(MemResizeInPlace(p, 400), 0u);
                        break;
                }
                EXPECT_EQ(raised.count(), 1) << where << " " << op;
                EXPECT_EQ(heap_test::raisedCode.load(), platform::kExceptionAccessViolation);
            }
            // The size survives the damage, and after the repair the block can be freed normally,
            // so the failed operation changed nothing.
            EXPECT_EQ(MemBlockSize(p), usable);
            *word = saved;
            MemFree(p);
        }
    }
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
}

// A broken block is named by the first check it fails, in the order: in
// use, its successor shows it in use, guards, owner.
TEST(Mspace, BrokenBlocksAreNamedByTheirFirstFault) {
    enum Break { FreedIntoBin, MergedIntoFreePredecessor, BackGuard, Footer };
    struct Case {
        Break how;
        const char* error;
    };
    const Case cases[] = {
        {FreedIntoBin, "heap error: block not in use"},
        // The block keeps its in-use head and guards; its successor no
        // longer shows it in use and the footer now holds a free size.
        {MergedIntoFreePredecessor, "heap error: block not in use"},
        {BackGuard, "heap error: guard overwritten"},
        {Footer, "heap error: bad block owner"},
    };
    for (const Case& c : cases) {
        TestHeap heap;
        void* before = MspaceAlloc(heap, 40);
        auto* p = static_cast<uint8_t*>(MspaceAlloc(heap, 40));
        void* after = MspaceAlloc(heap, 40);  // keeps p away from the top
        const size_t usable = MemBlockSize(p);
        // Two 4-byte guard words follow the usable bytes and the footer comes next. For 48 usable
        // bytes that is p + 56.
        size_t* footer = reinterpret_cast<size_t*>(p + usable + 8);
        const size_t savedFooter = *footer;
        switch (c.how) {
            case FreedIntoBin:
                // before and after are in use, so p does not merge with a neighbour and goes into
                // a bin by itself; the free below is then a second one.
                MemFree(p);
                break;
            case MergedIntoFreePredecessor:
                // before has to be freed first: p then merges backwards into it and stops being a
                // chunk of its own.
                MemFree(before);
                MemFree(p);
                break;
            case BackGuard:
                p[usable] = 0;
                break;
            case Footer:
                *footer = 0;
                break;
        }
        {
            RaiseCounter raised;
            MemFree(p);
            EXPECT_EQ(raised.count(), 1) << c.error;
            // The text tells which check caught the block; the count alone would not show the
            // order of the checks.
            EXPECT_STREQ(heap_test::raisedText.load(), c.error);
        }
        if (c.how == BackGuard || c.how == Footer) {
            // Puts back the low byte of the guard word, the first in memory on a little-endian
            // machine, so that the block can really be freed.
            p[usable] = uint8_t(kGuardWord);
            *footer = savedFooter;
            MemFree(p);
        }
        // In the merged case before was already freed above, and freeing it again would raise.
        if (c.how != MergedIntoFreePredecessor) MemFree(before);
        MemFree(after);
        EXPECT_EQ(heap.stats().usedBlocks, 1u) << c.error;
    }
}

TEST(Mspace, OversizedRequestsRaiseTheHeapError) {
    TestHeap heap;
    RaiseCounter raised;
    EXPECT_EQ(MspaceAlloc(heap, kMaxRequest), nullptr);
    // 2^33 * 2^33 is 2^66, which wraps to 0 in 64 bits; unchecked, it would pass for an empty
    // request. ~0 * 2 in the next call wraps to a value just as wrong, though a huge one.
    EXPECT_EQ(MspaceCalloc(heap, size_t{1} << 33, size_t{1} << 33), nullptr);
    EXPECT_EQ(MspaceCalloc(heap, ~size_t{0}, 2), nullptr);
    void* p = MspaceAlloc(heap, 10);
    EXPECT_EQ(MemRealloc(p, kMaxRequest + 1), nullptr);
    EXPECT_EQ(raised.count(), 4);
    // The refused resize left p alone, so it can still be freed, and that raises nothing more.
    MemFree(p);
    EXPECT_EQ(raised.count(), 4);
}

// No heap: the heap error, also for a thread whose cache has only empty
// slots (a slot with no heap must not pass for the missing one).
TEST(Mspace, AllocatingFromNoHeapRaisesTheHeapError) {
    TestHeap heap;
    std::thread([&] {
        // Sets up the thread's cache without giving it a slot.
        void* p = MspaceAlloc(heap, 10);
        // 0, 10 and 224 are small requests and 1000 is a large one, so the missing heap must be
        // noticed on both paths.
        for (const size_t n : {size_t{0}, size_t{10}, size_t{224}, size_t{1000}}) {
            // A new counter each round starts again from 0, so exactly one raise is expected per
            // size.
            RaiseCounter raised;
            EXPECT_EQ(MspaceAlloc(nullptr, n), nullptr) << n;
            EXPECT_EQ(raised.count(), 1) << n;
            EXPECT_STREQ(heap_test::raisedText.load(), "heap error: bad heap record");
        }
        MemFree(p);
    }).join();
}

// The test hook lets a number of allocations through, then fails every
// allocation and every growth (in place too) until it is switched off, or
// only the next one; operator new still succeeds.
TEST(Mspace, InjectedAllocationFailures) {
    TestHeap heap;
    char* p = static_cast<char*>(MspaceAlloc(heap, 100));
    ASSERT_NE(p, nullptr);
    memset(p, 0x22, 100);
    // One allocation passes, the next ones fail. The failures return null without a RaiseCounter
    // in place.
    SetAllocFaultAfter(1);
    void* first = MspaceAlloc(heap, 16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(MspaceAlloc(heap, 16), nullptr);
    EXPECT_EQ(MspaceCalloc(heap, 4, 4), nullptr);
    EXPECT_EQ(MspaceAllocAligned(heap, 64, 16), nullptr);
    EXPECT_EQ(MemRealloc(first, 5000), nullptr);
    // In-place growth reports failure by the size the block still has, 16 here, not by null.
    EXPECT_EQ(MemResizeInPlace(first, 5000), 16u);
    // Shrinking needs no new memory, so the injected fault does not touch it.
    EXPECT_EQ(MemRealloc(p, 50), p);
    auto* viaNew = new std::vector<int>(100);
    EXPECT_EQ(viaNew->size(), 100u);
    delete viaNew;
    SetAllocFaultAfter(-1);
    EXPECT_TRUE(AllBytesAre(p, 50, 0x22));
    void* second = MspaceAlloc(heap, 16);
    EXPECT_NE(second, nullptr);

    // One failure only, here a growth in place.
    SetAllocFaultOnceAfter(0);
    EXPECT_FALSE(AllocFaultHappened());
    // The failed resize must leave second valid, since the next line resizes it again.
    EXPECT_EQ(MemRealloc(second, 5000), nullptr);
    EXPECT_TRUE(AllocFaultHappened());
    void* third = MemRealloc(second, 5000);
    EXPECT_NE(third, nullptr);
    SetAllocFaultAfter(-1);
    // second is not listed because the successful resize turned it into third; freeing both would
    // free one block twice.
    for (void* q : {static_cast<void*>(p), first, third}) MemFree(q);
}

TEST(Mspace, CallocClearsReusedMemory) {
    TestHeap heap;
    void* dirty = MspaceAlloc(heap, 3000);
    memset(dirty, 0x5A, 3000);
    void* blocker = MspaceAlloc(heap, 16);
    MemFree(dirty);
    void* p = MspaceCalloc(heap, 100, 30);
    // 100 * 30 = 3000 is the size of the freed block, and the blocker kept that block from merging
    // into the top, so the same dirty memory comes back. Without this check the zeros below could
    // come from untouched pages.
    EXPECT_EQ(p, dirty);
    EXPECT_TRUE(AllBytesAre(p, MemBlockSize(p), 0));
    MemFree(p);
    MemFree(blocker);
}

TEST(Mspace, AlignedAllocations) {
    TestHeap heap;
    struct Case {
        size_t alignment;
        size_t effective;
    };
    // The effective alignment is the next power of two and at least 16: 24 gives 32, 48 gives 64
    // and 100 gives 128.
    const Case cases[] = {{1, 16},  {8, 16},  {16, 16},   {24, 32},     {32, 32},
                          {48, 64}, {64, 64}, {100, 128}, {4096, 4096}, {65536, 65536}};
    std::vector<void*> blocks;
    for (const Case& c : cases) {
        for (size_t n : {size_t{1}, size_t{100}, size_t{5000}}) {
            void* p = MspaceAllocAligned(heap, c.alignment, n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.effective, 0u) << c.alignment << " " << n;
            EXPECT_GE(MemBlockSize(p), n);
            // The space skipped to reach the alignment must not stay in the block: even at an
            // alignment of 65536 the usable size is less than 64 bytes over the request.
            EXPECT_LT(MemBlockSize(p), n + 64);
            EXPECT_TRUE(AllBytesAre(p, n, kFillByte));
            // Writes to the last usable byte. The blocks stay live until the end, so an overlap
            // would spoil the fill of a later one or a guard found on free.
            memset(p, 0x77, MemBlockSize(p));
            blocks.push_back(p);
        }
    }
    const HeapStats during = heap.stats();
    EXPECT_EQ(during.usedBlocks, blocks.size() + 1);
    for (void* p : blocks) MemFree(p);
    const HeapStats after = heap.stats();
    EXPECT_EQ(after.usedBlocks, 1u);
}

TEST(Mspace, CrossThreadFreeReturnsBlocksToTheirHeap) {
    TestHeap heap;
    std::vector<void*> blocks;
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) blocks.push_back(MspaceAlloc(heap, size_t(8 + i % 300)));
    });
    // The producer has ended before the count is taken, so its 2000 blocks have outlived the
    // thread that allocated them.
    producer.join();
    EXPECT_EQ(heap.stats().usedBlocks, 2001u);
    std::thread consumer([&] {
        for (void* p : blocks) MemFree(p);
    });
    consumer.join();
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
    // Besides the count, the bytes are back to the heap record's own size, so no block stayed
    // behind in a cache of the consumer.
    EXPECT_EQ(heap.stats().usedBytes, MemBlockSize(heap.get()));
}

TEST(Mspace, StatsCountBlocksAndBytes) {
    TestHeap heap;
    const HeapStats empty = heap.stats();
    EXPECT_EQ(empty.usedBlocks, 1u);  // the heap record
    // The top is not counted as a free block: a new heap has one but reports 0.
    EXPECT_EQ(empty.freeBlocks, 0u);
    EXPECT_EQ(empty.segments, 1u);
    EXPECT_EQ(empty.footprint, platform::AllocationGranule());

    void* a = MspaceAlloc(heap, 100);
    void* b = MspaceAlloc(heap, 200);
    void* c = MspaceAlloc(heap, 300);
    MemFree(b);
    const HeapStats s = heap.stats();
    EXPECT_EQ(s.usedBlocks, 3u);
    // The usable sizes of a and c, 112 + 304; b was given back.
    EXPECT_EQ(s.usedBytes, empty.usedBytes + 112 + 304);
    EXPECT_EQ(s.freeBlocks, 1u);
    // Free bytes count whole chunks, unlike used bytes: b has 208 usable bytes and 32 of overhead,
    // 240 together.
    EXPECT_EQ(s.freeBytes, 240u);
    EXPECT_EQ(s.allocationCount, 3u);
    MemFree(a);
    MemFree(c);
}

TEST(Mspace, CountedFlagLivesInBitThirtyOne) {
    TestHeap heap;
    void* p = MspaceAlloc(heap, 10);
    void* q = MspaceAlloc(heap, 10);
    // Serials start at 0 in a new heap, so the second block has 1.
    EXPECT_EQ(MemSerial(q), 1u);
    EXPECT_EQ(MemCountBlock(q, 1), 16u);
    EXPECT_EQ(MemSerial(q), 1u | kSerialCounted);
    // Passing 0 clears the flag again. Both calls return the usable size and leave the rest of the
    // serial as it was.
    EXPECT_EQ(MemCountBlock(q, 0), 16u);
    EXPECT_EQ(MemSerial(q), 1u);
    EXPECT_EQ(MemCountBlock(nullptr, 1), 0u);
    MemFree(p);
    MemFree(q);
}

TEST(Mspace, DumpPrintsEightyBlocksAndATotalOverAll) {
    TestHeap heap;
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(MspaceAlloc(heap, 40));
    // Sets bit 31 in the serial of the first block; the dump must still print that serial as 0.
    MemCountBlock(blocks[0], 1);
    {
        DebugLines out;
        MspaceDump(heap);
        // A header, 80 blocks and the total. The heap record is not listed, and the total covers
        // the 20 blocks that were not printed: 100 * 48 = 4800.
        ASSERT_EQ(out.count(), 82);
        char expected[128];
        snprintf(expected, sizeof(expected), "dump of mspace %016llX (%d): %zuK footprint\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(heap.get())),
                 int(MspaceHeapNumber(heap)), MspaceFootprint(heap) / 1024);
        EXPECT_STREQ(out.line(0), expected);
        snprintf(expected, sizeof(expected), "%016llX (0): 48 bytes\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(blocks[0])));
        EXPECT_STREQ(out.line(1), expected);
        snprintf(expected, sizeof(expected), "%016llX (79): 48 bytes\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(blocks[79])));
        EXPECT_STREQ(out.line(80), expected);
        EXPECT_STREQ(out.line(81), "total 100 blocks 4800 bytes\n");
    }
    {
        // Blocks that exist now are left out of later dumps, so the next one shows a header, the
        // one fresh block and the total.
        MspaceHideBlocks(heap);
        void* fresh = MspaceAlloc(heap, 1);
        DebugLines out;
        MspaceDump(heap);
        ASSERT_EQ(out.count(), 3);
        EXPECT_STREQ(out.line(2), "total 1 blocks 16 bytes\n");
        blocks.push_back(fresh);
    }
    // The blocks with odd numbers stay in use between the freed ones, so the 50 free chunks cannot
    // merge. Each has 48 + 32 = 80 bytes, 4000 in all, and the dump takes 50 + 2 lines.
    for (int i = 0; i < 100; i += 2) MemFree(blocks[size_t(i)]);
    {
        DebugLines out;
        MspaceDumpFree(heap);
        EXPECT_EQ(out.count(), 52);
        EXPECT_STREQ(out.line(51), "total 50 free chunks 4000 bytes\n");
    }
    for (int i = 1; i < 100; i += 2) MemFree(blocks[size_t(i)]);
    MemFree(blocks[100]);
}

TEST(Mspace, TrimGivesTheTopBack) {
    // The capacity of 4 MB holds the 30 blocks of about 60 KB, so the heap grows inside its own
    // range and stays at one segment.
    TestHeap heap(4 << 20);
    const size_t granule = platform::AllocationGranule();
    std::vector<void*> blocks;
    for (int i = 0; i < 30; ++i) blocks.push_back(MspaceAlloc(heap, 60000));
    const HeapStats grown = heap.stats();
    EXPECT_GE(grown.footprint, 30 * 60000u);
    EXPECT_EQ(grown.segments, 1u);
    for (void* p : blocks) MemFree(p);
    EXPECT_EQ(heap.stats().footprint, grown.footprint);  // free gives nothing back

    EXPECT_EQ(MspaceTrim(heap, 0), 1);
    const HeapStats trimmed = heap.stats();
    // Trim cuts the heap back to its first granule, while the highest footprint ever reached is
    // kept.
    EXPECT_EQ(trimmed.footprint, granule);
    EXPECT_EQ(trimmed.maxFootprint, grown.footprint);
    platform::RegionInfo info;
    ASSERT_TRUE(platform::QueryAddress(reinterpret_cast<uintptr_t>(blocks[10]), &info));
    // The memory is given back but the address range is still held, so the heap can grow into it
    // again.
    EXPECT_EQ(info.state, platform::RegionState::Reserved);
    // Nothing is left to give back, and the return value says so.
    EXPECT_EQ(MspaceTrim(heap, 0), 0);

    // A pad keeps that much spare; the heap still works afterwards.
    void* p = MspaceAlloc(heap, 500000);
    MemFree(p);
    EXPECT_EQ(MspaceTrim(heap, 200000), 1);
    EXPECT_GE(heap.stats().footprint, 200000u);
    // Rounding to granules can keep more than the pad, but less than two granules more.
    EXPECT_LT(heap.stats().footprint, 200000u + 2 * granule);
    p = MspaceAlloc(heap, 100000);
    EXPECT_NE(p, nullptr);
    MemFree(p);
}

// Fresh ranges are placed by a hook, so that each way of growing a heap
// beyond its reservation can be seen.
class MspaceSegments : public ::testing::Test {
protected:
    static constexpr size_t kArenaGranules = 64;
    // Static because the hook is a plain function without a context pointer. The tests set
    // nextGranule themselves before they make a heap; SetUp does not reset it.
    static inline char* arena = nullptr;
    static inline size_t nextGranule = 0;
    static inline bool exhausted = false;
    static inline int reservations = 0;

    // Answers with the chosen spot whatever the size, so a test must leave enough free granules
    // behind it. The arena is already reserved, which keeps other users of the address space out.
    static void* Place(size_t size) {
        ++reservations;
        if (exhausted) return nullptr;
        char* p = arena + nextGranule * platform::AllocationGranule();
        (void)size;
        return p;
    }

    void SetUp() override {
        arena = static_cast<char*>(
            platform::ReserveAddressRange(nullptr, kArenaGranules * platform::AllocationGranule()));
        ASSERT_NE(arena, nullptr);
        exhausted = false;
        reservations = 0;
        previous_ = SetAddressReserveHook(Place);
    }
    void TearDown() override {
        // The heaps of a test are locals of its body and are gone by now, so the hook and then the
        // arena can go.
        SetAddressReserveHook(previous_);
        platform::ReleaseAddressRange(arena, kArenaGranules * platform::AllocationGranule());
    }
    static char* At(size_t granule) { return arena + granule * platform::AllocationGranule(); }

    AddressReserveHook previous_ = nullptr;
};

TEST_F(MspaceSegments, GrowJoinAndRelease) {
    const size_t granule = platform::AllocationGranule();
    nextGranule = 8;
    TestHeap heap(0, true);
    ASSERT_NE(heap.get(), nullptr);
    // The heap record is the first block of the segment and has the usual 32 bytes in front of it.
    EXPECT_EQ(reinterpret_cast<char*>(heap.get()), At(8) + 32);

    // Right behind the segment: it grows.
    nextGranule = 9;
    char* a = static_cast<char*>(MspaceAlloc(heap, 100000));
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a, At(8));
    EXPECT_EQ(heap.stats().segments, 1u);
    // With 64 KB granules, 100000 bytes need two of them, which join the one the heap began with.
    EXPECT_EQ(heap.stats().footprint, 3 * granule);

    // Right in front of it: joined, the request served from the new start.
    nextGranule = 6;
    char* b = static_cast<char*>(MspaceAlloc(heap, 100000));
    // The new range covers granules 6 and 7 and ends where the segment began. The heap now starts
    // with free space in front of its own record.
    EXPECT_EQ(b, At(6) + 32);
    EXPECT_EQ(heap.stats().segments, 1u);
    EXPECT_EQ(heap.stats().footprint, 5 * granule);

    // Elsewhere: a new segment takes over as the top.
    nextGranule = 20;
    char* c = static_cast<char*>(MspaceAlloc(heap, 100000));
    EXPECT_EQ(c, At(20) + 32);
    EXPECT_EQ(heap.stats().segments, 2u);
    nextGranule = 40;
    char* d = static_cast<char*>(MspaceAlloc(heap, 100000));
    EXPECT_EQ(d, At(40) + 32);
    EXPECT_EQ(heap.stats().segments, 3u);
    // The five granules of the joined segment and two for each of the others.
    EXPECT_EQ(heap.stats().footprint, 9 * granule);
    memset(a, 1, 100000);
    memset(b, 2, 100000);
    memset(c, 3, 100000);
    memset(d, 4, 100000);

    // A segment left with one free chunk is released by trim.
    MemFree(c);
    EXPECT_EQ(heap.stats().segments, 3u);
    EXPECT_EQ(MspaceTrim(heap, 0), 1);
    EXPECT_EQ(heap.stats().segments, 2u);
    platform::RegionInfo info;
    ASSERT_TRUE(platform::QueryAddress(reinterpret_cast<uintptr_t>(At(20)), &info));
    EXPECT_EQ(info.state, platform::RegionState::Free);

    EXPECT_TRUE(AllBytesAre(a, 100000, 1));
    EXPECT_TRUE(AllBytesAre(b, 100000, 2));
    EXPECT_TRUE(AllBytesAre(d, 100000, 4));
    MemFree(a);
    MemFree(b);
    MemFree(d);
    const HeapStats s = heap.stats();
    EXPECT_EQ(s.usedBlocks, 1u);
    // One for creating the heap and one for each of the four blocks; trimming asked for none.
    EXPECT_EQ(reservations, 5);
}

// A range joined in front of a segment merges with a free first chunk, or
// with the top when the top starts the segment.
TEST_F(MspaceSegments, JoinedRangesMergeWithWhatIsFree) {
    const size_t granule = platform::AllocationGranule();
    nextGranule = 8;
    TestHeap heap(0, true);
    nextGranule = 20;
    char* c = static_cast<char*>(MspaceAlloc(heap, 100000));
    ASSERT_EQ(c, At(20) + 32);
    // Use up the first segment's old top, so that d comes from the new one.
    void* y = MspaceAlloc(heap, heap.stats().freeBytes - kChunkOverhead);
    EXPECT_EQ(heap.stats().freeBlocks, 0u);
    void* d = MspaceAlloc(heap, 1000);
    EXPECT_GT(static_cast<char*>(d), c);
    MemFree(c);  // the segment's first chunk is free, d keeps it from the top

    nextGranule = 18;
    // The freed c has a chunk of 100032 bytes and the top has less, so 120000 bytes need a new
    // range. Granules 18 and 19 end right where the segment starts.
    char* e = static_cast<char*>(MspaceAlloc(heap, 120000));
    EXPECT_EQ(e, At(18) + 32);
    HeapStats s = heap.stats();
    EXPECT_EQ(s.segments, 2u);
    EXPECT_EQ(s.freeBlocks, 1u);
    // The merged chunk serves a request that neither part could.
    void* f = MspaceAlloc(heap, 105000);
    EXPECT_GT(static_cast<char*>(f), e);
    EXPECT_LT(static_cast<char*>(f), At(21));

    for (void* p : {static_cast<void*>(e), f, d, y}) MemFree(p);
    s = heap.stats();
    EXPECT_EQ(s.usedBlocks, 1u);
    // Now the top starts that segment: a range joined in front merges into it.
    nextGranule = 12;
    // The top spans the four granules 18 to 21, too little for this request. Six more from granule
    // 12 end at 18, where the top starts.
    char* g = static_cast<char*>(MspaceAlloc(heap, 5 * granule));
    EXPECT_EQ(g, At(12) + 32);
    EXPECT_EQ(heap.stats().segments, 2u);
    void* h = MspaceAlloc(heap, 120000);  // from the enlarged top, no new range
    EXPECT_GT(static_cast<char*>(h), g);
    // Creating the heap, c, e and g took one range each.
    EXPECT_EQ(reservations, 4);
    MemFree(g);
    MemFree(h);
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
}

TEST_F(MspaceSegments, ExhaustedAddressSpaceIsLoggedAndRaised) {
    nextGranule = 8;
    TestHeap heap(0, true);
    // Set after the heap exists, so that growing it fails and not its creation.
    exhausted = true;
    HeapLogLines log;
    RaiseCounter raised;
    EXPECT_EQ(MspaceAlloc(heap, 0x12345), nullptr);
    EXPECT_EQ(raised.count(), 1);
    ASSERT_EQ(log.count(), 1);
    // The size logged is the range asked for, in hex: 0x12345 bytes and the overhead, rounded up
    // to 64 KB granules, are 0x20000.
    EXPECT_STREQ(log.line(0), "out of virtual memory: alloc size 00020000");
    EXPECT_EQ(heap.stats().usedBlocks, 1u);
    EXPECT_NE(MspaceAlloc(heap, 100), nullptr);  // the heap still serves what it has
}

TEST(MspaceRegions, DestroyedHeapsReturnTheirRangeToTheRegion) {
    const size_t granule = platform::AllocationGranule();
    HeapRegion region;
    ASSERT_TRUE(ReserveHeapRegion(&region, 0, 8 * granule));
    auto base = reinterpret_cast<char*>(region.base);
    auto inRegion = [&](Mspace* h) {
        auto* p = reinterpret_cast<char*>(h);
        return p >= base && p < base + region.size;
    };

    Mspace* a = CreateMspace(&region, 3 * granule, false);
    Mspace* b = CreateMspace(&region, 4 * granule, true);
    // a and b take seven of the eight granules, so the one left is too small for two.
    Mspace* c = CreateMspace(&region, 2 * granule, false);  // no room left: fresh space
    EXPECT_EQ(reinterpret_cast<char*>(a), base + 32);
    EXPECT_EQ(reinterpret_cast<char*>(b), base + 3 * granule + 32);
    EXPECT_FALSE(inRegion(c));

    // A heap grows within its range before anything else.
    void* big = MspaceAlloc(a, granule);
    EXPECT_TRUE(inRegion(reinterpret_cast<Mspace*>(big)));

    // The result is the size of the whole range, including the part the heap never grew into.
    EXPECT_EQ(DestroyMspace(a), 3 * granule);
    platform::RegionInfo info;
    ASSERT_TRUE(platform::QueryAddress(region.base, &info));
    // The pages are given back but the addresses stay with the region, ready for the next heap.
    EXPECT_EQ(info.state, platform::RegionState::Reserved);
    Mspace* again = CreateMspace(&region, 3 * granule, false);
    // The three granules freed at the front fit exactly, so the new heap lands on the old address.
    // The last granule of the region then goes to small.
    EXPECT_EQ(again, a);
    Mspace* small = CreateMspace(&region, granule, false);
    EXPECT_EQ(reinterpret_cast<char*>(small), base + 7 * granule + 32);

    for (Mspace* h : {b, c, again, small}) DestroyMspace(h);
    // With its heaps destroyed the region has no range in use, which must hold before it is
    // released.
    EXPECT_EQ(region.usedRanges, nullptr);
    ReleaseHeapRegion(&region);
}

// A capacity too large to reserve fails without touching the heaps already
// in the region, also when rounding it up to a granule would wrap.
TEST(MspaceRegions, CapacitiesPastTheLimitFail) {
    const size_t granule = platform::AllocationGranule();
    HeapRegion region;
    ASSERT_TRUE(ReserveHeapRegion(&region, 0, 4 * granule));
    Mspace* heap = CreateMspace(&region, granule, false);
    ASSERT_NE(heap, nullptr);
    void* block = MspaceAlloc(heap, 1000);
    memset(block, 0x42, 1000);
    const uint32_t number = MspaceHeapNumber(heap);
    RaiseCounter raised;
    // Rounding up adds granule - 1. ~0 - granule + 2 is the smallest capacity for which that
    // wraps, giving 0; unchecked, it would look like a request for no space at all.
    for (size_t capacity : {~size_t{0}, kMaxRequest - platform::PageSize(),
                            ~size_t{0} - granule + 2, ~size_t{0} - granule / 2}) {
        // Tried with and without a region, since a full region falls back to fresh space and both
        // paths must refuse.
        for (HeapRegion* from : {&region, static_cast<HeapRegion*>(nullptr)}) {
            Mspace* made = CreateMspace(from, capacity, false);
            EXPECT_EQ(made, nullptr) << capacity;
            if (made != nullptr && made != heap) DestroyMspace(made);
        }
    }
    // A failed creation is reported by null alone, not as a heap error.
    EXPECT_EQ(raised.count(), 0);
    EXPECT_EQ(MspaceHeapNumber(heap), number);
    EXPECT_TRUE(AllBytesAre(block, 1000, 0x42));
    HeapStats s;
    MspaceStats(&s, heap);
    EXPECT_EQ(s.usedBlocks, 2u);
    ASSERT_NE(region.usedRanges, nullptr);
    // The range of the first heap is still the single entry, so the failed attempts left none
    // behind.
    EXPECT_EQ(region.usedRanges->nextUsed, nullptr);
    MemFree(block);
    DestroyMspace(heap);
    ReleaseHeapRegion(&region);
}

TEST(MspaceRegions, FindFreeAddressRangeSkipsUsedAreas) {
    const size_t granule = platform::AllocationGranule();
    const size_t span = 20 * granule;
    char* block = static_cast<char*>(platform::ReserveAddressRange(nullptr, span));
    ASSERT_NE(block, nullptr);
    // The system's choice is only page-aligned; work from a 64 KB boundary.
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block) + granule - 1) &
                                          ~uintptr_t{granule - 1});
    // Leave a one-granule hole and ask for two granules from inside it.
    ASSERT_TRUE(platform::ReleaseAddressRange(start + 4 * granule, granule));
    const uintptr_t hole = reinterpret_cast<uintptr_t>(start + 4 * granule);
    // The hole has one granule and two are wanted, so the search has to pass the rest of the
    // reservation and ends behind it.
    const uintptr_t found = FindFreeAddressRange(hole, 2 * granule);
    EXPECT_GE(found, reinterpret_cast<uintptr_t>(block + span));
    EXPECT_EQ(found % (64 * 1024), 0u);
    EXPECT_EQ(FindFreeAddressRange(hole, granule), hole);
    // From inside an area, the search starts at its next free area.
    EXPECT_EQ(FindFreeAddressRange(reinterpret_cast<uintptr_t>(start), granule), hole);
    platform::ReleaseAddressRange(block, span);
}

TEST(MspaceRegions, FindFreeAddressRangeStartsAtTheAddressAskedFrom) {
    const size_t granule = platform::AllocationGranule();
    const size_t span = 20 * granule;
    char* block = static_cast<char*>(platform::ReserveAddressRange(nullptr, span));
    ASSERT_NE(block, nullptr);
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block) + granule - 1) &
                                          ~uintptr_t{granule - 1});
    // A four-granule hole; a search from inside it never answers below its
    // start address.
    ASSERT_TRUE(platform::ReleaseAddressRange(start + 4 * granule, 4 * granule));
    const uintptr_t hole = reinterpret_cast<uintptr_t>(start + 4 * granule);
    struct Case {
        uintptr_t from;
        size_t size;
        uintptr_t expected;  // 0: past the reservation
    };
    // The hole spans four granules. From its second one three are left, so a request for three
    // fits exactly, while from its third one the same request does not. A start one byte past a
    // granule is rounded up to the next.
    const Case cases[] = {
        {hole + granule, granule, hole + granule},
        {hole + granule, 3 * granule, hole + granule},
        {hole + granule + 1, granule, hole + 2 * granule},
        {hole + 3 * granule, granule, hole + 3 * granule},
        {hole + 2 * granule, 3 * granule, 0},
    };
    for (const Case& c : cases) {
        const uintptr_t found = FindFreeAddressRange(c.from, c.size);
        EXPECT_GE(found, c.from) << std::hex << c.from - hole << " " << c.size;
        if (c.expected != 0)
            EXPECT_EQ(found, c.expected) << std::hex << c.from - hole << " " << c.size;
        else
            EXPECT_GE(found, reinterpret_cast<uintptr_t>(block + span))
                << std::hex << c.from - hole;
    }
    platform::ReleaseAddressRange(block, span);
}

// Random allocations, resizes and frees checked against a model of what
// every block must hold.
namespace {

// What a live block must look like: the first size bytes at p hold fill. The rest of the usable
// size is not checked.
struct ModelBlock {
    uint8_t* p;
    size_t size;
    uint8_t fill;
};

// Passes blocks between threads so that they are freed by another thread than the one that held
// them. The mutex also makes the bytes written before Put visible after Take. Take hands out the
// newest block, or returns false and leaves the target alone when there is none.
class BlockExchange {
public:
    void Put(const ModelBlock& b) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(b);
    }
    bool Take(ModelBlock* b) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.empty()) return false;
        *b = blocks_.back();
        blocks_.pop_back();
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<ModelBlock> blocks_;
};

// 70 of 100 sizes are 0 to 256, around the limit of 224 for small requests; 27 are 257 to 4256 and
// 3 are 4096 to 204095, which make the heap grow.
size_t RandomSize(std::mt19937& rng) {
    const uint32_t kind = rng() % 100;
    if (kind < 70) return rng() % 257;
    if (kind < 97) return 257 + rng() % 4000;
    return 4096 + rng() % 200000;
}

bool Holds(const ModelBlock& b) {
    return AllBytesAre(b.p, b.size, b.fill);
}

// Compares exact counts, so no other thread may use the heap meanwhile. The heap record adds one
// block and its own bytes to those of the model.
void ExpectStatsMatch(Mspace* heap, const std::vector<ModelBlock>& live) {
    HeapStats s;
    MspaceStats(&s, heap);
    size_t bytes = MemBlockSize(heap);
    for (const ModelBlock& b : live) bytes += MemBlockSize(b.p);
    EXPECT_EQ(s.usedBlocks, live.size() + 1);
    EXPECT_EQ(s.usedBytes, bytes);
    EXPECT_LE(s.usedBytes + s.freeBytes, s.footprint);
    EXPECT_LE(s.footprint, s.maxFootprint);
}

// Runs until the deadline; returns the blocks still held. Stops at the
// first broken block so that one fault does not flood the output.
std::vector<ModelBlock> RunModel(Mspace* heap, uint32_t seed, int64_t deadline,
                                 BlockExchange* exchange, bool checkStats) {
    std::mt19937 rng(seed);
    std::vector<ModelBlock> live;
    // Runs at least 2000 steps even if the deadline has already passed, so a slow machine still
    // tests something.
    for (int step = 0; platform::QueryPerformanceCounter() < deadline || step < 2000; ++step) {
        const uint32_t op = rng() % 100;
        const size_t index = live.empty() ? 0 : rng() % live.size();
        // An empty model always allocates, so the index of 0 is never used on an empty vector.
        // With 400 blocks live, these operations fall through to the resize below.
        if (live.empty() || (op < 40 && live.size() < 400)) {
            const size_t n = RandomSize(rng);
            const uint32_t how = rng() % 10;
            void* p;
            uint8_t expected = kFillByte;
            size_t filled = n;
            if (how < 7) {
                p = MspaceAlloc(heap, n);
                filled = MemBlockSize(p);
            } else if (how < 9) {
                p = MspaceCalloc(heap, n, 1);
                expected = 0;
                filled = MemBlockSize(p);
            } else {
                const size_t alignment = size_t{32} << (rng() % 8);
                p = MspaceAllocAligned(heap, alignment, n);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
            }
            EXPECT_NE(p, nullptr);
            if (p == nullptr) break;
            EXPECT_EQ(MemOwner(p), heap);
            EXPECT_GE(MemBlockSize(p), n);
            // Plain and zeroed blocks are checked over their whole usable size, aligned ones over
            // the requested bytes.
            EXPECT_TRUE(AllBytesAre(p, filled, expected));
            ModelBlock b{static_cast<uint8_t*>(p), n, uint8_t(rng())};
            memset(b.p, b.fill, n);
            live.push_back(b);
        } else if (op < 60) {
            ModelBlock& b = live[index];
            // The + 1 rules out 0, for which a resize would free the block and return null.
            const size_t n = RandomSize(rng) + 1;
            auto* p = static_cast<uint8_t*>(MemRealloc(b.p, n));
            EXPECT_NE(p, nullptr);
            if (p == nullptr) break;
            // A move or a resize in place must keep the common part: 300 bytes resized to 100 keep
            // 100, and 100 resized to 300 keep 100.
            EXPECT_TRUE(AllBytesAre(p, std::min(b.size, n), b.fill));
            EXPECT_GE(MemBlockSize(p), n);
            b.p = p;
            b.size = n;
            memset(p, b.fill, n);
        } else if (op < 68) {
            ModelBlock& b = live[index];
            const size_t before = MemBlockSize(b.p);
            const size_t usable = MemResizeInPlace(b.p, b.size + RandomSize(rng));
            EXPECT_GE(usable, before);
            EXPECT_EQ(MemBlockSize(b.p), usable);
            // The model takes over all usable bytes, so later checks cover the grown part too.
            // usable is at least the old usable size, so the length cannot be negative.
            memset(b.p + b.size, b.fill, usable - b.size);
            b.size = usable;
        } else {
            const ModelBlock b = live[index];
            // Fills the gap with the last entry instead of shifting the rest; the order of the
            // model does not matter. b is a copy, so it stays valid.
            live[index] = live.back();
            live.pop_back();
            const bool held = Holds(b);
            EXPECT_TRUE(held);
            if (!held) break;
            // Of the 32 operations in 100 that end here, 12 pass the block on when there is an
            // exchange; the rest free it at once.
            if (exchange != nullptr && op < 80)
                exchange->Put(b);
            else
                MemFree(b.p);
        }
        ModelBlock other;
        // Now and then frees a block that may come from another thread, after checking that its
        // bytes survived the trip.
        if (exchange != nullptr && rng() % 4 == 0 && exchange->Take(&other)) {
            EXPECT_TRUE(Holds(other));
            EXPECT_EQ(MemOwner(other.p), heap);
            MemFree(other.p);
        }
        if (checkStats && step % 500 == 0) ExpectStatsMatch(heap, live);
        // The failure flag belongs to the whole test, so one thread's failure also stops the
        // others at their next step.
        if (::testing::Test::HasFailure()) break;
    }
    return live;
}

int64_t DeadlineAfterMs(int64_t ms) {
    // Multiplies before dividing to keep precision: at 10,000,000 ticks a second, 400 ms are
    // 4,000,000 ticks.
    return platform::QueryPerformanceCounter() + ms * platform::QueryPerformanceFrequency() / 1000;
}

}  // namespace

TEST(MspaceModel, RandomRunOnOneThread) {
    // Made without a lock, which is enough because one thread does all the work.
    TestHeap heap(0, false);
    std::vector<ModelBlock> live = RunModel(heap, 12345, DeadlineAfterMs(400), nullptr, true);
    ExpectStatsMatch(heap, live);
    for (const ModelBlock& b : live) {
        EXPECT_TRUE(Holds(b));
        MemFree(b.p);
    }
    ExpectStatsMatch(heap, {});
    // What is left besides the first segment and the top's is given back.
    MspaceTrim(heap, 0);
    EXPECT_LE(heap.stats().segments, 2u);
}

TEST(MspaceModel, RandomRunOnSeveralThreadsSharingALockedHeap) {
    TestHeap heap(0, true);
    constexpr int kThreads = 4;
    BlockExchange exchange;
    // Sized before the threads start, so each writes its own element and the vector never moves.
    std::vector<std::vector<ModelBlock>> kept(kThreads);
    std::vector<std::thread> threads;
    const int64_t deadline = DeadlineAfterMs(800);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Statistics are not compared during the run, since the other threads change the heap
            // all the time.
            kept[size_t(i)] = RunModel(heap, 1000u + uint32_t(i), deadline, &exchange, false);
        });
    }
    for (auto& t : threads) t.join();

    ModelBlock b;
    while (exchange.Take(&b)) kept[0].push_back(b);
    std::vector<ModelBlock> all;
    // Collects what the threads still held and what was left in the exchange; together these must
    // be all the blocks the heap counts.
    for (auto& blocks : kept) all.insert(all.end(), blocks.begin(), blocks.end());
    ExpectStatsMatch(heap, all);
    for (const ModelBlock& block : all) {
        EXPECT_TRUE(Holds(block));
        MemFree(block.p);
    }
    ExpectStatsMatch(heap, {});
    const size_t before = heap.stats().footprint;
    MspaceTrim(heap, 0);
    EXPECT_LE(heap.stats().footprint, before);
    EXPECT_LE(heap.stats().segments, 2u);
    // A large request after the trim shows that the heap can still grow.
    void* p = MspaceAlloc(heap, 100000);
    EXPECT_NE(p, nullptr);
    MemFree(p);
}

// Threads run the model on one locked heap with their caches on while
// another takes statistics, dumps and trims, which drain every thread's
// cached blocks of the heap under their feet.
TEST(MspaceModel, RandomRunWithCachesDrainedMeanwhile) {
    TestHeap heap(0, true);
    heap_test::QuietDebugOutput quiet;
    constexpr int kThreads = 4;
    BlockExchange exchange;
    std::vector<std::vector<ModelBlock>> kept(kThreads);
    std::vector<std::thread> threads;
    const int64_t deadline = DeadlineAfterMs(600);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            kept[size_t(i)] = RunModel(heap, 2000u + uint32_t(i), deadline, &exchange, false);
        });
    }
    std::thread drainer([&] {
        for (int round = 0; platform::QueryPerformanceCounter() < deadline; ++round) {
            HeapStats s;
            MspaceStats(&s, heap);
            // While the threads run just this bound can be checked; exact counts have to wait
            // until they have ended.
            EXPECT_LE(s.usedBytes + s.freeBytes, s.footprint);
            // Every eighth round dumps and every sixteenth also trims, so the three ways of
            // draining the caches mix.
            if (round % 8 == 0) MspaceDump(heap);
            if (round % 16 == 0) MspaceTrim(heap, 0);
        }
    });
    for (auto& t : threads) t.join();
    drainer.join();

    ModelBlock b;
    while (exchange.Take(&b)) kept[0].push_back(b);
    std::vector<ModelBlock> all;
    for (auto& blocks : kept) all.insert(all.end(), blocks.begin(), blocks.end());
    // With the threads joined, a block lost or counted twice while the caches were drained would
    // show up here.
    ExpectStatsMatch(heap, all);
    for (const ModelBlock& block : all) {
        EXPECT_TRUE(Holds(block));
        MemFree(block.p);
    }
    ExpectStatsMatch(heap, {});
}
