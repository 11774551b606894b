/*
 * Checks which text ScriptPreprocessor keeps, and that removed text leaves its line ends behind so
 * that line numbers survive. The helper Preprocess takes a source through one object: Define for
 * the names, then Preprocess, then OutputText. Fixed cases state the rules, and later tests press
 * on memory and nesting depth. The last two compare random sources with a reference run in Python:
 * unifdef on the subset both treat alike, and a model of the rules written out in the test. Both
 * send their sources to Python in one argument, joined by the byte \x01, and skip when Python is
 * missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/compiler/script_preprocessor.h"
#include "support/python_reference.h"

using namespace runtime;
using namespace script;

namespace {

struct Definition {
    const char* name;
    const char* value;
};

std::string Preprocess(const std::string& source, const std::vector<Definition>& names) {
    ScriptPreprocessor pre(TextRef(source.data(), int32_t(source.size())));
    // Added in the order given, which matters because the first definition of a name wins.
    for (const Definition& d : names)
        pre.Define(String::FromCString(d.name), String::FromCString(d.value));
    EXPECT_EQ(pre.Preprocess(), 0);
    const String out = pre.OutputText();
    // Covers an empty result whose Data() is null, since std::string must not be given a null
    // pointer.
    return std::string(out.Data() ? out.Data() : "", size_t(out.Length()));
}

struct Case {
    const char* what;
    const char* source;
    std::vector<Definition> names;
    const char* expected;
};

TEST(ScriptPreprocessor, ResolvesKnownNamesAndKeepsUnknownOnes) {
    // A removed line leaves its line end: in the second case seven lines stay seven, and a, b and
    // d keep their text. An empty value and 0 count as false, values such as 1 and yes as true.
    // #ifdef reads one identifier but #if the rest of the line, so "A B" can be a name there.
    // Comments hide directives; quotes do not. A second #else loses only its word and does not
    // switch parts, so both b and d stay in its case.
    const std::vector<Case> cases = {
        {"no directives", "a = 1\r\nb = 2\r\n", {}, "a = 1\r\nb = 2\r\n"},
        {"ifdef set", "a\n#ifdef X\nb\n#else\nc\n#endif\nd\n", {{"X", "1"}}, "a\n\nb\n\n\n\nd\n"},
        {"ifdef zero", "a\n#ifdef X\nb\n#else\nc\n#endif\nd\n", {{"X", "0"}}, "a\n\n\n\nc\n\nd\n"},
        {"ifdef empty value", "#ifdef X\nb\n#else\nc\n#endif\n", {{"X", ""}}, "\n\n\nc\n\n"},
        {"ifndef zero", "#ifndef X\nb\n#else\nc\n#endif\n", {{"X", "0"}}, "\nb\n\n\n\n"},
        {"ifndef set", "#ifndef X\nb\n#else\nc\n#endif\n", {{"X", "yes"}}, "\n\n\nc\n\n"},
        {"unknown name copies everything",
         "#ifdef Y\nb\n#else\nc\n#endif\n",
         {{"X", "1"}},
         "#ifdef Y\nb\n#else\nc\n#endif\n"},
        {"known inside unknown",
         "#ifdef Y\n#ifdef X\nb\n#endif\n#else\nc\n#endif\n",
         {{"X", "0"}},
         "#ifdef Y\n\n\n\n#else\nc\n#endif\n"},
        {"nested in skipped part skipped whole",
         "#ifdef X\n#ifdef Y\nb\n#else\nc\n#endif\n#endif\nd\n",
         {{"X", "0"}},
         "\n\n\n\n\n\n\nd\n"},
        {"if with the whole rest of the line", "#if A B\nx\n#endif\n", {{"A B", "1"}}, "\nx\n\n"},
        {"if with a word not known",
         "#if A B\r\nx\r\n#endif\r\n",
         {{"A", "1"}},
         "#if A B\r\nx\r\n#endif\r\n"},
        {"if on crlf lines",
         "#if A\r\nx\r\n#else\r\ny\r\n#endif\r\nz\r\n",
         {{"A", "1"}},
         "\r\nx\r\n\r\n\r\n\r\nz\r\n"},
        {"if on lines ending in cr alone",
         "a\r#ifdef X\rb\r#else\rc\r#endif\rd\r",
         {{"X", "1"}},
         "a\r\rb\r\r\r\rd\r"},
        {"if on mixed line ends",
         "#if A\rx\r\n#else\ny\r#endif\r\nz",
         {{"A", "0"}},
         "\r\r\n\ny\r\r\nz"},
        {"word after #if counts as #if", "#ifA\nx\n#endif\n", {{"A", "0"}}, "\n\n\n"},
        {"first definition wins", "#ifdef X\nb\n#endif\n", {{"X", "0"}, {"X", "1"}}, "\n\n\n"},
        {"comment kept in kept part",
         "#ifdef X\n/* #endif */ b\n#endif\n",
         {{"X", "1"}},
         "\n/* #endif */ b\n\n"},
        {"comment removed in skipped part",
         "#ifdef X\n/* a\n#endif */ b\n#endif\nc\n",
         {{"X", "0"}},
         "\n\n\n\nc\n"},
        {"line comment hides a directive", "// #ifdef X\nb\n", {{"X", "0"}}, "// #ifdef X\nb\n"},
        {"unterminated block comment runs to the end",
         "a /* #ifdef X\n",
         {{"X", "0"}},
         "a /* #ifdef X\n"},
        {"directive inside a string",
         "s = \"#ifdef X\"\nb\n#endif\n",
         {{"X", "0"}},
         "s = \"\n\n\n"},
        {"directive not at a line start", "a #ifdef X\nb\n#endif c\n", {{"X", "1"}}, "a\nb\n\n"},
        {"stray else and endif lose their word", "a\n#else x\n#endif\nb\n", {}, "a\n x\n\nb\n"},
        {"second else loses its word",
         "#ifdef X\na\n#else\nb\n#else c\nd\n#endif\n",
         {{"X", "0"}},
         "\n\n\nb\n c\nd\n\n"},
        {"missing endif ends at the end", "#ifdef X\na\n#else\nb\n", {{"X", "1"}}, "\na\n\n\n"},
        {"unknown then known else",
         "#ifdef Y\na\n#else\n#ifdef X\nb\n#endif\n#endif\n",
         {{"X", "1"}},
         "#ifdef Y\na\n#else\n\nb\n\n#endif\n"},
        {"indented directive", "  #ifdef X\n  a\n  #endif\n", {{"X", "1"}}, "\n  a\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Preprocess(c.source, c.names), c.expected) << c.what;
    }
}

