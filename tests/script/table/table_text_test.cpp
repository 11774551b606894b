#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "runtime/base/mspace.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"

using namespace runtime;
using namespace script;

namespace {

struct RecordingSink : MessageSink {
    std::vector<std::string> lines;
    int32_t line = -1;
    std::vector<int32_t> lineAt;
    void Report(const ReportInfo& info, TextRef text) override {
        EXPECT_EQ(info.flags, kReportError);
        lines.emplace_back(text.data, size_t(text.length));
        lineAt.push_back(line);
    }
};

std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

DataTable* Parse(const char* text) {
    auto* table = new DataTable();
    table->AddRef();
    table->ParseText(String(text, int32_t(strlen(text))));
    return table;
}

// Runs the line form with a sink; returns the messages (and their lines
// when asked).
std::vector<std::string> ParseMessages(const char* text, DataTable* table, bool block = false,
                                       std::vector<int32_t>* lines = nullptr) {
    RecordingSink sink;
    HeadTable::Parser parser(String(text, int32_t(strlen(text))));
    parser.root = &table->root;
    parser.sink = &sink;
    parser.sinkLine = &sink.line;
    if (block) {
        parser.ParseBlock();
    } else {
        while (parser.ParseLine()) {
        }
    }
    if (lines != nullptr) *lines = sink.lineAt;
    return sink.lines;
}

TEST(TableText, WorkedExample) {
    DataTable* t = Parse(
        "speed = 2.50\r\n[weapons] name damage spread\r\npistol 10 (0.5, 1)\r\n"
        "rifle: 25 { base * 2 } accuracy = 0.9\r\n");
    TableNode& root = t->root;
    ASSERT_EQ(root.Count(), 2);
    EXPECT_EQ(Str(root.NameAt(0)), "speed");
    EXPECT_EQ(root.ChildAt(0).Type(), kScriptNumber);
    EXPECT_FLOAT_EQ(root.ChildAt(0).value.number, 2.5f);
    EXPECT_EQ(root.ChildAt(0).decimals, 2);
    TableNode& weapons = root.ChildAt(1);
    EXPECT_EQ(Str(root.NameAt(1)), "weapons");
    ASSERT_EQ(weapons.Count(), 2);
    TableNode& pistol = weapons.ChildAt(0);
    EXPECT_EQ(Str(weapons.NameAt(0)), "");
    ASSERT_EQ(pistol.Count(), 3);
    EXPECT_EQ(Str(pistol.NameAt(0)), "name");
    EXPECT_EQ(Str(pistol.ChildAt(0).value.text), "pistol");
    EXPECT_EQ(pistol.ChildAt(1).value.number, 10.0f);
    ASSERT_EQ(pistol.ChildAt(2).Type(), kScriptVector);
    ASSERT_EQ(pistol.ChildAt(2).value.VectorCount(), 2);
    EXPECT_EQ(pistol.ChildAt(2).value.VectorData()[0], 0.5f);
    EXPECT_EQ(pistol.ChildAt(2).value.VectorData()[1], 1.0f);
    TableNode& rifle = weapons.ChildAt(1);
    EXPECT_EQ(Str(weapons.NameAt(1)), "rifle");
    ASSERT_EQ(rifle.Count(), 3);
    EXPECT_EQ(rifle.ChildAt(0).value.number, 25.0f);
    EXPECT_EQ(rifle.ChildAt(1).Type(), kScriptFormula);
    EXPECT_EQ(Str(rifle.ChildAt(1).value.text), "base * 2");
    EXPECT_EQ(Str(rifle.NameAt(2)), "accuracy");
    EXPECT_FLOAT_EQ(rifle.ChildAt(2).value.number, 0.9f);
    EXPECT_EQ(rifle.ChildAt(2).SourceLine(), 3);
    EXPECT_EQ(weapons.SourceLine(), 1);
    EXPECT_EQ(rifle.owner, t);
    t->Release();
}

TEST(TableText, WordValues) {
    struct Case {
        const char* word;
        int32_t type;
        const char* text;  // bytes of the value's text, for non-numbers
        float number;
        int32_t decimals;
    };
    const Case cases[] = {
        {"0x0aFF", kScriptBinary, "\x0a\xff", 0, 0},
        {"0x1", kScriptString, "0x1", 0, 0},
        {"0x123", kScriptBinary, "\x12", 0, 0},
        {"12", kScriptNumber, "", 12, 0},
        {"1.250", kScriptNumber, "", 1.25f, 3},
        {"_abc", kScriptString, "_abc", 0, 0},
        {"1e3", kScriptString, "1e3", 0, 0},
        {"12ab", kScriptString, "12ab", 0, 0},
        {"-", kScriptNumber, "", 0, 0},
        {"\"a b\"", kScriptString, "a b", 0, 0},
        {"()", kScriptVector, "", 0, 0},
        {"{  a  }", kScriptFormula, "a", 0, 0},
        {"{\ta }", kScriptFormula, "\ta", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::string text = std::string("x = ") + c.word + "\r\n";
        DataTable* t = Parse(text.c_str());
        ASSERT_EQ(t->root.Count(), 1);
        const TableNode& node = t->root.ChildAt(0);
        EXPECT_EQ(node.Type(), c.type);
        if (c.type == kScriptNumber) {
            EXPECT_EQ(node.value.number, c.number);
            EXPECT_EQ(node.decimals, c.decimals);
        } else {
            EXPECT_EQ(Str(node.value.text), std::string(c.text));
        }
        t->Release();
    }
}

TEST(TableText, RowsHeadsAndLines) {
    // x = 1 2 is a row with a named cell; a comment after a named value keeps it one.
    DataTable* t = Parse("x = 1 2\r\ny = 3 // note\r\n[s] a b\r\n7\r\n1 2 3\r\n[t]\r\nq: 4\r\n");
    TableNode& root = t->root;
    ASSERT_EQ(root.Count(), 4);
    EXPECT_EQ(Str(root.NameAt(0)), "");
    ASSERT_EQ(root.ChildAt(0).Count(), 2);
    EXPECT_EQ(Str(root.ChildAt(0).NameAt(0)), "x");
    EXPECT_EQ(root.ChildAt(0).ChildAt(1).value.number, 2.0f);
    EXPECT_EQ(Str(root.NameAt(1)), "y");
    EXPECT_EQ(root.ChildAt(1).value.number, 3.0f);
    TableNode& s = root.ChildAt(2);
    ASSERT_EQ(s.Count(), 2);
    ASSERT_EQ(s.ChildAt(0).Count(), 2);  // fewer cells than heads
    EXPECT_EQ(s.ChildAt(0).ChildAt(1).Type(), kScriptEmpty);
    ASSERT_EQ(s.ChildAt(1).Count(), 3);  // more cells than heads
    EXPECT_EQ(Str(s.ChildAt(1).NameAt(2)), "");
    EXPECT_EQ(Str(root.ChildAt(3).NameAt(0)), "q");
    t->Release();

    // LF-only text is one line; a block comment with a line feed is a break;
    // bytes 0x80 and above split words but stay inside quotes.
    t = Parse("a = 1\n// b = 2\n");
    // One line: the comment runs to the end, so a = 1 is a named value.
    ASSERT_EQ(t->root.Count(), 1);
    EXPECT_EQ(t->root.ChildAt(0).value.number, 1.0f);
    t->Release();
    t = Parse("a = 1 /* x\r\n */ b = 2\r\nc\xe9\x64 \"\xe9\"\r\n");
    ASSERT_EQ(t->root.Count(), 3);
    EXPECT_EQ(Str(t->root.NameAt(1)), "b");
    EXPECT_EQ(t->root.ChildAt(1).SourceLine(), 1);
    ASSERT_EQ(t->root.ChildAt(2).Count(), 3);
    EXPECT_EQ(Str(t->root.ChildAt(2).ChildAt(1).value.text), "d");
    EXPECT_EQ(Str(t->root.ChildAt(2).ChildAt(2).value.text), "\xe9");
    t->Release();
    t = Parse("");
    EXPECT_EQ(t->root.Count(), 0);
    t->Release();
}

// A parse while memory runs out never names a row's cell after another
// column's head.
TEST(TableText, HeadsWithMemoryRunningOutNameTheirOwnColumns) {
    const char* text = "[s] a b c\r\n1 2 3\r\n4 5 6\r\n";
    const char* heads[] = {"a", "b", "c"};
    bool parsedWhole = false;
    for (int64_t after = 0; after < 300 && !parsedWhole; ++after) {
        SCOPED_TRACE(after);
        auto* table = new DataTable();
        table->AddRef();
        const String source(text, int32_t(strlen(text)));
        SetAllocFaultOnceAfter(after);
        table->ParseText(source);
        parsedWhole = !AllocFaultHappened();
        SetAllocFaultAfter(-1);
        const TableNode& root = table->root;
        for (int i = 0; i < root.Count(); ++i) {
            const TableNode& section = root.ChildAt(i);
            for (int r = 0; r < section.Count(); ++r) {
                const TableNode& row = section.ChildAt(r);
                for (int c = 0; c < row.Count() && c < 3; ++c) {
                    const std::string name = Str(row.NameAt(c));
                    if (!name.empty()) {
                        EXPECT_EQ(name, heads[c]) << "row " << r;
                    }
                }
            }
        }
        if (parsedWhole) {
            EXPECT_EQ(root.Count(), 1);
        }
        table->Release();
    }
    EXPECT_TRUE(parsedWhole);
}

TEST(TableText, Messages) {
    struct Case {
        const char* text;
        const char* message;
        int32_t line;
        int32_t kept;  // root children left
    };
    // The line is the one the fault is on, also when the parser has read
    // past the line's end to find it.
    const Case cases[] = {
        {"a = 1\r\n[x y]\r\n", "Misssing ]", 1, 1},
        {"a = 1\r\nb \"open\r\n", "Unterminated string", 1, 1},
        {"a = {1 + \r\n", "Unterminated expression", 0, 0},
        {"a = (1, 2\r\n", "Unterminated vector", 0, 0},
        {"a = 1\r\n/* open", "Unterminated comment", 1, 1},
        {"a b ] c\r\n", "", 0, 1},
        {"ab\"cd\r\n", "Unterminated string", 0, 0},
        // Faults at a line's end.
        {"x\r\n[sec\r\ny\r\n", "Misssing ]", 1, 1},
        {"x\r\n[\r\nsec]\r\n", "Misssing ]", 1, 1},
        {"x\r\n[sec /* a\r\nb */ ]\r\n", "Misssing ]", 1, 1},
        {"x\r\n[sec", "Misssing ]", 1, 1},
        {"a = 1\r\nb ]\r\nc\r\n", "", 1, 2},
        {"a = 1\r\nb c =\r\nd\r\n", "", 1, 2},
        {"a = 1\r\nb = \"open\r\nc\r\n", "Unterminated string", 1, 1},
        {"a = 1\r\nb = (1\r\nc\r\n", "Unterminated vector", 1, 1},
        {"a = 1\r\nb = {1\r\nc\r\n", "Unterminated expression", 1, 1},
        {"a = 1\r\nb /* open\r\n", "Unterminated comment", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DataTable table;
        RecordingSink sink;
        HeadTable::Parser parser(String(c.text, int32_t(strlen(c.text))));
        parser.root = &table.root;
        parser.sink = &sink;
        parser.sinkLine = &sink.line;
        int guard = 0;
        while (parser.ParseLine() && ++guard < 10) {
        }
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0], c.message);
        EXPECT_EQ(sink.line, c.line);
        EXPECT_EQ(table.root.Count(), c.kept);
    }
}

TEST(TableText, BlockForm) {
    DataTable table;
    const char* text = "[items] name cost = Shop {\r\nsword 10\r\nlimit = 3\r\n}\r\nrest = 1\r\n";
    RecordingSink sink;
    HeadTable::Parser parser(String(text, int32_t(strlen(text))));
    parser.root = &table.root;
    parser.sink = &sink;
    EXPECT_TRUE(parser.ParseBlock());
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_EQ(Str(parser.blockIdentifier), "Shop");
    ASSERT_EQ(table.root.Count(), 1);
    TableNode& items = table.root.ChildAt(0);
    ASSERT_EQ(items.Count(), 2);
    EXPECT_EQ(Str(items.ChildAt(0).NameAt(1)), "cost");
    EXPECT_EQ(items.ChildAt(1).value.number, 3.0f);

    // A fault found at a line's end is on that line, not on the next.
    const struct {
        const char* source;
        const char* message;
        int32_t line;
    } bad[] = {
        {"[a] x\r\n}\r\n", "Misssing = {", 0},
        {"[a]\r\n= {\r\n}\r\n", "Misssing = {", 0},
        {"[a] = x\r\n}\r\n", "Misssing {", 0},
        {"[a] =\r\n{\r\n}\r\n", "Misssing {", 0},
        {"[a\r\n] = {\r\n}\r\n", "Misssing ]", 0},
        {"[a] = {\r\nq 1\r\n", "Misssing }", 2},
        {"[a] = {\r\n[b] = {\r\n", "Misssing }", 1},
        {"[a] = {\r\n(1) 2\r\n}\r\n", "", 1},
        {"[a] = {\r\nq ]\r\n}\r\n", "", 1},
        // A tokenizer error where "=" or "{" is due is the one message.
        {"[a] h\"x = {\r\n}\r\n", "Unterminated string", 0},
        {"[a] = x \"y\r\n}\r\n", "Unterminated string", 0},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.source);
        DataTable t;
        std::vector<int32_t> lines;
        EXPECT_EQ(ParseMessages(c.source, &t, true, &lines), std::vector<std::string>{c.message});
        EXPECT_EQ(lines, std::vector<int32_t>{c.line});
    }
}

