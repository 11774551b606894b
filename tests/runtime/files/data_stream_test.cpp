/*
 * Checks byte streams over memory, hexadecimal text and files against worked examples, Python's
 * struct module and plain string models. A memory stream either works on a caller's block and
 * stops at its end, or owns a buffer that grows in multiples of 4 KB. Reads, writes, claims and
 * alignment blocks share one 64-bit position, which may lie past the end or wrap to near 2^64. A
 * stream that replaces a file shows its content under the real name only once it is closed or
 * deleted without an error. Tests that arm a write fault disarm it with -1 before going on.
 */
#include "runtime/files/data_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "platform/files/files.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/heap_test_support.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/win_file_stream.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/sync_fault.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

// The length is passed explicitly, so zero bytes in the stream are kept and the result is exactly
// `size` long, not `capacity` long.
std::string Content(const MemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.data), stream.size);
}

// Puts a drive in front of a host path, so that "/tmp/x" becomes "C:/tmp/x", and converts it to
// UTF-16. The string is returned by value: a View() taken from an unnamed result is good only
// until the end of the full expression that made it.
WString WideOf(const std::string& path) {
    const std::u16string w = Wide("C:" + path);
    return WString(w.data(), static_cast<int32_t>(w.size()));
}

}  // namespace

TEST(DataStream, SeekOrigins) {
    uint8_t block[100] = {};
    MemoryStream stream(block, sizeof(block));
    // Offsets from the end count backwards: 100 - 10 = 90. A positive offset therefore lands
    // inside the content and a negative one past it.
    EXPECT_EQ(stream.Seek(10, kSeekEnd), 0u);
    EXPECT_EQ(stream.Tell(), 90u);
    EXPECT_EQ(stream.Seek(-5, kSeekCurrent), 0u);
    EXPECT_EQ(stream.Tell(), 85u);
    // 3 is none of the three origins. Seek still answers 0, so its result cannot tell a caller
    // that nothing moved; only Tell shows the position is still 85.
    EXPECT_EQ(stream.Seek(7, 3), 0u);
    EXPECT_EQ(stream.Tell(), 85u);
    stream.Seek(3, kSeekBegin);
    EXPECT_EQ(stream.Tell(), 3u);
}

TEST(MemoryStream, FixedStreamsStopAtTheirEnd) {
    uint8_t block[8] = {};
    MemoryStream stream(block, sizeof(block));
    stream.SetPosition(6);
    // Two bytes are left between position 6 and the end at 8, so "ab" goes in and "cde" is
    // dropped. The return value is the only sign of the short write.
    EXPECT_EQ(stream.Write("abcde", 5), 2u);
    EXPECT_EQ(memcmp(block + 6, "ab", 2), 0);
    stream.SetPosition(6);
    char out[5];
    EXPECT_EQ(stream.Read(out, 5), 2u);
    EXPECT_EQ(stream.Tell(), 8u);
    EXPECT_EQ(stream.Write(nullptr, 1), 0u);
    EXPECT_EQ(stream.Read(nullptr, 1), 0u);
    EXPECT_EQ(stream.Write("x", -1), 0u);

    // A position past the end moves nothing instead of wrapping the clamp.
    stream.SetPosition(20);
    // 8 - 20 in unsigned arithmetic is close to 2^64, so limiting the count to the bytes left
    // would let all 5 through. The position has to be compared with the size before the
    // subtraction.
    EXPECT_EQ(stream.Read(out, 5), 0u);
    EXPECT_EQ(stream.Write("abc", 3), 0u);
    EXPECT_EQ(stream.Tell(), 20u);
    EXPECT_EQ(stream.Claim(1), nullptr);
    stream.SetPosition(5);
    // A claim hands out the caller's own memory and moves the position over it. Bytes 5 to 7 end
    // exactly at the limit and are granted; the position is then 8, so even a single further byte
    // gives null.
    EXPECT_EQ(stream.Claim(3), block + 5);
    EXPECT_EQ(stream.Claim(1), nullptr);
}

