/*
 * Turns line-form table text into a tree of TableNodes. TableScanner cuts the text into tokens
 * with the help of per-byte syntax tables, moving position and line as it goes. HeadTable::Parser0
 * reads those tokens through a stack, un-reads the ones it looked at too early, and calls hooks
 * such as BeginSection, AddRow and SetCell. Parser answers the hooks by adding nodes below root,
 * with current as the node that takes the rows. Tokens are views into the parsed text, so that
 * text must outlive them. The first fault sets failed, and the parse functions then return false.
 */
#include "script/table/table_parser.h"

#include <emmintrin.h>

#include <cstring>

#include "runtime/base/hex_text.h"
#include "runtime/base/text_parser.h"

namespace script {

namespace {

// Bytes after the first "." of a number's text.
int32_t DecimalsOf(TextRef word) {
    // "12.50" has its point at 2 and a length of 5, so 5 - 2 - 1 = 2 decimals.
    const int32_t point = word.FindChar('.');
    return point < 0 ? 0 : word.length - point - 1;
}

}  // namespace

// A quoted token keeps its quotes in entry.token, so a name written as a string is stripped here,
// while a bare word is used as it stands.
TextRef TokenNameText(const TokenEntry& entry) {
    return entry.type == kScriptString ? TokenInnerText(entry.token) : entry.token;
}

// Reads numbers separated by commas and stops quietly at the first thing that does not fit: "1, 2
// 3" gives 1 and 2, and "1, 2," gives the same two. The type is set before any number is read, so
// text without a number still leaves a vector value, one with no components.
void SetVectorValue(ScriptValue& value, TextRef inner) {
    value.Clear();
    value.type = kScriptVector;
    TextParser parser(inner);
    baseArray<float> floats;
    for (;;) {
        parser.SkipBlanks();
        float number = 0.0f;
        TextRef view;
        if (!parser.ReadNumber(&number, &view)) break;
        floats.Add(number);
        parser.position += view.length;
        parser.SkipBlanks();
        if (!parser.Match(",", 1)) break;
    }
    if (floats.count > 0) value.SetVector(floats.count, floats.data);
}

// The scanner has already typed formulas, strings and vectors by their opening byte. A bare word
// arrives as kScriptEmpty and is tried here in a fixed order: identifier, hex digits, number, and
// last plain string, so no word is refused. decimals is reset first, because a node that held a
// number before would otherwise keep its old count.
void SetTableValue(TableNode& node, TextRef token, int32_t type) {
    ScriptValue& value = node.value;
    node.decimals = 0;
    switch (type) {
        case kScriptFormula: {
            TextRef inner = TokenInnerText(token);
            // Trims spaces at both ends by narrowing the view: "{ a + b }" is stored as "a + b".
            // The length tests stop both loops when the formula holds nothing but spaces. Tabs are
            // kept.
            while (inner.length > 0 && inner[0] == ' ') {
                ++inner.data;
                --inner.length;
            }
            while (inner.length > 0 && inner[inner.length - 1] == ' ') --inner.length;
            value.Clear();
            value.type = kScriptFormula;
            value.text = String(inner.data, inner.length);
            return;
        }
        case kScriptString:
            value.SetString(TokenInnerText(token));
            return;
        case kScriptVector:
            SetVectorValue(value, TokenInnerText(token));
            return;
        default:
            break;
    }
    TextRef prefix;
    if (IsIdentifierPrefix(token, &prefix)) {
        value.SetString(token);
        return;
    }
    // At least two digits must follow the prefix: "0x1F" passes "1F" on, while "0x1" has length 3
    // and goes on to the number test.
    if (token.length > 3 && token[0] == '0' && token[1] == 'x') {
        node.SetHexBinary(TextRef(token.data + 2, token.length - 2));
        return;
    }
    float number = 0.0f;
    // "2.50" is stored as the number 2.5 with 2 decimals, so that ValueText can write it back with
    // as many digits.
    if (ParseFloat(token, &number)) {
        value.SetNumber(number);
        node.decimals = DecimalsOf(token);
        return;
    }
    value.SetString(token);
}

namespace {

enum TokenSequence {
    kNoSequence,
    kSequenceLineBreak,
    kSequenceLineComment,
    kSequenceBlockComment,
    kSequenceEllipsis,
    kSequenceEmptyValue,
};

// The sequence that begins at p of bytes[0, end), for a byte whose syntax
// lets it begin one.
TokenSequence SequenceAt(const char* bytes, int32_t p, int32_t end) {
    // Bytes past the end read as zero, which matches none of the bytes compared below, so a
    // sequence cut off by the end of the text is not recognised.
    const char next = p + 1 < end ? bytes[p + 1] : '\0';
    const char third = p + 2 < end ? bytes[p + 2] : '\0';
    switch (bytes[p]) {
        // A carriage return without a line feed is no line break, and a line feed alone does not
        // begin a sequence either.
        case '\r':
            return next == '\n' ? kSequenceLineBreak : kNoSequence;
        case '/':
            return next == '/'   ? kSequenceLineComment
                   : next == '*' ? kSequenceBlockComment
                                 : kNoSequence;
        case '-':
            return next == '-' ? kSequenceLineComment : kNoSequence;
        case '.':
            return next == '.' && third == '.' ? kSequenceEllipsis : kNoSequence;
        case '<':
            return next == '0' && third == '>' ? kSequenceEmptyValue : kNoSequence;
        default:
            return kNoSequence;
    }
}

// ScanSequence found none, or passed a comment.
constexpr int32_t kNoToken = -1;

// The first position from i on of bytes[0, end) that holds a, b or c; end
// when none does. Sixteen bytes a step while they lie before end, then one
// at a time.
int32_t FindAnyOf3(const char* bytes, int32_t i, int32_t end, char a, char b, char c) {
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    const __m128i vc = _mm_set1_epi8(c);
    // The test on the remaining length keeps the 16-byte load from reading past end.
    for (; end - i >= 16; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)),
                         _mm_cmpeq_epi8(chunk, vc));
        // Bit k of the mask stands for bytes[i + k], so the lowest set bit is the earliest hit:
        // with bits 3 and 5 set the result is i + 3.
        const auto mask = uint32_t(_mm_movemask_epi8(hits));
        if (mask != 0) return i + __builtin_ctz(mask);
    }
    for (; i < end; ++i) {
        if (bytes[i] == a || bytes[i] == b || bytes[i] == c) return i;
    }
    return end;
}

}  // namespace

