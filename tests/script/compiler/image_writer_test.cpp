/*
 * Builds one script image from a hand-written plan and runs the byte-swapping walk over it. Module
 * owns the image and its source table; a test hands the block to an ImageWriter with Start, lets
 * SwapScriptImage walk it, then inspects two parallel buffers, the output bytes and one mark per
 * byte. The Python reader parses the original and the swapped bytes without using the C++ structs,
 * so a word the walk misses shows up as a difference. The last test gives the marks to an
 * ImageEditor, which needs them to find the offsets to correct when sections move.
 */
#include "script/compiler/image_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/mspace.h"
#include "runtime/files/image_editor.h"
#include "script/table/table_node.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_image.h"
#include "script/vm/script_image_maker.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace script;

namespace {

// A module that has something in every section.
struct Module {
    // Held by one counted reference from construction to destruction, because the plan points into
    // its root while the image is made.
    DataTable* table = nullptr;
    void* block = nullptr;
    int32_t size = 0;

    Module() {
        table = new DataTable();
        table->AddRef();
        const char* text =
            "[Items]\r\nsword: 10 \"blade\"\r\nshield: 2.5\r\n[mode]\r\nslice: 1\r\n";
        table->ParseText(String(text, int32_t(strlen(text))));
        ImagePlan plan;
        // Points into the table rather than owning a copy, so the table has to outlive the
        // MakeScriptImage call.
        plan.table = &table->root;
        plan.tableSlots = 2;
        plan.path = "scripts\\walk.script";
        // "speed" and "Items" also occur as symbol names in the imports, so the same text is
        // reached from two sections.
        plan.strings = {"hello", "speed", "Items"};
        plan.natives = {"print"};
        // The records cover both kinds: one names a module and has no table entry, the other has
        // an empty module text and uses table entry 0. The first has two symbols, so the running
        // symbol index of the second is 2, which the expected Python output shows as the last
        // number of that record.
        plan.imports = {
            {2, "lib.script", "", kNoTableEntry, {{"", 0}, {"speed", 4}}},
            {3, "", "table", 0, {{"Items", 7}}},
        };
        plan.globals = {"Speed", "count"};
        // The first program has 9 code words and the second 7. Program 1 therefore starts at word
        // 9, a number that both the Python output and the editor test rely on; changing the code
        // here means changing it there.
        plan.programs = {
            {"",
             {},
             0,
             2,
             {Op(kOpString, 1), 0, 0, Op(kOpNativeCall, 1), 1, 0, 0, 1, Op(kOpEnd, 2)}},
            {"run",
             {"a", "tmp"},
             1,
             1,
             {Op(kOpNumber, 4), 0, FloatBits(-1.5f), Op(kOpSetLocal, 4), 1, 0, Op(kOpEnd, 5)}},
        };
        block = MakeScriptImage(plan, &size);
    }
    ~Module() {
        MemFree(block);
        table->Release();
    }
    // Gives a reference into the block. Offsets in the image count from the field that holds them,
    // so a ScriptImage copied by value to another address would point at the wrong bytes.
    const ScriptImage& image() const { return *static_cast<const ScriptImage*>(block); }
};

// Takes an explicit length, since image bytes and marks contain zeros that would end a C string
// early. n must not be negative.
std::string Bytes(const void* data, int32_t n) {
    return std::string(static_cast<const char*>(data), size_t(n));
}

// Reads an image with Python's struct in a given byte order; compares the
// little-endian original with the swapped one read big-endian, and checks
// that every byte is either in a converted word, in a text, or padding.
const char kReader[] = R"PY(
import struct, sys
orig = open(sys.argv[1], 'rb').read()
swapped = open(sys.argv[2], 'rb').read()
marks = open(sys.argv[3], 'rb').read()

def parse(buf, e):
    offsets, texts = set(), []
    W = lambda o: struct.unpack_from(e + 'i', buf, o)[0]
    U = lambda o: struct.unpack_from(e + 'I', buf, o)[0]
    def ref(o):
        offsets.add(o)
        v = W(o)
        return o + v if v else None
    def text(o):
        n, t = U(o), ref(o + 4)
        if n == 0:
            return ''
        texts.append((t, n))
        return buf[t:t + n].decode('latin-1')
    def array(o, size):
        n, t = U(o), ref(o + 4)
        return [t + i * size for i in range(n)]
    def namemap(o):
        n, names, hashes = U(o), ref(o + 4), ref(o + 8)
        return [(text(names + 8 * i), U(hashes + 4 * i)) for i in range(n)]
    def node(o):
        return (U(o), struct.unpack_from(e + 'f', buf, o + 4)[0], text(o + 8),
                [text(a) for a in array(o + 16, 8)], [node(a) for a in array(o + 24, 32)])
    r = {'size': U(0), 'refs': U(4), 'path': text(8), 'folder': text(16)}
    r['imports'] = [(W(a), text(a + 4), text(a + 12), W(a + 20), W(a + 24),
                     [(text(s), W(s + 8)) for s in array(a + 28, 12)], W(a + 36))
                    for a in array(24, 40)]
    r['strings'] = [text(a) for a in array(32, 8)]
    r['natives'], r['names'], r['globals'] = namemap(40), namemap(52), namemap(64)
    code = array(84, 4)
    r['code'] = [U(a) for a in code]
    r['programs'] = [((ref(a) - code[0]) // 4, namemap(a + 4), W(a + 16), W(a + 20))
                     for a in array(76, 24)]
    r['table'] = node(92)
    r['symbols'] = W(124)
    slots = array(128, 4)
    r['slots'] = [U(a) for a in slots]
    return r, offsets, texts, slots

little, offsets, texts, slots = parse(orig, '<')
big, big_offsets, _, _ = parse(swapped, '>')
assert little == big, (little, big)
assert offsets == big_offsets
assert offsets == {i for i in range(len(marks)) if marks[i] == 5}, 'offset marks'
covered = bytearray(len(orig))
for i in range(len(marks)):
    if marks[i] in (4, 5):
        assert i % 4 == 0
        assert swapped[i:i + 4] == orig[i:i + 4][::-1]
        covered[i:i + 4] = b'\1' * 4
    elif marks[i] != 0:
        raise AssertionError('mark %d at %d' % (marks[i], i))
for t, n in texts:
    covered[t:t + n] = b'\1' * n
for a in slots + [4]:
    covered[a:a + 4] = b'\1' * 4
for i in range(len(orig)):
    if not covered[i]:
        assert orig[i] == 0, 'stray byte at %d' % i
    if marks[i - i % 4] == 0:
        assert swapped[i] == orig[i], 'byte %d changed' % i
print(len(orig) == little['size'], little['path'], little['folder'],
      [n for n, h in little['names']], little['names'][0][1], little['globals'],
      little['imports'][1], little['programs'][1], little['table'][4][0][3])
)PY";

}  // namespace

