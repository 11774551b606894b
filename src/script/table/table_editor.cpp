#include "script/table/table_editor.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "runtime/base/log_hook.h"
#include "script/table/table_parser.h"
#include "script/table/table_value_text.h"

namespace script {

namespace {

constexpr char kLineBreak[] = "\r\n";
constexpr int32_t kLineBreakLength = 2;
constexpr char kIndent[] = "  ";
constexpr int32_t kIndentLength = 2;
constexpr char kNewValue[] = "0";
// Blanks kept between a new cell and the token after it.
constexpr int32_t kCellGap = 2;

bool IsBlankByte(char c) {
    return c == ' ' || c == '\t';
}

// False when a number, or a component of a vector, is infinite or not a
// number.
bool HasFiniteNumbers(const ScriptValue& value) {
    if (value.type == kScriptNumber) return std::isfinite(value.number);
    if (value.type != kScriptVector) return true;
    for (int32_t i = 0; i < value.VectorCount(); ++i) {
        if (!std::isfinite(value.VectorData()[i])) return false;
    }
    return true;
}

// A name as the text holds it: as it stands when the reader takes it back
// as one word of the same bytes, else between double quotes (an empty
// name, blanks, bytes past ASCII, "=", ":", brackets, comments).
String NameText(TextRef name) {
    bool word = name.length > 0;
    for (int32_t i = 0; word && i < name.length; ++i) {
        word = IsTableWordByte(name[i]) && !StartsTableComment(name.data, i, name.length);
    }
    // Not a word, so never an identifier: QuoteTableString quotes it.
    return word ? String::FromRef(name) : QuoteTableString(name);
}

constexpr char kMessageValueWithoutText[] =
    "table editor: value has no text form, text left as it is";

// Inserts item at position at of a relocatable array (the item was
// appended at the end first).
template <typename T>
void MoveLastTo(baseArray<T>& array, int32_t at) {
    const int32_t last = array.count - 1;
    if (at < 0 || at >= last) return;
    alignas(T) unsigned char item[sizeof(T)];
    std::memcpy(item, static_cast<void*>(&array.data[last]), sizeof(T));
    std::memmove(static_cast<void*>(&array.data[at + 1]), static_cast<void*>(&array.data[at]),
                 sizeof(T) * size_t(last - at));
    std::memcpy(static_cast<void*>(&array.data[at]), item, sizeof(T));
}

template <typename T>
void RemoveItem(baseArray<T>& array, int32_t at) {
    if (at < 0 || at >= array.count) return;
    std::memmove(static_cast<void*>(&array.data[at]), static_cast<void*>(&array.data[at + 1]),
                 sizeof(T) * size_t(array.count - at - 1));
    array.count -= 1;
}

// The kind and span of the token at position of the text (line form).
struct TokenAt {
    int32_t kind;
    int32_t start;
    int32_t length;
};

TokenAt ReadToken(HeadTable::Parser0& parser, bool keepComments) {
    const int32_t kind = parser.NextToken(false, keepComments);
    if (parser.failed || parser.Depth() == 0) return TokenAt{kTokenEnd, parser.text.length, 0};
    const TextRef token = parser.Top().token;
    const auto start = static_cast<int32_t>(token.data - parser.text.data);
    parser.Pop();
    if (kind == kTokenEnd) return TokenAt{kTokenEnd, parser.text.length, 0};
    return TokenAt{kind, start, token.length};
}

}  // namespace

// ---------------------------------------------------------------------------
// Search parser

void TableEditor::SearchParser2::AddNamedValue(TextRef, int32_t sourcePos, TextRef value, int32_t) {
    if (foundKind >= 0 || static_cast<int32_t>(value.data - text.data) != target) return;
    foundStart = sourcePos;
    foundLength = position - sourcePos;
    foundKind = 1;
}

void TableEditor::SearchParser2::SetCell(int32_t, TextRef, int32_t sourcePos, TextRef value,
                                         int32_t) {
    const auto offset = static_cast<int32_t>(value.data - text.data);
    if (foundKind >= 0 || offset != target) return;
    foundStart = sourcePos;
    foundLength = offset + value.length - sourcePos;
    foundKind = 2;
}

// ---------------------------------------------------------------------------
// Index

TableEditor::~TableEditor() {
    Clear();
}

void TableEditor::Clear() {
    for (int32_t i = 0; i < entries.count; ++i) {
        if (entries[i].owned != 0) delete nodes[i];
    }
    entries.clear();
    nodes.clear();
    shifts.clear();
}

int32_t TableEditor::AddEntry(TableNode* node, int32_t parent, uint8_t owned) {
    const int32_t index = entries.Grow(1);
    if (index < 0) return -1;
    new (&entries[index]) TableEditorEntry();
    if (nodes.Add(node) < 0) {
        entries.count -= 1;
        return -1;
    }
    entries[index].parent = parent;
    entries[index].owned = owned;
    return index;
}

void TableEditor::IndexChildren(int32_t entry) {
    TableNode* node = nodes[entry];
    for (int i = 0; i < node->Count(); ++i) {
        // The names and the children stay in step: a name found leads to
        // its child.
        if (entries[entry].names.Add(node->NameAt(i)) < 0) return;
        const int32_t child = AddEntry(&node->ChildAt(i), entry, 0);
        TableEditorEntry& parent = entries[entry];
        if (child < 0 || parent.children.Add(child) < 0) {
            parent.names.RemoveAt(parent.names.count - 1);
            if (child >= 0) {
                entries.count -= 1;
                nodes.count -= 1;
            }
            return;
        }
        IndexChildren(child);
    }
}

void TableEditor::Build(DataTable* edited) {
    // An index built before (of this table or another) goes: the root is
    // entry 0, and the edits noted belong to the text they were made in.
    Clear();
    table = edited;
    if (table == nullptr) return;
    if (AddEntry(&table->root, -1, 0) == 0) IndexChildren(0);
}

int32_t TableEditor::IndexOf(const TableNode* node) const {
    if (node == nullptr) return -1;
    for (int32_t i = 0; i < nodes.count; ++i) {
        if (nodes[i] == node) return i;
    }
    return -1;
}

int32_t TableEditor::LookupChild(int32_t entry, TextRef name) const {
    if (entry < 0 || entry >= entries.count) return -1;
    const TableEditorEntry& record = entries[entry];
    const int found = record.names.Find(name);
    return found < 0 ? -1 : record.children[found];
}

int32_t TableEditor::ColumnPosition(int32_t column, int32_t entry) const {
    if (entry < 0 || entry >= entries.count || column < 0) return -1;
    if (column == 0) return nodes[entry]->sourceOffset;
    const TableEditorEntry& record = entries[entry];
    if (column - 1 >= record.children.count) return -1;
    return nodes[record.children[column - 1]]->sourceOffset;
}

int32_t TableEditor::AddNode(int32_t parent, TextRef name, int32_t column) {
    if (table == nullptr || parent < 0 || parent >= entries.count) return -1;
    auto* node = new (std::nothrow) TableNode();
    if (node == nullptr) return -1;
    node->owner = table;
    const int32_t index = AddEntry(node, parent, 1);
    if (index < 0) {
        delete node;
        return -1;
    }
    TableEditorEntry& record = entries[parent];
    if (column < 0 || column > record.children.count) column = record.children.count;
    if (record.children.Add(index) < 0) return index;
    if (record.names.Add(String::FromRef(name)) < 0) {
        record.children.count -= 1;
        return index;
    }
    MoveLastTo(record.children, column);
    MoveLastTo(record.names, column);
    return index;
}

// ---------------------------------------------------------------------------
// Text edits

void TableEditor::RecordShift(int32_t position, int32_t delta) {
    bool merged = false;
    for (TextShift& shift : shifts) {
        if (shift.position == position) {
            shift.delta += delta;
            merged = true;
            break;
        }
    }
    if (!merged) shifts.Add(TextShift{position, delta});
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int32_t i = 0; i + 1 < shifts.count; ++i) {
            if (shifts[i + 1].position < shifts[i].position) {
                const TextShift first = shifts[i];
                shifts[i] = shifts[i + 1];
                shifts[i + 1] = first;
                swapped = true;
            }
        }
    }
    for (TextShift& shift : shifts) {
        if (shift.position > position) shift.position += delta;
    }
    for (TableNode* node : nodes) {
        if (node != nullptr && node->sourceOffset != -1 && node->sourceOffset > position) {
            node->sourceOffset += delta;
        }
    }
}

