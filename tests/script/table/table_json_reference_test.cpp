// The JSON reader against Python's json module: generated documents (every
// escape, surrogate pairs, raw UTF-8, nesting, numbers of each form) are
// parsed by both, and the trees must agree under the reader's own rules:
// objects and arrays are tables (array elements unnamed), true, false and
// null are texts, non-negative integers above 0x10000000 are 8-byte
// binaries, numbers with an exponent stay texts, other numbers are 32-bit
// floats, texts with a character above 0x7F are wide (UTF-16LE) strings and
// a lone surrogate reads as U+FFFD. Line breaks are tokens to this reader:
// it takes them between members and elements only.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/arena.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_parser.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"
#include "script/table/table_value_text.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace script;

namespace {

constexpr int kDocuments = 60;

const char* kGenerate = R"PY(
import random, sys, os
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
simple = ['\\"', '\\\\', '\\/', '\\b', '\\f', '\\n', '\\r', '\\t']
def text():
    parts = []
    for _ in range(rng.randint(0, 8)):
        r = rng.random()
        if r < 0.4:
            parts.append(rng.choice('abcxyz _-.:,{}[]0123'))
        elif r < 0.55:
            parts.append(rng.choice(simple))
        elif r < 0.7:
            parts.append('\\u%04x' % rng.choice([0x41, 0x7f, 0x80, 0xe9, 0x20ac, 0xfffd, 0x1, 0x0]))
        elif r < 0.8:
            cp = rng.randint(0x10000, 0x10ffff)
            v = cp - 0x10000
            parts.append('\\u%04X\\u%04x' % (0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff)))
        elif r < 0.9:
            parts.append(rng.choice(['\u00e9', '\u20ac', '\U0001f600', '\u4e2d']))
        else:
            parts.append(rng.choice(['\\ud800', '\\udfff']))
    return '"' + ''.join(parts) + '"'
def number():
    r = rng.random()
    if r < 0.3: return str(rng.randint(-1000, 1000))
    if r < 0.45: return str(rng.randint(0x10000000 - 2, 0x10000000 + 2))
    if r < 0.6: return str(rng.randint(0, 2**62))
    if r < 0.8: return '%.*f' % (rng.randint(1, 5), rng.uniform(-1e4, 1e4))
    if r < 0.9: return '%de%d' % (rng.randint(1, 9), rng.randint(-5, 5))
    return rng.choice(['0', '-0', '0.5', '-0.25', '268435456', '268435457', '4294967296'])
def value(depth):
    r = rng.random()
    if depth < 5 and r < 0.15: return obj(depth + 1)
    if depth < 5 and r < 0.3: return arr(depth + 1)
    if r < 0.6: return text()
    if r < 0.9: return number()
    return rng.choice(['true', 'false', 'null'])
def ws():
    return rng.choice(['', ' ', '\t', '\r\n', '  '])
# A line break may stand between members and elements, not around ":".
def inline():
    return rng.choice(['', ' ', '\t', '  '])
def obj(depth):
    members = [ws() + text() + inline() + ':' + inline() + value(depth)
               for _ in range(rng.randint(0, 5))]
    return '{' + ','.join(members) + ws() + '}'
def arr(depth):
    return '[' + ','.join(ws() + value(depth) for _ in range(rng.randint(0, 5))) + ']'
for i in range(count):
    with open(os.path.join(folder, 'doc%d.json' % i), 'wb') as f:
        f.write(obj(0).encode('utf-8'))
)PY";

// One document whose single text is long and full of escapes (every kind,
// pairs, lone surrogates, raw UTF-8), written as doc0.json.
const char* kGenerateLong = R"PY(
import random, sys, os
folder, pieces = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
kinds = ['a', '\\"', '\\\\', '\\/', '\\b', '\\f', '\\n', '\\r', '\\t', '\\u0000',
         '\\u007f', '\\u0080', '\\u07FF', '\\u0800', '\\uffff', '\\ud800', '\\udfff',
         '\\ud83d\\ude00', '\\udbff\\udfff', '\\ud800\\u0041',
         '\u00e9', '\u20ac', '\U0001f600']