TEST(MemoryStream, GrowableStreamsGrowInSteps) {
    MemoryStream stream;
    EXPECT_EQ(stream.capacity, 0u);
    EXPECT_EQ(stream.Write("x", 1), 1u);
    EXPECT_EQ(stream.capacity, 4096u);
    std::string more(4096, 'y');
    // One byte is already stored, so the content needs 4097 bytes. That is one more than the first
    // step holds, and the capacity goes to the next multiple, 8192.
    EXPECT_EQ(stream.Write(more.data(), 4096), 4096u);
    EXPECT_EQ(stream.size, 4097u);
    EXPECT_EQ(stream.capacity, 8192u);

    // Overwriting inside keeps the size; writing across the end extends it.
    stream.SetPosition(1);
    stream.Write("zz", 2);
    EXPECT_EQ(stream.size, 4097u);
    stream.SetPosition(4096);
    // Writing starts on the last byte, at offset 4096, and replaces it. Two more bytes extend the
    // content, hence 4096 + 3 = 4099 and not 4097 + 3.
    stream.Write("end", 3);
    EXPECT_EQ(stream.size, 4099u);
    EXPECT_EQ(Content(stream).substr(0, 4), "xzzy");
    EXPECT_EQ(Content(stream).substr(4096), "end");

    // Past the end, the gap reads as zeros.
    MemoryStream gap;
    gap.Write("ab", 2);
    gap.SetPosition(6);
    EXPECT_EQ(gap.Write("cd", 2), 2u);
    // The length 8 is needed because the literal contains zeros; without it the expected string
    // would end after "ab".
    EXPECT_EQ(Content(gap), std::string("ab\0\0\0\0cd", 8));
    gap.SetPosition(10);
    // The content ends at 8 and the claim starts at 10, so bytes 8 and 9 are a gap that must be
    // zeroed, just as for a write. The pointer is compared with `data` as it stands after the
    // call, since a claim may move the buffer.
    uint8_t* claimed = gap.Claim(2);
    ASSERT_NE(claimed, nullptr);
    EXPECT_EQ(claimed, gap.data + 10);
    EXPECT_EQ(gap.size, 12u);
    EXPECT_EQ(gap.data[8], 0);
}

// A stream written piece by piece reallocates (and so copies its content) a
// number of times that grows with the logarithm of its size, not once per
// 4 KB; its capacity stays a multiple of 4 KB that holds the content.
TEST(MemoryStream, GrowingStreamsReallocateRarely) {
    MemoryStream stream;
    const std::string piece(1000, 'p');
    int reallocations = 0;
    uint64_t capacity = 0;
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(stream.Write(piece.data(), 1000), 1000u);
        // A changed capacity stands for one reallocation, and the first allocation counts too
        // because `capacity` starts at 0. Growing by a single 4 KB step each time would take about
        // 977 of them for 4,000,000 bytes; doubling takes about ten.
        if (stream.capacity != capacity) ++reallocations;
        capacity = stream.capacity;
        ASSERT_EQ(capacity % kMemoryStreamStep, 0u);
        ASSERT_GE(capacity, stream.size);
    }
    EXPECT_EQ(stream.size, 4000000u);
    EXPECT_LE(reallocations, 40);
    // Bounds the other side of the trade: growing in larger steps may leave at most as much unused
    // room as there is content.
    EXPECT_LE(stream.capacity, stream.size * 2);
}

TEST(DataStream, WriteAtKeepsThePosition) {
    MemoryStream stream;
    stream.Write("hello", 5);
    // WriteAt and ReadAt take their own position and leave the stream's where it was. The 5 left
    // behind by "hello" must survive both calls, or a following plain Write would land in the
    // wrong place.
    EXPECT_EQ(stream.WriteAt(0, "J", 1), 1u);
    EXPECT_EQ(stream.Tell(), 5u);
    char c = 0;
    EXPECT_EQ(stream.ReadAt(4, &c, 1), 1u);
    EXPECT_EQ(c, 'o');
    EXPECT_EQ(stream.Tell(), 5u);
    EXPECT_EQ(Content(stream), "Jello");
}

// An alignment block is a 32-bit pad count followed by that many zero bytes. The count is 4 -
// position % 4, so it lies between 1 and 4 and an aligned position still gets four bytes. The
// count word is itself 4 bytes long and does not alter the remainder: from 9 the block ends at 9 +
// 4 + 3 = 16, from 8 at 8 + 4 + 4 = 16.
TEST(DataStream, AlignmentBlocks) {
    struct Case {
        uint64_t position;
        uint32_t pad;
    } cases[] = {{8, 4}, {9, 3}, {10, 2}, {11, 1}, {0, 4}};
    for (const Case& c : cases) {
        MemoryStream stream;
        std::string filler(c.position, 'f');
        stream.Write(filler.data(), static_cast<int64_t>(filler.size()));
        ASSERT_TRUE(stream.WriteAlign(0));
        EXPECT_EQ(stream.Tell() % 4, 0u);
        EXPECT_EQ(stream.Tell(), c.position + 4 + c.pad);
        uint32_t written = 0;
        // Copied bytewise because the word can start at an odd offset such as 9, where reading it
        // through a uint32_t pointer would be misaligned.
        memcpy(&written, stream.data + c.position, 4);
        EXPECT_EQ(written, c.pad);
        EXPECT_EQ(Content(stream).substr(c.position + 4), std::string(c.pad, '\0'));

        // SkipAlign has to start on the pad word. It reads the count and steps over the padding,
        // which here is the last thing in the stream.
        stream.SetPosition(c.position);
        EXPECT_TRUE(stream.SkipAlign());
        EXPECT_EQ(stream.Tell(), stream.size);
    }
    // A pad word that no writer makes, or one past the end, is refused.
    for (uint32_t bad : {0u, 5u, 4u}) {
        MemoryStream stream;
        stream.WriteU32(bad);
        // 0 and 5 lie outside the range 1 to 4, and the five bytes after them make sure that a
        // lack of data is not what fails. 4 is a valid count, but nothing follows it, so it fails
        // by running past the end.
        if (bad != 4) stream.Write("\0\0\0\0\0", 5);
        stream.SetPosition(0);
        EXPECT_FALSE(stream.SkipAlign()) << bad;
    }
}

