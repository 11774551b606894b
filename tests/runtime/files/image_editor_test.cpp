#include "runtime/files/image_editor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/files/memory_stream.h"

using namespace runtime;

namespace {

// A block of n bytes, each byte its own offset (so moved bytes are easy
// to follow), with RelOffset words written over it.
struct TestBlock {
    std::vector<uint8_t> bytes;
    explicit TestBlock(int32_t n) : bytes(size_t(n)) {
        for (int32_t i = 0; i < n; ++i) bytes[size_t(i)] = uint8_t(i);
    }
    void SetWord(int32_t at, int32_t value) { memcpy(&bytes[size_t(at)], &value, 4); }
    const uint8_t* At(int32_t at) const { return bytes.data() + at; }
};

int32_t WordAt(const uint8_t* block, int32_t at) {
    int32_t value;
    memcpy(&value, block + at, 4);
    return value;
}

}  // namespace

TEST(ImageEditor, InsertionShiftsOnlyOffsetsThatCrossIt) {
    const struct {
        int32_t field, value, expected;
    } cases[] = {
        {0, 32, 40},     // forward across the insertion
        {0, 8, 8},       // ends before it
        {40, -36, -44},  // backward across it
        {4, 12, 20},     // onto the insertion point: behind the inserted bytes
        {20, 8, 8},      // both behind it
    };
    for (const auto& c : cases) {
        TestBlock block(64);
        block.SetWord(c.field, c.value);
        ImageEditor editor;
        ASSERT_TRUE(editor.Start(block.At(0), 64));
        editor.TypeMap()[c.field] = kImageMarkRelOffset;
        ASSERT_TRUE(editor.AddEdit(block.At(16), 0, nullptr, 8));
        ASSERT_TRUE(editor.Build());
        ASSERT_EQ(editor.NewSize(), 72);
        EXPECT_EQ(WordAt(editor.Block(), c.field >= 16 ? c.field + 8 : c.field), c.expected)
            << c.field << " " << c.value;
    }
}

TEST(ImageEditor, NewPositionSkipsRemovedRangesAndMovesPastInsertions) {
    TestBlock block(64);
    ImageEditor editor;
    ASSERT_TRUE(editor.Start(block.At(0), 64));
    ASSERT_TRUE(editor.AddEdit(block.At(8), 4, nullptr, 0));   // drop 8..11
    ASSERT_TRUE(editor.AddEdit(block.At(20), 0, nullptr, 6));  // insert at 20
    EXPECT_EQ(editor.NewPosition(7), 7);
    EXPECT_EQ(editor.NewPosition(9), 9);  // inside the removed range
    EXPECT_EQ(editor.NewPosition(12), 8);
    EXPECT_EQ(editor.NewPosition(20), 22);
    EXPECT_EQ(editor.NewPosition(63), 65);
    EXPECT_FALSE(editor.AddEdit(block.At(60), 8, nullptr, 0));  // past the end
}

TEST(ImageEditor, AlignmentEditDropsOldPaddingAndRealigns) {
    // 12 bytes of padding from 20 to 32; 4 bytes inserted at 0 would move
    // the data at 32 to 36, the alignment brings it back to 32.
    TestBlock block(48);
    block.SetWord(0, 32);
    ImageEditor editor;
    ASSERT_TRUE(editor.Start(block.At(0), 48));
    editor.TypeMap()[0] = kImageMarkRelOffset;
    ASSERT_TRUE(editor.AddAlignment(block.At(20), 16));
    ASSERT_TRUE(editor.AddEditCopy(block.At(0), 0, "ABCD", 4));
    editor.Relocate();
    ASSERT_EQ(editor.EditCount(), 2);
    EXPECT_EQ(editor.Edit(0).inserted, 4);  // sorted by position
    EXPECT_EQ(editor.Edit(1).removed, 12);
    EXPECT_EQ(editor.Edit(1).inserted, 8);
    EXPECT_EQ(editor.NewPosition(32), 32);
    ASSERT_TRUE(editor.Build());
    ASSERT_EQ(editor.NewSize(), 48);
    const uint8_t* out = editor.Block();
    EXPECT_EQ(memcmp(out, "ABCD", 4), 0);
    EXPECT_EQ(WordAt(out, 4), 28);  // the offset moved to 4 and still reaches 32
    for (int32_t i = 8; i < 24; ++i) EXPECT_EQ(out[i], i - 4) << i;
    for (int32_t i = 24; i < 32; ++i) EXPECT_EQ(out[i], 0) << i;
    for (int32_t i = 32; i < 48; ++i) EXPECT_EQ(out[i], i) << i;
}