text = ''.join(rng.choice(kinds) for _ in range(pieces))
with open(os.path.join(folder, 'doc0.json'), 'wb') as f:
    f.write(('{"long": "' + text + '\u00e9"}').encode('utf-8'))
)PY";

// Builds the expected dump of each document with json.loads and compares it
// with the reader's dump line by line (numbers within a float's rounding).
const char* kCompare = R"PY(
import json, sys, os, re, struct, math
folder, count = sys.argv[1], int(sys.argv[2])
lone = re.compile('[\ud800-\udfff]')
def text_node(s):
    s = lone.sub('\ufffd', s)
    if all(ord(c) < 0x80 for c in s):
        return (4, s.encode('ascii').hex())
    return (0x400, s.encode('utf-16-le').hex())
def parse_int(t):
    n = int(t)
    if 0x10000000 < n < 2**63:
        return ('node', (8, struct.pack('<Q', n).hex()))
    return ('node', (2, float(t)))
def parse_float(t):
    if 'e' in t or 'E' in t:
        return ('node', (4, t.encode().hex()))
    return ('node', (2, float(t)))
def dump(name, v, depth, out):
    namehex = name.encode('utf-8').hex()
    if isinstance(v, tuple) and v[0] == 'node':
        out.append((depth, v[1][0], namehex, v[1][1]))
    elif isinstance(v, tuple) and v[0] == 'obj':
        out.append((depth, 0, namehex, len(v[1])))
        for k, x in v[1]: dump(lone.sub('\ufffd', k), x, depth + 1, out)
    elif v is True or v is False or v is None:
        word = {True: 'true', False: 'false', None: 'null'}[v]
        out.append((depth, 4, namehex, word.encode().hex()))
    elif isinstance(v, list):
        out.append((depth, 0, namehex, len(v)))
        for x in v: dump('', x, depth + 1, out)
    else:
        t, p = text_node(v)
        out.append((depth, t, namehex, p))
bad = 0
for i in range(count):
    raw = open(os.path.join(folder, 'doc%d.json' % i), 'rb').read().decode('utf-8')
    # Objects keep every member in order; arrays stay lists.
    doc = json.loads(raw, parse_int=parse_int, parse_float=parse_float,
                     object_pairs_hook=lambda pairs: ('obj', pairs))
    expected = []
    dump('', doc, 0, expected)
    got = []
    for line in open(os.path.join(folder, 'doc%d.tree' % i)):
        d, t, n, p = line.rstrip('\n').split(' ', 3)
        got.append((int(d), int(t, 16), n, p))
    if len(got) != len(expected):
        print('doc%d: %d nodes, expected %d' % (i, len(got), len(expected))); bad += 1; continue
    for g, e in zip(got, expected):
        ok = g[:3] == e[:3]
        if ok and e[1] == 2:
            f32 = struct.unpack('<f', struct.pack('<f', e[3]))[0]
            ok = math.isclose(float(g[3]), f32, rel_tol=2e-7, abs_tol=1e-30)
        elif ok:
            ok = str(g[3]) == str(e[3])
        if not ok:
            print('doc%d: got %r expected %r' % (i, g, e)); bad += 1; break
print('compared %d bad %d' % (count, bad))
)PY";

void Dump(const TableNode& node, const String& name, int depth, std::string* out) {
    char head[64];
    std::snprintf(head, sizeof(head), "%d %x ", depth, unsigned(node.Type()));
    *out += head + HexBytes(name.Data(), name.Length()) + " ";
    if (node.Type() == kScriptEmpty) {
        *out += std::to_string(node.Count()) + "\n";
        for (int i = 0; i < node.Count(); ++i)
            Dump(node.ChildAt(i), node.NameAt(i), depth + 1, out);
    } else if (node.Type() == kScriptNumber) {
        char number[32];
        std::snprintf(number, sizeof(number), "%.9g", double(node.value.number));
        *out += std::string(number) + "\n";
    } else {
        *out += HexBytes(node.value.text.Data(), node.value.text.Length()) + "\n";
    }
}

