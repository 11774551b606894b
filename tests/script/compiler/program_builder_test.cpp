/*
 * Exercises the builder that gathers a script's strings, symbols, programs, imports, messages and
 * code words, calling its methods directly rather than compiling source text. A test that needs a
 * builder makes a fresh one, so indices, slots and code positions start at 0 and can be written as
 * literals. Within a test the calls build on each other: an added or reordered call shifts the
 * numbers expected after it. Contexts stand for scopes and are passed by address; symbols keep
 * that address as their owner, which later decides which block may remove them.
 */
#include "script/compiler/program_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/base/name_hash.h"
#include "script/vm/script_image.h"

using namespace runtime;
using namespace script;

namespace {

// std::string's pointer and length constructor must not be given null, so a null Data() becomes
// "". The length is used as it stands, so null has to come with length 0.
std::string Text(const String& text) {
    return std::string(text.Data() == nullptr ? "" : text.Data(), size_t(text.Length()));
}

std::string Text(TextRef text) {
    return std::string(text.data == nullptr ? "" : text.data, size_t(text.length));
}

// This flag makes DeclareVariable produce globals; a context left at its defaults produces locals.
ProgramContext GlobalScope() {
    ProgramContext context;
    context.globalDeclarations = true;
    return context;
}

}  // namespace

TEST(ProgramBuilder, StringPoolKeepsOneEntryPerTextAndLowerCasesOnDemand) {
    ProgramBuilder builder;
    EXPECT_EQ(builder.AddString(TextRef("Alpha")), 0);
    EXPECT_EQ(builder.AddString(TextRef("beta")), 1);
    // The empty text is an ordinary entry with an index of its own, and asking for it again below
    // gives 2 once more.
    EXPECT_EQ(builder.AddString(TextRef("")), 2);
    EXPECT_EQ(builder.AddString(TextRef("Alpha")), 0);
    EXPECT_EQ(builder.AddString(TextRef("alpha")), 3);  // byte for byte
    EXPECT_EQ(builder.AddString(TextRef("")), 2);
    // Six calls brought four distinct texts. The lower-case table grows in step with the pool, so
    // one index serves both.
    EXPECT_EQ(builder.strings.count, 4);
    EXPECT_EQ(builder.lowerNames.count, 4);
    EXPECT_EQ(builder.strings.hashedCount, 4);

    // Must be checked before LowerHash(0), which fills the entry. Entry 1 is never asked for and
    // stays unfilled, while LowerText(0) then reads the text for entry 0.
    EXPECT_FALSE(builder.lowerNames[0].filled);
    EXPECT_EQ(builder.LowerHash(0), NameHash("alpha", 5));
    EXPECT_EQ(Text(builder.LowerText(0)), "alpha");
    EXPECT_TRUE(builder.lowerNames[0].filled);
    EXPECT_FALSE(builder.lowerNames[1].filled);
    EXPECT_EQ(builder.LowerHash(2), 0u);
}

