// The JSON reader: objects become tables of named children, arrays tables
// of unnamed children. Words follow the table rules (true, false and null
// are strings; large non-negative integers are 8-byte binaries); strings
// decode the standard escapes and UTF-8 (into wide strings).
//
// The tree's arrays and texts are cut from the table's arena rather than
// taken from the heap one by one, and go with the table in one piece.
// Arrays move to the heap when they first grow, texts when they are first
// shared or edited (arena.h), so the tree behaves as any other. When the
// arena has no room, a part takes heap memory as before.
#include <climits>
#include <cstring>
#include <new>

#include "runtime/base/arena.h"
#include "runtime/base/hex_text.h"
#include "runtime/base/mspace.h"
#include "runtime/base/string_array.h"
#include "runtime/base/text_convert.h"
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

// Writes the bytes between the quotes with the escapes decoded at start;
// returns their count. A bad escape is kept as written. Lone surrogates
// become U+FFFD. No escape decodes to more bytes than it takes, so start
// needs room for the input's length.
int32_t DecodeJsonString(TextRef inner, char* const start) {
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
    return static_cast<int32_t>(p - start);
}

String DecodeJsonStringOnHeap(TextRef inner) {
    String decoded;
    if (char* bytes = decoded.Allocate(inner.length))
        decoded.Resize(DecodeJsonString(inner, bytes));
    return decoded;
}

bool IsNarrow(TextRef text) {
    for (int32_t i = 0; i < text.length; ++i) {
        if (uint8_t(text[i]) >= 0x80) return false;
    }
    return true;
}

// Where the tree's texts go: the table's arena, each text followed by the
// two zero bytes of a counted text; the heap when the arena has no room.
class TextStore {
public:
    explicit TextStore(Arena* arena) : arena_(arena) {}

    // Room for n bytes and the terminator (written), null when the arena
    // is full.
    char* Reserve(int32_t n) {
        auto* chars = static_cast<char*>(arena_->Allocate(size_t(n) + 2));
        if (chars != nullptr) {
            chars[n] = 0;
            chars[n + 1] = 0;
        }
        return chars;
    }
    // The first n bytes of a block from Reserve(n or more) become out's
    // text; text already terminated at n.
    static void Hand(String& out, const char* chars, int32_t n) { out.AliasArenaText(chars, n); }
    // A copy of bytes as out's text.
    void Set(String& out, TextRef bytes) {
        if (bytes.length == 0) {
            out.Release();
            return;
        }
        char* chars = Reserve(bytes.length);
        if (chars == nullptr) {
            out = String(bytes.data, bytes.length);
            return;
        }
        memcpy(chars, bytes.data, size_t(bytes.length));
        out.AliasArenaText(chars, bytes.length);
    }

private:
    Arena* arena_;
};

// Texts that recur through a document (member names, true and false, short
// words) are stored once per parse and every node that holds them points at
// that one copy. A string shares it only within the tree: a copy taken out
// of the tree gets a counted text of its own.
class TextPool {
public:
    explicit TextPool(TextStore* store) : store_(store) {}
    TextPool(const TextPool&) = delete;
    TextPool& operator=(const TextPool&) = delete;

    // out holds text equal to bytes, the pooled copy when there is one.
    void Set(String& out, TextRef bytes) {
        if (bytes.length == 0) {
            out.Release();
            return;
        }
        if (bytes.length > kMaxPooledLength || (slots_.count == 0 && !Grow())) {
            store_->Set(out, bytes);
            return;
        }
        const Key key = KeyOf(bytes);
        for (;;) {
            Slot& slot = slots_[SlotOf(slots_, key, bytes)];
            if (slot.length != 0) {
                out.AliasArenaText(slot.data, slot.length);
                return;
            }
            if (4 * (used_ + 1) <= 3 * slots_.count) {
                char* chars = store_->Reserve(bytes.length);
                if (chars == nullptr) {
                    out = String(bytes.data, bytes.length);
                    return;
                }
                memcpy(chars, bytes.data, size_t(bytes.length));
                slot = Slot{key.head, key.tail, chars, bytes.length, key.hash};
                ++used_;
                out.AliasArenaText(chars, bytes.length);
                return;
            }
            if (!Grow()) {
                store_->Set(out, bytes);
                return;
            }
        }
    }

private:
    // Longer texts seldom recur. At the last size a full pool still gives
    // the texts it holds and stores others each time.
    static constexpr int32_t kMaxPooledLength = 48;
    static constexpr int32_t kFirstSlots = 64;
    static constexpr int32_t kMaxSlots = 1 << 14;
    // Bytes of a text held in its key's two words.
    static constexpr int32_t kKeyBytes = 16;

