// Per-thread caches of freed small blocks in front of the heaps. Each thread
// that frees small blocks takes one record from a fixed table; a record has
// a few slots, each holding the cached blocks of one heap, one list per
// chunk size. Cached blocks stay in use as far as their heap knows.
//
// The owner uses its record without atomic read-modify-writes: it raises
// busy with a plain store and keeps off while the record is claimed. A
// thread that needs a heap's cached blocks back (statistics, dumps, trim,
// destruction) claims every record, makes all threads pass a memory barrier
// (platform::FlushProcessWriteBuffers), waits until no owner is busy and
// then drains the slots of that heap under the heap's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace runtime {

struct Mspace;

// Chunk sizes 48 to 256 in steps of 16: the small requests.
constexpr unsigned kCacheClasses = 14;
constexpr unsigned kCacheSlots = 4;
// Blocks kept per chunk size and heap; more are freed into the heap.
constexpr uint32_t kCacheDepth = 32;
// Larger blocks (chunks up to kMaxDeferredSize bytes) freed while a slot
// holds blocks wait with them, so that the heap still sees the frees in
// order without the slot being sent back first; at most this many a slot.
constexpr uint32_t kCacheDeferred = 8;
constexpr size_t kMaxDeferredSize = 4096;

struct HeapCacheSlot {
    std::atomic<Mspace*> heap{nullptr};  // null: free slot
    void* first[kCacheClasses] = {};     // chunks, linked through their first caller word
    uint32_t count[kCacheClasses] = {};
    void* deferred[kCacheDeferred] = {};  // larger chunks, oldest first
    uint32_t deferredCount = 0;
    uint32_t sequence = 0;  // numbers the frees, so that draining keeps their order
    // Serials of a locked heap taken ahead for this thread: [next, end).
    uint32_t serialNext = 0;
    uint32_t serialEnd = 0;
};

struct HeapCache {
    std::atomic<uint32_t> busy{0};     // the owner is working on its slots
    std::atomic<uint32_t> claimed{0};  // a flush owns the slots; the owner keeps off
    std::atomic<uint32_t> taken{0};    // the record belongs to a thread
    uint32_t nextSlot = 0;             // the slot given to another heap next
    HeapCacheSlot slots[kCacheSlots];
};

extern thread_local constinit HeapCache* t_heapCache __attribute__((tls_model("initial-exec")));
// The slot of the thread's record that it used last: the allocator's inline
// paths look there only. Kept apart from the record so that they find it
// with one load, beside the one that finds the record. One of the record's
// slots once the thread has a record of its own.
extern thread_local constinit HeapCacheSlot* t_heapCacheHint
    __attribute__((tls_model("initial-exec")));
extern std::atomic<bool> g_heapCachesOn;

// Takes a record for the calling thread. A thread that can have none (the
// table is full, the system has no process-wide barrier, the thread is
// ending) gets a record that is always claimed.
HeapCache* AttachHeapCache();

inline HeapCache* ThreadHeapCache() {
    HeapCache* c = t_heapCache;
    return c != nullptr ? c : AttachHeapCache();
}

// The owner's side: true when the slots may be used until LeaveCache.
inline bool EnterCache(HeapCache* c) {
    c->busy.store(1, std::memory_order_relaxed);
    // The flush's barrier orders this store before the load below.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (c->claimed.load(std::memory_order_acquire) == 0) return true;
    c->busy.store(0, std::memory_order_release);
    return false;
}
inline void LeaveCache(HeapCache* c) {
    c->busy.store(0, std::memory_order_release);
}

// Drains a slot into its heap (under the heap's lock); when forget is set
// the slot is freed too. A broken block names the error; the rest of the
// slot is dropped then. Defined with the heaps.
const char* DrainCacheSlot(HeapCacheSlot* slot, bool forget);

// Drains every cached block of heap (of every heap when null) on every
// thread. The caller holds no heap lock. Returns the first heap error found.
const char* FlushHeapCaches(Mspace* heap, bool forget);

// Test switch: with caches off every free goes to the heap at once. Turning
// them off drains them all.
void SetHeapCachesEnabled(bool on);

}  // namespace runtime
