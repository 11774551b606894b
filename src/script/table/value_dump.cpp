/*
 * Rebuilds script values from a text dump: a module header line is followed by its indented
 * globals, and values nest below them by deeper lines or by braces. The reader descends
 * recursively over one cursor, made of the scanner's position and line plus lineStart_, and
 * un-reads a token by putting these three back. Values sit in one owning list and are linked by
 * plain pointers, so an id can be shared or lead back to itself. After reading, the globals can
 * become live script nodes, or a value can be written out as a table tree, limited in depth and
 * size.
 */
#include "script/table/value_dump.h"

#include <cstring>
#include <limits>
#include <new>

#include "runtime/base/hex_text.h"
#include "runtime/base/text_convert.h"
#include "runtime/files/path.h"
#include "script/table/table_node.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// Kinds of the dump's value tokens by their form (ValueDump::ReadToken);
// every other token keeps the scanner's kind.
enum DumpTokenKind : int32_t {
    kDumpString = kTokenId + 1,  // without its quotes
    kDumpHex,                    // "0x" and hex digits, without the "0x"
    kDumpWord,
};

// The lines of a dump: blanks are spaces and tabs alone, and every other
// byte goes on a word up to a line break (a CR alone is a word byte); "--"
// that begins a token is a comment to the next CR.
constexpr TokenSyntax kDumpLineSyntax = [] {
    TokenSyntax s;
    // Each entry starts as a word byte and the calls below carve out the exceptions, so a byte
    // they do not name stays part of a word.
    for (uint8_t& flags : s.flags) flags = kByteWord;
    s.SetLead(" \t", kLeadBlank);
    s.SetFlags(" \t", 0, kByteWord);
    s.SetFlags("\r", kByteSequence | kByteBreaksWord | kByteEndsComment);
    s.SetFlags("-", kByteSequence);
    return s;
}();

// The values of a dump: "=", ":" and the punctuation ",[]{}()" are tokens,
// and all but "=" end a word; "..." and "<0>" are tokens where a token
// begins; a string runs over line breaks to the next double quote; "#"
// begins an id. No comments.
constexpr TokenSyntax kDumpValueSyntax = [] {
    TokenSyntax s = kDumpLineSyntax;
    // A minus sign loses its special role here, so "-5" and "-inf" come through as plain words for
    // ReadNumber.
    s.SetFlags("-", 0, kByteSequence);
    s.SetFlags(".<", kByteSequence);
    s.SetPunct('=', kTokenEquals);
    s.SetPunct(':', kTokenColon);
    s.SetPunct(',', kTokenComma);
    s.SetPunct('[', kTokenOpenBracket);
    s.SetPunct(']', kTokenCloseBracket);
    s.SetPunct('{', kTokenOpenBrace);
    s.SetPunct('}', kTokenCloseBrace);
    s.SetPunct('(', kTokenOpenParen);
    s.SetPunct(')', kTokenCloseParen);
    s.SetFlags(":,[]{}()", 0, kByteWord);
    s.SetLead("\"", kLeadString);
    s.SetLead("#", kLeadId);
    s.stringsSpanLines = true;
    return s;
}();

constexpr char kModuleExtension[] = ".script";
constexpr char kWordTable[] = "table";
constexpr char kWordArray[] = "array";
constexpr char kWordProgram[] = "program";
constexpr char kWordWideString[] = "wstr";
// Tokens of a program's reference after the word: "[", module, "]", ".name".
constexpr int32_t kProgramReferenceTokens = 4;
// Nesting deeper than this is not read: a hostile text could otherwise
// exhaust the stack.
constexpr int32_t kDumpMaxDepth = 256;

// Takes the blanks from the line syntax, so trimming by hand and scanning agree on what a blank
// is.
bool IsBlank(char c) {
    return kDumpLineSyntax.lead[uint8_t(c)] == kLeadBlank;
}

bool Is(TextRef text, const char* word) {
    const auto n = static_cast<int32_t>(std::strlen(word));
    return text.length == n && std::memcmp(text.data, word, static_cast<size_t>(n)) == 0;
}

