#include "script/table/table_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"

using namespace runtime;
using namespace script;

namespace {

std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

// "\n" in the literals below stands for the table's CR LF.
std::string Lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

DataTable* Parse(const std::string& text) {
    auto* table = new DataTable();
    table->AddRef();
    table->ParseText(String(text.data(), int32_t(text.size())));
    return table;
}

class TableEditorTest : public ::testing::Test {
protected:
    void Open(const std::string& text) {
        table_ = Parse(Lines(text));
        editor_.Build(table_);
    }
    void TearDown() override {
        if (table_ != nullptr) table_->Release();
    }
    std::string Text() const { return Str(table_->sourceText); }

    // Parses the edited text again and walks it beside the editor's
    // entries: same names, same values, and every offset where the parser
    // puts it.
    void ExpectTextMatchesEditor(int32_t entry, const TableNode& parsed) {
        const TableEditorEntry& record = editor_.EntryAt(entry);
        const TableNode* node = editor_.NodeAt(entry);
        ASSERT_NE(node, nullptr);
        if (entry != 0) {
            EXPECT_EQ(node->sourceOffset, parsed.sourceOffset) << "entry " << entry;
        }
        ASSERT_EQ(record.children.count, parsed.Count()) << "entry " << entry << "\n" << Text();
        for (int i = 0; i < parsed.Count(); ++i) {
            EXPECT_EQ(Str(record.names[i]), Str(parsed.NameAt(i)));
            ExpectTextMatchesEditor(record.children[i], parsed.ChildAt(i));
        }
        if (record.children.count == 0 && entry != 0 && parsed.Type() != 0) {
            EXPECT_TRUE(node->Equals(parsed)) << "entry " << entry << ": " << Str(node->ValueText())
                                              << " vs " << Str(parsed.ValueText());
        }
    }
    void ExpectTextMatchesEditor() {
        DataTable* again = Parse(Text());
        ExpectTextMatchesEditor(0, again->root);
        again->Release();
    }

    DataTable* table_ = nullptr;
    TableEditor editor_;
};

constexpr char kTable[] =
    "// settings\n"
    "[player]\n"
    "  speed = 2.5\n"
    "  row: 123  7\n"
    "  narrow: 1   8\n"
    "\n"
    "[enemy]\n"
    "  name = \"grunt\"\n"
    "  10  20  30\n";

}  // namespace

TEST_F(TableEditorTest, BuildIndexesTheTreeDepthFirst) {
    Open(kTable);
    // root, player, speed, row, 2 cells, narrow, 2 cells, enemy, name, row, 3 cells
    EXPECT_EQ(editor_.EntryCount(), 15);
    const int32_t player = editor_.LookupChild(0, TextRef("player"));
    const int32_t enemy = editor_.LookupChild(0, TextRef("enemy"));
    EXPECT_EQ(player, 1);
    EXPECT_EQ(enemy, 9);
    EXPECT_EQ(editor_.LookupChild(player, TextRef("row")), 3);
    EXPECT_EQ(editor_.LookupChild(player, TextRef("missing")), -1);
    EXPECT_EQ(editor_.EntryAt(3).parent, player);
    EXPECT_EQ(editor_.ColumnPosition(0, player), editor_.NodeAt(player)->sourceOffset);
    EXPECT_EQ(editor_.ColumnPosition(2, player), editor_.NodeAt(3)->sourceOffset);
    ExpectTextMatchesEditor();
}

// The editor built again, over the text saved and read back, indexes the
// new tree from entry 0: nothing of the first index, its nodes or its edits
// stays behind.
TEST_F(TableEditorTest, BuildingAgainIndexesTheNewTableAlone) {
    Open("x = 1\n[a]\n  y = 2\n");
    editor_.AddSection(TextRef("b"), 2);
    TableNode* x = editor_.NodeAt(editor_.LookupChild(0, TextRef("x")));
    x->value.SetNumber(1234.0f);
    editor_.SetValueText(x);
    ASSERT_EQ(Text(), Lines("x = 1234\n[a]\n  y = 2\n[b]\n\n"));

    DataTable* saved = table_;
    table_ = Parse(Text());
    editor_.Build(table_);
    saved->Release();
    EXPECT_EQ(editor_.EntryCount(), 5);
    EXPECT_EQ(editor_.NodeAt(0), &table_->root);
    EXPECT_EQ(editor_.EntryAt(0).parent, -1);
    EXPECT_EQ(editor_.Shifts().count, 0);
    const int32_t b = editor_.LookupChild(0, TextRef("b"));
    ASSERT_GT(b, 0);
    EXPECT_EQ(editor_.NodeAt(b), table_->root.FindChild(TextRef("b")));
    ExpectTextMatchesEditor();
    // The growth was made in the first text: here the value keeps its width.
    x = editor_.NodeAt(editor_.LookupChild(0, TextRef("x")));
    x->value.SetNumber(1.0f);
    editor_.SetValueText(x);
    EXPECT_EQ(Text(), Lines("x = 1   \n[a]\n  y = 2\n[b]\n\n"));
    editor_.AddNamedValue(b, TextRef("z"), 0);
    EXPECT_EQ(Text(), Lines("x = 1   \n[a]\n  y = 2\n[b]\n  z = 0\n\n"));
    ExpectTextMatchesEditor();
}

