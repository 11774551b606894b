/*
 * Turns script text into tokens, one per call: the kind is returned and the details are left in
 * the lexer's own fields. NextToken pushes a parser entry, then ReadToken skips blanks and
 * comments and tries symbols, strings and numbers before it leaves the rest to ReadWord. Fields
 * that a token does not set keep the values of an earlier one, so the kind must be looked at
 * first. Token text points into the source text, which must outlive it.
 */
#include "script/script_lexer.h"

#include <cstring>

namespace {

struct Word {
    const char* text;
    int32_t kind;
    int32_t code;
};

// Word operators share one kind with the symbol operators below; only the code tells them apart.
constexpr Word kKeywords[] = {
    {"var", kScriptTokenVar, 0},
    {"return", kScriptTokenReturn, 0},
    {"break", kScriptTokenBreak, 0},
    {"continue", kScriptTokenContinue, 0},
    {"call", kScriptTokenCall, 0},
    {"fork", kScriptTokenFork, 0},
    {"goto", kScriptTokenGoto, 0},
    {"if", kScriptTokenIf, 0},
    {"else", kScriptTokenElse, 0},
    {"end", kScriptTokenEndKeyword, 0},
    {"while", kScriptTokenWhile, 0},
    {"for", kScriptTokenFor, 0},
    {"to", kScriptTokenTo, 0},
    {"sleep", kScriptTokenSleep, 0},
    {"wait", kScriptTokenWait, 0},
    {"import", kScriptTokenImport, 0},
    {"debug", kScriptTokenDebug, 0},
    {"debug_trace", kScriptTokenDebugTrace, 0},
    {"debug_watch", kScriptTokenDebugWatch, 0},
    {"debug_value", kScriptTokenDebugValue, 0},
    {"debug_error", kScriptTokenDebugError, 0},
    {"program", kScriptTokenOperator, kOperatorProgram},
    {"and", kScriptTokenOperator, kOperatorAnd},
    {"or", kScriptTokenOperator, kOperatorOr},
    {"not", kScriptTokenOperator, kOperatorNot},
    {"hook", kScriptTokenOperator, kOperatorHook},
};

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

// Bytes up to 0x20 are blanks, and so are 0x80-0xFF outside strings.
bool IsBlank(char c) {
    return static_cast<signed char>(c) <= 0x20;
}

}  // namespace

// The entry is pushed before blanks and comments are skipped, so it marks the place before them,
// not the token's first character.
int32_t ScriptLexer::NextToken() {
    if (!parser.PushEntry()) {
        // Without room for the entry the text counts as ended; the caller
        // still pops or rewinds, which the stack tolerates.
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
        // A section needs its bracket at the very start of a line; after a blank, the same
        // character falls through to the symbols as punctuation.
        if (c == '[' && p.position == 0) {
            ++p.position;
            return kScriptTokenSection;
        }
        // This must come before the blank test, since a newline is also below 0x20 and would be
        // skipped uncounted. A newline followed by a bracket gives the section token alone, with
        // no line break before it.
        if (c == '\n') {
            ++p.position;
            ++p.line;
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
        // The newline itself is left unread, so the next turn still counts the line and returns
        // its token.
        if (p.LookingAt("//", 2)) {
            while (p.position < length && data[p.position] != '\n') ++p.position;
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
                ReportError(kMessageScriptUnterminatedComment);
                // The rest of the text is comment: nothing after it can be read.
                p.SeekTo(length);
                return kScriptTokenEndOfText;
            }
            // A comment that spans lines stands for a single line break token, however many lines
            // it covers.
            const bool lineBreak = p.CountLinesTo(close);
            p.position = close + 2;
            if (lineBreak) return kScriptTokenLineBreak;
            continue;
        }
        break;
    }

    // The first match wins. Comments are already gone here; otherwise their first slash would be
    // taken as a division.
    for (const Symbol& s : kSymbols) {
        if (p.Match(s.text, s.length)) {
            operatorCode = s.code;
            return s.kind;
        }
    }

    const char c = data[p.position];
    if (c == '"') {
        const int32_t start = p.position + 1;
        int32_t end = start;
        while (end < length && data[end] != '"' && data[end] != '\n') ++end;
        if (end >= length || data[end] != '"') {
            ReportError(kMessageScriptUnterminatedString);
            p.NextLine();
            return kScriptTokenEndOfText;
        }
        // The quotes are left out and a backslash has no special meaning. With the opening quote
        // of "ab" at 10, start is 11, end is 13, the length 2 and the next position 14.
        tokenText = TextRef(data + start, end - start);
        tokenType = kScriptTokenTypeString;
        p.position = end + 1;
        return kScriptTokenString;
    }
    // A sign is never part of the number: "-5" gives the subtract operator first, then 5.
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
        // Tested before the keywords, so "end:" is a label. The colon is consumed but stays out of
        // the token text.
        if (p.Match(":", 1)) return kScriptTokenLabel;
        for (const Word& k : kKeywords) {
            const int32_t n = int32_t(strlen(k.text));
            // The word has no terminating zero, hence the length test first; it also keeps "debug"
            // from matching "debug_trace". Case counts: "Var" is an identifier.
            if (n == word.length && memcmp(k.text, word.data, size_t(n)) == 0) {
                operatorCode = k.code;
                return k.kind;
            }
        }
        return kScriptTokenIdentifier;
    }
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