// A number as the dump writes it: FormatFloat's digits, or the words it
// writes for the values past the float range.
bool ReadNumber(TextRef word, float* number) {
    if (ParseFloat(word, number)) return true;
    if (Is(word, "inf") || Is(word, "-inf")) {
        *number = word[0] == '-' ? -std::numeric_limits<float>::infinity()
                                 : std::numeric_limits<float>::infinity();
        return true;
    }
    if (Is(word, "nan")) {
        *number = std::numeric_limits<float>::quiet_NaN();
        return true;
    }
    return false;
}

// The components of a vector's "(a, b, c)" between its parentheses; they
// end at the first that is no number.
void ReadVector(ScriptValue& vector, TextRef inner) {
    baseArray<float> floats;
    // The bound is inclusive so that an empty last component is still looked at. For "1, 2" of
    // length 4 the components start at 0 and 2; then at becomes 5 and the loop ends. "1, x, 3"
    // yields the single component 1.
    for (int32_t at = 0; at <= inner.length;) {
        int32_t end = at;
        while (end < inner.length && inner[end] != ',') ++end;
        int32_t first = at;
        int32_t last = end;
        while (first < last && IsBlank(inner[first])) ++first;
        while (last > first && IsBlank(inner[last - 1])) --last;
        float number = 0.0f;
        if (!ReadNumber(TextRef(inner.data + first, last - first), &number) ||
            floats.Add(number) < 0) {
            break;
        }
        at = end + 1;
    }
    vector.Clear();
    vector.type = kScriptVector;
    if (floats.count > 0) vector.SetVector(floats.count, floats.data);
}

bool IsContainer(int32_t type) {
    return type == kScriptTable || type == kScriptArray || type == kScriptProgram;
}

// Copies a value without its children. A value of a kind the reader does not know becomes a string
// holding the text that showed it.
void TakeValue(TableNode& node, const DumpValue& value) {
    node.value.Clear();
    if (value.type == kDumpOther) {
        node.value.SetString(value.restText.View());
        return;
    }
    // A container without children is an empty table: a table-typed value
    // without its tree would be followed as a pointer.
    if (IsContainer(value.type)) return;
    node.value.type = value.type;
    node.value.number = value.number;
    node.value.text = value.text;
}

}  // namespace

// ---------------------------------------------------------------------------
// DumpValue

void DumpValue::Materialize(ScriptNodeList& context) {
    // Makes this value's node anew, then links the nodes below it. A child is queued just when it
    // has no live node yet, so a shared child is filled once and a cycle ends. When memory runs
    // out the lists stay as far as they were filled.
    MakeNode(context);
    // Element lists are filled from a work list, not by recursion: values
    // shared by id can chain further than any stack reaches.
    baseArray<DumpValue*> pending;
    if (pending.Add(this) < 0) return;
    while (pending.count > 0) {
        DumpValue* value = pending[--pending.count];
        ScriptValueNode* node = value->liveNode;
        // Tables are skipped because MakeNode has already built their whole tree; programs pass,
        // since they are made as arrays.
        if (node == nullptr || node->type != kScriptArray) continue;
        for (int i = 0; i < value->children.count; ++i) {
            DumpValue* child = value->children[i];
            if (child->liveNode == nullptr) {
                child->MakeNode(context);
                if (pending.Add(child) < 0) return;
            }
            const int slot = node->elements.AddSlot();
            if (slot < 0) return;
            node->elements[slot].name = value->names[i];
            node->elements[slot].node = child->liveNode;
            // Each slot holds its own reference besides the one held by the DumpValue. A value
            // that stands in two arrays has a count of 3, and 2 once the dump lets go of it.
            if (child->liveNode != nullptr) ++child->liveNode->referenceCount;
        }
    }
}

