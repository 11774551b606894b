/*
 * Runs ScriptLexer over short texts and compares token kinds, texts, codes, line numbers and error
 * messages with literal lists. Tokens drives a RecordingLexer to the end of the text, NextToken
 * followed by Consume, and flattens the tokens to strings so that a whole source compares in one
 * step. The expected lists hold the numeric values of kinds and operator codes, so renumbering
 * those constants breaks these tests. The last test steps the lexer by hand because it needs
 * Unread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/script_lexer.h"

using namespace script;

namespace {

struct RecordingLexer : ScriptLexer {
    explicit RecordingLexer(const std::string& source)
        : ScriptLexer(TextRef(source.data(), int32_t(source.size()))) {}
    void ReportError(TextRef text) override {
        messages.push_back(std::to_string(parser.line) + ": " +
                           std::string(text.data, size_t(text.length)));
    }
    std::vector<std::string> messages;
};

// Each token as "kind" or "kind:text" / "kind:code", up to the end.
std::vector<std::string> Tokens(const std::string& source,
                                std::vector<std::string>* messages = nullptr,
                                std::vector<int32_t>* lines = nullptr) {
    RecordingLexer lexer(source);
    std::vector<std::string> out;
    // The bound turns a lexer that never reaches the end into a failed comparison instead of a
    // hang.
    for (int guard = 0; guard < 1000; ++guard) {
        const int32_t kind = lexer.NextToken();
        // Consumed before the end check, so the end token is taken as well and Depth() can be 0
        // after the loop.
        lexer.Consume();
        if (kind == kScriptTokenEndOfText) break;
        std::string t = std::to_string(kind);
        switch (kind) {
            case kScriptTokenIdentifier:
            case kScriptTokenLabel:
            case kScriptTokenMember:
            case kScriptTokenString:
            case kScriptTokenNumber:
            case kScriptTokenOther:
                t += ":" + std::string(lexer.tokenText.data, size_t(lexer.tokenText.length));
                break;
            case kScriptTokenOperator:
            case kScriptTokenPunctuation:
                t += ":" + std::to_string(lexer.operatorCode);
                break;
            default:
                break;
        }
        out.push_back(t);
        // Read after the token, so a line break carries the number of the line it leads to.
        if (lines) lines->push_back(lexer.parser.line);
    }
    EXPECT_EQ(lexer.parser.Depth(), 0);
    if (messages) *messages = lexer.messages;
    return out;
}

using V = std::vector<std::string>;

TEST(ScriptLexer, TokenKindsAndCodes) {
    struct Case {
        const char* source;
        V tokens;
    };
    // A dot joined to a name gives one member token without the dot; a name joined to a colon is a
    // label, even the keyword end. A backslash does not escape a quote: the string stops after the
    // backslash, hi is an identifier, and the next quote opens a string without an end, which
    // yields no token. Kind 3 is a [ at a line start and takes in the line break before it, so no
    // 2 stands between [t] and [u], while the blank before [v] brings back 2 and 13:91.
    const std::vector<Case> cases = {
        {"a = b + 1.5", {"8:a", "9", "8:b", "10:512", "12:1.5"}},
        {"x.y .z . ;{}", {"8:x", "5:y", "5:z", "6", "4", "14", "15"}},
        {"<= <> < >= > & + - * /",
         {"10:771", "10:769", "10:770", "10:773", "10:772", "10:257", "10:512", "10:513", "10:514",
          "10:516"}},
        {"( ) , [ ]", {"13:40", "13:41", "13:44", "13:91", "13:93"}},
        {"\"say \\\"hi\" 00 0 000", {"11:say \\", "8:hi"}},
        {"00 0 000 12abc", {"12:00", "12:0", "12:000", "12:12", "8:abc"}},
        {"var return break continue call fork goto if else end while for to",
         {"16", "17", "18", "19", "20", "21", "22", "23", "24", "25", "26", "27", "28"}},
        {"sleep wait import debug debug_trace debug_watch debug_value debug_error",
         {"29", "30", "31", "32", "33", "34", "35", "36"}},
        {"program and or not hook", {"10:1281", "10:1024", "10:1025", "10:1026", "10:1283"}},
        {"end: start : ends", {"7:end", "8:start", "0::", "8:ends"}},
        {"a\r\nb", {"8:a", "2", "8:b"}},
        {"a \x80\xff\x01 b", {"8:a", "8:b"}},
        {"a // c\nb /* x */ c /* \n */ d", {"8:a", "2", "8:b", "8:c", "2", "8:d"}},
        // A line comment ends at CR too, as the preprocessor's does; a CR
        // alone is a blank.
        {"a // c\r\nb // d\re\rf // g", {"8:a", "2", "8:b", "8:e", "8:f"}},
        {"[t]\n[u]\n [v]",
         {"3", "8:t", "13:93", "3", "8:u", "13:93", "2", "13:91", "8:v", "13:93"}},
        {"a $ b", {"8:a", "0:$", "8:b"}},
        // A byte-order mark before the first line leaves it a line start.
        {"\xEF\xBB\xBF[t]\n[u]", {"3", "8:t", "13:93", "3", "8:u", "13:93"}},
        {"\xEF\xBB\xBF [t]", {"13:91", "8:t", "13:93"}},
        {"\xEF\xBB[t]", {"13:91", "8:t", "13:93"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tokens(c.source), c.tokens) << c.source;
    }
}

TEST(ScriptLexer, LinesCountLineFeedsInsideComments) {
    std::vector<int32_t> lines;
    Tokens("a\n/* 1\n2\n */ b\n\nc", nullptr, &lines);
    EXPECT_EQ(lines, (std::vector<int32_t>{0, 1, 3, 3, 4, 5, 5}));
}

TEST(ScriptLexer, UnterminatedStringAndCommentEndTheText) {
    std::vector<std::string> messages;
    // The error carries the line where the string opened, though its text runs on over a line
    // feed.
    EXPECT_EQ(Tokens("a \"open\nb", &messages), (V{"8:a"}));
    EXPECT_EQ(messages, (V{"0: Unterminated string"}));
    EXPECT_EQ(Tokens("a\n\"open", &messages), (V{"8:a", "2"}));
    EXPECT_EQ(messages, (V{"1: Unterminated string"}));
    EXPECT_EQ(Tokens("a\n/* open\n\nb", &messages), (V{"8:a", "2"}));
    EXPECT_EQ(messages, (V{"1: Unterminated comment"}));
}

TEST(ScriptLexer, UnreadTokenIsReadAgainWithItsLine) {
    const std::string source = "a\n  b";
    RecordingLexer lexer(source);
    EXPECT_EQ(lexer.NextToken(), kScriptTokenIdentifier);
    lexer.Consume();
    EXPECT_EQ(lexer.NextToken(), kScriptTokenLineBreak);
    EXPECT_EQ(lexer.parser.line, 1);
    // NextToken has already moved the line on, so Unread must put back both line and position, or
    // the second read would count the line feed twice.
    lexer.Unread();
    EXPECT_EQ(lexer.parser.line, 0);
    EXPECT_EQ(lexer.parser.position, 1);
    EXPECT_EQ(lexer.NextToken(), kScriptTokenLineBreak);
    lexer.Consume();
    EXPECT_EQ(lexer.NextToken(), kScriptTokenIdentifier);
    // Top() holds the place where the read began, offset 2, in front of the two blanks; b itself
    // is at 4.
    EXPECT_EQ(lexer.parser.Top().position, 2);
    lexer.Unread();
    EXPECT_EQ(lexer.parser.position, 2);
}

}  // namespace
