// The parsers of ".table" text. Line form: sections "[name] heads...",
// rows "name: cells..." or "cells...", named values "name = value", cells
// "name = value" or "value"; a line ends only at CR LF. Block form: one
// section "[name] heads = id {" whose rows follow up to a "}" that begins a
// line (script sources embed tables this way).
//
// TableScanner tokenizes, by the rules of a TokenSyntax: the line and block
// forms here, and the texts read like tables (JSON, value dumps) with the
// bytes whose rules differ classed otherwise. Parser0 walks the statements,
// calling its virtual slots; Parser builds a table tree from them.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/message_sink.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"
#include "script/table/table_node.h"
#include "script/table/token_parser.h"

namespace script {

// Token kinds of the table scanner.
enum TableTokenKind : int32_t {
    kTokenEnd = 0,
    kTokenLineBreak = 1,
    kTokenComment = 2,
    kTokenEquals = 3,
    kTokenColon = 4,
    kTokenOpenBracket = 5,
    kTokenCloseBracket = 7,
    kTokenValue = 8,
    kTokenOpenBrace = 11,
    kTokenCloseBrace = 12,
    kTokenComma = 13,
    kTokenOpenParen = 14,
    kTokenCloseParen = 15,
    kTokenEllipsis = 16,    // "..."
    kTokenEmptyValue = 17,  // "<0>"
    kTokenId = 18,          // "#" and what follows up to a blank or a line break
};

// A byte a word of the line form can hold: a word ends at a blank (any
// byte up to 0x20, and bytes from 0x80 on), at "[", "]", "=" and ":", and
// where a string, vector or formula begins.
constexpr bool IsTableWordByte(char c) {
    return static_cast<signed char>(c) > 0x20 && c != '[' && c != ']' && c != '=' && c != ':' &&
           c != '{' && c != '"' && c != '(';
}

// A comment ("//" or "/*") begins at p of bytes[0, end), and ends a word.
inline bool StartsTableComment(const char* bytes, int32_t p, int32_t end) {
    return bytes[p] == '/' && p + 1 < end && (bytes[p + 1] == '/' || bytes[p + 1] == '*');
}

// What a byte begins where a token starts (unless a sequence begins there).
enum TokenLead : uint8_t {
    kLeadWord,
    kLeadBlank,    // skipped before a token
    kLeadPunct,    // a token of the byte alone, of the byte's kind
    kLeadString,   // up to the next double quote
    kLeadVector,   // up to the next ")"
    kLeadFormula,  // up to the matching "}"
    kLeadId,       // up to a blank or a line break
};

// Flags of a byte.
enum TokenByteFlag : uint8_t {
    kByteWord = 1,  // goes on a word
    // Begins a sequence where the bytes that follow match: CR LF a line
    // break; "//", "/*" and "--" comments; "..." and "<0>" tokens.
    kByteSequence = 2,
    kByteBreaksWord = 4,   // the sequence it begins ends a word
    kByteEndsComment = 8,  // ends a "//" or "--" comment
    // Ends a word, and the token it begins is scanned then (by the line
    // form's rules) so that its fault is reported with the word.
    kByteScanAhead = 16,
};

// The rules of one text kind for the table scanner, as classes of bytes.
struct TokenSyntax {
    uint8_t lead[256] = {};
    uint8_t flags[256] = {};
    uint8_t kind[256] = {};      // of a one-byte token
    bool stringEscapes = false;  // a backslash takes the next byte into a string
    // A string runs over line breaks (counting them) and, without its
    // closing quote, to the end of the text: no fault.
    bool stringsSpanLines = false;

    constexpr void SetLead(const char* bytes, TokenLead byteLead) {
        for (; *bytes != '\0'; ++bytes) lead[uint8_t(*bytes)] = byteLead;
    }
    constexpr void SetPunct(char c, int32_t tokenKind) {
        lead[uint8_t(c)] = kLeadPunct;
        kind[uint8_t(c)] = uint8_t(tokenKind);
    }
    constexpr void SetFlags(const char* bytes, uint8_t set, uint8_t clear = 0) {
        for (; *bytes != '\0'; ++bytes) {
            flags[uint8_t(*bytes)] = uint8_t((flags[uint8_t(*bytes)] & ~clear) | set);
        }
    }
};

// The line form: blanks are the bytes up to 0x20 and from 0x80; CR LF is a
// line break; "//" (up to a CR) and "/*" begin comments; "[", "]", "=" and
// ":" are tokens; "{" begins a formula, a double quote a string and "(" a
// vector, each ending a word before it; any other byte begins a word.
constexpr TokenSyntax MakeTableLineSyntax() {
    TokenSyntax s;
    for (int32_t c = 0; c < 256; ++c) {
        s.lead[c] = static_cast<signed char>(c) <= 0x20 ? kLeadBlank : kLeadWord;
        s.flags[c] = IsTableWordByte(char(c)) ? kByteWord : 0;
    }
    s.SetFlags("\r", kByteSequence | kByteEndsComment);
    s.SetFlags("/", kByteSequence | kByteBreaksWord);
    s.SetPunct('[', kTokenOpenBracket);
    s.SetPunct(']', kTokenCloseBracket);
    s.SetPunct('=', kTokenEquals);
    s.SetPunct(':', kTokenColon);
    s.SetLead("{", kLeadFormula);
    s.SetLead("\"", kLeadString);
    s.SetLead("(", kLeadVector);
    s.SetFlags("{\"(", kByteScanAhead);
    return s;
}

inline constexpr TokenSyntax kTableLineSyntax = MakeTableLineSyntax();

// The first token of a block row: braces instead of formulas, and no
// vectors ("(" begins a word that is empty: a fault).
inline constexpr TokenSyntax kTableBlockSyntax = [] {
    TokenSyntax s = kTableLineSyntax;
    s.SetPunct('{', kTokenOpenBrace);
    s.SetPunct('}', kTokenCloseBrace);
    s.SetLead("(", kLeadWord);
    return s;
}();

// Messages of the table parsers.
inline constexpr const char* kMessageUnterminatedComment = "Unterminated comment";
inline constexpr const char* kMessageUnterminatedExpression = "Unterminated expression";
inline constexpr const char* kMessageUnterminatedString = "Unterminated string";
inline constexpr const char* kMessageUnterminatedVector = "Unterminated vector";
inline constexpr const char* kMessageMissingTableBracket = "Misssing ]";
inline constexpr const char* kMessageMissingEqualsBrace = "Misssing = {";
inline constexpr const char* kMessageMissingOpenBrace = "Misssing {";
inline constexpr const char* kMessageMissingCloseBrace = "Misssing }";

// Name text of a token: a quoted string without its quotes, else the text.
TextRef TokenNameText(const TokenEntry& entry);
// Sets node's value from a token by the table value rules (formula,
// quoted string, vector, identifier, 0x binary, number, other word).
void SetTableValue(TableNode& node, TextRef token, int32_t type);
// Floats of a vector text (without its parentheses), as the value's bytes.
void SetVectorValue(ScriptValue& value, TextRef inner);

// The tokenizer of the table language, which the JSON and value dump
// readers share: one scan whose rules come from a TokenSyntax.
class TableScanner : public TokenParser {
public:
    TableScanner() = default;
    explicit TableScanner(TextRef source) : TokenParser(source) {}