// Makes the node without array elements, which Materialize links afterwards. The first reference
// belongs to liveNode and is given back here on a remake or in the ValueDump destructor. If no
// node can be made, liveNode stays null.
void DumpValue::MakeNode(ScriptNodeList& context) {
    if (liveNode != nullptr) {
        liveNode->Release();
        liveNode = nullptr;
    }
    ScriptValueNode* node = context.NewNode();
    if (node == nullptr) return;
    node->referenceCount = 1;
    liveNode = node;
    switch (type) {
        case kDumpOther:
            node->type = kScriptString;
            node->text = restText;
            return;
        case kScriptTable: {
            auto* table = new (std::nothrow) DataTable();
            if (table == nullptr) return;
            int32_t budget = kDumpTableNodeLimit;
            // Marks this value as being written, so a descendant that refers back to it ends as an
            // empty table instead of recursing.
            visiting = true;
            for (int i = 0; i < children.count && --budget >= 0; ++i) {
                // The root counts as depth 0, so its children are written at depth 1, just as
                // ToTableNode would do it.
                TableNode* child = table->root.AppendChild(names[i]);
                if (child != nullptr) children[i]->ToTableNodeDepth(*child, 1, &budget);
            }
            visiting = false;
            table->root.SetOwner(table);
            table->useCount = 1;
            node->type = kScriptTable;
            // The node points at the root inside the DataTable, not at the DataTable itself;
            // SetOwner gives the root its way back to the table.
            node->object = &table->root;
            return;
        }
        case kScriptProgram:
        case kScriptArray:
            node->type = kScriptArray;
            return;
        default:
            node->type = type;
            node->number = number;
            node->text = text;
            return;
    }
}

void DumpValue::ToTableNode(TableNode& node) const {
    int32_t budget = kDumpTableNodeLimit;
    ToTableNodeDepth(node, 0, &budget);
}

// The budget is shared by the whole tree through the pointer, and a node is charged for before it
// is appended. With a budget of 2 and three children, two are appended as it falls to 1 and 0; the
// third takes it to -1 and ends the loop. A child reached at 0 is written without its own
// children.
void DumpValue::ToTableNodeDepth(TableNode& node, int32_t depth, int32_t* budget) const {
    // Shared values are written out at every place that holds them: a value
    // that contains itself ends as an empty table where it recurs, and
    // values shared many times over stop at the node budget.
    if (children.count == 0 || depth >= kTableMaxDepth || visiting || *budget <= 0) {
        TakeValue(node, *this);
        return;
    }
    node.value.Clear();
    visiting = true;
    for (int i = 0; i < children.count && --*budget >= 0; ++i) {
        TableNode* child = node.AppendChild(names[i]);
        if (child != nullptr) children[i]->ToTableNodeDepth(*child, depth + 1, budget);
    }
    // Cleared on the way out, so the mark covers ancestors alone: a sibling that shares this value
    // writes it out again in full.
    visiting = false;
}

// ---------------------------------------------------------------------------
// ValueDump

ValueDump::ValueDump(const String& text) : source_(text), scanner_(source_.View()) {}

// values_ is the one owner. Children, modules and the id table point into it, so a shared value is
// deleted once. Live nodes that others still reference outlive the dump.
ValueDump::~ValueDump() {
    for (DumpValue* value : values_) {
        if (value->liveNode != nullptr) value->liveNode->Release();
        value->liveNode = nullptr;
    }
    for (DumpValue* value : values_) delete value;
    for (DumpModule* module : modules_) delete module;
}

// The value is entered in values_ before it is handed out, so a caller that then fails to link it
// need not free it.
DumpValue* ValueDump::NewValue() {
    auto* value = new (std::nothrow) DumpValue();
    if (value == nullptr) return nullptr;
    if (values_.Add(value) < 0) {
        delete value;
        return nullptr;
    }
    return value;
}

DumpModule* ValueDump::FindModule(TextRef path) {
    const int index = paths_.Find(path);
    return index < 0 ? nullptr : modules_[index];
}

DumpValue* ValueDump::FindId(int32_t id) const {
    const auto found = idIndex_.find(id);
    return found == idIndex_.end() ? nullptr : idValues_[found->second];
}