void TableScanner::ReportErrorOnLine(TextRef message, int32_t errorLine) {
    // The first error ends the parse; a later check that meets the token the
    // tokenizer gave up on must not report a second one.
    if (failed) return;
    // Set before the sink is looked at, since the parse must stop even when nobody takes the
    // message.
    failed = true;
    if (sink == nullptr) return;
    if (sinkLine != nullptr) *sinkLine = errorLine;
    sink->Report(ReportInfo{kReportError, 0}, message);
}

void TableScanner::SetText(TokenEntry& entry, int32_t start, int32_t length) const {
    entry.token = length == 0 ? TextRef("", 0) : TextRef(text.data + start, length);
}

// Reads one token into entry, moves position past it and returns its kind. For each byte,
// syntax.flags tells whether it may begin a sequence, syntax.lead what sort of token it opens, and
// syntax.kind the result for a one-byte token.
int32_t TableScanner::ScanInto(TokenEntry& entry, const TokenSyntax& syntax, bool stopAtBlank,
                               bool keepComments) {
    // Blanks and the token after them, up to the first byte that may begin
    // a sequence: every branch ends in a jump, so the common token costs no
    // saved registers. The rest, from that byte on, goes the general way.
    const char* bytes = text.data;
    const int32_t end = text.length;
    int32_t p = position;
    while (p < end) {
        const auto c = uint8_t(bytes[p]);
        if ((syntax.flags[c] & kByteSequence) != 0) break;
        const uint8_t lead = syntax.lead[c];
        if (lead != kLeadBlank) {
            position = p;
            if (lead == kLeadPunct) {
                SetText(entry, p, 1);
                position = p + 1;
                return syntax.kind[c];
            }
            if (lead == kLeadWord) return ScanWord(entry, syntax);
            if (lead == kLeadString || lead == kLeadVector) {
                return ScanQuoted(entry, syntax, lead == kLeadString);
            }
            if (lead == kLeadFormula) return ScanFormula(entry);
            return ScanId(entry, syntax);
        }
        // The blank is left unread: position is set to it below, and ScanFrom then answers
        // kTokenEnd for it.
        if (stopAtBlank) break;
        ++p;
    }
    position = p;
    return ScanFrom(entry, syntax, stopAtBlank, keepComments);
}

