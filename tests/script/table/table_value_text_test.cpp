#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "script/table/table_node.h"
#include "script/table/table_value_text.h"

using namespace script;

namespace {

std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

// A tree in short: tables in braces with "name:" before named children,
// numbers as %g, texts in quotes, other values by their type code.
std::string Shape(const TableNode& node) {
    if (node.Count() > 0 || node.Type() == 0) {
        std::string s = "{";
        for (int i = 0; i < node.Count(); ++i) {
            if (i > 0) s += " ";
            if (node.NameAt(i).Length() > 0) s += Str(node.NameAt(i)) + ":";
            s += Shape(node.ChildAt(i));
        }
        return s + "}";
    }
    if (node.Type() == kScriptNumber) {
        char number[32];
        std::snprintf(number, sizeof number, "%g", double(node.value.number));
        return number;
    }
    if (node.Type() == kScriptString) return "\"" + Str(node.value.text) + "\"";
    return "<" + std::to_string(node.Type()) + ">";
}

TEST(TableValueText, Numbers) {
    const std::pair<float, const char*> cases[] = {
        {2.0f, "2"},       {0.5f, "0.5"},   {1.0f / 3.0f, "0.3333"}, {0.00001f, "0"},
        {-0.00001f, "-0"}, {100.0f, "100"}, {1.23456f, "1.2346"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(Str(TableNumberText(x)), text) << x;
    EXPECT_EQ(Str(NumberTextDecimals(1.5f, 3)), "1.500");
    EXPECT_EQ(Str(NumberTextDecimals(2.5f, 2)), "2.50");
    const float rgb[3] = {1.0f, 0.5f, 0.0f};
    EXPECT_EQ(Str(ColorTextFromFloats(rgb)), "0xFF7F00");
    EXPECT_EQ(Str(ColorText(0x123456)), "0x123456");
}

// Numbers past the float range and not-a-number have no digits: they are
// written as words, never as the format left unfilled.
TEST(TableValueText, NumbersWithoutDigits) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, const char*> cases[] = {{inf, "inf"}, {-inf, "-inf"}, {nan, "nan"}};
    for (const auto& [x, text] : cases) {
        EXPECT_EQ(Str(TableNumberText(x)), text);
        EXPECT_EQ(Str(NumberTextDecimals(x, 2)), text);
        ScriptValue value;
        value.SetNumber(x);
        EXPECT_EQ(Str(ValueText(value)), text);
    }
    const float floats[3] = {1.5f, nan, -inf};
    EXPECT_EQ(Str(VectorText(3, floats)), "(1.5, nan, -inf)");
}

TEST(TableValueText, QuotedTextsReadBack) {
    EXPECT_EQ(Str(QuoteTableString(TextRef(""))), "\"\"");
    EXPECT_EQ(Str(QuoteTableString(TextRef("abc_1"))), "abc_1");
    EXPECT_EQ(Str(QuoteTableString(TextRef("a b"))), "\"a b\"");
    // A double quote inside cannot be read back, so it is written as a single quote.
    const String quoted = QuoteTableString(TextRef("say \"hi\""));
    EXPECT_EQ(Str(quoted), "\"say 'hi'\"");
    DataTable* t = new DataTable();
    t->AddRef();
    std::string text =
        "x = " + Str(quoted) + " 0x0102 " + Str(VectorText(2, (const float[]){1.5f, -2})) + "\r\n";
    t->ParseText(String(text.data(), int32_t(text.size())));
    ASSERT_EQ(t->root.Count(), 1);
    const TableNode& row = t->root.ChildAt(0);
    ASSERT_EQ(row.Count(), 3);
    EXPECT_EQ(Str(row.ChildAt(0).value.text), "say 'hi'");
    EXPECT_EQ(Str(row.ChildAt(1).ValueText()), "0x0102");
    EXPECT_EQ(Str(row.ChildAt(2).ValueText()), "(1.5, -2)");
    EXPECT_EQ(Str(t->root.SectionText(TextRef("s"))), "  s:    ");
    t->Release();
}

// An image node's text field counts only for types that carry a text; for
// the others it is not checked with the image, and may point anywhere.
TEST(TableValueText, ImageNodesReadOnlyTheTextTheirTypeCarries) {
    alignas(8) uint8_t block[64] = {};
    memcpy(block + 40, "abc", 3);
    auto* node = reinterpret_cast<TableImageNode*>(block);
    const struct {
        int32_t type;
        uint32_t length;
        const char* text;
    } cases[] = {
        {kScriptNumber, 0x40000000u, "1.5"},
        {kScriptEvent, 0x40000000u, ""},
        {kScriptProgram, 0x40000000u, ""},
        {kScriptString, 3, "abc"},
    };
    for (const auto& c : cases) {
        node->type = uint32_t(c.type);
        node->number = 1.5f;
        node->text.length = c.length;
        node->text.text.Set(block + 40);
        EXPECT_EQ(Str(ImageNodeValueText(*node)), c.text) << c.type;
    }
}

TEST(TableJson, ValuesEscapesAndDepth) {
    const char* json =
        "{\"a\": 4294967296, \"b\": 268435456, \"c\": -5, \"d\": 1e3, \"e\": true,\r\n"
        " \"f\": \"q\\\"uo\\\\te\\n\\u00e9\\ud83d\\ude00\", \"g\": [{\"x\": 1}, [2, 3]], \"h\": "
        "{}}";
    DataTable* t = new DataTable();
    t->AddRef();
    t->ParseJson(String(json, int32_t(strlen(json))));
    TableNode& r = t->root;
    ASSERT_EQ(r.Count(), 8);
    EXPECT_EQ(r.ChildAt(0).Type(), kScriptBinary);
    EXPECT_EQ(r.ChildAt(0).value.text.Length(), 8);
    EXPECT_EQ(r.ChildAt(1).value.number, 268435456.0f);
    EXPECT_EQ(r.ChildAt(2).value.number, -5.0f);
    EXPECT_EQ(Str(r.ChildAt(3).value.text), "1e3");
    EXPECT_EQ(Str(r.ChildAt(4).value.text), "true");
    ASSERT_EQ(r.ChildAt(5).Type(), kScriptWString);
    const char16_t expected[] = u"q\"uo\\te\n\u00e9\U0001F600";
    const int32_t units = int32_t(std::char_traits<char16_t>::length(expected));
    ASSERT_EQ(r.ChildAt(5).value.text.Length(), units * 2);
    EXPECT_EQ(memcmp(r.ChildAt(5).value.text.Data(), expected, size_t(units) * 2), 0);
    ASSERT_EQ(r.ChildAt(6).Count(), 2);
    EXPECT_EQ(Str(r.ChildAt(6).ChildAt(0).NameAt(0)), "x");
    EXPECT_EQ(r.ChildAt(6).ChildAt(1).Count(), 2);
    EXPECT_EQ(r.ChildAt(7).Count(), 0);
    t->Release();

    // Nesting past the cap stops the reader without exhausting the stack.
    std::string deep = "{\"a\": ";
    for (int i = 0; i < 100000; ++i) deep += '[';
    t = new DataTable();
    t->AddRef();
    t->ParseJson(String(deep.data(), int32_t(deep.size())));
    EXPECT_EQ(t->root.Count(), 1);
    t->Release();
    // "=" in place of ":" ends the parse.
    t = new DataTable();
    t->AddRef();
    t->ParseJson(String("{\"a\" = 1, \"b\": 2}", 18));
    EXPECT_EQ(t->root.Count(), 0);
    t->Release();
}

// JSON is read with the table language's tokens but for the rules below
// (and "//" ending at a lone LF, next test); each case would read otherwise
// as table text. A fault ends the reading and keeps the tree read so far.
TEST(TableJson, TokenRulesThatDifferFromTableText) {
    const struct {
        const char* json;
        const char* tree;
    } cases[] = {
        // "{" opens an object, never a formula: "{x + y}" is a bad object,
        // which ends the reading.
        {"{\"a\": 1, \"f\": {x + y}, \"b\": 2}", "{a:1 f:{}}"},
        // "," and "}" end words, as "]" does.
        {"{\"a\": [1,2,x],\"b\": y}", "{a:{1 2 \"x\"} b:\"y\"}"},
        // A word is taken before the open string after it ends the reading.
        {"{\"a\": [1, abc\"open", "{a:{1 \"abc\"}}"},
        // A backslash takes the next byte into a string, a CR excepted.
        {"{\"a\\\"b\": \"c\\\\\", \"d\": 1}", "{a\"b:\"c\\\" d:1}"},
        {"{\"a\": 1, \"b\": \"x\\\r\n\", \"c\": 2}", "{a:1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        DataTable table;
        table.ParseJson(String(c.json, int32_t(strlen(c.json))));
        EXPECT_EQ(Shape(table.root), c.tree);
    }
}

// A fault at any depth keeps every table read so far, the ones still open
// around it included, with the members before the fault.
TEST(TableJson, FaultKeepsTheTablesReadAtEveryDepth) {
    const struct {
        const char* json;
        const char* tree;
    } cases[] = {
        {"{\"a\": [1, {\"b\": 2, \"c\" = 3}], \"d\": 4}", "{a:{1 {b:2}}}"},
        {"{\"a\": [[1, 2], [3, {\"x\": [4", "{a:{{1 2} {3 {x:{4}}}}}"},
        {"{\"a\": 1, \"b\": {\"c\": {\"d\": \"e\", \"f\"", "{a:1 b:{c:{d:\"e\"}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        DataTable table;
        table.ParseJson(String(c.json, int32_t(strlen(c.json))));
        EXPECT_EQ(Shape(table.root), c.tree);
    }
}

// Names and texts that recur in a document are read once and shared by the
// nodes; each node still reads, edits and hands out its own text.
TEST(TableJson, RecurringTextsStayTheNodesOwn) {
    const char* json = "{\"k\": \"v\", \"k\": \"v\", \"t\": true, \"u\": true}";
    DataTable* t = new DataTable();
    t->AddRef();
    t->ParseJson(String(json, int32_t(strlen(json))));
    TableNode& r = t->root;
    ASSERT_EQ(Shape(r), "{k:\"v\" k:\"v\" t:\"true\" u:\"true\"}");
    r.ChildAt(0).value.text.MutableAt(0)[0] = 'w';
    r.names[1].MutableAt(0)[0] = 'j';
    EXPECT_EQ(Shape(r), "{k:\"w\" j:\"v\" t:\"true\" u:\"true\"}");
    const String kept = r.ChildAt(3).value.text;
    const String keptName = r.NameAt(2);
    t->Release();
    EXPECT_EQ(Str(kept), "true");
    EXPECT_EQ(Str(keptName), "t");
}

// More distinct names than a parse shares: every node still gets its own
// name and value, the early ones recurring after the sharing stopped too.
TEST(TableJson, ManyDistinctNamesKeepTheirTexts) {
    constexpr int kMembers = 20000;
    std::string json = "{";
    for (int i = 0; i < kMembers + 10; ++i) {
        const int k = i < kMembers ? i : i - kMembers;
        json += (i > 0 ? ", \"k" : "\"k") + std::to_string(k) + "\": \"v" + std::to_string(k % 7) +
                "\"";
    }
    json += "}";
    DataTable table;
    table.ParseJson(String(json.data(), int32_t(json.size())));
    ASSERT_EQ(table.root.Count(), kMembers + 10);
    for (int i = 0; i < kMembers + 10; ++i) {
        const int k = i < kMembers ? i : i - kMembers;
        ASSERT_EQ(Str(table.root.NameAt(i)), "k" + std::to_string(k)) << i;
        ASSERT_EQ(Str(table.root.ChildAt(i).value.text), "v" + std::to_string(k % 7)) << i;
    }
}

// Shared names are told apart by every byte and by their length: each
// prefix of a long name, and each prefix changed at any one position, read
// back as written, the second time too.
TEST(TableJson, SharedNamesDifferingInAnyByteOrLengthStayApart) {
    const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOP";
    std::vector<std::string> names;
    for (size_t n = 1; n <= base.size(); ++n) {
        names.push_back(base.substr(0, n));
        for (size_t at = 0; at < n && n <= 48; ++at) {
            std::string changed = base.substr(0, n);
            changed[at] = '_';
            names.push_back(changed);
        }
    }
    std::string json = "{";
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < names.size(); ++i)
            json += (json.size() > 1 ? ", \"" : "\"") + names[i] + "\": " + std::to_string(i);
    }
    json += "}";
    DataTable table;
    table.ParseJson(String(json.data(), int32_t(json.size())));
    ASSERT_EQ(table.root.Count(), int(2 * names.size()));
    for (int i = 0; i < table.root.Count(); ++i) {
        const size_t k = size_t(i) % names.size();
        EXPECT_EQ(Str(table.root.NameAt(i)), names[k]) << i;
        EXPECT_EQ(table.root.ChildAt(i).value.number, float(k)) << i;
    }
}

TEST(TableJson, LineCommentsEndAtEitherLineEnd) {
    // LF-only text (as most JSON writers give it) and CR LF text.
    for (const char* json : {"{\n// note\n\"a\": 1, // more\n\"b\": 2\n}",
                             "{\r\n// note\r\n\"a\": 1, // more\r\n\"b\": 2\r\n}"}) {
        DataTable* t = new DataTable();
        t->AddRef();
        t->ParseJson(String(json, int32_t(strlen(json))));
        ASSERT_EQ(t->root.Count(), 2) << json;
        EXPECT_EQ(t->root.ChildAt(1).value.number, 2.0f) << json;
        t->Release();
    }
}

}  // namespace