// A path met again returns the module it already has, with its first flags, and further globals
// are added to that one.
DumpModule* ValueDump::ModuleFor(TextRef path, int32_t flags) {
    if (DumpModule* module = FindModule(path)) return module;
    auto* module = new (std::nothrow) DumpModule();
    if (module == nullptr) return nullptr;
    module->flags = flags;
    // The paths and the modules stay in step: FindModule takes one index
    // for both.
    if (paths_.Add(String::FromRef(path)) < 0 || modules_.Add(module) < 0) {
        // Paths are added first, so they are the longer list just when adding the module failed;
        // the path is then taken back.
        if (paths_.count > modules_.count) paths_.RemoveAt(paths_.count - 1);
        delete module;
        return nullptr;
    }
    paths_.UpdateHashes();
    return module;
}

// One level is two bytes of blanks, rounded down: 4 blanks give level 2 and so do 5. A tab counts
// as one byte.
int32_t ValueDump::Indentation(const Token& token) const {
    return (token.textStart - lineStart_) / 2;
}

// Scans one token into a local entry, leaving the parser's own stack unused. The state before the
// scan is saved in the token for Unread. textStart keeps pointing at the first byte in the source,
// even where the text is then cut by a quote or "#".
ValueDump::Token ValueDump::ReadToken(const TokenSyntax& syntax) {
    Token token{kTokenEnd, scanner_.position, lineStart_, scanner_.line, TextRef()};
    TokenEntry entry{scanner_.position, scanner_.line, TextRef("", 0), 0};
    token.kind = scanner_.ScanInto(entry, syntax, false, true);
    if (token.kind == kTokenEnd) {
        token.textStart = scanner_.position;
        return token;
    }
    TextRef text = entry.token;
    token.textStart = static_cast<int32_t>(text.data - scanner_.text.data);
    if (token.kind == kTokenLineBreak) {
        lineStart_ = scanner_.position;
    } else if (token.kind == kTokenId) {
        text = TextRef(text.data + 1, text.length - 1);
    } else if (token.kind == kTokenValue && entry.type == kScriptString) {
        // A string may hold line breaks: indentation counts from the last.
        if (scanner_.line != token.line) {
            // Searches backwards for the last CR LF in the string. In a quoted a, CR, LF, b the
            // text is 6 bytes long and i stops at 2, so the line starts at offset 4, on the b.
            int32_t i = text.length - 2;
            while (i > 0 && !(text[i] == '\r' && text[i + 1] == '\n')) --i;
            lineStart_ = token.textStart + i + 2;
        }
        // Without its closing quote the string ran to the end of the text.
        const bool closed = text.length >= 2 && text[text.length - 1] == '"';
        // A lone quote is one byte long and must not count as its own closing quote: it gives an
        // empty string. A closed string of 4 bytes gives 4 - 1 - 1 = 2.
        text = TextRef(text.data + 1, text.length - 1 - (closed ? 1 : 0));
        token.kind = kDumpString;
    } else if (token.kind == kTokenValue) {
        token.kind = kDumpWord;
    }
    token.text = text;
    return token;
}

ValueDump::Token ValueDump::LineToken() {
    return ReadToken(kDumpLineSyntax);
}

ValueDump::Token ValueDump::ValueToken() {
    Token token = ReadToken(kDumpValueSyntax);
    // A value word that begins with "0x" is hex (a line's word is a word).
    if (token.kind == kDumpWord && token.text.length >= 2 && token.text[0] == '0' &&
        token.text[1] == 'x') {
        token.text = TextRef(token.text.data + 2, token.text.length - 2);
        token.kind = kDumpHex;
    }
    return token;
}

// Any earlier token will do, not just the last: everything read after it is un-read too. The bytes
// may then be scanned again under the other syntax.
void ValueDump::Unread(const Token& token) {
    scanner_.position = token.start;
    lineStart_ = token.lineStart;
    scanner_.line = token.line;
}

void ValueDump::SkipRestOfLine() {
    // At a line start there is nothing left to skip. This is the state after a nested block has
    // un-read the first token of the line behind it; without the test that line would be lost.
    if (scanner_.position == lineStart_) return;
    for (;;) {
        const Token token = LineToken();
        if (token.kind == kTokenEnd || token.kind == kTokenLineBreak) return;
    }
}