TEST(DataStream, RecordsMatchPythonStruct) {
    if (!PythonAvailable()) GTEST_SKIP();
    TempFolder folder;
    MemoryStream stream;
    stream.WriteU32(0xDEADBEEFu);
    stream.WriteU64(0x0102030405060708ull);
    const uint32_t words[3] = {1, 2, 0xFFFFFFFFu};
    // Both calls produce the same twelve bytes, which is why the script prints the same three
    // numbers twice and one reader can take back either record.
    stream.WriteWords3(words);
    stream.WriteBytes12(words);
    // WriteCounted and WriteString share one layout, a 32-bit byte count and then the bytes,
    // without a terminator. The count is in bytes, not characters: the next text has four letters
    // but a count of 5, because its last letter takes two bytes in UTF-8.
    stream.WriteCounted("raw", 3);
    stream.WriteString("caf\xc3\xa9");
    baseArray<uint32_t> array;
    array.Grow(3);
    array[0] = 7;
    array[1] = 8;
    array[2] = 9;
    stream.WriteU32Array(array);
    StringArray texts;
    AddString(texts, String("one", 3));
    AddString(texts, String());
    AddString(texts, String("three", 5));
    stream.WriteStringArray(texts);
    // The records before this take 36 bytes for the numbers, 7 and 9 for the two texts, 16 for the
    // number array and 24 for the string array: 92 in all. That is already a multiple of 4, so the
    // block holds a pad of 4 and four zeros and the file ends at 100.
    stream.WriteAlign(0);
    ASSERT_TRUE(folder.Write("records.bin", Content(stream)));

    bool ok = false;
    // The '<' in each format makes Python read little-endian values without padding of its own, so
    // `o` moves by exactly the stored sizes. The final o == len(b) shows that the writers left no
    // extra bytes behind.
    const std::string out = RunPython(R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
o = 0
def take(fmt):
    global o
    v = struct.unpack_from('<' + fmt, b, o)
    o += struct.calcsize('<' + fmt)
    return v
def text():
    (n,) = take('I')
    return take('%ds' % n)[0]
print('%x' % take('I'))
print('%x' % take('Q'))
print(*take('3I'))
print(*take('3I'))
print(text().decode())
print(text().decode('utf-8'))
(n,) = take('I')
print(*take('%dI' % n))
(n,) = take('I')
print('|'.join(text().decode() for _ in range(n)))
(pad,) = take('I')
print(pad, take('%dB' % pad), o == len(b), o % 4)
)PY",
                                      {folder / "records.bin"}, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out,
              "deadbeef\n102030405060708\n1 2 4294967295\n1 2 4294967295\nraw\ncaf\xc3\xa9\n"
              "7 8 9\none||three\n4 (0, 0, 0, 0) True 0\n");

    // And the readers take back what the writers wrote.
    stream.SetPosition(0);
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    uint32_t record[3] = {};
    EXPECT_TRUE(stream.ReadU32(&u32));
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_TRUE(stream.ReadU64(&u64));
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_TRUE(stream.ReadBytes12(record));
    // The second call overwrites `record`, so the check below looks at the record from
    // WriteBytes12. The first call must still be made to move the position past the earlier twelve
    // bytes.
    EXPECT_TRUE(stream.ReadBytes12(record));
    EXPECT_EQ(record[2], 0xFFFFFFFFu);
    String s;
    EXPECT_TRUE(stream.ReadString(&s));
    EXPECT_TRUE(s.Equals("raw"));
    EXPECT_TRUE(stream.ReadString(&s));
    EXPECT_TRUE(s.Equals("caf\xc3\xa9"));
    baseArray<uint32_t> readArray;
    EXPECT_TRUE(stream.ReadU32Array(&readArray));
    ASSERT_EQ(readArray.count, 3);
    EXPECT_EQ(readArray[2], 9u);
    StringArray readTexts;
    EXPECT_TRUE(stream.ReadStringArray(&readTexts));
    ASSERT_EQ(readTexts.count, 3);
    EXPECT_TRUE(readTexts[0].Equals("one"));
    EXPECT_TRUE(readTexts[1].IsEmpty());
    EXPECT_TRUE(readTexts[2].Equals("three"));
    EXPECT_TRUE(stream.SkipAlign());
    EXPECT_EQ(stream.Tell(), stream.size);
}