TEST(ProgramBuilder, ScopesShadowAndHiddenContextSymbolsEndTheSearch) {
    ProgramBuilder builder;
    ProgramContext top = GlobalScope();
    Symbol* global = builder.DeclareVariable(&top, TextRef("x"), 3);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->symbolClass, kSymbolGlobal);
    EXPECT_EQ(global->slot, 0);
    EXPECT_EQ(global->declarationLine, 3);
    EXPECT_EQ(global->lastUseLine, 3);
    // Global slots follow declaration order: x took 0, y takes 1.
    EXPECT_EQ(builder.DeclareVariable(&top, TextRef("y"), 4)->slot, 1);
    EXPECT_EQ(top.symbols.count, 2);

    ProgramContext body;
    body.bufferVariables = true;
    Symbol* local = builder.DeclareVariable(&body, TextRef("x"), 9);
    EXPECT_EQ(local->symbolClass, kSymbolLocal);
    // Locals count their slots apart from globals, so this x starts at 0 although two globals
    // exist.
    EXPECT_EQ(local->slot, 0);
    EXPECT_TRUE(local->bufferVariable);
    EXPECT_EQ(local->owner, &body);
    // A local is found before a global of the same name, y still falls through to the globals, and
    // the match is case-sensitive.
    EXPECT_EQ(builder.FindSymbol(TextRef("x")), local);
    EXPECT_EQ(builder.FindSymbol(TextRef("y"))->symbolClass, kSymbolGlobal);
    EXPECT_EQ(builder.FindSymbol(TextRef("X")), nullptr);

    Symbol* imported = builder.AddImportSymbol(TextRef("lib"), 0);
    EXPECT_EQ(imported->symbolClass, kSymbolImport);
    EXPECT_EQ(builder.FindSymbol(TextRef("lib")), imported);
    EXPECT_EQ(builder.globalSlots, 2);  // imports take no variable slot

    Symbol* loop = builder.AddContextSymbol(4, TextRef("x"), 10, &body);
    // contextSlots is the highest slot used plus one: slot 4 gives 5, and slot 2 further down
    // leaves it there.
    EXPECT_EQ(builder.contextSlots, 5);
    EXPECT_EQ(builder.FindSymbol(TextRef("x")), loop);
    builder.AddContextSymbol(2, TextRef("z"), 10, &body);
    EXPECT_EQ(builder.contextSlots, 5);  // only raised

    // A hidden entry still matches by name and stops the lookup with null, so the search does not
    // go on to the x symbols declared beneath it.
    builder.HideContextSymbols(TextRef("x"));
    EXPECT_EQ(builder.FindSymbol(TextRef("x")), nullptr);  // hides the local and the global too
    EXPECT_NE(builder.FindSymbol(TextRef("z")), nullptr);
}

TEST(ProgramBuilder, ClosingABlockReleasesItsContextSymbolsNewestFirst) {
    ProgramBuilder builder;
    ProgramContext outer;
    ProgramContext inner;
    builder.AddContextSymbol(1, TextRef("a"), 0, &outer);
    builder.AddContextSymbol(2, TextRef("b"), 0, &inner);
    builder.AddContextSymbol(3, TextRef("c"), 0, &inner);
    builder.CloseContextSymbols(7, &inner);
    // Two symbols belong to inner and each release takes two words, the opcode with the closing
    // line and then the slot. c (slot 3) was added last and goes first; a belongs to outer and
    // stays.
    ASSERT_EQ(builder.CodeLength(), 4);
    EXPECT_EQ(builder.CodeAt(0), MakeCodeWord(kOpRelease, 7));
    EXPECT_EQ(builder.CodeAt(1), 3u);
    EXPECT_EQ(builder.CodeAt(2), MakeCodeWord(kOpRelease, 7));
    EXPECT_EQ(builder.CodeAt(3), 2u);
    ASSERT_EQ(builder.contextSymbols.count, 1);
    EXPECT_EQ(builder.contextSymbols[0]->slot, 1);

    builder.AddContextSymbol(5, TextRef("a"), 0, &inner);
    builder.HideContextSymbols(TextRef("a"));
    builder.AddContextSymbol(6, TextRef("a"), 0, &inner);
    builder.CloseContextSymbol(TextRef("a"), 8, &inner);  // only the live one
    // One more pair, for slot 6 only. The entries left are outer's a in slot 1 and the hidden a in
    // slot 5, for which no code is written.
    ASSERT_EQ(builder.CodeLength(), 6);
    EXPECT_EQ(builder.CodeAt(5), 6u);
    EXPECT_EQ(builder.contextSymbols.count, 2);
}