// A module header is a word without indentation that ends in the module extension, followed by a
// word of hex digits alone. Lines that do not fit are skipped, including the indented ones of a
// module that could not be made.
void ValueDump::Read() {
    while (!scanner_.AtEnd()) {
        const Token first = LineToken();
        if (first.kind == kTokenEnd) return;
        if (first.kind == kTokenLineBreak) continue;
        if (first.kind == kDumpWord && Indentation(first) == 0) {
            const Token flags = LineToken();
            bool isHex = flags.kind == kDumpWord;
            for (int32_t i = 0; isHex && i < flags.text.length; ++i) {
                isHex = IsHexDigit(flags.text[i]);
            }
            if (isHex && Path(first.text).EndsWith(TextRef(kModuleExtension))) {
                SkipRestOfLine();
                const auto bits = static_cast<int32_t>(ParseHex64(flags.text));
                if (DumpModule* module = ModuleFor(first.text, bits)) ReadGlobals(*module);
                continue;
            }
            if (flags.kind == kTokenLineBreak || flags.kind == kTokenEnd) continue;
        }
        SkipRestOfLine();
    }
}

// Takes "name = value" lines at level 1, as in "  speed = 2.5". Deeper lines that no value has
// consumed are skipped, and a line at level 0 is un-read for Read to try as a header. Once a
// program page is seen, no more globals are taken.
void ValueDump::ReadGlobals(DumpModule& module) {
    bool instances = false;
    for (;;) {
        const Token first = LineToken();
        if (first.kind == kTokenEnd) return;
        if (first.kind == kTokenLineBreak) continue;
        const int32_t indentation = Indentation(first);
        if (indentation == 0) {
            Unread(first);
            return;
        }
        // The program pages follow the globals ("[module: program] #..." lines).
        if (indentation == 1 && first.kind == kDumpWord && first.text[0] == '[') instances = true;
        if (!instances && indentation == 1 && first.kind == kDumpWord) {
            const Token equals = ValueToken();
            if (equals.kind == kTokenEquals) {
                DumpValue* value = ReadValueRef();
                if (value != nullptr && module.values.Add(value) >= 0) {
                    if (module.names.Add(String::FromRef(first.text)) < 0) {
                        // Names and values are matched by index, so a value without its name is
                        // dropped from the list; values_ still owns it.
                        module.values.count -= 1;
                    }
                    module.names.UpdateHashes();
                }
            } else {
                Unread(equals);
            }
        }
        SkipRestOfLine();
    }
}

DumpValue* ValueDump::ReadValueRef() {
    const Token token = ValueToken();
    if (token.kind == kTokenId) {
        const auto id = static_cast<int32_t>(ParseHex64(token.text));
        DumpValue* value = FindId(id);
        if (value == nullptr) {
            value = NewValue();
            if (value == nullptr) return nullptr;
            value->id = id;
            // Registered before its body is read, so a mention of the same id inside that body
            // finds this value instead of making a second one.
            const int32_t at = ids_.Add(id);
            if (at >= 0 && idValues_.Add(value) < 0) ids_.count -= 1;
            // The id is indexed just when both lists took their entry; otherwise the count above
            // was put back to at and the test fails.
            if (at >= 0 && ids_.count > at) idIndex_.emplace(id, at);
        }
        // Also done for a known id, since the body may stand at a later mention. Where "..." or
        // nothing readable follows, the value keeps what it has.
        ReadValue(value);
        return value;
    }
    Unread(token);
    DumpValue* value = NewValue();
    if (value != nullptr) ReadValue(value);
    return value;
}

void ValueDump::ReadValue(DumpValue* value) {
    // Returns without consuming anything; the loops over lines and braces move past the unread
    // text themselves.
    if (depth_ >= kDumpMaxDepth) return;
    ++depth_;
    ReadValueBody(value);
    --depth_;
}