// Compares the two byte orders through a reader with its own hard-coded field offsets. A mark sits
// on the first byte of a converted word: 5 for a self-relative offset, 4 for another word. The
// reader requires the set of offsets it followed to equal the words marked 5. The word at byte 4
// and the table slots are listed as covered separately because they may stay unmarked, and a word
// without a mark must come out unchanged.
TEST(ImageWriter, SwappedImageReadsBigEndianAsTheOriginalReadsLittleEndian) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const Module module;
    // Establishes that the plan made a valid image, so a later failure points at the writer and
    // not at the fixture.
    ASSERT_TRUE(CheckScriptImage(module.block, uint64_t(module.size)));
    ImageWriter writer;
    ASSERT_TRUE(writer.Start(module.block, module.size, kImageWriterReverse));
    ASSERT_TRUE(SwapScriptImage(writer, module.image()));
    TempFolder folder;
    ASSERT_TRUE(folder.Write("le.bin", Bytes(module.block, module.size)));
    ASSERT_TRUE(folder.Write("be.bin", Bytes(writer.Output(), writer.Size())));
    ASSERT_TRUE(folder.Write("marks.bin", Bytes(writer.Marks(), writer.Size())));
    bool ok = false;
    const std::string output =
        RunPython(kReader, {folder / "le.bin", folder / "be.bin", folder / "marks.bin"}, &ok);
    ASSERT_TRUE(ok) << output;
    // The hashes can be worked out by hand. "tmp" packs its bytes low first: 0x74 + 0x6d * 256 +
    // 0x70 * 65536 = 7368052. "Speed" is hashed in lower case, and its fifth letter is folded into
    // the low byte: 's' ^ 'd' = 0x17, giving 0x65657017 = 1701146647. 4294967295 is the hash of
    // the unnamed top-level program.
    EXPECT_EQ(output,
              "True scripts\\walk.script scripts\\ ['', 'run'] 4294967295 "
              "[('Speed', 1701146647), ('count', 1853189911)] "
              "(3, '', 'table', 0, 1, [('Items', 7)], 2) "
              "(9, [('a', 97), ('tmp', 7368052)], 1, 1) ['sword', 'shield']\n");
}