TEST(ProgramBuilder, ANameClosedFromANestedBlockKeepsItsSlotUntilItsBlockCloses) {
    ProgramBuilder builder;
    ProgramContext outer;
    ProgramContext inner;
    builder.AddContextSymbol(1, TextRef("a"), 0, &outer);
    // Released on the nested block's path only: out of lookups, but its
    // slot stays reserved.
    builder.CloseContextSymbol(TextRef("a"), 9, &inner);
    ASSERT_EQ(builder.CodeLength(), 2);
    EXPECT_EQ(builder.CodeAt(0), MakeCodeWord(kOpRelease, 9));
    EXPECT_EQ(builder.CodeAt(1), 1u);
    // The context passed in is not the symbol's owner, so the release is emitted but the entry is
    // kept and flagged closed, unlike a close from its own block, which removes it.
    ASSERT_EQ(builder.contextSymbols.count, 1);
    EXPECT_TRUE(builder.contextSymbols[0]->closed);
    EXPECT_EQ(builder.FindSymbol(TextRef("a")), nullptr);
    builder.AddContextSymbol(2, TextRef("a"), 0, &inner);
    ASSERT_NE(builder.FindSymbol(TextRef("a")), nullptr);
    EXPECT_EQ(builder.FindSymbol(TextRef("a"))->slot, 2);
    // The nested block's own name goes; the closed one is left to its block.
    builder.CloseContextSymbol(TextRef("a"), 10, &inner);
    ASSERT_EQ(builder.CodeLength(), 4);
    EXPECT_EQ(builder.CodeAt(3), 2u);
    ASSERT_EQ(builder.contextSymbols.count, 1);
    // Its own block releases it again, here through the name.
    builder.CloseContextSymbol(TextRef("a"), 11, &outer);
    ASSERT_EQ(builder.CodeLength(), 6);
    // Slot 1 is released twice in the code, at words 1 and 5, once for the nested path and once
    // for the owning block.
    EXPECT_EQ(builder.CodeAt(5), 1u);
    EXPECT_EQ(builder.contextSymbols.count, 0);
}

TEST(ProgramBuilder, EmittersPutTheLineAboveTheOpcode) {
    ProgramBuilder builder;
    // EmitJump and EmitIfNot return the position of their distance word, the index PatchJump takes
    // later: the jump is words 0 and 1, the test words 2 to 4 with the distance at 3. EmitReturn
    // has no operand and returns the position of its opcode.
    EXPECT_EQ(builder.EmitJump(5), 1);
    EXPECT_EQ(builder.EmitIfNot(6, 3), 3);
    EXPECT_EQ(builder.EmitReturn(0x1000000 + 7), 5);  // lines are masked to 24 bits
    ASSERT_EQ(builder.CodeLength(), 6);
    // The line starts at bit 9, above the opcode: 5 << 9 is 2560, and with opcode 33 the first
    // word is 2593. Distances are 0 until patched.
    const uint32_t expected[] = {33 | 5 << 9, 0, 34 | 6 << 9, 0, 3, 51 | 7 << 9};
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(builder.CodeAt(i), expected[i]) << i;
    EXPECT_EQ(CodeWordLine(builder.CodeAt(2)), 6);
    EXPECT_EQ(CodeWordOpcode(builder.CodeAt(2)), kOpIfNot);

    // The code grows past its first step of words.
    for (int32_t i = 0; i < kCodeGrowStep * 2; ++i) builder.EmitWord(uint32_t(i));
    EXPECT_EQ(builder.CodeLength(), 6 + 2 * kCodeGrowStep);
    // This word lies past the first step, so its value shows that contents as well as the length
    // are right after growing.
    EXPECT_EQ(builder.CodeAt(6 + kCodeGrowStep), uint32_t(kCodeGrowStep));
}

