/*
 * Builds script images from plans and tests that CheckScriptImage accepts intact ones and refuses
 * damaged ones, and that the lookups, table slots and reference count of a taken block behave. A
 * plan goes through MakeScriptImage to a block; tests either change the plan before building or
 * write into the finished block, then run the check. Images are used in place, so a test changes
 * the same bytes that are checked. Block frees its memory itself, while a block given up through
 * ScriptImage::Release must not be freed again.
 */
#include "script/vm/script_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/files/run_time_handle.h"
#include "script/compiler/image_writer.h"
#include "script/table/table_node.h"
#include "script/vm/opcodes.h"
#include "script_image_maker.h"

using namespace runtime;
using namespace script;

namespace {

std::string Text(TextRef text) {
    return std::string(text.data == nullptr ? "" : text.data, size_t(text.length));
}

// A module with imports, natives, globals, three programs (jumps, a call
// with its resume, a call that collects the callee's variables) and an
// embedded table.
struct RichModule {
    // One reference is held from the constructor to the destructor. The plan points into this
    // table, so plans copied from the module can be built only while it lives.
    DataTable* table = nullptr;
    ImagePlan plan;

    RichModule() {
        table = new DataTable();
        table->AddRef();
        const char* text = "[Items]\r\nsword: 10 \"blade\"\r\n[mode]\r\nslice: 1\r\n";
        table->ParseText(String(text, int32_t(strlen(text))));
        plan.table = &table->root;
        plan.tableSlots = 2;
        plan.path = "scripts\\walk.script";
        // The pool has indexes 0 to 4, with an empty text among them at 2. "speed" and "Items"
        // also serve as import symbol names.
        plan.strings = {"hello", "speed", "", "Items", "x"};
        plan.natives = {"print", "exp"};
        plan.imports = {
            {2, "lib.script", "", kNoTableEntry, {{"", 0}, {"speed", 4}}},
            {3, "", "table", 0, {{"Items", 0}}},
        };
        plan.globals = {"Speed", "count"};
        // The numbers beside the code are word indexes within the program. A jump distance counts
        // from the word that holds it: the 12 in word 5 leads to 17, the -15 in word 16 to 1, and
        // the -1 in word 8 to 7. Words that are jumped to carry kCodeJumpTarget. Inserting an
        // instruction shifts these distances, the indexes in the refusal cases and the program
        // starts 27 and 46 that the tests expect.
        plan.programs = {
            {"",
             {},
             0,
             4,
             {
                 Op(kOpNumber, 0),
                 0,
                 FloatBits(2.5f),  // 0
                 Op(kOpSetGlobal, 0),
                 0,
                 0,  // 3
                 Op(kOpString, 1),
                 1,
                 0,  // 6
                 Op(kOpNativeCall + 1, 1),
                 2,
                 0,
                 1,
                 1,  // 9
                 Op(kOpImportRef, 2),
                 3,
                 0,
                 1,  // 14
                 Op(kOpProgram, 3),
                 3,
                 1,  // 18
                 Op(kOpLoadProgram, 3),
                 3,  // 21
                 Op(kOpCall, 3),
                 3,                 // 23
                 Op(kOpResume, 3),  // 25
                 Op(kOpEnd, 4),     // 26
             }},
            {"run",
             {"a", "b", "tmp"},
             2,
             3,
             {
                 Op(kOpStartMarker, 5),  // 0
                 Op(kOpLocalRef, 5) | kCodeJumpTarget,
                 0,
                 0,  // 1
                 Op(kOpIfNot, 6),
                 W(12),
                 0,  // 4: to 17
                 Op(kOpBinary, 7),
                 1,
                 kOperatorAdd,
                 0,
                 0,  // 7
                 Op(kOpSetLocal, 7),
                 2,
                 1,  // 12
                 Op(kOpJump, 8),
                 W(-15),                              // 15: to 1
                 Op(kOpReturn, 9) | kCodeJumpTarget,  // 17
                 Op(kOpEnd, 9),                       // 18
             }},
            {"walk",
             {"x"},
             1,
             2,
             {
                 Op(kOpVector, 10),
                 0,
                 2,  // 0
                 Op(kOpSetComponent, 10),
                 0,
                 1,
                 1,  // 3
                 Op(kOpWait, 11) | kCodeJumpTarget,
                 W(-1),
                 1,  // 7: to itself
                 Op(kOpCallKeep, 12),
                 0,
                 1,                   // 10
                 Op(kOpCollect, 12),  // 13
                 Op(kOpSetListElement, 12),
                 0,
                 0,
                 1,
                 W(-1),           // 14
                 Op(kOpEnd, 13),  // 19
             }},
        };
    }
    ~RichModule() { table->Release(); }

