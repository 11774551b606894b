// The JSON reader: objects become tables of named children, arrays tables
// of unnamed children. Words follow the table rules (true, false and null
// are strings; large non-negative integers are 8-byte binaries); strings
// decode the standard escapes and UTF-8 (into wide strings).
#include <climits>
#include <cstring>
#include <new>

#include "runtime/base/mspace.h"
#include "runtime/base/string_array.h"
#include "runtime/base/text_parser.h"
#include "script/script_namespace.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"
#include "script/table/table_value_text.h"
#include "script/table/token_parser.h"

namespace script {

namespace {

inline constexpr const char* kMessageJsonTooDeep = "JSON nested too deep";

// The table language's tokens with the JSON punctuation: "{" and "}" are
// object braces (no formulas) and "," a token, both ending words; a word
// ends without scanning what follows; "//" ends at a lone LF too (most JSON
// writers end lines with LF alone), which is then read as a blank; strings
// take backslash escapes (\" does not end one).
constexpr TokenSyntax kJsonSyntax = [] {
    TokenSyntax s = kTableLineSyntax;
    s.SetPunct('{', kTokenOpenBrace);
    s.SetPunct('}', kTokenCloseBrace);
    s.SetPunct(',', kTokenComma);
    s.SetFlags("},", 0, kByteWord);
    s.SetFlags("{\"(", 0, kByteScanAhead);
    s.SetFlags("\n", kByteEndsComment);
    s.stringEscapes = true;
    return s;
}();

// Writes the code point's UTF-8 form at out; returns the end.
char* PutUtf8(char* out, uint32_t code) {
    if (code < 0x80) {
        *out++ = char(code);
    } else if (code < 0x800) {
        *out++ = char(0xC0 | (code >> 6));
        *out++ = char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = char(0xE0 | (code >> 12));
        *out++ = char(0x80 | ((code >> 6) & 0x3F));
        *out++ = char(0x80 | (code & 0x3F));
    } else {
        *out++ = char(0xF0 | (code >> 18));
        *out++ = char(0x80 | ((code >> 12) & 0x3F));
        *out++ = char(0x80 | ((code >> 6) & 0x3F));
        *out++ = char(0x80 | (code & 0x3F));
    }
    return out;
}

bool ReadHex4(TextRef text, int32_t at, uint32_t* value) {
    if (at + 4 > text.length) return false;
    uint32_t v = 0;
    for (int32_t i = 0; i < 4; ++i) {
        const char c = text[at + i];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
    }
    *value = v;
    return true;
}

// The bytes between the quotes with the escapes decoded; a bad escape is
// kept as written. Lone surrogates become U+FFFD. No escape decodes to more
// bytes than it takes, so the result is written into one buffer of the
// input's length.
String DecodeJsonString(TextRef inner) {
    if (inner.FindChar('\\') < 0) return String(inner.data, inner.length);
    String out;
    char* const start = out.Allocate(inner.length);
    if (start == nullptr) return out;
    char* p = start;
    for (int32_t i = 0; i < inner.length; ++i) {
        const char c = inner[i];
        if (c != '\\' || i + 1 >= inner.length) {
            *p++ = c;
            continue;
        }
        const char e = inner[++i];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                *p++ = e;
                break;
            case 'b':
                *p++ = '\b';
                break;
            case 'f':
                *p++ = '\f';
                break;
            case 'n':
                *p++ = '\n';
                break;
            case 'r':
                *p++ = '\r';
                break;
            case 't':
                *p++ = '\t';
                break;
            case 'u': {
                uint32_t unit = 0;
                if (!ReadHex4(inner, i + 1, &unit)) {
                    *p++ = '\\';
                    *p++ = 'u';
                    break;
                }
                i += 4;
                uint32_t code = unit;
                if (unit >= 0xD800 && unit < 0xDC00) {
                    uint32_t low = 0;
                    if (i + 2 < inner.length && inner[i + 1] == '\\' && inner[i + 2] == 'u' &&
                        ReadHex4(inner, i + 3, &low) && low >= 0xDC00 && low < 0xE000) {
                        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    } else {
                        code = 0xFFFD;
                    }
                } else if (unit >= 0xDC00 && unit < 0xE000) {
                    code = 0xFFFD;
                }
                p = PutUtf8(p, code);
                break;
            }
            default:
                *p++ = '\\';
                *p++ = e;
                break;
        }
    }
    out.Resize(static_cast<int32_t>(p - start));
    return out;
}

// Texts that recur through a document (member names, true and false, short
// words) are made once per parse and shared by every node that holds them:
// counted texts share their buffer on copy and are copied on edit, so the
// tree reads as if each node had its own.
class TextPool {
public:
    TextPool() = default;
    TextPool(const TextPool&) = delete;
    TextPool& operator=(const TextPool&) = delete;

