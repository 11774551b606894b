// A TextParser with a stack of token entries, shared by every tokenizer of
// the table and script texts. A token reader pushes an entry and leaves it
// on the stack with the token's text and type; the caller pops it (the
// token is consumed) or rewinds to it (the token is un-read). Entries hold
// positions inside the text only: tokens are never copied.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/text_parser.h"
#include "script/script_namespace.h"

namespace script {

struct TokenEntry {
    int32_t position;  // cursor when the entry was pushed, before any blanks
    int32_t line;
    TextRef token;
    int32_t type;  // a value type code for value tokens, else 0 or a character
    // A quoted string of a syntax with escapes holds a backslash: readers
    // decode only such strings. Set by the string scan only.
    bool escaped = false;
};

// A string's or vector's text inside its delimiters (empty when the token is
// shorter than the two).
inline TextRef TokenInnerText(TextRef token) {
    return token.length < 2 ? TextRef("", 0) : TextRef(token.data + 1, token.length - 2);
}

// The stack grows by this many entries at a time and never shrinks.
constexpr int32_t kTokenStackStep = 128;

struct TokenParser : TextParser {
    TokenParser() = default;
    explicit TokenParser(TextRef source) : TextParser(source) {}
    ~TokenParser();
    TokenParser(const TokenParser&) = delete;
    TokenParser& operator=(const TokenParser&) = delete;

    // Pushes {cursor, line, empty token at the cursor, 0}; false when memory
    // runs out (the caller then treats the text as ended). Inline: every
    // token pushes one.
    bool PushEntry() {
        if (depth == capacity && !GrowEntries()) return false;
        // The cursor and the line are read apart (the volatile read keeps
        // the compiler from joining them): one wide load of both, just
        // stored apart by the scanner, waits for those stores to retire,
        // once per token.
        TokenEntry& entry = entries[depth++];
        entry.position = position;
        entry.line = *static_cast<const volatile int32_t*>(&line);
        entry.token = TextRef(text.data + position, 0);
        entry.type = 0;
        return true;
    }
    // Cursor and line from the n-th entry from the top (1 = the top), then n
    // entries dropped.
    void Rewind(int32_t n);
    void Pop() {
        if (depth > 0) --depth;
    }
    void SetTokenText(int32_t start, int32_t length);
    void SetTokenType(int32_t type) { entries[depth - 1].type = type; }

    TokenEntry& Top(int32_t n = 1) { return entries[depth - n]; }
    int32_t Depth() const { return depth; }

    // Room for kTokenStackStep more entries; false when memory runs out.
    bool GrowEntries();

    TokenEntry* entries = nullptr;
    int32_t depth = 0;
    int32_t capacity = 0;
};

}  // namespace script