void ValueDump::ReadValueBody(DumpValue* value) {
    const TextRef text = scanner_.text;
    const Token token = ValueToken();
    switch (token.kind) {
        case kDumpString:
            value->type = kScriptString;
            value->text = String::FromRef(token.text);
            return;
        case kDumpHex: {
            value->type = kScriptBinary;
            // Two digits make a byte and an odd last digit is left out: "0x1F2" has three digits
            // and gives one byte.
            const int32_t n = token.text.length / 2;
            value->text.Release();
            if (char* bytes = value->text.Allocate(n)) HexDecodeInto(bytes, token.text.data, n);
            return;
        }
        case kTokenOpenParen: {
            // The vector is cut out of the raw text up to the first ")", or up to the end of the
            // text if there is none, and the cursor is then set by hand.
            int32_t end = scanner_.position;
            while (end < text.length && text[end] != ')') ++end;
            ScriptValue vector;
            ReadVector(vector, TextRef(text.data + scanner_.position, end - scanner_.position));
            value->type = kScriptVector;
            value->text = vector.text;
            scanner_.position = end < text.length ? end + 1 : end;
            return;
        }
        case kTokenEllipsis:
        case kTokenEmptyValue:
            return;
        case kDumpWord:
            break;
        default:
            // Left for the caller, which needs separators such as "," and "}" to steer its own
            // loop.
            Unread(token);
            return;
    }

    const TextRef word = token.text;
    if (Is(word, kWordTable) || Is(word, kWordArray) || Is(word, kWordProgram)) {
        value->type = Is(word, kWordTable)   ? kScriptTable
                      : Is(word, kWordArray) ? kScriptArray
                                             : kScriptProgram;
        if (value->type == kScriptProgram) {
            // Extends over the tokens of the reference as far as the line holds them. For
            // "program[main.script].run" they are "[", "main.script", "]" and ".run", and restText
            // gets the whole run.
            int32_t end = token.textStart + word.length;
            for (int32_t i = 0; i < kProgramReferenceTokens; ++i) {
                const Token part = ValueToken();
                if (part.kind == kTokenEnd || part.kind == kTokenLineBreak) {
                    Unread(part);
                    break;
                }
                end = part.textStart + part.text.length;
            }
            value->restText = String(text.data + token.textStart, end - token.textStart);
        }
        const Token open = ValueToken();
        if (open.kind == kTokenOpenBracket) {
            const Token count = ValueToken();
            if (count.kind == kDumpWord && Is(count.text, "0")) {
                const Token close = ValueToken();
                // A count of 0 ends the value here, so what follows is not read as its children.
                if (close.kind == kTokenCloseBracket) return;
                Unread(close);
            }
            // Goes back to the count, which also un-reads what came after it. The number itself is
            // not used: children are counted as they are read.
            Unread(count);
            // Any other count is skipped up to its "]".
            for (;;) {
                const Token part = ValueToken();
                if (part.kind == kTokenEnd || part.kind == kTokenLineBreak) {
                    Unread(part);
                    break;
                }
                if (part.kind == kTokenCloseBracket) break;
            }
        } else {
            Unread(open);
        }
        ReadChildren(value);
        return;
    }
    if (Is(word, kWordWideString)) {
        value->type = kScriptWString;
        const Token units = ValueToken();
        if (units.kind == kDumpString) {
            // A quoted form holds one byte per unit, so "ab" fills 4 bytes. The unquoted form
            // below is hex of the raw bytes, two digits for each, so 8 digits also give 4 bytes.
            const int32_t n = units.text.length;
            value->text.Release();
            if (char* bytes = value->text.Allocate(2 * n)) {
                WidenBytes(reinterpret_cast<char16_t*>(bytes), units.text.data, n);
            }
        } else if (units.kind == kDumpWord) {
            const int32_t n = units.text.length / 2;
            value->text.Release();
            if (char* bytes = value->text.Allocate(n)) HexDecodeInto(bytes, units.text.data, n);
        } else {
            Unread(units);
        }
        return;
    }
    float number = 0.0f;
    if (ReadNumber(word, &number)) {
        value->type = kScriptNumber;
        value->number = number;
        return;
    }
    // Another kind of value, kept as the text that shows it.
    value->type = kDumpOther;
    value->classWord = String::FromRef(word);
    // Starts over at the word and runs to a comma, a closing brace or a CR LF. "widget 12, b: 3"
    // gives classWord "widget" and restText "widget 12", with the cursor left on the comma.
    int32_t end = token.textStart;
    while (end < text.length && text[end] != ',' && text[end] != '}' &&
           !(text[end] == '\r' && end + 1 < text.length && text[end + 1] == '\n')) {
        ++end;
    }
    scanner_.position = end;
    while (end > token.textStart && IsBlank(text[end - 1])) --end;
    value->restText = String(text.data + token.textStart, end - token.textStart);
}