int32_t TableScanner::ScanFrom(TokenEntry& entry, const TokenSyntax& syntax, bool stopAtBlank,
                               bool keepComments) {
    const char* bytes = text.data;
    const int32_t end = text.length;
    for (;;) {
        if (position >= end) return kTokenEnd;
        const int32_t start = position;
        const auto c = uint8_t(bytes[start]);
        if ((syntax.flags[c] & kByteSequence) != 0) {
            const int32_t kind = ScanSequence(entry, syntax, keepComments);
            // kNoToken has two meanings, told apart by position. If it moved, a comment was passed
            // and the loop starts afresh after it. If it did not, as for a "/" followed by a
            // blank, the byte begins no sequence and is read by its lead below.
            if (kind != kNoToken) return kind;
            if (position != start) continue;
        }
        // Tests in the order of how often each lead comes (not a switch:
        // its one jump is predicted worse).
        const uint8_t lead = syntax.lead[c];
        if (lead == kLeadBlank) {
            if (stopAtBlank) return kTokenEnd;
            ++position;
            continue;
        }
        if (lead == kLeadPunct) {
            SetText(entry, start, 1);
            ++position;
            return syntax.kind[c];
        }
        if (lead == kLeadWord) return ScanWord(entry, syntax);
        if (lead == kLeadString || lead == kLeadVector) {
            return ScanQuoted(entry, syntax, lead == kLeadString);
        }
        if (lead == kLeadFormula) return ScanFormula(entry);
        return ScanId(entry, syntax);
    }
}

int32_t TableScanner::ScanSequence(TokenEntry& entry, const TokenSyntax& syntax,
                                   bool keepComments) {
    const char* bytes = text.data;
    const int32_t end = text.length;
    const int32_t start = position;
    switch (SequenceAt(bytes, start, end)) {
        case kSequenceLineBreak:
            SetText(entry, start, 2);
            position += 2;
            ++line;
            return kTokenLineBreak;
        case kSequenceLineComment:
            // The byte that ends the comment is not consumed, so a line break after it is still
            // read as a token of its own and can end the row.
            position = start + 2;
            while (position < end &&
                   (syntax.flags[uint8_t(bytes[position])] & kByteEndsComment) == 0) {
                ++position;
            }
            if (!keepComments) return kNoToken;
            SetText(entry, start, position - start);
            return kTokenComment;
        case kSequenceBlockComment: {
            int32_t close = -1;
            for (int32_t i = start + 2; i + 1 < end; ++i) {
                if (bytes[i] == '*' && bytes[i + 1] == '/') {
                    close = i;
                    break;
                }
            }
            if (close < 0) {
                ReportError(kMessageUnterminatedComment);
                return kTokenEnd;
            }
            bool feeds = false;
            // Line feeds inside the comment are counted here because the line break case does not
            // see them; without this, later errors would name too small a line.
            for (int32_t i = start; i < close; ++i) {
                if (bytes[i] == '\n') {
                    ++line;
                    feeds = true;
                }
            }
            position = close + 2;
            if (keepComments) {
                SetText(entry, start, position - start);
                return kTokenComment;
            }
            // A comment over lines ends the line it began on.
            if (!feeds) return kNoToken;
            SetText(entry, start, position - start);
            return kTokenLineBreak;
        }
        case kSequenceEllipsis:
            SetText(entry, start, 3);
            position += 3;
            return kTokenEllipsis;
        case kSequenceEmptyValue:
            SetText(entry, start, 3);
            position += 3;
            return kTokenEmptyValue;
        default:
            return kNoToken;
    }
}