TEST(ProgramBuilder, PatchJumpStoresTheDistanceAndMarksTheTarget) {
    ProgramBuilder builder;
    for (int32_t i = 0; i < 12; ++i) builder.EmitWord(MakeCodeWord(kOpEmpty, i));
    builder.PatchJump(10, 4);
    // The distance counts from the distance word itself: 4 - 10 = -6, held as unsigned, hence the
    // cast. The target keeps its opcode and line and only gains the mark.
    EXPECT_EQ(int32_t(builder.CodeAt(10)), -6);
    EXPECT_EQ(builder.CodeAt(4), MakeCodeWord(kOpEmpty, 4) | kCodeJumpTarget);

    // A jump to the end marks the next instruction written.
    builder.PatchJump(2, 12);
    // Target 12 equals the code length, so there is no word to mark yet and the mark waits for the
    // next instruction. It is used up there: word 13 is written without it.
    EXPECT_EQ(builder.CodeAt(2), 10u);
    builder.EmitOp(kOpEnd, 20);
    EXPECT_EQ(builder.CodeAt(12), MakeCodeWord(kOpEnd, 20) | kCodeJumpTarget);
    builder.EmitOp(kOpEnd, 21);
    EXPECT_EQ(builder.CodeAt(13), MakeCodeWord(kOpEnd, 21));
}

TEST(ProgramBuilder, ReportsAreNumberedFromOneAndListedOnce) {
    ProgramBuilder builder;
    builder.Report(0, TextRef("Syntax error"));
    builder.Report(41, TextRef("Undefined symbol: a"));
    builder.Report(0, TextRef("Syntax error"));
    builder.Report(1, TextRef("Syntax error"));
    // A repeat needs both line and text to match, so the third report is dropped and the fourth,
    // on another line, is kept. The listing follows report order, not line order, and pads numbers
    // to three digits.
    ASSERT_EQ(builder.messages.count, 3);
    EXPECT_EQ(Text(builder.MessagesText()),
              "001: Syntax error\r\n042: Undefined symbol: a\r\n002: Syntax error\r\n");
    builder.Report(1233, TextRef("x"));
    EXPECT_EQ(Text(builder.messages[3]), "1234: x");
}

TEST(ProgramBuilder, ProgramNamesImportsAndNatives) {
    ProgramBuilder builder;
    EXPECT_EQ(builder.AddProgram(0, TextRef(""), 0), 0);
    EXPECT_EQ(builder.AddProgram(4, TextRef("run"), 10), 1);
    // A taken name is refused without adding an entry, which is why the next program gets index 2.
    EXPECT_EQ(builder.AddProgram(9, TextRef("run"), 20), -1);
    EXPECT_EQ(builder.AddProgram(9, TextRef(""), 20), 2);  // empty names repeat
    EXPECT_EQ(builder.programs[1].codeIndex, 10);
    EXPECT_EQ(builder.programs[1].line, 4);
    EXPECT_EQ(builder.FindProgram(TextRef("run")), 1);

    ASSERT_TRUE(builder.UpdateProgramHashes());
    // Program 0 gets a fixed hash in place of one made from its empty name, and keeps it when the
    // hashes are updated again after another program is added.
    EXPECT_EQ(builder.programNames.hashes[0], kTopLevelProgramHash);
    EXPECT_EQ(builder.programNames.hashes[1], NameHash("run", 3));
    builder.AddProgram(12, TextRef("walk"), 30);
    ASSERT_TRUE(builder.UpdateProgramHashes());
    EXPECT_EQ(builder.programNames.hashes[3], NameHash("walk", 4));
    EXPECT_EQ(builder.programNames.hashes[0], kTopLevelProgramHash);

    const int32_t lib = builder.AddImport(TextRef("lib.script"), TextRef(""));
    EXPECT_EQ(builder.AddImport(TextRef("lib.script"), TextRef("")), lib);
    const int32_t classes = builder.AddImport(TextRef("lib.script"), TextRef("classes"));
    // An import is identified by both texts together: the same pair returns the old index, a
    // different second text makes a new entry.
    EXPECT_NE(classes, lib);
    EXPECT_EQ(builder.imports[lib].tableEntry, kNoTableEntry);
    const int32_t table = builder.AddTableImport(2, TextRef("table"));
    EXPECT_EQ(builder.imports[table].tableEntry, 2);
    EXPECT_EQ(Text(builder.StringAt(builder.imports[classes].importer)), "classes");

    EXPECT_EQ(builder.AddImportMember(lib, TextRef("speed"), 0), 0);
    EXPECT_EQ(builder.AddImportMember(lib, TextRef(""), 0), 1);
    EXPECT_EQ(builder.AddImportMember(lib, TextRef("speed"), 0), 0);
    EXPECT_EQ(builder.imports[lib].symbols.count, 2);
    // An import index out of range gives -1 and adds nothing.
    EXPECT_EQ(builder.AddImportMember(99, TextRef("speed"), 0), -1);

    EXPECT_EQ(builder.AddNative(TextRef("print")), 0);
    EXPECT_EQ(builder.AddNative(TextRef("exp")), 1);
    EXPECT_EQ(builder.AddNative(TextRef("print")), 0);
    EXPECT_EQ(builder.natives.hashedCount, 2);
}

