/*
 * Checks the bytes that BlobBuilder lays out: a header reserved by Start, then data appended
 * behind it and reached through header fields. A field holds an offset counted from its own
 * address, so a finished block can be moved or written to disk whole. Since an append may move the
 * buffer, the tests fetch pointers with At again after each Put call. Results are read back
 * through the runtime's own view types and, in the last test, by an independent Python reader.
 */
#include "runtime/files/blob_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/mspace.h"
#include "runtime/base/string_array.h"
#include "runtime/files/name_index.h"
#include "runtime/files/self_relative.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

String S(const char* text) {
    return String::FromCString(text);
}

// Copies the word out, so the offset needs no alignment.
uint32_t WordAt(const BlobBuilder& blob, int32_t offset) {
    uint32_t word;
    memcpy(&word, blob.At(offset), 4);
    return word;
}

}  // namespace

TEST(BlobBuilder, StartReservesAStepAndTheZeroedHeader) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start());
    EXPECT_EQ(blob.Used(), kScriptImageHeaderSize);
    EXPECT_EQ(blob.Capacity(), kBlobGrowStep);
    for (int32_t i = 0; i < kScriptImageHeaderSize; ++i) ASSERT_EQ(blob.Data()[i], 0);
}

TEST(BlobBuilder, EmptyArraysWriteTwoZeroWordsAndAppendNothing) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(64));
    // Garbage in bytes 8 to 23 shows that the first two calls really write their zero words and
    // don't rely on what Start left there.
    memset(blob.At(8), 0xAB, 16);
    // C++ has no arrays of length zero, so one unused element supplies a valid pointer; the count
    // passed is 0.
    const String none[1];
    HashedStringArray noNames;
    EXPECT_TRUE(blob.PutArray(blob.At(8), nullptr, 0));
    EXPECT_TRUE(blob.PutBytes(blob.At(16), "", 0));
    EXPECT_TRUE(blob.PutStringArray(blob.At(24), none, 0));
    EXPECT_TRUE(blob.PutHashedNames(blob.At(32), noNames));
    EXPECT_TRUE(blob.PutZeroRef(blob.At(44), 0));
    EXPECT_EQ(blob.Used(), 64);
    for (int32_t offset = 8; offset < 48; offset += 4) EXPECT_EQ(WordAt(blob, offset), 0u);
}

TEST(BlobBuilder, StringArrayOfLengthsOneZeroThree) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(16));
    ASSERT_TRUE(blob.PutBytes(blob.At(8), "x", 1));  // leaves the end unaligned
    EXPECT_EQ(blob.Used(), 17);
    const String strings[] = {S("a"), S(""), S("bcd")};
    ASSERT_TRUE(blob.PutStringArray(blob.At(0), strings, 3));
    // Aligned to 20, then 24 bytes of references and 4 bytes of text.
    EXPECT_EQ(blob.Used(), 20 + 24 + 4);
    const auto* array = reinterpret_cast<const RelArray<StrRef>*>(blob.At(0));
    ASSERT_EQ(array->count, 3u);
    EXPECT_EQ(array->Items(), reinterpret_cast<const StrRef*>(blob.At(20)));
    EXPECT_TRUE((*array)[0].Equals(TextRef("a")));
    // An empty string gets no text address: both its length and its offset stay 0.
    EXPECT_EQ((*array)[1].length, 0u);
    EXPECT_EQ((*array)[1].text.value, 0);
    EXPECT_TRUE((*array)[2].Equals(TextRef("bcd")));
}

TEST(BlobBuilder, LargeRequestsGrowByEnoughStepsAtOnce) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(8));
    const int32_t n = kBlobGrowStep * 2 + 100;
    auto* values = static_cast<int32_t*>(MemResize(nullptr, size_t(n) * 4));
    for (int32_t i = 0; i < n; ++i) values[i] = i * 3;
    // With 4n = 8 steps + 400 bytes and a step larger than 400, the division gives 8, so 9 steps
    // are added to the first and the capacity becomes 10 steps.
    ASSERT_TRUE(blob.PutArray(blob.At(0), values, n));
    // 4n bytes do not fit the first step: (4n / step + 1) steps are added.
    EXPECT_EQ(blob.Capacity(), kBlobGrowStep + (4 * n / kBlobGrowStep + 1) * kBlobGrowStep);
    const auto* array = reinterpret_cast<const RelArray<int32_t>*>(blob.At(0));
    EXPECT_EQ(array->count, uint32_t(n));
    EXPECT_EQ((*array)[uint32_t(n - 1)], (n - 1) * 3);
    MemFree(values);
}

TEST(BlobBuilder, FieldsAndSourcesInsideTheBufferSurviveGrowth) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(16));
    ASSERT_TRUE(blob.PutBytes(blob.At(0), "payload!", 8));
    // Leaves exactly 4 free bytes, so the 8-byte copy below can't fit and has to grow the buffer.
    const int32_t filler = blob.Append(kBlobGrowStep - blob.Used() - 4);
    ASSERT_GE(filler, 0);
    // The source lies in the buffer that the copy makes grow.
    const auto* first = reinterpret_cast<const StrRef*>(blob.At(0));
    // Field and source both point into the old buffer, so the builder has to carry both over to
    // the new one. The pointer named first must not be used after this call.
    ASSERT_TRUE(blob.PutRawRef(blob.At(8), first->Data(), 8));
    EXPECT_GT(blob.Capacity(), kBlobGrowStep);
    const auto* copy = reinterpret_cast<const RelOffset*>(blob.At(8));
    EXPECT_EQ(memcmp(copy->Get<const char>(), "payload!", 8), 0);
}