// Every cut of a valid record is a failed read, and never leaves a value
// that looks good.
TEST(DataStream, ShortRecordsFailCleanly) {
    // Byte ranges of the whole record: the number at 0 to 3, the text with its count at 4 to 13,
    // the number array at 14 to 25 and the string array at 26 to 40. The checks on `cut` below
    // depend on these offsets and must be adjusted when a field here changes.
    MemoryStream full;
    full.WriteU32(0x11223344u);
    full.WriteString("abcdef");
    baseArray<uint32_t> words;
    words.Grow(2);
    words[0] = 5;
    words[1] = 6;
    full.WriteU32Array(words);
    StringArray texts;
    AddString(texts, String("xy", 2));
    AddString(texts, String("z", 1));
    full.WriteStringArray(texts);
    const std::string bytes = Content(full);

    // The loop stops one short of the full 41 bytes, so each cut lacks at least the last byte. The
    // reads are joined by &&, and those after the first failure do not run.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        std::string copy = bytes.substr(0, cut);
        MemoryStream stream(copy.data(), copy.size());
        // The preset values show what a failed read does to its output. A number is left as it
        // was, so 77 must remain, whereas a text is emptied and "old" must be gone.
        uint32_t word = 77;
        String text("old", 3);
        baseArray<uint32_t> array;
        StringArray strings;
        const bool ok = stream.ReadU32(&word) && stream.ReadString(&text) &&
                        stream.ReadU32Array(&array) && stream.ReadStringArray(&strings);
        EXPECT_FALSE(ok) << cut;
        if (cut < 4) {
            EXPECT_EQ(word, 77u) << cut;
        }
        if (cut > 4 && cut < 14) {
            EXPECT_TRUE(text.IsEmpty()) << cut;
        }
        // Cuts 15 to 25 end inside the number array. From 18 on its count of 2 is complete, yet
        // the array must stay empty instead of holding elements that were not read.
        if (cut > 14 && cut < 26) {
            EXPECT_EQ(array.count, 0) << cut;
        }
        // Holds for each cut, also for 36 to 40, where the first string "xy" is there in full: a
        // string array is delivered whole or not at all.
        EXPECT_EQ(strings.count, 0) << cut;
    }

    // Counts far beyond the stream are refused before anything is allocated.
    for (uint32_t count : {0xFFFFFFFFu, 0x40000000u, 9u}) {
        MemoryStream stream;
        stream.WriteU32(count);
        stream.WriteU32(0);
        for (int kind = 0; kind < 3; ++kind) {
            stream.SetPosition(0);
            String text;
            baseArray<uint32_t> array;
            StringArray strings;
            const bool ok = kind == 0   ? stream.ReadString(&text)
                            : kind == 1 ? stream.ReadU32Array(&array)
                                        : stream.ReadStringArray(&strings);
            EXPECT_FALSE(ok) << count << " " << kind;
        }
    }
    bool ok = true;
    MemoryStream empty;
    // This reader returns the value itself and reports failure through the flag. `ok` is set to
    // true beforehand, so the false can only come from the call.
    EXPECT_EQ(empty.ReadU32Value(&ok), 0u);
    EXPECT_FALSE(ok);
}