// An index built while memory runs out keeps each entry's names and
// children in step, so that every name found leads to its child.
TEST_F(TableEditorTest, BuildWithMemoryRunningOutKeepsNamesAndChildrenInStep) {
    table_ = Parse(Lines(kTable));
    bool builtWhole = false;
    for (int64_t after = 0; after < 200 && !builtWhole; ++after) {
        SCOPED_TRACE(after);
        TableEditor editor;
        SetAllocFaultOnceAfter(after);
        editor.Build(table_);
        builtWhole = !AllocFaultHappened();
        SetAllocFaultAfter(-1);
        for (int32_t e = 0; e < editor.EntryCount(); ++e) {
            const TableEditorEntry& record = editor.EntryAt(e);
            ASSERT_EQ(record.names.count, record.children.count) << "entry " << e;
        }
        const int32_t enemy = editor.LookupChild(0, TextRef("enemy"));
        if (builtWhole) {
            EXPECT_EQ(enemy, 9);
        }
    }
    EXPECT_TRUE(builtWhole);
}

TEST_F(TableEditorTest, RewrittenValuesKeepTheirColumns) {
    Open(kTable);
    const std::string before = Text();
    TableNode* wide = editor_.NodeAt(4);    // 123
    TableNode* narrow = editor_.NodeAt(7);  // 1 before three blanks
    TableNode* after = editor_.NodeAt(8);   // 8
    const int32_t afterOffset = after->sourceOffset;

    wide->value.SetNumber(1.0f);
    editor_.SetValueText(wide);
    EXPECT_NE(Text().find("  row: 1    7\r\n"), std::string::npos) << Text();
    wide->value.SetNumber(123.0f);
    editor_.SetValueText(wide);
    EXPECT_EQ(Text(), before);
    EXPECT_EQ(editor_.Shifts().count, 0);

    narrow->value.SetNumber(1234.0f);
    editor_.SetValueText(narrow);
    EXPECT_NE(Text().find("  narrow: 1234 8\r\n"), std::string::npos) << Text();
    EXPECT_EQ(after->sourceOffset, afterOffset + 1);
    EXPECT_EQ(editor_.ShiftAt(narrow->sourceOffset), 1);
    ExpectTextMatchesEditor();
    // Shrinking gives back what the growth took, and no more.
    narrow->value.SetNumber(1.0f);
    editor_.SetValueText(narrow);
    EXPECT_EQ(Text(), before);
    EXPECT_EQ(after->sourceOffset, afterOffset);
    EXPECT_EQ(editor_.ShiftAt(narrow->sourceOffset), 0);

    TableNode* name = editor_.NodeAt(10);
    name->value.SetString(TextRef("two words"));
    editor_.SetValueText(name);
    EXPECT_NE(Text().find("  name = \"two words\"\r\n"), std::string::npos) << Text();
    ExpectTextMatchesEditor();
}

// A value that the erasing of the statement before it moved up to the
// erased text's place takes the erasure for no growth of its own: rewritten
// shorter it keeps its width, and rewritten back it gives the text again.
TEST_F(TableEditorTest, AValueWhereTextWasErasedKeepsItsWidth) {
    Open("[a]\n  x = 1\n123 6\n");
    const int32_t a = editor_.LookupChild(0, TextRef("a"));
    editor_.DeleteValue(editor_.LookupChild(a, TextRef("x")));
    ASSERT_EQ(Text(), Lines("[a]\n123 6\n"));
    const int32_t row = editor_.EntryAt(a).children[0];
    TableNode* cell = editor_.NodeAt(editor_.EntryAt(row).children[0]);
    cell->value.SetNumber(1.0f);
    editor_.SetValueText(cell);
    EXPECT_EQ(Text(), Lines("[a]\n1   6\n"));
    cell->value.SetNumber(123.0f);
    editor_.SetValueText(cell);
    EXPECT_EQ(Text(), Lines("[a]\n123 6\n"));
    ExpectTextMatchesEditor();
}

TEST_F(TableEditorTest, ShiftsMoveOnlyWhatLiesBehindAndAccumulate) {
    Open(kTable);
    int32_t offsets[15];
    for (int i = 0; i < 15; ++i) offsets[i] = editor_.NodeAt(i)->sourceOffset;
    const int32_t at = editor_.NodeAt(3)->sourceOffset;
    editor_.RecordShift(at, 5);
    editor_.RecordShift(at, 2);
    for (int i = 1; i < 15; ++i) {
        EXPECT_EQ(editor_.NodeAt(i)->sourceOffset, offsets[i] + (offsets[i] > at ? 7 : 0)) << i;
    }
    ASSERT_EQ(editor_.Shifts().count, 1);
    EXPECT_EQ(editor_.ShiftAt(at), 7);
    editor_.RecordShift(at + 100, -3);
    editor_.RecordShift(2, 1);
    ASSERT_EQ(editor_.Shifts().count, 3);
    EXPECT_EQ(editor_.Shifts()[0].position, 2);
    EXPECT_EQ(editor_.Shifts()[1].position, at + 1);
    EXPECT_EQ(editor_.Shifts()[2].position, at + 101);
}

TEST_F(TableEditorTest, FirstSectionOfAnEmptyText) {
    Open("");
    const int32_t section = editor_.AddSection(TextRef("main"), 0);
    EXPECT_EQ(Text(), "[main]\r\n\r\n");
    EXPECT_EQ(editor_.NodeAt(section)->sourceOffset, 1);
    const int32_t value = editor_.AddNamedValue(section, TextRef("count"), 0);
    EXPECT_EQ(Text(), "[main]\r\n  count = 0\r\n\r\n");
    editor_.NodeAt(value)->value.SetNumber(12.0f);
    editor_.SetValueText(editor_.NodeAt(value));
    EXPECT_EQ(Text(), "[main]\r\n  count = 12\r\n\r\n");
    ExpectTextMatchesEditor();
}

