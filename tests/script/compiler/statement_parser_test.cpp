#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/statement_parser.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_image.h"
#include "support/script_compile.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::CompileScriptImage;
using test_support::CompileScriptText;
using test_support::ScriptMessages;
using V = std::vector<std::string>;

using test_support::Str;

// One line per instruction: "line: opcode operands", a '*' after the line
// for jump targets, floats as numbers, jump offsets as "@target".
std::string Listing(const ProgramBuilder& builder, int32_t from = 0, int32_t to = -1) {
    if (to < 0) to = builder.CodeLength();
    std::string out;
    for (int32_t at = from; at < to;) {
        const uint32_t word = builder.CodeAt(at);
        const int32_t opcode = CodeWordOpcode(word);
        int32_t length = InstructionLength(opcode);
        if (length <= 0) length = 1;
        out += std::to_string(CodeWordLine(word) + 1);
        if (word & kCodeJumpTarget) out += "*";
        out += ": " + std::to_string(opcode);
        for (int32_t k = 1; k < length && at + k < to; ++k) {
            const uint32_t operand = builder.CodeAt(at + k);
            if (opcode == kOpNumber && k == 2) {
                float f;
                memcpy(&f, &operand, 4);
                char text[32];
                snprintf(text, sizeof(text), " %g", double(f));
                out += text;
            } else if ((opcode == kOpJump || opcode == kOpIfNot || opcode == kOpWait) && k == 1) {
                out += " @" + std::to_string(at + 1 + int32_t(operand));
            } else {
                out += " " + std::to_string(int32_t(operand));
            }
        }
        out += "\n";
        at += length;
    }
    return out;
}

// The image the builder writes must pass the loader's check.
void ExpectImagePasses(ProgramBuilder& builder, const std::string& what) {
    uint32_t size = 0;
    void* image = WriteModuleImage(builder, TextRef("test.script"), &size);
    ASSERT_NE(image, nullptr) << what;
    EXPECT_TRUE(CheckScriptImage(image, size)) << what;
    MemFree(image);
}

// Compiles and checks that the written image passes the loader's check.
std::string CompileListing(const std::string& source, ProgramBuilder& builder) {
    const bool ok = CompileScriptText(source, builder);
    EXPECT_TRUE(ok) << builder.MessagesText().Data();
    ExpectImagePasses(builder, Listing(builder));
    return Listing(builder);
}

// Compiles source (which must compile cleanly) and returns its listing.
std::string Compiled(const std::string& source) {
    ProgramBuilder builder;
    return CompileListing(source, builder);
}