    // The pooled text equal to bytes, made on first use.
    String Get(TextRef bytes) {
        if (bytes.length == 0) return String();
        if (bytes.length > kMaxPooledLength || (slots_.count == 0 && !Grow())) {
            return String(bytes.data, bytes.length);
        }
        for (;;) {
            String& slot = slots_[SlotOf(slots_, bytes)];
            if (!slot.IsEmpty()) return slot;
            if (4 * (used_ + 1) <= 3 * slots_.count) {
                slot = String(bytes.data, bytes.length);
                ++used_;
                return slot;
            }
            if (!Grow()) return String(bytes.data, bytes.length);
        }
    }

private:
    // Longer texts seldom recur. At the last size a full pool still gives
    // the texts it holds and makes others each time.
    static constexpr int32_t kMaxPooledLength = 48;
    static constexpr int32_t kFirstSlots = 64;
    static constexpr int32_t kMaxSlots = 1 << 14;

    // The slot holding bytes, or the empty slot where they would go (the
    // pool is never full: it grows at three quarters).
    static int SlotOf(const StringArray& slots, TextRef bytes) {
        uint32_t h = 2166136261u;
        for (int32_t i = 0; i < bytes.length; ++i) h = (h ^ uint8_t(bytes[i])) * 16777619u;
        const uint32_t mask = uint32_t(slots.count) - 1;
        for (uint32_t i = h & mask;; i = (i + 1) & mask) {
            if (slots[int(i)].IsEmpty() || slots[int(i)].Equals(bytes)) return int(i);
        }
    }

    // Doubles the slots; false at the last size or when memory runs out.
    bool Grow() {
        const int32_t size = slots_.count == 0 ? kFirstSlots : slots_.count * 2;
        if (size > kMaxSlots) return false;
        StringArray grown;
        if (grown.Grow(size) < 0) return false;
        for (const String& text : slots_) {
            if (!text.IsEmpty()) grown[SlotOf(grown, text.View())] = text;
        }
        slots_ = static_cast<StringArray&&>(grown);
        return true;
    }

    StringArray slots_;
    int32_t used_ = 0;
};

// Appends one slot to a stack of the parser, doubling its block when full
// (the usable size of the block is the capacity); the new index, or -1 when
// memory runs out.
template <typename T>
int PushSlot(baseArray<T>& stack) {
    if (stack.count >= INT_MAX / 2) return -1;
    const size_t needed = sizeof(T) * size_t(stack.count + 1);
    if (MemBlockSize(stack.data) < needed &&
        ResizeBlock(&stack.data, needed < 1024 ? 1024 : 2 * needed) == nullptr) {
        return -1;
    }
    return stack.count++;
}

// Appends n items moved as bytes from items, in a block of exactly the new
// size; -1 when memory runs out (array unchanged).
template <typename T>
int AppendMoved(baseArray<T>& array, T* items, int n) {
    const int first = array.count;
    if (ResizeBlock(&array.data, sizeof(T) * size_t(first + n)) == nullptr) return -1;
    memcpy(static_cast<void*>(array.data + first), static_cast<const void*>(items),
           sizeof(T) * size_t(n));
    array.count = first + n;
    return first;
}

// Children of the tables being read wait on one stack of the parser, reused
// by every table, innermost table last; when a table ends (or the parse
// fails inside it) its children move into the table's node in one block of
// names and one of nodes. A table under construction is named by its slot
// on the stack, since the stack moves as it grows; the root is slot -1.
class JsonParser : public TableScanner {
public:
    JsonParser(TextRef source, DataTable* table) : TableScanner(source), table_(table) {}