TEST(ScriptPreprocessor, OutputCanBePreprocessedAgainWithMoreNames) {
    const std::string source = "#ifdef A\na\n#endif\n#ifdef B\nb\n#else\nnb\n#endif\n";
    // B is unknown in this pass, so its block is copied with the directives intact, and a second
    // pass can resolve it to the same text as one pass with both names.
    const std::string once = Preprocess(source, {{"A", "1"}});
    EXPECT_EQ(once, "\na\n\n#ifdef B\nb\n#else\nnb\n#endif\n");
    EXPECT_EQ(Preprocess(once, {{"B", "0"}}), "\na\n\n\n\n\nnb\n\n");
    EXPECT_EQ(Preprocess(source, {{"A", "1"}, {"B", "0"}}), "\na\n\n\n\n\nnb\n\n");
}

// A definition that memory cannot hold is refused whole: its name is not
// left without a value.
TEST(ScriptPreprocessor, DefinitionWithMemoryRunningOutIsWholeOrAbsent) {
    const std::string source = "#ifdef A\na\n#else\nb\n#endif\n";
    for (int64_t after = 0; after < 3; ++after) {
        SCOPED_TRACE(after);
        ScriptPreprocessor pre(TextRef(source.data(), int32_t(source.size())));
        // Both strings are built before the fault is armed, so that it can only strike inside
        // Define.
        const String name = String::FromCString("A");
        const String value = String::FromCString("0");
        SetAllocFaultAfter(after);
        const bool defined = pre.Define(name, value);
        // Disarmed before the preprocessor runs, so the output depends only on what Define managed
        // to store.
        SetAllocFaultAfter(-1);
        // A name and its value go into separate lists; equal counts show that neither was stored
        // alone.
        EXPECT_EQ(pre.definedNames.count, pre.definedValues.count);
        pre.Preprocess();
        const String out = pre.OutputText();
        // With A defined as 0 the #else part is chosen. With A refused it is an unknown name, and
        // the source comes through unchanged.
        EXPECT_EQ(std::string(out.Data(), size_t(out.Length())), defined ? "\n\n\nb\n\n" : source);
    }
}