    // Pooled texts are short (member names, words): their first 16 bytes,
    // as two words with zeros past the text's end, are compared and hashed
    // in a few steps, where a byte-wise hash and a library call cost more
    // than the lookup itself. The words are read without passing the
    // text's end.
    struct Key {
        uint64_t head;
        uint64_t tail;
        uint32_t hash;
    };
    struct Slot {
        uint64_t head;
        uint64_t tail;
        const char* data;
        int32_t length;  // 0: an empty slot
        uint32_t hash;
    };

    static uint64_t Load8(const char* p) {
        uint64_t word;
        memcpy(&word, p, 8);
        return word;
    }
    // The n bytes at p (1 to 8) as a little-endian word, in overlapping
    // reads that stay within them.
    static uint64_t LoadShort(const char* p, int32_t n) {
        if (n >= 4) {
            uint32_t low, high;
            memcpy(&low, p, 4);
            memcpy(&high, p + n - 4, 4);
            return uint64_t(low) | uint64_t(high) << (8 * (n - 4));
        }
        return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << (8 * (n / 2)) |
               uint64_t(uint8_t(p[n - 1])) << (8 * (n - 1));
    }

    static Key KeyOf(TextRef bytes) {
        constexpr uint64_t kMix = 0x9E3779B97F4A7C15u;
        const char* p = bytes.data;
        const int32_t n = bytes.length;
        Key key;
        if (n <= 8) {
            key.head = LoadShort(p, n);
            key.tail = 0;
        } else {
            key.head = Load8(p);
            key.tail = n >= kKeyBytes ? Load8(p + 8) : Load8(p + n - 8) >> (8 * (kKeyBytes - n));
        }
        uint64_t h = (key.head ^ uint64_t(n) * kMix) * kMix;
        h = (h ^ (h >> 29) ^ key.tail) * kMix;
        if (n > kKeyBytes) {
            // The rest eight bytes a step, the last step ending at the end.
            for (int32_t i = kKeyBytes; i < n; i += 8) {
                h = (h ^ Load8(p + (i + 8 <= n ? i : n - 8))) * kMix;
                h ^= h >> 29;
            }
        }
        key.hash = uint32_t(h >> 32);
        return key;
    }

    // The slot holding bytes, or the empty slot where they would go (the
    // pool is never full: it grows at three quarters).
    static int SlotOf(const baseArray<Slot>& slots, const Key& key, TextRef bytes) {
        const uint32_t mask = uint32_t(slots.count) - 1;
        for (uint32_t i = key.hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots[int(i)];
            if (slot.length == 0 ||
                (slot.length == bytes.length && slot.head == key.head && slot.tail == key.tail &&
                 (bytes.length <= kKeyBytes || memcmp(slot.data + kKeyBytes, bytes.data + kKeyBytes,
                                                      size_t(bytes.length - kKeyBytes)) == 0))) {
                return int(i);
            }
        }
    }

    // Doubles the slots; false at the last size or when memory runs out.
    bool Grow() {
        const int32_t size = slots_.count == 0 ? kFirstSlots : slots_.count * 2;
        if (size > kMaxSlots) return false;
        baseArray<Slot> grown;
        if (grown.Grow(size) < 0) return false;
        for (Slot& slot : grown) slot = Slot{};
        const uint32_t mask = uint32_t(size) - 1;
        for (const Slot& slot : slots_) {
            if (slot.length == 0) continue;
            uint32_t i = slot.hash & mask;
            while (grown[int(i)].length != 0) i = (i + 1) & mask;
            grown[int(i)] = slot;
        }
        slots_ = static_cast<baseArray<Slot>&&>(grown);
        return true;
    }

    TextStore* store_;
    baseArray<Slot> slots_;
    int32_t used_ = 0;
};