TEST(DataStream, ByteSwaps) {
    EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(HexTextStream, TwoDigitsPerByte) {
    HexTextStream stream;
    const uint8_t bytes[] = {0x00, 0x1A, 0xFF};
    EXPECT_EQ(stream.Write(bytes, 3), 3u);
    EXPECT_TRUE(stream.Text().Equals("001AFF"));
    // Positions and sizes count bytes, not digits: six digits are three bytes.
    EXPECT_EQ(stream.Size(), 3u);
    stream.SetPosition(5);
    // The content ends at byte 3 and the write goes to byte 5, so two zero bytes are filled in as
    // "0000" before "1A".
    stream.Write(bytes + 1, 1);
    EXPECT_TRUE(stream.Text().Equals("001AFF00001A"));
    stream.SetPosition(1);
    uint8_t out[8] = {};
    // Six bytes minus position 1 leaves five to read: 1A FF 00 00 1A.
    EXPECT_EQ(stream.Read(out, 8), 5u);
    EXPECT_EQ(out[0], 0x1A);
    EXPECT_EQ(out[4], 0x1A);
    EXPECT_EQ(stream.Read(out, 1), 0u);
}

// A position sought before the start is near 2^64: the end of a write
// there wrapped to a small number and the digits went in front of the text.
TEST(HexTextStream, WritesPastTheTextLimitOrBeforeTheStartTakeNothing) {
    // Four bytes written at -2 would end at 2, and at -3 would end at 1, so a test of the end
    // alone would accept them. It is the start that has to be checked.
    const uint8_t bytes[] = {0xAB, 0xCD, 0xEF, 0x12};
    const struct {
        int64_t offset;
        int origin;
        int64_t count;
    } cases[] = {
        {-2, kSeekBegin, 4},
        {-3, kSeekCurrent, 4},
        {12, kSeekEnd, 4},
        {INT32_MAX / 2 - 3, kSeekBegin, 4},
        {INT32_MAX / 2 + 1, kSeekBegin, 1},
    };
    for (const auto& c : cases) {
        // Twenty digits make ten bytes. A new stream stands at its start, which puts -3 from the
        // current position before it, and 12 back from the end gives 10 - 12 = -2.
        HexTextStream stream(String::FromCString("00112233445566778899"));
        stream.Seek(c.offset, c.origin);
        EXPECT_EQ(stream.Write(bytes, c.count), 0u) << c.offset << " " << c.origin;
        EXPECT_TRUE(stream.Text().Equals("00112233445566778899")) << c.offset << " " << c.origin;
    }
}

// Random writes, some of them taking their bytes from the stream's own text
// (which the write grows into a new buffer, or rewrites in place), against
// a byte string and its hexadecimal digits.
TEST(HexTextStream, WritesAgreeWithAModelAlsoTakingTheirOwnText) {
    heap_test::TestHeap heap;
    HeapScope scope(heap);
    std::mt19937 random(5);
    const auto hex = [](const std::string& bytes) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string text;
        for (const char c : bytes) {
            // The cast matters where char is signed: a byte of 0x80 or more would shift as a
            // negative number and index in front of the digit table.
            text += kDigits[static_cast<uint8_t>(c) >> 4];
            text += kDigits[static_cast<uint8_t>(c) & 15];
        }
        return text;
    };
    HexTextStream stream;
    std::string model;
    for (int step = 0; step < 3000; ++step) {
        // Reaches up to 7 bytes past the end, so that some writes have a gap to fill. The added 8
        // also keeps the divisor from being 0 while the model is empty.
        const uint64_t position = random() % (model.size() + 8);
        stream.SetPosition(position);
        std::string bytes;
        const char* source = nullptr;
        const std::string digits = hex(model);
        // The second test is needed because an empty text offers nothing to take bytes from, and
        // random() % 0 is undefined.
        if (random() % 2 == 0 || digits.empty()) {
            bytes.assign(random() % 40 + 1, static_cast<char>(random()));
            source = bytes.data();
        } else {
            const size_t from = random() % digits.size();
            const size_t n = random() % (digits.size() - from) + 1;
            // The expected bytes are copied before the write. `source` points into the text that
            // the write is about to change or replace, so it cannot be consulted afterwards.
            bytes = digits.substr(from, n);
            source = stream.Text().Data() + from;
        }
        ASSERT_EQ(stream.Write(source, static_cast<int64_t>(bytes.size())), bytes.size());
        // resize fills the gap with zeros, and replace then overwrites what is there and extends
        // the string where the bytes run past its end. These are the rules the stream has to
        // follow.
        if (position > model.size()) model.resize(position, '\0');
        model.replace(position, bytes.size(), bytes);
        ASSERT_EQ(std::string(stream.Text().Data(), stream.Text().Length()), hex(model))
            << "step " << step;
        // A write may take nearly all digits, which are twice as many as the bytes, so the content
        // can about triple in one step. Starting over keeps the comparison of the whole text after
        // each step affordable; stream and model must be emptied together.
        if (model.size() > 3000) {
            stream = HexTextStream();
            model.clear();
        }
    }
}