TEST(ProgramBuilder, ReleaseEmptiesEverything) {
    ProgramBuilder builder;
    ProgramContext top = GlobalScope();
    builder.AddString(TextRef("a"));
    builder.DeclareVariable(&top, TextRef("a"), 0);
    // Slot 0 raises contextSlots to 1, so the zero expected after Release shows a real reset.
    builder.AddContextSymbol(0, TextRef(""), -1);
    builder.AddProgram(0, TextRef(""), 0);
    builder.AddImport(TextRef("m"), TextRef(""));
    builder.EmitReturn(0);
    builder.Report(0, TextRef("x"));
    builder.Release();
    EXPECT_EQ(builder.strings.count, 0);
    EXPECT_EQ(builder.globalSymbols.count, 0);
    EXPECT_EQ(builder.globalSlots, 0);
    EXPECT_EQ(builder.contextSymbols.count, 0);
    EXPECT_EQ(builder.contextSlots, 0);
    EXPECT_EQ(builder.programs.count, 0);
    EXPECT_EQ(builder.imports.count, 0);
    EXPECT_EQ(builder.CodeLength(), 0);
    EXPECT_FALSE(builder.HasMessages());
    // The builder can be used again after Release, and string indices restart at 0.
    EXPECT_EQ(builder.AddString(TextRef("b")), 0);
}

TEST(ProgramBuilder, UnescapeBackslashesHalvesDoubledOnes) {
    // Pairs are taken from the left and a single backslash stays. In the last case three
    // backslashes become two: one from the pair, one left over. The literals themselves double
    // every backslash.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"a\\\\b", "a\\b"}, {"a\\b", "a\\b"}, {"\\\\\\\\", "\\\\"}, {"\\\\\\", "\\\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(UnescapeBackslashes(TextRef(c.in))), c.out) << c.in;
}

TEST(ProgramBuilder, LocalSymbolsMoveIntoTheirProgram) {
    ProgramBuilder builder;
    builder.AddProgram(0, TextRef(""), 0);
    ProgramContext body;
    Symbol* a = builder.DeclareVariable(&body, TextRef("a"), 1);
    builder.DeclareVariable(&body, TextRef("b"), 1);
    builder.programs[0].variables = static_cast<SymbolList&&>(builder.localSymbols);
    EXPECT_EQ(builder.localSymbols.count, 0);
    ASSERT_EQ(builder.programs[0].variables.count, 2);
    // The move hands over the symbols themselves, so pointers from DeclareVariable stay valid.
    // Lookups no longer reach them, since FindSymbol does not search a program's variables.
    EXPECT_EQ(builder.programs[0].variables[0], a);
    EXPECT_EQ(builder.FindSymbol(TextRef("a")), nullptr);
    // A second move replaces (and frees) what the program held.
    builder.DeclareVariable(&body, TextRef("c"), 2);
    builder.programs[0].variables = static_cast<SymbolList&&>(builder.localSymbols);
    // One variable, not three, as the new list replaces the old. The pointer a must not be used
    // from here on.
    ASSERT_EQ(builder.programs[0].variables.count, 1);
    EXPECT_EQ(builder.programs[0].variables[0]->name.Length(), 1);
}