// A stack of the parser: its items lie at the end of a scratch arena of its
// own, so it grows in place without copying, and the slot's pages stay
// committed from one parse to the next, so it is not filled again either.
// A stack larger than a slot moves to the heap.
template <typename T>
class ScratchStack {
public:
    ScratchStack() = default;
    ScratchStack(const ScratchStack&) = delete;
    ScratchStack& operator=(const ScratchStack&) = delete;
    // Items left are dropped as bytes: the parser has moved or destroyed them.
    ~ScratchStack() {
        if (items.data != nullptr && !IsArenaMemory(items.data)) MemFree(items.data);
        items.data = nullptr;
        items.count = 0;
    }

    // Appends one slot (not constructed); its index, or -1 when memory
    // runs out.
    int Push() {
        if (items.count >= INT_MAX / 2) return -1;
        const size_t needed = sizeof(T) * size_t(items.count + 1);
        if (needed > room_ && !Grow(needed)) return -1;
        return items.count++;
    }

    // Whether items may have held heap memory of their own: the stack's
    // arena was told so, or the items lie off it (where nothing tells).
    bool MayHoldHeapParts() const {
        return items.data != nullptr && (!IsArenaMemory(items.data) || arena_.HoldsHeapParts());
    }

    baseArray<T> items;

private:
    // In place the stack grows a step at a time, so that the pages it
    // commits are about the pages it uses; elsewhere it doubles.
    static constexpr size_t kStep = size_t(64) << 10;

    bool Grow(size_t needed) {
        const size_t step = (needed + kStep - 1) / kStep * kStep;
        if (items.data != nullptr && IsArenaMemory(items.data) &&
            arena_.Extend(items.data, room_, step)) {
            room_ = step;
            return true;
        }
        const size_t wanted = items.data == nullptr ? step : 2 * needed;
        if (items.data != nullptr && !IsArenaMemory(items.data)) {
            if (ResizeBlock(&items.data, wanted) == nullptr) return false;
        } else {
            void* block = arena_.Allocate(wanted);
            if (block == nullptr && ResizeBlock(&block, wanted) == nullptr) return false;
            if (items.count > 0) {
                memcpy(block, static_cast<const void*>(items.data),
                       sizeof(T) * size_t(items.count));
            }
            items.data = static_cast<T*>(block);
        }
        room_ = wanted;
        return true;
    }

    Arena arena_;
    size_t room_ = 0;
};

