/*
 * Checks that heap scopes send a thread's allocations to a chosen heap and put the former one
 * back. Test bodies run on a worker thread with its own attached ThreadMemory, whose
 * innermostScope() is compared with the scopes on the stack. The fixture swaps in a break hook
 * that bumps a shared counter, so scopes left out of order show up as a number.
 */
#include "runtime/base/heap_scope.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

using namespace runtime;

using heap_test::TestHeap;

namespace {

std::atomic<int> breaks{0};
void CountBreak(const char*) {
    ++breaks;
}

// Runs body on a fresh attached thread with the break hook counting.
template <typename Body>
void OnAttachedThread(Body body) {
    // Attach and Detach both run on the worker, around the body, and the join keeps the objects
    // the body captured by reference alive until it is done.
    std::thread worker([&] {
        ThreadMemory memory;
        memory.Attach(0);
        body(memory);
        memory.Detach();
    });
    worker.join();
}

class HeapScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        breaks = 0;
        previous_ = platform::SetBreakHook(CountBreak);
    }
    void TearDown() override { platform::SetBreakHook(previous_); }
    platform::BreakHook previous_ = nullptr;
};

}  // namespace

TEST_F(HeapScopeTest, ScopesNestAndRouteAllocations) {
    TestHeap a;
    TestHeap b;
    OnAttachedThread([&](ThreadMemory& memory) {
        Mspace* original = CurrentHeap();
        void* outerBlock;
        {
            HeapScope outer(a);
            EXPECT_EQ(CurrentHeap(), a.get());
            EXPECT_EQ(memory.innermostScope(), &outer);
            outerBlock = MemResize(nullptr, 50);
            {
                HeapScope inner;
                inner.Enter(b);
                EXPECT_EQ(memory.innermostScope(), &inner);
                void* p = MemResize(nullptr, 50);
                EXPECT_EQ(MemOwner(p), b.get());
                // Freed into its heap from any scope.
                MemFree(outerBlock);
                // Leave hands back the heap it restored, here a; with nothing left to undo, the
                // second call returns null.
                EXPECT_EQ(inner.Leave(), a.get());
                EXPECT_EQ(inner.Leave(), nullptr);
                MemFree(p);
            }
            EXPECT_EQ(CurrentHeap(), a.get());
        }
        EXPECT_EQ(CurrentHeap(), original);
        EXPECT_EQ(memory.innermostScope(), nullptr);
        HeapScope unused;  // never entered: its end does nothing
    });
    EXPECT_EQ(breaks.load(), 0);
    HeapStats sa;
    MspaceStats(&sa, a);
    EXPECT_EQ(sa.usedBlocks, 1u);
}

TEST_F(HeapScopeTest, LeavingOutOfOrderBreaksAndStillRestores) {
    TestHeap a;
    TestHeap b;
    OnAttachedThread([&](ThreadMemory& memory) {
        Mspace* original = CurrentHeap();
        HeapScope first(a);
        HeapScope second(b);
        // first saved the original heap and second saved a. Leaving first while second is
        // innermost counts one break, yet restores the original heap and leaves no innermost
        // scope.
        EXPECT_EQ(first.Leave(), original);
        EXPECT_EQ(breaks.load(), 1);
        EXPECT_EQ(CurrentHeap(), original);
        EXPECT_EQ(memory.innermostScope(), nullptr);
        // The second scope restores what it saved, and breaks again.
        EXPECT_EQ(second.Leave(), a.get());
        EXPECT_EQ(breaks.load(), 2);
        EXPECT_EQ(CurrentHeap(), a.get());
        // Both scopes are already left, so without this the thread would detach with a as its
        // current heap.
        SetCurrentHeap(original);
    });
}