// Nested braces are counted, so "{a{b}c}" goes through depth 1, 2, 1, 0 and is one token with its
// outer braces kept. A carriage return ends the search, so a formula must close on the line it
// began on.
int32_t TableScanner::ScanFormula(TokenEntry& entry) {
    const char* bytes = text.data;
    const int32_t end = text.length;
    const int32_t start = position;
    int32_t depth = 1;
    int32_t i = start + 1;
    for (; i < end && bytes[i] != '\r'; ++i) {
        if (bytes[i] == '{') ++depth;
        if (bytes[i] == '}' && --depth == 0) break;
    }
    if (depth != 0) {
        ReportError(kMessageUnterminatedExpression);
        return kTokenEnd;
    }
    position = i + 1;
    SetText(entry, start, position - start);
    entry.type = kScriptFormula;
    return kTokenValue;
}

// Reads a string or a parenthesised vector, and the token keeps both delimiters. Strings of a
// syntax with stringsSpanLines may run over lines and take a backslash as a plain byte. Everything
// else must close before the next carriage return.
int32_t TableScanner::ScanQuoted(TokenEntry& entry, const TokenSyntax& syntax, bool string) {
    const char* bytes = text.data;
    const int32_t end = text.length;
    const int32_t start = position;
    const char close = string ? '"' : ')';
    int32_t i = start + 1;
    entry.escaped = false;
    if (string && syntax.stringsSpanLines) {
        for (; i < end && bytes[i] != close; ++i) {
            // Line breaks inside the string yield no token of their own, so the line count has to
            // be kept up here.
            if (bytes[i] == '\r' && SequenceAt(bytes, i, end) == kSequenceLineBreak) ++line;
        }
        position = i < end ? i + 1 : i;
    } else {
        // Without escapes the backslash stands in for the close again.
        const bool escapes = string && syntax.stringEscapes;
        const char backslash = escapes ? '\\' : close;
        bool escaped = false;
        for (;;) {
            i = FindAnyOf3(bytes, i, end, close, '\r', backslash);
            // Each round stops at a close, a carriage return or a backslash. In "a\"b" with its
            // quotes, the backslash at 2 moves i to 4, past the quote at 3, and the close is found
            // at 5. A backslash right before a carriage return does not skip it, so the string
            // still counts as unterminated on that line.
            if (i >= end || bytes[i] != '\\' || !escapes) break;
            escaped = true;
            // A backslash takes the next byte with it (\" does not end a
            // string).
            if (i + 1 < end && bytes[i + 1] != '\r') ++i;
            ++i;
        }
        // The token text still holds its backslashes as written; this flag records that there are
        // some.
        entry.escaped = escaped;
        if (i >= end || bytes[i] != close) {
            ReportError(string ? kMessageUnterminatedString : kMessageUnterminatedVector);
            return kTokenEnd;
        }
        position = i + 1;
    }
    SetText(entry, start, position - start);
    entry.type = string ? kScriptString : kScriptVector;
    return kTokenValue;
}

// Takes everything up to a blank or a line break, so a "//" inside stays part of the token. The
// first byte is accepted untested, which guarantees progress.
int32_t TableScanner::ScanId(TokenEntry& entry, const TokenSyntax& syntax) {
    const char* bytes = text.data;
    const int32_t end = text.length;
    const int32_t start = position;
    int32_t p = start + 1;
    while (p < end && syntax.lead[uint8_t(bytes[p])] != kLeadBlank &&
           !(bytes[p] == '\r' && SequenceAt(bytes, p, end) == kSequenceLineBreak)) {
        ++p;
    }
    position = p;
    SetText(entry, start, p - start);
    return kTokenId;
}