// Appends n items moved as bytes from items, in an arena block of exactly
// the new size (a heap block when the arena has no room); -1 when memory
// runs out (array unchanged).
template <typename T>
int AppendMoved(baseArray<T>& array, T* items, int n, Arena* arena) {
    const int first = array.count;
    const size_t bytes = sizeof(T) * size_t(first + n);
    if (T* block = static_cast<T*>(arena->Allocate(bytes))) {
        if (first > 0) {
            memcpy(static_cast<void*>(block), static_cast<const void*>(array.data),
                   sizeof(T) * size_t(first));
        }
        if (!IsArenaMemory(array.data)) MemFree(array.data);
        array.data = block;
    } else if (IsArenaMemory(array.data) ? !array.MoveToHeap(first + n)
                                         : ResizeBlock(&array.data, bytes) == nullptr) {
        return -1;
    } else {
        NoteHeapPart(&array);
    }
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
    JsonParser(TextRef source, DataTable* table)
        : TableScanner(source), table_(table), store_(&table->arena), pool_(&store_) {
        // The tree takes its arena slot before the scratch stacks take
        // theirs: the slot given back last, most likely the previous tree's
        // with its pages still committed.
        table->arena.Allocate(8);
    }
    // The tree's nodes and names were built on the stacks and moved into the
    // table's arena as bytes: heap memory they took there is the tree's.
    ~JsonParser() {
        if (pending_.MayHoldHeapParts() || pendingNames_.MayHoldHeapParts())
            table_->arena.NoteHeapParts();
    }

    int32_t NextToken() { return ScanToken(kJsonSyntax, false, false); }
    // Passes the line breaks and commas before the next token (with the
    // blanks between them), as reading them would: both readers read and
    // drop their tokens. The cursor stops after the last one, where the
    // next token's entry would begin; anything else (comments among it) is
    // left to the scan.
    void SkipSeparators() {
        if (failed) return;
        const char* bytes = text.data;
        const int32_t end = text.length;
        for (int32_t p = position; p < end;) {
            const auto c = uint8_t(bytes[p]);
            if (c == ',') {
                position = ++p;
            } else if (c == '\r' && p + 1 < end && bytes[p + 1] == '\n') {
                position = p += 2;
                ++line;
            } else if (IsPlainBlank(c)) {
                ++p;
            } else {
                break;
            }
        }
    }
    // Passes blanks and a ":" after them, as reading the ":" token would;
    // false (nothing passed) when something else comes first.
    bool SkipColon() {
        const char* bytes = text.data;
        const int32_t end = text.length;
        int32_t p = position;
        while (p < end && IsPlainBlank(uint8_t(bytes[p]))) ++p;
        if (p >= end || bytes[p] != ':') return false;
        position = p + 1;
        return true;
    }
    bool ParseObject(int32_t slot, int32_t depth);
    bool ParseArray(int32_t slot, int32_t depth);

private:
    // A blank that begins no sequence (a lone CR begins one that the scan
    // may read as a blank).
    static bool IsPlainBlank(uint8_t c) {
        return kJsonSyntax.lead[c] == kLeadBlank && (kJsonSyntax.flags[c] & kByteSequence) == 0;
    }
    void SetValue(TableNode& node, const TokenEntry& token);
    // As TableNode::SetText: narrow text without bytes of 0x80 or above is
    // a string (pooled), other text a wide string read from UTF-8.
    void SetText(TableNode& node, TextRef text);
    // A quoted text with escapes, decoded, as SetText.
    void SetEscapedText(TableNode& node, TextRef inner);
    void SetBytes(TableNode& node, int32_t type, TextRef bytes) {
        node.value.Clear();
        node.value.type = type;
        store_.Set(node.value.text, bytes);
    }
    // The name of a member's token as out's text.
    void SetName(String& out, const TokenEntry& token);
    TableNode& Node(int32_t slot) { return slot < 0 ? table_->root : pending_.items[slot]; }
    // A fresh child on the stack, unnamed; its slot, or -1.
    int32_t Push();
    // Moves the children above base into the node of slot; false when
    // memory runs out (the children are then dropped).
    bool Commit(int32_t slot, int32_t base);
    bool ReadObject(int32_t depth);
    bool ReadArray(int32_t depth);
    int32_t OffsetOf(const TokenEntry& token) const {
        return int32_t(token.token.data - text.data);
    }

    DataTable* table_;
    TextStore store_;
    TextPool pool_;
    ScratchStack<String> pendingNames_;
    ScratchStack<TableNode> pending_;
};

int32_t JsonParser::Push() {
    const int32_t slot = pending_.Push();
    if (slot < 0) return -1;
    if (pendingNames_.Push() < 0) {
        --pending_.items.count;
        return -1;
    }
    // A copy of a fresh node's bytes (nodes on the stack are moved as bytes
    // anyway): the compiler writes a constructed node's zeros with a string
    // store, which costs more than the copy at this size.
    static const TableNode fresh;
    std::memcpy(static_cast<void*>(&pending_.items[slot]), static_cast<const void*>(&fresh),
                sizeof(TableNode));
    pending_.items[slot].owner = table_;
    new (&pendingNames_.items[slot]) String();
    return slot;
}

void JsonParser::SetName(String& out, const TokenEntry& token) {
    if (token.type != kScriptString) {
        pool_.Set(out, token.token);
        return;
    }
    const TextRef inner = TokenInnerText(token.token);
    if (!token.escaped) {
        pool_.Set(out, inner);
        return;
    }
    char* chars = store_.Reserve(inner.length);
    if (chars == nullptr) {
        out = DecodeJsonStringOnHeap(inner);
        return;
    }
    const int32_t n = DecodeJsonString(inner, chars);
    chars[n] = 0;
    chars[n + 1] = 0;
    TextStore::Hand(out, chars, n);
}

