// An editing layer over a loaded text table: it indexes the table tree as
// entries (parent, ordered children, names) and changes the table by
// rewriting its source text in place. Values are rewritten keeping their
// columns aligned, new sections, rows, named values and cells are written
// into the text, and entries are deleted together with their text. Every
// node's source offset follows its text through the edits, so saving the
// text and parsing it again gives the edited table with the layout and
// comments of the rest untouched. The parsed tree itself keeps its shape.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"

namespace script {

// A stretch of the source text: [start, end).
struct TextSpan {
    int32_t start;
    int32_t end;
    int32_t Length() const { return end - start; }
};

struct TextShift {
    int32_t position;
    int32_t delta;
};

struct TableEditorEntry {
    StringArray names;            // of the children, in order
    baseArray<int32_t> children;  // entry indices, same order
    uint8_t owned = 0;            // the editor made the node and frees it
    int32_t parent = -1;          // -1 for the root (and removed entries)
};

inline void ReleaseArrayItem(TableEditorEntry& entry) {
    entry.names.clear();
    entry.children.clear();
}

class TableEditor {
public:
    // Looks for the statement whose value starts at the target offset.
    class SearchParser2 : public HeadTable::Parser0 {
    public:
        SearchParser2(const String& source, int32_t target) : Parser0(source), target(target) {}
        ~SearchParser2() override = default;

        void AddNamedValue(TextRef name, int32_t sourcePos, TextRef value,
                           int32_t valueType) override;
        void SetCell(int32_t column, TextRef name, int32_t sourcePos, TextRef value,
                     int32_t valueType) override;

        int32_t target;
        int32_t foundLength = 0;
        int32_t foundStart = 0;
        int32_t foundKind = -1;  // -1 none, 1 named value, 2 cell
    };

    TableEditor() = default;
    ~TableEditor();
    TableEditor(const TableEditor&) = delete;
    TableEditor& operator=(const TableEditor&) = delete;

    // Indexes the table's tree: entry 0 is the root, then every node depth
    // first. An index built before is dropped with its nodes and edits.
    void Build(DataTable* edited);

    // The entry of the first child named name, -1 when none.
    int32_t LookupChild(int32_t entry, TextRef name) const;
    // Column 0: the entry's own offset; else that of child column - 1.
    int32_t ColumnPosition(int32_t column, int32_t entry) const;
    // A fresh owned node and its entry, at position column of the parent.
    int32_t AddNode(int32_t parent, TextRef name, int32_t column);

    int32_t AddSection(TextRef name, int32_t index);
    int32_t AddNamedValue(int32_t entry, TextRef name, int32_t column);
    int32_t AddRow(int32_t entry, TextRef name, int32_t column);
    int32_t AddCell(int32_t row, TextRef name, int32_t column);
    void InsertCellText(int32_t row, TextRef text, int32_t column);

    // Rewrites the text of the node's value with its current value.
    void SetValueText(TableNode* node);

    void DeleteEntry(int32_t index);
    void DeleteEntry(const TableNode* node) { DeleteEntry(IndexOf(node)); }
    void DeleteValue(int32_t index);
    void DeleteValue(const TableNode* node) { DeleteValue(IndexOf(node)); }

    // Moves every offset behind position by delta and notes the edit.
    void RecordShift(int32_t position, int32_t delta);

    TextSpan SectionSpan(int32_t entry) const;
    TextSpan EntryLineSpan(int32_t index) const;

    int32_t EntryCount() const { return entries.count; }
    TableNode* NodeAt(int32_t index) const { return nodes[index]; }
    const TableEditorEntry& EntryAt(int32_t index) const { return entries[index]; }
    // The entry of a node, -1 when it has none.
    int32_t IndexOf(const TableNode* node) const;
    // The delta noted at exactly this position, 0 when none.
    int32_t ShiftAt(int32_t position) const;
    const baseArray<TextShift>& Shifts() const { return shifts; }

    DataTable* table = nullptr;
    baseArray<TableNode*> nodes;
    baseArray<TableEditorEntry> entries;
    baseArray<TextShift> shifts;

private:
    // Frees the nodes the editor made and empties the index and the edits.
    void Clear();
    int32_t AddEntry(TableNode* node, int32_t parent, uint8_t owned);
    // The column a new statement of the entry takes: as AddNode places it
    // (negative or past the last child: after the last); for the root, no
    // later than its first section.
    int32_t StatementColumn(int32_t entry, int32_t column) const;
    // Where the text of a new statement at that column goes; -1 when the
    // entry has no text to place it by.
    int32_t StatementPosition(int32_t entry, int32_t column) const;
    // A section's node offset: just past its "[".
    bool IsSectionOffset(int32_t offset) const {
        return offset > 0 && offset <= TextLength() && Text()[offset - 1] == '[';
    }
    void IndexChildren(int32_t entry);
    // Inserts into the text and records the shift.
    void InsertText(int32_t position, TextRef text);
    void EraseText(int32_t position, int32_t length);
    // The position a new cell of the row goes to: behind the token at the
    // column's position; for column 0 behind the row's "name:", or at the
    // row's own offset (before its first token) when it has no name.
    int32_t CellInsertPosition(int32_t row, int32_t column) const;
    // Inserts text (plus spaces keeping 2 blanks before a following token).
    void InsertCell(int32_t row, int32_t position, TextRef text);
    // Moves by delta the nodes whose text begins right at position, where
    // new text went in front of it (RecordShift moves only those behind
    // position): the children of parent, or every node for -1.
    void MoveNodesAt(int32_t position, int32_t delta, int32_t parent);
    void RemoveEntry(int32_t index);
    void ClearEntry(int32_t index);
    const char* Text() const { return table->sourceText.Data(); }
    int32_t TextLength() const { return table->sourceText.Length(); }
    int32_t LineEnd(int32_t position) const;
    int32_t LineStart(int32_t position) const;
};

// Leading line breaks skipped; the end pulled back to the end of the last
// token that is not a line break.
TextSpan TrimSpan(const DataTable& table, TextSpan span);

struct TextReplacement {
    int32_t replacedLength;
    int32_t position;
    int32_t newLength;
    const char* newBytes;
};

// The text with each replaced stretch exchanged for its new bytes (the
// list is sorted by position first).
String ApplyReplacements(TextRef text, baseArray<TextReplacement>& replacements);

}  // namespace script