TEST(WinFileStream, OpenersAndTransfers) {
    TempFolder folder;
    const WString name = WideOf(folder / "f.bin");
    WinFileStream stream;
    // A failed open leaves the object closed and reusable: Close reports false because there is
    // nothing to close, and the same object then creates the file.
    EXPECT_FALSE(stream.OpenRead(name.View()));
    EXPECT_FALSE(stream.writable);
    EXPECT_FALSE(stream.Close());
    ASSERT_TRUE(stream.CreateNew(name.View()));
    EXPECT_TRUE(stream.writable);
    EXPECT_EQ(stream.Write("0123456789", 10), 10u);
    stream.Seek(3, kSeekEnd);
    EXPECT_EQ(stream.Tell(), 7u);
    EXPECT_TRUE(stream.Close());
    // CreateNew insists on a name that is not taken, and the file closed just above now has it.
    EXPECT_FALSE(stream.CreateNew(name.View()));

    // The factory functions return an object that the caller must delete, or null when the file
    // cannot be opened.
    WinFileStream* reader = OpenReadStream(name.View());
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(reader->writable);
    EXPECT_EQ(reader->Size(), 10u);
    // The first read below asks for far more than these 16 bytes and fits only because the file
    // holds 10. A longer test file needs a larger buffer.
    std::string buffer(16, '\0');
    // A count past 32 bits is clamped, not cut to its low word.
    EXPECT_EQ(reader->Read(buffer.data(), (int64_t{1} << 32) + 10), 10u);
    EXPECT_EQ(reader->Read(buffer.data(), -1), 0u);
    EXPECT_EQ(reader->SetPosition(2), 1u);
    EXPECT_EQ(reader->Read(buffer.data(), 3), 3u);
    EXPECT_EQ(buffer.substr(0, 3), "234");
    EXPECT_EQ(reader->Write("x", 1), 0u);
    delete reader;

    // Opening for reading and writing keeps the existing content: only the first two of the ten
    // bytes change, and WriteAt leaves the position at 0.
    WinFileStream* both = OpenReadWriteStream(name.View());
    ASSERT_NE(both, nullptr);
    both->WriteAt(0, "AB", 2);
    EXPECT_EQ(both->Tell(), 0u);
    delete both;
    EXPECT_EQ(folder.Read("f.bin"), "AB23456789");

    // A replacement whose flush fails is not written, and its close says so.
    ASSERT_TRUE(stream.CreateAlways(name.View()));
    EXPECT_EQ(stream.Write("lost", 4), 4u);
    // The write has already reported success at this point, so the failed flush surfaces only in
    // the result of Close. A caller that ignores that result would take "lost" for saved.
    FailNextSync();
    EXPECT_FALSE(stream.Close());
    EXPECT_EQ(folder.Read("f.bin"), "AB23456789");

    EXPECT_EQ(OpenNewFileStream(name.View()), nullptr);
    EXPECT_EQ(OpenReadStream(WideOf(folder / "none").View()), nullptr);
    WinFileStream* general = OpenFileStream(name.View(), platform::kGenericRead,
                                            platform::kOpenExisting, platform::kShareRead);
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->Size(), 10u);
    delete general;
}

TEST(WinFileStream, ReplacingWritersKeepTheOldFileOnFailure) {
    TempFolder folder;
    ASSERT_TRUE(folder.Write("settings.ini", "old"));
    const WString name = WideOf(folder / "settings.ini");
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);

    WinFileStream* stream = ReplaceFileStream(name.View());
    ASSERT_NE(stream, nullptr);
    platform::SetWriteFaultAfter(3);
    EXPECT_TRUE(stream->WriteU32(1) == false);  // only 3 of 4 bytes went out
    platform::SetWriteFaultAfter(-1);
    // This write succeeds, but the earlier short one is remembered: Close must refuse to put a
    // file in place that has a hole in the middle, although the last call went well.
    EXPECT_TRUE(stream->WriteString("more"));
    EXPECT_FALSE(stream->Close());
    delete stream;
    EXPECT_EQ(folder.Read("settings.ini"), "old");
    const std::string logged = log.Text();
    EXPECT_NE(logged.find("file not written"), std::string::npos) << logged;
    EXPECT_NE(logged.find("settings.ini"), std::string::npos) << logged;

    // A stream deleted without Close commits too.
    stream = ReplaceFileStream(name.View());
    ASSERT_NE(stream, nullptr);
    stream->Write("new", 3);
    delete stream;
    EXPECT_EQ(folder.Read("settings.ini"), "new");

    WinFileStream local;
    ASSERT_TRUE(local.CreateAlways(name.View()));
    local.Write("abandoned", 9);
    // Abandon is the counterpart of Close and drops the written bytes without touching the old
    // file. It is needed because simply destroying the stream would commit them, as shown above.
    local.Abandon();
    EXPECT_EQ(folder.Read("settings.ini"), "new");

    // The general openers replace whole files the same way.
    for (const bool factory : {true, false}) {
        SCOPED_TRACE(factory);
        WinFileStream opened;
        WinFileStream* general = &opened;
        if (factory) {
            general = OpenFileStream(name.View(), platform::kGenericWrite, platform::kCreateAlways,
                                     platform::kShareRead);
            ASSERT_NE(general, nullptr);
        } else {
            ASSERT_TRUE(opened.Open(name.View(), platform::kGenericRead | platform::kGenericWrite,
                                    platform::kCreateAlways, 0));
        }
        // While the writer is open, readers of the name still see the previous content.
        EXPECT_EQ(folder.Read("settings.ini"), "new");
        platform::SetWriteFaultAfter(2);
        EXPECT_EQ(general->Write("lost", 4), 2u);
        platform::SetWriteFaultAfter(-1);
        EXPECT_FALSE(general->Close());
        // Only the factory's stream lives on the heap. In the other round `general` points at the
        // local `opened`, which must not be deleted.
        if (factory) delete general;
        EXPECT_EQ(folder.Read("settings.ini"), "new");
    }
}