    // A fresh block of the module; the caller frees it (MemFree).
    void* Build(int32_t* size) const { return MakeScriptImage(plan, size); }
};

// Owns one built image. If the build fails, data is null and size stays 0, which the check
// refuses.
struct Block {
    void* data = nullptr;
    int32_t size = 0;
    explicit Block(const ImagePlan& plan) { data = MakeScriptImage(plan, &size); }
    ~Block() { MemFree(data); }
    // Gives write access even from a const Block, as const covers the pointer and the size but not
    // the bytes.
    ScriptImage& image() const { return *static_cast<ScriptImage*>(data); }
    uint32_t* Word(int32_t offset) const {
        return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(data) + offset);
    }
    bool Passes() const { return CheckScriptImage(data, uint64_t(size)); }
};

// One unnamed program with a single end instruction: the check refuses an image with no program,
// so the list can't be shorter.
ImagePlan MinimalPlan() {
    ImagePlan plan;
    plan.path = "top.script";
    plan.programs = {{"", {}, 0, 1, {Op(kOpEnd)}}};
    return plan;
}

}  // namespace

TEST(ScriptImage, MinimalModuleHasEmptySectionsAndOneProgram) {
    const Block block(MinimalPlan());
    ASSERT_TRUE(block.Passes());
    const ScriptImage& image = block.image();
    EXPECT_EQ(image.size, uint32_t(block.size));
    EXPECT_EQ(image.referenceCount, 0);
    EXPECT_EQ(Text(image.path.View()), "top.script");
    // No backslash: no folder.
    EXPECT_EQ(image.folder.length, 0u);
    EXPECT_EQ(image.folder.text.value, 0);
    // The element types differ, but only the count and the offset are read, so one array type can
    // stand in for the three.
    for (const RelArray<uint32_t>* array :
         {reinterpret_cast<const RelArray<uint32_t>*>(&image.imports),
          reinterpret_cast<const RelArray<uint32_t>*>(&image.strings),
          reinterpret_cast<const RelArray<uint32_t>*>(&image.tableSlots)}) {
        EXPECT_EQ(array->count, 0u);
        EXPECT_EQ(array->items.value, 0);
    }
    EXPECT_EQ(image.natives.count, 0u);
    EXPECT_EQ(image.natives.names.value, 0);
    EXPECT_EQ(image.globals.count, 0u);
    EXPECT_EQ(image.ProgramCount(), 1);
    EXPECT_EQ(image.CodeCount(), 1);
    EXPECT_FALSE(image.HasTable());
    const uint8_t* table = reinterpret_cast<const uint8_t*>(&image.table);
    for (size_t i = 0; i < sizeof(TableImageNode); ++i) EXPECT_EQ(table[i], 0) << i;
    // The program's name is empty, yet a search for "" misses because the name's hash was replaced
    // by the top-level one.
    EXPECT_EQ(image.FindProgram(TextRef("")), -1);
    EXPECT_EQ(image.programNames.Hashes()[0], kTopLevelProgramHash);
}

TEST(ScriptImage, RichModulePassesAndAnswersLookups) {
    const RichModule module;
    const Block block(module.plan);
    ASSERT_TRUE(block.Passes());
    ScriptImage* image = ScriptImage::FromBlock(block.data, uint64_t(block.size));
    // The image is the block itself, not a copy, so Block still owns the memory and no Release is
    // called here.
    ASSERT_EQ(image, block.data);
    EXPECT_EQ(Text(image->folder.View()), "scripts\\");
    EXPECT_EQ(image->folder.Data(), image->path.Data());  // the path's own bytes

    EXPECT_EQ(image->FindProgram(TextRef("run")), 1);
    EXPECT_EQ(image->FindProgram(TextRef("walk")), 2);
    EXPECT_EQ(image->FindProgram(TextRef("")), -1);
    EXPECT_EQ(image->FindProgram(TextRef("Run")), -1);
    // The top level has 27 words and run has 19, so walk starts at 27 + 19 = 46.
    EXPECT_EQ(image->ProgramStart(1), 27);
    EXPECT_EQ(image->ProgramStart(2), 46);
    EXPECT_EQ(image->Program(1).publicCount, 2);
    EXPECT_EQ(image->FindVariable(1, TextRef("tmp")), 2);
    EXPECT_EQ(Text(image->VariableName(2, 0)), "x");

    // Global names are hashed in lower case and compared as written.
    EXPECT_EQ(image->globals.Hashes()[0], NameHash("speed", 5));
    EXPECT_EQ(image->FindGlobal(TextRef("Speed")), 0);
    EXPECT_EQ(image->FindGlobal(TextRef("count")), 1);
    // This has the same hash as "Speed", so only comparing the texts can turn it down.
    EXPECT_EQ(image->FindGlobal(TextRef("speed")), -1);
    std::string longName(300, 'Q');
    EXPECT_EQ(image->FindGlobal(TextRef(longName.c_str())), -1);

    EXPECT_EQ(image->FindNative(TextRef("exp")), 1);
    EXPECT_EQ(Text(image->NativeName(0)), "print");
    EXPECT_EQ(Text(image->StringAt(3)), "Items");

    ASSERT_EQ(image->ImportCount(), 2);
    const ScriptImport& lib = image->Import(0);
    EXPECT_EQ(lib.line, 2);
    EXPECT_EQ(Text(lib.module.View()), "lib.script");
    EXPECT_EQ(lib.tableEntry, kNoTableEntry);
    EXPECT_EQ(lib.symbols[1].value, 4);
    EXPECT_EQ(lib.symbols[1].name.Data(), image->strings[1].Data());  // shares the pool
    EXPECT_EQ(image->Import(1).firstSymbol, 2);
    EXPECT_EQ(image->importSymbolCount, 3);

    EXPECT_TRUE(image->HasTable());
    EXPECT_EQ(image->table.children.count, 2u);
    EXPECT_EQ(image->TableSlotCount(), 2);
}

