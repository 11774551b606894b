// The lexer of ".script" source text. Each NextToken pushes a token entry
// on the parser's stack; the caller pops it (the token is consumed) or
// rewinds to it (the token is un-read, blanks before it included). Lines
// count line feeds; CR is a blank.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/table/token_parser.h"
#include "script/vm/opcodes.h"

namespace script {

// Token kinds of NextToken.
enum ScriptTokenKind : int32_t {
    kScriptTokenOther = 0,  // a character that starts no token (taken as tokenText)
    kScriptTokenEndOfText = 1,
    kScriptTokenLineBreak = 2,
    kScriptTokenSection = 3,  // "[" at a line start: an embedded table
    kScriptTokenSemicolon = 4,
    kScriptTokenMember = 5,  // "." directly followed by a name
    kScriptTokenDot = 6,
    kScriptTokenLabel = 7,  // "name:"
    kScriptTokenIdentifier = 8,
    kScriptTokenAssign = 9,
    kScriptTokenOperator = 10,  // code in operatorCode
    kScriptTokenString = 11,
    kScriptTokenNumber = 12,
    kScriptTokenPunctuation = 13,  // the character in operatorCode
    kScriptTokenOpenBrace = 14,
    kScriptTokenCloseBrace = 15,
    kScriptTokenVar = 16,
    kScriptTokenReturn = 17,
    kScriptTokenBreak = 18,
    kScriptTokenContinue = 19,
    kScriptTokenCall = 20,
    kScriptTokenFork = 21,
    kScriptTokenGoto = 22,
    kScriptTokenIf = 23,
    kScriptTokenElse = 24,
    kScriptTokenEndKeyword = 25,
    kScriptTokenWhile = 26,
    kScriptTokenFor = 27,
    kScriptTokenTo = 28,
    kScriptTokenSleep = 29,
    kScriptTokenWait = 30,
    kScriptTokenImport = 31,
    kScriptTokenDebug = 32,
    kScriptTokenDebugTrace = 33,
    kScriptTokenDebugWatch = 34,
    kScriptTokenDebugValue = 35,
    kScriptTokenDebugError = 36,
};

// Value types of the token text.
enum ScriptTokenType : int32_t {
    kScriptTokenTypeName = 0,
    kScriptTokenTypeNumber = 2,
    kScriptTokenTypeString = 4,
};

// Messages of the lexer.
inline constexpr const char* kMessageScriptUnterminatedComment = "Unterminated comment";
inline constexpr const char* kMessageScriptUnterminatedString = "Unterminated string";
inline constexpr const char* kMessageBadNumberFormat = "Bad number format";

class ScriptLexer {
public:
    explicit ScriptLexer(TextRef source) : parser(source) {}
    virtual ~ScriptLexer() = default;
    ScriptLexer(const ScriptLexer&) = delete;
    ScriptLexer& operator=(const ScriptLexer&) = delete;

    // Reads the next token (pushing its entry) and returns its kind.
    int32_t NextToken();
    // The token just read is consumed or un-read.
    void Consume() { parser.Pop(); }
    void Unread() { parser.Rewind(1); }
    // Moves past the next line feed.
    void SkipLine() { parser.NextLine(); }

    // Lexer diagnostics, with the parser's current line.
    virtual void ReportError(TextRef text) {}

    TokenParser parser;
    TextRef tokenText;  // identifier, member name, string without quotes, number
    int32_t tokenType = kScriptTokenTypeName;
    int32_t operatorCode = 0;
    float number = 0.0f;
    // A token entry could not be pushed: the text was cut short there.
    bool outOfMemory = false;

private:
    int32_t ReadToken();
    int32_t ReadWord();
};

}  // namespace script
