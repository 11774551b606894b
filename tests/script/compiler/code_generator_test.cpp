/*
 * Compiles short script sources and compares the generated code with expected text. Code() runs
 * one source through a builder and prints the instructions of its first program as numbers, and
 * the table in SlotsAndReleases holds the strings they must equal, so a change in slot numbering,
 * instruction order or release order shows as a text difference. The second test looks only at
 * which call opcode a hooked call gets and at a place where such a call is refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "script/compiler/program_builder.h"
#include "script/vm/opcodes.h"
#include "support/script_compile.h"

using namespace script;

namespace {

// "opcode operands" per instruction of the top-level program, without
// lines (jump offsets raw, numbers as #value); its end of program is left
// out.
std::string Code(const std::string& source) {
    // A new builder for each source makes slot, name and string numbers start afresh, so no case
    // depends on the ones before it. A failed compile is reported with the source and the
    // builder's messages, but the function goes on and prints whatever code there is.
    ProgramBuilder builder;
    EXPECT_TRUE(test_support::CompileScriptText(source, builder))
        << source << builder.MessagesText().Data();
    std::string out;
    // Program 1 begins where the top-level program stops, so its code index bounds the walk. With
    // a single program the whole code is read.
    const int32_t end =
        builder.programs.count > 1 ? builder.programs[1].codeIndex : builder.CodeLength();
    for (int32_t at = 0; at < end;) {
        const int32_t opcode = CodeWordOpcode(builder.CodeAt(at));
        int32_t length = InstructionLength(opcode);
        // A length of zero or less would leave the position where it is, so such an opcode counts
        // as one word and the loop still ends.
        if (length <= 0) length = 1;
        if (opcode == kOpEnd) break;
        if (!out.empty()) out += "; ";
        out += std::to_string(opcode);
        for (int32_t k = 1; k < length; ++k) {
            const uint32_t operand = builder.CodeAt(at + k);
            // A number instruction holds its slot at k = 1 and the bits of a float at k = 2, so
            // 1.0 put into slot 1 prints as "1 1 #1". The cast to int drops a fraction, which is
            // why the sources in the table use whole numbers.
            if (opcode == kOpNumber && k == 2) {
                float f;
                memcpy(&f, &operand, 4);
                out += " #" + std::to_string(int(f));
            } else {
                // Operands print as signed values, so a backward jump reads as -16 and not as
                // 4294967280.
                out += " " + std::to_string(int32_t(operand));
            }
        }
        at += length;
    }
    return out;
}

TEST(CodeGenerator, SlotsAndReleases) {
    struct Case {
        const char* what;
        const char* source;
        const char* code;
    };
    // A jump offset counts from the word that holds it. In the loop over i that assigns b, "34 11
    // 3" follows the five words of "132 3 771 1 2"; its offset word plus 11 lands just behind "33
    // -16", and the offset word of that last jump minus 16 lands on the comparison again. An
    // instruction added to a loop body therefore changes both offsets.
    const std::vector<Case> cases = {
        {"both call results are reserved and released after the operator that reads them",
         "var a = f(1) + g(2)\n",
         "1 1 #1; 145 3 0 1 1; 1 1 #2; 145 2 1 1 1; 132 1 512 3 2; 129 3; 129 2; 17 0 1"},
        {"arguments take one run of slots", "var a = 1\nvar b = 2\nf(a, 3, b)\n",
         "1 1 #1; 17 0 1; 1 1 #2; 17 1 1; 4 1 0; 1 2 #3; 4 3 1; 145 4 0 1 3; 129 4"},
        {"a loop variable is read from its own slot, with no move",
         "var b\nfor i = 1 to 2\n  b = i\nend\n",
         "1 1 #1; 1 2 #2; 132 3 771 1 2; 34 11 3; 17 0 1; 131 1 1027 1; 33 -16"},
        {"a program value with bound arguments moves into its variable",
         "var p = program q {1; .x = 2}\nq:\n",
         "6 2 1; 21 2 2; 1 1 #1; 27 2 0 1 -1; 1 1 #2; 27 2 1 1 2; 17 0 2"},
        {"an unused program value is released", "program q\nq:\n", "6 1 1; 129 1"},
        {"calls on objects and member reads", "var v = (1, 2)\nvar n = v.x + v.len(3)\n",
         "1 3 #1; 1 2 #2; 14 1 2; 28 1 3 0; 28 1 2 1; 17 0 1; 4 1 0; 11 4 1 23 2; 4 1 0; "
         "1 2 #3; 149 3 0 1 2; 132 1 512 4 3; 129 3; 17 1 1"},
        {"a call result read by member and by element is released after the store that "
         "reads what the reads took from it; a variable read by member is not held",
         "var v\nvar a = g().x.y\na = g()[0]\na = v.x\n",
         "145 3 0 0 0; 11 2 3 23 3; 11 1 2 24 4; 17 1 1; 129 3; 145 2 0 0 0; 1 1 #0; 10 1 2 1; "
         "17 1 1; 129 2; 4 1 0; 11 1 1 23 3; 17 1 1"},
        {"a condition read from a call result is released with it; a loop bound read from "
         "one releases it at once",
         "if g().x\nend\nfor i = 1 to g().n\nend\n",
         "145 2 0 0 0; 11 1 2 23 1; 131 3 1026 1; 129 1; 129 2; 131 3 1026 3; 34 2 3; 1 1 #1; "
         "145 3 0 0 0; 11 2 3 13 2; 129 3; 132 3 771 1 2; 34 8 3; 131 1 1027 1; 33 -13"},
        {"a replaced call result is released after the store that reads its object",
         "var f\nf = *g()\n", "145 2 0 0 0; 131 1 258 2; 17 0 1; 129 2"},
        {"a shared list left unread is released where its operand's list would be", "(&{1})\n",
         "13 2 1; 1 1 #1; 27 2 0 1 -1; 131 1 257 2; 129 2; 129 1"},
        {"a condition a release would drop is tested as its truth, released first",
         "if g()\nend\nwhile h()\nend\n",
         "145 1 0 0 0; 131 2 1026 1; 129 1; 131 2 1026 2; 34 2 2; "
         "145 1 1 0 0; 131 2 1026 1; 129 1; 131 2 1026 2; 34 4 2; 33 -19"},
        {"a sleep's time a release would drop is released after the sleep starts", "sleep g()\n",
         "145 1 0 0 0; 49 1; 129 1"},
        {"a shared condition's operand is released with it, its truth kept apart", "if &g()\nend\n",
         "145 2 0 0 0; 131 1 257 2; 131 3 1026 1; 129 1; 129 2; 131 3 1026 3; 34 2 3"},
        {"a replaced sleep time's operand is released with it", "sleep *g()\n",
         "145 2 0 0 0; 131 1 258 2; 49 1; 129 1; 129 2"},
        {"a call result copied into its call's run of arguments is released after that call",
         "var a\nf(a, 1 + 2, g())\n",
         "4 7 0; 1 2 #1; 1 1 #2; 132 6 512 2 1; 145 5 0 0 0; 133 1 7; 133 2 6; 133 3 5; "
         "145 4 1 1 3; 129 5; 129 4"},
        {"a loop variable takes a list literal as a context symbol does (which keeps the "
         "literal's elements behind), and the literal is released after it",
         "for i = 1 to 2\n  i = {3}\nend\n",
         "1 1 #1; 1 2 #2; 132 3 771 1 2; 34 24 3; 13 4 1; 1 3 #3; 27 4 0 3 -1; 134 1 4; 129 4; "
         "131 1 1027 1; 33 -29; 129 1"},
        {"a call result assigned to a loop variable is reserved, and released after the "
         "variable took its own reference, which the loop's exit lets go",
         "for i = 1 to 2\n  i = g()\nend\n",
         "1 1 #1; 1 2 #2; 132 3 771 1 2; 34 18 3; 145 3 0 0 0; 134 1 3; 129 3; "
         "131 1 1027 1; 33 -23; 129 1"},
        {"a call's result name takes what is assigned to it as a loop variable does",
         "call r = p\nr = g()\np:\n",
         "6 1 1; 35 1; 40 2 1; 41; 145 1 0 0 0; 134 2 1; 129 1; 129 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Code(c.source), c.code) << c.what;
    }
}

TEST(CodeGenerator, HookedCallWaits) {
    // The lambda lets the search stop at the first native call. Without one it gives an empty
    // string, and the comparison below then fails with a readable difference.
    const std::string code = [] {
        ProgramBuilder builder;
        EXPECT_TRUE(test_support::CompileScriptText("p:\n  hook f(1)\n", builder))
            << builder.MessagesText().Data();
        for (int32_t at = 0; at < builder.CodeLength(); ++at) {
            const int32_t opcode = CodeWordOpcode(builder.CodeAt(at));
            if (IsNativeCallOpcode(opcode)) return std::to_string(opcode);
        }
        return std::string();
    }();
    EXPECT_EQ(code, "147");
    ProgramBuilder parameters;
    // The same hooked call is refused when it stands in the braces behind a program's label, so it
    // is the place and not the call that makes this compile fail.
    EXPECT_FALSE(test_support::CompileScriptText("p: { hook f(1) }\n", parameters));
}

}  // namespace