int32_t TableEditor::ShiftAt(int32_t position) const {
    for (const TextShift& shift : shifts) {
        if (shift.position == position) return shift.delta;
    }
    return 0;
}

void TableEditor::InsertText(int32_t position, TextRef text) {
    if (text.length <= 0) return;
    table->sourceText.Insert(position, text);
    table->SetSourceText(table->sourceText);
    RecordShift(position, text.length);
}

void TableEditor::EraseText(int32_t position, int32_t length) {
    if (length <= 0) return;
    table->sourceText.Erase(position, length);
    table->SetSourceText(table->sourceText);
    RecordShift(position, -length);
}

int32_t TableEditor::LineEnd(int32_t position) const {
    // The first line break as the reader takes it: a CR LF, or a block
    // comment that holds a line feed (a CR LF inside such a comment ends
    // no line).
    HeadTable::Parser0 parser(table->sourceText);
    parser.position = position < 0 ? 0 : position;
    for (;;) {
        const TokenAt token = ReadToken(parser, false);
        if (token.kind == kTokenLineBreak) return token.start;
        if (token.kind == kTokenEnd) break;
    }
    if (!parser.failed) return TextLength();
    // Text the reader stops at: the first CR LF.
    const char* text = Text();
    const int32_t length = TextLength();
    int32_t p = position < 0 ? 0 : position;
    while (p < length && !(text[p] == '\r' && p + 1 < length && text[p + 1] == '\n')) ++p;
    return p < length ? p : length;
}