TEST_F(TableEditorTest, NewEntriesParseBackAsTheEditorHoldsThem) {
    Open(kTable);
    const int32_t player = editor_.LookupChild(0, TextRef("player"));
    const int32_t enemy = editor_.LookupChild(0, TextRef("enemy"));

    const int32_t extra = editor_.AddSection(TextRef("extra"), 2);
    const int32_t level = editor_.AddNamedValue(extra, TextRef("level"), 0);
    editor_.NodeAt(level)->value.SetNumber(3.0f);
    editor_.SetValueText(editor_.NodeAt(level));
    ExpectTextMatchesEditor();

    const int32_t first = editor_.AddSection(TextRef("first"), 0);
    const int32_t middle = editor_.AddSection(TextRef("middle"), 2);
    EXPECT_EQ(Text().rfind("[first]\r\n\r\n// settings\r\n[player]", 0), 0u) << Text();
    ExpectTextMatchesEditor();
    EXPECT_EQ(editor_.EntryAt(0).children[0], first);
    EXPECT_EQ(editor_.EntryAt(0).children[2], middle);

    // Rows and values after a column of the section.
    const int32_t jump = editor_.AddNamedValue(player, TextRef("jump"), 1);
    const int32_t row = editor_.AddRow(player, TextRef("grid"), 3);
    const int32_t a = editor_.AddCell(row, TextRef(""), 0);
    const int32_t b = editor_.AddCell(row, TextRef("w"), 1);
    const int32_t c = editor_.AddCell(row, TextRef(""), 1);
    editor_.NodeAt(a)->value.SetNumber(5.0f);
    editor_.NodeAt(b)->value.SetString(TextRef("label"));
    editor_.NodeAt(jump)->value.SetNumber(0.75f);
    editor_.NodeAt(jump)->decimals = 2;
    for (int32_t node : {a, b, jump}) editor_.SetValueText(editor_.NodeAt(node));
    EXPECT_NE(Text().find("  speed = 2.5\r\n  jump = 0.75\r\n"), std::string::npos) << Text();
    EXPECT_NE(Text().find("  grid:  5  0  w=label\r\n"), std::string::npos) << Text();
    ExpectTextMatchesEditor();
    EXPECT_EQ(editor_.EntryAt(row).children[1], c);

    // A cell at the front of a row without a name, before its first token.
    const int32_t unnamed = editor_.EntryAt(enemy).children[1];
    const int32_t front = editor_.AddCell(unnamed, TextRef(""), 0);
    EXPECT_NE(Text().find("  0  10  20  30"), std::string::npos) << Text();
    editor_.InsertCellText(unnamed, TextRef("  99"), 4);
    EXPECT_NE(Text().find("  0  10  20  30  99"), std::string::npos) << Text();
    EXPECT_EQ(editor_.NodeAt(front)->value.number, 0.0f);
    // The text has a cell the editor has no entry for: compare without it.
    const int32_t cells = editor_.EntryAt(unnamed).children.count;
    DataTable* again = Parse(Text());
    const TableNode* row2 = again->root.FindChild(TextRef("enemy"));
    ASSERT_NE(row2, nullptr);
    EXPECT_EQ(row2->ChildAt(1).Count(), cells + 1);
    again->Release();
}

// Names the reader would not take back as one word (blanks, bytes past
// ASCII, "=", ":", brackets, comments, the empty name) are written between
// double quotes; words stay as they are.
TEST_F(TableEditorTest, NewNamesReadBackAsGiven) {
    Open(kTable);
    const int32_t player = editor_.LookupChild(0, TextRef("player"));
    const char* names[] = {"a b", "caf\xC3\xA9", "x=y", "p:q", "[z]", "a//b", "{f}", "(v)", "w.1"};
    int32_t column = 2;
    for (const char* name : names) {
        editor_.AddNamedValue(player, TextRef(name), column++);
        const int32_t row = editor_.AddRow(player, TextRef(name), column++);
        editor_.AddCell(row, TextRef(name), 0);
        editor_.AddSection(TextRef(name), editor_.EntryAt(0).children.count);
    }
    editor_.AddSection(TextRef(""), 1);
    EXPECT_NE(Text().find("  w.1 = 0\r\n"), std::string::npos) << Text();
    EXPECT_NE(Text().find("  \"a b\" = 0\r\n"), std::string::npos) << Text();
    ExpectTextMatchesEditor();
}

TEST_F(TableEditorTest, DeletionsRemoveTheirTextAndEntries) {
    Open(kTable);
    const int32_t player = editor_.LookupChild(0, TextRef("player"));
    const int32_t enemy = editor_.LookupChild(0, TextRef("enemy"));
    const int32_t row = editor_.LookupChild(player, TextRef("row"));

    // A cell by its value; the gap before it goes with it.
    editor_.DeleteValue(editor_.EntryAt(row).children[1]);
    EXPECT_NE(Text().find("  row: 123\r\n"), std::string::npos) << Text();
    ExpectTextMatchesEditor();
    // A named value by its value: the whole line.
    editor_.DeleteValue(editor_.LookupChild(player, TextRef("speed")));
    EXPECT_EQ(Text().find("speed"), std::string::npos);
    ExpectTextMatchesEditor();
    // A row by its line.
    editor_.DeleteEntry(editor_.LookupChild(player, TextRef("narrow")));
    EXPECT_EQ(Text().find("narrow"), std::string::npos);
    ExpectTextMatchesEditor();
    // A section goes with its rows, or they would join the one before it.
    editor_.DeleteEntry(enemy);
    EXPECT_EQ(Text(), Lines("// settings\n[player]\n  row: 123\n\n"));
    ExpectTextMatchesEditor();
    EXPECT_EQ(editor_.EntryAt(enemy).parent, -1);
    EXPECT_EQ(editor_.NodeAt(enemy), nullptr);
    EXPECT_EQ(editor_.EntryAt(0).children.count, 1);

    // A node without text is left alone; one whose value is not found
    // leaves the index and the text as it is.
    const int32_t textless = editor_.AddNode(player, TextRef("textless"), 0);
    editor_.DeleteValue(textless);
    EXPECT_EQ(editor_.LookupChild(player, TextRef("textless")), textless);
    const int32_t lost = editor_.AddNode(player, TextRef("lost"), 0);
    editor_.NodeAt(lost)->sourceOffset = editor_.NodeAt(player)->sourceOffset;
    editor_.DeleteValue(lost);
    EXPECT_EQ(editor_.LookupChild(player, TextRef("lost")), -1);
    EXPECT_EQ(Text(), Lines("// settings\n[player]\n  row: 123\n\n"));
}

