#include "runtime/block_arena.h"

#include "runtime/memory_stream.h"
#include "runtime/mspace.h"
#include "runtime/thread_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

// Appends n bytes of a pattern that differs per call, to the arena and to a
// plain copy of what the arena should hold.
void Append(BlockArena& arena, std::vector<uint8_t>& expected, size_t n) {
    auto* p = static_cast<uint8_t*>(arena.Alloc(n));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t byte = static_cast<uint8_t>(expected.size() * 31 + i * 7 + n);
        p[i] = byte;
        expected.push_back(byte);
    }
}

std::vector<uint8_t> Contents(const BlockArena& arena) {
    std::vector<uint8_t> out(arena.Size() + 1, 0xEE);
    arena.CopyTo(out.data());
    EXPECT_EQ(out.back(), 0xEE) << "copied past the size";
    out.pop_back();
    return out;
}

size_t UsedInBlocks(const BlockArena& arena) {
    size_t used = 0;
    for (const BlockArena::Block* b = arena.FirstBlock(); b; b = b->next) used += b->used;
    return used;
}

}  // namespace

TEST(BlockArena, OneLargeRequestMakesOneBlockOfItsSize) {
    BlockArena arena;
    ASSERT_NE(arena.Alloc(10000), nullptr);
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(arena.FirstCapacity(), 10000u);
    EXPECT_EQ(arena.Size(), 10000u);

    BlockArena small;
    ASSERT_NE(small.Alloc(0), nullptr);
    EXPECT_EQ(small.FirstCapacity(), BlockArena::kBlockSize - BlockArena::kBlockHeaderSize);
    EXPECT_EQ(small.Size(), 0u);
}

TEST(BlockArena, ManySmallAppendsReadBackInOrder) {
    BlockArena arena;
    std::vector<uint8_t> expected;
    std::vector<const uint8_t*> starts;
    for (size_t i = 0; i < 2000; ++i) {
        const size_t n = 1 + (i * 37) % 97;
        starts.push_back(static_cast<const uint8_t*>(arena.Reserve(n)));
        Append(arena, expected, n);
    }
    // A request larger than a block in the middle, then small ones again.
    Append(arena, expected, 9000);
    for (size_t i = 0; i < 50; ++i) Append(arena, expected, 1 + i);

    EXPECT_GT(arena.BlockCount(), 10);
    EXPECT_EQ(arena.Size(), expected.size());
    EXPECT_EQ(UsedInBlocks(arena), expected.size());
    EXPECT_EQ(Contents(arena), expected);
    // Nothing moved: the bytes still lie where Alloc put them.
    size_t offset = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        ASSERT_EQ(*starts[i], expected[offset]) << i;
        offset += 1 + (i * 37) % 97;
    }
}

TEST(BlockArena, ReserveShowsWhereTheNextAllocGoesWithoutCounting) {
    BlockArena arena;
    std::vector<uint8_t> expected;
    Append(arena, expected, 100);
    void* reserved = arena.Reserve(50);
    EXPECT_EQ(arena.Size(), 100u);
    EXPECT_EQ(arena.Alloc(30), reserved);

    // A reservation that does not fit links the next block at once; the
    // following Alloc fills it and the block is counted once.
    const size_t room = BlockArena::kBlockSize - BlockArena::kBlockHeaderSize;
    Append(arena, expected, 0);
    const int32_t blocks = arena.BlockCount();
    void* big = arena.Reserve(room);
    EXPECT_EQ(arena.Size(), 130u);
    EXPECT_EQ(arena.Alloc(room), big);
    EXPECT_LE(arena.BlockCount(), blocks + 1);
    EXPECT_EQ(arena.Size(), 130u + room);
    EXPECT_EQ(UsedInBlocks(arena), arena.Size());
}

TEST(BlockArena, RewindKeepsTheFirstBlockAndResetFreesAll) {
    BlockArena arena;
    EXPECT_EQ(arena.Heap(), nullptr);
    arena.Rewind();  // nothing to keep yet
    EXPECT_EQ(arena.BlockCount(), 0);

    std::vector<uint8_t> expected;
    void* first = arena.Alloc(10);
    for (int i = 0; i < 100; ++i) Append(arena, expected, 200);
    ASSERT_GT(arena.BlockCount(), 1);
    const size_t capacity = arena.FirstCapacity();

    arena.Rewind();
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(arena.Size(), 0u);
    EXPECT_EQ(arena.FirstCapacity(), capacity);
    EXPECT_EQ(arena.FirstBlock()->next, nullptr);
    EXPECT_EQ(arena.Reserve(5), first);
    expected.clear();
    Append(arena, expected, 5);
    Append(arena, expected, 3000);
    EXPECT_EQ(Contents(arena), expected);
    EXPECT_EQ(arena.Size(), 3005u);

    arena.Reset();
    EXPECT_EQ(arena.BlockCount(), 0);
    EXPECT_EQ(arena.Size(), 0u);
    EXPECT_EQ(arena.FirstBlock(), nullptr);
    expected.clear();
    Append(arena, expected, 64);
    EXPECT_EQ(Contents(arena), expected);
}

