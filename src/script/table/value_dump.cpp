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

namespace {

enum DumpTokenKind : int32_t {
    kDumpEnd,
    kDumpLineBreak,
    kDumpComment,
    kDumpEquals,
    kDumpColon,
    kDumpEllipsis,
    kDumpEmptyValue,
    kDumpPunctuation,
    kDumpString,
    kDumpId,
    kDumpHex,
    kDumpWord,
};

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

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsPunctuation(char c) {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '(' || c == ')';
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
    MakeNode(context);
    // Element lists are filled from a work list, not by recursion: values
    // shared by id can chain further than any stack reaches.
    baseArray<DumpValue*> pending;
    if (pending.Add(this) < 0) return;
    while (pending.count > 0) {
        DumpValue* value = pending[--pending.count];
        ScriptValueNode* node = value->liveNode;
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
            if (child->liveNode != nullptr) ++child->liveNode->referenceCount;
        }
    }
}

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
            visiting = true;
            for (int i = 0; i < children.count && --budget >= 0; ++i) {
                TableNode* child = table->root.AppendChild(names[i]);
                if (child != nullptr) children[i]->ToTableNodeDepth(*child, 1, &budget);
            }
            visiting = false;
            table->root.SetOwner(table);
            table->useCount = 1;
            node->type = kScriptTable;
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
    visiting = false;
}

// ---------------------------------------------------------------------------
// ValueDump

ValueDump::ValueDump(const String& text) : source_(text), parser_(source_.View()) {}

ValueDump::~ValueDump() {
    for (DumpValue* value : values_) {
        if (value->liveNode != nullptr) value->liveNode->Release();
        value->liveNode = nullptr;
    }
    for (DumpValue* value : values_) delete value;
    for (DumpModule* module : modules_) delete module;
}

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

DumpModule* ValueDump::ModuleFor(TextRef path, int32_t flags) {
    if (DumpModule* module = FindModule(path)) return module;
    auto* module = new (std::nothrow) DumpModule();
    if (module == nullptr) return nullptr;
    module->flags = flags;
    // The paths and the modules stay in step: FindModule takes one index
    // for both.
    if (paths_.Add(String::FromRef(path)) < 0 || modules_.Add(module) < 0) {
        if (paths_.count > modules_.count) paths_.RemoveAt(paths_.count - 1);
        delete module;
        return nullptr;
    }
    paths_.UpdateHashes();
    return module;
}

int32_t ValueDump::Indentation(const Token& token) const {
    return (token.textStart - lineStart_) / 2;
}

ValueDump::Token ValueDump::LineToken() {
    const TextRef text = parser_.text;
    Token token{kDumpEnd, parser_.position, lineStart_, parser_.line, TextRef()};
    int32_t p = parser_.position;
    while (p < text.length && IsBlank(text[p])) ++p;
    token.textStart = p;
    if (p >= text.length) {
        parser_.position = p;
        return token;
    }
    if (text.data[p] == '\r' && p + 1 < text.length && text.data[p + 1] == '\n') {
        parser_.position = lineStart_ = p + 2;
        ++parser_.line;
        token.kind = kDumpLineBreak;
        token.text = TextRef(text.data + p, 2);
        return token;
    }
    int32_t end = p;
    if (text.data[p] == '-' && p + 1 < text.length && text.data[p + 1] == '-') {
        while (end < text.length && text.data[end] != '\r') ++end;
        token.kind = kDumpComment;
    } else {
        ++end;
        while (end < text.length && !IsBlank(text.data[end]) &&
               !(text.data[end] == '\r' && end + 1 < text.length && text.data[end + 1] == '\n')) {
            ++end;
        }
        token.kind = kDumpWord;
    }
    token.text = TextRef(text.data + p, end - p);
    parser_.position = end;
    return token;
}