// Values the line form cannot hold as given are written so that the table
// still reads back whole, or not written at all.
TEST_F(TableEditorTest, RewrittenValuesNeverBreakTheLinesAfterThem) {
    Open("[a]\n  title = \"cafe\"\n  note = x\n  v = 1\n  w = (1, 2, 3)\n  b = 1\n[c]\n  d = 2\n");
    const int32_t a = editor_.LookupChild(0, TextRef("a"));
    TableNode* title = editor_.NodeAt(editor_.LookupChild(a, TextRef("title")));
    TableNode* note = editor_.NodeAt(editor_.LookupChild(a, TextRef("note")));
    TableNode* v = editor_.NodeAt(editor_.LookupChild(a, TextRef("v")));
    TableNode* w = editor_.NodeAt(editor_.LookupChild(a, TextRef("w")));
    title->SetText(TextRef("caf\xC3\xA9"));  // kept wide
    note->SetText(TextRef("line1\r\nline2"));
    v->value.SetNumber(std::nanf(""));
    const float infinite[3] = {1.0f, INFINITY, 3.0f};
    w->value.SetVector(3, infinite);
    for (TableNode* node : {title, note, v, w}) editor_.SetValueText(node);
    EXPECT_NE(Text().find("title = \"caf\xC3\xA9\""), std::string::npos) << Text();
    EXPECT_NE(Text().find("note = \"line1  line2\""), std::string::npos) << Text();
    EXPECT_NE(Text().find("v = 1\r\n"), std::string::npos) << Text();
    EXPECT_NE(Text().find("w = (1, 2, 3)\r\n"), std::string::npos) << Text();
    DataTable* again = Parse(Text());
    TableNode* section = again->root.FindChild(TextRef("a"));
    ASSERT_NE(section, nullptr) << Text();
    EXPECT_NE(section->FindChild(TextRef("b")), nullptr) << Text();
    EXPECT_NE(again->root.FindChild(TextRef("c")), nullptr) << Text();
    again->Release();
}

// A string, vector or formula may touch the word before or after it; a
// number written in its place is kept apart from that word by a blank.
TEST_F(TableEditorTest, RewrittenValuesStayApartFromTheWordsTheyTouch) {
    Open("[a]\n  r: \"a\"b  c(1)  {x}d  \"s\"//note\n");
    const int32_t a = editor_.LookupChild(0, TextRef("a"));
    const TableEditorEntry& row = editor_.EntryAt(editor_.LookupChild(a, TextRef("r")));
    ASSERT_EQ(row.children.count, 7);
    for (int cell : {0, 3, 4, 6}) {
        TableNode* node = editor_.NodeAt(row.children[cell]);
        node->value.SetNumber(123.0f);
        editor_.SetValueText(node);
    }
    EXPECT_EQ(Text(), Lines("[a]\n  r: 123 b  c 123  123 d  123//note\n"));
    ExpectTextMatchesEditor();
}

// New statements at columns out of range go after the last child of their
// own entry; column 0 of the root is the top of the text.
TEST_F(TableEditorTest, ColumnsOutOfRangeStayInTheirEntry) {
    Open("speed = 1\n[a]\n  x = 1\n[c]\n  d = 2\n");
    const int32_t a = editor_.LookupChild(0, TextRef("a"));
    const int32_t c = editor_.LookupChild(0, TextRef("c"));
    const int32_t e = editor_.AddNamedValue(c, TextRef("e"), -1);
    const int32_t f = editor_.AddNamedValue(a, TextRef("f"), 5);
    const int32_t r = editor_.AddRow(c, TextRef("r"), 7);
    const int32_t top = editor_.AddNamedValue(0, TextRef("top"), 0);
    EXPECT_EQ(editor_.EntryAt(e).parent, c);
    EXPECT_EQ(editor_.EntryAt(r).parent, c);
    EXPECT_EQ(editor_.EntryAt(f).parent, a);
    EXPECT_EQ(editor_.EntryAt(top).parent, 0);
    EXPECT_EQ(Text(), Lines("  top = 0\nspeed = 1\n[a]\n  x = 1\n  f = 0\n[c]\n  d = 2\n"
                            "  e = 0\n  r:\n"))
        << Text();
    ExpectTextMatchesEditor();
}