// Builds a tree with every stored type.
void FillSample(TableNode& root) {
    DataTable* t = Parse(
        "n = 1.5\r\ns = \"text here\"\r\nb = 0xDEADBEEF\r\nv = (1, 2, 3)\r\nf = {a + b}\r\n"
        "[sec] h1 h2\r\nr1: 1 2\r\n3 four = x\r\n[empty]\r\n");
    root.CopyFrom(t->root);
    TableNode* wide = root.AppendChild(TextRef("w"));
    wide->SetText(TextRef("caf\xc3\xa9"));
    t->Release();
}

TEST(TableTree, StreamAndImageRoundTrips) {
    TableNode tree;
    FillSample(tree);
    ASSERT_EQ(tree.ChildAt(tree.Count() - 1).Type(), kScriptWString);

    MemoryStream stream;
    ASSERT_TRUE(tree.WriteTo(stream));
    stream.SetPosition(0);
    TableNode back;
    ASSERT_TRUE(back.ReadFrom(stream));
    EXPECT_TRUE(back.Equals(tree));

    int32_t size = 0;
    void* block = WriteTableImageBlock(tree, &size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(*static_cast<uint32_t*>(block), uint32_t(size));
    ASSERT_TRUE(CheckTableImage(block, uint64_t(size), 4));
    TableNode loaded;
    loaded.LoadImage(*reinterpret_cast<const TableImageNode*>(static_cast<uint8_t*>(block) + 4));
    EXPECT_TRUE(loaded.Equals(tree));

    // Every shortened stream and image is refused or read without a fault.
    for (uint64_t n = 0; n < stream.Size(); ++n) {
        MemoryStream part(stream.data, n);
        TableNode p;
        EXPECT_FALSE(p.ReadFrom(part));
    }
    for (int32_t n = 0; n < size; n += 4) EXPECT_FALSE(CheckTableImage(block, uint64_t(n), 4));
    MemFree(block);
}

// A long row and a compiled node of many children are built in a few
// allocations: growing their arrays by one item copied them once per item,
// so a table of some hundred thousand rows took seconds to load. (Children
// without names: a name costs an allocation of its own.)
TEST(TableTree, LongNodesGrowInFewSteps) {
    constexpr int kItems = 2000;
    constexpr int64_t kAllocations = 100;
    std::string text = "[row] a\r\n";
    for (int i = 0; i < kItems; ++i) text += "1 ";
    text += "\r\n";
    DataTable* t = new DataTable();
    t->AddRef();
    const String source(text.data(), int32_t(text.size()));
    SetAllocFaultAfter(kAllocations);
    t->ParseText(source);
    const bool parseFault = AllocFaultHappened();
    SetAllocFaultAfter(-1);
    EXPECT_FALSE(parseFault);
    ASSERT_EQ(t->root.Count(), 1);
    ASSERT_EQ(t->root.ChildAt(0).Count(), 1);
    EXPECT_EQ(t->root.ChildAt(0).ChildAt(0).Count(), kItems);
    t->Release();

    TableNode values;
    for (int i = 0; i < kItems; ++i) values.AppendChild(TextRef(""))->value.SetNumber(float(i));
    MemoryStream image;
    ASSERT_TRUE(WriteTableImage(values, image));
    MemoryStream reader(image.data, image.size);
    TableNode loaded;
    SetAllocFaultAfter(kAllocations);
    const bool read = ReadTableImage(loaded, reader);
    const bool readFault = AllocFaultHappened();
    SetAllocFaultAfter(-1);
    EXPECT_TRUE(read);
    EXPECT_FALSE(readFault);
    EXPECT_TRUE(loaded.Equals(values));
}

TEST(TableTree, EmptyTableStreamAndBadCounts) {
    TableNode empty;
    MemoryStream stream;
    ASSERT_TRUE(empty.WriteTo(stream));
    ASSERT_EQ(stream.Size(), 8u);
    EXPECT_EQ(memcmp(stream.data, "\0\0\0\0\0\0\0\0", 8), 0);
    // A names count far beyond the bytes, and a deep chain of single children.
    const uint32_t huge[] = {0, 0x7fffffff, 0, 0};
    MemoryStream a(const_cast<uint32_t*>(huge), sizeof(huge));
    TableNode node;
    EXPECT_FALSE(node.ReadFrom(a));
    std::vector<uint32_t> deep;
    for (int i = 0; i < 1000; ++i) {
        deep.insert(deep.end(), {0, 1, 1, 'a'});
    }
    MemoryStream d(deep.data(), deep.size() * 4);
    EXPECT_FALSE(node.ReadFrom(d));
}

// A value of a type that carries nothing (an event, a program, a table
// reference taken from a script value) is its type word alone in the
// stream; a table ending in such values reads back whole.
TEST(TableTree, StreamKeepsValuesThatAreTheirTypeAlone) {
    TableNode table;
    table.AppendChild(TextRef("n"))->value.SetNumber(1.5f);
    for (const int32_t type : {kScriptEvent, kScriptProgram, kScriptTable}) {
        table.AppendChild(TextRef("t"))->value.type = type;
    }
    MemoryStream stream;
    ASSERT_TRUE(table.WriteTo(stream));
    // 0, the names (count, then a length word and one byte each), the
    // number's two words and the three types alone.
    EXPECT_EQ(stream.Size(), 4u + 4u + 4u * 5u + 8u + 3u * 4u);
    stream.SetPosition(0);
    TableNode back;
    ASSERT_TRUE(back.ReadFrom(stream));
    EXPECT_EQ(stream.Remaining(), 0u);
    ASSERT_EQ(back.Count(), 4);
    EXPECT_TRUE(StringArrayEquals(back.names, table.names));
    EXPECT_EQ(back.ChildAt(0).value.number, 1.5f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back.ChildAt(i).Type(), table.ChildAt(i).Type()) << i;

    // One child of a type alone: four bytes after the names.
    uint8_t one[17] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'a'};
    const uint32_t event = kScriptEvent;
    memcpy(one + 13, &event, 4);
    MemoryStream single(one, sizeof(one));
    ASSERT_TRUE(back.ReadFrom(single));
    ASSERT_EQ(back.Count(), 1);
    EXPECT_EQ(back.ChildAt(0).Type(), kScriptEvent);
}