// Random positions, writes, reads and claims against a std::string model of
// a growable stream. Written bytes often come from the stream's own content;
// a block taken from the heap after every step keeps the stream from growing
// in place, so its content moves whenever a write makes it grow.
TEST(MemoryStream, GrowableStreamsAgreeWithAStringAlsoWritingTheirOwnBytes) {
    heap_test::TestHeap heap;
    HeapScope scope(heap);
    std::mt19937 random(31);
    MemoryStream stream;
    std::string model;
    uint64_t position = 0;
    for (int step = 0; step < 4000; ++step) {
        const uint64_t size = model.size();
        switch (random() % 5) {
            case 0: {
                position = random() % (size + 50);
                stream.SetPosition(position);
                break;
            }
            case 1: {
                // The letter changes with the step, so bytes left over from an earlier write can
                // be told from the new ones.
                const std::string bytes(random() % 3000, static_cast<char>('A' + step % 26));
                ASSERT_EQ(stream.Write(bytes.data(), static_cast<int64_t>(bytes.size())),
                          bytes.size());
                if (position > model.size()) model.resize(position, '\0');
                model.replace(position, bytes.size(), bytes);
                position += bytes.size();
                break;
            }
            case 2: {
                if (size == 0) break;
                // Half of the time the source starts at the very beginning of the buffer. `n`
                // stays within the content, from 1 to size - from, so the source range is valid
                // when the call begins.
                const uint64_t from = random() % 2 ? 0 : random() % size;
                const uint64_t n = random() % (size - from) + 1;
                // Taken from the model beforehand, because source and target may overlap and a
                // growing stream moves its content while the write still needs it.
                const std::string bytes = model.substr(from, n);
                ASSERT_EQ(stream.Write(stream.data + from, static_cast<int64_t>(n)), n)
                    << "step " << step;
                if (position > model.size()) model.resize(position, '\0');
                model.replace(position, n, bytes);
                position += n;
                break;
            }
            case 3: {
                char out[64];
                const uint64_t n = random() % sizeof out;
                // The comparison comes first because size - position would wrap to a huge number
                // for a position past the end.
                const uint64_t expected = position >= size ? 0 : std::min(n, size - position);
                ASSERT_EQ(stream.Read(out, static_cast<int64_t>(n)), expected);
                if (expected > 0) {
                    ASSERT_EQ(std::string(out, expected), model.substr(position, expected));
                }
                position += expected;
                break;
            }
            default: {
                const uint64_t n = random() % 100;
                uint8_t* claimed = stream.Claim(n);
                ASSERT_NE(claimed, nullptr);
                // A claim makes the content reach position + n, also for n = 0, and fills a gap in
                // front with zeros. The claimed bytes themselves are then set to 'c' in stream and
                // model alike, so nothing is assumed about their earlier values.
                if (position + n > model.size()) model.resize(position + n, '\0');
                for (uint64_t i = 0; i < n; ++i) claimed[i] = model[position + i] = 'c';
                position += n;
                break;
            }
        }
        if (model.size() > 200000) {
            model.clear();
            position = 0;
            // Setting `size` directly keeps the buffer and its old bytes. A later write past the
            // end therefore lands on used memory, and the stream has to zero the gap itself to go
            // on matching the model.
            stream.size = 0;
            stream.SetPosition(0);
        }
        ASSERT_NE(MemResize(nullptr, 16), nullptr);  // freed with the heap
        ASSERT_EQ(stream.Tell(), position);
        ASSERT_EQ(Content(stream), model) << "step " << step;
    }
}