// Mark-only mode lets a caller learn where the words are without altering the image, so both modes
// have to take the same walk.
TEST(ImageWriter, MarkOnlyModeMarksTheSameWordsAndChangesNothing) {
    const Module module;
    ImageWriter reverse;
    ImageWriter check;
    ASSERT_TRUE(reverse.Start(module.block, module.size, kImageWriterReverse));
    ASSERT_TRUE(check.Start(module.block, module.size, kImageWriterMarkOnly));
    ASSERT_TRUE(SwapScriptImage(reverse, module.image()));
    ASSERT_TRUE(SwapScriptImage(check, module.image()));
    EXPECT_EQ(memcmp(check.Output(), module.block, size_t(module.size)), 0);
    EXPECT_EQ(memcmp(check.Marks(), reverse.Marks(), size_t(module.size)), 0);
    // Shows that the reverse writer did change bytes; without it the equal marks could come from
    // two walks that converted nothing.
    EXPECT_NE(memcmp(reverse.Output(), module.block, size_t(module.size)), 0);
}

TEST(ImageWriter, SwappingTheMarkedWordsTwiceGivesTheImageBack) {
    const Module module;
    ImageWriter writer;
    ASSERT_TRUE(writer.Start(module.block, module.size, kImageWriterReverse));
    ASSERT_TRUE(SwapScriptImage(writer, module.image()));
    // Swap the output back through a second writer driven by the marks.
    ImageWriter back;
    // The source is now the swapped output, which SwapScriptImage could not walk because its
    // counts and offsets are in the other byte order. The marks stand in for the walk.
    ASSERT_TRUE(back.Start(writer.Output(), writer.Size(), kImageWriterReverse));
    // Steps by four because a mark is set on the first byte of a word; i is a byte offset, which
    // is what ConvertWord takes.
    for (int32_t i = 0; i < writer.Size(); i += 4) {
        if (writer.Marks()[i] != kMarkUntouched) back.ConvertWord(i);
    }
    // ConvertWord's outcome is not looked at inside the loop, so a rejected word would be noticed
    // here.
    ASSERT_FALSE(back.Failed());
    EXPECT_EQ(memcmp(back.Output(), module.block, size_t(module.size)), 0);
}