int32_t TableScanner::ScanWord(TokenEntry& entry, const TokenSyntax& syntax) {
    const char* bytes = text.data;
    const int32_t end = text.length;
    const int32_t start = position;
    int32_t p = start;
    while (p < end) {
        const uint8_t flags = syntax.flags[uint8_t(bytes[p])];
        if ((flags & kByteWord) == 0) break;
        // A byte with this flag belongs to the word unless a whole sequence begins there, so a
        // single one stays inside while a comment or a line break ends the word.
        if ((flags & kByteBreaksWord) != 0 && SequenceAt(bytes, p, end) != kNoSequence) break;
        ++p;
    }
    if (p < end && (syntax.flags[uint8_t(bytes[p])] & kByteScanAhead) != 0) {
        // The token that ends the word is scanned (and may report its
        // fault) but stays un-read.
        const int32_t savedLine = line;
        position = p;
        TokenEntry ahead{p, line, TextRef("", 0), 0};
        ScanInto(ahead, kTableLineSyntax, true, false);
        // Only line and position are put back after the look-ahead; failed stays set if the next
        // token was faulty.
        line = savedLine;
    }
    position = p;
    SetText(entry, start, p - start);
    // Marks a bare word, whose type SetTableValue works out from the text.
    entry.type = kScriptEmpty;
    if (p == start) {
        // A block row cannot begin with "(": the word would be empty and
        // the row would make no progress.
        ReportError("");
        return kTokenEnd;
    }
    return kTokenValue;
}

