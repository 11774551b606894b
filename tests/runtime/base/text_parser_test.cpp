/*
 * Tests two ways of reading text. TextParser works at a cursor and reads as much as fits there,
 * handing back a view of it, while ParseInt, ParseInt64, ParseFloat and ParseFloatWide accept a
 * text only as a whole. The early tests use literals and follow the cursor, line count and views
 * by hand; the last one runs a Python script and compares both ways on the same generated numbers.
 */
#include "runtime/base/text_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "support/python_reference.h"
#include "support/text_string.h"

using namespace runtime;

namespace {

using test_support::Str;

// Offsets in the text: "key" is at 3, the feeds at 10, 17 and 18, "second" at 11 and "last" at 19.
// Lines count from 0, and each feed the cursor crosses changes the count by one.
TEST(TextParserTest, CursorRoutinesCountLines) {
    TextParser p("  \tkey = 1\nsecond\n\nlast");
    EXPECT_TRUE(p.SkipBlanks());
    EXPECT_EQ(p.position, 3);
    EXPECT_FALSE(p.SkipBlanks());
    EXPECT_TRUE(p.LookingAt("key", 3));
    EXPECT_FALSE(p.LookingAt("key!", 4));
    EXPECT_TRUE(p.Match("key", 3));
    // The cursor stands on the space at 6, and Match skips no blanks, so the "=" at 7 is not
    // found.
    EXPECT_FALSE(p.Match("=", 1));
    EXPECT_EQ(p.position, 6);

    EXPECT_TRUE(p.NextLine());
    EXPECT_EQ(p.line, 1);
    EXPECT_TRUE(p.LookingAt("second", 6));
    EXPECT_TRUE(p.CountLinesTo(1000));  // two feeds ahead; the cursor stays
    EXPECT_EQ(p.line, 3);
    EXPECT_EQ(p.position, 11);
    // CountLinesTo moved the count without the cursor, so line is put back to match position 11
    // before SeekTo adjusts it by the feeds it crosses.
    p.line = 1;

    p.SeekTo(19);  // onto "last", over two feeds
    EXPECT_EQ(p.line, 3);
    p.SeekTo(11);  // back over the same two
    EXPECT_EQ(p.line, 1);
    p.SeekTo(19);
    EXPECT_FALSE(p.NextLine());  // no feed left: to the end
    EXPECT_TRUE(p.AtEnd());
    EXPECT_EQ(p.line, 3);
    EXPECT_FALSE(p.NextLine());
    EXPECT_FALSE(p.LookingAt("x", 1));
}

TEST(TextParserTest, Identifiers) {
    TextParser p("_a1-b");
    TextRef id;
    EXPECT_TRUE(p.ReadIdentifier(&id));
    EXPECT_EQ(Str(id), "_a1");
    EXPECT_EQ(p.position, 3);
    EXPECT_FALSE(p.ReadIdentifier(&id));

    TextParser digits("9abc");
    EXPECT_FALSE(digits.ReadIdentifier(&id));
    EXPECT_EQ(digits.position, 0);

    EXPECT_TRUE(IsIdentifierPrefix("name_2", &id));
    // False because the space ends the identifier before the text ends, yet id still receives the
    // leading part, which the next check reads as "name".
    EXPECT_FALSE(IsIdentifierPrefix("name 2", &id));
    EXPECT_EQ(Str(id), "name");
    EXPECT_FALSE(IsIdentifierPrefix("", &id));
}

TEST(TextParserTest, ReadIntAndReadNumberLeaveTheCursor) {
    int32_t i;
    float f;
    TextRef view;
    struct IntCase {
        const char* text;
        bool ok;
        int32_t value;
        int length;
    };
    // A sign alone counts as a number: "-" gives 0 with a view of length 1. Digits beyond 32 bits
    // wrap, so 4294967297, which is 2^32 + 1, gives 1.
    const IntCase ints[] = {
        {"42;", true, 42, 2}, {"-17x", true, -17, 3}, {"+5", true, 5, 2},
        {"-", true, 0, 1},    {"x1", false, 0, 0},    {"4294967297", true, 1, 10},
    };
    for (const IntCase& c : ints) {
        const TextParser p(c.text);
        EXPECT_EQ(p.ReadInt(&i, &view), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(i, c.value) << c.text;
        }
        // Checked on failure too: "x1" follows "-", whose view had length 1, so a length of 0
        // shows that a failed read empties the view.
        EXPECT_EQ(view.length, c.length) << c.text;
        EXPECT_EQ(p.position, 0);
    }

    struct NumberCase {
        const char* text;
        bool ok;
        float value;
        int length;
    };
    // Reading stops at the first character that cannot continue the number. Exponents are not
    // read, so "3.5e2" yields 3.5 with a view of 3 characters.
    const NumberCase numbers[] = {
        {"12x", true, 12.0f, 2},
        {"-0.25", true, -0.25f, 5},
        {"3.5e2", true, 3.5f, 3},
        {"7.", true, 7.0f, 2},
        {".5", true, 0.5f, 2},
        {"abc", false, 0.0f, 0},
        // Long digit runs keep their value instead of wrapping.
        {"0.12345678901234567890123", true, 0.12345678901234567f, 25},
        {"123456789012345678901234", true, 1.2345679e23f, 24},
    };
    for (const NumberCase& c : numbers) {
        const TextParser p(c.text);
        EXPECT_EQ(p.ReadNumber(&f, &view), c.ok) << c.text;
        if (c.ok) {
            EXPECT_FLOAT_EQ(f, c.value) << c.text;
        }
        EXPECT_EQ(view.length, c.length) << c.text;
    }
    TextParser middle("a=-1.5");
    middle.position = 2;
    EXPECT_TRUE(middle.ReadNumber(&f, &view));
    EXPECT_EQ(f, -1.5f);
    EXPECT_EQ(Str(view), "-1.5");
}

// Unlike ReadInt, these refuse trailing characters and values out of range, though a lone sign
// still reads as 0.
TEST(TextParserTest, WholeTextIntegers) {
    int32_t v = 99;
    EXPECT_TRUE(ParseInt("-", &v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(ParseInt("", &v));
    EXPECT_FALSE(ParseInt("12a", &v));
    EXPECT_FALSE(ParseInt(" 1", &v));
    EXPECT_TRUE(ParseInt("+12", &v));
    EXPECT_EQ(v, 12);
    // The magnitude 2147483648 fits only with the minus sign, so the limit depends on the sign.
    EXPECT_TRUE(ParseInt("-2147483648", &v));
    EXPECT_EQ(v, INT32_MIN);
    EXPECT_TRUE(ParseInt("2147483647", &v));
    EXPECT_FALSE(ParseInt("2147483648", &v));  // does not fit: refused
    EXPECT_EQ(v, INT32_MAX);

    int64_t w;
    EXPECT_TRUE(ParseInt64("-9223372036854775808", &w));
    EXPECT_EQ(w, INT64_MIN);
    EXPECT_TRUE(ParseInt64("9223372036854775807", &w));
    EXPECT_FALSE(ParseInt64("9223372036854775808", &w));
    EXPECT_FALSE(ParseInt64("1.0", &w));
}

TEST(TextParserTest, WholeTextFloats) {
    float f;
    EXPECT_TRUE(ParseFloat("1.1234567891", &f));
    EXPECT_EQ(f, 1.123456789f);  // the tenth fraction digit is ignored
    EXPECT_EQ(f, static_cast<float>(1.123456789));
    // An exponent makes the whole text invalid here, where ReadNumber would stop before it and
    // succeed.
    EXPECT_FALSE(ParseFloat("1.5e3", &f));
    EXPECT_FALSE(ParseFloat("1.12345678912x", &f));  // ignored digits must still be digits
    EXPECT_TRUE(ParseFloat(".5", &f));
    EXPECT_EQ(f, 0.5f);
    EXPECT_TRUE(ParseFloat("3.", &f));
    EXPECT_EQ(f, 3.0f);
    EXPECT_TRUE(ParseFloat("-2.25", &f));
    EXPECT_EQ(f, -2.25f);
    EXPECT_FALSE(ParseFloat("", &f));
    EXPECT_FALSE(ParseFloat("1 ", &f));
    EXPECT_TRUE(ParseFloat("5000000000", &f));  // beyond 32 bits, still positive
    EXPECT_EQ(f, 5e9f);
    EXPECT_TRUE(ParseFloatWide(u"-0.125", &f));
    EXPECT_EQ(f, -0.125f);
    EXPECT_FALSE(ParseFloatWide(u"0,5", &f));
}

// Generated texts (long digit runs, leading zeros, signs, -0, the ends of
// each integer range, long fractions) against Python's int() and float()
// rounded to float32. The integers must agree everywhere; the floats where
// the integer part fits 64 bits, beyond which the sum goes on in floating
// point and may differ in the last bit on a rounding boundary.
TEST(TextParserTest, NumbersAgreeWithPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const char* script = R"PY(
import random, struct
rng = random.Random(8)
texts = ['0', '-0', '+0', '-0.0', '1.', '.5', '2147483647', '2147483648', '-2147483648',
         '-2147483649', '4294967296', '9223372036854775807', '9223372036854775808',
         '-9223372036854775808', '-9223372036854775809', '18446744073709551615',
         '18446744073709551616', '16777217', '0.000000001', '0.0000000001',
         '340282346638528859811704183484516925440', '1' + '0' * 400, '0' * 300 + '7',
         '-' + '0' * 300 + '2147483648', '0.' + '9' * 300, '9.' + '0' * 300 + '1']
for _ in range(2000):
    whole = ''.join(rng.choice('0123456789') for _ in range(rng.choice([0, 1, 3, 9, 10, 11, 18, 19, 20, 25, 40])))
    part = ''.join(rng.choice('0123456789') for _ in range(rng.choice([0, 1, 2, 9, 12, 19, 25])))
    if whole or part:
        texts.append(rng.choice(['', '-', '+']) + whole + ('.' + part if part else ''))
def float32_bits(text, fraction_digits):
    if '.' in text:
        whole, part = text.split('.')
        text = whole + '.' + part[:fraction_digits]
    d = float(text)
    try:
        return struct.unpack('<I', struct.pack('<f', d))[0]
    except OverflowError:
        return 0xff800000 if d < 0 else 0x7f800000
for t in texts:
    whole = t.split('.')[0].lstrip('+-')
    exact = int(whole or '0') < 2**64
    if '.' in t:
        print(t, 0, 0, 0, 0, 0, int(exact), float32_bits(t, 9), float32_bits(t, 19))
    else:
        v = int(t)
        i32 = -2**31 <= v < 2**31
        i64 = -2**63 <= v < 2**63
        wrapped = (v + 2**31) % 2**32 - 2**31
        print(t, int(i32), v if i32 else 0, int(i64), v if i64 else 0, wrapped, int(exact),
              float32_bits(t, 9), float32_bits(t, 19))
)PY";
    bool ok = false;
    const std::string output = RunPython(script, {}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    std::string text;
    int fits32, fits64, exact;
    int64_t value32, value64, wrapped;
    uint32_t bits9, bits19;
    // Each line has nine fields. Texts with a point carry zeros in the five integer fields, which
    // keeps the columns aligned for this loop.
    while (lines >> text >> fits32 >> value32 >> fits64 >> value64 >> wrapped >> exact >> bits9 >>
           bits19) {
        const TextRef ref(text.data(), static_cast<int32_t>(text.size()), 0);
        TextRef view;
        if (text.find('.') == std::string::npos) {
            int32_t i = 0;
            EXPECT_EQ(ParseInt(ref, &i), fits32 != 0) << text;
            if (fits32) {
                EXPECT_EQ(i, value32) << text;
            }
            int64_t w = 0;
            EXPECT_EQ(ParseInt64(ref, &w), fits64 != 0) << text;
            if (fits64) {
                EXPECT_EQ(w, value64) << text;
            }
            EXPECT_TRUE(TextParser(ref).ReadInt(&i, &view)) << text;
            // ReadInt keeps the low 32 bits as a signed value: 2147483648 becomes -2147483648 and
            // 4294967296 becomes 0.
            EXPECT_EQ(i, wrapped) << text;
            EXPECT_EQ(view.length, ref.length) << text;
        }
        if (!exact) continue;
        float f = 0;
        uint32_t bits = 0;
        EXPECT_TRUE(ParseFloat(ref, &f)) << text;
        // Comparing bit patterns tells -0 from 0, which == on floats would not.
        memcpy(&bits, &f, 4);
        EXPECT_EQ(bits, bits9) << text;
        // ReadNumber uses up to 19 fraction digits and ParseFloat nine: for 0.0000000001 the first
        // must give 1e-10 and the second 0.
        EXPECT_TRUE(TextParser(ref).ReadNumber(&f, &view)) << text;
        memcpy(&bits, &f, 4);
        EXPECT_EQ(bits, bits19) << text;
        EXPECT_EQ(view.length, ref.length) << text;
    }
    // A field that fails to parse also ends the loop, so this checks that it stopped at the end of
    // the output and left no line unread.
    EXPECT_TRUE(lines.eof());
}

}  // namespace