TEST(ImageEditor, StreamGetsTheBytesTheBuildMakes) {
    TestBlock block(100);
    block.SetWord(4, 60);
    block.SetWord(80, -76);
    const char text[] = "inserted text";
    std::string expected;
    {
        ImageEditor editor;
        ASSERT_TRUE(editor.Start(block.At(0), 100));
        editor.TypeMap()[4] = kImageMarkRelOffset;
        editor.TypeMap()[80] = kImageMarkRelOffset;
        ASSERT_TRUE(editor.AddEdit(block.At(10), 5, text, 13));
        ASSERT_TRUE(editor.AddEdit(block.At(40), 3, nullptr, 37));  // zeros, more than a piece
        ASSERT_TRUE(editor.AddEditCopy(block.At(90), 0, "xy", 2));
        ASSERT_TRUE(editor.Build());
        expected.assign(reinterpret_cast<const char*>(editor.Block()), size_t(editor.NewSize()));
    }
    ASSERT_EQ(expected.size(), size_t(100 - 5 + 13 - 3 + 37 + 2));
    std::string manual(reinterpret_cast<const char*>(block.At(0)), 100);
    manual.insert(90, "xy");
    manual.replace(40, 3, std::string(37, '\0'));
    manual.replace(10, 5, text, 13);
    // The offsets: 4 -> 60 becomes 4 -> 60 + 8 + 34; 80 -> 4 moves to 122.
    const int32_t forward = 60 + 8 + 34;
    const int32_t backward = -(80 + 8 + 34 - 4);
    manual.replace(4, 4, reinterpret_cast<const char*>(&forward), 4);
    manual.replace(80 + 8 + 34, 4, reinterpret_cast<const char*>(&backward), 4);
    EXPECT_EQ(expected, manual);

    ImageEditor editor;
    ASSERT_TRUE(editor.Start(block.At(0), 100));
    editor.TypeMap()[4] = kImageMarkRelOffset;
    editor.TypeMap()[80] = kImageMarkRelOffset;
    ASSERT_TRUE(editor.AddEdit(block.At(10), 5, text, 13));
    ASSERT_TRUE(editor.AddEdit(block.At(40), 3, nullptr, 37));
    ASSERT_TRUE(editor.AddEditCopy(block.At(90), 0, "xy", 2));
    MemoryStream stream;
    ASSERT_TRUE(editor.WriteTo(stream));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.data), size_t(stream.size)),
              expected);
}

TEST(ImageEditor, BigEndianOffsetsAndWordWrites) {
    TestBlock block(32);
    block.SetWord(8, 16);
    ImageEditor editor;
    ASSERT_TRUE(editor.Start(block.At(0), 32));
    editor.SetBigEndian(true);
    editor.TypeMap()[8] = kImageMarkRelOffset;
    ASSERT_TRUE(editor.AddEdit(block.At(12), 0, nullptr, 4));
    editor.WriteWord(block.At(0), 0x01020304u);
    editor.WriteWord(block.At(2), 0xFFFFFFFFu);   // off a word: ignored
    editor.WriteWord(block.At(32), 0xFFFFFFFFu);  // past the end: ignored
    ASSERT_TRUE(editor.Build());
    const uint8_t* out = editor.Block();
    const uint8_t first[] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(out, first, 4), 0);
    const uint8_t offset[] = {0, 0, 0, 20};
    EXPECT_EQ(memcmp(out + 8, offset, 4), 0);
    EXPECT_EQ(editor.NewSize(), 36);
    EXPECT_EQ(out[35], 31);

    ImageEditor native;
    ASSERT_TRUE(native.Start(block.At(0), 32));
    native.WriteWord(block.At(4), 0x01020304u);
    EXPECT_EQ(WordAt(native.Block(), 4), 0x01020304);
}

