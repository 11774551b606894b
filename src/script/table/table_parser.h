// The parsers of ".table" text. Line form: sections "[name] heads...",
// rows "name: cells..." or "cells...", named values "name = value", cells
// "name = value" or "value"; a line ends only at CR LF. Block form: one
// section "[name] heads = id {" whose rows follow up to a "}" that begins a
// line (script sources embed tables this way).
//
// Parser0 tokenizes and walks the statements, calling its virtual slots;
// Parser builds a table tree from them.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/message_sink.h"
#include "runtime/base/string_array.h"
#include "script/table/table_node.h"
#include "script/table/token_parser.h"

// Token kinds of the table tokenizers.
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
};

// A byte a word of the line form can hold: a word ends at a blank (any
// byte up to 0x20, and bytes from 0x80 on), at "[", "]", "=" and ":", and
// where a string, vector or formula begins.
inline bool IsTableWordByte(char c) {
    return static_cast<signed char>(c) > 0x20 && c != '[' && c != ']' && c != '=' && c != ':' &&
           c != '{' && c != '"' && c != '(';
}

// A comment ("//" or "/*") begins at p of bytes[0, end), and ends a word.
inline bool StartsTableComment(const char* bytes, int32_t p, int32_t end) {
    return bytes[p] == '/' && p + 1 < end && (bytes[p + 1] == '/' || bytes[p + 1] == '*');
}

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

namespace HeadTable {

class Parser0 : public TokenParser {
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

    // Reports with the error flag after setting *sinkLine (when given) to
    // the current line; ends the parse.
    void ReportError(TextRef message);

    String source;
    TableNode* root = nullptr;
    MessageSink* sink = nullptr;
    int32_t* sinkLine = nullptr;
    StringArray heads;
    int32_t statementCount = 0;
    String blockIdentifier;
    bool failed = false;

protected:
    int32_t BlockToken();
    int32_t ScanToken(bool stopAtBlank, bool keepComments, bool block);
    // Measures a word from the cursor (rule of the line form).
    void MeasureWord(int32_t start);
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