bool JsonParser::Commit(int32_t slot, int32_t base) {
    baseArray<TableNode>& pending = pending_.items;
    baseArray<String>& pendingNames = pendingNames_.items;
    const int32_t n = pending.count - base;
    if (n == 0) return true;
    TableNode& node = Node(slot);
    const int32_t names = node.names.count;
    const bool moved = AppendMoved(node.names, &pendingNames[base], n, &table_->arena) >= 0 &&
                       AppendMoved(node.children, &pending[base], n, &table_->arena) >= 0;
    if (!moved) {
        node.names.count = names;
        for (int32_t i = base; i < pending.count; ++i) {
            pending[i].~TableNode();
            pendingNames[i].~String();
        }
    }
    pending.count = base;
    pendingNames.count = base;
    return moved;
}

void JsonParser::SetText(TableNode& node, TextRef text) {
    node.value.Clear();
    if (IsNarrow(text)) {
        node.value.type = kScriptString;
        pool_.Set(node.value.text, text);
        return;
    }
    // UTF-16 units as bytes; no code point takes more units than bytes.
    node.value.type = kScriptWString;
    char* chars = text.length < INT32_MAX / 2 ? store_.Reserve(text.length * 2) : nullptr;
    if (chars == nullptr) {
        const WString wide = Utf8ToWide(text);
        node.value.text = String(reinterpret_cast<const char*>(wide.Data()), wide.Length() * 2);
        return;
    }
    const int32_t n = 2 * Utf8ToWideInto(text, reinterpret_cast<char16_t*>(chars));
    chars[n] = 0;
    chars[n + 1] = 0;
    TextStore::Hand(node.value.text, chars, n);
}

void JsonParser::SetEscapedText(TableNode& node, TextRef inner) {
    char* chars = store_.Reserve(inner.length);
    if (chars == nullptr) {
        node.SetText(DecodeJsonStringOnHeap(inner).View());
        return;
    }
    const TextRef decoded(chars, DecodeJsonString(inner, chars));
    if (!IsNarrow(decoded)) {
        // The decoded bytes are read once more, as UTF-8.
        SetText(node, decoded);
        return;
    }
    node.value.Clear();
    node.value.type = kScriptString;
    if (decoded.length == 0) return;
    chars[decoded.length] = 0;
    chars[decoded.length + 1] = 0;
    TextStore::Hand(node.value.text, chars, decoded.length);
}

// The common number words (a sign, 1 to 18 digits, a "." and up to 9 more)
// in one pass, with the arithmetic of the general route below (ParseInt64,
// then SetTableValue and its ParseFloat) so that every bit agrees; false
// for any other word, which takes that route.
bool SetPlainNumber(TableNode& node, TextRef word) {
    int32_t i = 0;
    if (word.length > 0 && (word[0] == '-' || word[0] == '+')) i = 1;
    const int32_t digitsFrom = i;
    uint64_t integer = 0;
    for (; i < word.length && uint8_t(word[i] - '0') < 10; ++i)
        integer = integer * 10 + uint64_t(word[i] - '0');
    const int32_t digits = i - digitsFrom;
    if (digits == 0 || digits > 18) return false;
    const double sign = word[0] == '-' ? -1.0 : 1.0;
    if (i == word.length) {
        // Large integers become binaries there.
        if (word[0] != '-' && integer > uint64_t(kJsonLargeInteger)) return false;
        node.value.SetNumber(static_cast<float>(static_cast<double>(integer) * sign));
        node.decimals = 0;
        return true;
    }
    if (word[i] != '.') return false;
    const int32_t point = i;
    uint64_t fraction = 0;
    uint64_t divisor = 1;
    for (++i; i < word.length && uint8_t(word[i] - '0') < 10; ++i) {
        fraction = fraction * 10 + uint64_t(word[i] - '0');
        divisor *= 10;
    }
    if (i != word.length || i - point - 1 > 9) return false;
    node.value.SetNumber(
        static_cast<float>((static_cast<double>(fraction) / static_cast<double>(divisor) +
                            static_cast<double>(integer)) *
                           sign));
    node.decimals = word.length - point - 1;
    return true;
}