int32_t TableEditor::LineStart(int32_t position) const {
    const char* text = Text();
    int32_t p = position > TextLength() ? TextLength() : position;
    while (p > 0 && text[p - 1] != '\n') --p;
    return p < 0 ? 0 : p;
}

// ---------------------------------------------------------------------------
// New entries

int32_t TableEditor::AddSection(TextRef name, int32_t index) {
    const int32_t entry = AddNode(0, name, index);
    if (entry < 0) return -1;
    TableEditorEntry& root = entries[0];
    int32_t column = 0;
    while (column < root.children.count && root.children[column] != entry) ++column;
    String header("[", 1);
    header.Append(NameText(name));
    header.AppendChar(']');
    // Values and rows of the root itself come before its first section: a
    // header written above one of them would take it into the new section.
    // Such a section goes below them, before the first section (or at the
    // end), in the text and in the index alike.
    int32_t firstSection = -1;
    bool valueAfter = false;
    for (int32_t i = 0; i < root.children.count; ++i) {
        const TableNode* child = nodes[root.children[i]];
        if (i == column || child == nullptr || child->sourceOffset < 0) continue;
        if (IsSectionOffset(child->sourceOffset)) {
            if (firstSection < 0) firstSection = i;
        } else if (i > column) {
            valueAfter = true;
        }
    }
    if (valueAfter) {
        String text;
        int32_t position = TextLength();
        if (firstSection >= 0) {
            position = LineStart(nodes[root.children[firstSection]]->sourceOffset);
        } else if (position > 0 && Text()[position - 1] != '\n') {
            text.AppendText(TextRef(kLineBreak));
        }
        const int32_t nameAt = position + text.Length() + 1;
        text.Append(header);
        text.AppendText(TextRef(kLineBreak));
        if (firstSection >= 0) text.AppendText(TextRef(kLineBreak));
        InsertText(position, text.View());
        nodes[entry]->sourceOffset = nameAt;
        const String moved = root.names[column];
        RemoveItem(root.children, column);
        root.names.RemoveAt(column);
        const int32_t at = firstSection >= 0 ? firstSection - 1 : root.children.count;
        if (root.children.Add(entry) < 0) return entry;
        if (root.names.Add(moved) < 0) {
            root.children.count -= 1;
            return entry;
        }
        MoveLastTo(root.children, at);
        MoveLastTo(root.names, at);
        return entry;
    }
    if (column == 0) {
        String text = header;
        text.AppendText(TextRef(kLineBreak));
        text.AppendText(TextRef(kLineBreak));
        InsertText(0, text.View());
        nodes[entry]->sourceOffset = 1;
        return entry;
    }
    const TextSpan previous = TrimSpan(*table, SectionSpan(root.children[column - 1]));
    String text;
    if (previous.end >= TextLength()) text.AppendText(TextRef(kLineBreak));
    text.AppendText(TextRef(kLineBreak));
    const int32_t nameAt = previous.end + text.Length() + 1;
    text.Append(header);
    text.AppendText(TextRef(kLineBreak));
    InsertText(previous.end, text.View());
    nodes[entry]->sourceOffset = nameAt;
    return entry;
}