// The root's own values and rows stand before its first section: one added
// at a column after a section goes after the last of them, in the text and
// in the index, or the section would take it.
TEST_F(TableEditorTest, RootStatementsAfterASectionStayTheRoots) {
    Open("speed = 1\n[a]\n  x = 1\n[b]\n");
    const int32_t a = editor_.LookupChild(0, TextRef("a"));
    const int32_t late = editor_.AddNamedValue(0, TextRef("late"), -1);
    const int32_t grid = editor_.AddRow(0, TextRef("grid"), 3);
    EXPECT_EQ(editor_.EntryAt(late).parent, 0);
    EXPECT_EQ(editor_.EntryAt(grid).parent, 0);
    EXPECT_EQ(Text(), Lines("speed = 1\n  late = 0\n  grid:\n[a]\n  x = 1\n[b]\n")) << Text();
    EXPECT_EQ(editor_.EntryAt(0).children[1], late);
    EXPECT_EQ(editor_.EntryAt(0).children[2], grid);
    EXPECT_EQ(editor_.EntryAt(0).children[3], a);
    ExpectTextMatchesEditor();
}

TEST_F(TableEditorTest, RootValueBeforeTheFirstSectionOfATextWithoutRootValues) {
    Open("[a]\n  x = 1\n");
    const int32_t top = editor_.AddNamedValue(0, TextRef("top"), 1);
    EXPECT_EQ(Text(), Lines("  top = 0\n[a]\n  x = 1\n")) << Text();
    EXPECT_EQ(editor_.EntryAt(0).children[0], top);
    ExpectTextMatchesEditor();
}

// New text in front of a token moves the nodes whose text begins there: the
// first cell of a row that is not indented, and a row at the start of the
// text.
TEST_F(TableEditorTest, TextInFrontOfANodeMovesIt) {
    Open("[s]\n10 20\n");
    const int32_t row = editor_.EntryAt(editor_.LookupChild(0, TextRef("s"))).children[0];
    const int32_t ten = editor_.EntryAt(row).children[0];
    editor_.AddCell(row, TextRef(""), 0);
    editor_.NodeAt(ten)->value.SetNumber(11.0f);
    editor_.SetValueText(editor_.NodeAt(ten));
    EXPECT_EQ(Text(), Lines("[s]\n  0  11 20\n")) << Text();
    ExpectTextMatchesEditor();
}

TEST_F(TableEditorTest, StatementsInFrontOfARowAtTheStartMoveIt) {
    Open("1 2\nspeed = 3\n[a]\n");
    const int32_t row = editor_.EntryAt(0).children[0];
    const int32_t one = editor_.EntryAt(row).children[0];
    editor_.AddRow(0, TextRef("top"), 0);
    editor_.AddNamedValue(0, TextRef("first"), 0);
    editor_.NodeAt(one)->value.SetNumber(5.0f);
    editor_.SetValueText(editor_.NodeAt(one));
    EXPECT_EQ(Text(), Lines("  first = 0\n  top:\n5 2\nspeed = 3\n[a]\n")) << Text();
    ExpectTextMatchesEditor();
}

// A new first section goes below the root's own values, which stay the
// root's.
TEST_F(TableEditorTest, ANewFirstSectionLeavesTheRootsValuesToIt) {
    Open("speed = 1\nname = x\n[a]\n  x = 1\n");
    const int32_t first = editor_.AddSection(TextRef("first"), 0);
    EXPECT_EQ(Text(), Lines("speed = 1\nname = x\n[first]\n\n[a]\n  x = 1\n")) << Text();
    EXPECT_EQ(editor_.EntryAt(0).children[2], first);
    ExpectTextMatchesEditor();
}

TEST_F(TableEditorTest, ANewSectionAfterTheRootsValuesAlone) {
    Open("speed = 1");
    editor_.AddSection(TextRef("only"), 0);
    EXPECT_EQ(Text(), Lines("speed = 1\n[only]\n")) << Text();
    ExpectTextMatchesEditor();
}

// An entry on the first line of the text goes with its line.
TEST_F(TableEditorTest, AnEntryOnTheFirstLineIsDeletedWithIt) {
    Open("red = 1\ngreen = 2\n");
    editor_.DeleteEntry(editor_.LookupChild(0, TextRef("red")));
    EXPECT_EQ(Text(), Lines("green = 2\n"));
    ExpectTextMatchesEditor();
}

TEST_F(TableEditorTest, TheFirstSectionCanBeDeletedToo) {
    Open("[a]\n  x = 1\n[b]\n  y = 2\n");
    editor_.DeleteEntry(editor_.LookupChild(0, TextRef("a")));
    EXPECT_EQ(Text(), Lines("[b]\n  y = 2\n"));
    ExpectTextMatchesEditor();
}

// A block comment that holds a line break ends the line it stands in: new
// statements go in front of it, not into it, and a deleted line leaves it
// whole.
TEST_F(TableEditorTest, ABlockCommentOverLinesEndsItsLine) {
    Open("[a]\n  // lead\n  x = 1 /* note\n  more */\n  y = 2\n");
    const int32_t a = editor_.LookupChild(0, TextRef("a"));
    const int32_t z = editor_.AddNamedValue(a, TextRef("z"), 1);
    EXPECT_EQ(Text(), Lines("[a]\n  // lead\n  x = 1 \n  z = 0/* note\n  more */\n  y = 2\n"));
    ExpectTextMatchesEditor();
    editor_.DeleteEntry(editor_.LookupChild(a, TextRef("x")));
    ExpectTextMatchesEditor();
    editor_.DeleteEntry(z);
    EXPECT_EQ(Text(), Lines("[a]\n  // lead\n/* note\n  more */\n  y = 2\n"));
    ExpectTextMatchesEditor();
    editor_.AddRow(a, TextRef("r"), 0);
    ExpectTextMatchesEditor();

    // The same on the first line of the text.
    table_->Release();
    table_ = nullptr;
    TableEditor first;
    table_ = Parse(Lines("x = 1 /* a\n b */\ny = 2\n"));
    first.Build(table_);
    first.DeleteEntry(first.LookupChild(0, TextRef("x")));
    EXPECT_EQ(Text(), Lines("/* a\n b */\ny = 2\n"));
}