TEST(TableTree, AccessorsAndLookup) {
    TableNode node;
    const float rgb[3] = {1.2f, 0.5f, -1.0f};
    node.SetColor(rgb);
    ASSERT_EQ(node.value.text.Length(), 3);
    EXPECT_EQ(memcmp(node.value.text.Data(), "\xff\x7f\x00", 3), 0);
    float out[3] = {9, 9, 9};
    EXPECT_TRUE(node.GetColor(out));
    EXPECT_EQ(out[0], 1.0f);
    node.SetHexBinary(TextRef("01020304"));
    EXPECT_FALSE(node.GetColor(out));
    const char16_t units[] = {u'h', 0x263A, 0};
    WString wide(units, 2);
    node.SetWideText(wide);
    WString back;
    ASSERT_TRUE(node.GetWideText(&back));
    EXPECT_TRUE(back.Equals(wide.View()));
    node.SetHexBinary(TextRef("010203"));
    EXPECT_FALSE(node.GetWideText(&back));

    DataTable* t = Parse("[a]\r\nb: 1 2\r\n");
    EXPECT_EQ(t->root.FindPath(Path("a\\b"), 0), &t->root.ChildAt(0).ChildAt(0));
    EXPECT_EQ(t->root.FindPath(Path("a\\b\\c"), 0), nullptr);
    EXPECT_EQ(t->root.FindPath(Path("A"), 0), nullptr);

    TableNode copy;
    copy.AppendChild(TextRef("old"));
    copy.CopyFrom(t->root);
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_EQ(Str(copy.NameAt(1)), "a");
    TableNode deep;
    deep.CopyConstruct(t->root);
    EXPECT_TRUE(deep.Equals(t->root));
    EXPECT_GT(t->root.MemorySize(), 0);
    t->Release();
}

