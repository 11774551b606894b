#include "runtime/files/block_arena.h"

#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"
#include "runtime/files/memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace runtime;

namespace {

constexpr size_t kBlockRoom = BlockArena::kBlockSize - BlockArena::kBlockHeaderSize;

// Arenas on a private heap, so that whether the last block can grow into the
// heap's top is under the test's control: with pinning on, a small block is
// taken from the heap after every append, so no arena block can grow and
// full blocks are always followed by new ones.
class BlockArenaTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(heap_, nullptr); }
    void TearDown() override { DestroyMspace(heap_); }

    // Appends n bytes of a pattern that differs per call, to the arena and to
    // expected_, the plain copy of what it should hold.
    uint8_t* Append(BlockArena& arena, size_t n) {
        auto* p = static_cast<uint8_t*>(arena.Alloc(n));
        EXPECT_NE(p, nullptr);
        if (!p) return nullptr;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t byte = static_cast<uint8_t>(expected_.size() * 31 + i * 7 + n);
            p[i] = byte;
            expected_.push_back(byte);
        }
        if (pin_) {
            EXPECT_NE(MspaceAlloc(heap_, 16), nullptr);
        }
        return p;
    }

    static std::vector<uint8_t> Contents(const BlockArena& arena) {
        std::vector<uint8_t> out(arena.Size() + 1, 0xEE);
        arena.CopyTo(out.data());
        EXPECT_EQ(out.back(), 0xEE) << "copied past the size";
        out.pop_back();
        return out;
    }

    static size_t UsedInBlocks(const BlockArena& arena) {
        size_t used = 0;
        for (const BlockArena::Block* b = arena.FirstBlock(); b; b = b->next) used += b->used;
        return used;
    }

    Mspace* heap_ = CreateMspace(nullptr, size_t{4} << 20, false);
    bool pin_ = true;
    std::vector<uint8_t> expected_;
};

}  // namespace

TEST_F(BlockArenaTest, OneLargeRequestMakesOneBlockOfItsSize) {
    BlockArena arena(heap_);
    ASSERT_NE(arena.Alloc(10000), nullptr);
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(arena.FirstCapacity(), 10000u);
    EXPECT_GE(MemBlockSize(arena.FirstBlock()), 10000u + BlockArena::kBlockHeaderSize);
    EXPECT_EQ(arena.Size(), 10000u);

    BlockArena small(heap_);
    ASSERT_NE(small.Alloc(0), nullptr);
    EXPECT_EQ(small.FirstCapacity(), kBlockRoom);
    EXPECT_EQ(small.Size(), 0u);
}

TEST_F(BlockArenaTest, ManySmallAppendsReadBackInOrderWithoutMoving) {
    BlockArena arena(heap_);
    std::vector<const uint8_t*> starts;
    for (size_t i = 0; i < 2000; ++i) starts.push_back(Append(arena, 1 + (i * 37) % 97));
    // A request larger than a block in the middle, then small ones again.
    Append(arena, 9000);
    for (size_t i = 0; i < 50; ++i) Append(arena, 1 + i);

    EXPECT_GT(arena.BlockCount(), 10);
    EXPECT_EQ(arena.Size(), expected_.size());
    EXPECT_EQ(UsedInBlocks(arena), expected_.size());
    EXPECT_EQ(Contents(arena), expected_);
    size_t offset = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        ASSERT_EQ(*starts[i], expected_[offset]) << i;
        offset += 1 + (i * 37) % 97;
    }
}

TEST_F(BlockArenaTest, ReserveShowsWhereTheNextAllocGoesWithoutCounting) {
    BlockArena arena(heap_);
    Append(arena, 100);
    void* reserved = arena.Reserve(50);
    EXPECT_EQ(arena.Size(), 100u);
    EXPECT_EQ(arena.Alloc(30), reserved);

    // A reservation that does not fit links the next block at once; the
    // following Alloc fills it and the block is counted once.
    void* big = arena.Reserve(kBlockRoom);
    EXPECT_EQ(arena.BlockCount(), 2);
    EXPECT_EQ(arena.Size(), 130u);
    EXPECT_EQ(arena.Alloc(kBlockRoom), big);
    EXPECT_EQ(arena.BlockCount(), 2);
    EXPECT_EQ(arena.Size(), 130u + kBlockRoom);
    EXPECT_EQ(UsedInBlocks(arena), arena.Size());
}

TEST_F(BlockArenaTest, RewindKeepsTheFirstBlockAndResetFreesAll) {
    BlockArena arena(heap_);
    arena.Rewind();  // nothing to keep yet
    EXPECT_EQ(arena.BlockCount(), 0);

    void* first = Append(arena, 10);
    for (int i = 0; i < 100; ++i) Append(arena, 200);
    ASSERT_GT(arena.BlockCount(), 1);
    const size_t capacity = arena.FirstCapacity();

    arena.Rewind();
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(arena.Size(), 0u);
    EXPECT_EQ(arena.FirstCapacity(), capacity);
    EXPECT_EQ(arena.FirstBlock()->next, nullptr);
    expected_.clear();
    EXPECT_EQ(Append(arena, 5), first);
    Append(arena, 3000);
    EXPECT_EQ(Contents(arena), expected_);

    arena.Reset();
    EXPECT_EQ(arena.BlockCount(), 0);
    EXPECT_EQ(arena.Size(), 0u);
    EXPECT_EQ(arena.FirstBlock(), nullptr);
    EXPECT_EQ(arena.Heap(), heap_);
    expected_.clear();
    Append(arena, 64);
    EXPECT_EQ(MemOwner(arena.FirstBlock()), heap_);
    EXPECT_EQ(Contents(arena), expected_);
}