TEST(ImageEditor, OverlappingEditsAreRefused) {
    TestBlock block(32);
    ImageEditor editor;
    ASSERT_TRUE(editor.Start(block.At(0), 32));
    ASSERT_TRUE(editor.AddEdit(block.At(4), 8, nullptr, 0));
    ASSERT_TRUE(editor.AddEditCopy(block.At(8), 0, "z", 1));  // inside the removed bytes
    MemoryStream stream;
    EXPECT_FALSE(editor.WriteTo(stream));
    EXPECT_FALSE(editor.Build());
}

// A second round of edits on the block the first round built: the editor
// starts again from its own block, which it copies before letting it go.
TEST(ImageEditor, StartsAgainFromTheBlockItBuilt) {
    TestBlock block(64);
    block.SetWord(0, 40);
    ImageEditor editor;
    ASSERT_TRUE(editor.Start(block.At(0), 64));
    editor.TypeMap()[0] = kImageMarkRelOffset;
    ASSERT_TRUE(editor.AddEditCopy(block.At(8), 0, "12345678", 8));
    ASSERT_TRUE(editor.Build());
    const std::vector<uint8_t> first(editor.Block(), editor.Block() + editor.NewSize());
    ASSERT_EQ(first.size(), 72u);
    EXPECT_EQ(WordAt(first.data(), 0), 48);

    // Edit addresses point into the block started from, which the editor
    // keeps.
    const uint8_t* built = editor.Block();
    ASSERT_TRUE(editor.Start(built, editor.NewSize()));
    ASSERT_EQ(editor.Size(), 72);
    EXPECT_EQ(std::vector<uint8_t>(editor.Block(), editor.Block() + 72), first);
    EXPECT_EQ(std::vector<uint8_t>(built, built + 72), first);
    editor.TypeMap()[0] = kImageMarkRelOffset;
    ASSERT_TRUE(editor.AddEdit(built + 64, 8, nullptr, 0));
    ASSERT_TRUE(editor.Build());
    ASSERT_EQ(editor.NewSize(), 64);
    EXPECT_EQ(WordAt(editor.Block(), 0), 48);
    EXPECT_EQ(memcmp(editor.Block() + 8, "12345678", 8), 0);
    for (int32_t i = 16; i < 64; ++i) EXPECT_EQ(editor.Block()[i], i - 8) << i;

    // Started again from the block it keeps, and from a place inside its
    // copy: the same bytes each time.
    const std::vector<uint8_t> second(editor.Block(), editor.Block() + 64);
    const uint8_t* again = editor.Block();
    ASSERT_TRUE(editor.Start(again, 64));
    ASSERT_TRUE(editor.Start(again, 64));
    EXPECT_EQ(std::vector<uint8_t>(editor.Block(), editor.Block() + 64), second);
    ASSERT_TRUE(editor.Start(editor.Block() + 8, 56));
    EXPECT_EQ(std::vector<uint8_t>(editor.Block(), editor.Block() + 56),
              std::vector<uint8_t>(second.begin() + 8, second.end()));
}

TEST(ImageEditor, LayoutPastTheThirtyTwoBitRangeIsRefused) {
    // Insertions whose sum passes INT32_MAX: once just past it, once past
    // 2^32, where a 32-bit size would have come out as a small positive one.
    const struct {
        int32_t first, second;
    } cases[] = {
        {INT32_MAX, 0},
        {INT32_MAX, INT32_MAX},
        {INT32_MAX - 64, 1},
    };
    for (const auto& c : cases) {
        TestBlock block(64);
        block.SetWord(0, 32);
        ImageEditor editor;
        ASSERT_TRUE(editor.Start(block.At(0), 64));
        editor.TypeMap()[0] = kImageMarkRelOffset;
        ASSERT_TRUE(editor.AddEdit(block.At(16), 0, nullptr, c.first));
        ASSERT_TRUE(editor.AddEdit(block.At(48), 0, nullptr, c.second));
        editor.Relocate();
        ASSERT_EQ(editor.NewSize(), -1) << c.first << " " << c.second;
        EXPECT_EQ(WordAt(editor.Block(), 0), 32);
        MemoryStream stream;
        EXPECT_FALSE(editor.WriteTo(stream));
        EXPECT_EQ(stream.size, 0);
        EXPECT_FALSE(editor.Build());
    }
}