ValueDump::Token ValueDump::ValueToken() {
    const TextRef text = parser_.text;
    const char* s = text.data;
    const int32_t length = text.length;
    Token token{kDumpEnd, parser_.position, lineStart_, parser_.line, TextRef()};
    int32_t p = parser_.position;
    while (p < length && IsBlank(s[p])) ++p;
    token.textStart = p;
    parser_.position = p;
    if (p >= length) return token;
    const auto take = [&](int32_t kind, int32_t start, int32_t end, int32_t next) {
        token.kind = kind;
        token.text = TextRef(s + start, end - start);
        parser_.position = next;
        return token;
    };
    const auto crlf = [&](int32_t at) {
        return s[at] == '\r' && at + 1 < length && s[at + 1] == '\n';
    };
    const char c = s[p];
    if (crlf(p)) {
        lineStart_ = p + 2;
        ++parser_.line;
        return take(kDumpLineBreak, p, p + 2, p + 2);
    }
    if (c == '=') return take(kDumpEquals, p, p + 1, p + 1);
    if (c == ':') return take(kDumpColon, p, p + 1, p + 1);
    if (parser_.LookingAt("...", 3)) return take(kDumpEllipsis, p, p + 3, p + 3);
    if (parser_.LookingAt("<0>", 3)) return take(kDumpEmptyValue, p, p + 3, p + 3);
    if (IsPunctuation(c)) return take(kDumpPunctuation, p, p + 1, p + 1);
    if (c == '"') {
        int32_t end = p + 1;
        while (end < length && s[end] != '"') {
            // A string may hold line breaks: indentation counts from the last.
            if (crlf(end)) {
                lineStart_ = end + 2;
                ++parser_.line;
            }
            ++end;
        }
        return take(kDumpString, p + 1, end, end < length ? end + 1 : end);
    }
    if (c == '#') {
        int32_t end = p + 1;
        while (end < length && !IsBlank(s[end]) && !crlf(end)) ++end;
        return take(kDumpId, p + 1, end, end);
    }
    const bool hex = c == '0' && p + 1 < length && s[p + 1] == 'x';
    int32_t end = hex ? p + 2 : p + 1;
    while (end < length && !IsBlank(s[end]) && !crlf(end) && s[end] != ':' &&
           !IsPunctuation(s[end])) {
        ++end;
    }
    return hex ? take(kDumpHex, p + 2, end, end) : take(kDumpWord, p, end, end);
}

void ValueDump::Unread(const Token& token) {
    parser_.position = token.start;
    lineStart_ = token.lineStart;
    parser_.line = token.line;
}

void ValueDump::SkipRestOfLine() {
    if (parser_.position == lineStart_) return;
    for (;;) {
        const Token token = LineToken();
        if (token.kind == kDumpEnd || token.kind == kDumpLineBreak) return;
    }
}

void ValueDump::Read() {
    while (!parser_.AtEnd()) {
        const Token first = LineToken();
        if (first.kind == kDumpEnd) return;
        if (first.kind == kDumpLineBreak) continue;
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
            if (flags.kind == kDumpLineBreak || flags.kind == kDumpEnd) continue;
        }
        SkipRestOfLine();
    }
}