int32_t TableEditor::StatementColumn(int32_t entry, int32_t column) const {
    if (entry < 0 || entry >= entries.count) return -1;
    const TableEditorEntry& record = entries[entry];
    const int32_t count = record.children.count;
    if (column < 0 || column > count) column = count;
    // The root's own values and rows stand before its first section: one
    // written after a section's line would be that section's.
    if (entry == 0) {
        for (int32_t i = 0; i < column; ++i) {
            const TableNode* child = nodes[record.children[i]];
            if (child != nullptr && IsSectionOffset(child->sourceOffset)) return i;
        }
    }
    return column;
}

int32_t TableEditor::StatementPosition(int32_t entry, int32_t column) const {
    // The root's own first line is the text's first: before it.
    if (entry == 0 && column == 0) return 0;
    const int32_t at = ColumnPosition(column, entry);
    return at < 0 ? -1 : LineEnd(at);
}

int32_t TableEditor::AddNamedValue(int32_t entry, TextRef name, int32_t column) {
    column = StatementColumn(entry, column);
    const int32_t position = StatementPosition(entry, column);
    if (position < 0) return -1;
    const int32_t index = AddNode(entry, name, column);
    if (index < 0) return -1;
    // A statement goes on a line of its own: after the line break that
    // ends the line before, or, at the start of the text, before one.
    const bool first = position == 0;
    String text(kLineBreak, first ? 0 : kLineBreakLength);
    int32_t valueAt = position + text.Length();
    if (name.length > 0) {
        text.AppendText(TextRef(kIndent));
        text.Append(NameText(name));
        text.AppendText(TextRef(" = "));
        valueAt = position + text.Length();
        text.AppendText(TextRef(kNewValue));
    }
    if (first) text.AppendText(TextRef(kLineBreak));
    InsertText(position, text.View());
    // A line of its own in front of the first: a row there began at 0.
    if (first) MoveNodesAt(0, text.Length(), -1);
    // The node holds what its text says.
    if (name.length > 0) nodes[index]->value.SetNumber(0.0f);
    nodes[index]->sourceOffset = valueAt;
    return index;
}

int32_t TableEditor::AddRow(int32_t entry, TextRef name, int32_t column) {
    column = StatementColumn(entry, column);
    const int32_t position = StatementPosition(entry, column);
    if (position < 0) return -1;
    const int32_t index = AddNode(entry, name, column);
    if (index < 0) return -1;
    const bool first = position == 0;
    String text(kLineBreak, first ? 0 : kLineBreakLength);
    const int32_t rowAt = position + text.Length();
    if (name.length > 0) {
        text.AppendText(TextRef(kIndent));
        text.Append(NameText(name));
        text.AppendChar(':');
    }
    if (first) text.AppendText(TextRef(kLineBreak));
    InsertText(position, text.View());
    // A line of its own in front of the first: a row there began at 0.
    if (first) MoveNodesAt(0, text.Length(), -1);
    nodes[index]->sourceOffset = rowAt;
    return index;
}

int32_t TableEditor::CellInsertPosition(int32_t row, int32_t column) const {
    const int32_t at = ColumnPosition(column, row);
    if (at < 0) return -1;
    HeadTable::Parser0 parser(table->sourceText);
    parser.position = at;
    const TokenAt first = ReadToken(parser, false);
    if (column > 0) return first.kind == kTokenEnd ? TextLength() : first.start + first.length;
    // Column 0: after the row's "name:", or at the row's start (before its
    // first token) when it has no name.
    if (first.kind == kTokenValue) {
        const TokenAt second = ReadToken(parser, false);
        if (second.kind == kTokenColon) return second.start + second.length;
    }
    return at;
}