// Copies whose source is the node itself or lies in its tree give what a
// copy of an independent, equal source gives: the source is read before the
// node's arrays grow over it (or are freed by the copy).
TEST(TableTree, CopiesFromTheNodesOwnTree) {
    // Paths from the node to the source: the node itself, a child, a
    // grandchild.
    const std::vector<std::vector<int>> paths = {{}, {0}, {5}, {5, 1}, {5, 1, 0}};
    for (const bool deep : {false, true}) {
        for (const std::vector<int>& path : paths) {
            SCOPED_TRACE(std::string(deep ? "CopyConstruct" : "CopyFrom") + " depth " +
                         std::to_string(path.size()));
            TableNode tree;
            FillSample(tree);
            const TableNode* source = &tree;
            for (int i : path) {
                ASSERT_LT(i, source->Count());
                source = &source->ChildAt(i);
            }
            TableNode independent;
            independent.CopyConstruct(*source);
            TableNode expected;
            expected.CopyConstruct(tree);
            if (deep) {
                expected.CopyConstruct(independent);
                tree.CopyConstruct(*source);
            } else {
                expected.CopyFrom(independent);
                tree.CopyFrom(*source);
            }
            EXPECT_TRUE(tree.Equals(expected));
        }
    }
    // The other way round: the node lies in the source's tree (a child, a
    // grandchild), so the copy would grow the source while reading it.
    for (const bool deep : {false, true}) {
        for (const std::vector<int>& path : paths) {
            if (path.empty()) continue;
            SCOPED_TRACE(std::string(deep ? "CopyConstruct" : "CopyFrom") + " into depth " +
                         std::to_string(path.size()));
            TableNode tree;
            FillSample(tree);
            TableNode independent;
            independent.CopyConstruct(tree);
            TableNode expected;
            expected.CopyConstruct(tree);
            TableNode* target = &tree;
            TableNode* expectedTarget = &expected;
            for (int i : path) {
                ASSERT_LT(i, target->Count());
                target = &target->ChildAt(i);
                expectedTarget = &expectedTarget->ChildAt(i);
            }
            if (deep) {
                expectedTarget->CopyConstruct(independent);
                target->CopyConstruct(tree);
            } else {
                expectedTarget->CopyFrom(independent);
                target->CopyFrom(tree);
            }
            EXPECT_TRUE(tree.Equals(expected));
        }
    }
}

// A child named as one of the node's children: the name is read before
// the names grow.
TEST(TableTree, AppendChildTakesOneOfTheNodesOwnNames) {
    TableNode node;
    std::vector<std::string> model;
    for (int i = 0; i < 40; ++i) {
        if (i < 3) {
            const std::string name = "name" + std::to_string(i);
            node.AppendChild(TextRef(name.c_str()));
            model.push_back(name);
        } else {
            const int from = (i * 7) % node.Count();
            ASSERT_NE(node.AppendChild(node.NameAt(from)), nullptr);
            model.push_back(model[size_t(from)]);
        }
    }
    ASSERT_EQ(node.names.count, int(model.size()));
    ASSERT_EQ(node.Count(), int(model.size()));
    for (int i = 0; i < node.names.count; ++i)
        EXPECT_EQ(Str(node.NameAt(i)), model[size_t(i)]) << i;
}

}  // namespace