void ValueDump::ReadGlobals(DumpModule& module) {
    bool instances = false;
    for (;;) {
        const Token first = LineToken();
        if (first.kind == kDumpEnd) return;
        if (first.kind == kDumpLineBreak) continue;
        const int32_t indentation = Indentation(first);
        if (indentation == 0) {
            Unread(first);
            return;
        }
        // The program pages follow the globals ("[module: program] #..." lines).
        if (indentation == 1 && first.kind == kDumpWord && first.text[0] == '[') instances = true;
        if (!instances && indentation == 1 && first.kind == kDumpWord) {
            const Token equals = ValueToken();
            if (equals.kind == kDumpEquals) {
                DumpValue* value = ReadValueRef();
                if (value != nullptr && module.values.Add(value) >= 0) {
                    if (module.names.Add(String::FromRef(first.text)) < 0) {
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
    if (token.kind == kDumpId) {
        const auto id = static_cast<int32_t>(ParseHex64(token.text));
        DumpValue* value = FindId(id);
        if (value == nullptr) {
            value = NewValue();
            if (value == nullptr) return nullptr;
            value->id = id;
            const int32_t at = ids_.Add(id);
            if (at >= 0 && idValues_.Add(value) < 0) ids_.count -= 1;
            if (at >= 0 && ids_.count > at) idIndex_.emplace(id, at);
        }
        ReadValue(value);
        return value;
    }
    Unread(token);
    DumpValue* value = NewValue();
    if (value != nullptr) ReadValue(value);
    return value;
}

void ValueDump::ReadValue(DumpValue* value) {
    if (depth_ >= kDumpMaxDepth) return;
    ++depth_;
    ReadValueBody(value);
    --depth_;
}

void ValueDump::ReadValueBody(DumpValue* value) {
    const TextRef text = parser_.text;
    const Token token = ValueToken();
    switch (token.kind) {
        case kDumpString:
            value->type = kScriptString;
            value->text = String::FromRef(token.text);
            return;
        case kDumpHex: {
            value->type = kScriptBinary;
            const int32_t n = token.text.length / 2;
            value->text.Release();
            if (char* bytes = value->text.Allocate(n)) HexDecodeInto(bytes, token.text.data, n);
            return;
        }
        case kDumpPunctuation:
            if (token.text[0] == '(') {
                int32_t end = parser_.position;
                while (end < text.length && text[end] != ')') ++end;
                ScriptValue vector;
                ReadVector(vector, TextRef(text.data + parser_.position, end - parser_.position));
                value->type = kScriptVector;
                value->text = vector.text;
                parser_.position = end < text.length ? end + 1 : end;
                return;
            }
            Unread(token);
            return;
        case kDumpEllipsis:
        case kDumpEmptyValue:
            return;
        case kDumpWord:
            break;
        default:
            Unread(token);
            return;
    }

    const TextRef word = token.text;
    if (Is(word, kWordTable) || Is(word, kWordArray) || Is(word, kWordProgram)) {
        value->type = Is(word, kWordTable)   ? kScriptTable
                      : Is(word, kWordArray) ? kScriptArray
                                             : kScriptProgram;
        if (value->type == kScriptProgram) {
            int32_t end = token.textStart + word.length;
            for (int32_t i = 0; i < kProgramReferenceTokens; ++i) {
                const Token part = ValueToken();
                if (part.kind == kDumpEnd || part.kind == kDumpLineBreak) {
                    Unread(part);
                    break;
                }
                end = part.textStart + part.text.length;
            }
            value->restText = String(text.data + token.textStart, end - token.textStart);
        }
        const Token open = ValueToken();
        if (open.kind == kDumpPunctuation && open.text[0] == '[') {
            const Token count = ValueToken();
            if (count.kind == kDumpWord && Is(count.text, "0")) {
                const Token close = ValueToken();
                if (close.kind == kDumpPunctuation && close.text[0] == ']') return;
                Unread(close);
            }
            Unread(count);
            // Any other count is skipped up to its "]".
            for (;;) {
                const Token part = ValueToken();
                if (part.kind == kDumpEnd || part.kind == kDumpLineBreak) {
                    Unread(part);
                    break;
                }
                if (part.kind == kDumpPunctuation && part.text[0] == ']') break;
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
    int32_t end = token.textStart;
    while (end < text.length && text[end] != ',' && text[end] != '}' &&
           !(text[end] == '\r' && end + 1 < text.length && text[end + 1] == '\n')) {
        ++end;
    }
    parser_.position = end;
    while (end > token.textStart && IsBlank(text[end - 1])) --end;
    value->restText = String(text.data + token.textStart, end - token.textStart);
}

void ValueDump::ReadChildren(DumpValue* value) {
    // The indentation of the line the value stands on: child lines lie deeper.
    int32_t p = lineStart_;
    while (p < parser_.text.length && IsBlank(parser_.text[p])) ++p;
    const int32_t lineIndentation = (p - lineStart_) / 2;
    const Token token = ValueToken();
    if (token.kind == kDumpLineBreak) {
        ReadChildLines(value, lineIndentation);
    } else if (token.kind == kDumpPunctuation && token.text[0] == '{') {
        ReadChildBraces(value);
    } else {
        Unread(token);
    }
}

bool ValueDump::ReadName(String* name) {
    const Token word = ValueToken();
    if (word.kind == kDumpWord) {
        const Token colon = ValueToken();
        if (colon.kind == kDumpColon) {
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
    if (value->names.Add(name) < 0) value->children.count -= 1;
}

void ValueDump::ReadChildLines(DumpValue* value, int32_t lineIndentation) {
    int32_t blockIndentation = -1;
    for (;;) {
        const Token first = LineToken();
        if (first.kind == kDumpEnd) return;
        if (first.kind == kDumpLineBreak) continue;
        const int32_t indentation = Indentation(first);
        if (blockIndentation < 0) blockIndentation = indentation;
        if (indentation != blockIndentation || indentation <= lineIndentation) {
            Unread(first);
            return;
        }
        if (first.kind == kDumpComment) continue;
        // Back to the token, past the indentation: a line that reads as
        // nothing is still passed.
        parser_.position = first.textStart;
        String name;
        ReadName(&name);
        AddChild(value, ReadValueRef(), name);
        SkipRestOfLine();
    }
}

void ValueDump::ReadChildBraces(DumpValue* value) {
    for (;;) {
        const Token token = ValueToken();
        if (token.kind == kDumpEnd) return;
        if (token.kind == kDumpLineBreak) {
            // A cut line ends the braces; the line break is the caller's.
            Unread(token);
            return;
        }
        if (token.kind == kDumpPunctuation && token.text[0] == '}') return;
        if (token.kind == kDumpPunctuation && token.text[0] == ',') continue;
        Unread(token);
        const int32_t before = parser_.position;
        String name;
        ReadName(&name);
        AddChild(value, ReadValueRef(), name);
        if (parser_.position == before) {
            // Nothing could be read here: pass one token so the loop moves on.
            const Token skipped = ValueToken();
            if (skipped.kind == kDumpEnd || skipped.kind == kDumpLineBreak) {
                Unread(skipped);
                return;
            }
            if (skipped.kind == kDumpPunctuation && skipped.text[0] == '}') return;
        }
    }
}

void ValueDump::Materialize(ScriptNodeList& context) {
    for (DumpModule* module : modules_) {
        for (DumpValue* value : module->values) {
            if (value->liveNode == nullptr) value->Materialize(context);
        }
    }
}
