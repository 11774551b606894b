#include "runtime/base/base_array.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/base/heap_scope.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/base/thread_memory.h"

using namespace runtime;

using heap_test::TestHeap;

namespace {

struct Named {
    int id;
    int released;
};

int g_released = 0;

// Found beside the item's type, as the arrays look for it.
void ReleaseArrayItem(Named& item) {
    ++g_released;
    item.released = 1;
}

}  // namespace

TEST(BaseArray, AddAddRangeAndGrowKeepExactStorage) {
    baseArray<int> a;
    EXPECT_EQ(a.Add(7), 0);
    EXPECT_EQ(a.Add(8), 1);
    const int more[] = {1, 2, 3};
    EXPECT_EQ(a.AddRange(3, more), 2);
    EXPECT_EQ(a.Grow(2), 5);
    ASSERT_EQ(a.count, 7);
    a[5] = 50;
    a[6] = 60;
    const int expected[] = {7, 8, 1, 2, 3, 50, 60};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(a[i], expected[i]);
    // No spare capacity beyond what the heap's rounding keeps.
    EXPECT_GE(MemBlockSize(a.data), 7 * sizeof(int));
    EXPECT_LT(MemBlockSize(a.data), 7 * sizeof(int) + kMinChunkSize);

    int* data = a.data;
    EXPECT_EQ(a.Grow(0), -1);
    EXPECT_EQ(a.AddRange(0, more), -1);
    EXPECT_EQ(a.Grow(-2), -1);
    EXPECT_EQ(a.count, 7);
    EXPECT_EQ(a.data, data);

    a.clear();
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.Grow(0), -1);
    EXPECT_EQ(a.data, nullptr);
}

TEST(BaseArray, StorageStaysInTheHeapThatOwnsIt) {
    TestHeap heap;
    baseArray<double> a;
    {
        HeapScope scope(heap);
        a.Add(1.0f);
    }
    for (int i = 0; i < 100; ++i) a.Add(double(i));
    EXPECT_EQ(MemOwner(a.data), heap.get());
    EXPECT_EQ(a.count, 101);
    a.clear();
    HeapStats s;
    MspaceStats(&s, heap);
    EXPECT_EQ(s.usedBlocks, 1u);
}

TEST(BaseArray, ClearReleasesEveryItem) {
    g_released = 0;
    {
        baseArray<Named> a;
        a.Add({1, 0});
        a.Add({2, 0});
        a.clear();
        EXPECT_EQ(g_released, 2);
        a.Add({3, 0});
    }
    EXPECT_EQ(g_released, 3);  // the end of the array clears it too
}

// A failed resize leaves the array (and its old storage) as it was.
TEST(BaseArray, FailedGrowthChangesNothing) {
    TestHeap heap;
    baseArray<char> a;
    HeapScope scope(heap);
    a.AddRange(5, "abcde");
    char* data = a.data;
    heap_test::RaiseCounter raised;
    heap_test::HeapLogLines log;
    AddressReserveHook previous = SetAddressReserveHook([](size_t) -> void* { return nullptr; });
    EXPECT_EQ(a.Grow(1 << 20), -1);
    SetAddressReserveHook(previous);
    EXPECT_EQ(raised.count(), 1);
    EXPECT_EQ(a.count, 5);
    EXPECT_EQ(a.data, data);
    EXPECT_EQ(memcmp(a.data, "abcde", 5), 0);
}

// Random appends checked step by step against std::vector, with items taken
// from the array itself. A block taken from the heap after every step keeps
// the storage from growing in place: it moves on every growth, and the
// source must be read from where it went, not from the freed block.
TEST(BaseArray, AppendsAgreeWithVectorAlsoFromTheArrayItself) {
    TestHeap heap;
    HeapScope scope(heap);
    std::mt19937 random(1234);
    for (int round = 0; round < 20; ++round) {
        baseArray<int64_t> a;
        std::vector<int64_t> model;
        for (int step = 0; step < 300; ++step) {
            const int n = static_cast<int>(random() % 4) + 1;
            switch (random() % 5) {
                case 0: {
                    const int64_t value = static_cast<int64_t>(random());
                    ASSERT_EQ(a.Add(value), static_cast<int>(model.size()));
                    model.push_back(value);
                    break;
                }
                case 1:
                    if (model.empty()) break;
                    {
                        const int i = static_cast<int>(random() % model.size());
                        ASSERT_EQ(a.Add(a[i]), static_cast<int>(model.size()));
                        model.push_back(model[i]);
                    }
                    break;
                case 2:
                    if (static_cast<int>(model.size()) < n) break;
                    {
                        const int from = static_cast<int>(random() % (model.size() - n + 1));
                        ASSERT_EQ(a.AddRange(n, a.data + from), static_cast<int>(model.size()));
                        model.insert(model.end(), model.begin() + from, model.begin() + from + n);
                    }
                    break;
                case 3:
                    ASSERT_EQ(a.Grow(n), static_cast<int>(model.size()));
                    for (int i = 0; i < n; ++i) {
                        a[a.count - n + i] = step * 10 + i;
                        model.push_back(step * 10 + i);
                    }
                    break;
                default:
                    if (random() % 20 == 0) {
                        a.clear();
                        model.clear();
                    }
                    break;
            }
            ASSERT_NE(MemResize(nullptr, 16), nullptr);  // freed with the heap
            ASSERT_EQ(a.count, static_cast<int>(model.size()));
            for (int i = 0; i < a.count; ++i) ASSERT_EQ(a[i], model[i]) << "step " << step;
        }
    }
}