TEST(BlockArena, ImpossibleRequestFailsAndChangesNothing) {
    BlockArena arena;
    EXPECT_EQ(arena.Alloc(std::numeric_limits<size_t>::max()), nullptr);
    EXPECT_EQ(arena.BlockCount(), 0);
    std::vector<uint8_t> expected;
    Append(arena, expected, 10);
    EXPECT_EQ(arena.Alloc(std::numeric_limits<size_t>::max() - 8), nullptr);
    EXPECT_EQ(arena.Reserve(std::numeric_limits<size_t>::max()), nullptr);
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(Contents(arena), expected);
}

// A private heap, so that where blocks come from and whether the last one
// can grow into the heap's top is under the test's control.
class BlockArenaHeapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(heap_, nullptr); }
    void TearDown() override { DestroyMspace(heap_); }

    Mspace* heap_ = CreateMspace(nullptr, 0, false);
};

TEST_F(BlockArenaHeapTest, BlocksComeFromTheArenasHeapWhichResetKeeps) {
    BlockArena arena(heap_);
    ASSERT_NE(arena.Alloc(10), nullptr);
    EXPECT_EQ(MemOwner(arena.FirstBlock()), heap_);
    arena.Reset();
    EXPECT_EQ(arena.Heap(), heap_);
    ASSERT_NE(arena.Alloc(10), nullptr);
    EXPECT_EQ(MemOwner(arena.FirstBlock()), heap_);
    arena.Reset();

    BlockArena current;
    ASSERT_NE(current.Alloc(10), nullptr);
    EXPECT_EQ(MemOwner(current.FirstBlock()), CurrentHeap());
}

TEST_F(BlockArenaHeapTest, FullBlockGrowsInPlaceUntilSomethingFollowsIt) {
    BlockArena arena(heap_);
    std::vector<uint8_t> expected;
    const size_t room = BlockArena::kBlockSize - BlockArena::kBlockHeaderSize;
    Append(arena, expected, room);
    const BlockArena::Block* first = arena.FirstBlock();

    // The block lies against the heap's top: it grows instead of linking.
    Append(arena, expected, 100);
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(arena.FirstBlock(), first);
    EXPECT_GE(arena.FirstCapacity(), room + BlockArena::kBlockSize);
    Append(arena, expected, 20000);  // a request larger than a block grows by itself
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_GE(arena.FirstCapacity(), room + 100 + 20000);

    // Once another block sits behind it, the arena links a new block.
    void* blocker = MspaceAlloc(heap_, 64);
    ASSERT_NE(blocker, nullptr);
    Append(arena, expected, arena.FirstCapacity() - arena.Size());
    Append(arena, expected, 1);
    EXPECT_EQ(arena.BlockCount(), 2);
    EXPECT_EQ(Contents(arena), expected);

    // Rewind keeps the grown capacity of the first block.
    const size_t capacity = arena.FirstCapacity();
    arena.Rewind();
    EXPECT_EQ(arena.FirstCapacity(), capacity);
    Append(arena, expected, capacity);
    EXPECT_EQ(arena.BlockCount(), 1);
    MemFree(blocker);
}

TEST(BlockArena, WriteToSendsEveryBlockInOrder) {
    BlockArena arena;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < 300; ++i) Append(arena, expected, 1 + i % 50);
    ASSERT_GT(arena.BlockCount(), 1);

    MemoryStream stream;
    EXPECT_TRUE(arena.WriteTo(stream));
    ASSERT_EQ(stream.Size(), expected.size());
    EXPECT_EQ(std::memcmp(stream.data, expected.data(), expected.size()), 0);

    // A stream that takes fewer bytes than given is reported.
    std::vector<uint8_t> small(expected.size() / 2);
    MemoryStream fixed(small.data(), small.size());
    EXPECT_FALSE(arena.WriteTo(fixed));

    BlockArena empty;
    MemoryStream untouched;
    EXPECT_TRUE(empty.WriteTo(untouched));
    EXPECT_EQ(untouched.Size(), 0u);
}
