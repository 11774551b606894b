// The core library's type tests, text functions and numbers, called from
// compiled scripts: the maths against numpy's float32, the random draws
// against std::mt19937.
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "builtin_script_fixture.h"
#include "runtime/base/mt_random.h"
#include "support/mt_reference.h"
#include "support/python_reference.h"

using namespace runtime;

namespace builtin_test {
namespace {

using CoreFunctionsTest = BuiltinScriptTest;

// The type tests answer 1 or 0 and keep neighbouring types apart: the number 0 is not empty, a
// wide string passes is_wstr but not is_str, parentheses make a vector and braces an array. A
// variable declared without a value is empty.
TEST_F(CoreFunctionsTest, TypeTests) {
    // In each row stand the script, the dump of r after it has run, and the error text. An empty
    // third string means that no error is expected, so "<0>", the dump of an empty value, may come
    // with or without an error.
    Check({
        {"var e\nvar r = is_empty(e)\n", "1", ""},
        {"var r = is_empty(0)\n", "0", ""},
        {"var r = is_num(0)\n", "1", ""},
        {"var r = is_num(\"1\")\n", "0", ""},
        {"var r = is_str(\"\")\n", "1", ""},
        {"var r = is_wstr(W(\"a\"))\n", "1", ""},
        {"var r = is_str(W(\"a\"))\n", "0", ""},
        {"var r = is_binary(binary(1))\n", "1", ""},
        {"var r = is_vector((1, 2))\n", "1", ""},
        {"var r = is_array({1})\n", "1", ""},
        {"var a = {1}\nvar r = is_array(a)\n", "1", ""},
        {"var r = is_table(1)\n", "0", ""},
        {"var r = is_formula(1)\n", "0", ""},
    });
}

// A start index is cut to a whole number (2.9 becomes 2) and must lie below the length, so
// substr("", 0) fails while find on an empty text just gives -1. A count may be 0 but may not
// reach past the end: from index 1 of "abc" only two characters are left, so 3 is refused. Numbers
// become text with one decimal, 2.25 giving "2.3", and a zero decimal is dropped.
TEST_F(CoreFunctionsTest, TextFunctions) {
    // binary(-129) takes two bytes because one signed byte ends at -128. num knows no exponents
    // and gives an empty value without an error for "1.5e3". In the last row 305 is 0x131, whose
    // low byte 0x31 is the digit 1, and 50 is the digit 2, hence 12.
    Check({
        {"var r = length(\"abc\")\n", "3", ""},
        {"var r = length(binary(-129))\n", "2", ""},
        {"var r = length(W(\"abcd\"))\n", "4", ""},
        {"var r = substr(\"abc\", 1, 2)\n", "\"bc\"", ""},
        {"var r = substr(\"abcdef\", 2)\n", "\"cdef\"", ""},
        {"var r = substr(\"abc\", 2.9)\n", "\"c\"", ""},
        {"var r = substr(\"abc\", 1, 0)\n", "\"\"", ""},
        {"var r = substr(\"abc\", 3)\n", "<0>", "invalid string index: 3"},
        {"var r = substr(\"abc\", -1)\n", "<0>", "invalid string index: -1"},
        {"var r = substr(\"\", 0)\n", "<0>", "invalid string index: 0"},
        {"var r = substr(\"abc\", 1, 3)\n", "<0>", "parameter out of range: 3"},
        {"var r = substr(\"abc\", 1, -1)\n", "<0>", "parameter out of range: -1"},
        {"var r = substr(W(\"abcd\"), 1, 2)\n", "wstr \"bc\"", ""},
        {"var r = substr(W(\"abcd\"), 4)\n", "<0>", "invalid string index: 4"},
        {"var r = find(\"abcabc\", \"ca\")\n", "2", ""},
        {"var r = find(\"abc\", \"x\")\n", "-1", ""},
        {"var r = find(\"\", \"x\")\n", "-1", ""},
        {"var r = trimSpace(\"  a b \")\n", "\"a b\"", ""},
        {"var r = trimSpace(W(\" a \"))\n", "wstr \"a\"", ""},
        {"var r = element(\"abc\", 1)\n", "\"b\"", ""},
        {"var r = element(\"abc\", 3)\n", "<0>", "invalid string index: 3"},
        {"var r = str(2)\n", "\"2\"", ""},
        {"var r = str(2.25)\n", "\"2.3\"", ""},
        {"var r = str(-0.04)\n", "\"-0\"", ""},
        {"var r = str(1234.5)\n", "\"1234.5\"", ""},
        {"var r = quote(\"a\")\n", "\"\"a\"\"", ""},
        {"var r = lineBreak()\n", "\"\n\"", ""},
        {"var r = num(\"-2.5\")\n", "-2.5", ""},
        {"var r = num(\".5\")\n", "0.5", ""},
        {"var r = num(\"1.5e3\")\n", "<0>", ""},
        {"var r = num(W(\"12.25\"))\n", "12.25", ""},
        // The low byte of each unit: U+0131 reads as '1'.
        {"var r = num(U((305, 50)))\n", "12", ""},
    });
}

// Formula values come from tables: the test puts one into a variable.
TEST_F(CoreFunctionsTest, StrOfAFormulaIsItsText) {
    // The variables are declared above the label go, so the module can be loaded first, f changed
    // from outside, and only then the code that reads it run.
    ScriptModule* module =
        Run("var f\nvar r\nvar is\ngo:\n  r = str(f)\n  is = is_formula(f)\n  return\n");
    ASSERT_NE(module, nullptr);
    // The node is the variable's own storage. Type and text are set together, since is_formula
    // looks at the type while str has to return the text.
    ScriptValueNode* node = module->FindVariable(TextRef("f"))->node;
    node->type = kScriptFormula;
    node->text = String::FromCString("speed * 2");
    ASSERT_TRUE(module->RunProgram(TextRef("go")));
    EXPECT_EQ(Dump(module, "r"), "\"speed * 2\"");
    EXPECT_EQ(Dump(module, "is"), "1");
    // GoogleTest evaluates the streamed message only when the check fails, so errors[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

// A number is cut toward zero for %d, and a field of the wrong type gives an empty value without
// an error. A vector must be used up: two elements for a single %d fail. An array instead looks
// for the next element that suits each field. "%%" is copied as it stands. Without a pattern, an
// array's texts are joined, and one wide string makes the whole result wide.
TEST_F(CoreFunctionsTest, FormatFillsThePlaceholdersItCan) {
    const std::string long80(80, 'x');
    // 77 characters leave room for exactly two digits before the limit: with 55 the result has 79
    // characters and passes, with 555 it has 80 and fails. Arguments given as an array are not
    // held to this limit, as the last row shows with 81.
    const std::string long77(77, 'y');
    // Some rows take c_str() of temporary strings. These live until the end of the full
    // expression, so the table has to stay inside the call to Check; stored in a variable first,
    // its pointers would dangle.
    Check({
        {"var r = format(\"%d\", 2.7)\n", "\"2\"", ""},
        {"var r = format(\"%d\", -2.7)\n", "\"-2\"", ""},
        {"var r = format(\"<%.2f>\", 2.5)\n", "\"<2.50>\"", ""},
        {"var r = format(\"%x\", 255)\n", "\"ff\"", ""},
        {"var r = format(\"%s\", 2)\n", "<0>", ""},
        {"var r = format(\"none\", 2)\n", "<0>", ""},
        {"var r = format(\"%c\", 65)\n", "<0>", ""},
        {"var r = format(\"[%5s]\", \"ab\")\n", "\"[   ab]\"", ""},
        {"var r = format(\"%d\", \"ab\")\n", "<0>", ""},
        {"var r = format(\"%d,%.1f\", (1, 2.25))\n", "\"1,2.3\"", ""},
        {"var r = format(\"%d\", (1, 2))\n", "<0>", ""},
        {"var r = format(\"%d %s\", (1, 2))\n", "<0>", ""},
        {"var r = format(\"%s=%d%%\", {\"a\", 5})\n", "\"a=5%%\"", ""},
        // Elements that fit no field are passed over.
        {"var r = format(\"%s %d\", {7, \"k\", (1, 2), 3})\n", "\"k 3\"", ""},
        {"var r = format({\"ab\", \"cd\"})\n", "\"abcd\"", ""},
        {"var r = format({\"ab\", W(\"cd\")})\n", "wstr \"abcd\"", ""},
        {"var r = format({\"ab\", 3})\n", "<0>", "invalid argument: 3"},
        {"var r = format({})\n", "\"\"", ""},
        // The fixed buffer: 79 characters fit, 80 do not.
        {("var r = format(\"" + long77 + "%d\", 55)\n").c_str(), ("\"" + long77 + "55\"").c_str(),
         ""},
        {("var r = format(\"" + long77 + "%d\", 555)\n").c_str(), "<0>", ""},
        {("var r = format(\"" + long80 + "%d\", 5)\n").c_str(), "<0>", ""},
        {("var r = length(format(\"" + long80 + "%d\", {5}))\n").c_str(), "81", ""},
    });
}

// '#' reads a number, '?' skips one character and '*' accepts whatever follows. Text left over
// after the pattern is accepted ("12 apples"), but pattern left over after the text is not ("x="
// against "x=#"). A failed match gives an empty value and no error, unlike the empty vector that
// an empty pattern gives.
TEST_F(CoreFunctionsTest, ScanReadsNumbersByPattern) {
    Check({
        {"var r = scan(\"x=12,y=-3.5\", \"x=#,y=#\")\n", "(12, -3.5)", ""},
        {"var r = scan(\"x=12,y=-3.5\", \"x=#*\")\n", "(12)", ""},
        {"var r = scan(\"12 apples\", \"#\")\n", "(12)", ""},
        {"var r = scan(\"a7b\", \"?#?\")\n", "(7)", ""},
        {"var r = scan(\"12\", \"##\")\n", "(12)", ""},
        {"var r = scan(\"abc\", \"\")\n", "()", ""},
        {"var r = scan(\"x=q\", \"x=#\")\n", "<0>", ""},
        {"var r = scan(\"x=1\", \"y=#\")\n", "<0>", ""},
        {"var r = scan(\"x=\", \"x=#\")\n", "<0>", ""},
        {"var r = scan(\"\", \"*\")\n", "<0>", ""},
    });
}

// scan against a model of its matching rules, on random texts of digits,
// signs, points, blanks, letters and the pattern characters themselves,
// with patterns made from each text by keeping its characters or putting
// '?', '#', "##", '*' or another character in their place, some cut short
// and some run on past the text.
std::optional<std::vector<float>> ScanModel(const std::string& text, const std::string& pattern) {
    std::vector<float> numbers;
    // An empty pattern succeeds with no numbers, even on an empty text. Without this return it
    // would end as a failed match.
    if (pattern.empty()) return numbers;
    size_t p = 0;
    size_t i = 0;
    // The text must last as long as the pattern. Once it is used up with pattern remaining, the
    // loop ends in failure, even if only a '*' is left: "ab" does not match "ab*".
    while (p < text.size()) {
        // The index stays inside the pattern, because the check at the foot of the loop returns as
        // soon as i reaches its end.
        const char c = pattern[i++];
        // Equality comes before the special meanings, so a '#', '*' or '?' in the text is matched
        // as a plain character. For "#5" against "##" the first '#' matches itself and the second
        // reads 5.
        if (c == text[p]) {
            ++p;
        } else if (c == '#') {
            // Sign, digits, and a point with its digits.
            size_t q = p;
            double sign = 1.0;
            if (q < text.size() && (text[q] == '-' || text[q] == '+')) {
                sign = text[q++] == '-' ? -1.0 : 1.0;
            }
            double whole = 0.0;
            while (q < text.size() && isdigit(static_cast<unsigned char>(text[q]))) {
                whole = whole * 10.0 + (text[q++] - '0');
            }
            double fraction = 0.0;
            double divisor = 1.0;
            // The point is consumed even when no digit follows, so "7." reads as 7. For ".25"
            // fraction becomes 25 and divisor 100.
            if (q < text.size() && text[q] == '.') {
                for (++q; q < text.size() && isdigit(static_cast<unsigned char>(text[q])); ++q) {
                    fraction = fraction * 10.0 + (text[q] - '0');
                    divisor *= 10.0;
                }
            }
            // Only a place with no sign, digit or point at all fails. A lone "." counts as 0 and a
            // lone "-" as minus zero.
            if (q == p) return std::nullopt;
            // The sum is made in double and rounded to float once: "-3.5" gives (5 / 10 + 3) * -1.
            numbers.push_back(static_cast<float>((fraction / divisor + whole) * sign));
            // Any further '#' directly after this one is skipped, so "##" against "12" reads one
            // number and does not look for a second.
            p = q;
            while (i < pattern.size() && pattern[i] == '#') ++i;
        } else if (c == '*') {
            // Reaching '*' takes at least one unread character, which is why "*" fails on an empty
            // text.
            return numbers;
        } else if (c == '?') {
            ++p;
        } else {
            return std::nullopt;
        }
        // The pattern is done, so the match succeeds whatever text remains.
        if (i >= pattern.size()) return numbers;
    }
    return std::nullopt;
}

TEST_F(CoreFunctionsTest, ScanFollowsItsMatchingRules) {
    // t and p start as empty strings to give them the string type; the loop below replaces only
    // their text.
    ScriptModule* module =
        Run("var t = \"\"\nvar p = \"\"\nvar r\ngo:\n  r = scan(t, p)\n  return\n");
    ASSERT_NE(module, nullptr);
    ScriptValueNode* text = module->FindVariable(TextRef("t"))->node;
    ScriptValueNode* pattern = module->FindVariable(TextRef("p"))->node;
    ScriptValueNode* result = module->FindVariable(TextRef("r"))->node;
    const std::string textChars = "0123456789.-+#*?ab ";
    const std::string patternChars = "#*?ab.-1 ";
    // The standard fixes this engine's output, and plain remainders are used in place of a
    // distribution, so a given seed makes the same cases everywhere.
    std::mt19937 random(5);
    for (int n = 0; n < 4000; ++n) {
        std::string t;
        // Lengths run from 0 to 8, so empty texts are among the cases.
        for (int k = int(random() % 9); k > 0; --k) t += textChars[random() % textChars.size()];
        std::string p;
        for (size_t k = 0; k < t.size(); ++k) {
            // Three of the eight outcomes keep the character, so that many patterns follow the
            // text far enough to reach the later rules.
            switch (random() % 8) {
                case 0:
                    p += '?';
                    break;
                case 1:
                    // One '#' may stand for several characters: each further one is swallowed with
                    // a chance of two in three, which lets a whole "12.5" become a single number
                    // field.
                    p += '#';
                    while (k + 1 < t.size() && random() % 3 != 0) ++k;
                    break;
                case 2:
                    p += '*';
                    break;
                case 3:
                    p += patternChars[random() % patternChars.size()];
                    break;
                case 4:
                    p += "##";
                    break;
                default:
                    p += t[k];
            }
        }
        // The new length is anything from 0 to the present one. The + 1 also keeps the remainder
        // from dividing by zero when p is empty.
        if (random() % 3 == 0) p.resize(random() % (p.size() + 1));
        if (random() % 4 == 0) p += patternChars[random() % patternChars.size()];
        text->text = String::FromCString(t.c_str());
        pattern->text = String::FromCString(p.c_str());
        // Clears r so that a value from the round before cannot pass for this round's result.
        result->type = kScriptEmpty;
        result->text.Release();
        ASSERT_TRUE(module->RunProgram(TextRef("go")));
        std::string expected = "<0>";
        // The model's numbers go through a script vector and its dump, so both sides are compared
        // as text of the same form.
        if (const auto numbers = ScanModel(t, p)) {
            ScriptValue vector;
            vector.SetVector(int32_t(numbers->size()), numbers->data());
            expected = Str(ScriptValue::DumpText(vector).View());
        }
        ASSERT_EQ(Dump(module, "r"), expected) << "scan(\"" << t << "\", \"" << p << "\")";
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

TEST_F(CoreFunctionsTest, NumbersAndTheirEdges) {
    // Idiv and Idivr cut both operands to whole numbers first: 7.9 by -2 is 7 / -2, cut toward
    // zero to -3, and the remainder takes the sign of the dividend. A divisor of 0.5 is therefore
    // 0 and refused, as are nan, infinity and 1e19, which exceeds a signed 64-bit number. Min of
    // an empty vector is empty without an error, but Lerp reports unequal sizes. Inc and Dec
    // change their argument in place, so a literal will not do.
    Check({
        {"var r = Round(-0.5)\n", "0", ""},
        {"var r = Round(2.5)\n", "3", ""},
        {"var r = Round(-2.5)\n", "-2", ""},
        // The sum x + 0.5 is not rounded to a float first.
        {"var r = Round(0.49999997)\n", "0", ""},
        {"var r = Round(-0.50000006)\n", "-1", ""},
        {"var r = Round(8388609)\n", "8388609", ""},
        {"var r = Round(-8388609)\n", "-8388609", ""},
        {"var r = Round(16777215)\n", "16777215", ""},
        {"var r = Int(-0.5)\n", "-1", ""},
        {"var r = Int((1.5, -1.5))\n", "(1, -2)", ""},
        {"var r = Floor(-2.5)\n", "-3", ""},
        {"var r = Floor((0.5, -0.5))\n", "(0, -1)", ""},
        {"var r = Ceil((0.5, -0.5))\n", "(1, -0)", ""},
        {"var r = Abs((-1, 2))\n", "(1, 2)", ""},
        {"var r = Frac(-1.25)\n", "0.75", ""},
        {"var r = Frac(7, 4)\n", "3", ""},
        {"var r = Idiv(7.9, -2)\n", "-3", ""},
        {"var r = Idivr(-7, 2)\n", "-1", ""},
        {"var r = Idiv(1, 0.5)\n", "<0>", "parameter out of range: 0.5"},
        {"var r = Idivr(1, 0)\n", "<0>", "parameter out of range: 0"},
        // The whole truncated numbers, also past 32 bits.
        {"var r = Idiv(3000000000, 1)\n", "3000000000", ""},
        {"var r = Idiv(-2147483904, 2)\n", "-1073741952", ""},
        {"var r = Idivr(3000000000, 7)\n", "4", ""},
        {"var r = Idiv(-2147483648, -1)\n", "2147483648", ""},
        {"var r = Idivr(1000000000000000000, 3)\n", "1", ""},
        {"var z = 0\nvar r = Idiv(z / z, 1)\n", "<0>", "parameter out of range: nan"},
        {"var z = 0\nvar r = Idivr(1, 1 / z)\n", "<0>", "parameter out of range: inf"},
        {"var r = Idiv(10000000000000000000, 1)\n", "<0>",
         "parameter out of range: 9999999980506447872"},
        {"var r = Pi()\n", "3.14", ""},
        {"var r = Pi() = 3.14159274\n", "1", ""},
        {"var r = Min(2, 1)\n", "1", ""},
        {"var r = Max((3, 9, -1))\n", "9", ""},
        {"var r = Min((3, 9, -1))\n", "-1", ""},
        {"var v = Vector(0)\nvar r = Min(v)\n", "<0>", ""},
        {"var r = Sign(-3)\n", "-1", ""},
        {"var r = Sign((-3, 0, 4))\n", "(-1, 0, 1)", ""},
        {"var r = Lerp((0, 10), (10, 20), 0.5)\n", "(5, 15)", ""},
        {"var w = Vector(1)\nvar r = Lerp((0, 10), w, 0.5)\n", "<0>", "argument size mismatch"},
        {"var r = 5\nInc(r)\nInc(r)\n", "7", ""},
        {"var r = 5\nDec(r)\n", "4", ""},
        {"var a = {1, 2}\nInc(a[1])\nvar r = a\n", "{1, 3}", ""},
        {"var r = Inc(5)\n", "<0>", "variable required"},
    });
}

std::string Hex(float x) {
    char text[16];
    // The bit pattern tells values apart that compare equal, such as 0 (00000000) and -0
    // (80000000), and carries a float to Python without loss. The padding to eight digits matches
    // what the Python side prints.
    snprintf(text, sizeof(text), "%08x", std::bit_cast<uint32_t>(x));
    return text;
}

// Every maths function of one number (a), with b as second operand and t
// as Lerp's weight, against the same operations in numpy: float32
// arithmetic; the C library's functions, Round and the vector lengths in
// double, rounded once to float32.
TEST_F(CoreFunctionsTest, MathsMatchNumpyFloat32) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    ScriptModule* module =
        Run("var a = 0\nvar b = 0\nvar t = 0\n"
            "var r0\nvar r1\nvar r2\nvar r3\nvar r4\nvar r5\nvar r6\nvar r7\nvar r8\nvar r9\n"
            "var r10\nvar r11\nvar r12\nvar r13\nvar r14\nvar r15\nvar r16\nvar r17\nvar r18\n"
            "var r19\nvar r20\nvar r21\n"
            "ops:\n"
            "  r0 = Round(a)\n  r1 = Int(a)\n  r2 = Frac(a)\n  r3 = Frac(a, b)\n  r4 = Ceil(a)\n"
            "  r5 = Abs(a)\n  r6 = Cos(a)\n  r7 = Sin(a)\n  r8 = Tg(a)\n  r9 = Ctg(a)\n"
            "  r10 = Atan2(a, b)\n  r11 = Exp(a)\n  r12 = Pow(a, b)\n  r13 = Lg(a)\n"
            "  r14 = Ln(a)\n  r15 = Sqrt(a)\n  r16 = Min(a, b)\n  r17 = Max(a, b)\n"
            "  r18 = Sign(a)\n  r19 = Lerp(a, b, t)\n  r20 = length((a, b))\n"
            "  r21 = length((a, b, t))\n"
            "  return\n");
    ASSERT_NE(module, nullptr);
    // Must equal the number of r variables in the script and of entries in the Python list out.
    // Results are paired by position alone, so a new function needs the same place in both.
    constexpr int kResults = 22;

    // The picked values reach edges: Exp(88.5) is just below the largest float and Exp(-88.5) is
    // subnormal, 1e30 and 1e-30 leave the float range when squared for length, and negative values
    // give nan in Sqrt and the logarithms.
    std::vector<float> as = {0.0f,    -0.0f,  0.5f,    -0.5f,  1.5f,  -1.5f, 2.7f,
                             -2.7f,   3.25f,  100.25f, -1e-3f, 7.0f,  1e6f,  0.1f,
                             -123.4f, 1e-30f, 88.5f,   -88.5f, 1e30f, 2.0f};
    std::vector<float> bs = {2.0f, -3.0f, 0.5f, 10.0f, -0.25f};
    std::mt19937 random(7);
    // Libraries may turn the engine's output into floats differently. That does no harm here,
    // since Python works from the very values that were drawn.
    std::uniform_real_distribution<float> wide(-50.0f, 50.0f);
    for (int i = 0; i < 40; ++i) as.push_back(wide(random));

    std::vector<std::string> arguments;
    std::vector<std::vector<float>> got;
    for (size_t i = 0; i < as.size(); ++i) {
        const float a = as[i];
        // None of the second operands is zero, so the quotient inside Frac(a, b) is always
        // defined.
        const float b = bs[i % bs.size()];
        // Runs from -0.5 to 1 in steps of 0.25, all exact in binary, so Lerp is also tried outside
        // its two ends.
        const float t = float(i % 7) / 4.0f - 0.5f;
        arguments.push_back(Hex(a) + "," + Hex(b) + "," + Hex(t));
        module->SetGlobalNumber(TextRef("a"), a);
        module->SetGlobalNumber(TextRef("b"), b);
        module->SetGlobalNumber(TextRef("t"), t);
        ASSERT_TRUE(module->RunProgram(TextRef("ops")));
        // The results are read out before the next pass overwrites r0 to r21.
        std::vector<float> row;
        for (int k = 0; k < kResults; ++k) {
            const std::string name = "r" + std::to_string(k);
            row.push_back(module->GetGlobalNumber(TextRef(name.c_str())));
        }
        got.push_back(row);
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];

    // f and h turn hex digits into a float32 and back, and lib computes in double and rounds once.
    // The order of operations counts as much as the formula: Lerp is (1 - t) * a + t * b, and
    // Frac(a, b) rounds the quotient to float32 before taking its fraction. Min and Max return a
    // on a tie, and Sign returns a itself for zero, which keeps -0. Each argument yields one line
    // of output.
    const std::string script = R"(
import struct, sys
import numpy as np
f32 = np.float32
def f(h): return np.frombuffer(struct.pack('<I', int(h, 16)), dtype=np.float32)[0]
def h(x): return '%08x' % struct.unpack('<I', f32(x).tobytes())[0]
def lib(fn, *xs): return f32(fn(*[np.float64(x) for x in xs]))
with np.errstate(all='ignore'):
    for arg in sys.argv[1:]:
        a, b, t = [f(x) for x in arg.split(',')]
        q = f32(a / b)
        out = [f32(np.floor(np.float64(a) + 0.5)), np.floor(a), a - np.floor(a), b * (q - np.floor(q)),
               np.ceil(a), np.abs(a), lib(np.cos, a), lib(np.sin, a), lib(np.tan, a),
               lib(lambda x: 1.0 / np.tan(x), a), lib(np.arctan2, a, b), lib(np.exp, a),
               lib(np.power, a, b), lib(np.log10, a), lib(np.log, a), lib(np.sqrt, a),
               b if b < a else a, b if b > a else a,
               f32(-1) if a < 0 else (f32(1) if a > 0 else a),
               (f32(1) - t) * a + t * b, lib(lambda x, y: np.sqrt(x * x + y * y), a, b),
               lib(lambda x, y, z: np.sqrt(x * x + y * y + z * z), a, b, t)]
        print(' '.join(h(x) for x in out))
)";
    bool ok = false;
    // One Python process handles all 60 rows, and its lines come back in the order of the
    // arguments.
    const std::string output = RunPython(script, arguments, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    for (size_t i = 0; i < got.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << i;
        std::istringstream words(line);
        for (int k = 0; k < kResults; ++k) {
            std::string word;
            words >> word;
            const float expected = std::bit_cast<float>(uint32_t(std::stoul(word, nullptr, 16)));
            const float actual = got[i][k];
            // A nan has many bit patterns, so two of them count as equal. Everything else must
            // agree to the last bit, the sign of zero included.
            if (std::isnan(expected) && std::isnan(actual)) continue;
            EXPECT_EQ(Hex(actual), word) << "r" << k << " of " << arguments[i] << " (" << actual
                                         << " vs " << expected << ")";
        }
    }
}

TEST_F(CoreFunctionsTest, RandomDrawsFollowMt19937) {
    ScriptModule* module =
        Run("var n = 0\nvar r\nvar u\nvar i\nvar k\n"
            "draw:\n  r = Rnd()\n  u = Rnd(n)\n  i = IntRnd(n)\n  k = RoundRnd(n)\n  return\n");
    ASSERT_NE(module, nullptr);
    // This is 2^-32 + 2^-64, slightly more than one step of a 32-bit draw, so the highest draw,
    // 2^32 - 1, comes out as 1 once rounded to double.
    constexpr double kUnit = 1.0 / 4294967296.0 + 1.0 / 18446744073709551616.0;
    // Both generators must start from the same state, and nothing else may draw from g_random
    // until the test ends, or the two sequences drift apart.
    g_random.Seed(99);
    std::mt19937 reference = test_support::SeededMt19937(99);
    // Counts of 2^31 and more draw from the whole truncated count.
    for (float n :
         {10.0f, 1.0f, 0.0f, 1000.9f, 7.0f, 2147483520.0f, 2147483648.0f, 3.0e9f, 1.0e18f}) {
        module->SetGlobalNumber(TextRef("n"), n);
        ASSERT_TRUE(module->RunProgram(TextRef("draw")));
        // The script's four calls take one draw each, in the order r, u, i, k, and the reference
        // must be read in that order. A count of 0 uses up its draws as well.
        const uint32_t d0 = reference();
        const uint32_t d1 = reference();
        const uint32_t d2 = reference();
        const uint32_t d3 = reference();
        // Cuts 1000.9 to 1000 for the two whole-number functions, while Rnd(n) scales by n as it
        // is. The product of 1e18 and a 32-bit draw needs more than 64 bits.
        const auto whole = static_cast<unsigned __int128>(n);
        EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), float(d0 * kUnit)) << n;
        EXPECT_EQ(module->GetGlobalNumber(TextRef("u")), float(d1 * kUnit * double(n))) << n;
        // The upper part of the product scales the draw to 0 up to whole - 1: for a count of 10, a
        // draw of 2^31 gives 5. RoundRnd multiplies by whole + 1, so the count itself can come up.
        EXPECT_EQ(module->GetGlobalNumber(TextRef("i")), float(uint64_t((whole * d2) >> 32))) << n;
        EXPECT_EQ(module->GetGlobalNumber(TextRef("k")), float(uint64_t(((whole + 1) * d3) >> 32)))
            << n;
    }
    // A negative count draws nothing and gives nothing; RoundRnd(-1) draws
    // from 0..0.
    module->SetGlobalNumber(TextRef("n"), -1.0f);
    ASSERT_TRUE(module->RunProgram(TextRef("draw")));
    EXPECT_EQ(Dump(module, "i"), "<0>");
    EXPECT_EQ(Dump(module, "k"), "0");
    // Nine counts with four draws each make 36. The pass with -1 adds three, for Rnd(), Rnd(-1)
    // and RoundRnd(-1), but none for IntRnd(-1).
    EXPECT_EQ(g_random.Draws(), 36u + 3u);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    // The generator is global and outlives the test, so the seeded state is not left for the tests
    // that follow.
    g_random.Reset();
}

}  // namespace
}  // namespace builtin_test
