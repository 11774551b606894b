/*
 * Writes record arrays and whole navigation files into a MemoryStream, reads them back and
 * compares the contents byte for byte. Writing and reading share one stream position, so each read
 * is preceded by a rewind to 0. Damaged counts and versions are made by patching the first byte of
 * the written data.
 */
#include "runtime/files/record_array_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/files/memory_stream.h"

using namespace runtime;

namespace {
// Expects an empty array. Record i is filled with the byte seed + i, so neighbouring records
// differ and a shifted or swapped one fails the comparison.
template <typename T>
void Fill(baseArray<T>& array, int n, uint8_t seed) {
    array.Grow(n);
    for (int i = 0; i < n; ++i) memset(&array[i], seed + i, sizeof(T));
}
template <typename T>
bool Same(const baseArray<T>& a, const baseArray<T>& b) {
    // The count test comes first so that memcmp never sees the data pointer of an empty array.
    return a.count == b.count && (a.count == 0 || memcmp(a.data, b.data, sizeof(T) * a.count) == 0);
}
}  // namespace

TEST(RecordArrayFile, ArraysAreCountThenRawRecords) {
    baseArray<Record28> records;
    Fill(records, 2, 1);
    MemoryStream stream;
    ASSERT_TRUE(WriteRecordArray(stream, records));
    EXPECT_EQ(stream.size, 4u + 56u);
    uint32_t count;
    memcpy(&count, stream.data, 4);
    EXPECT_EQ(count, 2u);
    // Offset 32 is the first byte of the second record, filled with 1 + 1 = 2.
    EXPECT_EQ(stream.data[4 + 28], 2);

    stream.SetPosition(0);
    baseArray<Record28> read;
    ASSERT_TRUE(ReadRecordArray(stream, &read));
    EXPECT_TRUE(Same(records, read));

    // A count larger than the bytes left fails and leaves the array empty.
    stream.data[0] = 3;
    stream.SetPosition(0);
    // Three records need 84 bytes but 56 remain. The array still holds two records from the
    // earlier read, so a count of 0 proves they were dropped.
    EXPECT_FALSE(ReadRecordArray(stream, &read));
    EXPECT_EQ(read.count, 0);
}

TEST(RecordArrayFile, NavigationFilesRoundTrip) {
    NavGraphRecords graph;
    memcpy(graph.header, "graphhdr", 8);
    Fill(graph.mesh.records0, 3, 10);
    Fill(graph.mesh.records5, 2, 20);
    // Marks the last of the trailer's 24 bytes, which a short copy would miss.
    graph.mesh.trailer[23] = 0x5A;
    Fill(graph.records0, 1, 30);
    Fill(graph.records3, 4, 40);
    MemoryStream stream;
    ASSERT_TRUE(WriteNavGraph(stream, graph));
    // version, header, 7 mesh arrays (3x12 + 2x4 bytes), trailer, 6 arrays (32 + 4x28).
    EXPECT_EQ(stream.size, 4u + 8 + 7 * 4 + 36 + 8 + 24 + 6 * 4 + 32 + 112);
    stream.SetPosition(0);
    NavGraphRecords read;
    ASSERT_TRUE(ReadNavGraph(stream, &read));
    EXPECT_EQ(memcmp(read.header, "graphhdr", 8), 0);
    EXPECT_TRUE(Same(graph.mesh.records0, read.mesh.records0));
    EXPECT_TRUE(Same(graph.mesh.records5, read.mesh.records5));
    EXPECT_EQ(read.mesh.trailer[23], 0x5A);
    EXPECT_TRUE(Same(graph.records3, read.records3));

    NavWorldRecords world;
    Fill(world.records0, 2, 50);
    world.names.Add(String::FromCString("area"));
    Fill(world.records4, 1, 60);
    MemoryStream worldStream;
    ASSERT_TRUE(WriteNavWorld(worldStream, world));
    worldStream.SetPosition(0);
    NavWorldRecords worldRead;
    ASSERT_TRUE(ReadNavWorld(worldStream, &worldRead));
    EXPECT_TRUE(Same(world.records0, worldRead.records0));
    ASSERT_EQ(worldRead.names.count, 1);
    EXPECT_TRUE(worldRead.names[0].Equals(TextRef("area")));
    EXPECT_TRUE(Same(world.records4, worldRead.records4));

    // Another version is refused.
    worldStream.data[0] = 21;
    worldStream.SetPosition(0);
    EXPECT_FALSE(ReadNavWorld(worldStream, &worldRead));
}