namespace HeadTable {

// The view is taken from the member source, not from the parameter, so it stays valid as long as
// the parser holds its string. The parameter hides the member of the same name, hence this->.
Parser0::Parser0(const String& text) : source(text) {
    this->text = source.View();
}

int32_t Parser0::NextToken(bool stopAtBlank, bool keepComments) {
    return ScanToken(kTableLineSyntax, stopAtBlank, keepComments);
}

int32_t Parser0::BlockToken() {
    return ScanToken(kTableBlockSyntax, false, false);
}

// Expects "[" on the token stack already and reads the name, "]" and the column heads: "[items] id
// price" leaves heads with id and price. The first token that is not a value ends the heads and is
// un-read for the caller.
bool Parser0::ReadSectionHead() {
    const int32_t name = NextToken(false, false);
    const int32_t close = NextToken(false, false);
    if (failed) return false;
    if (name != kTokenValue || close != kTokenCloseBracket) {
        // A line break read where the name or "]" was due belongs to the
        // section's line.
        ReportErrorAt(name != kTokenValue ? Top(2) : Top(), kMessageMissingTableBracket);
        return false;
    }
    heads.clear();
    for (;;) {
        const int32_t kind = NextToken(false, false);
        if (kind != kTokenValue || failed) {
            Rewind(1);
            break;
        }
        // A head lost would name the cells after it for the next column.
        if (heads.Add(String::FromRef(TokenNameText(Top()))) < 0) failed = true;
        Pop();
        if (failed) break;
    }
    if (failed) return false;
    // With the heads popped, the stack is again "[", name, "]", so Top(2) is the name. It must be
    // used before the three pops that follow.
    BeginSection(TokenNameText(Top(2)), Top(2).position);
    ++statementCount;
    Pop();
    Pop();
    Pop();
    return true;
}

// Reads one section with its rows, or the rows that stand before the first section. True means
// something was read and the caller should call again. For a text of two sections the first call
// stops at the second "[", the second at the end of the text, and the third finds nothing and
// returns false. A fault also gives false.
bool Parser0::ParseLine() {
    BeginLine();
    heads.clear();
    statementCount = 0;
    for (;;) {
        const int32_t kind = NextToken(false, false);
        if (failed) return false;
        switch (kind) {
            case kTokenEnd:
                Pop();
                return statementCount > 0;
            case kTokenOpenBracket:
                if (statementCount > 0) {
                    // The bracket is un-read so that the next call begins with it, at the root and
                    // with no heads.
                    Rewind(1);
                    return true;
                }
                if (!ReadSectionHead()) return false;
                break;
            case kTokenValue:
                if (!ParseRow()) return false;
                break;
            default:
                Pop();
                break;
        }
    }
}

// Takes the row whose first value is on top of the stack. Three more tokens decide its form: "a =
// 1" alone on its line is a named value, "a: 1 2" a named row, and anything else an unnamed row.
// "a = 1 b = 2" fails the first test, as a value follows the 1, and becomes a row with cells named
// a and b.
bool Parser0::ParseRow() {
    const int32_t a = NextToken(false, false);
    const int32_t b = NextToken(false, false);
    const int32_t c = NextToken(false, false);
    if (failed) return false;
    const TokenEntry& v = Top(4);
    if (a == kTokenEquals && b == kTokenValue && (c == kTokenEnd || c == kTokenLineBreak)) {
        AddNamedValue(TokenNameText(v), v.position, Top(2).token, Top(2).type);
        ++statementCount;
        for (int i = 0; i < 4; ++i) Pop();
        return true;
    }
    if (a == kTokenColon) {
        AddRow(TokenNameText(v), v.position, heads);
        ++statementCount;
        // The stack holds name, colon and two tokens read too far. Those two go back to be read as
        // cells, and the name and the colon are dropped.
        Rewind(2);
        Pop();
        Pop();
    } else {
        AddRow(TextRef("", 0), v.position, heads);
        ++statementCount;
        // Here the first value is itself a cell, so it goes back along with the other three and is
        // read again as column 0.
        Rewind(4);
    }
    for (int32_t column = 0;; ++column) {
        // Three tokens are needed to tell "name = value" from a plain cell. A plain cell uses one
        // of them and un-reads the other two, so the next round starts at the following cell.
        const int32_t f = NextToken(false, false);
        const int32_t g = NextToken(false, false);
        const int32_t h = NextToken(false, false);
        if (failed) return false;
        const TokenEntry& cell = Top(3);
        if (f == kTokenValue && g == kTokenEquals && h == kTokenValue) {
            SetCell(column, TokenNameText(cell), cell.position, Top(1).token, Top(1).type);
            Pop();
            Pop();
            Pop();
        } else if (f == kTokenValue) {
            SetCell(column, TextRef("", 0), cell.position, cell.token, cell.type);
            Rewind(2);
            Pop();
        } else if (f == kTokenEnd || f == kTokenLineBreak) {
            // The line end itself is consumed, while the two tokens behind it belong to the next
            // line and go back.
            Rewind(2);
            Pop();
            return true;
        } else {
            ReportErrorAt(cell, "");
            return false;
        }
    }
}

// Reads a single section in the form "[name] heads = identifier { rows }". Unlike ParseLine it
// succeeds only at the closing brace: reaching the end of the text or a second "[" is an error.
bool Parser0::ParseBlock() {
    BeginLine();
    heads.clear();
    statementCount = 0;
    for (;;) {
        const int32_t kind = BlockToken();
        if (failed) return false;
        switch (kind) {
            case kTokenEnd:
                Pop();
                ReportError(kMessageMissingCloseBrace);
                return false;
            case kTokenOpenBracket: {
                if (statementCount > 0) {
                    ReportErrorAt(Top(), kMessageMissingCloseBrace);
                    return false;
                }
                if (!ReadSectionHead()) return false;
                // The equals sign is the token that ended the heads and that ReadSectionHead
                // un-read.
                if (NextToken(false, false) != kTokenEquals || failed) {
                    ReportErrorAt(Top(), kMessageMissingEqualsBrace);
                    return false;
                }
                Pop();
                SkipBlanks();
                TextRef identifier;
                // The identifier may be left out, and blockIdentifier then keeps what it held.
                if (ReadIdentifier(&identifier)) blockIdentifier = String::FromRef(identifier);
                if (BlockToken() != kTokenOpenBrace || failed) {
                    ReportErrorAt(Top(), kMessageMissingOpenBrace);
                    return false;
                }
                Pop();
                break;
            }
            case kTokenValue:
                if (!ParseRow()) return false;
                break;
            case kTokenCloseBrace:
                Pop();
                return true;
            default:
                Pop();
                break;
        }
    }
}

// ---------------------------------------------------------------------------

void Parser::BeginLine() {
    current = root;
}

void Parser::BeginSection(TextRef name, int32_t sourcePos) {
    TableNode* section = root->AppendChild(name);
    // Falls back to the root when no node could be made, so current is not null for the rows that
    // follow.
    current = section != nullptr ? section : root;
    if (section == nullptr) return;
    section->owner = Owner();
    section->sourceOffset = sourcePos;
}

void Parser::AddNamedValue(TextRef name, int32_t, TextRef value, int32_t valueType) {
    TableNode* child = current->AppendChild(name);
    if (child == nullptr) return;
    child->owner = Owner();
    // The offset is that of the value, not of the name, so SourceLine leads to where the value
    // stands.
    child->sourceOffset = OffsetOf(value);
    SetTableValue(*child, value, valueType);
}

// Gives the row one name and one fresh child per head, which keeps the two arrays parallel. With
// heads id and price, a row holding just "7" still has two children, the second one empty.
void Parser::AddRow(TextRef name, int32_t sourcePos, const StringArray& rowHeads) {
    TableNode* row = current->AppendChild(name);
    if (row == nullptr) return;
    row->owner = Owner();
    row->sourceOffset = sourcePos;
    for (const String& head : rowHeads) {
        if (row->names.Add(head) < 0) {
            failed = true;
            return;
        }
    }
    // AddEmpty returns -1 for a section without heads too; such a row gets its cells from SetCell.
    const int first = row->children.AddEmpty(rowHeads.count);
    if (first < 0) return;
    for (TableNode& cell : row->children) cell.owner = Owner();
}

// Fills a cell of the last child of current, so AddRow must have come first. A column past the
// heads extends the row: with two heads, column 2 appends a third child with an empty name.
void Parser::SetCell(int32_t column, TextRef name, int32_t, TextRef value, int32_t valueType) {
    if (current->children.count == 0) return;
    TableNode& row = current->children[current->children.count - 1];
    // A cell past the heads is appended as a child: its arrays grow by half
    // then, where growing them by one copied a long row once per cell.
    while (column >= row.children.count && row.names.count == row.children.count) {
        if (row.AppendChild(TextRef("", 0)) == nullptr) break;
    }
    // Evens out the arrays when the loop above could not, because their counts differed or memory
    // ran out; the check after it gives up if the column still does not exist.
    if (column >= row.names.count) row.names.Grow(column + 1 - row.names.count);
    if (column >= row.children.count) row.children.AddEmpty(column + 1 - row.children.count);
    if (column >= row.names.count || column >= row.children.count) return;
    // A cell without a name of its own keeps the name of its head.
    if (name.length > 0) row.names[column] = String::FromRef(name);
    TableNode& cell = row.children[column];
    // Needed for cells appended past the heads, which AddRow did not reach.
    cell.owner = Owner();
    cell.sourceOffset = OffsetOf(value);
    SetTableValue(cell, value, valueType);
}

}  // namespace HeadTable

void DataTable::ParseText(const String& text, MessageSink* sink, int32_t* sinkLine) {
    root.owner = this;
    SetSourceText(text);
    // The parser works on the text the table keeps, so the offsets stored in the nodes fit the
    // source that SourceLine searches.
    HeadTable::Parser parser(sourceText);
    parser.root = &root;
    parser.sink = sink;
    parser.sinkLine = sinkLine;
    // The loop ends at the end of the text and at the first error alike; nodes added before an
    // error stay in the tree.
    while (parser.ParseLine()) {
    }
}

}  // namespace script
