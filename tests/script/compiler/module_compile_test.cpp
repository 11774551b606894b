/*
 * Compiles short script sources and checks what comes out: image layout, bytecode listing,
 * embedded tables, diagnostics and the evaluation of parameter defaults. Most tests go through
 * Image, which compiles a source, copies the result into aligned storage and validates it before
 * the test reads fields in place. Others drive a ProgramBuilder directly to see how writing
 * behaves under a failed allocation or after Release. RecordingHost takes the place of the script
 * machine for default values, answering native calls and imports with fixed numbers and logging
 * what was asked.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/compiler/bytecode_listing.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/table/table_cache.h"
#include "script/vm/script_image.h"
#include "script/vm/script_value.h"
#include "support/python_reference.h"
#include "support/script_compile.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::CompileScriptImage;
using test_support::CompileScriptText;
using test_support::ScriptMessages;

using test_support::Str;

// An image compiled from source, checked by the loader's validation.
struct Image {
    // The exact compiled bytes, kept beside the aligned copy because the storage is rounded up and
    // no longer tells the real size.
    std::vector<uint8_t> bytes;
    // Uses EXPECT and not ASSERT, since GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor. A source that fails to compile is therefore reported, and
    // construction goes on.
    explicit Image(const std::string& source, const std::string& path = "scripts\\demo.script")
        : bytes(CompileScriptImage(source, path)) {
        EXPECT_FALSE(bytes.empty()) << source;
        // Aligned storage for the self-relative block.
        storage.resize((bytes.size() + 7) / 8);
        // A byte vector promises no suitable alignment for the structs, so the image is copied to
        // 64-bit units. The count rounds up: 13 bytes need (13 + 7) / 8 = 2 units.
        memcpy(storage.data(), bytes.data(), bytes.size());
        EXPECT_TRUE(CheckScriptImage(storage.data(), bytes.size()));
    }
    // The reference points into storage and stays valid while this Image lives. Read the image
    // through it; its self-relative offsets break if the header is copied out alone.
    const ScriptImage& operator*() const {
        return *reinterpret_cast<const ScriptImage*>(storage.data());
    }
    const ScriptImage* operator->() const { return &**this; }
    std::vector<uint64_t> storage;
};

TEST(ModuleImage, LayoutOfAWrittenModule) {
    const Image image(
        "import \"lib\"\nimport m \"lib\"\nimport k classes(\"keys\")\n"
        "var Speed = 2\nvar name = \"x\"\nm.v = f(Speed)\n"
        "walk: { var steps = 3 }\n  var left = steps\n  return\nrun:\n  call walk\n");
    EXPECT_EQ(image->size, image.bytes.size());
    EXPECT_EQ(image->referenceCount, 0);
    EXPECT_EQ(Str(image->path.View()), "scripts\\demo.script");
    EXPECT_EQ(Str(image->folder.View()), "scripts\\");
    // The folder is a prefix of the path, so it shares the path's bytes and differs only in
    // length, here 8 characters.
    EXPECT_EQ(image->folder.Data(), image->path.Data());

    ASSERT_EQ(image->ProgramCount(), 3);
    // The code outside any label is program 0. It carries a reserved hash in place of a name's
    // hash, so looking up an empty name returns -1 instead of finding it.
    EXPECT_EQ(image->programNames.Hashes()[0], kTopLevelProgramHash);
    EXPECT_EQ(image->FindProgram("walk"), 1);
    EXPECT_EQ(image->FindProgram("run"), 2);
    EXPECT_EQ(image->FindProgram(""), -1);
    EXPECT_EQ(image->programNames.Hashes()[1], NameHash(TextRef("walk")));

    // Globals by slot, each hashed from its name in lower case.
    ASSERT_EQ(image->GlobalCount(), 2);
    EXPECT_EQ(Str(image->GlobalName(0)), "Speed");
    EXPECT_EQ(image->globals.Hashes()[0], NameHash(TextRef("speed")));
    EXPECT_EQ(image->FindGlobal("Speed"), 0);
    EXPECT_EQ(image->FindGlobal("name"), 1);

    // The parameter first, then the local; the buffer holds the value slots.
    const ScriptProgram& walk = image->Program(1);
    // Only steps, declared inside the braces, is public; left is a local of the body and comes
    // after it in the variable list.
    EXPECT_EQ(walk.publicCount, 1);
    ASSERT_EQ(walk.variables.count, 2u);
    EXPECT_EQ(Str(image->VariableName(1, 0)), "steps");
    EXPECT_EQ(Str(image->VariableName(1, 1)), "left");
    // A lower bound, because temporaries of expressions take slots as well. In the listing test
    // below, a program with one variable has a buffer of 2.
    EXPECT_GE(walk.bufferSize, 2);
    EXPECT_EQ(image->Program(2).publicCount, 0);
    EXPECT_EQ(CodeWordOpcode(image->ProgramCode(1)[0]), kOpNumber);

    // Imports: one record per distinct pair of texts, symbols sharing the
    // pool's bytes, running symbol counts.
    ASSERT_EQ(image->ImportCount(), 2);
    const ScriptImport& lib = image->Import(0);
    EXPECT_EQ(lib.line, 1);
    EXPECT_EQ(Str(lib.module.View()), "lib");
    EXPECT_EQ(Str(lib.importer.View()), "");
    EXPECT_EQ(lib.tableEntry, -1);
    EXPECT_EQ(lib.one, 1);
    ASSERT_EQ(lib.symbols.count, 1u);
    EXPECT_EQ(Str(lib.symbols[0].name.View()), "v");
    EXPECT_EQ(lib.firstSymbol, 0);
    const ScriptImport& keys = image->Import(1);
    EXPECT_EQ(Str(keys.module.View()), "keys");
    EXPECT_EQ(Str(keys.importer.View()), "classes");
    // firstSymbol counts the symbols of the records before it. "lib" contributes one, v, and
    // "keys" has none, so the total stays at 1.
    EXPECT_EQ(keys.firstSymbol, 1);
    EXPECT_EQ(image->importSymbolCount, 1);
    bool shared = false;
    for (int32_t i = 0; i < image->StringCount(); ++i) {
        // Compares addresses, not text: the symbol name must be the very bytes of a string in the
        // pool.
        shared = shared || image->strings[uint32_t(i)].Data() == lib.symbols[0].name.Data();
    }
    EXPECT_TRUE(shared);

    ASSERT_EQ(image->NativeCount(), 1);
    EXPECT_EQ(Str(image->NativeName(0)), "f");
    EXPECT_EQ(image->FindNative("f"), 0);
    EXPECT_FALSE(image->HasTable());
    EXPECT_EQ(image->TableSlotCount(), 0);
}

// The compiled code as the debugger's listing prints it.
TEST(ModuleImage, ListingOfACompiledModule) {
    // The source has a global, a condition, a native call, a parameter with a default and a sleep,
    // so the listing shows several instruction lengths.
    const Image image(
        "var a = 1\nif a < 2\n  a = f(a)\nend\nb: { var c = 2 }\n  sleep c\n  return\n");
    TextBuilder out;
    ListImage(*image, out, TextRef(""));
    // The left column is a byte offset in hex, the next the source line. A number load takes three
    // words, hence 0000 to 000C; the one-argument call takes five, 005C to 0070. The false branch
    // jumps to 007C, the top level's closing word, and b begins four bytes later at 0080. The
    // buffer is one more than the highest slot used: slot 02 gives 3, and slot 01 gives 2 in b.
    EXPECT_EQ(Str(out.Text()),
              "  (buffer) 3\r\n"
              "0000     1    01 :  1.000\r\n"
              "000C     1    global a <- 01\r\n"
              "0018     2    02 :  global a\r\n"
              "0024     2    01 :  2.000\r\n"
              "0030     2    01 :  02 < 01\r\n"
              "0044     2    if not(01) jump 007C\r\n"
              "0050     3    01 :  global a\r\n"
              "005C     3    02 :  f(01)\r\n"
              "0070     3    global a <- 02\r\n"
              "endblock\r\n"
              "--------------------------------------------------------\r\n"
              "  b:\r\n"
              "  (public) c\r\n"
              "  (buffer) 2\r\n"
              "0080     5    01 :  2.000\r\n"
              "008C     5    local c\r\n"
              "0094     5    local c <- 01\r\n"
              "00A0     5    suspend\r\n"
              "00A4     6    01 :  c\r\n"
              "00B0     6    sleep 01\r\n"
              "00B8     7    return\r\n"
              "endblock\r\n");
}

// An empty source still yields one program holding a single end instruction. Empty arrays and
// texts store offset 0, and a module without tables has a table node of zero bytes.
TEST(ModuleImage, MinimalModuleAndEmbeddedTable) {
    const Image empty("", "plain.script");
    EXPECT_EQ(empty->ImportCount(), 0);
    EXPECT_EQ(empty->imports.items.value, 0);
    EXPECT_EQ(empty->NativeCount(), 0);
    EXPECT_EQ(empty->ProgramCount(), 1);
    EXPECT_EQ(empty->folder.length, 0u);
    // The path has no folder part, so there is nothing to share with it and the offset stays 0.
    EXPECT_EQ(empty->folder.text.value, 0);
    EXPECT_EQ(empty->CodeCount(), 1);
    EXPECT_EQ(CodeWordOpcode(empty->Code()[0]), kOpEnd);
    const uint8_t zero[sizeof(TableImageNode)] = {};
    EXPECT_EQ(memcmp(&empty->table, zero, sizeof(zero)), 0);

    const Image tables("[doors] = table {\r\nfront 1\r\n}\r\n[lights] = {\r\nlamp 2\r\n}\r\n");
    EXPECT_TRUE(tables->HasTable());
    ASSERT_EQ(tables->table.children.count, 2u);
    EXPECT_EQ(Str(tables->table.names[0].View()), "doors");
    // The table written with the word table and the one without it share one import record, while
    // the slot count matches the two tables.
    ASSERT_EQ(tables->ImportCount(), 1);
    EXPECT_EQ(tables->Import(0).tableEntry, 0);
    EXPECT_EQ(Str(tables->Import(0).importer.View()), "table");
    EXPECT_EQ(tables->TableSlotCount(), 2);

    // A table on the first line behind a UTF-8 byte-order mark.
    const Image marked("\xEF\xBB\xBF[doors] = {\r\nfront 1\r\n}\r\nvar a = 1\r\n");
    ASSERT_FALSE(marked.bytes.empty());
    // The three mark bytes must not hide the bracket that opens the table; the module still gets
    // its one child.
    ASSERT_EQ(marked->table.children.count, 1u);
    EXPECT_EQ(Str(marked->table.names[0].View()), "doors");
}

// A write in which one allocation fails gives no image or the whole one:
// a global whose lower-case copy could not be made was written with the
// hash 0, which FindGlobal never meets.
TEST(ModuleImage, OneFailedAllocationGivesNoImageOrAWholeOne) {
    // The source touches imports, mixed-case globals, a table, a program with a parameter and a
    // native call, so that writing it needs allocations for many sections.
    const std::string source =
        "import m \"lib\"\nvar Speed = m.x + 1\nvar Name = \"str\"\nvar LEFT = 2\n"
        "[t] = table {\r\n a: 1 2\r\n}\r\nrun: { var p = 1 }\n  f(Speed, Name, p)\n";
    const std::vector<uint8_t> whole = CompileScriptImage(source);
    ASSERT_FALSE(whole.empty());
    bool reached = false;
    // Moves the failing allocation one further in each round, until a write finishes without
    // reaching it. The upper limit only keeps a broken counter from looping forever.
    for (int64_t after = 0; after < 100000 && !reached; ++after) {
        ProgramBuilder builder;
        // A new builder is compiled before the fault is armed, so the failure falls in the write
        // and not in the compile.
        ASSERT_TRUE(CompileScriptText(source, builder));
        uint32_t size = 0;
        SetAllocFaultOnceAfter(after);
        // The path is part of the image, so it must match the default that CompileScriptImage used
        // for the reference bytes.
        void* block = WriteModuleImage(builder, TextRef("test.script"), &size);
        reached = !AllocFaultHappened();
        // The fault is turned off before the comparison and the next round's compile.
        SetAllocFaultAfter(-1);
        if (block == nullptr) continue;
        const auto* bytes = static_cast<const uint8_t*>(block);
        // A returned image must equal the reference byte for byte; a difference means the write
        // lost something to the failed allocation and carried on.
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), whole) << after;
        MemFree(block);
    }
    EXPECT_TRUE(reached);
}

// A builder released after one compile, good or failed, compiles the next
// module to the messages and image a fresh builder gives, and writing the
// image again gives the same bytes.
TEST(ModuleImage, ReleasedBuilderWritesWhatAFreshOneWrites) {
    // Mixes sources that compile with ones that do not, such as a label defined twice, a call to
    // an unknown program and an unfinished assignment.
    const char* sources[] = {
        "var a = 1\nprint(a)\n",
        "import m \"lib\"\nvar g = m.x\nrun: { var p = 1 }\n  var t = {1, 2, .n = p}\n"
        "  call walk\n  return\nwalk:\n  sleep 1\n",
        "[mode] = {\r\nslice = 1\r\n}\r\nwhile 1\n  wait x\nend\n",
        "[t] heads = table {\r\n a: 1 2\r\n}\r\nvar q = t\n",
        "x: { var p = 3 }\n  for i = 1 to p\n    if i > 2\n      break\n    end\n  end\n",
        "dup:\n return\ndup:\n return\n",
        "call nowhere\n",
        "a:\n  b = \n",
        "if\n",
    };
    const auto image = [](ProgramBuilder& builder) {
        return test_support::ScriptImageBytes(builder, "scripts\\a.script");
    };
    // Runs the nine sources in ordered pairs, 81 in all, since what is left behind may depend on
    // which module came first.
    for (const char* first : sources) {
        for (const char* second : sources) {
            ProgramBuilder fresh;
            const bool freshOk = CompileModule(fresh, TextRef(second));
            ProgramBuilder reused;
            CompileModule(reused, TextRef(first));
            // Writes an image before the release too, so that state left by the writer has to be
            // cleared along with that of the compiler. Whether the first compile succeeded does
            // not matter.
            image(reused);
            reused.Release();
            EXPECT_EQ(CompileModule(reused, TextRef(second)), freshOk) << first << second;
            EXPECT_EQ(ScriptMessages(reused), ScriptMessages(fresh)) << first << second;
            const std::vector<uint8_t> written = image(reused);
            EXPECT_EQ(written, image(fresh)) << first << second;
            // A second write from the same builder shows that writing does not use up or alter the
            // compiled module.
            EXPECT_EQ(image(reused), written) << second;
        }
    }
}

TEST(ModuleImage, PythonReadsTheHeaderAndCode) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const std::vector<uint8_t> bytes = CompileScriptImage("var a = 1.5\nb:\n  return\n");
    ASSERT_FALSE(bytes.empty());
    std::string hex;
    for (uint8_t b : bytes) {
        // High half first, the order bytes.fromhex expects: 0xF5 becomes "f5".
        static const char* digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // Offsets count from the field that holds them, so an array at off has its data at off + 4 +
    // rel, the offset field coming after the count. In a name map the hash offset comes 8 bytes
    // in, at 52 + 8 = 60.
    const char* script =
        "import struct, sys\n"
        "b = bytes.fromhex(sys.argv[1])\n"
        "size, refs = struct.unpack_from('<Ii', b, 0)\n"
        "def arr(off):\n"
        "    n, rel = struct.unpack_from('<Ii', b, off)\n"
        "    return n, off + 4 + rel\n"
        "n, at = arr(84)\n"
        "words = struct.unpack_from('<%dI' % n, b, at)\n"
        "num = struct.unpack_from('<f', b, at + 8)[0]\n"
        "pn, pat = arr(52)\n"
        "hashes = struct.unpack_from('<%dI' % pn, b, 52 + 8 + struct.unpack_from('<i', b, 60)[0])\n"
        "print(size == len(b), refs, [w & 255 for w in words], num, pn, hex(hashes[0]))\n";
    bool ok = false;
    const std::string out = RunPython(script, {hex}, &ok);
    ASSERT_TRUE(ok) << out;
    // Code words are masked to the low byte, so the third prints as 0 although it holds 1.5, whose
    // bits are 0x3FC00000; num reads that word again as a float. The top level takes 3 + 3 + 1
    // words, and the remaining three belong to b.
    EXPECT_EQ(out, "True 0 [1, 1, 0, 17, 0, 1, 52, 245, 51, 52] 1.5 2 0xffffffff\n");
}

// Compiling here only scans: the tokens land in the ExpressionCompiler, and each later
// ParseStatement call parses one formula.
TEST(ScriptCompiler, CompileExpressionsScansFormulasSeparatedBySemicolons) {
    ScriptCompiler compiler;
    ExpressionCompiler expressions;
    EXPECT_TRUE(compiler.CompileExpressions("speed * 2; base + 1", expressions));
    EXPECT_FALSE(compiler.HasMessages());
    int32_t separators = 0;
    for (int32_t i = 0; i < expressions.tokens.count; ++i) {
        separators += expressions.tokens[i].kind == kExprTokenSeparator;
    }
    EXPECT_EQ(separators, 1);
    // speed, *, 2, the separator, base, + and 1.
    EXPECT_EQ(expressions.tokens.count, 7);
    EXPECT_TRUE(expressions.trailingSeparators);
    EXPECT_GE(expressions.ParseStatement(), 0);
    EXPECT_GE(expressions.ParseStatement(), 0);

    // An empty formula between two separators does not end the text.
    ScriptCompiler doubled;
    ExpressionCompiler doubledExpressions;
    EXPECT_TRUE(doubled.CompileExpressions("speed * 2;; base + 1", doubledExpressions));
    EXPECT_FALSE(doubled.HasMessages());
    // One token more than before, the second separator. Two ParseStatement calls still suffice, so
    // the empty formula does not use up a call.
    EXPECT_EQ(doubledExpressions.tokens.count, 8);
    EXPECT_GE(doubledExpressions.ParseStatement(), 0);
    EXPECT_GE(doubledExpressions.ParseStatement(), 0);
    EXPECT_FALSE(doubledExpressions.Failed());

    ScriptCompiler bad;
    ExpressionCompiler badExpressions;
    // Returns true even though a message was recorded, so a caller has to ask HasMessages as well
    // and not rely on the result.
    EXPECT_TRUE(bad.CompileExpressions("a $ b", badExpressions));
    EXPECT_EQ(ScriptMessages(bad), (std::vector<std::string>{"001: bad syntax"}));
    bad.Release();
    EXPECT_FALSE(bad.HasMessages());
}

// Logs what the evaluation asks for and answers with fixed numbers, so a test can tell which calls
// and imports were reached and in what order.
struct RecordingHost : ProgramDefaultsHost {
    std::vector<std::string> calls;
    std::vector<std::string> imports;
    std::vector<float> numbers;
    // Stays at -1 until Finished is called, which sets it apart from a finish with zero values.
    int32_t valueCount = -1;
    void CallNative(TextRef name, ScriptValue& result, ScriptValue* arguments,
                    int32_t count) override {
        std::string call = Str(name) + "(";
        for (int32_t i = 0; i < count; ++i) {
            // Arguments are cut to whole numbers for a short log text, so 2.0 is logged as 2; test
            // sources should pass integers.
            call += std::to_string(int(arguments[i].number));
            if (i + 1 < count) call += ",";
        }
        calls.push_back(call + ")");
        result.SetNumber(42.0f);
    }
    void ResolveImport(ScriptValue& value, const ScriptImage&, const ScriptImport& record,
                       TextRef symbol) override {
        imports.push_back(Str(record.module.View()) + "." + Str(symbol));
        value.SetNumber(7.0f);
    }
    void Finished(ScriptValue* values, int32_t count) override {
        valueCount = count;
        for (int32_t i = 0; i < count; ++i) numbers.push_back(values[i].number);
    }
};

// p is program 1, after the top level. Its two defaults need a native call and an import, and both
// are served by the host.
TEST(ScriptCompiler, ProgramDefaultsRunWithoutTheMachine) {
    const Image image(
        "import lib \"lib\"\n"
        "p: { var speed = clamp(2, 5)\n var base = lib.size }\n  sleep 1\n");
    RecordingHost host;
    EXPECT_TRUE(EvaluateProgramDefaults(*image, 1, -1, host));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"clamp(2,5)"}));
    EXPECT_EQ(host.imports, (std::vector<std::string>{"lib.size"}));
    // The values handed over span the whole buffer, temporaries included, not just the two
    // parameters.
    EXPECT_EQ(host.valueCount, image->Program(1).bufferSize);
    // The module has programs 0 and 1, so index 2 is refused.
    EXPECT_FALSE(EvaluateProgramDefaults(*image, 2, -1, host));
    RecordingHost cut;
    // Loading 2 and 5 takes three words each, so a bound of 4 ends before the call to clamp.
    // Stopping early still counts as success.
    EXPECT_TRUE(EvaluateProgramDefaults(*image, 1, 4, cut));
    EXPECT_TRUE(cut.calls.empty());
    // A bound past the code is the code's end: the start plus the bound
    // once wrapped below zero and ran nothing.
    RecordingHost wide;
    EXPECT_TRUE(EvaluateProgramDefaults(*image, 1, INT32_MAX, wide));
    EXPECT_EQ(wide.calls, host.calls);
    EXPECT_EQ(wide.imports, host.imports);
}

#ifdef DEMO_DATA_FOLDER
// The demo's global module as the build compiled it, fetched the way the
// game fetches modules.
TEST(ModuleImage, DemoScriptsLoadThroughTheTableCache) {
    // The data folder is global to the process, so it is put back at the end for the tests that
    // run afterwards.
    const Path saved = g_projectFolders.dataFolder;
    g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
    TableCache cache;
    void* blob = cache.GetBlob("script\\globals.script");
    ASSERT_NE(blob, nullptr);
    const auto* image = static_cast<const ScriptImage*>(blob);
    // The cache returns a bare pointer, so the size comes from the image's own first field.
    EXPECT_TRUE(CheckScriptImage(blob, image->size));
    EXPECT_EQ(Str(image->path.View()), "script\\globals.script");
    // At least 1, because 0 is the top-level program and -1 means not found.
    EXPECT_GE(image->FindProgram("beginGame"), 1);
    EXPECT_GE(image->FindProgram("failGame"), 1);
    EXPECT_EQ(image->FindGlobal("lives"), 1);
    ASSERT_EQ(image->ImportCount(), 1);
    EXPECT_EQ(Str(image->Import(0).importer.View()), "table");
    EXPECT_TRUE(image->HasTable());
    // Comes after the last read of image, which points into the blob obtained from this cache.
    cache.Destroy();
    g_projectFolders.dataFolder = saved;
}
#endif

}  // namespace