TEST(StatementParser, CodeOfSmallPrograms) {
    struct Case {
        const char* source;
        const char* listing;
    };
    const std::vector<Case> cases = {
        // Temporaries reuse the slot of an operand they consumed; slot 0
        // belongs to the program.
        {"var x = 1\nvar y = x + 2 * 3\n",
         "1: 1 1 1\n1: 17 0 1\n2: 4 3 0\n2: 1 2 2\n2: 1 1 3\n2: 132 1 514 2 1\n"
         "2: 132 1 512 3 1\n2: 17 1 1\n2: 52\n"},
        // A call result moved into a variable is not reserved; one read by
        // an operator is reserved and released right after it; an unused
        // one right after the call.
        {"var a = f(1, 2)\nvar b = g(1) + 2\nh(a)\n",
         "1: 1 1 1\n1: 1 2 2\n1: 144 3 0 1 2\n1: 17 0 3\n2: 1 1 1\n2: 145 2 1 1 1\n"
         "2: 1 1 2\n2: 132 1 512 2 1\n2: 129 2\n2: 17 1 1\n3: 4 1 0\n3: 145 2 2 1 1\n"
         "3: 129 2\n3: 52\n"},
        {"var a = 1\nif a < 2\n  a = 3\nelse\n  a = 4\nend\n",
         "1: 1 1 1\n1: 17 0 1\n2: 4 2 0\n2: 1 1 2\n2: 132 1 770 2 1\n2: 34 @28 1\n"
         "3: 1 1 3\n3: 17 0 1\n4: 33 @34\n5*: 1 1 4\n5: 17 0 1\n5*: 52\n"},
        // A constant true condition needs no test, a false one jumps over.
        {"var a = 0\nwhile 1\n  a = a + 1\nend\n",
         "1: 1 1 0\n1: 17 0 1\n3*: 4 2 0\n3: 1 1 1\n3: 132 1 512 2 1\n3: 17 0 1\n"
         "4: 33 @6\n4: 52\n"},
        {"var a = 0\nwhile 0\n  a = 1\nend\n",
         "1: 1 1 0\n1: 17 0 1\n2*: 33 @16\n3: 1 1 1\n3: 17 0 1\n4: 33 @6\n4*: 52\n"},
        // Two breaks in a row leave both loops with one jump.
        {"var a\nwhile a < 3\n  while a < 2\n    break\n    break\n  end\nend\n",
         "2*: 4 2 0\n2: 1 1 3\n2: 132 1 770 2 1\n2: 34 @34 1\n3*: 4 2 0\n3: 1 1 2\n"
         "3: 132 1 770 2 1\n3: 34 @32 1\n5: 33 @34\n6: 33 @14\n7*: 33 @0\n7*: 52\n"},
        // A break taken back gives its place to the next one, and with it
        // the mark of the jump that lands there (the if's exit).
        {"var a\nwhile a\n  while a\n    if a\n      a = 1\n    end\n    break\n    break\n"
         "  end\nend\n",
         "2*: 4 1 0\n2: 34 @30 1\n3*: 4 1 0\n3: 34 @28 1\n4: 4 1 0\n4: 34 @24 1\n5: 1 1 1\n"
         "5: 17 0 1\n8*: 33 @30\n9: 33 @6\n10*: 33 @0\n10*: 52\n"},
        // The loop variable and the limit live in context slots; continue
        // goes to the increment.
        {"var s = 0\nfor i = 1 to 3\n  continue\n  s = s + i\nend\n",
         "1: 1 1 0\n1: 17 0 1\n2: 1 1 1\n2: 1 2 3\n2*: 132 3 771 1 2\n2: 34 @39 3\n"
         "3: 33 @33\n4: 4 3 0\n4: 132 3 512 3 1\n4: 17 0 3\n5*: 131 1 1027 1\n"
         "5: 33 @12\n5*: 52\n"},
        // The wait re-tests its condition; a sleep in it is timed from the
        // wait's start.
        {"x:\n  var k = 1\n  wait k or sleep 2\n",
         "1: 52\n1: 245\n2: 1 1 1\n2: 18 0\n2: 19 0 1\n3: 1 1 0\n3: 49 1\n3*: 5 1 0\n"
         "3: 131 2 1280 1\n3: 1 1 2\n3: 130 1 1\n3: 132 1 1025 2 1\n3: 48 @15 1\n3: 52\n"},
        {"var v = (1, 2)\nv.x = 4\nvar l = {1; .n = 2}\nl.count = 3\n",
         "1: 1 3 1\n1: 1 2 2\n1: 14 1 2\n1: 28 1 3 0\n1: 28 1 2 1\n1: 17 0 1\n"
         "2: 4 2 0\n2: 1 1 4\n2: 25 2 1 23 1\n3: 13 2 2\n3: 1 1 1\n3: 27 2 0 1 -1\n"
         "3: 1 1 2\n3: 27 2 1 1 3\n3: 17 1 2\n4: 4 2 1\n4: 1 1 3\n4: 22 2 1\n4: 52\n"},
        // Program transfers: the program value is started, its block runs,
        // then the call, fork or goto; a result name collects the callee's
        // variables and is released when its block ends.
        {"call r = p { .q = 1 }\nfork p\ngoto p\ncall p\np: { var q = 0 }\n  return\n",
         "1: 6 1 1\n1: 35 1\n1: 1 2 1\n1: 43 1 2 1\n1: 40 2 1\n1: 41\n2: 6 1 1\n2: 35 1\n"
         "2: 39 1\n3: 6 1 1\n3: 35 1\n3: 36 1\n4: 6 1 1\n4: 35 1\n4: 37 1\n4: 38\n4: 129 2\n"
         "4: 52\n5: 1 1 0\n5: 18 0\n5: 19 0 1\n5: 245\n6: 51\n6: 52\n"},
        // A continue in a call's block leaves past the call: the started
        // program's slot is released before the jump.
        {"for i = 1 to 2\n  call p { continue }\nend\np:\n  return\n",
         "1: 1 1 1\n1: 1 2 2\n1*: 132 3 771 1 2\n1: 34 @32 3\n2: 6 3 1\n2: 35 3\n2: 129 3\n"
         "2: 33 @26\n2: 37 3\n2: 38\n3*: 131 1 1027 1\n3: 33 @6\n3*: 52\n4: 245\n5: 51\n5: 52\n"},
        // Assigning to an imported module names the record's empty symbol.
        {"import m \"lib\"\nm = 1\n", "2: 1 1 1\n2: 26 0 1 0\n2: 52\n"},
        {"debug\ndebug_trace\ndebug_watch\ndebug_value\ndebug_error\nreturn\n",
         "1: 50 1024\n2: 50 2048\n3: 50 4096\n4: 50 8192\n5: 50 16384\n6: 51\n6: 52\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Compiled(c.source), c.listing) << c.source;
    }
}

TEST(StatementParser, SliceModeFromTheEmbeddedTable) {
    ProgramBuilder builder;
    const std::string listing = CompileListing(
        "[mode] = {\r\nslice = 1\r\n}\r\nvar a = 0\nwhile a < 2\n  a = a + 1\nend\n", builder);
    EXPECT_TRUE(builder.sliceMode);
    EXPECT_NE(listing.find(": 246\n"), std::string::npos) << listing;
    ProgramBuilder plain;
    EXPECT_EQ(CompileListing("var a = 0\nwhile a < 2\n  a = a + 1\nend\n", plain).find(": 246\n"),
              std::string::npos);
}

// Messages, with the line (1-based) that each is reported at.
TEST(StatementParser, EveryMessageAtItsLine) {
    struct Case {
        const char* source;
        V messages;
    };
    const std::vector<Case> cases = {
        {"var a = 1\n/* open", {"002: Unterminated comment"}},
        {"var a = \"open\n", {"001: Unterminated string"}},
        {"var a = 1 $ 2\n", {"001: bad syntax"}},
        {"$\n", {"001: Bad syntax"}},
        {"var a = { end }\n", {"001: Unterminated array", "001: Syntax error"}},
        {"var a = {1, 2\n", {"002: Unterminated array"}},
        // A list element found wanting at the line's end is reported on
        // its own line.
        {"var a = {1 +\n  2}\n", {"001: Missing operand"}},
        {"var a = {}\na {\n  .x = 1 -\n\n  .y = 2\n}\n", {"003: Missing operand"}},
        {"var a = {1,\n  (2\n  3}\n", {"002: Parentheses mismatch: missing ')'"}},
        {"if\nend\n", {"001: Bad expression"}},
        {"fork x = p\np:\n", {"001: invalid operation"}},
        {"else\n", {"001: Syntax error"}},
        {"for 1\n", {"001: syntax error"}},
        {"var a\nfor i = 1\n", {"002: syntax error"}},
        {"while 1\n", {"002: Missing 'end'"}},
        {"p: {\nvar a = 1\n", {"003: Unterminated program"}},
        {"if 1\np:\nend\n", {"002: Unterminated program"}},
        {"p: {\nq:\n}\n", {"002: Unterminated program"}},
        {"p:\np:\n", {"002: duplicate program: p"}},
        {"p: { goto q }\nq:\n", {"001: Goto not allowed"}},
        {"p: { sleep 1 }\n", {"001: Sleep not allowed"}},
        {"p: { wait 1 }\n", {"001: Wait not allowed"}},
        {"break\n", {"001: 'break' outside loop"}},
        {"continue\n", {"001: 'continue' outside loop"}},
        {"import 5\n", {"001: Bad import syntax"}},
        {"import a b c\n", {"001: Bad import syntax"}},
        {"[t] = {\r\nx 1\r\n",
         {"003: Misssing }", "001: Bad table format", "002: Skipped declaration: x"}},
        // A line feed inside a table line is a line of the script.
        {"[t] = {\r\nx \"a\nb\" 1\r\n}\r\nvar 5\r\n", {"005: Expected var declaration"}},
        {"\n\ncall nowhere\n", {"003:  Undefined program: nowhere"}},
        {"var 5\n", {"001: Expected var declaration"}},
        // A declaration read as an object yields no value to read from.
        {"var a . f\n", {"001: Missing operand"}},
    };
    for (const Case& c : cases) {
        ProgramBuilder builder;
        EXPECT_FALSE(CompileScriptText(c.source, builder)) << c.source;
        EXPECT_EQ(ScriptMessages(builder), c.messages) << c.source;
    }
}

// Conditionals the preprocessor resolves leave the lines after them where
// the source has them.
TEST(StatementParser, MessagesAfterResolvedConditionalsNameTheSourceLine) {
    struct Case {
        const char* source;
        V messages;
    };
    const std::vector<Case> cases = {
        {"#ifdef ON\nvar a = 1\n#else\nvar a = 2\n#endif\nvar 5\n",
         {"006: Expected var declaration"}},
        {"#ifdef OFF\nvar a = 1\n/* a\n b */\n#endif\nvar 5\n", {"006: Expected var declaration"}},
        {"#ifndef ON\r\nvar a = 1\r\n#else\r\nvar b = c\r\n#endif\r\nvar 5\r\n",
         {"004: Undefined symbol: c", "006: Expected var declaration"}},
        {"var a = 0\n#if ON\n#ifdef OFF\na = 1\n#endif\n#endif\n[t] = {\r\n"
         "#ifdef ON\r\nx 1\r\n#endif\r\n}\r\nvar 5\n",
         {"012: Expected var declaration"}},
    };
    for (const Case& c : cases) {
        ProgramBuilder builder;
        EXPECT_FALSE(CompileScriptText(c.source, builder, {{"ON", "1"}, {"OFF", "0"}})) << c.source;
        EXPECT_EQ(ScriptMessages(builder), c.messages) << c.source;
    }
}

// A compile that memory ran out in fails, whether or not its message could
// be kept; one that succeeds has all its code.
TEST(StatementParser, MemoryRunningOutFailsTheCompile) {
    const std::string source =
        "var a = {1, 2, \"x\"}\nvar b = a[1] + 2\nif b < 3\n  b = b * 2\nend\n"
        "p: { var x = 1 }\n  call p\n  x = x + 1\n";
    ProgramBuilder clean;
    const std::string listing = CompileListing(source, clean);
    bool reached = false;
    for (int64_t after = 0; after < 100000 && !reached; ++after) {
        ProgramBuilder builder;
        SetAllocFaultAfter(after);
        const bool ok = CompileScriptText(source, builder);
        reached = !AllocFaultHappened();
        SetAllocFaultAfter(-1);
        EXPECT_FALSE(ok && builder.OutOfMemory()) << after;
        if (ok) {
            EXPECT_EQ(Listing(builder), listing) << after;
        }
    }
    EXPECT_TRUE(reached);
}

// One allocation that fails, the ones after it succeeding, fails the
// compile or leaves its image whole: the lexer's token stack, the
// expression's tokens and items, the code generator's tables and a loop's
// list of break and continue jumps once let a statement, the rest of the
// text or a jump's target go missing from a compile that succeeded. The source names nothing, since
// a name that cannot be copied is an empty name.
TEST(StatementParser, OneFailedAllocationFailsTheCompile) {
    const std::string source =
        "1 + 2\nif 3 > 2 * 1\n  4 - 1\nelse\n  5 * 5\nend\nwhile 2 < 1 + 0\n  7 / 2\nend\n"
        "{1, 2, {3, 4}}\n(1, 2, 3) + (4, 5, 6)\n"
        "while 1 > 0\n  if 2 > 1\n    break\n  end\n  continue\nend\nreturn\n";
    ProgramBuilder clean;
    const std::string listing = CompileListing(source, clean);
    bool reached = false;
    for (int64_t after = 0; after < 100000 && !reached; ++after) {
        ProgramBuilder builder;
        SetAllocFaultOnceAfter(after);
        const bool ok = CompileScriptText(source, builder);
        reached = !AllocFaultHappened();
        SetAllocFaultAfter(-1);
        if (ok) {
            EXPECT_EQ(Listing(builder), listing) << after;
        }
    }
    EXPECT_TRUE(reached);
}

TEST(StatementParser, DeepNestingIsReportedNotRecursedInto) {
    // Each of these once ran the parse out of stack. Past the limit the
    // compile reports once and stops; at the limit it still compiles.
    const auto repeat = [](const std::string& text, int32_t n) {
        std::string out;
        for (int32_t i = 0; i < n; ++i) out += text;
        return out;
    };
    const int32_t deep = 100000;
    const int32_t most = kMaxExpressionNesting - 1;
    struct Case {
        std::string source;
        V messages;
    };
    const std::vector<Case> cases = {
        {"var a = " + repeat("(", deep) + "1" + repeat(")", deep) + "\n",
         {"001: Expression nested too deeply"}},
        {"var a = " + repeat("- ", deep) + "1\n", {"001: Expression nested too deeply"}},
        {"var a = " + repeat("not ", deep) + "1\n", {"001: Expression nested too deeply"}},
        {"var a = {}\nvar b = a" + repeat("[a", deep) + repeat("]", deep) + "\n",
         {"002: Expression nested too deeply"}},
        {"var a = " + repeat("sin(", deep) + "1" + repeat(")", deep) + "\n",
         {"001: Expression nested too deeply"}},
        {repeat("if 1\n", deep) + repeat("end\n", deep),
         {std::to_string(kMaxBlockNesting) + ": Blocks nested too deeply"}},
        {"p:\n  return\nm:\n" + repeat("call p {\n", deep) + repeat("}\n", deep),
         {std::to_string(kMaxBlockNesting + 3) + ": Blocks nested too deeply"}},
        {"var a = " + repeat("(", most) + "1" + repeat(")", most) + "\n", {}},
        {repeat("while 0\n", kMaxBlockNesting - 1) + repeat("end\n", kMaxBlockNesting - 1), {}},
        // A long chain nests its first operands as deep as it is long.
        {"var a = 1\nm:\n  wait a" + repeat(" and a or a", 2000) + "\n  return\n", {}},
    };
    for (const Case& c : cases) {
        ProgramBuilder builder;
        EXPECT_EQ(CompileScriptText(c.source, builder), c.messages.empty())
            << c.source.substr(0, 40);
        EXPECT_EQ(ScriptMessages(builder), c.messages) << c.source.substr(0, 40);
    }
}

// A program whose values need more slots than the loader gives one (a call
// of that many values) is reported at its label: it once
// compiled to an image the loader refused. Below the limit it compiles.
TEST(StatementParser, ProgramWithMoreSlotsThanTheLoaderTakesIsReported) {
    const auto values = [](int32_t n) {
        std::string out = "1";
        for (int32_t i = 1; i < n; ++i) out += ",1";
        return out;
    };
    const int32_t many = kMaxProgramSlots + 10;
    const int32_t fewer = kMaxProgramSlots - 10;
    struct Case {
        std::string source;
        V messages;
    };
    const std::vector<Case> cases = {
        {"f(" + values(many) + ")\n", {"001: Program needs too many value slots"}},
        {"var a = 1\nrun:\n  a.m(" + values(many) + ")\n",
         {"002: Program needs too many value slots"}},
        {"p: { var x = 1 }\n  return\nq:\n  return\nr:\n  var y = p(" + values(many) + ")\n",
         {"005: Program needs too many value slots"}},
        {"f(" + values(fewer) + ")\n", {}},
    };
    for (const Case& c : cases) {
        ProgramBuilder builder;
        EXPECT_EQ(CompileScriptText(c.source, builder), c.messages.empty())
            << c.source.substr(0, 40);
        EXPECT_EQ(ScriptMessages(builder), c.messages) << c.source.substr(0, 40);
        if (!c.messages.empty()) continue;
        ExpectImagePasses(builder, c.source.substr(0, 40));
    }
}

TEST(StatementParser, DuplicateProgramStillCompiles) {
    ProgramBuilder builder;
    EXPECT_FALSE(CompileScriptText("p:\n  return\np:\n  debug\n", builder));
    EXPECT_EQ(ScriptMessages(builder), (V{"003: duplicate program: p"}));
    ASSERT_EQ(builder.programNames.count, 3);
    EXPECT_EQ(Str(builder.programNames[2].View()), "");
    EXPECT_NE(Listing(builder, builder.programs[2].codeIndex).find("50 1024"), std::string::npos);
}

TEST(StatementParser, LexicalEdgeCases) {
    // "end:" is a label, not the keyword; 00 is the empty value.
    ProgramBuilder builder;
    const std::string listing = CompileListing("var a = 00\nvar b = 000\nend:\n", builder);
    EXPECT_EQ(listing, "1: 3 1\n1: 17 0 1\n2: 1 1 0\n2: 17 1 1\n2: 52\n3: 245\n3: 52\n");
    EXPECT_EQ(builder.FindProgram("end"), 1);
}

TEST(StatementParser, ImportsShareRecordsAndBindNames) {
    ProgramBuilder builder;
    ASSERT_TRUE(CompileScriptText(
        "import \"lib\"\nimport m \"lib\"\nimport t table(\"x.table\")\nimport classes(\"c\")\n"
        "m.v = 1\n",
        builder))
        << builder.MessagesText().Data();
    ASSERT_EQ(builder.imports.count, 3);
    EXPECT_EQ(Str(builder.StringAt(builder.imports[0].module)), "lib");
    EXPECT_EQ(Str(builder.StringAt(builder.imports[0].importer)), "");
    EXPECT_EQ(builder.imports[0].line, 1);
    EXPECT_EQ(Str(builder.StringAt(builder.imports[1].module)), "x.table");
    EXPECT_EQ(Str(builder.StringAt(builder.imports[1].importer)), "table");
    EXPECT_EQ(builder.imports[1].line, 2);
    EXPECT_EQ(Str(builder.StringAt(builder.imports[2].importer)), "classes");
    const Symbol* m = builder.FindSymbol("m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->symbolClass, kSymbolImport);
    EXPECT_EQ(m->slot, 0);
    const Symbol* t = builder.FindSymbol("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->slot, 1);
}

TEST(StatementParser, BadImportLeavesTheNextLineToBeRead) {
    // The token that does not fit is not taken: a line break ends the bad
    // import's line, and the next line is compiled (here it reports).
    const std::vector<std::string> sources = {
        "import foo\ng = h\n",         "import\ng = h\n",
        "import N (\ng = h\n",         "import A N(\"s\"\ng = h\n",
        "import A N(\"s\" x\ng = h\n",
    };
    for (const std::string& source : sources) {
        ProgramBuilder builder;
        StatementParser parser(TextRef(source.data(), int32_t(source.size())), &builder);
        EXPECT_FALSE(parser.CompileModule()) << source;
        EXPECT_EQ(ScriptMessages(builder),
                  (V{"001: Bad import syntax", "002: Undefined symbol: h"}))
            << source;
        // Every token read was taken or un-read.
        EXPECT_EQ(parser.parser.Depth(), 0) << source;
    }
    ProgramBuilder builder;
    EXPECT_FALSE(
        CompileScriptText("var g = 0\nimport foo\ng = h\nimport\ng = k\nimport x\n[t] = {\r\n"
                          "a 1\r\n}\r\n",
                          builder));
    EXPECT_EQ(ScriptMessages(builder),
              (V{"002: Bad import syntax", "003: Undefined symbol: h", "004: Bad import syntax",
                 "005: Undefined symbol: k", "006: Bad import syntax"}));
    // The section after the last one is read as a table.
    ASSERT_NE(builder.table, nullptr);
    EXPECT_EQ(builder.table->Count(), 1);
}

// The first instruction with opcode from on, or -1.
int32_t FindInstruction(const ProgramBuilder& builder, int32_t opcode, int32_t from = 0) {
    for (int32_t at = from; at < builder.CodeLength();) {
        const int32_t op = CodeWordOpcode(builder.CodeAt(at));
        if (op == opcode) return at;
        at += std::max(InstructionLength(op), 1);
    }
    return -1;
}

TEST(StatementParser, DotsInsideForLoopsNameTheProgramContexts) {
    // A for loop's limit holds a context slot but is no program context:
    // "." is the program (slot 0) or the program a call block started,
    // ".." the one outside it.
    struct Case {
        const char* source;
        int32_t opcode;
        V operands;  // the instruction's first operands, as slots
        V messages;
    };
    const std::vector<Case> cases = {
        // global g <- (program)
        {"var g\nfor i = 1 to 3\n  g = .\nend\n", kOpSetGlobal, {"0", "0"}, {}},
        {"var g\nfor i = 1 to 2\n  for j = 1 to 2\n    g = .\n  end\nend\n",
         kOpSetGlobal,
         {"0", "0"},
         {}},
        // started program (slot 1).a <- loop variable
        {"call q {\n  for i = 1 to 3\n    .a = i\n  end\n}\nq: { var a = 0 }\n",
         kOpSetInstanceVar,
         {"1", "2"},
         {}},
        // started program.a <- the program around the call
        {"call q {\n  for i = 1 to 2\n    .a = ..\n  end\n}\nq: { var a = 0 }\n",
         kOpSetInstanceVar,
         {"1", "0"},
         {}},
        {"for i = 1 to 3\n  var z = ..\nend\n", 0, {}, {"002: Bad context"}},
        {"p:\n  for i = 1 to 3\n    var z = ..\n  end\n", 0, {}, {"003: Bad context"}},
    };
    for (const Case& c : cases) {
        ProgramBuilder builder;
        CompileScriptText(c.source, builder);
        EXPECT_EQ(ScriptMessages(builder), c.messages) << c.source;
        if (c.opcode == 0) continue;
        const int32_t at = FindInstruction(builder, c.opcode);
        ASSERT_GE(at, 0) << c.source;
        V operands;
        for (size_t k = 0; k < c.operands.size(); ++k) {
            operands.push_back(std::to_string(int32_t(builder.CodeAt(at + 1 + int32_t(k)))));
        }
        EXPECT_EQ(operands, c.operands) << c.source << Listing(builder);
    }
}

TEST(StatementParser, BlockLocalsEndWithTheirBlock) {
    // A later block, even one of the same kind at the same place, sees the
    // locals of a block that has ended as the code after its "end" does:
    // a read is a skipped declaration, a new declaration is a new local.
    struct Case {
        const char* source;
        V messages;
    };
    const std::vector<Case> cases = {
        {"p:\nif 1\n  var x = 1\nend\ny = x\n", {"005: Skipped declaration: x"}},
        {"p:\nif 1\n  var x = 1\nend\nif 1\n  var y = x\nend\n", {"006: Skipped declaration: x"}},
        {"p:\nwhile 0\n  var x = 1\nend\nwhile 0\n  var y = x\nend\n",
         {"006: Skipped declaration: x"}},
        {"p:\nfor i = 1 to 2\n  var x = 1\nend\nfor i = 1 to 2\n  x = 2\nend\n",
         {"006: Skipped declaration: x"}},
        {"p:\ncall q { var x = 1 }\ncall q { var y = x }\nq:\n", {"003: Skipped declaration: x"}},
        {"p:\nif 1\n  if 1\n    var x = 1\n  end\nend\nif 1\n  if 1\n    var y = x\n  end\nend\n",
         {"009: Skipped declaration: x"}},
        {"p:\nif 1\n  var x = 1\nelse\n  var y = x\nend\n", {"005: Skipped declaration: x"}},
        // Redeclared after the end or in a sibling block: a new local.
        {"p:\nif 1\n  var x = 1\nend\nvar x = 2\n", {}},
        {"p:\nif 1\n  var x = 1\nend\nif 1\n  var x = 2\n  x = x + 1\nend\n", {}},
        {"p:\nwhile 0\n  var x = 1\nend\nwhile 0\n  var x = 2\nend\n", {}},
        // Locals of open blocks stay in sight, inner blocks included.
        {"p:\nvar x = 1\nif 1\n  var y = x\n  if 1\n    y = x + y\n  end\n  y = y + 1\nend\n"
         "x = x + 1\n",
         {}},
        {"p:\nif 1\n  var x = 1\n  if 1\n    var x = 2\n  end\nend\n",
         {"005: Local var 'x' in use: 003"}},
    };
    for (const Case& c : cases) {
        ProgramBuilder builder;
        EXPECT_EQ(CompileScriptText(c.source, builder), c.messages.empty()) << c.source;
        EXPECT_EQ(ScriptMessages(builder), c.messages) << c.source;
    }
    // The sibling's declaration takes a new slot, as one after the end does.
    ProgramBuilder sibling;
    ProgramBuilder after;
    CompileScriptText("p:\nif 1\n  var x = 1\nend\nif 1\n  var x = 2\nend\n", sibling);
    CompileScriptText("p:\nif 1\n  var x = 1\nend\nvar x = 2\n", after);
    ASSERT_EQ(sibling.programs.count, 2);
    ASSERT_EQ(after.programs.count, 2);
    EXPECT_EQ(sibling.programs[1].variables.count, 2);
    EXPECT_EQ(after.programs[1].variables.count, 2);
}

TEST(StatementParser, EmbeddedTablesMergeIntoTheModuleTable) {
    ProgramBuilder builder;
    const std::string source =
        "var a = 1\r\n[first] = {\r\nx 1\r\n}\r\n[second] = table {\r\ny 2\r\n}\r\nvar b = 2\r\n";
    CompileListing(source, builder);
    ASSERT_NE(builder.table, nullptr);
    ASSERT_EQ(builder.table->Count(), 2);
    EXPECT_EQ(Str(builder.table->NameAt(0).View()), "first");
    EXPECT_EQ(Str(builder.table->NameAt(1).View()), "second");
    ASSERT_EQ(builder.imports.count, 1);
    EXPECT_EQ(builder.imports[0].tableEntry, 1);
    EXPECT_EQ(Str(builder.StringAt(builder.imports[0].importer)), "table");
    const Symbol* second = builder.FindSymbol("second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->symbolClass, kSymbolImport);
    // Lines go on after the table.
    EXPECT_NE(Listing(builder).find("8: 1 1 2"), std::string::npos) << Listing(builder);
}

}  // namespace
