/*
 * Swaps the calling thread's current heap on entry and puts the saved one back on leaving,
 * chaining open scopes through the thread's innermostScope_.
 */
#include "runtime/base/heap_scope.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/thread_memory.h"

namespace runtime {

HeapScope::HeapScope() : memory_(t_threadMemory) {}

void HeapScope::Enter(Mspace* heap) {
    // Entering again leaves first, so the heap saved is not the one this scope set.
    if (savedHeap_ != nullptr) Leave();
    savedHeap_ = CurrentHeap();
    if (memory_ != nullptr) {
        outer_ = memory_->innermostScope_;
        memory_->innermostScope_ = this;
    }
    SetCurrentHeap(heap);
}

Mspace* HeapScope::Leave() {
    Mspace* restored = savedHeap_;
    if (restored == nullptr) return nullptr;
    if (memory_ != nullptr) {
        if (memory_->innermostScope_ != this)
            platform::BreakOrReport("heap scope left out of order");
        memory_->innermostScope_ = outer_;
    }
    SetCurrentHeap(restored);
    savedHeap_ = nullptr;
    outer_ = nullptr;
    return restored;
}

}  // namespace runtime