TEST_F(TableEditorTest, SpansOfSectionsAndLines) {
    Open(kTable);
    const int32_t player = editor_.LookupChild(0, TextRef("player"));
    const TextSpan section = editor_.SectionSpan(player);
    const std::string text = Text();
    EXPECT_EQ(text.substr(size_t(section.start), size_t(section.Length())),
              Lines("[player]\n  speed = 2.5\n  row: 123  7\n  narrow: 1   8\n\n"));
    const TextSpan trimmed = TrimSpan(*table_, section);
    EXPECT_EQ(text.substr(size_t(trimmed.start), size_t(trimmed.Length())),
              Lines("[player]\n  speed = 2.5\n  row: 123  7\n  narrow: 1   8"));
    const TextSpan line = editor_.EntryLineSpan(editor_.LookupChild(player, TextRef("row")));
    EXPECT_EQ(text.substr(size_t(line.start), size_t(line.Length())), "\r\n  row: 123  7");
    // A cell shares its line: no span.
    EXPECT_EQ(editor_.EntryLineSpan(editor_.EntryAt(3).children[1]).Length(), 0);
}

// The name an entry has in its parent.
std::string NameOf(const TableEditor& editor, int32_t entry) {
    const TableEditorEntry& parent = editor.EntryAt(editor.EntryAt(entry).parent);
    for (int32_t i = 0; i < parent.children.count; ++i) {
        if (parent.children[i] == entry) return Str(parent.names[i]);
    }
    return std::string();
}

class TableEditorRandomTest : public TableEditorTest, public ::testing::WithParamInterface<int> {};

TEST_P(TableEditorRandomTest, EditsKeepTextAndIndexInStep) {
    Open(kTable);
    std::mt19937 random(static_cast<uint32_t>(GetParam()));
    const auto pick = [&](int n) { return int32_t(random() % uint32_t(n)); };
    // Live entries by what they are.
    const auto collect = [&](std::vector<int32_t>& sections, std::vector<int32_t>& rows,
                             std::vector<int32_t>& values) {
        sections.clear();
        rows.clear();
        values.clear();
        for (int32_t e = 1; e < editor_.EntryCount(); ++e) {
            const TableNode* node = editor_.NodeAt(e);
            if (node == nullptr) continue;
            const int32_t parent = editor_.EntryAt(e).parent;
            if (parent == 0) {
                sections.push_back(e);
            } else if (node->Type() != 0) {
                values.push_back(e);
            } else if (editor_.EntryAt(parent).parent == 0) {
                rows.push_back(e);
            }
        }
    };
    std::vector<int32_t> sections, rows, values;
    for (int step = 0; step < 300 && !HasFailure(); ++step) {
        collect(sections, rows, values);
        const std::string name = "n" + std::to_string(step);
        const int kind = pick(8);
        SCOPED_TRACE("step " + std::to_string(step) + " kind " + std::to_string(kind) +
                     ", text before:\n" + Text());
        if (kind == 0 && !values.empty()) {
            TableNode* node = editor_.NodeAt(values[size_t(pick(int(values.size())))]);
            if (pick(2) == 0) {
                node->value.SetNumber(float(pick(100000)));
                node->decimals = 0;
            } else {
                node->value.SetString(TextRef(pick(2) == 0 ? "word" : "two words"));
            }
            editor_.SetValueText(node);
        } else if (kind == 1 && sections.size() < 8) {
            editor_.AddSection(TextRef(name.c_str()), pick(int(sections.size()) + 1));
        } else if (kind == 2 && !sections.empty()) {
            const int32_t section = sections[size_t(pick(int(sections.size())))];
            const int32_t column = pick(editor_.EntryAt(section).children.count + 1);
            editor_.AddNamedValue(section, TextRef(name.c_str()), column);
        } else if (kind == 3 && !sections.empty()) {
            const int32_t section = sections[size_t(pick(int(sections.size())))];
            const int32_t column = pick(editor_.EntryAt(section).children.count + 1);
            editor_.AddRow(section, TextRef(name.c_str()), column);
        } else if (kind == 4 && !rows.empty()) {
            const int32_t row = rows[size_t(pick(int(rows.size())))];
            const int32_t column = pick(editor_.EntryAt(row).children.count + 1);
            // "name=value" alone on a line is a named value: rows without a
            // name get cells without one.
            const bool named = pick(2) == 0 && !NameOf(editor_, row).empty();
            editor_.AddCell(row, named ? TextRef(name.c_str()) : TextRef(""), column);
        } else if (kind == 5 && !values.empty()) {
            // The last cell of a row without a name takes the row with it:
            // an empty line is no row.
            const int32_t value = values[size_t(pick(int(values.size())))];
            const int32_t parent = editor_.EntryAt(value).parent;
            const int32_t grand = editor_.EntryAt(parent).parent;
            const bool lastOfUnnamed = grand > 0 && editor_.EntryAt(parent).children.count == 1 &&
                                       NameOf(editor_, parent).empty();
            if (!lastOfUnnamed) editor_.DeleteValue(value);
        } else if (kind == 6 && !rows.empty()) {
            // A row, or a named value by its line.
            std::vector<int32_t> lines = rows;
            for (int32_t value : values) {
                if (editor_.EntryAt(editor_.EntryAt(value).parent).parent == 0) {
                    lines.push_back(value);
                }
            }
            editor_.DeleteEntry(lines[size_t(pick(int(lines.size())))]);
        } else if (kind == 7 && sections.size() > 1 && pick(4) == 0) {
            editor_.DeleteEntry(sections[size_t(pick(int(sections.size())))]);
        }
        ExpectTextMatchesEditor();
    }
    collect(sections, rows, values);
    EXPECT_GT(editor_.EntryCount(), 50);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TableEditorRandomTest, ::testing::Range(1, 17));

