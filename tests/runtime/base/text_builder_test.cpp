/*
 * Pins down a text builder that holds printf-like format text and replaces its conversions one at
 * a time, from left to right, as arguments arrive. Text lives either in a caller's fixed array,
 * where something too long sets a failed flag, or in a buffer of the builder's own that grows and
 * can be handed to a string. SetFormat starts a new text and clears the failed flag. Hand-picked
 * examples cover the engine's own rules, while glibc's snprintf, Python and std::string serve as
 * references where the rules agree.
 */
#include "runtime/base/text_builder.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_reference.h"

using namespace runtime;

namespace {

// A growing builder has a null Data() until it first allocates, and std::string must not be built
// from a null pointer.
std::string Str(const TextBuilder& b) {
    return std::string(b.Data() ? b.Data() : "", b.Length());
}
std::u16string Str(const WTextBuilder& b) {
    return std::u16string(b.Data() ? b.Data() : u"", b.Length());
}

// One format filled with one argument in a 1024-character builder.
template <typename Fill>
std::string Format(const char* format, Fill fill) {
    // The builder writes into this local array, so the result is copied out before the array goes
    // away. The failed flag is checked here, which limits the helper to fills that must succeed.
    char buffer[kTextBuilderLong];
    auto b = TextBuilder::OnBuffer1024(buffer, format);
    fill(b);
    EXPECT_FALSE(b.Failed()) << format;
    return Str(b);
}
// The parameter is 64 bits wide, so a negative int arrives sign-extended and 0xFFFFFFFFu arrives
// as 4294967295.
std::string FormatInt(const char* format, int64_t v) {
    return Format(format, [&](TextBuilder& b) { b.ArgInt(v); });
}
std::string FormatFloat(const char* format, double v) {
    return Format(format, [&](TextBuilder& b) { b.ArgFloat(v); });
}

TEST(TextBuilderTest, ScannerAndFillExamples) {
    EXPECT_EQ(FormatInt("%d%%", 5), "5%%");  // past the filled one, untouched
    EXPECT_EQ(FormatInt("%%%d", 5), "%5");
    EXPECT_EQ(FormatInt("%5y %d", 1), "y 1");  // an interrupted one keeps its last char
    EXPECT_EQ(FormatInt("100%! %d", 1), "100! 1");
    EXPECT_EQ(FormatInt("%Id %d", 5), "Id 5");  // 'I' without 64 stays as text
    EXPECT_EQ(FormatInt("%*d|", 5), "5|");      // stars supply nothing
    EXPECT_EQ(FormatFloat("%.*f", 1.5), "2");
    EXPECT_EQ(FormatInt("%hd %ld %Lx %wd", 9), "9 %ld %Lx %wd");
    EXPECT_EQ(
        Format("%c%3c|%-3c|", [](TextBuilder& b) { b.ArgChar('z').ArgChar('x').ArgChar('y'); }),
        "z  x|y  |");
    EXPECT_EQ(
        Format("%5s|%-4s|%.1s|%s",
               [](TextBuilder& b) { b.ArgText("ab").ArgText("c").ArgText("ab").ArgText(""); }),
        "   ab|c   |ab|");
}

TEST(TextBuilderTest, IntegerExamples) {
    EXPECT_EQ(FormatInt("%5d", -3), "    -3");  // the width does not count the sign
    EXPECT_EQ(FormatInt("%05d", -3), "-00003");
    EXPECT_EQ(FormatInt("%-5d|", 42), "42   |");
    EXPECT_EQ(FormatInt("%x", 255), "ff");
    EXPECT_EQ(FormatInt("%#X", 255), "0XFF");
    EXPECT_EQ(FormatInt("%#x", 0), "0");
    EXPECT_EQ(FormatInt("%.3d", 7), "007");
    EXPECT_EQ(FormatInt("%04d", 7), "0007");
    EXPECT_EQ(FormatInt("%03d: ", 12), "012: ");
    EXPECT_EQ(FormatInt("%I64x", 0x123456789), "123456789");
    // Without I64 only the low 32 bits are printed, which drops the leading 1.
    EXPECT_EQ(FormatInt("%x", 0x123456789), "23456789");
    // The magnitude of INT64_MIN does not fit in int64_t, so it has to be formed as an unsigned
    // value.
    EXPECT_EQ(FormatInt("%I64d", INT64_MIN), "-9223372036854775808");
    // Unsigned text of a zero-extended word; a negative 64-bit value keeps its
    // sign and prints the low 32 bits of its magnitude.
    EXPECT_EQ(FormatInt("%d", 0xFFFFFFFFu), "4294967295");
    // The magnitude is 0x100000005, whose low 32 bits are 5.
    EXPECT_EQ(FormatInt("%d", -(int64_t{1} << 32) - 5), "-5");
    EXPECT_EQ(FormatInt("%u", -1), "4294967295");
    // The sign flags apply to every conversion.
    EXPECT_EQ(FormatInt("%+x", 255), "+ff");
    EXPECT_EQ(FormatInt("% 5u", 7), "     7");
    // The width of 6 counts "0x" but not the sign: two spaces and "0xff" make six, and the '+'
    // makes seven.
    EXPECT_EQ(FormatInt("%+#6x", 255), "  +0xff");
    // Octal '#' adds a zero unless there is one or there are no digits.
    EXPECT_EQ(FormatInt("%#o", 8), "010");
    EXPECT_EQ(FormatInt("%#o", 0), "0");
    EXPECT_EQ(FormatInt("%#.0o", 0), "");
    EXPECT_EQ(FormatInt("%.0d|", 0), "|");
    // A pointer is a whole word with at least eight digits.
    EXPECT_EQ(FormatInt("%p", 0x1234), "00001234");
    EXPECT_EQ(FormatInt("%p", 0x123456789AB), "123456789AB");
    // A precision of 90 is limited to 77 digits.
    EXPECT_EQ(FormatInt("%.90d", 1).size(), 77u);
}

// Integer conversions against glibc's printf. Where the engine's rules differ
// the reference is adjusted: the engine does not count the sign in the
// width (so C gets one more) and prints a sign for unsigned conversions
// (those are left to the examples above).
TEST(TextBuilderTest, IntegersAgreeWithTheCLibrary) {
    const std::vector<int64_t> values32 = {
        0, 1, -1, 7, 42, -42, 255, 4096, 65535, 123456789, -987654321, INT32_MAX, INT32_MIN};
    // The low half of 1 << 32 is zero, so a conversion that lost the high half would print 0.
    const std::vector<int64_t> values64 = {
        INT64_MAX, INT64_MIN, 0x123456789ABCDEF, -0x123456789, int64_t{1} << 32, 0, -7};
    const char* flagSets[] = {"",   "-",  "+",  " ",  "0",  "#", "-+",
                              "+0", " 0", "-0", "#0", "-#", "+ "};
    const char* widths[] = {"", "1", "6", "23"};
    const char* precisions[] = {"", ".0", ".1", ".5", ".25"};
    int checked = 0;
    for (const char conversion : std::string("diuoxX")) {
        const bool isSigned = conversion == 'd' || conversion == 'i';
        for (const bool wide : {false, true}) {
            for (const char* flags : flagSets) {
                const bool signFlag = strpbrk(flags, "+ ") != nullptr;
                if (!isSigned && signFlag) continue;
                // C leaves '#' undefined for d and i, so there is no reference result.
                if (isSigned && strchr(flags, '#')) continue;
                for (const char* width : widths) {
                    for (const char* precision : precisions) {
                        for (const int64_t v : wide ? values64 : values32) {
                            if (conversion == 'o' && strchr(flags, '#') && v == 0 &&
                                strcmp(precision, ".0") == 0) {
                                continue;  // no digits: the engine adds no zero
                            }
                            const std::string ours = std::string("%") + flags + width + precision +
                                                     (wide ? "I64" : "") + conversion;
                            const bool sign = isSigned && (v < 0 || signFlag);
                            // For -42, the engine's "%6d" gives six places plus the sign, so C is
                            // asked for "%7d". An absent width stays absent.
                            const int w = *width ? atoi(width) + (sign ? 1 : 0) : 0;
                            const std::string c = std::string("%") + flags +
                                                  (w ? std::to_string(w) : "") + precision +
                                                  (wide ? "ll" : "") + conversion;
                            char expected[256];
                            // snprintf reads its argument by the length in the format, so "ll"
                            // needs a long long and a bare conversion an int.
                            if (wide) {
                                snprintf(expected, sizeof expected, c.c_str(),
                                         static_cast<long long>(v));
                            } else {
                                snprintf(expected, sizeof expected, c.c_str(), static_cast<int>(v));
                            }
                            ASSERT_EQ(FormatInt(ours.c_str(), v), expected)
                                << ours << " with " << v << " (C: " << c << ")";
                            ++checked;
                        }
                    }
                }
            }
        }
    }
    // Guards against skip conditions that empty the loops. The signed conversions give 8000 cases
    // and the unsigned ones 11200, less 24 octal zeros, so 19176 run.
    EXPECT_GT(checked, 10000);
}

TEST(TextBuilderTest, TextAgreesWithTheCLibrary) {
    const char* texts[] = {"", "a", "abc", "a longer text"};
    for (const char* flags : {"", "-"}) {
        for (const int width : {0, 1, 3, 20}) {
            for (const char* text : texts) {
                // Width 0 is left out of the format because printf would read the digit as a flag.
                // The other widths lie on both sides of the text lengths, so the test covers
                // padding and also that a width does not cut.
                const std::string format =
                    std::string("%") + flags + (width ? std::to_string(width) : "") + "s";
                char expected[64];
                snprintf(expected, sizeof expected, format.c_str(), text);
                EXPECT_EQ(Format(format.c_str(), [&](TextBuilder& b) { b.ArgText(text); }),
                          expected)
                    << format;
            }
        }
    }
}

TEST(TextBuilderTest, FloatExamples) {
    EXPECT_EQ(FormatFloat("%e", 1234.5), "1.234500e+003");
    EXPECT_EQ(FormatFloat("%.0f", 0.7), "1");
    EXPECT_EQ(FormatFloat("%.1f", 0.04), "0.0");
    EXPECT_EQ(FormatFloat("%.1f", 0.06), "0.1");
    EXPECT_EQ(FormatFloat("%.0f", 0.3), "0");
    EXPECT_EQ(FormatFloat("%f", -0.0000001), "-0.000000");
    EXPECT_EQ(FormatFloat("%e", 0), "0.000000e+000");
    EXPECT_EQ(FormatFloat("%.2e", 0.5), "5.00e-001");
    EXPECT_EQ(FormatFloat("%E", 1e-300), "1.000000E-300");
    EXPECT_EQ(FormatFloat("%.1f", 9.96), "10.0");
    // The last digit rounds half up.
    EXPECT_EQ(FormatFloat("%.0f", 2.5), "3");
    // 2.5, 0.125 and 0.25 are exact in binary and so are true ties; rounding to even, as glibc
    // does, would print 2, 0.12 and 0.2.
    EXPECT_EQ(FormatFloat("%.2f", 0.125), "0.13");
    EXPECT_EQ(FormatFloat("%.1f", 0.25), "0.3");
    // g drops trailing zeros, G keeps them.
    EXPECT_EQ(FormatFloat("%g", 0.5), "0.5");
    EXPECT_EQ(FormatFloat("%G", 0.5), "0.500000");
    EXPECT_EQ(FormatFloat("%g", 0), "0");
    EXPECT_EQ(FormatFloat("%G", 0), "0.000000");
    EXPECT_EQ(FormatFloat("%g", 100000), "100000");
    // The exponent form starts where the exponent reaches the default precision of 6; 100000 has
    // exponent 5.
    EXPECT_EQ(FormatFloat("%g", 1000000), "1e+006");
    EXPECT_EQ(FormatFloat("%G", 1e-5), "1.00000E-005");
    // Zero precision counts as one significant digit. The exponent 1 reaches it, which selects the
    // exponent form, and the tie 2.5 rounds up to 3.
    EXPECT_EQ(FormatFloat("%.0g", 25), "3e+001");
    // '#' keeps the point.
    EXPECT_EQ(FormatFloat("%#.0f", 3), "3.");
    EXPECT_EQ(FormatFloat("%#.0e", 3), "3.e+000");
    EXPECT_EQ(FormatFloat("%#g", 123456), "123456.");
    EXPECT_EQ(FormatFloat("%#g", 0.5), "0.500000");
    // Kind 4 conversions that print nothing.
    EXPECT_EQ(FormatFloat("[%n]", 1), "[]");
    EXPECT_EQ(FormatFloat("[%5Z]", 1), "[     ]");
    // Signs and padding: a separate '+' sign is not counted in the width, a
    // leading '-' is.
    EXPECT_EQ(FormatFloat("%+8.2f", 3.5), "    +3.50");
    // With '+' the minus is a separate sign before eight characters; without '+' it takes one of
    // the eight.
    EXPECT_EQ(FormatFloat("%+08.2f", -3.5), "-00003.50");
    EXPECT_EQ(FormatFloat("%08.2f", -3.5), "-0003.50");
    EXPECT_EQ(FormatFloat("%8.2f", -3.5), "   -3.50");
    EXPECT_EQ(FormatFloat("%-8.2f|", 3.5), "3.50    |");
    EXPECT_EQ(FormatFloat("%-08.2f|", 3.5), "3.50    |");
    // A space flag has no effect alone; together with '+' it turns the plus into a space.
    EXPECT_EQ(FormatFloat("% f", 1), "1.000000");
    EXPECT_EQ(FormatFloat("%+ f", 1), " 1.000000");
    EXPECT_EQ(FormatFloat("%+.1f", -1), "-1.0");
    EXPECT_EQ(FormatFloat("%010.2e", 1234.5), "01.23e+003");
}

TEST(TextBuilderTest, FloatOverridesAndCrop) {
    // A width or precision of -1 keeps the one in the format; the other values used here replace
    // it.
    auto withArgs = [](const char* format, double v, int width, int precision, bool crop) {
        return Format(format, [&](TextBuilder& b) { b.ArgFloat(v, width, precision, crop); });
    };
    EXPECT_EQ(withArgs("%f", 1.5, 6, 1, false), "   1.5");
    EXPECT_EQ(withArgs("%8.3f", 1.5, -1, 1, false), "     1.5");
    EXPECT_EQ(withArgs("%8.3f", 1.5, 2, -1, false), "1.500");
    // Table numbers: four decimals, trailing zeros and a bare point cut.
    EXPECT_EQ(withArgs("%f", 2, -1, 4, true), "2");
    EXPECT_EQ(withArgs("%f", 0.5, -1, 4, true), "0.5");
    EXPECT_EQ(withArgs("%f", 1.0 / 3, -1, 4, true), "0.3333");
    // Four decimals give "0.0000"; cutting the zeros and then the point leaves "0".
    EXPECT_EQ(withArgs("%f", 0.00001, -1, 4, true), "0");
    // The cut stops at the point, so the zeros of 100 remain.
    EXPECT_EQ(withArgs("%f", 100, -1, 4, true), "100");
    EXPECT_EQ(withArgs("%e", 1234.5, -1, -1, true), "1.2345e+003");
    EXPECT_EQ(withArgs("%E", 1000, -1, -1, true), "1E+003");
}

TEST(TextBuilderTest, ExtremeFloats) {
    // Huge values keep their leading digits; long precisions pad with zeros.
    const std::string big = FormatFloat("%f", 1e300);
    EXPECT_EQ(big.size(), 301u + 7u);
    EXPECT_EQ(big.substr(0, 7), "1000000");
    EXPECT_EQ(big.substr(big.size() - 7), ".000000");
    EXPECT_EQ(FormatFloat("%e", 1e300), "1.000000e+300");
    EXPECT_EQ(FormatFloat("%e", -1.7976931348623157e308), "-1.797693e+308");
    EXPECT_EQ(FormatFloat("%g", 4.9406564584124654e-324), "4.94066e-324");
    EXPECT_EQ(FormatFloat("%.100f", 0.5), "0." + std::string("5") + std::string(99, '0'));
    // "1." is 2 characters, then come 90 decimals and the 5 of "e+000". The limit of 77 digits
    // seen for integers does not hold here.
    EXPECT_EQ(FormatFloat("%.90e", 1).size(), 2u + 90u + 5u);

    char buffer[kTextBuilderLong];
    auto b = TextBuilder::OnBuffer1024(buffer, "%f %f");
    // NaN and infinity are refused and the conversion stays in the text. SetFormat clears the
    // flag, so the second check sees infinity alone.
    b.ArgFloat(NAN);
    EXPECT_TRUE(b.Failed());
    EXPECT_EQ(Str(b), "%f %f");
    b.SetFormat("%f");
    b.ArgFloat(INFINITY);
    EXPECT_TRUE(b.Failed());
}

// Bare e, f and g conversions of ordinary values against Python. Python
// writes two exponent digits where the engine writes three; values on a
// rounding boundary (ties, which the engine rounds up) are left to the
// examples.
TEST(TextBuilderTest, FloatsAgreeWithPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-9, 14);
    std::vector<double> values = {1,       0.5,  0.1,         0.3,        2.0 / 3,
                                  123.456, 1e-5, 99999.95001, 0.000123456};
    for (int i = 0; i < 300; ++i) {
        double v = mantissa(random) * std::pow(10.0, exponent(random));
        if (random() & 1) v = -v;
        values.push_back(v);
    }
    const std::vector<std::string> formats = {"%e",   "%.0e",  "%.3E", "%.10e", "%f",
                                              "%.0f", "%.2f",  "%.9f", "%g",    "%.1g",
                                              "%.3g", "%.10g", "%#.3e"};
    std::ostringstream script;
    script << "values = [";
    for (double v : values) {
        char text[40];
        // Seventeen significant digits identify a double exactly, so Python parses the same value.
        snprintf(text, sizeof text, "%.17g", v);
        script << text << ",";
    }
    script << "]\nformats = [";
    for (const std::string& f : formats) script << "'" << f << "',";
    // Each line: the text, then whether a neighbouring double formats
    // differently (a value on a rounding boundary, skipped).
    script << "]\nimport math\nfor f in formats:\n    for v in values:\n"
              "        t = f % v\n"
              "        edge = t != f % math.nextafter(v, math.inf) or t != f % math.nextafter(v, "
              "-math.inf)\n"
              "        print(t, int(edge))\n";
    bool ok = false;
    const std::string output = RunPython(script.str(), {}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    int checked = 0;
    for (const std::string& f : formats) {
        for (double v : values) {
            std::string expected;
            int edge;
            // Lines come in the order of the script's loops, formats outside and values inside,
            // and these loops must match. The line is read before an edge value is skipped, or
            // later values would meet the wrong text.
            ASSERT_TRUE(lines >> expected >> edge);
            if (edge) continue;
            const size_t e = expected.find_last_of("eE");
            // "e+05" is four characters long and becomes "e+005"; an exponent that already has
            // three digits is left alone.
            if (e != std::string::npos && expected.size() - e == 4) expected.insert(e + 2, "0");
            EXPECT_EQ(FormatFloat(f.c_str(), v), expected) << f << " of " << v;
            ++checked;
        }
    }
    // At least nine tenths must really be compared: 13 formats times 309 values make 4017 cases,
    // so more than 3615.
    EXPECT_GT(checked, static_cast<int>(formats.size() * values.size() * 9 / 10));
}

TEST(TextBuilderTest, FixedBuffersSetTheFailedFlagInsteadOfGrowing) {
    char buffer[kTextBuilderShort];
    const std::string fits(kTextBuilderShort - 1, 'x');
    auto b = TextBuilder::OnBuffer80(buffer, fits.c_str());
    EXPECT_FALSE(b.Failed());
    EXPECT_EQ(b.Length(), 79);

    const std::string tooLong(kTextBuilderShort, 'x');
    // A format that does not fit is dropped whole, not cut short.
    b.SetFormat(tooLong.c_str());
    EXPECT_TRUE(b.Failed());
    EXPECT_EQ(b.Length(), 0);
    EXPECT_EQ(buffer[0], '\0');

    // A filled value that would not fit leaves the text as it was; the flag
    // stays set through later calls that work, until the next format.
    b.SetFormat("%s and %d");
    // Replacing the two characters of "%s" in the nine-character text gives 9 - 2 + 76 = 83, over
    // the limit of 79.
    const std::string value(76, 'v');
    b.ArgText(value.c_str());
    EXPECT_TRUE(b.Failed());
    EXPECT_EQ(Str(b), "%s and %d");
    b.ArgText("short").ArgInt(1);
    EXPECT_TRUE(b.Failed());
    EXPECT_EQ(Str(b), "short and 1");
    b.SetFormat("ok");
    EXPECT_FALSE(b.Failed());

    // "ok" and 77 more characters make 79, the greatest length that fits; the next character is
    // refused and the text keeps its length.
    b.Append(std::string(77, 'a').c_str());
    EXPECT_FALSE(b.Failed());
    b.Append("b");
    EXPECT_TRUE(b.Failed());
    EXPECT_EQ(b.Length(), 79);

    // Widths that would overflow saturate and simply do not fit.
    b.SetFormat("%99999999999999d");
    b.ArgInt(1);
    EXPECT_TRUE(b.Failed());
}

TEST(TextBuilderTest, MissingOrMismatchedFormatFieldsFail) {
    char buffer[kTextBuilderLong];
    auto b = TextBuilder::OnBuffer1024(buffer, "%%%d and %s");
    EXPECT_EQ(b.NextArgKind(), kArgInt);
    EXPECT_EQ(Str(b), "%%%d and %s");  // asking changes nothing
    // The next conversion wants an integer. The refused text leaves even the "%%" before it
    // uncollapsed.
    b.ArgText("x");
    EXPECT_TRUE(b.Failed());
    EXPECT_EQ(Str(b), "%%%d and %s");
    b.SetFormat("%d");
    b.ArgInt(1);
    EXPECT_EQ(b.NextArgKind(), kArgNone);
    b.ArgInt(2);
    EXPECT_TRUE(b.Failed());
    EXPECT_EQ(Str(b), "1");
    // "%5y" is no conversion, so after three fills nothing is left to ask for, and asking does not
    // set the flag.
    b.SetFormat("%c %e %s %5y");
    EXPECT_EQ(b.NextArgKind(), kArgChar);
    b.ArgChar('c');
    EXPECT_EQ(b.NextArgKind(), kArgFloat);
    b.ArgFloat(1);
    EXPECT_EQ(b.NextArgKind(), kArgText);
    b.ArgText("s");
    EXPECT_EQ(b.NextArgKind(), kArgNone);
    EXPECT_FALSE(b.Failed());
}

TEST(TextBuilderTest, AppendedTextTakesLaterArguments) {
    char buffer[kTextBuilderLong];
    auto b = TextBuilder::OnEmptyBuffer1024(buffer);
    EXPECT_EQ(b.Length(), 0);
    b.SetFormat("a=%d");
    b.ArgInt(1).Append(" b=%d").ArgInt(2);
    EXPECT_EQ(Str(b), "a=1 b=2");
    b.SetFormat("%d");
    // Fills go to the first open conversion, so 1 goes to the original one and 2 to the appended
    // one.
    b.Append("%d").ArgInt(1).ArgInt(2);
    EXPECT_EQ(Str(b), "12");

    b.SetFormat("abcdef");
    b.SetLength(3);
    b.Append("%d").ArgInt(7);
    EXPECT_EQ(Str(b), "abc7");
    b.SetFormat("[%s]");
    // The source is the text being edited, so it must be preserved while the conversion is
    // replaced and the tail moves.
    b.ArgText(b.Text());  // its own text
    EXPECT_EQ(Str(b), "[[%s]]");

    TextBuilder net;
    // The first part of the address sits in the low byte: 192 in bits 0 to 7, 20 in bits 24 to 31.
    AppendNetAddress(net, 192u | 168u << 8 | 1u << 16 | 20u << 24, 8080);
    EXPECT_EQ(Str(net), "192.168.1.20:8080");
}

TEST(TextBuilderTest, GrowingBuildersGrowWithSlackAndHandOverTheirBuffer) {
    TextBuilder b;
    EXPECT_TRUE(b.IsGrowable());
    EXPECT_EQ(b.Data(), nullptr);
    const std::string format(300, 'f');
    b.SetFormat((format + "%s").c_str());
    EXPECT_EQ(b.Capacity(), 302 + kTextBuilderSlack);
    const std::string value(1000, 'v');
    b.ArgText(value.c_str());
    EXPECT_FALSE(b.Failed());
    // The 1000 characters replace the two of "%s": 302 - 2 + 1000 = 1300, then the slack.
    EXPECT_EQ(b.Capacity(), 1300 + kTextBuilderSlack);
    EXPECT_EQ(Str(b), format + value);
    b.SetLength(2000);  // grows to exactly what it needs
    EXPECT_EQ(b.Capacity(), 2001);
    b.SetLength(5);
    b.Append("%d").ArgInt(42);

    String taken;
    // The string takes over the buffer with a count of 1. The builder goes back to null and zero
    // capacity and allocates afresh on the next append, so it cannot write into the string.
    b.TakeString(taken);
    EXPECT_EQ(std::string(taken.Data(), taken.Length()), "fffff42");
    EXPECT_EQ(*taken.CountedBlock(), 1u);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0);