TEST(TableJson, AgreesWithPythonJson) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder temp;
    const std::vector<std::string> arguments = {temp.path(), std::to_string(kDocuments)};
    bool ok = false;
    RunPython(kGenerate, arguments, &ok);
    ASSERT_TRUE(ok);
    for (int i = 0; i < kDocuments; ++i) {
        const std::string name = "doc" + std::to_string(i);
        const std::string json = temp.Read(name + ".json");
        ASSERT_FALSE(json.empty());
        DataTable table;
        table.ParseJson(String(json.data(), int32_t(json.size())));
        std::string dump;
        Dump(table.root, String(), 0, &dump);
        ASSERT_TRUE(temp.Write(name + ".tree", dump));
    }
    const std::string result = RunPython(kCompare, arguments, &ok);
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(result, "compared " + std::to_string(kDocuments) + " bad 0\n");
}

// A long text with escapes of every kind throughout reads as Python reads it.
TEST(TableJson, LongEscapedTextAgreesWithPythonJson) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder temp;
    bool ok = false;
    RunPython(kGenerateLong, {temp.path(), "40000"}, &ok);
    ASSERT_TRUE(ok);
    const std::string json = temp.Read("doc0.json");
    ASSERT_GT(json.size(), 150000u);
    DataTable table;
    table.ParseJson(String(json.data(), int32_t(json.size())));
    std::string dump;
    Dump(table.root, String(), 0, &dump);
    ASSERT_TRUE(temp.Write("doc0.tree", dump));
    const std::string result = RunPython(kCompare, {temp.path(), "1"}, &ok);
    ASSERT_TRUE(ok) << result.substr(0, 400);
    EXPECT_EQ(result, "compared 1 bad 0\n");
}

// ---------------------------------------------------------------------------
// The reader's trees node for node: every field a parse sets (type, number
// bits, decimals, source offset, text bytes, names, counts) hashed over the
// fuzz corpus and over generated documents with every token kind, broken
// ones among them. The digests were taken from the reader that gave each
// value its own heap block, so they pin how trees from the arena read.

void Digest(const TableNode& node, uint64_t* hash) {
    const auto mix = [hash](const void* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            *hash = (*hash ^ static_cast<const uint8_t*>(bytes)[i]) * 1099511628211ull;
        }
    };
    const int32_t fields[] = {node.Type(), node.decimals, node.sourceOffset, node.Count(),
                              node.value.text.Length()};
    mix(fields, sizeof(fields));
    mix(&node.value.number, sizeof(float));
    mix(node.value.text.Data(), size_t(node.value.text.Length()));
    for (int i = 0; i < node.Count(); ++i) {
        const int32_t length = node.NameAt(i).Length();
        mix(&length, sizeof(length));
        mix(node.NameAt(i).Data(), size_t(length));
        Digest(node.ChildAt(i), hash);
    }
}

uint64_t TreeDigest(const std::string& json) {
    DataTable table;
    table.ParseJson(String(json.data(), int32_t(json.size())));
    uint64_t hash = 14695981039346656037ull;
    Digest(table.root, &hash);
    return hash;
}