void JsonParser::SetValue(TableNode& node, const TokenEntry& token) {
    node.sourceOffset = OffsetOf(token);
    if (token.type == kScriptString) {
        const TextRef inner = TokenInnerText(token.token);
        if (!token.escaped) {
            SetText(node, inner);
        } else {
            SetEscapedText(node, inner);
        }
        return;
    }
    if (token.type == kScriptVector) {
        // Read into a heap text first, off the node (heap memory the node
        // held would make the tree's destruction visit every node): vectors
        // are the table language's, seldom seen in JSON.
        ScriptValue vector;
        SetVectorValue(vector, TokenInnerText(token.token));
        SetBytes(node, kScriptVector, vector.text.View());
        return;
    }
    const TextRef word = token.token;
    if (SetPlainNumber(node, word)) return;
    TextRef prefix;
    if (IsIdentifierPrefix(word, &prefix)) {
        SetText(node, word);
        return;
    }
    if (word.length > 3 && word[0] == '0' && word[1] == 'x') {
        // As TableNode::SetHexBinary.
        node.value.Clear();
        node.value.type = kScriptBinary;
        const int32_t n = (word.length - 2) / 2;
        if (char* chars = store_.Reserve(n)) {
            HexDecodeInto(chars, word.data + 2, n);
            TextStore::Hand(node.value.text, chars, n);
        } else {
            node.SetHexBinary(TextRef(word.data + 2, word.length - 2));
        }
        return;
    }
    int64_t integer = 0;
    if (ParseInt64(word, &integer) && integer > kJsonLargeInteger) {
        SetBytes(node, kScriptBinary, TextRef(reinterpret_cast<const char*>(&integer), 8));
        return;
    }
    // The table rules on a node of their own: a word that is no number
    // takes a heap text there before it becomes the node's text.
    TableNode number;
    SetTableValue(number, word, kScriptEmpty);
    node.decimals = number.decimals;
    if (number.value.type == kScriptNumber) {
        node.value.SetNumber(number.value.number);
    } else {
        SetText(node, word);
    }
}

bool JsonParser::ParseObject(int32_t slot, int32_t depth) {
    if (depth >= kJsonMaxDepth) {
        ReportError(kMessageJsonTooDeep);
        return false;
    }
    const int32_t base = pending_.items.count;
    const bool ok = ReadObject(depth);
    return Commit(slot, base) && ok;
}

bool JsonParser::ParseArray(int32_t slot, int32_t depth) {
    if (depth >= kJsonMaxDepth) {
        ReportError(kMessageJsonTooDeep);
        return false;
    }
    const int32_t base = pending_.items.count;
    const bool ok = ReadArray(depth);
    return Commit(slot, base) && ok;
}

bool JsonParser::ReadObject(int32_t depth) {
    for (;;) {
        SkipSeparators();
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
                // The ":" passed without a token entry of its own, as a rule.
                const bool colonPassed = !failed && SkipColon();
                const int32_t entries = colonPassed ? 2 : 3;
                const int32_t b = colonPassed ? kTokenColon : NextToken();
                const int32_t c = NextToken();
                if (failed) return false;
                // Read in place: no token is scanned while the name is in use.
                const TokenEntry& name = Top(entries);
                if (b != kTokenColon ||
                    (c != kTokenValue && c != kTokenOpenBracket && c != kTokenOpenBrace)) {
                    Rewind(entries);
                    return false;
                }
                const int32_t child = Push();
                if (child < 0) return false;
                SetName(pendingNames_.items[child], name);
                if (c == kTokenValue) {
                    SetValue(pending_.items[child], Top());
                    for (int32_t i = 0; i < entries; ++i) Pop();
                    break;
                }
                pending_.items[child].sourceOffset = name.position;
                Rewind(1);
                for (int32_t i = 1; i < entries; ++i) Pop();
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
        SkipSeparators();
        const int32_t kind = NextToken();
        if (failed) return false;
        switch (kind) {
            case kTokenEnd:
                Pop();
                return false;
            case kTokenOpenBrace: {
                Pop();
                const int32_t child = Push();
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
                    const int32_t child = Push();
                    if (child < 0 || !ParseArray(child, depth + 1)) return false;
                }
                break;
            case kTokenCloseBracket:
                Pop();
                return true;
            case kTokenValue: {
                const int32_t child = Push();
                if (child >= 0) SetValue(pending_.items[child], Top());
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