    // Pushes an entry and scans the next token into it; kind 0 once failed.
    int32_t ScanToken(const TokenSyntax& syntax, bool stopAtBlank, bool keepComments) {
        if (!PushEntry()) {
            failed = true;
            return kTokenEnd;
        }
        if (failed) return kTokenEnd;
        return ScanInto(Top(), syntax, stopAtBlank, keepComments);
    }
    // Scans the next token into entry, an entry for the cursor that is not
    // on the stack; returns the kind.
    int32_t ScanInto(TokenEntry& entry, const TokenSyntax& syntax, bool stopAtBlank,
                     bool keepComments);

    // Reports with the error flag after setting *sinkLine (when given) to
    // the current line; ends the parse.
    void ReportError(TextRef message) { ReportErrorOnLine(message, line); }
    // The same on the line the token of entry begins on. The parsers read
    // tokens ahead, past a line break when the fault is at a line's end,
    // and the fault belongs to the line of the token that shows it.
    void ReportErrorAt(const TokenEntry& entry, TextRef message) {
        ReportErrorOnLine(message, entry.line);
    }

    MessageSink* sink = nullptr;
    int32_t* sinkLine = nullptr;
    bool failed = false;

private:
    void ReportErrorOnLine(TextRef message, int32_t errorLine);
    // ScanInto from the cursor on, every byte by the general rules.
    int32_t ScanFrom(TokenEntry& entry, const TokenSyntax& syntax, bool stopAtBlank,
                     bool keepComments);
    int32_t ScanSequence(TokenEntry& entry, const TokenSyntax& syntax, bool keepComments);
    int32_t ScanFormula(TokenEntry& entry);
    int32_t ScanQuoted(TokenEntry& entry, const TokenSyntax& syntax, bool string);
    int32_t ScanId(TokenEntry& entry, const TokenSyntax& syntax);
    int32_t ScanWord(TokenEntry& entry, const TokenSyntax& syntax);
    void SetText(TokenEntry& entry, int32_t start, int32_t length) const;
};

namespace HeadTable {

class Parser0 : public TableScanner {
public:
    explicit Parser0(const String& source);
    virtual ~Parser0() = default;

    int32_t NextToken(bool stopAtBlank, bool keepComments);
    bool ParseLine();
    bool ParseRow();
    bool ParseBlock();

    virtual void BeginLine() {}
    virtual void BeginSection(TextRef name, int32_t sourcePos) {}
    virtual void AddRow(TextRef name, int32_t sourcePos, const StringArray& heads) {}
    virtual void AddNamedValue(TextRef name, int32_t sourcePos, TextRef value, int32_t valueType) {}
    virtual void SetCell(int32_t column, TextRef name, int32_t sourcePos, TextRef value,
                         int32_t valueType) {}

    String source;
    TableNode* root = nullptr;
    StringArray heads;
    int32_t statementCount = 0;
    String blockIdentifier;

protected:
    int32_t BlockToken();
    bool ReadSectionHead();
};

class Parser : public Parser0 {
public:
    explicit Parser(const String& source) : Parser0(source) {}

    void BeginLine() override;
    void BeginSection(TextRef name, int32_t sourcePos) override;
    void AddRow(TextRef name, int32_t sourcePos, const StringArray& heads) override;
    void AddNamedValue(TextRef name, int32_t sourcePos, TextRef value, int32_t valueType) override;
    void SetCell(int32_t column, TextRef name, int32_t sourcePos, TextRef value,
                 int32_t valueType) override;

    TableNode* current = nullptr;

private:
    DataTable* Owner() const { return root->owner; }
    int32_t OffsetOf(TextRef value) const { return int32_t(value.data - text.data); }
};

}  // namespace HeadTable

}  // namespace script