// Random seeks of every origin, transfers at a position, claims and
// alignment blocks on fixed and growable streams, against a model of the
// rules: a position is a free 64-bit number (a seek before the start wraps
// it to near 2^64); reads and fixed writes move nothing at or past the end
// and stop there; a growable write past the end fills the gap with zeros,
// and one whose end cannot be had (a position before the start) moves
// nothing and changes nothing.
TEST(MemoryStream, SeeksAndTransfersAgreeWithAModel) {
    std::mt19937 random(57);
    for (int round = 0; round < 40; ++round) {
        const bool growable = round % 2 == 0;
        // The fixed stream works directly on this string's memory, so the string must outlive the
        // stream and must not be resized. The model below is a separate copy.
        std::string fixedBlock(static_cast<size_t>(random() % 300), 'f');
        MemoryStream fixedStream(fixedBlock.data(), fixedBlock.size());
        MemoryStream growableStream;
        MemoryStream& stream = growable ? growableStream : fixedStream;
        std::string model = growable ? std::string() : fixedBlock;
        uint64_t position = 0;
        auto writable = [&](uint64_t at, uint64_t n) {
            // How many bytes a write of n at `at` moves.
            if (!growable) return at >= model.size() ? 0 : std::min<uint64_t>(n, model.size() - at);
            // Positions in this test are either small or within some thousands of 2^64. 2^40
            // merely separates the two groups; it is not a limit of the stream.
            return at > (uint64_t{1} << 40) ? 0 : n;
        };
        auto put = [&](uint64_t at, const std::string& bytes) {
            // Writing no bytes changes nothing, even past the end: the gap is not filled. Claims
            // differ, which is why their case extends the model itself.
            if (bytes.empty()) return;
            if (at > model.size()) model.resize(at, '\0');
            model.replace(at, bytes.size(), bytes);
        };
        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
            const uint64_t size = model.size();
            // Gives -30 to size + 29, so offsets fall before the start, inside the content and
            // past the end.
            const int64_t offset = static_cast<int64_t>(random() % (size + 60)) - 30;
            const std::string bytes(random() % 40, static_cast<char>('a' + step % 26));
            switch (random() % 8) {
                case 0: {
                    const int origin = static_cast<int>(random() % 4);
                    EXPECT_EQ(stream.Seek(offset, origin), 0u);
                    if (origin == kSeekBegin) position = static_cast<uint64_t>(offset);
                    if (origin == kSeekCurrent) position += static_cast<uint64_t>(offset);
                    // Unsigned arithmetic covers both directions. With a size of 10, an offset of
                    // 4 gives 6, -5 gives 15, and 12 wraps to 2^64 - 2.
                    if (origin == kSeekEnd) position = size - static_cast<uint64_t>(offset);
                    break;
                }
                case 1: {
                    const uint64_t n = writable(position, bytes.size());
                    ASSERT_EQ(stream.Write(bytes.data(), int64_t(bytes.size())), n);
                    put(position, bytes.substr(0, n));
                    position += n;
                    break;
                }
                case 2: {
                    char out[64];
                    const uint64_t n = random() % sizeof out;
                    const uint64_t expected = position >= size ? 0 : std::min(n, size - position);
                    ASSERT_EQ(stream.Read(out, int64_t(n)), expected);
                    if (expected > 0) {
                        ASSERT_EQ(std::string(out, expected), model.substr(position, expected));
                    }
                    position += expected;
                    break;
                }
                case 3: {
                    // A negative offset becomes a position near 2^64, where no byte may move.
                    // `position` is left alone in this case and the next one, and the common check
                    // after the switch confirms that the stream's was restored.
                    const auto at = static_cast<uint64_t>(offset);
                    const uint64_t n = writable(at, bytes.size());
                    ASSERT_EQ(stream.WriteAt(at, bytes.data(), int64_t(bytes.size())), n);
                    put(at, bytes.substr(0, n));
                    break;
                }
                case 4: {
                    const auto at = static_cast<uint64_t>(offset);
                    char out[64];
                    const uint64_t expected = at >= size ? 0 : std::min<uint64_t>(40, size - at);
                    ASSERT_EQ(stream.ReadAt(at, out, 40), expected);
                    if (expected > 0) {
                        ASSERT_EQ(std::string(out, expected), model.substr(at, expected));
                    }
                    break;
                }
                case 5: {
                    const uint64_t n = bytes.size();
                    // A growable claim, even of nothing, makes the content
                    // reach its end.
                    const bool fits = growable ? writable(position, 1) == 1
                                               : position <= size && size - position >= n;
                    uint8_t* claimed = stream.Claim(n);
                    ASSERT_EQ(claimed != nullptr, fits);
                    if (!fits) break;
                    if (n > 0) memcpy(claimed, bytes.data(), n);
                    if (position + n > model.size()) model.resize(position + n, '\0');
                    put(position, bytes);
                    position += n;
                    break;
                }
                case 6: {
                    // For a position before the start the signed remainder is negative, so -2
                    // gives a pad of 6 here. That does not matter to the comparison, because no
                    // byte can be written there and the call fails.
                    const auto pad = static_cast<uint32_t>(4 - static_cast<int64_t>(position) % 4);
                    std::string block(4 + pad, '\0');
                    memcpy(block.data(), &pad, 4);
                    const uint64_t n = writable(position, block.size());
                    ASSERT_EQ(stream.WriteAlign(), n == block.size());
                    // A fixed stream writes what fits of each part.
                    const uint64_t word = writable(position, 4);
                    put(position, block.substr(0, word));
                    const uint64_t rest = writable(position + word, pad);
                    put(position + word, block.substr(4, rest));
                    position += word + rest;
                    break;
                }
                default: {
                    if (random() % 4 == 0) {
                        // Before the start: the wrapped position lies near 2^64.
                        const uint64_t back = position + 1 + random() % 5000;
                        stream.Seek(-static_cast<int64_t>(back), kSeekCurrent);
                        position -= back;
                    } else {
                        const uint64_t back = size + 1 + random() % 5000;
                        stream.Seek(static_cast<int64_t>(back), kSeekEnd);
                        position = size - back;
                    }
                    break;
                }
            }
            ASSERT_EQ(stream.Tell(), position);
            ASSERT_EQ(stream.Size(), model.size());
            ASSERT_EQ(Content(stream), model);
            // Also true of fixed streams, whose capacity must cover the block they were given.
            ASSERT_GE(stream.capacity, stream.size);
        }
    }
}
