/*
 * Turns script source text into tokens one call at a time, returning each token's kind and leaving
 * its details in the lexer's fields. NextToken saves the parser's position as an entry, then
 * ReadToken passes over blanks and comments and tries line breaks, symbols, strings and numbers in
 * turn; whatever is left goes to ReadWord for names, keywords, labels and members. A token sets
 * only the fields it needs, and un-reading moves the parser back without restoring them, so
 * callers must go by the returned kind.
 */
#include "script/compiler/script_lexer.h"

#include <cstring>

namespace script {

namespace {

struct Word {
    const char* text;
    int32_t length;
    int32_t kind;
    int32_t code;
};

// Lengths are written by hand and must equal the text's length, since the lookup compares them
// before the bytes. A longer keyword also needs kLongestKeyword raised, or ReadWord returns it as
// an identifier before reaching this table.
constexpr Word kKeywords[] = {
    {"var", 3, kScriptTokenVar, 0},
    {"return", 6, kScriptTokenReturn, 0},
    {"break", 5, kScriptTokenBreak, 0},
    {"continue", 8, kScriptTokenContinue, 0},
    {"call", 4, kScriptTokenCall, 0},
    {"fork", 4, kScriptTokenFork, 0},
    {"goto", 4, kScriptTokenGoto, 0},
    {"if", 2, kScriptTokenIf, 0},
    {"else", 4, kScriptTokenElse, 0},
    {"end", 3, kScriptTokenEndKeyword, 0},
    {"while", 5, kScriptTokenWhile, 0},
    {"for", 3, kScriptTokenFor, 0},
    {"to", 2, kScriptTokenTo, 0},
    {"sleep", 5, kScriptTokenSleep, 0},
    {"wait", 4, kScriptTokenWait, 0},
    {"import", 6, kScriptTokenImport, 0},
    {"debug", 5, kScriptTokenDebug, 0},
    {"debug_trace", 11, kScriptTokenDebugTrace, 0},
    {"debug_watch", 11, kScriptTokenDebugWatch, 0},
    {"debug_value", 11, kScriptTokenDebugValue, 0},
    {"debug_error", 11, kScriptTokenDebugError, 0},
    {"program", 7, kScriptTokenOperator, kOperatorProgram},
    {"and", 3, kScriptTokenOperator, kOperatorAnd},
    {"or", 2, kScriptTokenOperator, kOperatorOr},
    {"not", 3, kScriptTokenOperator, kOperatorNot},
    {"hook", 4, kScriptTokenOperator, kOperatorHook},
};
// No keyword is longer.
constexpr int32_t kLongestKeyword = 11;

// program_builder.h declares another Symbol in namespace script; including it here would make the
// unqualified name in ReadToken ambiguous.
struct Symbol {
    const char* text;
    int32_t length;
    int32_t kind;
    int32_t code;
};

// Two-character forms before the one-character ones they start with.
constexpr Symbol kSymbols[] = {
    {";", 1, kScriptTokenSemicolon, 0},
    {"{", 1, kScriptTokenOpenBrace, 0},
    {"}", 1, kScriptTokenCloseBrace, 0},
    {"=", 1, kScriptTokenAssign, 0},
    {"<=", 2, kScriptTokenOperator, kOperatorLessEqual},
    {"<>", 2, kScriptTokenOperator, kOperatorNotEqual},
    {"<", 1, kScriptTokenOperator, kOperatorLess},
    {">=", 2, kScriptTokenOperator, kOperatorGreaterEqual},
    {">", 1, kScriptTokenOperator, kOperatorGreater},
    {"&", 1, kScriptTokenOperator, kOperatorShare},
    {"+", 1, kScriptTokenOperator, kOperatorAdd},
    {"-", 1, kScriptTokenOperator, kOperatorSubtract},
    {"*", 1, kScriptTokenOperator, kOperatorMultiply},
    {"/", 1, kScriptTokenOperator, kOperatorDivide},
    {"(", 1, kScriptTokenPunctuation, '('},
    {")", 1, kScriptTokenPunctuation, ')'},
    {",", 1, kScriptTokenPunctuation, ','},
    {"[", 1, kScriptTokenPunctuation, '['},
    {"]", 1, kScriptTokenPunctuation, ']'},
};

// The characters that start a symbol of kSymbols.
constexpr bool MakesSymbol(char c) {
    for (const Symbol& s : kSymbols) {
        if (s.text[0] == c) return true;
    }
    return false;
}
// Built at compile time from kSymbols, so a new symbol needs no second edit here. The index must
// stay below 128.
struct SymbolStarts {
    bool starts[128] = {};
    constexpr SymbolStarts() {
        for (int c = 0; c < 128; ++c) starts[c] = MakesSymbol(char(c));
    }
    constexpr bool operator[](uint8_t c) const { return starts[c]; }
};
constexpr SymbolStarts kSymbolStart;

// Bytes up to 0x20 are blanks, and so are 0x80-0xFF outside strings.
bool IsBlank(char c) {
    // The cast makes the result the same whether plain char is signed or not: 0xEF becomes -17,
    // which is below 0x20.
    return static_cast<signed char>(c) <= 0x20;
}

// The start of the first line: the text's start, or just after a UTF-8
// byte-order mark there.
bool IsTextStart(const char* data, int32_t position) {
    return position == 0 ||
           (position == 3 && data[0] == '\xEF' && data[1] == '\xBB' && data[2] == '\xBF');
}

}  // namespace

int32_t ScriptLexer::NextToken() {
    if (!parser.PushEntry()) {
        // Without room for the entry the text counts as ended; the caller
        // still pops or rewinds, which the stack tolerates.
        outOfMemory = true;
        return kScriptTokenEndOfText;
    }
    return ReadToken();
}

int32_t ScriptLexer::ReadToken() {
    TokenParser& p = parser;
    const char* data = p.text.data;
    const int32_t length = p.text.length;
    for (;;) {
        if (p.AtEnd()) return kScriptTokenEndOfText;
        const char c = data[p.position];
        if (c == '[' && IsTextStart(data, p.position)) {
            ++p.position;
            return kScriptTokenSection;
        }
        // Must come before the blank test, because a line feed (0x0A) would pass as a blank and
        // its line would go uncounted.
        if (c == '\n') {
            ++p.position;
            ++p.line;
            // The feed and the bracket become one section token, with no line break token before
            // it. With a space between them, the feed gives a line break and the bracket is later
            // read as punctuation.
            if (p.position < length && data[p.position] == '[') {
                ++p.position;
                return kScriptTokenSection;
            }
            return kScriptTokenLineBreak;
        }
        if (IsBlank(c)) {
            ++p.position;
            continue;
        }
        // Both comment forms are tested before the symbols, where "/" would match as the divide
        // operator.
        if (p.LookingAt("//", 2)) {
            // A line comment ends at CR as well, as the preprocessor's does:
            // in text whose lines end with CR alone it took in everything
            // after it.
            while (p.position < length && data[p.position] != '\n' && data[p.position] != '\r') {
                ++p.position;
            }
            continue;
        }
        if (p.LookingAt("/*", 2)) {
            const int32_t start = p.position + 2;
            int32_t close = -1;
            for (int32_t i = start; i + 1 < length; ++i) {
                if (data[i] == '*' && data[i + 1] == '/') {
                    close = i;
                    break;
                }
            }
            if (close < 0) {
                // Reported before the seek, while the parser still stands at the comment's
                // opening.
                ReportError(kMessageScriptUnterminatedComment);
                // The rest of the text is comment: nothing after it can be read.
                p.SeekTo(length);
                return kScriptTokenEndOfText;
            }
            const bool lineBreak = p.CountLinesTo(close);
            p.position = close + 2;
            // A comment that spans lines still separates statements, and gives a single line break
            // token for the whole of it.
            if (lineBreak) return kScriptTokenLineBreak;
            continue;
        }
        break;
    }

    const char first = data[p.position];
    // Bytes from 0x80 up were passed over as blanks above, so the index stays inside the 128-entry
    // table even where char is signed.
    if (first <= 0x7E && kSymbolStart[uint8_t(first)]) {
        for (const Symbol& s : kSymbols) {
            if (s.text[0] == first && p.Match(s.text, s.length)) {
                operatorCode = s.code;
                return s.kind;
            }
        }
    }

    const char c = data[p.position];
    if (c == '"') {
        // There are no escapes: a backslash is an ordinary character, and the next quote ends the
        // string. With the opening quote at 10 and three characters inside, start is 11, end is 14
        // and reading goes on at 15. The text is a view into the source, not a copy.
        const int32_t start = p.position + 1;
        int32_t end = start;
        while (end < length && data[end] != '"' && data[end] != '\n') ++end;
        if (end >= length || data[end] != '"') {
            ReportError(kMessageScriptUnterminatedString);
            p.NextLine();
            return kScriptTokenEndOfText;
        }
        tokenText = TextRef(data + start, end - start);
        tokenType = kScriptTokenTypeString;
        p.position = end + 1;
        return kScriptTokenString;
    }
    // A sign is not part of a number: "-5" gives the subtract operator first, then the number 5.
    if (c >= '0' && c <= '9') {
        TextRef view;
        if (p.ReadNumber(&number, &view)) {
            tokenText = view;
            tokenType = kScriptTokenTypeNumber;
            p.position += view.length;
            return kScriptTokenNumber;
        }
        ReportError(kMessageBadNumberFormat);
        p.NextLine();
        return ReadWord();
    }
    return ReadWord();
}

int32_t ScriptLexer::ReadWord() {
    TokenParser& p = parser;
    TextRef word;
    if (p.ReadIdentifier(&word)) {
        tokenText = word;
        tokenType = kScriptTokenTypeName;
        // Tested before the keywords, so "end:" is a label with the text "end", not the keyword.
        if (p.Match(":", 1)) return kScriptTokenLabel;
        if (word.length > kLongestKeyword) return kScriptTokenIdentifier;
        for (const Word& k : kKeywords) {
            // Keywords match byte for byte, so "If" is an identifier. The cheap length and
            // first-letter tests spare most memcmp calls.
            if (k.length == word.length && k.text[0] == word.data[0] &&
                memcmp(k.text, word.data, size_t(k.length)) == 0) {
                operatorCode = k.code;
                return k.kind;
            }
        }
        return kScriptTokenIdentifier;
    }
    // A name after the dot is not looked up among the keywords, so ".end" is a member named "end".
    // ".." gives two dot tokens, one per call.
    if (p.Match(".", 1)) {
        if (p.ReadIdentifier(&word)) {
            tokenText = word;
            tokenType = kScriptTokenTypeName;
            return kScriptTokenMember;
        }
        return kScriptTokenDot;
    }
    // The character is taken, so that a caller that only pops moves on.
    tokenText = TextRef(p.text.data + p.position, 1);
    ++p.position;
    return kScriptTokenOther;
}

}  // namespace script