TEST(ScriptPreprocessor, DeepNestingDoesNotExhaustTheStack) {
    std::string source;
    // None of these conditionals is closed, so the end of the text has to end all 100000 levels.
    // Recursion without a limit would take stack for each of them.
    for (int i = 0; i < 100000; ++i) source += "#ifdef X\n";
    source += "x\n";
    const std::string out = Preprocess(source, {{"X", "1"}});
    EXPECT_NE(out.find("x\n"), std::string::npos);
    // A long run of blanks must not cost stack per character either, and comes through unchanged.
    std::string blanks(200000, ' ');
    EXPECT_EQ(Preprocess(blanks + "x", {}), blanks + "x");
}

// Conditionals resolve the same at any depth: past the depth where the
// preprocessor stops recursing, a nested conditional's #else and #endif
// still belong to it. In a skipped part each nested one has a second #else
// whose line opens a comment that hides an #endif, which only the level's
// own #else handling leaves intact.
TEST(ScriptPreprocessor, ConditionalsResolveTheSameAtAnyDepth) {
    const std::vector<Definition> names = {{"ON", "1"}, {"OFF", "0"}};
    struct Nest {
        int keptLevels;    // #ifdef ON around the skipped part
        int nestedLevels;  // conditionals inside the skipped part
    };
    // The pairs make the nesting cross level 256 at different points. {0, 300} and {100, 200}
    // cross it among the nested conditionals; {254, 3} puts OFF at level 255 and the nested ones
    // at 256 to 258; {255, 1} puts OFF itself at 256.
    const Nest nests[] = {{0, 300}, {100, 200}, {254, 3}, {255, 1}, {255, 1000}};
    for (const Nest& nest : nests) {
        std::string nested;
        for (int i = 0; i < nest.nestedLevels; ++i) nested += "#ifdef X\nwrong\n";
        for (int i = 0; i < nest.nestedLevels; ++i) {
            // The second #else loses only its word, so the comment behind it is still read as a
            // comment and the #endif in it closes nothing. Removing that line to its end would
            // take away the comment's opening, and the level would end one #endif too early.
            nested += "#else\nwrong\n#else /* \n#endif */\nwrong\n#endif\n";
        }
        std::string source;
        for (int i = 0; i < nest.keptLevels; ++i) source += "#ifdef ON\n";
        source += "#ifdef OFF\n" + nested + "#else\nright\n#endif\n";
        for (int i = 0; i < nest.keptLevels; ++i) source += "#endif\n";
        source += "tail\n";
        // Every line but the kept ones leaves its line end alone.
        std::string expected;
        // Relies on the source ending in a line feed: find then succeeds for each line and start
        // ends up at source.size(). Without it, end + 1 would wrap to 0 and the loop would start
        // over.
        for (size_t start = 0; start < source.size();) {
            const size_t end = source.find('\n', start);
            const std::string line = source.substr(start, end - start);
            if (line == "right" || line == "tail") expected += line;
            expected += '\n';
            start = end + 1;
        }
        EXPECT_EQ(Preprocess(source, names), expected)
            << nest.keptLevels << " kept, " << nest.nestedLevels << " nested";
    }
    // Kept parts: a conditional on a name not known passes through whole,
    // known ones resolve.
    for (const int levels : {255, 256, 300, 2000}) {
        const std::string unknown = "#ifdef UNKNOWN\na\n#else\nb\n#endif\n";
        std::string source;
        for (int i = 0; i < levels; ++i) source += "#ifdef ON\n";
        source += unknown + "#ifdef OFF\nwrong\n#else\nright\n#endif\n";
        for (int i = 0; i < levels; ++i) source += "#endif\n";
        source += "tail\n";
        const std::string expected = std::string(size_t(levels), '\n') + unknown +
                                     "\n\n\nright\n\n" + std::string(size_t(levels), '\n') +
                                     "tail\n";
        EXPECT_EQ(Preprocess(source, names), expected) << levels << " levels";
    }
}

// Random nests of conditionals on names that are set, cleared or unknown,
// in the subset where unifdef and this preprocessor agree: directives at
// line starts, plain lines without '#', '/' or quotes.
struct Generator {
    std::mt19937 random;
    std::string out;
    const char* lineEnd;