void TableEditor::InsertCell(int32_t row, int32_t position, TextRef text) {
    String inserted = String::FromRef(text);
    HeadTable::Parser0 parser(table->sourceText);
    parser.position = position;
    const TokenAt next = ReadToken(parser, true);
    if (next.kind != kTokenEnd && next.kind != kTokenLineBreak) {
        for (int32_t gap = next.start - position; gap < kCellGap; ++gap) inserted.AppendChar(' ');
    }
    InsertText(position, inserted.View());
    // In front of the first token of a row without a name, which begins
    // the row's line when it is not indented: the cell there goes behind
    // the new text, while the row keeps its line start.
    if (position == nodes[row]->sourceOffset) MoveNodesAt(position, inserted.Length(), row);
}

void TableEditor::MoveNodesAt(int32_t position, int32_t delta, int32_t parent) {
    if (parent >= 0) {
        for (const int32_t child : entries[parent].children) {
            TableNode* node = nodes[child];
            if (node != nullptr && node->sourceOffset == position) node->sourceOffset += delta;
        }
        return;
    }
    for (TableNode* node : nodes) {
        if (node != nullptr && node->sourceOffset == position) node->sourceOffset += delta;
    }
}

int32_t TableEditor::AddCell(int32_t row, TextRef name, int32_t column) {
    const int32_t position = CellInsertPosition(row, column);
    if (position < 0) return -1;
    const int32_t index = AddNode(row, name, column);
    if (index < 0) return -1;
    String text(kIndent, kIndentLength);
    if (name.length > 0) {
        text.Append(NameText(name));
        text.AppendChar('=');
    }
    const int32_t valueAt = position + text.Length();
    text.AppendText(TextRef(kNewValue));
    InsertCell(row, position, text.View());
    nodes[index]->value.SetNumber(0.0f);
    nodes[index]->sourceOffset = valueAt;
    return index;
}

void TableEditor::InsertCellText(int32_t row, TextRef text, int32_t column) {
    const int32_t position = CellInsertPosition(row, column);
    if (position >= 0) InsertCell(row, position, text);
}

// ---------------------------------------------------------------------------
// Value rewrite

void TableEditor::SetValueText(TableNode* node) {
    if (table == nullptr || node == nullptr || node->sourceOffset < 0) return;
    const int32_t offset = node->sourceOffset;
    if (offset > TextLength()) return;
    HeadTable::Parser0 parser(table->sourceText);
    parser.position = offset;
    const TokenAt token = ReadToken(parser, false);
    const int32_t old = token.kind == kTokenValue && token.start == offset ? token.length : 0;
    String text = node->ValueText();
    // A value the line form has no text for (a number or a vector component
    // that is not finite, a type it cannot write) leaves the text as it is:
    // blanks in its place would end the reading of the table there, and a
    // component without digits would end its vector.
    if (text.IsEmpty() || !HasFiniteNumbers(node->value)) {
        LogLine(kLogError, kMessageValueWithoutText);
        return;
    }
    // A string, vector or formula may touch a word before or after it; a
    // word written in its place would run into that word, so a blank keeps
    // them apart.
    const bool word = text[0] != '"' && text[0] != '(' && text[0] != '{';
    const bool wasWord = old > 0 && IsTableWordByte(Text()[offset]);
    const bool blankBefore = word && !wasWord && offset > 0 && IsTableWordByte(Text()[offset - 1]);
    const int32_t length = text.Length();
    int32_t replaced = old;
    if (length < old) {
        // Shrink back by at most what earlier rewrites here grew; otherwise
        // keep the width so the columns after it stay in place. Text erased
        // here (a negative delta, the value moved up to it) grew nothing.
        const int32_t noted = ShiftAt(offset);
        const int32_t grown = noted > 0 ? noted : 0;
        const int32_t shrink = old - length < grown ? old - length : grown;
        for (int32_t width = old - shrink; text.Length() < width;) text.AppendChar(' ');
    } else if (length > old) {
        // Take blanks after the old token, leaving at least one.
        const char* bytes = Text();
        int32_t blanks = 0;
        while (offset + old + blanks < TextLength() && IsBlankByte(bytes[offset + old + blanks])) {
            ++blanks;
        }
        if (blanks > 1) {
            const int32_t taken = blanks - 1 < length - old ? blanks - 1 : length - old;
            replaced += taken;
        }
    }
    const int32_t next = offset + replaced;
    if (word && text[text.Length() - 1] != ' ' && next < TextLength()) {
        const char* bytes = Text();
        if (IsTableWordByte(bytes[next]) && !StartsTableComment(bytes, next, TextLength())) {
            text.AppendChar(' ');
        }
    }
    if (blankBefore) text.Insert(0, TextRef(" ", 1));
    table->sourceText.Replace(offset, replaced, text.View());
    table->SetSourceText(table->sourceText);
    if (text.Length() != replaced) RecordShift(offset, text.Length() - replaced);
    if (blankBefore) node->sourceOffset = offset + 1;
}

