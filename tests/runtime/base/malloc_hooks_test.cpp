// The C library's and C++'s allocation entry points, where the heaps own
// them (skipped in builds that keep the C library's allocator).
#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

using namespace runtime;

using heap_test::TestHeap;

namespace {

class MallocHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test bodies from running; they expect malloc and new to
        // reach the heaps.
        if (!HeapsOwnCLibraryAllocator()) GTEST_SKIP() << "the C library keeps its allocator";
    }
};

// Refuses a range of whatever size, so that a heap that has to grow finds no address space.
void* NoAddressSpace(size_t) {
    return nullptr;
}

}  // namespace

TEST_F(MallocHooks, CEntriesServeFromTheCurrentHeap) {
    TestHeap heap;
    HeapScope scope(heap);
    void* p = malloc(5);
    EXPECT_EQ(MemOwner(p), heap.get());
    EXPECT_EQ(malloc_usable_size(p), 16u);
    p = realloc(p, 3000);
    EXPECT_EQ(MemOwner(p), heap.get());
    // Resizing to 0 frees the block and returns null, so p must not be freed again.
    EXPECT_EQ(realloc(p, 0), nullptr);

    auto* zeros = static_cast<unsigned char*>(calloc(40, 25));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(zeros[i], 0);
    free(zeros);
    free(nullptr);

    void* aligned = nullptr;
    // 3 is no power of two, and 4 is smaller than a pointer on a 64-bit system; posix_memalign
    // reports both by its return value.
    EXPECT_EQ(posix_memalign(&aligned, 3, 10), EINVAL);
    EXPECT_EQ(posix_memalign(&aligned, 4, 10), EINVAL);
    EXPECT_EQ(posix_memalign(&aligned, 256, 10), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
    free(aligned);
    void* page = aligned_alloc(4096, 10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    free(page);
    page = memalign(64, 100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 64, 0u);
    free(page);
    page = valloc(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % platform::PageSize(), 0u);
    free(page);

    HeapStats s;
    MspaceStats(&s, heap);
    // The block left is the heap's own record, so the blocks taken above all went back to this
    // heap.
    EXPECT_EQ(s.usedBlocks, 1u);
}

TEST_F(MallocHooks, ContainersFollowHeapScopes) {
    TestHeap heap;
    std::vector<int>* kept;
    {
        HeapScope scope(heap);
        kept = new std::vector<int>(1000, 3);
        EXPECT_EQ(MemOwner(kept), heap.get());
        // The vector object and its 1000 ints are two separate blocks, and both must come from the
        // scope's heap.
        EXPECT_EQ(MemOwner(kept->data()), heap.get());
        auto* aligned = new (std::align_val_t{128}) double[3];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 128, 0u);
        ::operator delete[](aligned, std::align_val_t{128});
    }
    // Freed into its heap after the scope has ended.
    delete kept;
    // 500 characters do not fit into the string's own buffer, so the text is allocated, now from
    // the heap that was current before the scope.
    std::string text(500, 'x');
    EXPECT_EQ(MemOwner(text.data()), CurrentHeap());
    HeapStats s;
    MspaceStats(&s, heap);
    EXPECT_EQ(s.usedBlocks, 1u);
}

// pvalloc rounds up to whole pages; sizes that cannot be rounded fail like
// every request past the limit.
TEST_F(MallocHooks, PvallocOfSizesPastTheLimitFails) {
    TestHeap heap;
    HeapScope scope(heap);
    const size_t page = platform::PageSize();
    void* p = pvalloc(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
    EXPECT_GE(malloc_usable_size(p), page);
    free(p);
    heap_test::RaiseCounter raised;
    // Rounding ~0 up to a page would wrap to 0 and look like a tiny request. The other sizes sit
    // at the limit or within a page below it.
    for (size_t n : {~size_t{0}, kMaxRequest, kMaxRequest - page + 1, kMaxRequest - page}) {
        // Cleared each round, or the ENOMEM of the round before would satisfy the check.
        errno = 0;
        EXPECT_EQ(pvalloc(n), nullptr) << n;
        EXPECT_EQ(errno, ENOMEM);
    }
    EXPECT_EQ(raised.count(), 4);
    HeapStats s;
    MspaceStats(&s, heap);
    EXPECT_EQ(s.usedBlocks, 1u);
}

// operator new never returns null: a failure is logged and raised, and
// should the handler go on, it throws. The nothrow form returns null.
TEST_F(MallocHooks, FailedNewIsFatal) {
    TestHeap heap;
    HeapScope scope(heap);
    heap_test::RaiseCounter raised;
    heap_test::HeapLogLines log;
    AddressReserveHook previous = SetAddressReserveHook(NoAddressSpace);
    EXPECT_THROW((void)::operator new (size_t{1} << 30), std::bad_alloc);
    // The heap raises once for the failed request and operator new raises again before it throws;
    // it gets that far because the counting hook returns.
    EXPECT_EQ(raised.count(), 2);
    ASSERT_EQ(log.count(), 2);
    EXPECT_STREQ(log.line(1), "out of virtual memory: alloc size 40000000");
    EXPECT_EQ(::operator new (size_t{1} << 30, std::nothrow), nullptr);
    // The nothrow form adds just the heap's own raise, from 2 to 3.
    EXPECT_EQ(raised.count(), 3);
    errno = 0;
    EXPECT_EQ(malloc(size_t{1} << 30), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    SetAddressReserveHook(previous);
}