// A document of seed's choosing: nested objects and arrays of every value
// kind (escaped and raw UTF-8 texts, words, hex, large integers, numbers,
// exponents, vectors), comments and line breaks; odd seeds end early.
std::string GeneratedJson(uint32_t seed) {
    static const char* const kValues[] = {"\"plain\"",
                                          "\"esc \\\" \\\\ \\n \\u00e9 \\ud83d\\ude00 \\ud800\"",
                                          "\"caf\xc3\xa9\"",
                                          "true",
                                          "false",
                                          "null",
                                          "0x1F2e",
                                          "0x1",
                                          "268435456",
                                          "268435457",
                                          "4294967296",
                                          "-5",
                                          "12.250",
                                          "1e3",
                                          "-0.5",
                                          "(1, 2.5, -3)",
                                          "()",
                                          "word_7",
                                          "3abc",
                                          "\"\"",
                                          "18446744073709551615",
                                          "0x",
                                          "\"\\u12\""};
    uint32_t x = seed * 2654435761u + 1;
    const auto next = [&x](uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    std::string s = "{";
    int depth = 1;
    bool inArray[16] = {false};
    for (int item = 0; item < 400 && depth > 0; ++item) {
        const uint32_t r = next(20);
        if (item > 0 && r != 19) s += next(4) == 0 ? ",\r\n" : ", ";
        if (r == 18) s += "/* note\r\n */ ";
        if (r == 17) s += "// line\r\n";
        if (!inArray[depth]) s += "\"k" + std::to_string(next(50)) + "\": ";
        if (r < 2 && depth < 15) {
            s += "{";
            inArray[++depth] = false;
        } else if (r < 4 && depth < 15) {
            s += "[";
            inArray[++depth] = true;
        } else if (r < 6 && depth > 1) {
            s += inArray[depth] ? "]" : "}";
            --depth;
        } else {
            s += kValues[next(sizeof(kValues) / sizeof(kValues[0]))];
        }
    }
    if (seed % 2 == 0) {
        while (depth > 0) s += inArray[depth--] ? "]" : "}";
    } else {
        s += "\"unterminated";
    }
    return s;
}

TEST(TableJson, TreesMatchTheirRecordedDigests) {
    struct Case {
        const char* corpusFile;  // null: GeneratedJson(seed)
        uint32_t seed;
        uint64_t digest;
    };
    const Case cases[] = {
        {"broken", 0, 2581445740676219130ull}, {"escapes", 0, 446401000554818282ull},
        {"nested", 0, 1560353660332476833ull}, {"numbers", 0, 1560353660332476833ull},
        {"object", 0, 9967338370585818312ull}, {nullptr, 0, 18160327715872983750ull},
        {nullptr, 1, 7258731771706043315ull},  {nullptr, 2, 1860418909407399383ull},
        {nullptr, 3, 6900891819811944601ull},  {nullptr, 4, 2779839395205288436ull},
        {nullptr, 5, 17825987190421866362ull}, {nullptr, 6, 11418968087156523465ull},
        {nullptr, 7, 10355354787349460450ull}, {nullptr, 8, 3810306314953449636ull},
        {nullptr, 9, 12137150470295736104ull}, {nullptr, 10, 5634944103814678105ull},
        {nullptr, 11, 626200608946244988ull},  {nullptr, 12, 7056572642903161950ull},
        {nullptr, 13, 9958784004318087482ull}, {nullptr, 14, 13745327368334981684ull},
        {nullptr, 15, 6452093051030626622ull},
    };
    for (const Case& c : cases) {
        std::string json;
        if (c.corpusFile != nullptr) {
            const std::string path = std::string(FUZZ_CORPUS_FOLDER "/table_json/") + c.corpusFile;
            FILE* file = std::fopen(path.c_str(), "rb");
            ASSERT_NE(file, nullptr) << path;
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;)
                json.append(buffer, n);
            std::fclose(file);
        } else {
            json = GeneratedJson(c.seed);
        }
        EXPECT_EQ(TreeDigest(json), c.digest)
            << (c.corpusFile != nullptr ? c.corpusFile : "seed ") << c.seed;
    }
}

// A parse's nodes and texts lie in the table's arena; whatever is copied
// out of the tree outlives it, and the tree takes edits as any other.
TEST(TableJson, TreesFromTheArenaTakeEditsAndCopiesOutliveThem) {
    const std::string json = GeneratedJson(2);
    auto* table = new DataTable;
    table->AddRef();
    table->ParseJson(String(json.data(), int32_t(json.size())));
    TableNode& root = table->root;
    ASSERT_GT(root.Count(), 2);
    EXPECT_TRUE(IsArenaMemory(root.children.data));
    EXPECT_TRUE(IsArenaMemory(root.names.data));
    EXPECT_TRUE(IsArenaMemory(root.NameAt(0).Data()));
    EXPECT_GT(root.MemorySize(), 0);
    std::string before;
    Dump(root, String(), 0, &before);

    TableNode deep;
    deep.CopyConstruct(root);
    TableNode shared;
    shared.CopyFrom(root);
    const String firstName = root.NameAt(0);

    // Growing arrays leave the arena; the copies do not see the edits.
    TableNode* added = root.AppendChild(TextRef("added"));
    ASSERT_NE(added, nullptr);
    added->value.SetNumber(5.0f);
    EXPECT_FALSE(IsArenaMemory(root.children.data));
    TableNode& first = root.ChildAt(0);
    ASSERT_NE(first.AppendChild(root.NameAt(1)), nullptr);
    first.value.text.AppendText(TextRef("!"));
    std::string edited;
    Dump(root, String(), 0, &edited);
    EXPECT_NE(edited, before);
    EXPECT_EQ(edited.substr(edited.size() - 17), "1 2 6164646564 5\n");  // added = 5
    table->Release();

    // A parse into a fresh table takes the same arena memory over.
    DataTable next;
    const std::string other = GeneratedJson(4);
    next.ParseJson(String(other.data(), int32_t(other.size())));
    std::string deepDump, sharedDump;
    Dump(deep, String(), 0, &deepDump);
    Dump(shared, String(), 0, &sharedDump);
    EXPECT_EQ(deepDump, before);
    EXPECT_EQ(sharedDump, before);
    EXPECT_EQ(std::string(firstName.Data(), size_t(firstName.Length())),
              std::string(deep.NameAt(0).Data(), size_t(deep.NameAt(0).Length())));
}