TEST(ScriptImage, ReleaseDropsTheTablesOfItsSlotsAndFreesTheBlock) {
    const RichModule module;
    int32_t size = 0;
    // Built without Block because the last Release frees the memory; a Block would free it a
    // second time.
    void* block = module.Build(&size);
    ScriptImage* image = ScriptImage::FromBlock(block, uint64_t(size));
    ASSERT_NE(image, nullptr);
    // Taken before the slot is filled, so the count at the end shows whether the slot's handle was
    // given back.
    const uint32_t handles = LiveRunTimeHandles();
    // The count starts at 0, so with two references the first Release returns 1 and the second 0.
    image->AddRef();
    image->AddRef();
    auto* held = new DataTable();
    held->AddRef();
    held->AddRef();  // one for the test
    // The slot takes over one of the two references instead of adding its own: the use count stays
    // 2 here and falls to 1 when the image goes.
    ASSERT_TRUE(image->SetTableSlot(0, held));
    EXPECT_EQ(image->TableSlot(0), held);
    EXPECT_EQ(image->TableSlot(1), nullptr);
    EXPECT_EQ(image->Release(), 1);
    EXPECT_EQ(held->useCount, 2);
    EXPECT_EQ(image->Release(), 0);
    EXPECT_EQ(held->useCount, 1);
    EXPECT_EQ(LiveRunTimeHandles(), handles);
    held->Release();
}

TEST(ScriptImage, TakingABlockClearsTheRunTimeWords) {
    const RichModule module;
    const Block block(module.plan);
    // Leftover values in words that have meaning only at run time: FromBlock has to reset them,
    // not act on them.
    block.image().referenceCount = 7;
    block.image().tableSlots[1].handle = 0x12345;
    ScriptImage* image = ScriptImage::FromBlock(block.data, uint64_t(block.size));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->referenceCount, 0);
    EXPECT_EQ(image->tableSlots[1].handle, 0u);
    EXPECT_EQ(image->TableSlot(1), nullptr);
}

TEST(ScriptImage, EveryCutImageIsRefused) {
    const RichModule module;
    const Block block(module.plan);
    ASSERT_TRUE(block.Passes());
    // Runs up to one byte short of the full size. The two table slots fill the last 8 bytes, so
    // even the longest cut loses part of a section.
    for (int32_t n = 0; n < block.size; ++n) {
        // Re-stamped with its new size, so only the offsets can tell.
        void* cut = MemResize(nullptr, size_t(n > 0 ? n : 1));
        memcpy(cut, block.data, size_t(n));
        // The size is the image's first word. Below 4 bytes there is no room for it.
        if (n >= 4) memcpy(cut, &n, 4);
        EXPECT_FALSE(CheckScriptImage(cut, uint64_t(n))) << n;
        MemFree(cut);
    }
}

