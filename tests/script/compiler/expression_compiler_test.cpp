/*
 * Follows expressions from text to value: a small scanner fills the compiler's token list, the
 * parser turns the tokens into a flat list of items that name their operands by index, and the
 * tests print those items in a prefix form or evaluate them. Tokens must be added before parsing,
 * and the evaluator's sink must be set before its source. The name resolution tests run several
 * statements against one shared builder, so declarations and messages of earlier statements carry
 * over into later ones. Numeric results and random formulas are checked against Python, and those
 * tests are skipped where it is not available. Random token lists are checked for the shape of the
 * tree only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/expression_eval.h"
#include "script/compiler/key_script.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/param_script.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/source_message.h"
#include "script/compiler/state_script.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::Str;

// A small scanner with the token contract of the script lexer: enough to
// write expressions as text in the tables below. ';' and line ends inside
// braces are separators; "wait" stands for the wait prefix the wait
// statement puts in front of its condition.
void Tokenize(ExpressionCompiler& compiler, ProgramBuilder& pool, const std::string& text,
              int32_t firstLine = 0) {
    int32_t line = firstLine;
    // Brace depth decides what a line end means: inside braces it separates elements or
    // statements, outside it is plain space, so "1 +\n)" is still one expression.
    int32_t depth = 0;
    size_t i = 0;
    // Adds a token and hands it back so that the caller can fill in its number, code or name. Each
    // branch does so before it adds another token.
    auto add = [&](int32_t kind) -> ExpressionItem& {
        const int32_t index = compiler.AddToken(kind, line);
        return compiler.tokens[index];
    };
    // Reads letters, digits and underscores from a position on and gives an empty string when none
    // stands there.
    auto word = [&](size_t from) {
        size_t end = from;
        while (end < text.size() && (isalnum(uint8_t(text[end])) || text[end] == '_')) ++end;
        return text.substr(from, end - from);
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            // The separator is added before the line number moves on, so it carries the number of
            // the line it ends.
            if (depth > 0) add(kExprTokenSeparator);
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == ';') {
            add(kExprTokenSeparator);
            ++i;
        } else if (c == '{') {
            add(kExprTokenOpenBrace);
            ++depth;
            ++i;
        } else if (c == '}') {
            add(kExprTokenCloseBrace);
            --depth;
            ++i;
        } else if (isdigit(uint8_t(c))) {
            // A number is a run of digits and dots without a sign. The minus of "-3" is a token of
            // its own, and it is the parser that folds the two into one constant.
            size_t end = i;
            while (end < text.size() && (isdigit(uint8_t(text[end])) || text[end] == '.')) ++end;
            const std::string number = text.substr(i, end - i);
            // Just the two characters "00" mean the empty value; "0", "0.5" and "100" are ordinary
            // numbers.
            if (number == "00") {
                add(kExprTokenEmpty);
            } else {
                add(kExprTokenNumber).number = strtof(number.c_str(), nullptr);
            }
            i = end;
        } else if (c == '"') {
            // There are no escapes: the string runs to the next quote, which the text must
            // contain.
            const size_t end = text.find('"', i + 1);
            const std::string body = text.substr(i + 1, end - i - 1);
            // A string token carries the index of its text in the builder's pool, so the tokens
            // can be read only together with the builder that was passed in.
            add(kExprTokenString).code = pool.AddString(TextRef(body.data(), int32_t(body.size())));
            i = end + 1;
        } else if (isalpha(uint8_t(c)) || c == '_') {
            const std::string name = word(i);
            i += name.size();
            // Words are looked up whole, after the full identifier has been read, so a name such
            // as "order" is not taken for "or" followed by "der".
            static const std::map<std::string, int32_t> kWords = {
                {"and", kOperatorAnd},         {"or", kOperatorOr},     {"not", kOperatorNot},
                {"program", kOperatorProgram}, {"hook", kOperatorHook}, {"sleep", kOperatorSleep},
                {"wait", kOperatorSignal}};
            const auto found = kWords.find(name);
            if (found != kWords.end()) {
                add(kExprTokenOperator).code = found->second;
                continue;
            }
            std::string identifier = name;
            int32_t kind = kExprTokenIdentifier;
            // "var" and the name behind it become one declaration token. The loop skips spaces
            // only, so the name has to stand on the same line.
            if (name == "var") {
                while (text[i] == ' ') ++i;
                identifier = word(i);
                i += identifier.size();
                kind = kExprTokenDeclaration;
            }
            ExpressionItem& token = add(kind);
            const TextRef ref(identifier.data(), int32_t(identifier.size()));
            // The name is kept twice, as a pool index and as text of the token's own.
            token.name = pool.AddString(ref);
            token.text = String::FromRef(ref);
        } else {
            // The two-character spellings come before their first characters. With "<" ahead of
            // "<=", the text "a <= b" would give a less-than token followed by an equals token.
            static const std::pair<const char*, int32_t> kOperators[] = {
                {"<=", kOperatorLessEqual},    {"<>", kOperatorNotEqual},
                {">=", kOperatorGreaterEqual}, {"<", kOperatorLess},
                {">", kOperatorGreater},       {"&", kOperatorShare},
                {"+", kOperatorAdd},           {"-", kOperatorSubtract},
                {"*", kOperatorMultiply},      {"/", kOperatorDivide},
                {"=", kOperatorEqual}};
            bool matched = false;
            for (const auto& [spelling, code] : kOperators) {
                if (text.compare(i, strlen(spelling), spelling) == 0) {
                    add(kExprTokenOperator).code = code;
                    i += strlen(spelling);
                    matched = true;
                    break;
                }
            }
            // Any other character becomes punctuation with the character itself as its code. Dots
            // are not joined, so "..a" arrives as two dots and a name.
            if (!matched) {
                add(kExprTokenPunctuation).code = c;
                ++i;
            }
        }
    }
}

// %g drops trailing zeros and gives six significant digits, so 2.0 prints as "2" and 3000000000 as
// "3e+09", the form the tables expect.
std::string Number(float x) {
    char text[32];
    snprintf(text, sizeof text, "%g", double(x));
    return text;
}

// The tree below an item in a prefix form.
std::string Dump(const ExpressionCompiler& c, int32_t index) {
    // An index below zero means that the operand is absent.
    if (index < 0) return "-";
    const ExpressionItem& item = c.items[index];
    const std::string name = Str(c.NameText(item));
    auto d = [&](int32_t i) { return Dump(c, i); };
    // Elements are not reached through their owner: each of them points back at it with first, so
    // the list behind the current item is searched for matches. Owner and current item are
    // separate arguments because the elements of a program literal point at its program name item,
    // not at the literal. Each element brings a leading space, hence "{ 1 2}".
    auto elements = [&](int32_t owner, int32_t kind) {
        std::string out;
        for (int32_t i = index + 1; i < c.items.count; ++i) {
            const ExpressionItem& e = c.items[i];
            if (e.kind != kind || e.first != owner) continue;
            out += " ";
            if (kind == kItemListElement && e.name >= 0) out += Str(c.NameText(e)) + "=";
            out += d(e.second);
        }
        return out;
    };
    // The arguments of a call are a run of neighbouring items from first to second. In "f(1, a)"
    // the two items already lie side by side. In "f(a, b + c)" the items b and c come between a
    // and the sum, so the compiler adds copies behind them to form a run, and these print as
    // "(copy a)" and "(copy (+ b c))". A negative first means no arguments.
    auto arguments = [&](int32_t from) {
        std::string out;
        if (item.first < 0) return out;
        for (int32_t i = from; i <= item.second; ++i) out += (i > from ? " " : "") + d(i);
        return out;
    };
    switch (item.kind) {
        case kItemEmpty:
            return "00";
        case kItemNumber:
            return Number(item.number);
        case kItemString:
            return "\"" + Str(c.PoolText(item.code)) + "\"";
        case kItemOtherName:
            return "other:" + name;
        case kItemNameRead:
            return name;
        // A name that is the whole formula stays an identifier and prints as "?x". Once something
        // has used it as an operand it is a name read and prints bare, so "+a" gives "a".
        case kItemIdentifier:
            return "?" + name;
        case kItemDeclaration:
            return "var " + name;
        case kItemCount:
            return "(count " + d(item.first) + ")";
        case kItemCopy:
            return "(copy " + d(item.first) + ")";
        case kItemContext:
            return "(ctx " + std::to_string(item.code) + ")";
        case kItemElement:
            return "(elem " + d(item.first) + " " + d(item.second) + ")";
        case kItemElementAssign:
            return "(elem= " + d(item.first) + " " + d(item.second) + " " + d(item.third) + ")";
        case kItemMember:
            return "(. " + d(item.first) + " " + name + ")";
        case kItemProgramName:
            return "(program " + name + ")";
        case kItemImportModule:
            return "(import " + std::to_string(item.code) + ")";
        case kItemImportSymbol:
            // The name field holds an index into the symbols of that import here, not a pool
            // index, so it prints as a number: "(import 0 1)" is symbol 1 of import 0.
            return "(import " + std::to_string(item.code) + " " + std::to_string(item.name) + ")";
        case kItemImportAssign:
            return "(import= " + std::to_string(item.code) + " " + std::to_string(item.name) + " " +
                   d(item.first) + ")";
        case kItemProgramLiteral:
            // The owner passed on is the program name item, since that is what the literal's
            // elements refer to.
            return "(literal " + d(item.first) + elements(item.first, kItemListElement) + ")";
        case kItemCountAssign:
            return "(count= " + d(item.first) + " " + d(item.second) + ")";
        case kItemNameAssign:
            return "(= " + name + " " + d(item.first) + ")";
        case kItemDeclare:
            return "(var " + name + (item.first >= 0 ? " " + d(item.first) : "") + ")";
        case kItemVariableAssign:
            return "(set " + d(item.first) + " " + d(item.second) + ")";
        case kItemWithBegin:
            return "(with " + d(item.first) + ")";
        case kItemWithEnd:
            return "(end " + d(item.first) + ")";
        case kItemPublicVariable:
            return "(pub " + d(item.first) + " " + name + ")";
        case kItemPublicAssign:
            return "(pub= " + d(item.first) + " " + name + " " + d(item.second) + ")";
        case kItemMemberAssign:
            return "(.= " + d(item.first) + " " + name + " " + d(item.second) + ")";
        case kItemVector:
            return "(vec" + elements(index, kItemVectorComponent) + ")";
        case kItemList:
            return "{" + elements(index, kItemListElement) + "}";
        case kItemListElement:
            // Reached for an argument bound by assignment, which has no list around it. The code
            // is its position: "program walk[1.5] = 2" prints as "(arg (program walk) 1 2)".
            return "(arg " + d(item.first) + " " + std::to_string(item.code) + " " +
                   (item.name >= 0 ? name + "=" : "") + d(item.second) + ")";
        case kItemUnary: {
            // The wait prefix has no source text of its own, so a null result is replaced by a
            // word before the string is built.
            const char* op = OperatorSourceText(item.code);
            return "(" +
                   std::string(op                             ? op
                               : item.code == kOperatorSignal ? "wait"
                                                              : "?") +
                   " " + d(item.first) + ")";
        }
        case kItemBinary:
            return "(" + std::string(OperatorSourceText(item.code)) + " " + d(item.first) + " " +
                   d(item.second) + ")";
        case kItemCall:
            return std::string(item.hooked ? "hook " : "") + name + "(" + arguments(item.first) +
                   ")";
        // The object of the call is the first item of the argument run, so the printed arguments
        // start one item later.
        case kItemObjectCall:
            return std::string(item.hooked ? "hook " : "") + d(item.first) + "." + name + "(" +
                   arguments(item.first + 1) + ")";
        default:
            // A kind without a case prints as its number, so it shows up as a difference in the
            // expected tree.
            return "<" + std::to_string(item.kind) + ">";
    }
}

// Every item that no other item reads, in order, joined by " ; ". Vector
// components and list elements print with their owner; a program argument
// bound by assignment stands alone.
std::string DumpRoots(const ExpressionCompiler& c) {
    // Tells whether an element is already printed by its owner. A vector component is. A list
    // element is if its owner is a list, or if some program literal has the same program name item
    // as its first operand. An argument bound by assignment meets neither condition and has to
    // appear as a root.
    auto listed = [&](const ExpressionItem& element) {
        if (element.kind == kItemVectorComponent) return true;
        if (element.kind != kItemListElement) return false;
        if (c.items[element.first].kind == kItemList) return true;
        for (int32_t i = 0; i < c.items.count; ++i) {
            const ExpressionItem& literal = c.items[i];
            if (literal.kind == kItemProgramLiteral && literal.first == element.first) return true;
        }
        return false;
    };
    std::vector<bool> read(size_t(c.items.count), false);
    for (int32_t i = 0; i < c.items.count; ++i) {
        const ExpressionItem& item = c.items[i];
        // For calls, first and second are the two ends of a run, so everything between them counts
        // as read as well. With no arguments first is negative and the loop does not start.
        if (item.kind == kItemCall || item.kind == kItemObjectCall) {
            for (int32_t a = item.first; a >= 0 && a <= item.second; ++a) read[size_t(a)] = true;
            continue;
        }
        // For a listed element, first names the owner and not an operand. If it were marked, the
        // vector of "(1, 2, 3)" would count as read by its own components, and the formula would
        // print no root at all.
        if (item.first >= 0 && !listed(item)) read[size_t(item.first)] = true;
        for (int32_t operand : {item.second, item.third}) {
            if (operand >= 0) read[size_t(operand)] = true;
        }
    }
    std::string out;
    for (int32_t i = 0; i < c.items.count; ++i) {
        const int32_t kind = c.items[i].kind;
        // What is left has no reader. A statement with a block has several such items, for example
        // the start of the block, each assignment in it and its end.
        if (read[size_t(i)] || kind == kItemDead || listed(c.items[i])) continue;
        out += (out.empty() ? "" : " ; ") + Dump(c, i);
    }
    return out;
}

// Operands come before the items that read them (the order code is
// emitted in); vector components and list elements follow their owner.
void ExpectOperandsFirst(const ExpressionCompiler& c, const std::string& text) {
    for (int32_t i = 0; i < c.items.count; ++i) {
        const ExpressionItem& item = c.items[i];
        // A component or list element comes behind its owner, so its first operand is exempt from
        // nothing but the order check on first; the value in second must still come earlier.
        // Absent operands are -1 and pass.
        const bool follows = item.kind == kItemVectorComponent || item.kind == kItemListElement;
        if (!follows && item.first >= i) ADD_FAILURE() << text << ": item " << i << " first";
        if (item.second >= i) ADD_FAILURE() << text << ": item " << i << " second";
        if (item.third >= i) ADD_FAILURE() << text << ": item " << i << " third";
    }
}

// Joins the messages in the order they were reported. An empty string means there were none, which
// is how the tables write a case without errors.
std::string Messages(const ProgramBuilder& builder) {
    std::string out;
    for (const String& message : builder.messages) {
        out += (out.empty() ? "" : " | ") + Str(message.View());
    }
    return out;
}

// Chooses the entry point: a formula goes through ParseStatement, the other two through
// CompileStatement, with expressionOnly set for the last.
enum class Mode { kFormula, kStatement, kExpressionOnly };

// Switches a case can turn on. Three are copied to the compiler; waitNotAllowed belongs to the
// program context and is set there.
struct Setup {
    bool sleepAllowed = false;
    bool keepUnaryPlus = false;
    bool resultMustBeVariable = false;
    bool waitNotAllowed = false;
};

struct ParseCase {
    const char* text;
    const char* tree;     // roots after parsing, empty when it fails
    const char* message;  // the one message expected, empty for none
    Mode mode = Mode::kFormula;
    Setup setup = {};
};

// Parses text and returns the roots; messages land in the builder.
std::string ParseText(const ParseCase& test, ProgramBuilder& builder, int32_t* root) {
    ExpressionCompiler compiler;
    // Names are not resolved here: no module builder, messages through the
    // reporter.
    compiler.scriptCompiler = &builder;
    ProgramContext context;
    context.waitNotAllowed = test.setup.waitNotAllowed;
    compiler.context = &context;
    compiler.sleepAllowed = test.setup.sleepAllowed;
    compiler.keepUnaryPlus = test.setup.keepUnaryPlus;
    compiler.resultMustBeVariable = test.setup.resultMustBeVariable;
    compiler.expressionOnly = test.mode == Mode::kExpressionOnly;
    Tokenize(compiler, builder, test.text);
    // Formulas get the builder before parsing. The statement modes run without it, which is why "x
    // = a = b" is accepted although none of these names is declared.
    if (test.mode == Mode::kFormula) compiler.builder = &builder;
    *root = test.mode == Mode::kFormula ? compiler.ParseStatement() : compiler.CompileStatement();
    // A failed parse gives an empty string, the same text that failing cases have as their tree.
    if (*root < 0) return "";
    ExpectOperandsFirst(compiler, test.text);
    // String constants print from the pool.
    compiler.builder = &builder;
    return DumpRoots(compiler);
}

TEST(ExpressionCompiler, ParsesFormulasIntoTrees) {
    const ParseCase cases[] = {
        {"1 + 2 * 3", "(+ 1 (* 2 3))", ""},
        {"1 - 2 - 3", "(- (- 1 2) 3)", ""},
        {"a / b * c", "(* (/ a b) c)", ""},
        {"a < b < c", "(< (< a b) c)", ""},
        {"a and b or c", "(or (and a b) c)", ""},
        {"a or b and c", "(and (or a b) c)", ""},
        {"a = b <> c", "(<> (= a b) c)", ""},
        {"a + 1 >= b * 2 and not c", "(and (>= (+ a 1) (* b 2)) (not c))", ""},
        // Constants fold; other prefixes make operator items.
        {"-3", "-3", ""},
        {"- -3", "3", ""},
        {"not 0", "1", ""},
        {"not 5", "0", ""},
        {"not not 0", "0", ""},
        {"-a", "(- a)", ""},
        {"not a", "(not a)", ""},
        {"*a", "(* a)", ""},
        {"&a", "(& a)", ""},
        {"+a", "a", ""},
        {"+a", "(+ a)", "", Mode::kFormula, {.keepUnaryPlus = true}},
        {"-(1 + 2)", "(- (+ 1 2))", ""},
        {"00", "00", ""},
        {"\"text\"", "\"text\"", ""},
        {"x", "?x", ""},
        // Vectors, elements, members, calls.
        {"(1, 2, 3)", "(vec 1 2 3)", ""},
        {"(a + 1, -2)", "(vec (+ a 1) -2)", ""},
        {"(1 + 2)", "(+ 1 2)", ""},
        {"a[1]", "(elem a 1)", ""},
        {"a[i + 1][2]", "(elem (elem a (+ i 1)) 2)", ""},
        {"a.b.c", "(. (. a b) c)", ""},
        {"a.count", "(count a)", ""},
        {"a.b.count + 1", "(+ (count (. a b)) 1)", ""},
        {"f()", "f()", ""},
        {"f(1, a)", "f(1 a)", ""},
        {"f(a, b + c)", "f((copy a) (copy (+ b c)))", ""},
        {"o.f(1)", "o.f(1)", ""},
        {"o.f()", "o.f()", ""},
        {"a.b.f(x).g", "(. (. a b).f(x) g)", ""},
        {"f(x)[0]", "(elem f(x) 0)", ""},
        // Lists and program literals.
        {"{1, 2; .x = 3; .y}", "{ 1 2 x=3 y=00}", ""},
        {"{\n1\n\n2\n}", "{ 1 2}", ""},
        {"{}", "{}", ""},
        {"{(1, 2), {3}}", "{ (vec 1 2) { 3}}", ""},
        {"program p", "(program p)", ""},
        {"program p {1, .a = 2}", "(literal (program p) 1 a=2)", ""},
        {"program p[2]", "(elem (program p) 2)", ""},
        {"program m.q", "(. (program m) q)", ""},
        // Wait prefix, hook and sleep.
        {"wait a and not b", "(and (wait a) (not (wait b)))", ""},
        {"wait a or b.c", "(or (wait a) (wait (. b c)))", ""},
        {"wait a and b or not c and (d or e)",
         "(and (or (and (wait a) (wait b)) (not (wait c))) (or (wait d) (wait e)))", ""},
        {"wait f(x)", "(wait f(x))", ""},
        {"wait a < b", "(< a b)", ""},
        {"wait a[1] and (b or c)", "(and (wait (elem a 1)) (or (wait b) (wait c)))", ""},
        {"hook f(1)", "hook f(1)", ""},
        {"hook o.f()", "hook o.f()", ""},
        {"sleep 3", "(sleep 3)", "", Mode::kFormula, {.sleepAllowed = true}},
        {"a sleep 3 + 1", "(sleep (+ 3 1))", "", Mode::kFormula, {.sleepAllowed = true}},
        // Failures: one message each, at the token's line (plus one).
        {"1 +", "", "001: Missing operand"},
        {"f(1, )", "", "001: Missing operand"},
        {")", "", "001: Syntax error"},
        {"1 2", "", "001: Syntax error"},
        {"(1, \"x\")", "", "001: Value not a number"},
        {"(1, 00)", "", "001: Value not a number"},
        {"(1, -\"x\" + 2)", "(vec 1 (+ (- \"x\") 2))", ""},
        {"(1 + 2", "", "001: Parentheses mismatch: missing ')'"},
        {"a[1", "", "001: Parentheses mismatch: missing ']'"},
        {"f(1, 2", "", "001: Unterminated argument list: missing ')'"},
        {"{1, 2", "", "001: Unterminated initializer list: missing '}'"},
        {"{1 2}", "", "001: Unterminated initializer list: missing '}'"},
        {"{a = 1}", "", "001: Invalid initializer"},
        {"program 3", "", "001: Program identifier required"},
        {"program", "", "001: Program identifier required"},
        {"hook x", "", "001: Function expression required"},
        {"hook f()", "", "001: Wait not allowed", Mode::kFormula, {.waitNotAllowed = true}},
        {"sleep 3", "", "001: Invalid use of sleep expression"},
        {"(1, 2)[0]", "", "001: Variable expression required"},
        {"1 + 2",
         "",
         "001: Variable expression required",
         Mode::kExpressionOnly,
         {.resultMustBeVariable = true}},
        {".", "", "001: Bad context"},
        {"\n\n1 +\n)", "", "004: Missing operand"},
    };
    for (const ParseCase& test : cases) {
        // Each case has its own builder, so its messages can be compared as a whole with the one
        // expected.
        ProgramBuilder builder;
        int32_t root = -1;
        const std::string tree = ParseText(test, builder, &root);
        EXPECT_EQ(tree, test.tree) << test.text;
        EXPECT_EQ(Messages(builder), test.message) << test.text;
        // A case that expects a message and no tree must also return -1, not just print an empty
        // tree.
        if (test.tree[0] == '\0' && test.message[0] != '\0') {
            EXPECT_EQ(root, -1) << test.text;
        }
    }
}

TEST(ExpressionCompiler, ParsesStatements) {
    // Only the first equals sign of a statement assigns; "x = a = b" stores the result of
    // comparing a with b. A target that is no plain name gets an item of its own kind, such as
    // "(elem= a 1 2)" or "(set f(x) 2)". In a block one dot stands for the innermost object and
    // each further dot for the next one out, so "..a" in the nested block is a member of o and
    // ".b" one of p. A block within a single level has no outer object, which makes "..a" a bad
    // context there.
    const ParseCase cases[] = {
        {"x = 1 + 2", "(= x (+ 1 2))", "", Mode::kStatement},
        {"x = a = b", "(= x (= a b))", "", Mode::kStatement},
        {"var x = 1", "(var x 1)", "", Mode::kStatement},
        {"var x", "(var x)", "", Mode::kStatement},
        {"a.b = 1", "(.= a b 1)", "", Mode::kStatement},
        {"a[1] = 2", "(elem= a 1 2)", "", Mode::kStatement},
        {"a.count = 3", "(count= a 3)", "", Mode::kStatement},
        {"a.count = n", "(count= a n)", "", Mode::kStatement},
        {"f(x) = 2", "(set f(x) 2)", "", Mode::kStatement},
        {"(x) = 2", "(set x 2)", "", Mode::kStatement},
        {"f(a = 1)", "f((= a 1))", "", Mode::kStatement},
        {"o { .a = 1; .b = .a }",
         "(with o) ; (.= (copy o) a 1) ; (.= (copy o) b (. (copy o) a)) ; (end o)", "",
         Mode::kStatement},
        {"o {\n p { ..a = .b }\n}",
         "(with o) ; (with p) ; (.= (copy o) a (. (copy p) b)) ; (end p) ; (end o)", "",
         Mode::kStatement},
        {"o { x = . }", "(with o) ; (= x (copy o)) ; (end o)", "", Mode::kStatement},
        {"x = 1", "(= x 1)", "", Mode::kExpressionOnly},
        {"a.count = \"s\"", "", "001: Value not a number", Mode::kStatement},
        {"1 = 2", "", "001: Variable required", Mode::kStatement},
        {"x", "", "001: Skipped declaration: x", Mode::kStatement},
        {"o { .a = 1", "", "001: Unterminated block: missing '}'", Mode::kStatement},
        {"o { ..a = 1 }", "", "001: Bad context", Mode::kStatement},
        {"x = ", "", "001: Missing operand", Mode::kStatement},
        {"x = 1 2", "", "001: Syntax error", Mode::kStatement},
    };
    for (const ParseCase& test : cases) {
        ProgramBuilder builder;
        int32_t root = -1;
        const std::string tree = ParseText(test, builder, &root);
        EXPECT_EQ(tree, test.tree) << test.text;
        EXPECT_EQ(Messages(builder), test.message) << test.text;
    }
}

TEST(ExpressionCompiler, EmptyFormulaAndSeparatedExpressions) {
    ProgramBuilder builder;
    ExpressionCompiler compiler(&builder, &builder);
    // With no tokens the result is -1 and no message. A caller therefore needs the message list to
    // tell the end of the input from a failure.
    EXPECT_EQ(compiler.ParseStatement(), -1);
    EXPECT_EQ(Messages(builder), "");

    // Formulas of several expressions are parsed one after the other.
    compiler.trailingSeparators = true;
    Tokenize(compiler, builder, "a + 1; b; ;");
    // Each call goes on where the one before it stopped, and the items of both expressions stay in
    // one list. The third call finds only separators used up behind b and reports the end.
    const int32_t first = compiler.ParseStatement();
    ASSERT_GE(first, 0);
    EXPECT_EQ(Dump(compiler, first), "(+ a 1)");
    const int32_t second = compiler.ParseStatement();
    ASSERT_GE(second, 0);
    EXPECT_EQ(Dump(compiler, second), "?b");
    EXPECT_EQ(compiler.ParseStatement(), -1);
    EXPECT_EQ(Messages(builder), "");
}

TEST(ExpressionCompiler, MessagesWithoutReporterGoStraightToTheList) {
    ProgramBuilder builder;
    // Without a reporter the text goes into the list as it is, so the line prefix seen in the
    // other tests is missing.
    ExpressionCompiler compiler(&builder, nullptr);
    Tokenize(compiler, builder, "1 +");
    EXPECT_EQ(compiler.ParseStatement(), -1);
    EXPECT_EQ(Messages(builder), "Missing operand");
}

TEST(ExpressionCompiler, SameMessageOnTheSameLineIsListedOnce) {
    ProgramBuilder builder;
    for (int i = 0; i < 2; ++i) {
        ExpressionCompiler compiler(&builder, &builder);
        Tokenize(compiler, builder, "(1 + 2", 6);
        EXPECT_EQ(compiler.ParseStatement(), -1);
    }
    EXPECT_EQ(Messages(builder), "007: Parentheses mismatch: missing ')'");
}

TEST(ExpressionCompiler, ItemListGrowsInSteps) {
    ExpressionItemList list;
    // 1500 items need a second growth step, so the defaults checked below belong to an item that
    // was added after the list had grown.
    for (int32_t i = 0; i < 1500; ++i) ASSERT_EQ(list.Add(), i);
    EXPECT_EQ(list.capacity, 2 * ExpressionItemList::kGrowStep);
    const ExpressionItem fresh;
    EXPECT_EQ(list[1499].slot, -1);
    EXPECT_EQ(list[1499].code, -1);
    EXPECT_EQ(list[1499].first, -1);
    EXPECT_EQ(list[1499].kind, fresh.kind);

    // Dead items go; references above them move down.
    ExpressionItemList tree;
    // Items 1 and 3 die, so 0, 2 and 4 move to 0, 1 and 2. The operands 0 and 2 of the last item
    // must become 0 and 1, and the root passed by pointer goes from 4 to 2. The text has to move
    // along with its item.
    for (int32_t i = 0; i < 5; ++i) tree.Add();
    tree[1].kind = kItemDead;
    tree[3].kind = kItemDead;
    tree[0].kind = kItemNumber;
    tree[2].kind = kItemNumber;
    tree[4].kind = kItemBinary;
    tree[4].first = 0;
    tree[4].second = 2;
    tree[4].text = String::FromCString("kept");
    int32_t root = 4;
    tree.RemoveDead(&root);
    ASSERT_EQ(tree.count, 3);
    EXPECT_EQ(root, 2);
    EXPECT_EQ(tree[2].first, 0);
    EXPECT_EQ(tree[2].second, 1);
    EXPECT_EQ(Str(tree[2].text.View()), "kept");
}

// ---------------------------------------------------------------------------
// Name resolution

struct Module {
    // One builder and one global context serve all statements of a test, as they would within a
    // single script. Declarations, imports and messages pile up here, which lets a later statement
    // see or clash with an earlier one.
    ProgramBuilder builder;
    ProgramContext global;

    // The flag makes a declaration in this context a global. A context without it, with this one
    // as its parent, declares locals.
    Module() { global.globalDeclarations = true; }

    // Compiles one statement at line; the roots, or "" when it failed.
    std::string Compile(const std::string& text, ProgramContext* context, int32_t line = 0,
                        ExpressionCompiler* keep = nullptr) {
        // A test that wants to look at the items passes in its own compiler; otherwise a local one
        // is used and only the printed tree is left. The pointers are set in both cases because
        // the passed compiler was built without them.
        ExpressionCompiler local(&builder, &builder);
        ExpressionCompiler& compiler = keep != nullptr ? *keep : local;
        compiler.builder = &builder;
        compiler.scriptCompiler = &builder;
        compiler.context = context;
        Tokenize(compiler, builder, text, line);
        const int32_t root = compiler.CompileStatement();
        // A failed statement gives an empty string and leaves its message in the shared builder,
        // where the test compares all of them at its end.
        if (root < 0) return "";
        // Compiling a statement may kill items on the way, but they have to be removed before it
        // returns, since later passes walk the whole list.
        for (int32_t i = 0; i < compiler.items.count; ++i) {
            EXPECT_NE(compiler.items[i].kind, kItemDead) << text;
        }
        ExpectOperandsFirst(compiler, text);
        return DumpRoots(compiler);
    }
};

TEST(ExpressionCompiler, ResolvesGlobalsAndLocals) {
    Module m;
    EXPECT_EQ(m.Compile("var g = 1", &m.global, 0), "(var g 1)");
    EXPECT_EQ(m.Compile("var h", &m.global, 1), "(var h)");
    ExpressionCompiler compiler;
    // The four items are the read of g, the read of h, the sum and the assignment, so items 0 and
    // 3 both carry slot 0 and item 1 carries slot 1.
    EXPECT_EQ(m.Compile("g = g + h", &m.global, 2, &compiler), "(= g (+ g h))");
    // Items carry the symbol's class and slot.
    ASSERT_EQ(compiler.items.count, 4);
    EXPECT_EQ(compiler.items[0].symbolClass, kSymbolGlobal);
    EXPECT_EQ(compiler.items[0].code, 0);
    EXPECT_EQ(compiler.items[1].code, 1);
    EXPECT_EQ(compiler.items[3].symbolClass, kSymbolGlobal);
    EXPECT_EQ(compiler.items[3].code, 0);

    // A context without the global flag, linked to the global one, stands for a program body.
    // Lookups from it find its own names first and then the global ones.
    ProgramContext program;
    program.parent = &m.global;
    EXPECT_EQ(m.Compile("var g = 2", &program, 5), "(var g 2)");  // a local hides the global
    Symbol* local = m.builder.FindSymbol(TextRef("g"));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->symbolClass, kSymbolLocal);
    EXPECT_EQ(m.Compile("var t = g", &program, 6), "(var t g)");

    EXPECT_EQ(m.Compile("var g", &m.global, 7), "");
    EXPECT_EQ(m.Compile("var t", &program, 8), "");
    EXPECT_EQ(m.Compile("y = 1", &program, 9), "");
    // x is not declared either, yet only zz is reported: the statement stops at its first error,
    // and that is found in the value and not in the target.
    EXPECT_EQ(m.Compile("x = f(zz)", &program, 10), "");
    EXPECT_EQ(Messages(m.builder),
              "008: Global var 'g' in use: 001 | 009: Local var 't' in use: 007 | "
              "010: Undefined symbol: y | 011: Undefined symbol: zz");
}

TEST(ExpressionCompiler, LocalReadBeforeAssignmentAndHiddenDeclarations) {
    Module m;
    ProgramContext program;
    program.parent = &m.global;
    // A local declared without a value has to be assigned before it is read, or the read is an
    // error.
    EXPECT_EQ(m.Compile("var t", &program, 0), "(var t)");
    // The statement fails because of t, but u is declared all the same, as the next statement can
    // assign to it.
    EXPECT_EQ(m.Compile("var u = t + 1", &program, 3), "");
    // Reported once: the symbol is marked.
    EXPECT_EQ(m.Compile("u = t", &program, 4), "(= u t)");
    EXPECT_EQ(m.builder.FindSymbol(TextRef("t"))->state, kSymbolReadBeforeAssign);
    // The matching case without an error: w has no value at first either, but it is assigned
    // before it is read.
    EXPECT_EQ(m.Compile("var w", &program, 5), "(var w)");
    EXPECT_EQ(m.Compile("w = 2", &program, 6), "(= w 2)");
    EXPECT_EQ(m.Compile("u = w", &program, 7), "(= u w)");

    // A local of a block the program has left is not seen.
    ProgramContext block;
    block.parent = &program;
    EXPECT_EQ(m.Compile("var inner = 1", &block, 8), "(var inner 1)");
    // The sibling has the same parent as the block but not the block itself in its chain, so the
    // declaration is found and passed over. The message says so instead of calling the name
    // undefined.
    ProgramContext sibling;
    sibling.parent = &program;
    EXPECT_EQ(m.Compile("u = inner", &sibling, 9), "");
    EXPECT_EQ(Messages(m.builder),
              "004: Undefined value used in expression: t | 010: Skipped declaration: inner");
}

TEST(ExpressionCompiler, ResolvesImportsContextsAndCalls) {
    Module m;
    // The import is recorded first and then bound to the name "lib", by which the statements below
    // reach it.
    const int32_t import = m.builder.AddImport(TextRef("lib"), TextRef());
    ASSERT_EQ(import, 0);
    ASSERT_NE(m.builder.AddImportSymbol(TextRef("lib"), import), nullptr);
    // The context symbol without a name is what a leading dot refers to; the other one is reached
    // by its name "it". Their codes 0 and 4 come back in the printed "(ctx 0)" and "(ctx 4)".
    m.builder.AddContextSymbol(0, TextRef(), 0);
    m.builder.AddContextSymbol(4, TextRef("it"), 0);
    // Symbols of an import are numbered as they are first used: speed becomes 0 here, and the
    // module taken as a whole becomes 1 two statements later. Further uses find the existing
    // entry, so two entries are left at the end.
    EXPECT_EQ(m.Compile("var x = lib.speed", &m.global, 0), "(var x (import 0 0))");
    EXPECT_EQ(m.Compile("lib.speed = x * 2", &m.global, 1), "(import= 0 0 (* x 2))");
    EXPECT_EQ(m.Compile("x = lib", &m.global, 2), "(= x (import 0 1))");
    EXPECT_EQ(m.Compile("x = program lib", &m.global, 3), "(= x (import 0 1))");
    EXPECT_EQ(m.Compile("x = it + .a", &m.global, 4), "(= x (+ (ctx 4) (pub (ctx 0) a)))");
    // A call on the module uses the module value as its object. It adds no symbol named max to the
    // import; the name goes into the table of native functions instead.
    EXPECT_EQ(m.Compile("x = lib.max(x, 1)", &m.global, 5), "(= x (import 0 1).max(x 1))");
    EXPECT_EQ(m.Compile("var lib", &m.global, 6), "");
    // There is one unnamed context, so a second dot has nothing further out to refer to.
    EXPECT_EQ(m.Compile("x = ..a", &m.global, 7), "");
    EXPECT_EQ(Messages(m.builder), "007: Import symbol 'lib' in use | 008: Bad context");
    const BuilderImport& record = m.builder.imports[import];
    ASSERT_EQ(record.symbols.count, 2);
    EXPECT_EQ(Str(m.builder.StringAt(record.symbols[0].name)), "speed");
    EXPECT_EQ(Str(m.builder.StringAt(record.symbols[1].name)), "");
    EXPECT_GE(m.builder.natives.Find(TextRef("max")), 0);
}

TEST(ExpressionCompiler, ProgramArgumentsAndCallBlocks) {
    Module m;
    // Assigning into a program value binds its arguments by name.
    ExpressionCompiler compiler;
    EXPECT_EQ(m.Compile("var p = 00", &m.global, 0), "(var p 00)");
    // The target is a program value, so the assignment becomes a named argument of it and not a
    // member write. The printed 0 is its position and the name stands in front of the value.
    EXPECT_EQ(m.Compile("program walk.speed = 2", &m.global, 1, &compiler),
              "(arg (program walk) 0 speed=2)");
    // A constant index binds the argument at its truncation; one that
    // truncates to no index stays an element write.
    EXPECT_EQ(m.Compile("program walk[1.5] = 2", &m.global, 1), "(arg (program walk) 1 2)");
    EXPECT_EQ(m.Compile("program walk[-0.5] = 2", &m.global, 1), "(arg (program walk) 0 2)");
    // Truncation decides between an argument and a write: 1.5 gives 1 and -0.5 gives 0, but -1
    // stays negative and 3000000000 lies above the largest 32-bit index, so these two remain
    // element writes.
    EXPECT_EQ(m.Compile("program walk[-1] = 2", &m.global, 1), "(elem= (program walk) -1 2)");
    EXPECT_EQ(m.Compile("program walk[3000000000] = 2", &m.global, 1),
              "(elem= (program walk) 3e+09 2)");
    // Inside the block of a started program a dot names that program.
    m.builder.AddContextSymbol(0, TextRef(), 0);
    // The context added last is the innermost one. One dot now means context 3 and two dots mean
    // context 0, for reads as well as for the target of an assignment.
    m.builder.AddContextSymbol(3, TextRef(), 2);
    EXPECT_EQ(m.Compile("p = .speed + ..speed", &m.global, 2),
              "(= p (+ (pub (ctx 3) speed) (pub (ctx 0) speed)))");
    EXPECT_EQ(m.Compile(".speed = ..speed[1]", &m.global, 3),
              "(pub= (ctx 3) speed (elem (pub (ctx 0) speed) 1))");
    EXPECT_EQ(Messages(m.builder), "");

    // Formulas are not linked: their program names take the index at once.
    m.builder.AddProgram(0, TextRef(), 0);
    // The second program gets index 1, which is the code the formula's program name must carry
    // below.
    m.builder.AddProgram(3, TextRef("walk"), 10);
    ExpressionCompiler formula;
    // This switch is what makes the name resolve at once, so both programs have to be in the
    // builder before the compile.
    formula.expressionOnly = true;
    EXPECT_EQ(m.Compile("program walk", &m.global, 4, &formula), "(program walk)");
    EXPECT_EQ(formula.items[0].code, 1);
}

// ---------------------------------------------------------------------------
// Evaluation

// Knows a few names, the members x, y, z of vectors and max().
class FakeEval : public ExpressionEval {
public:
    // Returning false tells the evaluator that the name is unknown; it then reports the name and
    // goes on with the empty value.
    bool ResolveName(ScriptValue& out, TextRef name) override {
        const std::string key = Str(name);
        if (key == "a") {
            out.SetNumber(2.0f);
        } else if (key == "b") {
            out.SetNumber(0.5f);
        } else if (key == "v") {
            const float v[3] = {1.0f, 2.0f, 3.0f};
            out.SetVector(3, v);
        } else if (key == "w") {
            const float w[2] = {10.0f, 20.0f};
            out.SetVector(2, w);
        } else if (key == "s") {
            out.SetString(TextRef("text"));
        } else {
            return false;
        }
        return true;
    }
    // The letter is turned into an index by its distance from 'x', so y is 1 and q falls below
    // zero. The check against the vector's length makes z unknown for the two-part vector w.
    bool ReadMember(ScriptValue& out, const ScriptValue& object, TextRef member) override {
        if (object.type != kScriptVector || member.length != 1) return false;
        const int32_t i = member.data[0] - 'x';
        if (i < 0 || i >= object.VectorCount()) return false;
        out.SetNumber(object.VectorData()[i]);
        return true;
    }
    // The call is recorded before it is accepted or refused, so tests can also see names and
    // argument counts that were turned down.
    bool Call(ScriptValue& out, const ScriptValue* arguments, int32_t count,
              TextRef name) override {
        calls.push_back(Str(name) + "/" + std::to_string(count));
        if (Str(name) != "max" || count != 2) return false;
        out.SetNumber(std::max(arguments[0].number, arguments[1].number));
        return true;
    }
    std::vector<std::string> calls;
};

// Nine significant digits are enough to tell any two floats apart, so equal texts mean equal
// numbers. Types that a formula here should not give print as their number.
std::string ValueText(const ScriptValue& value) {
    char text[32];
    switch (value.type) {
        case kScriptEmpty:
            return "00";
        case kScriptNumber:
            snprintf(text, sizeof text, "%.9g", double(value.number));
            return text;
        case kScriptString:
            return "\"" + Str(value.text.View()) + "\"";
        case kScriptVector: {
            std::string out = "(";
            for (int32_t i = 0; i < value.VectorCount(); ++i) {
                snprintf(text, sizeof text, "%.9g", double(value.VectorData()[i]));
                out += (i > 0 ? ", " : "") + std::string(text);
            }
            return out + ")";
        }
        default:
            return "type " + std::to_string(value.type);
    }
}

// Holds text only, so it stays valid after the value, the compiler and the sinks are gone.
struct Evaluation {
    std::string value;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
};

// Parses and evaluates one formula. Without an evaluator a FakeEval answers. The calls in the
// result are those of that fake, so they stay empty when a test brings its own evaluator.
Evaluation Evaluate(const std::string& text, ExpressionEval* evaluator = nullptr) {
    ProgramBuilder builder;
    ExpressionCompiler compiler(&builder, &builder);
    Tokenize(compiler, builder, text);
    const int32_t root = compiler.ParseStatement();
    EXPECT_GE(root, 0) << text << ": " << Messages(builder);
    test_support::RecordingSink forward;
    // The script sink puts the source name and line in front of a message and passes it to the
    // recorder, which keeps the lines.
    MessageSink_script sink(&forward);
    FakeEval fake;
    ExpressionEval& eval = evaluator != nullptr ? *evaluator : fake;
    eval.sink = &sink;
    eval.SetSource(TextRef("units.table"), 11);
    ScriptValue value;
    EvaluateExpressionItem(compiler, value, root, eval);
    // Each message with its flags in front.
    std::vector<std::string> messages;
    for (const test_support::Line& line : forward.lines) {
        messages.push_back(std::to_string(line.flags) + " " + line.text);
    }
    Evaluation result{ValueText(value), messages, fake.calls};
    // The value may hold a string or a vector, which is let go by hand here. Its text was taken on
    // the line above and does not depend on it.
    value.ReleaseContents();
    return result;
}

TEST(ExpressionEval, EvaluatesFormulas) {
    const struct {
        const char* text;
        const char* value;
        const char* message;
    } cases[] = {
        {"1 + 2 * 3", "7", ""},
        {"a * b - 1", "0", ""},
        {"7 / 2", "3.5", ""},
        {"1 / 0", "inf", ""},
        {"-a", "-2", ""},
        {"a < 3", "1", ""},
        {"a >= 3", "0", ""},
        {"a = 2", "1", ""},
        {"a <> 2", "0", ""},
        {"a and 0", "0", ""},
        {"a and b", "1", ""},
        {"0 or b", "1", ""},
        {"0 or 0", "0", ""},
        {"00", "00", ""},
        {"\"str\"", "\"str\"", ""},
        {"(1, a, a * 2)", "(1, 2, 4)", ""},
        {"v + 1", "(2, 3, 4)", ""},
        {"v * a", "(2, 4, 6)", ""},
        {"10 - v", "(9, 8, 7)", ""},
        {"6 / v", "(6, 3, 2)", ""},
        {"2 * v", "(2, 4, 6)", ""},
        {"v + w", "(11, 22, 3)", ""},
        {"w - v", "(9, 18)", ""},
        {"v = (1, 2, 3)", "1", ""},
        {"v = (1, 2)", "0", ""},
        {"v <> (1, 2, 4)", "1", ""},
        {"v.y + v.z", "5", ""},
        {"max(a, 7)", "7", ""},
        {"max(b, a * 4) + max(a * 2, 1)", "12", ""},
        {"exp(0)", "1", ""},
        {"x", "00", "1 units.table 012: Undefined: x"},
        {"v.q", "00", "1 units.table 012: Undefined: q"},
        {"nothing(1)", "00", "1 units.table 012: Undefined: nothing"},
        {"-s", "00", "1 units.table 012: invalid operation: - \"text\""},
        {"not a", "00", "1 units.table 012: invalid operation: not 2"},
        {"s + 1", "00", "1 units.table 012: invalid operation: \"text\" + 1"},
        {"v < w", "00", "1 units.table 012: invalid operation: "},
        {"v and 1", "00", "1 units.table 012: invalid operation: "},
        {"a[1]", "00", ""},
    };
    for (const auto& test : cases) {
        const Evaluation result = Evaluate(test.text);
        EXPECT_EQ(result.value, test.value) << test.text;
        if (test.message[0] == '\0') {
            // The first message is read only when the check has failed, so there is one to read.
            EXPECT_TRUE(result.messages.empty()) << test.text << ": " << result.messages[0];
        } else {
            ASSERT_EQ(result.messages.size(), 1u) << test.text;
            // Searching at position 0 only makes this a test of how the message starts. The table
            // can thus leave out the operands where their printed form does not matter.
            EXPECT_EQ(result.messages[0].rfind(test.message, 0), 0u)
                << test.text << ": " << result.messages[0];
        }
    }
}

TEST(ExpressionEval, UnknownNamesReportEachIdentifier) {
    // The base class knows no names, so each identifier is reported, left operand before right
    // one. The operators then fail on empty values and may add messages of their own, hence the
    // check for at least three.
    ExpressionEval knowsNothing;
    const Evaluation result = Evaluate("a + b * c", &knowsNothing);
    EXPECT_EQ(result.value, "00");
    ASSERT_GE(result.messages.size(), 3u);
    EXPECT_EQ(result.messages[0], "1 units.table 012: Undefined: a");
    EXPECT_EQ(result.messages[1], "1 units.table 012: Undefined: b");
    EXPECT_EQ(result.messages[2], "1 units.table 012: Undefined: c");
}

TEST(ExpressionEval, ExpTakesOneArgumentItself) {
    // With one argument exp is computed by the evaluator and never reaches Call. With two it is
    // passed on like any other name, refused by the fake and reported once.
    const Evaluation one = Evaluate("exp(1)");
    ScriptValue e;
    e.SetNumber(std::exp(1.0f));
    EXPECT_EQ(one.value, ValueText(e));
    EXPECT_EQ(e.number, 2.71828183f);
    EXPECT_TRUE(one.calls.empty());
    const Evaluation two = Evaluate("exp(1, 2)");
    ASSERT_EQ(two.calls.size(), 1u);
    EXPECT_EQ(two.calls[0], "exp/2");
    EXPECT_EQ(two.messages.size(), 1u);
    // At most eight arguments are evaluated and passed.
    const Evaluation many = Evaluate("f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)");
    ASSERT_EQ(many.calls.size(), 1u);
    EXPECT_EQ(many.calls[0], "f/8");
}

// exp gives the float nearest to e to the argument, as the script's Exp does;
// the float exp of the C library misses it by one step for some arguments.
TEST(ExpressionEval, ExpGivesTheNearestFloat) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const std::vector<std::string> arguments = {"-13.456", "-8.365", "-0.732", "-0.289", "0",
                                                "0.5",     "1",      "1.029",  "2.733",  "10"};
    // Results are collected as bit patterns, one per line, in the layout the script prints.
    // Comparing bits shows a difference of a single float step that a rounded decimal could hide.
    std::string ours;
    for (const std::string& x : arguments) {
        ProgramBuilder builder;
        ExpressionCompiler compiler(&builder, &builder);
        Tokenize(compiler, builder, "exp(" + x + ")");
        const int32_t root = compiler.ParseStatement();
        ASSERT_GE(root, 0) << x;
        FakeEval eval;
        ScriptValue value;
        EvaluateExpressionItem(compiler, value, root, eval);
        ASSERT_EQ(value.type, kScriptNumber) << x;
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", std::bit_cast<uint32_t>(value.number));
        ours += std::string(hex) + "\n";
    }
    // The exact power, rounded to the nearest float32 (ties to even).
    const std::string script = R"(
import sys, numpy as np
from decimal import Decimal, getcontext
from fractions import Fraction
getcontext().prec = 60
for text in sys.argv[1:]:
    exact = Fraction(Decimal(float(np.float32(text))).exp())
    near = np.float32(float(exact))
    steps = [near, np.nextafter(near, np.float32(-np.inf)), np.nextafter(near, np.float32(np.inf))]
    best = min(steps, key=lambda f: (abs(Fraction(float(f)) - exact), int(f.view(np.uint32)) & 1))
    print('%08x' % best.view(np.uint32))
)";
    // The script computes the power with 60 digits and rounds it to a float by way of a double. As
    // rounding twice can end one step off, it then measures the distance of that float and of both
    // its neighbours to the exact fraction and takes the nearest.
    bool ok = false;
    const std::string reference = RunPython(script, arguments, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ours, reference);
}

TEST(ExpressionEval, LongChainsAreEvaluatedInALoop) {
    // A chain nests its left operands, and a member chain its objects, as
    // deep as it is long: these once ran the evaluation out of stack.
    class Counting : public FakeEval {
    public:
        // Each member read adds one, so the result counts the reads: a chain of n members on a,
        // which is 2, must give 2 + n.
        bool ReadMember(ScriptValue& out, const ScriptValue& object, TextRef) override {
            if (object.type != kScriptNumber) return false;
            out.SetNumber(object.number + 1.0f);
            return true;
        }
    };
    // Every partial result of these chains is a multiple of one half and small enough for a float
    // to hold exactly, so the expected values need no tolerance. The short third formula mixes
    // both kinds of chain: 4 * 3 - 0.5 - 0.5 is 11.
    const int32_t n = 100000;
    std::string sum = "a";
    std::string members = "a";
    for (int32_t i = 0; i < n; ++i) {
        sum += " - b";
        members += ".n";
    }
    ScriptValue expected;
    for (const auto& [text, value] :
         {std::pair{sum, 2.0f - 0.5f * n}, {members, 2.0f + n}, {"a.n.n * a.n - b - b", 11.0f}}) {
        Counting counting;
        const Evaluation result = Evaluate(text, &counting);
        expected.SetNumber(value);
        // Only the start of the text is printed on failure, as the long formulas run to hundreds
        // of thousands of characters.
        EXPECT_EQ(result.value, ValueText(expected)) << text.substr(0, 20);
        EXPECT_TRUE(result.messages.empty()) << text.substr(0, 20);
    }
}

TEST(ExpressionEval, BindingWithoutSinkIsSilent) {
    // All three calls have to cope with a null sink, since a host may evaluate formulas without
    // wanting any messages.
    ExpressionEval eval;
    eval.SetSource(TextRef("x"), 3);
    eval.SetLine(4);
    eval.ReportError(TextRef("nothing happens"));
    EXPECT_EQ(eval.sink, nullptr);

    // This sink forwards to nothing and only counts. With it in place, source name and line are
    // written into the sink itself and can be read back from there.
    MessageSink_script sink;
    eval.sink = &sink;
    eval.SetSource(TextRef("a.table"), 3);
    EXPECT_EQ(Str(sink.source.sourceName.View()), "a.table");
    eval.SetLine(9);
    EXPECT_EQ(sink.source.line, 9);
    eval.ReportError(TextRef("counted"));
    EXPECT_EQ(sink.errorCount, 1);
}

// Random arithmetic formulas against numpy's float32 arithmetic.
TEST(ExpressionEval, ArithmeticMatchesFloat32Reference) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // A fixed seed repeats the same formulas on each run, so a failure can be looked at again.
    std::mt19937 random(20240613u);
    std::uniform_int_distribution<int> digits(1, 9999);
    std::uniform_int_distribution<int> pick(0, 3);
    const char* operators[] = {"+", "-", "*", "/"};
    // Gives a whole number in one case of four and otherwise the same digits with two decimals:
    // 1234 becomes "12.34" and 5 becomes "0.05". Zero is left out of the range, so no literal can
    // read as the empty value "00".
    auto literal = [&] {
        const int n = digits(random);
        const int scale = pick(random);
        char text[32];
        snprintf(text, sizeof text, "%d.%0*d", n / 100, 2, n % 100);
        return std::string(scale == 0 ? std::to_string(n) : text);
    };
    std::vector<std::string> formulas;
    std::string arguments;
    for (int i = 0; i < 300; ++i) {
        std::string formula = literal();
        const int terms = 1 + pick(random) + pick(random);
        for (int t = 0; t < terms; ++t) {
            const std::string op = operators[pick(random)];
            // Brackets around what has been built so far force it to be computed first. Without
            // them precedence decides, so both "(1 + 2) * 3" and "1 + 2 * 3" come up.
            if (pick(random) == 0) {
                formula = "(" + formula + ") " + op + " " + literal();
            } else {
                formula += " " + op + " " + literal();
            }
        }
        // A comparison is added at the very end only. There it binds weakest both in the script
        // and in Python, so the two read the formula in the same way.
        if (pick(random) == 0) formula += std::string(" ") + (pick(random) < 2 ? "<" : ">=") + " 7";
        formulas.push_back(formula);
    }
    std::string ours;
    for (const std::string& formula : formulas) {
        ProgramBuilder builder;
        ExpressionCompiler compiler(&builder, &builder);
        Tokenize(compiler, builder, formula);
        const int32_t root = compiler.ParseStatement();
        ASSERT_GE(root, 0) << formula;
        // The formulas contain no names or calls, so the plain evaluator is enough.
        ExpressionEval eval;
        ScriptValue value;
        EvaluateExpressionItem(compiler, value, root, eval);
        ASSERT_EQ(value.type, kScriptNumber) << formula;
        uint32_t bits;
        memcpy(&bits, &value.number, 4);
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", bits);
        ours += std::string(hex) + "\n";
    }
    // Literals become float32 first; comparisons give 1 or 0.
    const std::string script = R"(
import re, sys, numpy as np
np.seterr(all='ignore')
for line in sys.argv[1:]:
    expr = re.sub(r'(\d+(\.\d+)?)', r'np.float32("\1")', line).replace('<>', '!=')
    expr = re.sub(r'(?<![<>!])=(?!=)', '==', expr)
    v = np.float32(eval(expr))
    print('%08x' % v.view(np.uint32))
)";
    // The script wraps each literal in a float32 before evaluating, so its intermediate results
    // are rounded after each step as they are here. Computing in double and rounding at the end
    // would differ in the last bit for some formulas.
    bool ok = false;
    const std::string reference = RunPython(script, formulas, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ours, reference);
}

// Table formulas as their hosts compile them: the script lexer's tokens,
// one expression after the other.
TEST(ExpressionEval, FormulaTextThroughTheScriptLexer) {
    const struct {
        const char* text;
        std::vector<std::string> values;
        const char* messages;
    } cases[] = {
        {"a * 2 + v.y", {"6"}, ""},
        {"(1, a) * b; exp(1) = 0; 00", {"(0.5, 1)", "0", "00"}, ""},
        {"max(b, -a * 3) + 1 ; \"t\\\\x\"", {"1.5", "\"t\\x\""}, ""},
        {"b < a and a <> 2", {"0"}, ""},
        {"a +", {}, "001: Missing operand"},
        {"a; (1, \"s\")", {"2"}, "001: Value not a number"},
        {"{a, b}", {"00"}, ""},
    };
    // The cases with an error keep the values found before it: "a; (1, \"s\")" gives 2 for its
    // first expression and then a message for the second.
    for (const auto& test : cases) {
        ScriptCompiler host;
        ExpressionCompiler compiler;
        // The result is true for "a +" as well. Its error belongs to the parsing below and is
        // checked through the messages.
        EXPECT_TRUE(host.CompileExpressions(TextRef(test.text), compiler));
        // The formula's block ended with the compile.
        EXPECT_EQ(compiler.context, nullptr);
        std::vector<std::string> values;
        for (;;) {
            const int32_t root = compiler.ParseStatement();
            // End and error both return -1 and both leave the loop; the comparison of messages
            // tells them apart.
            if (root < 0) break;
            FakeEval eval;
            ScriptValue value;
            EvaluateExpressionItem(compiler, value, root, eval);
            values.push_back(ValueText(value));
            value.ReleaseContents();
        }
        EXPECT_EQ(values, test.values) << test.text;
        EXPECT_EQ(Messages(host), test.messages) << test.text;
    }
}

// ---------------------------------------------------------------------------
// The evaluators of the table users keep the common slots they share.

class FakeKeyScript : public KeyScript {
public:
    bool ResolveName(ScriptValue& out, TextRef name) override {
        if (Str(name) != "pressed") return false;
        out.SetNumber(1.0f);
        return true;
    }
    // Handles only "not" on a number and refuses the rest, minus included, although the base
    // evaluator can negate. That shows that the override is the one being asked.
    bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) override {
        if (code != kOperatorNot || operand.type != kScriptNumber) return false;
        out.SetBool(operand.number == 0.0f);
        return true;
    }
    // The fixed text lets the test see in a message that operands are printed through this method.
    String ToText(const ScriptValue&) override { return String::FromCString("key"); }
};

// Supplies a single name and overrides nothing else, so the minus and the product in its test come
// from what the class inherits.
class FakeParamScript : public ParamScript {
public:
    bool ResolveName(ScriptValue& out, TextRef name) override {
        if (Str(name) != "damage") return false;
        out.SetNumber(12.5f);
        return true;
    }
};

class FakeStateScript : public StateScript {
public:
    // Accepts any name, answers with an object that points to this evaluator and remembers what
    // was asked for.
    bool ResolveName(ScriptValue& out, TextRef name) override {
        out.SetObject(kScriptStateObject, this);
        stateName = Str(name);
        return true;
    }
    // Only the object from ResolveName is accepted. The member time is a quarter and the others
    // are zero, so a wrong member name changes the result.
    bool ReadMember(ScriptValue& out, const ScriptValue& object, TextRef member) override {
        if (object.type != kScriptStateObject) return false;
        out.SetNumber(Str(member) == "time" ? 0.25f : 0.0f);
        return true;
    }
    // Names the base evaluator directly, here and in Operate, so the common arithmetic is used
    // whatever the class in between does.
    bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) override {
        return ExpressionEval::Unary(out, operand, code);
    }
    bool Operate(ScriptValue& out, const ScriptValue& left, const ScriptValue& right,
                 int32_t code) override {
        return ExpressionEval::Operate(out, left, right, code);
    }
    String ToText(const ScriptValue&) override { return String::FromCString("state"); }
    std::string stateName;
};

TEST(ExpressionEval, TableEvaluatorsAnswerThroughTheirSlots) {
    FakeKeyScript key;
    // "not" binds tighter than the plus: not 1 is 0, and 0 + 1 is 1.
    EXPECT_EQ(Evaluate("not pressed + 1", &key).value, "1");
    // The refused minus leaves an empty value, and adding a string to that fails too, which makes
    // two messages. The first one names the operand as "key".
    const Evaluation bad = Evaluate("-pressed + \"x\"", &key);
    ASSERT_EQ(bad.messages.size(), 2u);
    EXPECT_EQ(bad.messages[0], "1 units.table 012: invalid operation: - key");

    FakeParamScript param;
    EXPECT_EQ(Evaluate("-damage * 2", &param).value, "-25");
    // No calls but exp: max is undefined, and the sum then has no left value.
    EXPECT_EQ(Evaluate("exp(0) + max(1, 2)", &param).messages.size(), 2u);

    FakeStateScript state;
    // The name run is resolved first and time is then read from the object it gave: 0.25 * 4 is 1.
    EXPECT_EQ(Evaluate("run.time * 4", &state).value, "1");
    EXPECT_EQ(state.stateName, "run");
}

// ---------------------------------------------------------------------------
// Robustness

// Any token list either parses into a well-formed tree or fails with a
// message; evaluation never leaves the tree.
TEST(ExpressionCompiler, RandomTokenListsGiveTreesOrMessages) {
    // A kind with its code, and a name for those tokens that need one.
    struct TokenPlan {
        int32_t kind;
        int32_t code;
        const char* name;
    };
    // The dot and the equals sign are listed twice to be drawn twice as often, since outer
    // contexts and assignments need them.
    static const TokenPlan kTokens[] = {
        {kExprTokenEmpty, -1, nullptr},
        {kExprTokenNumber, -1, nullptr},
        {kExprTokenString, -1, nullptr},
        {kExprTokenIdentifier, -1, "a"},
        {kExprTokenIdentifier, -1, "b"},
        {kExprTokenIdentifier, -1, "lib"},
        {kExprTokenIdentifier, -1, "count"},
        {kExprTokenDeclaration, -1, "x"},
        {kExprTokenOpenBrace, -1, nullptr},
        {kExprTokenCloseBrace, -1, nullptr},
        {kExprTokenSeparator, -1, nullptr},
        {kExprTokenPunctuation, '(', nullptr},
        {kExprTokenPunctuation, ')', nullptr},
        {kExprTokenPunctuation, ',', nullptr},
        {kExprTokenPunctuation, '.', nullptr},
        {kExprTokenPunctuation, '.', nullptr},
        {kExprTokenPunctuation, '[', nullptr},
        {kExprTokenPunctuation, ']', nullptr},
        {kExprTokenOperator, kOperatorShare, nullptr},
        {kExprTokenOperator, kOperatorAdd, nullptr},
        {kExprTokenOperator, kOperatorSubtract, nullptr},
        {kExprTokenOperator, kOperatorMultiply, nullptr},
        {kExprTokenOperator, kOperatorDivide, nullptr},
        {kExprTokenOperator, kOperatorEqual, nullptr},
        {kExprTokenOperator, kOperatorEqual, nullptr},
        {kExprTokenOperator, kOperatorLess, nullptr},
        {kExprTokenOperator, kOperatorAnd, nullptr},
        {kExprTokenOperator, kOperatorOr, nullptr},
        {kExprTokenOperator, kOperatorNot, nullptr},
        {kExprTokenOperator, kOperatorSignal, nullptr},
        {kExprTokenOperator, kOperatorProgram, nullptr},
        {kExprTokenOperator, kOperatorSleep, nullptr},
        {kExprTokenOperator, kOperatorHook, nullptr},
    };
    std::mt19937 random(77u);
    // Both ends of the range are included, hence one less than the size.
    std::uniform_int_distribution<int> pickToken(0, int(std::size(kTokens)) - 1);
    std::uniform_int_distribution<int> pickLength(1, 14);
    std::uniform_int_distribution<int> coin(0, 1);
    int32_t trees = 0;
    for (int run = 0; run < 20000; ++run) {
        ProgramBuilder builder;
        ProgramContext global;
        // Two globals, an import and an unnamed context are set up so that the names and leading
        // dots in the table can resolve. Otherwise most lists would stop at an undefined name, and
        // the deeper paths would hardly be reached.
        global.globalDeclarations = true;
        for (const char* name : {"a", "b"}) builder.DeclareVariable(&global, TextRef(name), 0);
        builder.AddImportSymbol(TextRef("lib"), builder.AddImport(TextRef("m"), TextRef()));
        builder.AddContextSymbol(0, TextRef(), 0);
        ExpressionCompiler compiler(&builder, &builder);
        compiler.context = &global;
        // The switches and the entry point are drawn anew on each run, so the lists also meet
        // different combinations of settings.
        compiler.sleepAllowed = coin(random) != 0;
        compiler.trailingSeparators = coin(random) != 0;
        const bool statement = coin(random) != 0;
        std::string text;
        const int length = pickLength(random);
        for (int t = 0; t < length; ++t) {
            const TokenPlan& plan = kTokens[pickToken(random)];
            // Four tokens share a line, so longer lists also span several lines.
            ExpressionItem& token = compiler.tokens[compiler.AddToken(plan.kind, t / 4)];
            token.code = plan.code;
            if (plan.kind == kExprTokenNumber) token.number = float(t);
            // This replaces the code copied from the table, so it must come after that copy: a
            // string token has to name a text that is really in this builder's pool.
            if (plan.kind == kExprTokenString) token.code = builder.AddString(TextRef("s"));
            if (plan.name != nullptr) {
                token.name = builder.AddString(TextRef(plan.name));
                token.text = String::FromCString(plan.name);
            }
            // The list of kinds and codes stands in for source text when a check fails.
            text += std::to_string(plan.kind) + ":" + std::to_string(plan.code) + " ";
        }
        const int32_t root = statement ? compiler.CompileStatement() : compiler.ParseStatement();
        if (root < 0) {
            // A rejected list must leave at least one message; a silent -1 would look like the end
            // of the input to a caller.
            EXPECT_GT(builder.messages.count, 0) << text;
            continue;
        }
        ASSERT_LT(root, compiler.items.count) << text;
        ++trees;
        for (int32_t i = 0; i < compiler.items.count; ++i) {
            const ExpressionItem& item = compiler.items[i];
            EXPECT_NE(item.kind, kItemDead) << text;
            // An operand is either -1 for none or an index inside the list. Anything else would
            // take a later walk out of the tree.
            for (int32_t operand : {item.first, item.second, item.third}) {
                EXPECT_GE(operand, -1) << text;
                EXPECT_LT(operand, compiler.items.count) << text;
            }
        }
        ExpectOperandsFirst(compiler, text);
        // Only formula trees are evaluated. No sink is set, so errors pass in silence, and the
        // point is that the walk ends for any tree the parser has accepted.
        if (!statement) {
            FakeEval eval;
            ScriptValue value;
            EvaluateExpressionItem(compiler, value, root, eval);
            value.ReleaseContents();
        }
        // The first bad run ends the loop, so one defect is not reported thousands of times.
        if (HasFailure()) break;
    }
    // Guards against a parser that rejects everything, which would pass all checks above without
    // ever giving a tree.
    EXPECT_GT(trees, 200);
}

// ---------------------------------------------------------------------------
// A model of formula compilation and evaluation written from the grammar,
// the constant folding, the static number check, the evaluation table and
// the arithmetic table alone, compared with the compiler and the default
// evaluator on random formulas (some of them damaged by a token left out or
// put in). Values and operands in messages print as E, N:<float bits>,
// S:<text> and V:<bits>,...

class ModelEval : public ExpressionEval {
public:
    // These names and values must match the ENV table of the Python model. Beyond the names of
    // FakeEval there are a zero, which makes divisions by zero likely, and e, which is known but
    // holds the empty value. The model also uses u, which stays unknown on both sides.
    bool ResolveName(ScriptValue& out, TextRef name) override {
        const std::string key = Str(name);
        if (key == "a") {
            out.SetNumber(2.0f);
        } else if (key == "b") {
            out.SetNumber(0.5f);
        } else if (key == "z") {
            out.SetNumber(0.0f);
        } else if (key == "v") {
            const float v[3] = {1.0f, 2.0f, 3.0f};
            out.SetVector(3, v);
        } else if (key == "w") {
            const float w[2] = {10.0f, 20.0f};
            out.SetVector(2, w);
        } else if (key == "s") {
            out.SetString(TextRef("t"));
        } else if (key == "e") {
            out.Clear();
        } else {
            return false;
        }
        return true;
    }
    bool ReadMember(ScriptValue& out, const ScriptValue& object, TextRef member) override {
        if (object.type != kScriptVector || member.length != 1) return false;
        const int32_t i = member.data[0] - 'x';
        if (i < 0 || i > 2 || i >= object.VectorCount()) return false;
        out.SetNumber(object.VectorData()[i]);
        return true;
    }
    // Takes any count of arguments from one up, as long as all are numbers; otherwise the call is
    // refused and reported as undefined.
    bool Call(ScriptValue& out, const ScriptValue* arguments, int32_t count,
              TextRef name) override {
        if (Str(name) != "max" || count < 1) return false;
        for (int32_t i = 0; i < count; ++i) {
            if (arguments[i].type != kScriptNumber) return false;
        }
        float m = arguments[0].number;
        // std::max keeps its first argument unless it is less than the second. The model picks in
        // the same way, which matters when one of them is not a number and each comparison is
        // false.
        for (int32_t i = 1; i < count; ++i) m = std::max(m, arguments[i].number);
        out.SetNumber(m);
        return true;
    }
    // Operands in messages take the same exact form as results, so the message texts can be
    // compared with the model's as well.
    String ToText(const ScriptValue& value) override {
        const std::string text = ModelText(value);
        return String::FromRef(TextRef(text.data(), int32_t(text.size())));
    }

    // All NaNs print as one word, because their sign and payload bits may differ between this
    // arithmetic and numpy's. Other values print their bits, which also keeps 0 and -0 apart.
    static std::string Bits(float x) {
        if (std::isnan(x)) return "nan";
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", std::bit_cast<uint32_t>(x));
        return hex;
    }
    static std::string ModelText(const ScriptValue& value) {
        switch (value.type) {
            case kScriptEmpty:
                return "E";
            case kScriptNumber:
                return "N:" + Bits(value.number);
            case kScriptString:
                return "S:" + Str(value.text.View());
            case kScriptVector: {
                std::string out = "V:";
                for (int32_t i = 0; i < value.VectorCount(); ++i) {
                    out += (i > 0 ? "," : "") + Bits(value.VectorData()[i]);
                }
                return out;
            }
            default:
                return "type " + std::to_string(value.type);
        }
    }
};

// The texts as the evaluator reports them, before a sink places (and cuts)
// them.
class RawSink : public MessageSink_script {
public:
    // Takes the bare text in place of the usual handling, so neither a source name nor a line
    // stands in front of what is compared.
    void Report(const ReportInfo&, TextRef text) override { texts.push_back(Str(text)); }
    std::vector<std::string> texts;
};

TEST(ExpressionEval, RandomFormulasMatchAModelOfTheirRules) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // The model parses by recursive descent and evaluates with float32 numbers. It makes its own
    // formulas, damages about three in ten of them by a token, and prints each with a tab and the
    // expected outcome: "X|" and the message for a rejected formula, otherwise the value followed
    // by its messages. For "not a" that is "E|invalid operation: not N:40000000". Its lexer splits
    // at spaces, so the formulas keep a space around every token. The operator codes are used
    // inside the model only; what reaches the output is the spelling from TEXT.
    const std::string model = R"(
import math, random, sys
import numpy as np
np.seterr(all='ignore')
F = np.float32

OPS = {'+': 512, '-': 513, '*': 514, '/': 516, '=': 768, '<>': 769, '<': 770, '<=': 771,
       '>': 772, '>=': 773, 'and': 1024, 'or': 1025, 'not': 1026, '&': 257}
TEXT = {257: '&', 258: '*', 512: '+', 513: '-', 514: '*', 516: '/', 768: '=', 769: '<>',
        770: '<', 771: '<=', 772: '>', 773: '>=', 1024: 'and', 1025: 'or', 1026: 'not'}
ARITH = (512, 513, 514, 516)

class Err(Exception):
    pass

def lex(text):
    out = []
    for t in text.split():
        if t == '00': out.append(('empty', None))
        elif t[0].isdigit(): out.append(('num', F(t)))
        elif t[0] == '"': out.append(('str', t[1:-1]))
        elif t in OPS: out.append(('op', OPS[t]))
        elif t[0].isalpha(): out.append(('id', t))
        else: out.append(('p', t))
    return out

def is_var(x):
    return x[0] in ('name', 'elem', 'member', 'call', 'objcall')

def stype(x):
    k = x[0]
    if k == 'empty': return 0
    if k in ('num', 'count'): return 'num'
    if k == 'str': return 'str'
    if k == 'un': return 'num' if stype(x[2]) == 'num' else -1
    if k == 'bin': return 'num' if stype(x[2]) == 'num' and stype(x[3]) == 'num' else -1
    return -1

class Parser:
    def __init__(self, toks):
        self.t, self.i = toks, 0
    def peek(self, k=0):
        j = self.i + k
        return self.t[j] if j < len(self.t) else None
    def punct(self, c, k=0):
        t = self.peek(k)
        return t is not None and t[0] == 'p' and t[1] == c
    def operand(self, x):
        if x is None: raise Err('Missing operand')
        return x
    def level(self, sub, codes):
        left = sub()
        while True:
            t = self.peek()
            if t is None or t[0] != 'op' or t[1] not in codes: return left
            left = self.operand(left)
            self.i += 1
            right = self.operand(sub())
            left = ['bin', t[1], left, right]
    def expression(self): return self.level(self.comparison, (1024, 1025))
    def comparison(self): return self.level(self.additive, range(768, 1024))
    def additive(self): return self.level(self.multiplicative, (512, 513))
    def multiplicative(self): return self.level(self.unary, (514, 516))
    def unary(self):
        t = self.peek()
        if t is None or t[0] != 'op': return self.postfix()
        c = t[1]
        if c == 512:
            self.i += 1
            return self.operand(self.unary())
        if c in (513, 257, 1026, 514):
            self.i += 1
            x = self.operand(self.unary())
            if x[0] == 'num' and c == 513: return ['num', -x[1]]
            if x[0] == 'num' and c == 1026: return ['num', F(1) if x[1] == 0 else F(0)]
            return ['un', 258 if c == 514 else c, x]
        return self.postfix()
    def postfix(self):
        if self.punct('.'):
            while self.punct('.'):
                n = self.peek(1)
                if n is not None and n[0] == 'id': break
                self.i += 1
            raise Err('Bad context')
        x = self.primary()
        if x is None: return None
        while True:
            if self.punct('['):
                if not is_var(x): raise Err('Variable expression required')
                self.i += 1
                index = self.operand(self.expression())
                if not self.punct(']'): raise Err("Parentheses mismatch: missing ']'")
                self.i += 1
                x = ['elem', x, index]
            elif self.punct('.') and self.peek(1) is not None and self.peek(1)[0] == 'id':
                name = self.peek(1)[1]
                self.i += 2
                if self.punct('('): x = self.call(name, x)
                elif name == 'count': x = ['count', x]
                else: x = ['member', x, name]
            else:
                return x
    def primary(self):
        t = self.peek()
        if t is None: return None
        if t[0] == 'empty': self.i += 1; return ['empty']
        if t[0] == 'num': self.i += 1; return ['num', t[1]]
        if t[0] == 'str': self.i += 1; return ['str', t[1]]
        if t[0] == 'id':
            self.i += 1
            if self.punct('('): return self.call(t[1], None)
            return ['name', t[1]]
        if t[0] == 'p' and t[1] == '(':
            self.i += 1
            parts = []
            while True:
                parts.append(self.operand(self.expression()))
                if not self.punct(','): break
                self.i += 1
            if not self.punct(')'): raise Err("Parentheses mismatch: missing ')'")
            self.i += 1
            if len(parts) == 1: return parts[0]
            for p in parts:
                if stype(p) not in (-1, 'num'): raise Err('Value not a number')
            return ['vec', parts]
        return None
    def call(self, name, obj):
        self.i += 1
        args = [] if obj is None else [obj]
        if not self.punct(')'):
            while True:
                args.append(self.operand(self.expression()))
                if not self.punct(','): break
                self.i += 1
        if not self.punct(')'): raise Err("Unterminated argument list: missing ')'")
        self.i += 1
        return ['call' if obj is None else 'objcall', name, args]

def compile_formula(text):
    toks = lex(text)
    p = Parser(toks)
    try:
        root = p.expression()
        if root is None or p.i < len(toks): raise Err('Syntax error')
    except Err as e:
        return None, '001: ' + str(e)
    return root, None

def hexf(x):
    x = F(x)
    return 'nan' if np.isnan(x) else '%08x' % x.view(np.uint32)

def text(v):
    if v[0] == 'E': return 'E'
    if v[0] == 'N': return 'N:' + hexf(v[1])
    if v[0] == 'S': return 'S:' + v[1]
    return 'V:' + ','.join(hexf(c) for c in v[1])

ENV = {'a': ('N', F(2)), 'b': ('N', F(0.5)), 'z': ('N', F(0)), 'v': ('V', (F(1), F(2), F(3))),
       'w': ('V', (F(10), F(20))), 's': ('S', 't'), 'e': ('E',)}

def number_op(c, x, y):
    if c == 512: return F(x + y)
    if c == 513: return F(x - y)
    if c == 514: return F(x * y)
    if c == 516: return F(x / y)
    cond = {768: x == y, 769: x != y, 770: x < y, 771: x <= y, 772: x > y, 773: x >= y,
            1024: x != 0 and y != 0, 1025: x != 0 or y != 0}[c]
    return F(1) if cond else F(0)

def operate(l, r, c):
    if l[0] == 'N' and r[0] == 'N': return ('N', number_op(c, l[1], r[1]))
    if l[0] == 'V' and r[0] == 'N' and c in ARITH:
        return ('V', tuple(number_op(c, a, r[1]) for a in l[1]))
    if l[0] == 'N' and r[0] == 'V' and c in ARITH:
        return ('V', tuple(number_op(c, l[1], a) for a in r[1]))
    if l[0] == 'V' and r[0] == 'V':
        n, m = len(l[1]), len(r[1])
        if c in ARITH:
            return ('V', tuple(number_op(c, l[1][i], r[1][i]) if i < m else l[1][i]
                               for i in range(n)))
        if c in (768, 769):
            same = n == m and all(a == b for a, b in zip(l[1], r[1]))
            return ('N', F(1) if same == (c == 768) else F(0))
    return None

def evaluate(x, msgs):
    k = x[0]
    if k == 'empty': return ('E',)
    if k == 'num': return ('N', x[1])
    if k == 'str': return ('S', x[1])
    if k == 'name':
        if x[1] not in ENV:
            msgs.append('Undefined: ' + x[1])
            return ('E',)
        return ENV[x[1]]
    if k == 'member':
        o = evaluate(x[1], msgs)
        if o[0] == 'V' and x[2] in 'xyz' and len(x[2]) == 1 and 'xyz'.index(x[2]) < len(o[1]):
            return ('N', o[1]['xyz'.index(x[2])])
        msgs.append('Undefined: ' + x[2])
        return ('E',)
    if k == 'vec':
        out = []
        for c in x[1]:
            v = evaluate(c, msgs)
            out.append(v[1] if v[0] == 'N' else F(0))
        return ('V', tuple(out))
    if k == 'un':
        o = evaluate(x[2], msgs)
        if o[0] == 'N' and x[1] == 513: return ('N', F(-o[1]))
        msgs.append('invalid operation: ' + TEXT[x[1]] + ' ' + text(o))
        return ('E',)
    if k == 'bin':
        l = evaluate(x[2], msgs)
        r = evaluate(x[3], msgs)
        v = operate(l, r, x[1])
        if v is None:
            msgs.append('invalid operation: ' + text(l) + ' ' + TEXT[x[1]] + ' ' + text(r))
            return ('E',)
        return v
    if k == 'call':
        args = [evaluate(a, msgs) for a in x[2][:8]]
        if x[1] == 'exp' and len(args) == 1 and args[0][0] == 'N':
            try:
                return ('N', F(math.exp(float(args[0][1]))))
            except OverflowError:
                return ('N', F('inf'))
        if x[1] == 'max' and args and all(a[0] == 'N' for a in args):
            m = args[0][1]
            for a in args[1:]:
                m = a[1] if m < a[1] else m
            return ('N', m)
        msgs.append('Undefined: ' + x[1])
        return ('E',)
    return ('E',)  # count, element, call on an object: left unchanged

NAMES = ['a', 'b', 'z', 'v', 'w', 's', 'e', 'u']
NUMS = ['0', '1', '2', '3', '0.5', '12.25', '7', '100', '0.1']
BINOPS = [o for o in OPS if o not in ('not', '&')]
EXTRA = ['(', ')', ',', '.', '[', ']', '+', '-', '*', '=', 'and', 'not', 'a', '1', '00', '"t"']

def generate(R, d):
    if d <= 0 or R.random() < 0.25:
        c = R.random()
        if c < 0.4: return R.choice(NUMS)
        if c < 0.75: return R.choice(NAMES)
        if c < 0.82: return '00'
        if c < 0.9: return '"t"'
        return R.choice(NAMES) + ' . ' + R.choice(['x', 'y', 'z', 'q', 'count'])
    c = R.random()
    if c < 0.45: return generate(R, d - 1) + ' ' + R.choice(BINOPS) + ' ' + generate(R, d - 1)
    if c < 0.6: return R.choice(['-', '+', 'not', '-', '&', '*']) + ' ' + generate(R, d - 1)
    if c < 0.72: return '( ' + generate(R, d - 1) + ' )'
    if c < 0.8:
        return '( ' + ' , '.join(generate(R, d - 1) for _ in range(R.randint(2, 3))) + ' )'
    if c < 0.9:
        n = R.choice([0, 1, 1, 2, 3, 9])
        return (R.choice(['exp', 'exp', 'max', 'f']) + ' ( ' +
                ' , '.join(generate(R, d - 1) for _ in range(n)) + ' )')
    if c < 0.95: return '( ' + generate(R, d - 1) + ' ) . ' + R.choice(['x', 'y', 'q', 'f ( )'])
    return R.choice(NAMES) + ' [ ' + generate(R, d - 1) + ' ]'

R = random.Random(int(sys.argv[1]))
for _ in range(int(sys.argv[2])):
    formula = generate(R, R.randint(1, 5))
    if R.random() < 0.3:
        toks = formula.split()
        at = R.randrange(len(toks) + 1)
        if R.random() < 0.5 and at < len(toks): del toks[at]
        else: toks.insert(at, R.choice(EXTRA))
        formula = ' '.join(toks)
    if not formula.split(): continue
    root, message = compile_formula(formula)
    if root is None:
        print(formula + '\tX|' + message)
        continue
    msgs = []
    value = evaluate(root, msgs)
    print(formula + '\t' + '|'.join([text(value)] + msgs))
)";
    // The first argument seeds the model's generator and the second says how many formulas to
    // draw.
    bool ok = false;
    const std::string cases = RunPython(model, {"20240917", "4000"}, &ok);
    ASSERT_TRUE(ok);
    int32_t checked = 0;
    int32_t failures = 0;
    size_t at = 0;
    while (at < cases.size()) {
        size_t end = cases.find('\n', at);
        // The last line may come without a line end and then runs to the end of the text.
        if (end == std::string::npos) end = cases.size();
        const std::string line = cases.substr(at, end - at);
        at = end + 1;
        // Formulas are built with spaces only, so the first tab is where the expected outcome
        // begins.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string formula = line.substr(0, tab);
        const std::string expected = line.substr(tab + 1);

        ProgramBuilder builder;
        ExpressionCompiler compiler(&builder, &builder);
        Tokenize(compiler, builder, formula);
        const int32_t root = compiler.ParseStatement();
        std::string ours;
        // Both sides mark a rejected formula with "X|", so a case that one side accepts and the
        // other rejects can never look equal.
        if (root < 0) {
            ours = "X|" + Messages(builder);
        } else {
            RawSink sink;
            ModelEval eval;
            eval.sink = &sink;
            ScriptValue value;
            EvaluateExpressionItem(compiler, value, root, eval);
            // The text is taken before the value is released, and the messages follow in the order
            // they were reported.
            ours = ModelEval::ModelText(value);
            value.ReleaseContents();
            for (const std::string& message : sink.texts) ours += "|" + message;
        }
        ++checked;
        // Mismatches are counted in full, but only the first ten are written out.
        if (ours != expected && ++failures <= 10) {
            ADD_FAILURE() << formula << "\n  model: " << expected << "\n  ours:  " << ours;
        }
    }
    EXPECT_EQ(failures, 0);
    // Some draws are lost when damage leaves nothing of a formula, so fewer than 4000 lines may
    // arrive. The bound catches a model that printed little or nothing, for which no failures
    // would mean no test.
    EXPECT_GT(checked, 3000);
}

}  // namespace
