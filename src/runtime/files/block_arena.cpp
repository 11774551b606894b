/*
 * Hands out bytes from the end of a chain of blocks and reads them back in order. Alloc serves a
 * request from the last block, tracked by room_ and write_, and otherwise widens that block or
 * links a new one through NewBlock. Reserve is an Alloc whose counts are taken back, so a caller
 * can fill the space first and then commit the real size with Alloc. CopyTo and WriteTo rely on
 * each block's used alone.
 */
#include "runtime/files/block_arena.h"

#include "runtime/base/mspace.h"
#include "runtime/files/data_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace runtime {

namespace {

// Larger requests cannot be met and would overflow the size sums.
constexpr size_t kMaxArenaRequest = std::numeric_limits<size_t>::max() / 4;

}  // namespace

BlockArena::Block* BlockArena::NewBlock(size_t n) {
    const size_t size = std::max(n + kBlockHeaderSize, kBlockSize);
    void* memory = heap_ ? MspaceAlloc(heap_, size) : MemResize(nullptr, size);
    Block* block = static_cast<Block*>(memory);
    if (!block) return nullptr;
    block->next = nullptr;
    block->used = 0;
    return block;
}

void* BlockArena::Alloc(size_t n) {
    // Keeps n plus the header from wrapping in the sums below.
    if (n > kMaxArenaRequest) return nullptr;
    if (!first_) {
        Block* block = NewBlock(n);
        if (!block) return nullptr;
        first_ = last_ = block;
        firstCapacity_ = std::max(n + kBlockHeaderSize, kBlockSize) - kBlockHeaderSize;
        room_ = firstCapacity_;
        write_ = block->Data();
        blockCount_ = 1;
    }
    if (room_ < n) {
        const size_t used = kBlockHeaderSize + last_->used;
        // Asks for a whole further block even when n is small, so that a run of small requests
        // does not resize each time.
        const size_t usable = MemResizeInPlace(last_, used + (n < kBlockSize ? kBlockSize : n));
        if (usable >= used && usable - used >= n) {
            room_ = usable - used;
            if (last_ == first_) firstCapacity_ = usable - kBlockHeaderSize;
        } else {
            // The tail of the old block is given up; its used count keeps readers out of it.
            Block* block = NewBlock(n);
            if (!block) return nullptr;
            last_->next = block;
            last_ = block;
            // With a 16-byte header, n = 100 leaves 4080 bytes of room and n = 5000 exactly 5000.
            room_ = std::max(n + kBlockHeaderSize, kBlockSize) - kBlockHeaderSize;
            write_ = block->Data();
            ++blockCount_;
        }
    }
    room_ -= n;
    void* result = write_;
    write_ += n;
    total_ += n;
    last_->used += n;
    return result;
}

void* BlockArena::Reserve(size_t n) {
    void* result = Alloc(n);
    if (!result) return nullptr;
    // Alloc places all n bytes in one block, so undoing the last block's counts is enough. A block
    // linked for the request stays, with used 0.
    room_ += n;
    write_ -= n;
    total_ -= n;
    last_->used -= n;
    return result;
}

void BlockArena::Reset() {
    for (Block* block = first_; block;) {
        Block* next = block->next;
        MemFree(block);
        block = next;
    }
    first_ = last_ = nullptr;
    firstCapacity_ = 0;
    room_ = 0;
    write_ = nullptr;
    total_ = 0;
    blockCount_ = 0;
}

void BlockArena::Rewind() {
    if (!first_) return;
    for (Block* block = first_->next; block;) {
        Block* next = block->next;
        MemFree(block);
        block = next;
    }
    first_->next = nullptr;
    first_->used = 0;
    last_ = first_;
    // The first block may have grown in place, so its recorded capacity is restored, not the
    // standard size.
    room_ = firstCapacity_;
    write_ = first_->Data();
    total_ = 0;
    blockCount_ = 1;
}

void BlockArena::CopyTo(void* destination) const {
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (const Block* block = first_; block; block = block->next) {
        if (block->used == 0) continue;
        std::memcpy(out, block->Data(), block->used);
        out += block->used;
    }
}

bool BlockArena::WriteTo(DataStream& stream) const {
    for (const Block* block = first_; block; block = block->next) {
        if (block->used == 0) continue;
        const int64_t count = static_cast<int64_t>(block->used);
        if (stream.Write(block->Data(), count) != static_cast<uint64_t>(count)) return false;
    }
    return true;
}

}  // namespace runtime