// A tree whose parts all lie in the arena goes with the arena, its nodes
// unvisited; a part that takes heap memory after the parse (in the arena or
// in the root's own arrays) makes the destruction visit the nodes and free
// it. Each edit runs in a heap of its own, which holds no block of the tree
// once the table is gone.
TEST(TableJson, DestroyedTreesLeaveNoHeapBlockBehind) {
    if (!HeapsOwnCLibraryAllocator()) GTEST_SKIP() << "the C library's allocator is in use";
    // Escapes, wide text, a vector, an exponent and a hex word: none of them
    // leaves heap memory in the tree.
    const std::string json =
        "{\"a\": {\"b\": [1, \"tw\\u00f6\", {\"c\": \"x\"}]}, \"d\": \"e\\n\", "
        "\"v\": (1, 2), \"n\": 1e3, \"h\": 0x0102, \"w\": 3abc}";
    const String text(json.data(), int32_t(json.size()));
    const String outside = String::FromCString(std::string("outside").c_str());
    DataTable lineForm;
    lineForm.ParseText(String::FromCString("p = 1\r\nq = (1, 2)\r\n"));
    // The object {"c": "x"} and its member.
    const auto deep = [](DataTable& t) -> TableNode& {
        return t.root.ChildAt(0).ChildAt(0).ChildAt(2);
    };
    const auto leaf = [&deep](DataTable& t) -> TableNode& { return deep(t).ChildAt(0); };

    struct Case {
        const char* name;
        std::function<void(DataTable&)> edit;  // null: the tree as parsed
    };
    const Case cases[] = {
        {"as parsed", nullptr},
        {"text set", [&](DataTable& t) { leaf(t).value.SetString(TextRef("changed")); }},
        {"text moved in",
         [&](DataTable& t) { leaf(t).value.text = String::FromCString(std::string("m").c_str()); }},
        {"name shared from outside", [&](DataTable& t) { deep(t).names[0] = outside; }},
        {"name copied out",
         [&](DataTable& t) { EXPECT_EQ(String(deep(t).NameAt(0)).Length(), 1); }},
        {"name edited", [&](DataTable& t) { deep(t).names[0].AppendChar('!'); }},
        {"leaf grows a child",
         [&](DataTable& t) { ASSERT_NE(leaf(t).AppendChild(outside), nullptr); }},
        {"table grows",
         [&](DataTable& t) { ASSERT_NE(deep(t).AppendChild(TextRef("e")), nullptr); }},
        {"element slot", [&](DataTable& t) { ASSERT_GE(leaf(t).value.elements.AddSlot(), 0); }},
        {"copy of another tree", [&](DataTable& t) { leaf(t).CopyFrom(lineForm.root); }},
        {"deep copy of another tree", [&](DataTable& t) { leaf(t).CopyConstruct(lineForm.root); }},
        {"root grows", [&](DataTable& t) { ASSERT_NE(t.root.AppendChild(TextRef("r")), nullptr); }},
        {"line form parsed into the root",
         [&](DataTable& t) { t.ParseText(String::FromCString("z = \"zz\"\r\n")); }},
    };
    for (const Case& c : cases) {
        Mspace* heap = CreateMspace(nullptr, 0, true);
        ASSERT_NE(heap, nullptr);
        {
            HeapScope scope(heap);
            HeapStats before;
            MspaceStats(&before, heap);
            {
                DataTable table;
                table.ParseJson(text);
                ASSERT_EQ(table.root.Count(), 6) << c.name;
                EXPECT_FALSE(table.arena.HoldsHeapParts()) << c.name;
                if (c.edit) {
                    c.edit(table);
                    EXPECT_TRUE(table.arena.HoldsHeapParts() ||
                                !IsArenaMemory(table.root.children.data))
                        << c.name;
                }
            }
            HeapStats after;
            MspaceStats(&after, heap);
            EXPECT_EQ(after.usedBlocks, before.usedBlocks) << c.name;
            EXPECT_EQ(after.usedBytes, before.usedBytes) << c.name;
        }
        DestroyMspace(heap);
    }
}