TEST(ScriptImage, EveryOffsetPointedOutsideIsRefused) {
    const RichModule module;
    const Block block(module.plan);
    ImageWriter marks;
    // The walk in mark-only mode notes what kind of word lies at each position, which finds the
    // offsets without listing the fields here.
    ASSERT_TRUE(marks.Start(block.data, block.size, kImageWriterMarkOnly));
    ASSERT_TRUE(SwapScriptImage(marks, block.image()));
    int32_t offsets = 0;
    for (int32_t j = 0; j < block.size; j += 4) {
        if (marks.Marks()[j] != kMarkRelOffset) continue;
        const uint32_t old = *block.Word(j);
        if (old == 0) continue;
        ++offsets;
        // An offset counts from its own word. At j, size - j leads just past the last byte and -j
        // - 4 to four bytes before the block: with size 1000 and j 100, 900 reaches 1000 and -104
        // reaches -4. The other two lie about one gigabyte ahead and two gigabytes behind.
        for (const int32_t value : {block.size - j, -j - 4, 0x40000000, int32_t(0x80000000)}) {
            *block.Word(j) = uint32_t(value);
            EXPECT_FALSE(block.Passes()) << "offset at " << j << " = " << value;
        }
        *block.Word(j) = old;
    }
    // Keeps the test from passing when the loop found next to nothing to alter.
    EXPECT_GT(offsets, 30);
    // Shows that each altered word was put back, so no refusal came from an earlier change.
    EXPECT_TRUE(block.Passes());
}