    // Writes up to three items, a plain line or, below depth 5, a block with a chance of one in
    // three. Block calls back into this with its own depth, so the limit ends the recursion at
    // five levels.
    void Lines(int depth) {
        const int n = int(random() % 4);
        for (int i = 0; i < n; ++i) {
            if (depth < 5 && random() % 3 == 0) {
                Block(depth + 1);
            } else {
                out += "line" + std::to_string(random() % 100) + " = " +
                       std::to_string(random() % 7) + lineEnd;
            }
        }
    }
    // Writes one closed conditional, with an #else part half of the time. The #endif is always
    // written, so the generated text has no stray or missing ends.
    void Block(int depth) {
        static const char* kNames[] = {"ON", "OFF", "UNKNOWN", "OTHER"};
        static const char* kDirectives[] = {"#ifdef ", "#ifndef ", "#if "};
        out += kDirectives[random() % 3];
        out += kNames[random() % 4];
        out += lineEnd;
        Lines(depth);
        if (random() % 2) {
            out += "#else";
            out += lineEnd;
            Lines(depth);
        }
        out += "#endif";
        out += lineEnd;
    }
};

TEST(ScriptPreprocessor, AgreesWithUnifdef) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // With -b unifdef leaves a blank line for a removed one, which matches the line ends kept
    // here. Its exit codes 0 and 1 both mean success, with the text unchanged or changed. -UOFF
    // corresponds to the value 0 that OFF gets below. A \x01 follows each result, the last one
    // too, and the comparing loop relies on that.
    const char* script =
        "import shutil, subprocess, sys\n"
        "if not shutil.which('unifdef'): sys.exit(3)\n"
        "for text in sys.argv[1].split('\\x01'):\n"
        "    r = subprocess.run(['unifdef', '-b', '-DON=1', '-UOFF', '-DOTHER=7'],\n"
        "                       input=text.encode(), capture_output=True)\n"
        "    if r.returncode not in (0, 1): sys.exit(2)\n"
        "    sys.stdout.buffer.write(r.stdout + b'\\x01')\n";
    std::vector<std::string> sources;
    std::string joined;
    for (int i = 0; i < 80; ++i) {
        // The index is the seed, so a fixture that fails can be made again; odd ones use CR LF
        // line ends.
        Generator g{std::mt19937(uint32_t(i)), "", i % 2 ? "\r\n" : "\n"};
        g.Lines(0);
        // Guarantees a conditional in the fixture, since Lines(0) may write nothing at all.
        g.Block(1);
        g.Lines(0);
        sources.push_back(g.out);
        if (i) joined += '\x01';
        joined += g.out;
    }
    bool ok = false;
    const std::string reference = RunPython(script, {joined}, &ok);
    // Without unifdef the script exits before writing anything, and that is a skip. A run that
    // fails after some output goes on to the assertion and fails the test.
    if (!ok && reference.empty()) GTEST_SKIP() << "unifdef is not installed";
    ASSERT_TRUE(ok);
    size_t start = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
        const size_t end = reference.find('\x01', start);
        ASSERT_NE(end, std::string::npos);
        const std::string expected = reference.substr(start, end - start);
        start = end + 1;
        EXPECT_EQ(Preprocess(sources[i], {{"ON", "1"}, {"OFF", "0"}, {"OTHER", "7"}}), expected)
            << "fixture " << i << ":\n"
            << sources[i];
    }
}

// Random texts of directive words, names, comments, strings and text with
// CR LF, LF and CR line ends, blanks and tabs, directives anywhere on a line,
// stray and second #else and #endif words, against a model of the rules.
TEST(ScriptPreprocessor, AgreesWithAModelOfItsRules) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // token tells what starts at a position: 1 the end, 2 to 4 an opening directive, 5 #else, 6
    // #endif, 7 a comment, 0 plain text, which piece gathers into a run of kind 8. emit copies a
    // range, drop keeps only its CR and LF. nested reads the name and hands over to conditional,
    // which walks the parts and calls nested for inner conditionals; both return where reading
    // goes on. An unknown name outside skipped text keeps both parts and its directives. WORDS has
    // #if after #ifdef and #ifndef because it is a prefix of them.
    const char* model = R"PY(
