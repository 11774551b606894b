// Routes the calling thread's allocations to another heap for a stretch of
// code. Scopes nest; leaving one that is not the innermost is a programming
// error that breaks into the debugger and still restores the saved heap.
#pragma once

namespace runtime {

struct Mspace;
class ThreadMemory;

class HeapScope {
public:
    // Binds to the calling thread's ThreadMemory (the thread should be
    // attached; on a thread that is not, nesting is not tracked).
    HeapScope();
    explicit HeapScope(Mspace* heap) : HeapScope() { Enter(heap); }
    ~HeapScope() {
        if (savedHeap_ != nullptr) Leave();
    }
    HeapScope(const HeapScope&) = delete;
    HeapScope& operator=(const HeapScope&) = delete;

    void Enter(Mspace* heap);
    // Returns the restored heap (null when the scope was not entered).
    Mspace* Leave();

    bool entered() const { return savedHeap_ != nullptr; }

private:
    Mspace* savedHeap_ = nullptr;
    HeapScope* outer_ = nullptr;
    ThreadMemory* memory_ = nullptr;
};

}  // namespace runtime