    int32_t NextToken() { return ScanToken(kJsonSyntax, false, false); }
    bool ParseObject(int32_t slot, int32_t depth);
    bool ParseArray(int32_t slot, int32_t depth);

private:
    void SetValue(TableNode& node, const TokenEntry& token);
    // Narrow text without bytes of 0x80 or above is a string, pooled;
    // other text goes through TableNode::SetText.
    void SetText(TableNode& node, TextRef text);
    String NameOf(const TokenEntry& token) {
        if (token.type != kScriptString) return pool_.Get(token.token);
        const TextRef inner = TokenInnerText(token.token);
        return inner.FindChar('\\') < 0 ? pool_.Get(inner) : DecodeJsonString(inner);
    }
    TableNode& Node(int32_t slot) { return slot < 0 ? table_->root : pending_[slot]; }
    // A fresh child named name on the stack; its slot, or -1.
    int32_t Push(String name);
    // Moves the children above base into the node of slot; false when
    // memory runs out (the children are then dropped).
    bool Commit(int32_t slot, int32_t base);
    bool ReadObject(int32_t depth);
    bool ReadArray(int32_t depth);
    int32_t OffsetOf(const TokenEntry& token) const {
        return int32_t(token.token.data - text.data);
    }

    DataTable* table_;
    TextPool pool_;
    StringArray pendingNames_;
    TableNodeArray pending_;
};

int32_t JsonParser::Push(String name) {
    const int32_t slot = PushSlot(pending_);
    if (slot < 0) return -1;
    if (PushSlot(pendingNames_) < 0) {
        --pending_.count;
        return -1;
    }
    new (&pending_[slot]) TableNode();
    pending_[slot].owner = table_;
    new (&pendingNames_[slot]) String(static_cast<String&&>(name));
    return slot;
}

bool JsonParser::Commit(int32_t slot, int32_t base) {
    const int32_t n = pending_.count - base;
    if (n == 0) return true;
    TableNode& node = Node(slot);
    const int32_t names = node.names.count;
    const bool moved = AppendMoved(node.names, &pendingNames_[base], n) >= 0 &&
                       AppendMoved(node.children, &pending_[base], n) >= 0;
    if (!moved) {
        node.names.count = names;
        for (int32_t i = base; i < pending_.count; ++i) {
            pending_[i].~TableNode();
            pendingNames_[i].~String();
        }
    }
    pending_.count = base;
    pendingNames_.count = base;
    return moved;
}

void JsonParser::SetText(TableNode& node, TextRef text) {
    for (int32_t i = 0; i < text.length; ++i) {
        if (uint8_t(text[i]) >= 0x80) {
            node.SetText(text);
            return;
        }
    }
    node.value.Clear();
    node.value.type = kScriptString;
    node.value.text = pool_.Get(text);
}

void JsonParser::SetValue(TableNode& node, const TokenEntry& token) {
    node.sourceOffset = OffsetOf(token);
    if (token.type == kScriptString) {
        const TextRef inner = TokenInnerText(token.token);
        if (inner.FindChar('\\') < 0) {
            SetText(node, inner);
            return;
        }
        const String decoded = DecodeJsonString(inner);
        node.SetText(decoded.View());
        return;
    }
    if (token.type == kScriptVector) {
        SetVectorValue(node.value, TokenInnerText(token.token));
        return;
    }
    const TextRef word = token.token;
    TextRef prefix;
    if (IsIdentifierPrefix(word, &prefix)) {
        SetText(node, word);
        return;
    }
    if (word.length > 3 && word[0] == '0' && word[1] == 'x') {
        node.SetHexBinary(TextRef(word.data + 2, word.length - 2));
        return;
    }
    int64_t integer = 0;
    if (ParseInt64(word, &integer) && integer > kJsonLargeInteger) {
        node.value.Clear();
        node.value.type = kScriptBinary;
        node.value.text = String(reinterpret_cast<const char*>(&integer), 8);
        return;
    }
    SetTableValue(node, word, kScriptEmpty);
    if (node.value.type != kScriptNumber) SetText(node, word);
}

bool JsonParser::ParseObject(int32_t slot, int32_t depth) {
    if (depth >= kJsonMaxDepth) {
        ReportError(kMessageJsonTooDeep);
        return false;
    }
    const int32_t base = pending_.count;
    const bool ok = ReadObject(depth);
    return Commit(slot, base) && ok;
}

bool JsonParser::ParseArray(int32_t slot, int32_t depth) {
    if (depth >= kJsonMaxDepth) {
        ReportError(kMessageJsonTooDeep);
        return false;
    }
    const int32_t base = pending_.count;
    const bool ok = ReadArray(depth);
    return Commit(slot, base) && ok;
}

bool JsonParser::ReadObject(int32_t depth) {
    for (;;) {
        const int32_t kind = NextToken();
        if (failed) return false;
        switch (kind) {
            case kTokenEnd:
                Pop();
                return false;
            case kTokenCloseBrace:
                Pop();
                return true;
            case kTokenValue: {
                const int32_t b = NextToken();
                const int32_t c = NextToken();
                if (failed) return false;
                const TokenEntry name = Top(3);
                if (b != kTokenColon ||
                    (c != kTokenValue && c != kTokenOpenBracket && c != kTokenOpenBrace)) {
                    Rewind(3);
                    return false;
                }
                const int32_t child = Push(NameOf(name));
                if (child < 0) return false;
                if (c == kTokenValue) {
                    SetValue(pending_[child], Top());
                    Pop();
                    Pop();
                    Pop();
                    break;
                }
                pending_[child].sourceOffset = name.position;
                Rewind(1);
                Pop();
                Pop();
                const bool ok = c == kTokenOpenBracket ? ParseArray(child, depth + 1)
                                                       : ParseObject(child, depth + 1);
                if (!ok) return false;
                break;
            }
            default:
                Pop();
                break;
        }
    }
}

bool JsonParser::ReadArray(int32_t depth) {
    bool opened = false;
    for (;;) {
        const int32_t kind = NextToken();
        if (failed) return false;
        switch (kind) {
            case kTokenEnd:
                Pop();
                return false;
            case kTokenOpenBrace: {
                Pop();
                const int32_t child = Push(String());
                if (child < 0 || !ParseObject(child, depth + 1)) return false;
                break;
            }
            case kTokenOpenBracket:
                if (!opened) {
                    Pop();
                    opened = true;
                    break;
                }
                {
                    Rewind(1);
                    const int32_t child = Push(String());
                    if (child < 0 || !ParseArray(child, depth + 1)) return false;
                }
                break;
            case kTokenCloseBracket:
                Pop();
                return true;
            case kTokenValue: {
                const int32_t child = Push(String());
                if (child >= 0) SetValue(pending_[child], Top());
                Pop();
                break;
            }
            default:
                Pop();
                break;
        }
    }
}

}  // namespace

void DataTable::ParseJson(const String& text) {
    root.owner = this;
    SetSourceText(text);
    JsonParser parser(sourceText.View(), this);
    parser.ParseObject(-1, 0);
}

}  // namespace script