TEST(BlobBuilder, ZeroArraysAndReferences) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(16));
    ASSERT_TRUE(blob.PutZeroArray(blob.At(0), 3, 24));
    EXPECT_EQ(WordAt(blob, 0), 3u);
    // Three elements of 24 bytes make 72, so the block now ends at 88.
    EXPECT_EQ(blob.Used(), 16 + 72);
    ASSERT_TRUE(blob.PutZeroRef(blob.At(8), 5));
    // The reference sits at 8 and its target at 88, so it stores 80. The five zero words behind it
    // add 20 bytes, and the word at 12 stays 0 because a bare reference has no count.
    EXPECT_EQ(WordAt(blob, 8), uint32_t(16 + 72 - 8));
    EXPECT_EQ(WordAt(blob, 12), 0u);
    EXPECT_EQ(blob.Used(), 16 + 72 + 20);
}

TEST(BlobBuilder, HashedNamesNeedTheirHashes) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(16));
    HashedStringArray names;
    names.Add(S("top"));
    // The name was added but its hash was not yet computed, so the names are refused until
    // UpdateHashes has run.
    EXPECT_FALSE(blob.PutHashedNames(blob.At(0), names));
    names.UpdateHashes();
    names.hashes[0] = 0xFFFFFFFFu;  // stored as given: the top level is never found by name
    ASSERT_TRUE(blob.PutHashedNames(blob.At(0), names));
    const auto* index = reinterpret_cast<const NameIndex*>(blob.At(0));
    EXPECT_EQ(index->count, 1u);
    EXPECT_EQ(index->Hashes()[0], 0xFFFFFFFFu);
    // The text is in the index, but its stored hash no longer matches the one computed for the
    // lookup.
    EXPECT_EQ(index->Find(TextRef("top")), -1);
}

TEST(BlobBuilder, FieldsOutsideTheBlockAreRefused) {
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(16));
    uint32_t outside[2];
    // Even an empty array is refused here, because its two zero words would be written outside the
    // buffer.
    EXPECT_FALSE(blob.PutArray(outside, nullptr, 0));
    EXPECT_FALSE(blob.PutArray(blob.At(12), nullptr, 0));  // second word past the end
    EXPECT_EQ(blob.Used(), 16);
}

// Python's struct module reads a block the builder made and written to disk.
TEST(BlobBuilder, LayoutMatchesPythonStruct) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    BlobBuilder blob;
    ASSERT_TRUE(blob.Start(40));
    // 0 size; 4 StrRef; 12 name map; 24 int array; 32 raw ref; 36 spare
    ASSERT_TRUE(blob.PutBytes(blob.At(4), "hello", 5));
    HashedStringArray names;
    names.Add(S("one"));
    // Bytes above 0x7F show whether the hash treats characters as signed: 0xC3 counts as -61,
    // which also sets the bits above its own byte. At five bytes, the name also wraps round to the
    // first shift.
    names.Add(S("\xC3\xA9t\xC3\xA9"));
    names.Add(S(""));
    names.UpdateHashes();
    ASSERT_TRUE(blob.PutHashedNames(blob.At(12), names));
    const int32_t values[] = {-1, 7, 0x12345678};
    ASSERT_TRUE(blob.PutArray(blob.At(24), values, 3));
    ASSERT_TRUE(blob.PutRawRef(blob.At(32), "raw", 3));
    void* block = blob.TakeBlock();
    ASSERT_NE(block, nullptr);
    TempFolder folder;
    // The first word of a taken block holds its total size, which the script compares with the
    // file's length. The block now belongs to the test, which frees it once it is written.
    const uint32_t size = *static_cast<uint32_t*>(block);
    ASSERT_TRUE(folder.Write("blob.bin", std::string(static_cast<char*>(block), size)));
    MemFree(block);

    // Rebuilds the layout with struct alone. The h function XORs each signed byte into the word,
    // shifted by 0, 8, 16 or 24 bits by position. Each name is printed in hex with 1 if its stored
    // hash agrees, so the empty name shows as a bare :1.
    const char* script = R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
w = lambda o: struct.unpack_from('<I', b, o)[0]
rel = lambda o: o + struct.unpack_from('<i', b, o)[0]
def text(o):
    n = w(o)
    return b[rel(o + 4):rel(o + 4) + n] if n else b''
def h(s):
    v = 0
    for i, c in enumerate(struct.unpack('%db' % len(s), s)):
        v ^= (c & 0xFFFFFFFF) << (8 * (i % 4)) & 0xFFFFFFFF
    return v
out = [str(w(0) == len(b)), text(4).decode()]
n, names, hashes = w(12), rel(16), rel(20)
for i in range(n):
    s = text(names + 8 * i)
    out.append('%s:%d' % (s.hex(), w(hashes + 4 * i) == h(s)))
out.append(','.join(str(struct.unpack_from('<i', b, rel(28) + 4 * i)[0]) for i in range(w(24))))
out.append(b[rel(32):rel(32) + 3].decode())
out.append(str(names % 4 == 0 and hashes % 4 == 0))
print(' '.join(out))
)";
    bool ok = false;
    const std::string output = RunPython(script, {folder / "blob.bin"}, &ok);
    ASSERT_TRUE(ok) << output;
    EXPECT_EQ(output, "True hello 6f6e65:1 c3a974c3a9:1 :1 -1,7,305419896 raw True\n");
}