// Texts of every statement kind (values and rows before the first section,
// named and unnamed rows, named cells, comments, values of every type) take
// random edits with values of every type and names that need quotes; the
// text and the index stay in step, and a value rewritten and rewritten back
// gives its text again (up to blanks the first rewrite left for columns).
std::string RandomTableText(std::mt19937& random) {
    const auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    static const char* values[] = {"12",   "1.250", "-3",        "abc",        "_x1",
                                   "0x0A", "1e3",   "\"s 1\"",   "(1, 2.5,3)", "{ a + 1 }",
                                   "x.y",  "-",     "\"[q]=:\"", "()",         "0x"};
    static const char* names[] = {"a", "b", "\"two words\"", "x1"};
    static const char* gaps[] = {" ", "  ", "\t", "   ", " /* c */ "};
    const auto value = [&] { return std::string(values[pick(15)]); };
    const auto name = [&] { return std::string(names[pick(4)]); };
    const auto statement = [&](const std::string& indent) {
        std::string s = indent;
        const int form = pick(3);
        if (form == 0) return s + name() + " = " + value();
        s += form == 1 ? name() + ":" : value();
        for (int i = pick(4); i > 0; --i) {
            s += gaps[pick(5)];
            // A named cell first on a line would make a named value of it.
            if (form == 1 && pick(3) == 0) s += name() + "=";
            s += value();
        }
        return s;
    };
    std::string text = pick(3) == 0 ? "// head\r\n" : "";
    for (int i = pick(3); i > 0; --i) text += statement("") + "\r\n";
    for (int s = pick(4); s > 0; --s) {
        text += "[s" + std::to_string(s) + "]\r\n";
        for (int i = pick(5); i > 0; --i) {
            if (pick(10) == 0) text += "\r\n";
            if (pick(10) == 0) text += "  // note\r\n";
            text += statement("  ") + (pick(10) == 0 ? " // tail\r\n" : "\r\n");
        }
    }
    if (pick(2) == 0 && !text.empty()) text.resize(text.size() - 2);
    return text;
}

void SetRandomValue(std::mt19937& random, TableNode* node) {
    const auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    switch (pick(6)) {
        case 0:
            node->value.SetNumber(float(pick(2000) - 1000) / 4.0f);
            node->decimals = 2 + pick(3);
            break;
        case 1:
            node->value.SetNumber(float(pick(200000) - 100000));
            node->decimals = 0;
            break;
        case 2: {
            static const char* texts[] = {"w", "two words", "", "a=b", "x:y", "[q]", "//c", "3"};
            node->value.SetString(TextRef(texts[pick(8)]));
            break;
        }
        case 3: {
            const char bytes[2] = {char(pick(256)), char(pick(256))};
            node->value.SetString(TextRef(bytes, 1 + pick(2)));
            node->value.type = kScriptBinary;
            break;
        }
        case 4: {
            const float v[3] = {1.5f, -2.0f, float(pick(9))};
            node->value.SetVector(1 + pick(3), v);
            break;
        }
        default:
            node->value.Clear();
            node->value.type = kScriptFormula;
            node->value.text = String::FromCString(pick(2) == 0 ? "a + b" : "f(x)");
            break;
    }
}

class TableEditorMixedTest : public TableEditorTest, public ::testing::WithParamInterface<int> {};

