// Hooks and fixtures shared by the heap tests: the raise hook counts heap
// errors instead of ending the process, the debug-output hook keeps lines
// in fixed storage (neither allocates).
#pragma once

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"

using namespace runtime;

namespace heap_test {

inline std::atomic<int> raised{0};
inline std::atomic<uint32_t> raisedCode{0};
inline std::atomic<const char*> raisedText{nullptr};

inline void CountRaise(uint32_t code, const char* text) {
    raised.fetch_add(1);
    raisedCode = code;
    raisedText = text;
}

// Counts heap errors for the life of the object.
class RaiseCounter {
public:
    RaiseCounter() : previous_(platform::SetRaiseHook(CountRaise)) { raised = 0; }
    ~RaiseCounter() { platform::SetRaiseHook(previous_); }
    int count() const { return raised.load(); }

private:
    platform::RaiseHook previous_;
};

constexpr int kMaxLines = 256;
constexpr int kLineSize = 128;
inline char lines[kMaxLines][kLineSize];
inline int lineCount = 0;

inline void KeepLine(const char* text) {
    if (lineCount < kMaxLines) {
        strncpy(lines[lineCount], text, kLineSize - 1);
        lines[lineCount][kLineSize - 1] = 0;
    }
    ++lineCount;
}

// Collects debugger output lines (or heap log lines) for the life of the object.
class DebugLines {
public:
    DebugLines() : previous_(platform::SetDebugOutputHook(KeepLine)) { lineCount = 0; }
    ~DebugLines() { platform::SetDebugOutputHook(previous_); }
    int count() const { return lineCount; }
    const char* line(int i) const { return lines[i]; }

private:
    platform::DebugOutputHook previous_;
};

inline void DropLine(const char*) {}

// Drops debugger output for the life of the object. Unlike DebugLines it
// keeps nothing, so threads may write while one object is alive.
class QuietDebugOutput {
public:
    QuietDebugOutput() : previous_(platform::SetDebugOutputHook(DropLine)) {}
    ~QuietDebugOutput() { platform::SetDebugOutputHook(previous_); }

private:
    platform::DebugOutputHook previous_;
};

class HeapLogLines {
public:
    HeapLogLines() : previous_(SetHeapLogHook(KeepLine)) { lineCount = 0; }
    ~HeapLogLines() { SetHeapLogHook(previous_); }
    int count() const { return lineCount; }
    const char* line(int i) const { return lines[i]; }

private:
    HeapLogHook previous_;
};

// A private heap destroyed at the end of the test.
class TestHeap {
public:
    explicit TestHeap(size_t capacity = 0, bool locked = true, HeapRegion* region = nullptr)
        : heap_(CreateMspace(region, capacity, locked)) {}
    ~TestHeap() {
        if (heap_ != nullptr) DestroyMspace(heap_);
    }
    TestHeap(const TestHeap&) = delete;
    TestHeap& operator=(const TestHeap&) = delete;
    Mspace* get() const { return heap_; }
    operator Mspace*() const { return heap_; }
    HeapStats stats() const {
        HeapStats s;
        MspaceStats(&s, heap_);
        return s;
    }

private:
    Mspace* heap_;
};

}  // namespace heap_test