// Number words take a short route through the reader; every one gives the
// node the table rules give it (ParseInt64 for large integers, then
// SetTableValue): type, float bits, decimals and bytes.
TEST(TableJson, NumberWordsMatchTheTableRules) {
    std::vector<std::string> words = {
        "0",
        "-0",
        "+7",
        "007",
        "5.",
        "-.5",
        "1.5",
        "-12.250",
        "0.1",
        "0.000000001",
        "1.1234567891",
        "16777217",
        "1e3",
        "3abc",
        "-",
        "99999999.99",
        "268435456",
        "268435457",
        "-268435457",
        "4294967296",
        "123456789012345678",
        "1234567890123456789",
        "99999999999999999999",
        "1.5.2",
        "-2147483648.5",
        "12.",
    };
    uint32_t x = 3;
    const auto next = [&x](uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string w = next(3) == 0 ? "-" : "";
        for (uint32_t d = 1 + next(20); d > 0; --d) w += char('0' + next(10));
        if (next(2) == 0) {
            w += '.';
            for (uint32_t d = next(12); d > 0; --d) w += char('0' + next(10));
        }
        words.push_back(w);
    }
    for (const std::string& word : words) {
        const std::string json = "{\"v\": " + word + "}";
        DataTable table;
        table.ParseJson(String(json.data(), int32_t(json.size())));
        ASSERT_EQ(table.root.Count(), 1) << word;
        const TableNode& read = table.root.ChildAt(0);

        TableNode expected;
        const TextRef text(word.data(), int32_t(word.size()));
        int64_t integer = 0;
        if (ParseInt64(text, &integer) && integer > kJsonLargeInteger) {
            expected.value.type = kScriptBinary;
            expected.value.text = String(reinterpret_cast<const char*>(&integer), 8);
        } else {
            SetTableValue(expected, text, kScriptEmpty);
            if (expected.value.type != kScriptNumber) expected.SetText(text);
        }
        EXPECT_EQ(read.value.type, expected.value.type) << word;
        EXPECT_EQ(std::bit_cast<uint32_t>(read.value.number),
                  std::bit_cast<uint32_t>(expected.value.number))
            << word;
        EXPECT_EQ(read.decimals, expected.decimals) << word;
        EXPECT_TRUE(read.value.text.Equals(expected.value.text.View())) << word;
    }
}

// An array longer than the parser's scratch room in one arena slot moves
// its pending children elsewhere and keeps every one, in order.
TEST(TableJson, ArraysPastTheScratchRoomKeepEveryElement) {
    constexpr int kElements = 700000;
    std::string json = "{\"a\": [";
    for (int i = 0; i < kElements; ++i) json += (i == 0 ? "" : ",") + std::to_string(i % 1000);
    json += "], \"b\": \"end\"}";
    DataTable table;
    table.ParseJson(String(json.data(), int32_t(json.size())));
    ASSERT_EQ(table.root.Count(), 2);
    const TableNode& a = table.root.ChildAt(0);
    ASSERT_EQ(a.Count(), kElements);
    for (int i = 0; i < kElements; i += 997) {
        ASSERT_EQ(a.ChildAt(i).value.type, kScriptNumber) << i;
        EXPECT_EQ(a.ChildAt(i).value.number, float(i % 1000)) << i;
    }
    EXPECT_EQ(a.ChildAt(kElements - 1).value.number, float((kElements - 1) % 1000));
    EXPECT_TRUE(table.root.NameAt(1).Equals(TextRef("b")));
}

}  // namespace
