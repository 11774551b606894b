// Memory for the many small parts of one structure that is built at once and
// freed at once (a parsed table tree): blocks are cut from the arena in
// order, never freed one by one, and all go back with the arena.
//
// Every arena takes its memory in slots of one address range reserved for
// the whole process, so IsArenaMemory tells an arena block from a heap block
// with one comparison. That lets shared containers hold either: a baseArray
// keeps its items in an arena block until it first grows, then moves them to
// the heap, and a String whose text lies in an arena copies it to a counted
// buffer before it is shared or moved away (counted_string.h). Whoever owns
// an arena frees every structure built in it before the arena itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace runtime {

// The reserved range; both 0 until the first arena takes a slot. Set once,
// read from every thread.
extern std::atomic<uintptr_t> g_arenaRangeStart;
extern std::atomic<uintptr_t> g_arenaRangeSize;

inline bool IsArenaMemory(const void* p) {
    return reinterpret_cast<uintptr_t>(p) - g_arenaRangeStart.load(std::memory_order_relaxed) <
           g_arenaRangeSize.load(std::memory_order_relaxed);
}

// A part that lies in an arena and takes heap memory (a counted text, an
// array's heap block) marks the arena's slot that holds it: the structure's
// owner then knows whether its parts must be visited before the arena goes,
// or whether giving the slots back frees everything. Containers call it
// with their own address wherever they take heap memory; a part off the
// arena costs the one comparison.
void MarkArenaSlotHeapParts(uintptr_t offset);
inline void NoteHeapPart(const void* holder) {
    const uintptr_t offset =
        reinterpret_cast<uintptr_t>(holder) - g_arenaRangeStart.load(std::memory_order_relaxed);
    if (offset < g_arenaRangeSize.load(std::memory_order_relaxed)) MarkArenaSlotHeapParts(offset);
}

// Slots hold 64 MiB each (of address space; pages are committed as the
// arena fills), 256 of them in the range.
constexpr size_t kArenaSlotBytes = size_t(64) << 20;
constexpr int32_t kArenaSlots = 256;

class Arena {
public:
    Arena() = default;
    ~Arena() { ReleaseAll(); }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // bytes rounded up to a multiple of 8, 8-aligned; null when no slot can
    // take them (then the caller takes heap memory instead).
    void* Allocate(size_t bytes) {
        const size_t rounded = (bytes + 7) & ~size_t(7);
        if (rounded <= size_t(committed_ - next_)) {
            void* block = next_;
            next_ += rounded;
            return block;
        }
        return AllocateSlow(rounded);
    }
    // Grows the block handed out last, from oldBytes to newBytes, where it
    // lies; false (nothing changed) when it was not the last or its slot
    // has no room. A stack kept at an arena's end grows without copying.
    bool Extend(void* block, size_t oldBytes, size_t newBytes);
    // Gives every slot back; blocks handed out before are gone.
    void ReleaseAll();
    // Whether a part lying in one of the arena's slots took heap memory
    // since the slot was taken, or NoteHeapParts was called.
    bool HoldsHeapParts() const;
    // For parts that were built elsewhere and moved into the arena as bytes,
    // with heap memory of their own.
    void NoteHeapParts() { heapParts_ = true; }
    // Bytes handed out since the last ReleaseAll (with the rounding and the
    // slot headers).
    size_t BytesUsed() const { return used_ + size_t(next_ - slotStart_); }

private:
    void* AllocateSlow(size_t bytes);
    // Commits the current slot's pages up to bytes past next_; false when
    // the slot cannot hold them or the pages cannot be had.
    bool CommitAhead(size_t bytes);

    char* next_ = nullptr;
    char* committed_ = nullptr;
    char* slotStart_ = nullptr;
    int32_t slot_ = -1;  // the current slot; each slot's header names the one before
    size_t used_ = 0;    // of the slots before the current one
    bool heapParts_ = false;
};

}  // namespace runtime