    b.Append("x");
    b.TakeString(taken);
    EXPECT_EQ(std::string(taken.Data(), taken.Length()), "x");

    char buffer[kTextBuilderShort];
    auto fixed = TextBuilder::OnBuffer80(buffer, "fixed");
    // A fixed buffer belongs to the caller and cannot be handed over; the string loses its old "x"
    // and ends up null.
    fixed.TakeString(taken);
    EXPECT_EQ(taken.Data(), nullptr);
}

// A long text built piece by piece reallocates (and copies) its buffer a
// number of times that grows with the logarithm of its length, not once
// per slack, and the string that takes it gets the whole text.
TEST(TextBuilderTest, LongTextsReallocateRarely) {
    TextBuilder b;
    int reallocations = 0;
    int32_t capacity = 0;
    std::string expected;
    for (int i = 0; i < 100000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        b.Append(piece.c_str());
        expected += piece;
        if (b.Capacity() != capacity) ++reallocations;
        capacity = b.Capacity();
        ASSERT_GT(capacity, b.Length());
    }
    EXPECT_FALSE(b.Failed());
    // The finished text has 588890 characters, 488890 digits and 100000 commas.
    EXPECT_LE(reallocations, 40);
    String taken;
    b.TakeString(taken);
    ASSERT_EQ(taken.Length(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(std::string(taken.Data(), taken.Length()), expected);
    EXPECT_EQ(taken.Data()[taken.Length()], 0);
}

TEST(TextBuilderTest, WideBuilders) {
    char16_t buffer[kTextBuilderLong];
    WTextBuilder b(buffer, kTextBuilderLong);
    b.SetFormatNarrow("%s=%d %.1f %c\xE9 %s");
    b.ArgText(u"\u043A\u043B\u044E\u0447").ArgInt(5).ArgFloat(0.25).ArgChar(u'\u00DF');
    // The char 0xE9 is widened with its sign, which gives 0xFFE9 both in the format and in the
    // argument.
    b.ArgNarrowText("\xE9");
    EXPECT_FALSE(b.Failed());
    EXPECT_EQ(Str(b), u"\u043A\u043B\u044E\u0447=5 0.3 \u00DF\uFFE9 \uFFE9");
    b.AppendNarrow(" %d").ArgInt(-1);
    EXPECT_EQ(Str(b).substr(Str(b).size() - 3), u" -1");

    char16_t stamp[32];
    WTextBuilder small(stamp, 32, u"%02d:%02d:%02.2f ");
    // "3.46" is already wider than 2, so no zero goes before it.
    small.ArgInt(1).ArgInt(2).ArgFloat(3.456);
    EXPECT_EQ(Str(small), u"01:02:3.46 ");
    small.SetFormat(u"%s");
    small.ArgText(std::u16string(32, u'x').c_str());
    EXPECT_TRUE(small.Failed());

    WTextBuilder growing;
    growing.Append(u"a").Append(u"%s");
    growing.ArgText(u"b");
    WString out;
    growing.TakeString(out);
    EXPECT_EQ(std::u16string(out.Data(), out.Length()), u"ab");
}

// Random appends, argument fills and cuts against std::string, in a growing
// builder and in a fixed one; the text appended or filled in is often a
// piece of the builder's own text, which a growing buffer moves under it.
TEST(TextBuilderTest, EditsAgreeWithStdStringAlsoWithTheirOwnText) {
    std::mt19937 random(99);
    for (const bool growing : {true, false}) {
        char fixed[kTextBuilderShort];
        TextBuilder grown;
        TextBuilder small(fixed, kTextBuilderShort);
        TextBuilder& b = growing ? grown : small;
        std::string model;
        for (int step = 0; step < 3000; ++step) {
            const int32_t length = b.Length();
            const int32_t from = length > 0 ? static_cast<int32_t>(random() % length) : 0;
            const int32_t n = static_cast<int32_t>(random() % (length - from + 1));
            const std::string piece = model.substr(from, n);
            // Strictly below 80, since the terminator needs one place.
            const bool fits = growing || model.size() + piece.size() < kTextBuilderShort;
            switch (random() % 4) {
                case 0:
                    // An empty growing builder may have null Data(); from and n are then 0 and
                    // nothing is to be added.
                    b.Append(TextRef(b.Data() + from, n));
                    if (fits) model += piece;
                    break;
                case 1: {
                    // Letters only, so the text never holds a '%' that could take a later fill.
                    const std::string fresh(random() % 40, static_cast<char>('a' + step % 26));
                    b.Append(fresh.c_str());
                    if (growing || model.size() + fresh.size() < kTextBuilderShort) model += fresh;
                    break;
                }
                case 2: {
                    // The field goes at the end; the filled text comes from before it.
                    if (!growing && model.size() + 2 >= kTextBuilderShort) break;
                    b.Append("%s");
                    // Data() is read again because the append may have moved the buffer. The
                    // offsets still hold, as the field went behind them.
                    b.ArgText(TextRef(b.Data() + from, n));
                    // A refused fill leaves "%s" at the end; it is cut off again, or the next fill
                    // would go to it instead of to the new one.
                    if (fits)
                        model += piece;
                    else
                        b.SetLength(static_cast<int32_t>(model.size()));
                    break;
                }
                default:
                    if (random() % 10 == 0) {
                        b.SetLength(n);
                        model.resize(n);
                    }
                    break;
            }
            // An append can double the text, so the growing builder is cut back to keep the run
            // short. The fixed one never gets this long.
            if (model.size() > 20000) {
                b.SetLength(50);
                model.resize(50);
            }
            ASSERT_EQ(Str(b), model) << "step " << step;
            if (b.Data() != nullptr) {
                ASSERT_EQ(b.Data()[b.Length()], '\0');
            }
        }
    }
}

}  // namespace