TEST_F(BlockArenaTest, FullBlockGrowsInPlaceUntilSomethingFollowsIt) {
    pin_ = false;
    BlockArena arena(heap_);
    Append(arena, kBlockRoom);
    const BlockArena::Block* first = arena.FirstBlock();

    // The block lies against the heap's top: it grows instead of linking.
    Append(arena, 100);
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(arena.FirstBlock(), first);
    EXPECT_GE(arena.FirstCapacity(), kBlockRoom + BlockArena::kBlockSize);
    Append(arena, 20000);  // a request larger than a block grows by itself
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_GE(arena.FirstCapacity(), kBlockRoom + 100 + 20000);

    // Once another block sits behind it, the arena links a new block.
    void* blocker = MspaceAlloc(heap_, 64);
    ASSERT_NE(blocker, nullptr);
    Append(arena, arena.FirstCapacity() - arena.Size());
    Append(arena, 1);
    EXPECT_EQ(arena.BlockCount(), 2);
    EXPECT_EQ(Contents(arena), expected_);

    // Rewind keeps the grown capacity of the first block.
    const size_t capacity = arena.FirstCapacity();
    arena.Rewind();
    EXPECT_EQ(arena.FirstCapacity(), capacity);
    Append(arena, capacity);
    EXPECT_EQ(arena.BlockCount(), 1);
    MemFree(blocker);
}

TEST_F(BlockArenaTest, WithoutAHeapBlocksComeFromTheCurrentHeap) {
    BlockArena arena;
    EXPECT_EQ(arena.Heap(), nullptr);
    ASSERT_NE(arena.Alloc(10), nullptr);
    EXPECT_EQ(MemOwner(arena.FirstBlock()), CurrentHeap());
}

TEST_F(BlockArenaTest, WriteToSendsEveryBlockInOrder) {
    BlockArena arena(heap_);
    for (size_t i = 0; i < 300; ++i) Append(arena, 1 + i % 50);
    ASSERT_GT(arena.BlockCount(), 1);

    MemoryStream stream;
    EXPECT_TRUE(arena.WriteTo(stream));
    ASSERT_EQ(stream.Size(), expected_.size());
    EXPECT_EQ(std::memcmp(stream.data, expected_.data(), expected_.size()), 0);

    // A stream that takes fewer bytes than given is reported.
    std::vector<uint8_t> small(expected_.size() / 2);
    MemoryStream fixed(small.data(), small.size());
    EXPECT_FALSE(arena.WriteTo(fixed));

    BlockArena empty(heap_);
    MemoryStream untouched;
    EXPECT_TRUE(empty.WriteTo(untouched));
    EXPECT_EQ(untouched.Size(), 0u);
}

TEST_F(BlockArenaTest, ImpossibleRequestFailsAndChangesNothing) {
    BlockArena arena(heap_);
    EXPECT_EQ(arena.Alloc(std::numeric_limits<size_t>::max()), nullptr);
    EXPECT_EQ(arena.BlockCount(), 0);
    Append(arena, 10);
    EXPECT_EQ(arena.Alloc(std::numeric_limits<size_t>::max() - 8), nullptr);
    EXPECT_EQ(arena.Reserve(std::numeric_limits<size_t>::max()), nullptr);
    EXPECT_EQ(arena.BlockCount(), 1);
    EXPECT_EQ(Contents(arena), expected_);
}

// Random appends (small, block-sized and larger), reservations, rewinds and
// resets, with the heap's top sometimes free and sometimes taken: the
// arena's bytes must equal the model, and bytes once appended never move.
TEST_F(BlockArenaTest, RandomUseAgreesWithAByteVectorAndNothingMoves) {
    std::mt19937 random(8);
    BlockArena arena(heap_);
    struct Piece {
        const uint8_t* at;
        size_t offset;
        size_t size;
    };
    std::vector<Piece> pieces;
    for (int step = 0; step < 2000; ++step) {
        pin_ = random() % 2 == 0;
        const uint32_t kind = random() % 10;
        if (kind < 6) {
            const size_t n = kind == 0 ? 0 : kind == 1 ? random() % 9000 : random() % 300;
            const size_t offset = expected_.size();
            const uint8_t* p = Append(arena, n);
            ASSERT_TRUE(n == 0 || p != nullptr);
            pieces.push_back({p, offset, n});
        } else if (kind < 8) {
            const size_t n = random() % 6000;
            void* reserved = arena.Reserve(n);
            ASSERT_NE(reserved, nullptr);
            const size_t m = n == 0 ? 0 : random() % n;
            const size_t offset = expected_.size();
            ASSERT_EQ(Append(arena, m), reserved);
            pieces.push_back({static_cast<uint8_t*>(reserved), offset, m});
        } else if (random() % 10 == 0) {
            if (kind == 8) {
                arena.Rewind();
            } else {
                arena.Reset();
            }
            expected_.clear();
            pieces.clear();
        }
        ASSERT_EQ(arena.Size(), expected_.size());
        ASSERT_EQ(UsedInBlocks(arena), arena.Size());
        ASSERT_EQ(Contents(arena), expected_) << "step " << step;
        for (const Piece& piece : pieces) {
            ASSERT_EQ(std::memcmp(piece.at, expected_.data() + piece.offset, piece.size), 0)
                << "step " << step;
        }
    }
}
