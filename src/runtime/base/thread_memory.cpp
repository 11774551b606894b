#include "runtime/base/thread_memory.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"

namespace runtime {

thread_local constinit Mspace* t_currentHeap = nullptr;
thread_local constinit ThreadMemory* t_threadMemory = nullptr;

Mspace* DefaultHeap() {
    if (Mspace* shared = __atomic_load_n(&SharedHeap, __ATOMIC_ACQUIRE)) return shared;
    return EnsureStartupHeap();
}

void ThreadMemory::Attach(size_t capacity) {
    currentHeapSlot_ = &t_currentHeap;
    innermostScope_ = nullptr;
    *currentHeapSlot_ = DefaultHeap();
    capacity_ = 0;
    ownHeap_ = *currentHeapSlot_;
    if (capacity != 0) {
        // Without room in the thread region the heap reserves its own range.
        if (Mspace* own = CreateMspace(ThreadHeapRegion(), capacity, false)) {
            ownHeap_ = own;
            capacity_ = capacity;
        }
    }
    platform::RegionInfo area;
    const int probe = 0;
    if (platform::QueryAddress(reinterpret_cast<uintptr_t>(&probe), &area))
        stackTop_ = area.base + area.size;
    t_threadMemory = this;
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
    ownHeap_ = nullptr;
    capacity_ = 0;
    if (t_threadMemory == this) t_threadMemory = nullptr;
}

void InitThreadHeap() {
    ThreadMemory memory;
    memory.Attach(0);
    memory.Detach();
}

}  // namespace runtime