// ---------------------------------------------------------------------------
// Spans

TextSpan TableEditor::SectionSpan(int32_t entry) const {
    if (table == nullptr || entry < 0 || entry >= entries.count || nodes[entry] == nullptr ||
        nodes[entry]->sourceOffset < 0) {
        return TextSpan{0, 0};
    }
    const int32_t start = LineStart(nodes[entry]->sourceOffset);
    const TableEditorEntry& record = entries[entry];
    int32_t scan = nodes[entry]->sourceOffset;
    if (record.children.count > 0) {
        const TableNode* last = nodes[record.children[record.children.count - 1]];
        if (last != nullptr && last->sourceOffset > scan) scan = last->sourceOffset;
    }
    HeadTable::Parser0 parser(table->sourceText);
    parser.position = scan;
    int32_t end = scan;
    for (;;) {
        const TokenAt token = ReadToken(parser, true);
        if (token.kind == kTokenEnd || token.kind == kTokenOpenBracket) break;
        end = token.start + token.length;
    }
    return TextSpan{start, end};
}

TextSpan TableEditor::EntryLineSpan(int32_t index) const {
    const TextSpan none{0, 0};
    if (table == nullptr || index <= 0 || index >= entries.count || nodes[index] == nullptr) {
        return none;
    }
    const int32_t offset = nodes[index]->sourceOffset;
    const int32_t parent = entries[index].parent;
    if (offset < 0 || parent < 0) return none;
    const TableEditorEntry& siblings = entries[parent];
    int32_t at = 0;
    while (at < siblings.children.count && siblings.children[at] != index) ++at;
    int32_t scan =
        at > 0 ? nodes[siblings.children[at - 1]]->sourceOffset : nodes[parent]->sourceOffset;
    if (scan < 0 || scan > offset) scan = 0;

    HeadTable::Parser0 parser(table->sourceText);
    parser.position = scan;
    int32_t lastBreak = -1;
    bool section = false;
    for (;;) {
        // Comments skipped: one that holds a line feed is a line break.
        const TokenAt token = ReadToken(parser, false);
        if (token.kind == kTokenEnd || token.start + token.length > offset) break;
        if (token.kind == kTokenLineBreak) {
            // A CR LF goes with the line; a comment that breaks the line
            // stays.
            lastBreak = Text()[token.start] == '\r' ? token.start : token.start + token.length;
        }
        section = token.kind == kTokenOpenBracket && token.start + token.length == offset;
    }
    // A section goes with everything under it: its rows left behind would
    // join the section before it.
    const int32_t end =
        section && parent == 0 ? TrimSpan(*table, SectionSpan(index)).end : LineEnd(offset);
    if (lastBreak >= 0) {
        // A line that a comment ends keeps the line break before it: the
        // comment takes the line's place, and the line before, which may
        // end in a "//" comment, stays apart from it.
        const bool pairBefore = lastBreak + 1 < TextLength() && Text()[lastBreak] == '\r' &&
                                Text()[lastBreak + 1] == '\n';
        const bool commentAfter = !section && end < TextLength() && Text()[end] == '/';
        if (pairBefore && commentAfter) lastBreak += kLineBreakLength;
        return TextSpan{lastBreak, end};
    }
    // The first line of the text has no line break before it: it goes
    // with the one after it. (A cell shares its row's line: none.)
    if (scan == 0 && (section || parent == 0)) {
        const int32_t after = LineEnd(end);
        const bool pair =
            after + 1 < TextLength() && Text()[after] == '\r' && Text()[after + 1] == '\n';
        return TextSpan{0, pair ? after + kLineBreakLength : after};
    }
    return none;
}

