/*
 * Ties a thread to the heaps it allocates from. Attach points the thread's current heap at the
 * default one, can create a private heap and publishes the record in the thread-local words;
 * Detach destroys that private heap and withdraws the record. Both have to run on the same thread,
 * as they work on the caller's own words.
 */
#include "runtime/base/thread_memory.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"

namespace runtime {

thread_local constinit Mspace* t_currentHeap = nullptr;
thread_local constinit ThreadMemory* t_threadMemory = nullptr;
thread_local constinit Mspace* t_ownHeap = nullptr;

Mspace* DefaultHeap() {
    if (Mspace* shared = __atomic_load_n(&SharedHeap, __ATOMIC_ACQUIRE)) return shared;
    return EnsureStartupHeap();
}

void ThreadMemory::SetOwnHeap(Mspace* heap) {
    ownHeap_ = heap;
    if (t_threadMemory == this) t_ownHeap = heap;
}

void ThreadMemory::Attach(size_t capacity) {
    currentHeapSlot_ = &t_currentHeap;
    innermostScope_ = nullptr;
    *currentHeapSlot_ = DefaultHeap();
    capacity_ = 0;
    // The default heap stands in as own heap while capacity_ is 0; Detach goes by capacity_, so it
    // does not destroy this one.
    SetOwnHeap(*currentHeapSlot_);
    if (capacity != 0) {
        // Without room in the thread region the heap reserves its own range.
        if (Mspace* own = CreateMspace(ThreadHeapRegion(), capacity, false)) {
            SetOwnHeap(own);
            capacity_ = capacity;
        }
    }
    platform::RegionInfo area;
    // A local's address lies in the running stack, so the end of its region is taken as the
    // stack's top.
    const int probe = 0;
    if (platform::QueryAddress(reinterpret_cast<uintptr_t>(&probe), &area))
        stackTop_ = area.base + area.size;
    // On a first attach SetOwnHeap has left t_ownHeap alone up to here, hence the copy below.
    t_threadMemory = this;
    t_ownHeap = ownHeap_;
}

void ThreadMemory::Detach() {
    if (capacity_ != 0 && ownHeap_ != nullptr) {
        // A scope left open on the private heap must not leave the thread
        // allocating from a destroyed heap.
        if (currentHeapSlot_ != nullptr && *currentHeapSlot_ == ownHeap_)
            *currentHeapSlot_ = DefaultHeap();
        MspaceDump(ownHeap_);
        DestroyMspace(ownHeap_);
    }
    SetOwnHeap(nullptr);
    capacity_ = 0;
    if (t_threadMemory == this) {
        t_threadMemory = nullptr;
        t_ownHeap = nullptr;
    }
}

void InitThreadHeap() {
    // Detach leaves t_currentHeap set, and that setting outlives this call; with capacity 0 no
    // private heap is created or destroyed.
    ThreadMemory memory;
    memory.Attach(0);
    memory.Detach();
}

}  // namespace runtime
