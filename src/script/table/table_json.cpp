// The JSON reader: objects become tables of named children, arrays tables
// of unnamed children. Words follow the table rules (true, false and null
// are strings; large non-negative integers are 8-byte binaries); strings
// decode the standard escapes and UTF-8 (into wide strings).
#include <cstring>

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

class JsonParser : public TableScanner {
public:
    JsonParser(TextRef source, DataTable* table) : TableScanner(source), table_(table) {}

    int32_t NextToken() { return ScanToken(kJsonSyntax, false, false); }
    bool ParseObject(TableNode& node, int32_t depth);
    bool ParseArray(TableNode& node, int32_t depth);

private:
    void SetValue(TableNode& node, const TokenEntry& token);
    String NameOf(const TokenEntry& token) {
        return token.type == kScriptString ? DecodeJsonString(TokenInnerText(token.token))
                                           : String::FromRef(token.token);
    }
    TableNode* Append(TableNode& node, const String& name) {
        TableNode* child = node.AppendChild(name);
        if (child != nullptr) child->owner = table_;
        return child;
    }
    int32_t OffsetOf(const TokenEntry& token) const {
        return int32_t(token.token.data - text.data);
    }

    DataTable* table_;
};

void JsonParser::SetValue(TableNode& node, const TokenEntry& token) {
    node.sourceOffset = OffsetOf(token);
    if (token.type == kScriptString) {
        const String decoded = DecodeJsonString(TokenInnerText(token.token));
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
        node.SetText(word);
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
    if (node.value.type != kScriptNumber) node.SetText(word);
}

bool JsonParser::ParseObject(TableNode& node, int32_t depth) {
    if (depth >= kJsonMaxDepth) {
        ReportError(kMessageJsonTooDeep);
        return false;
    }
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
                TableNode* child = Append(node, NameOf(name));
                if (child == nullptr) return false;
                if (c == kTokenValue) {
                    SetValue(*child, Top());
                    Pop();
                    Pop();
                    Pop();
                    break;
                }
                child->sourceOffset = name.position;
                Rewind(1);
                Pop();
                Pop();
                const bool ok = c == kTokenOpenBracket ? ParseArray(*child, depth + 1)
                                                       : ParseObject(*child, depth + 1);
                if (!ok) return false;
                break;
            }
            default:
                Pop();
                break;
        }
    }
}

bool JsonParser::ParseArray(TableNode& node, int32_t depth) {
    if (depth >= kJsonMaxDepth) {
        ReportError(kMessageJsonTooDeep);
        return false;
    }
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
                TableNode* child = Append(node, String());
                if (child == nullptr || !ParseObject(*child, depth + 1)) return false;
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
                    TableNode* child = Append(node, String());
                    if (child == nullptr || !ParseArray(*child, depth + 1)) return false;
                }
                break;
            case kTokenCloseBracket:
                Pop();
                return true;
            case kTokenValue: {
                TableNode* child = Append(node, String());
                if (child != nullptr) SetValue(*child, Top());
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
    parser.ParseObject(root, 0);
}

}  // namespace script