// Covers the ways a walk is refused: a word converted before, an address off the four-byte grid,
// an address past the end, and an image that fails validation. Converting a word twice would
// silently restore its old byte order, hence the failure.
TEST(ImageWriter, AWordNamedTwiceOrMisalignedStopsTheWalk) {
    const Module module;
    ImageWriter writer;
    ASSERT_TRUE(writer.Start(module.block, module.size, kImageWriterReverse));
    ASSERT_TRUE(SwapScriptImage(writer, module.image()));
    const std::string first = Bytes(writer.Output(), writer.Size());
    // The same image again with the same writer: word 0 is marked already.
    EXPECT_FALSE(SwapScriptImage(writer, module.image()));
    EXPECT_TRUE(writer.Failed());
    // The refused walk must leave the earlier output as it was, not half swapped back.
    EXPECT_EQ(Bytes(writer.Output(), writer.Size()), first);

    ASSERT_TRUE(writer.Start(module.block, module.size, kImageWriterReverse));
    // Offset 2 lies inside the image but is not a multiple of four.
    writer.Word(static_cast<const uint8_t*>(module.block) + 2);
    EXPECT_TRUE(writer.Failed());
    ASSERT_TRUE(writer.Start(module.block, module.size, kImageWriterReverse));
    // The address just past the last byte, where no word is left to convert.
    writer.Word(static_cast<const uint8_t*>(module.block) + module.size);
    EXPECT_TRUE(writer.Failed());

    // A damaged image is not walked at all.
    void* copy = MemResize(nullptr, size_t(module.size));
    memcpy(copy, module.block, size_t(module.size));
    // The plan supplied three strings, so the array would now run far beyond its real entries.
    static_cast<ScriptImage*>(copy)->strings.count = 1000;
    ASSERT_TRUE(writer.Start(copy, module.size, kImageWriterReverse));
    EXPECT_FALSE(SwapScriptImage(writer, *static_cast<const ScriptImage*>(copy)));
    MemFree(copy);
}

TEST(ImageWriter, ItsMarksLetTheEditorMoveTheSectionsOfAnImage) {
    const Module module;
    ImageWriter marks;
    ASSERT_TRUE(marks.Start(module.block, module.size, kImageWriterMarkOnly));
    ASSERT_TRUE(SwapScriptImage(marks, module.image()));
    // The marks are copied into the editor's type map byte for byte, which works only while both
    // sides use the same value for a relative offset.
    static_assert(kMarkRelOffset == kImageMarkRelOffset);

    ImageEditor editor;
    ASSERT_TRUE(editor.Start(module.block, module.size));
    memcpy(editor.TypeMap(), marks.Marks(), size_t(module.size));
    const auto* bytes = static_cast<const uint8_t*>(module.block);
    // Replaces zero bytes and supplies no source data, so this opens a gap of 16 bytes right after
    // the header. The next edit opens 8 more before the code, and the new size grows by 16 + 8 =
    // 24. Both gaps are multiples of four, which keeps the words aligned.
    ASSERT_TRUE(editor.AddEdit(bytes + kScriptImageHeaderSize, 0, nullptr, 16));
    ASSERT_TRUE(editor.AddEdit(module.image().Code(), 0, nullptr, 8));
    editor.Relocate();
    // The size in word 0 is a plain number, not an offset, so relocation does not adjust it. The
    // address is given in the old block, and the write has to come before Build.
    editor.WriteWord(bytes, uint32_t(editor.NewSize()));
    ASSERT_TRUE(editor.Build());
    ASSERT_EQ(editor.NewSize(), module.size + 24);
    const auto& moved = *reinterpret_cast<const ScriptImage*>(editor.Block());
    ASSERT_TRUE(CheckScriptImage(&moved, uint64_t(editor.NewSize())));
    // The lookups follow relocated offsets to names, hashes and import symbols, so a wrong offset
    // in those sections would show here.
    EXPECT_EQ(moved.FindProgram(TextRef("run")), 1);
    EXPECT_EQ(moved.FindGlobal(TextRef("count")), 1);
    EXPECT_EQ(moved.Import(1).symbols[0].value, 7);
    ASSERT_EQ(moved.CodeCount(), module.image().CodeCount());
    EXPECT_EQ(memcmp(moved.Code(), module.image().Code(), size_t(moved.CodeCount()) * 4), 0);
    // Still 9, because the program's offset and the code it refers to were corrected together.
    EXPECT_EQ(moved.ProgramStart(1), 9);
    // The import records directly followed the header, so the first gap moves them by exactly its
    // 16 bytes.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&moved.Import(0)) - editor.Block(),
              kScriptImageHeaderSize + 16);
}