TEST_P(TableEditorMixedTest, EditsOfEveryKindKeepTextAndIndexInStep) {
    std::mt19937 random(static_cast<uint32_t>(GetParam()));
    const auto pick = [&](int n) { return int32_t(random() % uint32_t(n)); };
    const std::string start = RandomTableText(random);
    table_ = Parse(start);
    editor_.Build(table_);
    SCOPED_TRACE("text at the start:\n" + start);
    ExpectTextMatchesEditor();
    const auto isSection = [&](int32_t e) {
        const TableNode* node = editor_.NodeAt(e);
        return node != nullptr && editor_.EntryAt(e).parent == 0 && node->sourceOffset > 0 &&
               Text()[size_t(node->sourceOffset - 1)] == '[';
    };
    for (int step = 0; step < 150 && !HasFailure(); ++step) {
        std::vector<int32_t> sections, rows, values;
        for (int32_t e = 1; e < editor_.EntryCount(); ++e) {
            const TableNode* node = editor_.NodeAt(e);
            if (node == nullptr) continue;
            const int32_t parent = editor_.EntryAt(e).parent;
            if (isSection(e)) {
                sections.push_back(e);
            } else if ((parent == 0 || isSection(parent)) && node->Type() == 0) {
                rows.push_back(e);
            } else {
                values.push_back(e);
            }
        }
        const auto any = [&](const std::vector<int32_t>& list) {
            return list[size_t(pick(int(list.size())))];
        };
        static const char* odd[] = {"a b",  "x=y", "p:q", "[z]",
                                    "a//b", "{f}", "(v)", "caf\xC3\xA9"};
        const std::string name =
            (pick(3) == 0 ? std::string(odd[pick(8)]) : std::string("n")) + std::to_string(step);
        const std::string before = Text();
        const int kind = pick(8);
        if (kind == 0 && !values.empty()) {
            TableNode* node = editor_.NodeAt(any(values));
            SetRandomValue(random, node);
            editor_.SetValueText(node);
        } else if (kind == 1 && !values.empty()) {
            // There and back: the value's own text comes back.
            TableNode* node = editor_.NodeAt(any(values));
            const std::string own = Str(node->ValueText());
            const size_t at = size_t(node->sourceOffset);
            if (node->sourceOffset >= 0 && node->Type() != 0 &&
                Text().compare(at, own.size(), own) == 0 &&
                (at + own.size() == Text().size() || !IsTableWordByte(Text()[at + own.size()]))) {
                ScriptValue saved;
                saved.type = node->value.type;
                saved.number = node->value.number;
                saved.text = node->value.text;
                const int32_t decimals = node->decimals;
                SetRandomValue(random, node);
                const std::string via = Str(node->ValueText());
                editor_.SetValueText(node);
                node->value.Clear();
                node->value.type = saved.type;
                node->value.number = saved.number;
                node->value.text = saved.text;
                node->decimals = decimals;
                editor_.SetValueText(node);
                std::string squeezed = Text();
                std::string expected = before;
                for (std::string* text : {&squeezed, &expected}) {
                    text->erase(std::remove(text->begin(), text->end(), ' '), text->end());
                }
                EXPECT_EQ(squeezed, expected) << "via " << via;
                EXPECT_LE(Text().size(), before.size() + via.size()) << "via " << via;
            }
        } else if (kind == 2 && sections.size() < 6) {
            editor_.AddSection(TextRef(name.c_str()), pick(editor_.EntryAt(0).children.count + 1));
        } else if (kind == 3 || kind == 4) {
            const int32_t parent = sections.empty() || pick(3) == 0 ? 0 : any(sections);
            const int32_t column = pick(editor_.EntryAt(parent).children.count + 2) - 1;
            if (kind == 3) {
                editor_.AddNamedValue(parent, TextRef(name.c_str()), column);
            } else {
                editor_.AddRow(parent, TextRef(name.c_str()), column);
            }
        } else if (kind == 5 && !rows.empty()) {
            const int32_t row = any(rows);
            const int32_t column = pick(editor_.EntryAt(row).children.count + 1);
            // "name=value" alone on a line is a named value: rows without a
            // name get cells without one.
            const bool named = pick(2) == 0 && !NameOf(editor_, row).empty();
            editor_.AddCell(row, named ? TextRef(name.c_str()) : TextRef(""), column);
        } else if (kind == 6 && !values.empty()) {
            // The last cell of a row without a name takes the row with it.
            const int32_t value = any(values);
            const int32_t parent = editor_.EntryAt(value).parent;
            const bool inRow = parent != 0 && !isSection(parent);
            if (!inRow || editor_.EntryAt(parent).children.count > 1 ||
                !NameOf(editor_, parent).empty()) {
                editor_.DeleteValue(value);
            }
        } else if (kind == 7) {
            std::vector<int32_t> lines = rows;
            for (int32_t value : values) {
                const int32_t parent = editor_.EntryAt(value).parent;
                if (parent == 0 || isSection(parent)) lines.push_back(value);
            }
            if (!sections.empty() && pick(4) == 0) lines.push_back(any(sections));
            if (!lines.empty()) editor_.DeleteEntry(any(lines));
        }
        SCOPED_TRACE("step " + std::to_string(step) + " kind " + std::to_string(kind) +
                     ", text before:\n" + before);
        ExpectTextMatchesEditor();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TableEditorMixedTest, ::testing::Range(1, 121));

TEST(ApplyReplacementsTest, SortsAndExchangesStretches) {
    const char* text = "the quick brown fox";
    baseArray<TextReplacement> list;
    list.Add(TextReplacement{5, 10, 3, "red"});    // brown -> red
    list.Add(TextReplacement{0, 0, 4, "see "});    // insert at the start
    list.Add(TextReplacement{3, 16, 0, nullptr});  // fox -> nothing
    list.Add(TextReplacement{5, 4, 4, "slow"});    // quick -> slow
    EXPECT_EQ(Str(ApplyReplacements(TextRef(text), list)), "see the slow red ");
    EXPECT_EQ(list[0].position, 0);
    EXPECT_EQ(list[3].position, 16);
    // One that overlaps the one before it is passed over.
    baseArray<TextReplacement> overlapping;
    overlapping.Add(TextReplacement{5, 4, 1, "Q"});
    overlapping.Add(TextReplacement{4, 6, 6, "xxxxxx"});
    EXPECT_EQ(Str(ApplyReplacements(TextRef(text), overlapping)), "the Q brown fox");
    baseArray<TextReplacement> none;
    EXPECT_EQ(Str(ApplyReplacements(TextRef(text), none)), text);
}

// Insertions whose lengths add up past the longest text give no text; the
// sum taken modulo 2^32 made a block of a few bytes that the copies ran
// past. The new bytes are never read then.
TEST(ApplyReplacementsTest, ResultPastTheLongestTextIsEmpty) {
    static const char kBytes[16] = {};
    const int32_t third = int32_t((int64_t{1} << 32) / 3 + 1);
    baseArray<TextReplacement> list;
    for (int32_t i = 0; i < 3; ++i) list.Add(TextReplacement{0, i, third, kBytes});
    EXPECT_TRUE(ApplyReplacements(TextRef("abc"), list).IsEmpty());
    baseArray<TextReplacement> two;
    two.Add(TextReplacement{0, 0, INT32_MAX, kBytes});
    two.Add(TextReplacement{0, 1, 2, kBytes});
    EXPECT_TRUE(ApplyReplacements(TextRef("abc"), two).IsEmpty());
}
