// An append-only byte buffer made of linked blocks, for texts and data whose
// size is not known in advance. Bytes once appended never move: a full block
// grows in place when its heap allows, else a new block is linked after it.
// Reading out walks the blocks once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

class DataStream;
struct Mspace;

class BlockArena {
public:
    // Each block starts with this header; its bytes follow.
    struct Block {
        Block* next;
        size_t used;

        uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
        const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    };
    static constexpr size_t kBlockHeaderSize = sizeof(Block);
    // A block's size with its header, unless one request needs more.
    static constexpr size_t kBlockSize = 4096;

    // heap null: blocks come from the calling thread's current heap.
    explicit BlockArena(Mspace* heap = nullptr) : heap_(heap) {}
    ~BlockArena() { Reset(); }
    BlockArena(const BlockArena&) = delete;
    BlockArena& operator=(const BlockArena&) = delete;

    // n bytes at the end; null (and nothing changed) when no memory is left.
    void* Alloc(size_t n);
    // Where the next Alloc of at most n bytes will put them; nothing is
    // counted. Null when no memory is left.
    void* Reserve(size_t n);
    // Frees every block; the heap stays.
    void Reset();
    // Keeps only the first block, empty.
    void Rewind();
    // The used bytes of every block in order, into a buffer of at least Size() bytes.
    void CopyTo(void* destination) const;
    // The used bytes of every block in order through the stream's Write;
    // false when the stream took fewer bytes than given.
    bool WriteTo(DataStream& stream) const;

    size_t Size() const { return total_; }
    int32_t BlockCount() const { return blockCount_; }
    size_t FirstCapacity() const { return firstCapacity_; }
    const Block* FirstBlock() const { return first_; }
    Mspace* Heap() const { return heap_; }
    void SetHeap(Mspace* heap) { heap_ = heap; }

private:
    Block* NewBlock(size_t n);

    Block* first_ = nullptr;
    size_t firstCapacity_ = 0;
    Block* last_ = nullptr;
    size_t room_ = 0;  // left in the last block
    uint8_t* write_ = nullptr;
    size_t total_ = 0;
    int32_t blockCount_ = 0;
    Mspace* heap_;
};

}  // namespace runtime