import sys
LE = '\r\n'
WORDS = (('#ifdef', 3), ('#ifndef', 4), ('#if', 2), ('#else', 5), ('#endif', 6))
DEFS = [('A', '1'), ('B', '0'), ('C', ''), ('D', 'yes'), ('A B', '1'), ('A', '0')]
def run(t):
    n = len(t); out = []
    def token(p):
        while p < n and t[p] in ' \t': p += 1
        if p >= n: return 1, p
        if t.startswith('//', p):
            while p < n and t[p] not in LE: p += 1
            return 7, p
        if t.startswith('/*', p):
            e = t.find('*/', p + 2)
            return 7, (n if e < 0 else e + 2)
        for w, k in WORDS:
            if t.startswith(w, p): return k, p + len(w)
        return 0, p
    def piece(p):
        k, q = token(p)
        if k: return k, p, q
        r = q
        while token(r)[0] == 0: r += 1
        return 8, p, r
    def emit(a, b): out.append(t[a:b])
    def drop(a, b): out.append(''.join(c for c in t[a:b] if c in LE))
    def drop_line(p):
        e = p
        while e < n and t[e] not in LE: e += 1
        if e < n: e += 2 if t[e] == '\r' and t[e + 1:e + 2] == '\n' else 1
        drop(p, e)
        return e
    def nested(k, a, p, skip):
        while p < n and t[p] in ' \t': p += 1
        q = p
        if k == 2:
            while q < n and t[q] not in LE: q += 1
        elif q < n and (t[q].isalpha() or t[q] == '_'):
            while q < n and (t[q].isalnum() or t[q] == '_'): q += 1
        value = next((v for name, v in DEFS if name == t[p:q]), None)
        if value is None:
            (drop if skip else emit)(a, q)
            return conditional(q, skip, False, k != 4)
        drop(a, q)
        q = drop_line(q)
        s = value not in ('', '0')
        return conditional(q, skip, True, (not s) if k == 4 else s)
    def conditional(p, skip, known, cond):
        parts = (skip or (known and not cond), skip or (known and cond))
        both = not parts[0] and not parts[1]
        part = 0
        while True:
            k, a, b = piece(p)
            if k == 1: return b
            if k in (2, 3, 4):
                p = nested(k, a, b, parts[part])
            elif k in (7, 8):
                (drop if parts[part] else emit)(a, b); p = b
            elif k == 5 and part == 0:
                part = 1
                if both: emit(a, b); p = b
                else: drop(a, b); p = drop_line(b)
            elif k == 5:
                drop(a, b); p = b
            else:
                if both: emit(a, b); return b
                drop(a, b); return drop_line(b)
    p = 0
    while True:
        k, a, b = piece(p)
        if k == 1: break
        if k in (7, 8): emit(a, b); p = b
        elif k in (2, 3, 4): p = nested(k, a, b, False)
        else: drop(a, b); p = b
    return ''.join(out)
sys.stdout.buffer.write('\x01'.join(run(text) for text in sys.argv[1].split('\x01')).encode())
)PY";
    static const char* const kPieces[] = {"#if",         "#ifdef",
                                          "#ifndef",     "#else",
                                          "#endif",      "#elif",
                                          "#ifdefA",     " A",
                                          " B",          " C",
                                          " D",          " U",
                                          " A B",        "\tA",
                                          " ",           "\t",
                                          "\n",          "\r\n",
                                          "\r",          "x = 1",
                                          "// c #endif", "/* c\n#else */",
                                          "/* #if",      "\"#endif\"",
                                          "#",           "/",
                                          "*/",          "end",
                                          "A",           "B"};
    // A fixed seed, so the 400 texts are the same on each run.
    std::mt19937 random(7);
    std::vector<std::string> sources;
    std::string joined;
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const int count = int(random() % 40);
        for (int k = 0; k < count; ++k) text += kPieces[random() % std::size(kPieces)];
        if (i) joined += '\x01';
        joined += text;
        sources.push_back(text);
    }
    bool ok = false;
    const std::string reference = RunPython(model, {joined}, &ok);
    ASSERT_TRUE(ok) << reference;
    // Must match DEFS in the model, order included. A appears twice, and its first value, 1, has
    // to win on both sides.
    const std::vector<Definition> names = {{"A", "1"},   {"B", "0"},   {"C", ""},
                                           {"D", "yes"}, {"A B", "1"}, {"A", "0"}};
    size_t start = 0;
    for (const std::string& source : sources) {
        // The model writes \x01 between results but not after the last one; there find gives npos
        // and min takes the end of the output.
        const size_t end = std::min(reference.find('\x01', start), reference.size());
        EXPECT_EQ(Preprocess(source, names), reference.substr(start, end - start)) << source;
        start = end + 1;
    }
}

}  // namespace
