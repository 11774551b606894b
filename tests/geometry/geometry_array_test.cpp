/*
 * Drives the owning arrays, the stepped integer list and the quad index writer through their open
 * data, count and capacity fields. An append returns the index of its first new item, so the
 * expected value is the count before the call, or -1 when an array is given nothing. MemBlockSize
 * ties the heap block to the count, which shows whether storage really shrank.
 */
#include "geometry/geometry_array.h"

#include <vector>

#include <gtest/gtest.h>

using namespace geometry;

namespace {

TEST(GeometryArrayTest, AppendReturnsTheFirstNewIndexOrMinusOne) {
    Vector3fArray points;
    const Vector3f some[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    EXPECT_EQ(points.AppendN(some, 0), -1);
    EXPECT_EQ(points.data, nullptr);
    EXPECT_EQ(points.AppendN(some, 3), 0);
    EXPECT_EQ(points.AppendN(some + 1, 2), 3);
    ASSERT_EQ(points.count, 5);
    EXPECT_TRUE(points[4].Equals({7, 8, 9}));

    Vector3fArray empty;
    EXPECT_EQ(points.AppendAll(empty), -1);
    EXPECT_EQ(points.count, 5);
    EXPECT_EQ(empty.AppendAll(points), 0);
    EXPECT_EQ(empty.count, 5);

    // Appending from itself survives the storage moving.
    EXPECT_EQ(points.AppendAll(points), 5);
    ASSERT_EQ(points.count, 10);
    EXPECT_TRUE(points[9].Equals({7, 8, 9}));
    // The source lies inside the array's own storage: items 1 and 2 go to slots 10 and 11, so slot
    // 11 equals item 2.
    EXPECT_EQ(points.AppendN(&points[1], 2), 10);
    EXPECT_TRUE(points[11].Equals({7, 8, 9}));
}

TEST(GeometryArrayTest, StorageHoldsExactlyCountItems) {
    WordArray words;
    ASSERT_TRUE(words.SetCount(5));
    EXPECT_GE(MemBlockSize(words.data), 5 * sizeof(uint32_t));
    EXPECT_LT(MemBlockSize(words.data), 64u);
    ASSERT_TRUE(words.SetCount(1000));
    EXPECT_GE(MemBlockSize(words.data), 1000 * sizeof(uint32_t));
    ASSERT_TRUE(words.SetCount(3));
    // From 4000 bytes down to 12: a block under 64 bytes shows that the storage was reallocated,
    // not just the count lowered.
    EXPECT_LT(MemBlockSize(words.data), 64u);
    EXPECT_FALSE(words.SetCount(-1));
    EXPECT_EQ(words.count, 3);
    ASSERT_TRUE(words.SetCount(0));
    EXPECT_EQ(words.data, nullptr);

    TransformArray transforms;
    ASSERT_TRUE(transforms.Resize(2));
    EXPECT_GE(MemBlockSize(transforms.data), 2 * sizeof(Transform3d));
    transforms.Resize(0);
    EXPECT_EQ(transforms.data, nullptr);
}

TEST(GeometryArrayTest, WordEditing) {
    WordArray words;
    EXPECT_EQ(words.AppendRepeated(7, 0), -1);
    EXPECT_EQ(words.AppendRepeated(7, 3), 0);
    const uint32_t more[3] = {1, 2, 7};
    EXPECT_EQ(words.AppendN(more, 3), 3);  // 7 7 7 1 2 7

    EXPECT_EQ(words.Find(7), 0);
    EXPECT_EQ(words.Find(7, 3), 5);
    EXPECT_EQ(words.Find(9), -1);
    // Both ends of the range are inclusive. Indices 3 to 4 hold 1 and 2, so the 7 at index 5 is
    // not seen.
    EXPECT_EQ(words.FindInRange(7, 3, 4), -1);
    EXPECT_EQ(words.FindInRange(2, 3, 4), 4);
    EXPECT_EQ(words.FindInRange(7, 1, 100), 1);

    words.RemoveAt(0);  // 7 7 1 2 7
    // The argument is an index, not a value: this drops the 1 at index 2 and keeps the value 2.
    words.Erase(2);     // 7 7 2 7
    words.RemoveAt(4);  // outside: nothing
    ASSERT_EQ(words.count, 4);
    EXPECT_EQ(words[2], 2u);
    EXPECT_LT(MemBlockSize(words.data), 64u);

    WordArray copy;
    copy.CopyFrom(words);
    ASSERT_EQ(copy.count, 4);
    EXPECT_EQ(copy[3], 7u);
    EXPECT_NE(copy.data, words.data);
    copy.CopyFrom(copy);
    EXPECT_EQ(copy.count, 4);

    WordArray one;
    one.AppendRepeated(1, 1);
    one.RemoveAt(0);
    EXPECT_EQ(one.count, 0);
    EXPECT_EQ(one.data, nullptr);

    // FreeData keeps the count; ClearFields forgets without freeing.
    copy.FreeData();
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.count, 4);
    copy.count = 0;
    // ClearFields drops the pointer without freeing it, so the test keeps it and frees the block
    // itself.
    uint32_t* const kept = words.data;
    words.ClearFields();
    EXPECT_EQ(words.count, 0);
    EXPECT_EQ(words.data, nullptr);
    MemFree(kept);
}

TEST(IntListTest, GrowsInSteps) {
    IntList list;
    EXPECT_EQ(list.Push(5), 0);
    EXPECT_EQ(list.capacity, 1024);
    EXPECT_EQ(list.data[0], 5);
    while (list.count < 1023) list.Push(list.count);
    EXPECT_EQ(list.capacity, 1024);
    // count + 1 reaching the capacity grows before the store.
    list.Push(1023);
    EXPECT_EQ(list.capacity, 2048);
    EXPECT_EQ(list.count, 1024);

    // Grow adds to the capacity without rounding to a step: 2048 + 10 = 2058.
    ASSERT_TRUE(list.Grow(10));
    EXPECT_EQ(list.capacity, 2058);
    EXPECT_TRUE(list.Extend(0));
    EXPECT_EQ(list.count, 1024);

    IntList other;
    std::vector<int32_t> items(3000, 9);
    EXPECT_EQ(other.AppendAll(items.data(), 0), 0);
    EXPECT_EQ(other.AppendAll(items.data(), 3000), 0);
    EXPECT_EQ(other.capacity, 3072);  // (3000 / 1024 + 1) * 1024
    // 3000 + 72 = 3072 reaches the capacity exactly, which already forces the next step: (3072 /
    // 1024 + 1) * 1024 = 4096.
    EXPECT_EQ(other.AppendAll(items.data(), 72), 3000);
    EXPECT_EQ(other.capacity, 4096);
    // From itself, across a reallocation.
    EXPECT_EQ(other.AppendAll(other.data + 1, 2000), 3072);
    EXPECT_EQ(other.count, 5072);
    EXPECT_EQ(other.data[5071], 9);
}

TEST(GeometryArrayTest, QuadIndices) {
    uint32_t out[6];
    WriteQuadIndices(out, 1, 2, 3, 4);
    // Two triangles, 1 2 3 and 3 4 1, share the diagonal from 3 to 1.
    const uint32_t expected[6] = {1, 2, 3, 3, 4, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]);
}

}  // namespace