TextSpan TrimSpan(const DataTable& table, TextSpan span) {
    HeadTable::Parser0 parser(table.sourceText);
    parser.position = span.start;
    TextSpan trimmed{span.end, span.start};
    bool first = true;
    for (;;) {
        const TokenAt token = ReadToken(parser, true);
        if (token.kind == kTokenEnd || token.start + token.length > span.end) break;
        if (token.kind == kTokenLineBreak) continue;
        if (first) trimmed.start = token.start;
        first = false;
        trimmed.end = token.start + token.length;
    }
    if (first) return TextSpan{span.start, span.start};
    return trimmed;
}

// ---------------------------------------------------------------------------
// Deletion

void TableEditor::ClearEntry(int32_t index) {
    TableEditorEntry& record = entries[index];
    for (int32_t i = 0; i < record.children.count; ++i) ClearEntry(record.children[i]);
    if (record.owned != 0) {
        delete nodes[index];
    } else if (nodes[index] != nullptr) {
        nodes[index]->sourceOffset = -1;
    }
    nodes[index] = nullptr;
    record.owned = 0;
    record.names.clear();
    record.children.clear();
    record.parent = -1;
}

void TableEditor::RemoveEntry(int32_t index) {
    const int32_t parent = entries[index].parent;
    if (parent >= 0) {
        TableEditorEntry& siblings = entries[parent];
        for (int32_t at = 0; at < siblings.children.count; ++at) {
            if (siblings.children[at] != index) continue;
            RemoveItem(siblings.children, at);
            siblings.names.RemoveAt(at);
            break;
        }
    }
    ClearEntry(index);
}

void TableEditor::DeleteEntry(int32_t index) {
    if (table == nullptr || index <= 0 || index >= entries.count || nodes[index] == nullptr) return;
    const TextSpan span = EntryLineSpan(index);
    if (span.Length() > 0) EraseText(span.start, span.Length());
    RemoveEntry(index);
}

void TableEditor::DeleteValue(int32_t index) {
    if (table == nullptr || index <= 0 || index >= entries.count || nodes[index] == nullptr) return;
    const int32_t offset = nodes[index]->sourceOffset;
    if (offset < 0) return;
    SearchParser2 search(table->sourceText, offset);
    TableNode scratch;
    search.root = &scratch;
    while (search.foundKind < 0 && search.ParseLine()) {
    }
    if (search.foundKind > 0) EraseText(search.foundStart, search.foundLength);
    RemoveEntry(index);
}

// ---------------------------------------------------------------------------

String ApplyReplacements(TextRef text, baseArray<TextReplacement>& replacements) {
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int32_t i = 0; i + 1 < replacements.count; ++i) {
            if (replacements[i + 1].position < replacements[i].position) {
                const TextReplacement first = replacements[i];
                replacements[i] = replacements[i + 1];
                replacements[i + 1] = first;
                swapped = true;
            }
        }
    }
    // Overlapping or out-of-range replacements would copy backwards or
    // past the text: they are passed over.
    const auto accepted = [&](const TextReplacement& r, int32_t from) {
        return r.position >= from && r.replacedLength >= 0 && r.newLength >= 0 &&
               r.position <= text.length - r.replacedLength;
    };
    int64_t length = text.length;
    int32_t from = 0;
    for (const TextReplacement& r : replacements) {
        if (!accepted(r, from)) continue;
        length += r.newLength - r.replacedLength;
        from = r.position + r.replacedLength;
    }
    String out;
    // A result past the longest text a String holds cannot be made: it is
    // empty, as when memory runs out.
    if (length > INT32_MAX) return out;
    char* bytes = length > 0 ? out.Allocate(static_cast<int32_t>(length), 0) : nullptr;
    if (bytes == nullptr) return out;
    from = 0;
    int64_t to = 0;
    for (const TextReplacement& r : replacements) {
        if (!accepted(r, from)) continue;
        std::memcpy(bytes + to, text.data + from, size_t(r.position - from));
        to += r.position - from;
        if (r.newLength > 0 && r.newBytes != nullptr) {
            std::memcpy(bytes + to, r.newBytes, size_t(r.newLength));
        }
        to += r.newLength;
        from = r.position + r.replacedLength;
    }
    std::memcpy(bytes + to, text.data + from, size_t(text.length - from));
    return out;
}

}  // namespace script