void ValueDump::ReadChildren(DumpValue* value) {
    // The indentation of the line the value stands on: child lines lie deeper.
    int32_t p = lineStart_;
    while (p < scanner_.text.length && IsBlank(scanner_.text[p])) ++p;
    const int32_t lineIndentation = (p - lineStart_) / 2;
    const Token token = ValueToken();
    // A line break may introduce child lines. If the next line is not deeper, ReadChildLines
    // un-reads it and the value stays without children.
    if (token.kind == kTokenLineBreak) {
        ReadChildLines(value, lineIndentation);
    } else if (token.kind == kTokenOpenBrace) {
        ReadChildBraces(value);
    } else {
        Unread(token);
    }
}

// A name is a word followed by a colon. In "x: 5" the name is "x"; in "5, 6" the comma shows that
// 5 is a value, so both tokens are un-read and the name stays empty. A quoted string is not taken
// as a name.
bool ValueDump::ReadName(String* name) {
    const Token word = ValueToken();
    if (word.kind == kDumpWord) {
        const Token colon = ValueToken();
        if (colon.kind == kTokenColon) {
            *name = String::FromRef(word.text);
            return true;
        }
    }
    Unread(word);
    return false;
}

void ValueDump::AddChild(DumpValue* value, DumpValue* child, const String& name) {
    if (child == nullptr) return;
    if (value->children.Add(child) < 0) return;
    // Keeps names and children the same length, as both are read with one index.
    if (value->names.Add(name) < 0) value->children.count -= 1;
}

void ValueDump::ReadChildLines(DumpValue* value, int32_t lineIndentation) {
    int32_t blockIndentation = -1;
    for (;;) {
        const Token first = LineToken();
        if (first.kind == kTokenEnd) return;
        if (first.kind == kTokenLineBreak) continue;
        const int32_t indentation = Indentation(first);
        // The first line sets the level of the block. Below a value at level 1 whose children
        // start at level 2, a line at level 1 or 3 ends the block and goes back to the caller.
        if (blockIndentation < 0) blockIndentation = indentation;
        if (indentation != blockIndentation || indentation <= lineIndentation) {
            Unread(first);
            return;
        }
        if (first.kind == kTokenComment) continue;
        // Back to the token, past the indentation: a line that reads as
        // nothing is still passed.
        scanner_.position = first.textStart;
        String name;
        ReadName(&name);
        AddChild(value, ReadValueRef(), name);
        SkipRestOfLine();
    }
}

void ValueDump::ReadChildBraces(DumpValue* value) {
    for (;;) {
        const Token token = ValueToken();
        if (token.kind == kTokenEnd) return;
        if (token.kind == kTokenLineBreak) {
            // A cut line ends the braces; the line break is the caller's.
            Unread(token);
            return;
        }
        if (token.kind == kTokenCloseBrace) return;
        // Commas are passed over wherever they stand, so a doubled or trailing one adds no child.
        if (token.kind == kTokenComma) continue;
        Unread(token);
        // Kept to notice an item that consumed nothing, such as a stray "=", which the value
        // reader un-reads.
        const int32_t before = scanner_.position;
        String name;
        ReadName(&name);
        AddChild(value, ReadValueRef(), name);
        if (scanner_.position == before) {
            // Nothing could be read here: pass one token so the loop moves on.
            const Token skipped = ValueToken();
            if (skipped.kind == kTokenEnd || skipped.kind == kTokenLineBreak) {
                Unread(skipped);
                return;
            }
            if (skipped.kind == kTokenCloseBrace) return;
        }
    }
}

void ValueDump::Materialize(ScriptNodeList& context) {
    for (DumpModule* module : modules_) {
        for (DumpValue* value : module->values) {
            // A global may already be live as a child of an earlier one. Making it again would
            // replace the node that the other's elements point to, and the sharing would be lost.
            if (value->liveNode == nullptr) value->Materialize(context);
        }
    }
}

}  // namespace script