TEST(ScriptImage, AlteredFieldsAndOperandsAreRefused) {
    const RichModule module;
    // Code index of each program in the concatenated code.
    constexpr int32_t kRun = 27;
    // Used to aim a wait at the start of run: its distance is in word 46 + 8 = 54, and 27 - 54 =
    // -27.
    constexpr int32_t kWalk = 46;
    // Each case breaks one rule, many by the smallest step past a limit. With 5 strings, index 5
    // is refused; with 4 buffer slots, slot 4; with 2 globals, natives or imports, index 2; with 3
    // programs or variables, index 3. Vector and component operands are held against all 66 code
    // words, hence 67 and 66. In run, a distance of -14 in word 16 leads to word 2, an operand,
    // and 3 leads to 19, the first word of walk.
    const struct {
        const char* what;
        std::function<void(ImagePlan&)> alter;
    } cases[] = {
        {"no program", [](ImagePlan& s) { s.programs.clear(); }},
        {"unknown opcode", [](ImagePlan& s) { s.programs[0].code[26] = Op(60); }},
        {"last instruction falls off",
         [](ImagePlan& s) { s.programs[2].code[19] = Op(kOpSliceCheck); }},
        {"program falls into the next", [](ImagePlan& s) { s.programs[0].code[26] = Op(0xF6); }},
        {"instruction cut by the end",
         [](ImagePlan& s) { s.programs[2].code.back() = Op(kOpSleep); }},
        {"slot past the buffer", [](ImagePlan& s) { s.programs[0].code[1] = 4; }},
        {"negative slot", [](ImagePlan& s) { s.programs[1].code[2] = W(-1); }},
        {"name past the pool", [](ImagePlan& s) { s.programs[0].code[8] = 5; }},
        {"global past the list", [](ImagePlan& s) { s.programs[0].code[4] = 2; }},
        {"local past the variables", [](ImagePlan& s) { s.programs[1].code[3] = 3; }},
        {"program past the list", [](ImagePlan& s) { s.programs[0].code[20] = 3; }},
        {"unlinked program", [](ImagePlan& s) { s.programs[0].code[20] = W(-1); }},
        {"import past the list", [](ImagePlan& s) { s.programs[0].code[16] = 2; }},
        {"import symbol past the list", [](ImagePlan& s) { s.programs[0].code[17] = 2; }},
        {"native past the list", [](ImagePlan& s) { s.programs[0].code[11] = 2; }},
        {"native arguments past the buffer", [](ImagePlan& s) { s.programs[0].code[13] = 4; }},
        {"negative argument count", [](ImagePlan& s) { s.programs[0].code[13] = W(-1); }},
        {"jump into an operand", [](ImagePlan& s) { s.programs[1].code[16] = W(-14); }},
        {"jump into another program", [](ImagePlan& s) { s.programs[1].code[16] = W(3); }},
        {"jump before the code", [](ImagePlan& s) { s.programs[1].code[5] = W(-100); }},
        {"wait into another program",
         [](ImagePlan& s) { s.programs[2].code[8] = W(kRun - (kWalk + 8)); }},
        {"resume without its call", [](ImagePlan& s) { s.programs[0].code[23] = Op(kOpFork); }},
        {"collect without its call", [](ImagePlan& s) { s.programs[2].code[10] = Op(kOpMove); }},
        {"vector larger than the code", [](ImagePlan& s) { s.programs[2].code[2] = 67; }},
        {"component past the code", [](ImagePlan& s) { s.programs[2].code[6] = 66; }},
        {"element name past the pool", [](ImagePlan& s) { s.programs[2].code[18] = 5; }},
        {"public count past the variables", [](ImagePlan& s) { s.programs[1].publicCount = 4; }},
        {"negative buffer", [](ImagePlan& s) { s.programs[1].bufferSize = -1; }},
        {"no slot for the owner's value", [](ImagePlan& s) { s.programs[2].bufferSize = 0; }},
        {"huge buffer", [](ImagePlan& s) { s.programs[1].bufferSize = 0x7FFFFFFF; }},
        {"table entry past the slots", [](ImagePlan& s) { s.tableSlots = 0; }},
        {"table entry past the table", [](ImagePlan& s) { s.imports[1].tableEntry = 2; }},
        {"negative table entry", [](ImagePlan& s) { s.imports[1].tableEntry = -2; }},
    };
    for (const auto& c : cases) {
        ImagePlan plan = module.plan;
        c.alter(plan);
        // The maker does not check the plan, so the broken one reaches the check as a finished
        // image.
        const Block block(plan);
        EXPECT_FALSE(block.Passes()) << c.what;
    }

    // Header and record words.
    const struct {
        const char* what;
        // These changes are made in the finished block, since the maker works out such words
        // itself. Program starts are byte offsets: adding 8 moves run to its word 2, an operand,
        // and 12 moves the top level to word 3, which begins an instruction but not the code.
        // Cutting the slot count to 1 leaves 4 bytes after the section. Texts may point neither
        // into the header nor over the slots, even though both are inside the block.
        std::function<void(ScriptImage&)> alter;
    } fields[] = {
        {"size word", [](ScriptImage& i) { i.size -= 4; }},
        {"table entry of a root that is no group", [](ScriptImage& i) { i.table.type = 2; }},
        {"import symbol total", [](ScriptImage& i) { i.importSymbolCount = 2; }},
        {"running symbol index", [](ScriptImage& i) { i.imports[1].firstSymbol = 0; }},
        {"import mark", [](ScriptImage& i) { i.imports[0].one = 0; }},
        {"import relative flag without the mark",
         [](ScriptImage& i) { i.imports[0].one = kImportRelative; }},
        {"unknown import flag", [](ScriptImage& i) { i.imports[0].one = 5; }},
        {"program names and records disagree", [](ScriptImage& i) { i.programNames.count = 2; }},
        {"program records out of order",
         [](ScriptImage& i) { i.programs[1].code.CopyFrom(i.programs[2].code); }},
        {"program starting inside an instruction",
         [](ScriptImage& i) { i.programs[1].code.value += 8; }},
        {"top level not first", [](ScriptImage& i) { i.programs[0].code.value += 12; }},
        {"program code misaligned", [](ScriptImage& i) { i.programs[2].code.value += 1; }},
        {"code count past the block", [](ScriptImage& i) { i.code.count = 0x20000000; }},
        {"string count past the block", [](ScriptImage& i) { i.strings.count += 200; }},
        {"string length past the block", [](ScriptImage& i) { i.strings[0].length = i.size; }},
        {"a text inside the header",
         [](ScriptImage& i) { i.strings[0].text.Set(reinterpret_cast<uint8_t*>(&i) + 4); }},
        {"a text over the run-time slots",
         [](ScriptImage& i) { i.strings[1].text.Set(&i.tableSlots[0]); }},
        {"run-time slots before the end", [](ScriptImage& i) { i.tableSlots.count = 1; }},
        {"variable names past the block",
         [](ScriptImage& i) { i.programs[1].variables.count = 0x10000000; }},
    };
    for (const auto& f : fields) {
        const Block block(module.plan);
        // Makes sure the refusal below comes from the change alone.
        ASSERT_TRUE(block.Passes());
        f.alter(block.image());
        EXPECT_FALSE(block.Passes()) << f.what;
    }
}

TEST(ScriptImage, MisplacedBlocksAreRefused) {
    const Block block(MinimalPlan());
    EXPECT_FALSE(CheckScriptImage(nullptr, 0));
    EXPECT_FALSE(CheckScriptImage(block.data, uint64_t(block.size) + 4));
    // A block at an odd address cannot hold its words aligned.
    std::vector<uint8_t> shifted(size_t(block.size) + 1);
    // The bytes are those of an image that passes at its own address, so only the address can be
    // the cause.
    memcpy(shifted.data() + 1, block.data, size_t(block.size));
    EXPECT_FALSE(CheckScriptImage(shifted.data() + 1, uint64_t(block.size)));
}
