// A thread's link to the heaps: its current heap (where operator new, malloc
// and MemResize take memory) and the ThreadMemory record that its entry
// routine attaches, which may carry a private heap.
//
// Both are thread-local words with initial-exec storage: reading them never
// allocates, so the allocator can use them from the first allocation of the
// process on. A thread that never attached (nor entered a heap scope) has no
// current heap of its own and allocates from SharedHeap, or from StartupHeap
// while SharedHeap does not exist yet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime {

struct Mspace;
class HeapScope;

// Capacity of the private heap of the main, command and sound threads.
constexpr size_t ThreadHeapSize = size_t{8} << 20;

class ThreadMemory;

extern thread_local constinit Mspace* t_currentHeap __attribute__((tls_model("initial-exec")));
extern thread_local constinit ThreadMemory* t_threadMemory
    __attribute__((tls_model("initial-exec")));
// The ownHeap of t_threadMemory (null while the thread has none), kept in a
// word of its own: the allocator asks for it on every allocation from the
// thread's own heap and on every cached free of an unlocked heap's block,
// and one thread-local load is cheaper than following t_threadMemory.
extern thread_local constinit Mspace* t_ownHeap __attribute__((tls_model("initial-exec")));

// SharedHeap, or StartupHeap (created on demand) while it does not exist.
Mspace* DefaultHeap();

inline Mspace* CurrentHeap() {
    Mspace* heap = t_currentHeap;
    return heap != nullptr ? heap : DefaultHeap();
}

// Makes heap the calling thread's current heap (null: back to the default).
inline void SetCurrentHeap(Mspace* heap) {
    t_currentHeap = heap;
}

// The private heap of the calling thread's ThreadMemory; a thread without one
// uses its current heap. Defined below, inline: it is asked on every
// allocation from the thread's own heap.
inline Mspace* ThreadOwnHeap();

// Lives on the stack of a thread's entry routine between Attach and Detach.
class ThreadMemory {
public:
    ThreadMemory() = default;
    ThreadMemory(const ThreadMemory&) = delete;
    ThreadMemory& operator=(const ThreadMemory&) = delete;

    // Makes SharedHeap (StartupHeap while there is none) the thread's current
    // heap and, when capacity is not 0, creates a private unlocked heap of
    // that size in the thread-heap region.
    void Attach(size_t capacity);
    // Dumps and destroys the private heap; the thread is detached but keeps
    // its current heap.
    void Detach();

    Mspace* ownHeap() const { return ownHeap_; }
    size_t capacity() const { return capacity_; }
    uintptr_t stackTop() const { return stackTop_; }
    HeapScope* innermostScope() const { return innermostScope_; }

private:
    friend class HeapScope;

    // Sets ownHeap_ and, while this is the thread's record, t_ownHeap.
    void SetOwnHeap(Mspace* heap);

    Mspace** currentHeapSlot_ = nullptr;
    HeapScope* innermostScope_ = nullptr;
    Mspace* ownHeap_ = nullptr;
    size_t capacity_ = 0;  // 0: no private heap
    uintptr_t stackTop_ = 0;
};

inline Mspace* ThreadOwnHeap() {
    Mspace* own = t_ownHeap;
    return own != nullptr ? own : CurrentHeap();
}

// Attaches and detaches a temporary ThreadMemory without a private heap,
// which leaves SharedHeap as the calling thread's current heap. Threads that
// the program does not start itself run it first.
void InitThreadHeap();

}  // namespace runtime
