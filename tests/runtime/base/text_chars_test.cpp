/*
 * Checks the helpers for bytes and UTF-16 units against small literals: ASCII case mapping,
 * comparison that ignores ASCII case across both widths, searches and ordering over unit arrays,
 * and trimming. Many inputs sit on edges where such helpers slip, such as characters next to the
 * letter ranges and bytes above 0x7F.
 */
#include "runtime/base/text_chars.h"

#include <gtest/gtest.h>

#include <string>

using namespace runtime;

namespace {

TEST(TextCharsTest, AsciiCaseLeavesOtherBytesAlone) {
    char out[16];
    const int32_t n = LowerAsciiInto(out, "AbZ[@\xC9z");
    EXPECT_EQ(std::string(out, n), "abz[@\xC9z");
    // Both arguments are evaluated before the constructor reads the buffer, so it copies the
    // converted bytes, as many as were reported.
    EXPECT_EQ(std::string(out, UpperAsciiInto(out, "azAZ{`\xE9")), "AZAZ{`\xE9");
    char16_t wide[4];
    EXPECT_EQ(LowerAsciiInto(wide, u"Q\u00C9"), 2);
    EXPECT_EQ(wide[0], u'q');
    EXPECT_EQ(wide[1], u'\u00C9');
}

TEST(TextCharsTest, FoldedComparesOfEveryPairing) {
    EXPECT_TRUE(TextEqualsNoCase("Hello", "hELLO", 5));
    EXPECT_FALSE(TextEqualsNoCase("Hello", "hELLX", 5));
    EXPECT_TRUE(TextEqualsNoCase(u"Hello", u"HELLO", 5));
    EXPECT_TRUE(TextEqualsNoCase(u"Hello", "hello", 5));
    EXPECT_TRUE(TextEqualsNoCase("Hello", u"hello", 5));
    // A byte meets a unit as the byte widened.
    EXPECT_TRUE(TextEqualsNoCase(u"\uFFE9", "\xE9", 1));
    // The byte 0xE9 is sign-extended to 0xFFE9, so it does not equal U+00E9.
    EXPECT_FALSE(TextEqualsNoCase(u"\u00E9", "\xE9", 1));
    // 0x40 and 0x60 differ just in the bit that separates letter cases, so folding must test for a
    // letter first.
    EXPECT_FALSE(TextEqualsNoCase("@", "`", 1));
}

TEST(TextCharsTest, UnitArrays) {
    const char16_t units[] = {5, 0xFFFF, 5, 7};
    EXPECT_EQ(FindUnit(units, 4, 5), 0);
    EXPECT_EQ(FindLastUnit(units, 4, 5), 2);
    EXPECT_EQ(FindUnit(units, 4, 9), -1);
    EXPECT_EQ(FindLastUnit(units, 0, 5), -1);
    const char16_t other[] = {5, 0x0001, 5, 7};
    EXPECT_EQ(CompareUnits(units, other, 4), 1);  // unsigned
    EXPECT_EQ(CompareUnits(other, units, 4), -1);
    EXPECT_EQ(CompareUnits(units, other, 1), 0);
    const int32_t values[] = {3, -1, 3};
    EXPECT_EQ(FindInt(values, 3, -1), 1);
    EXPECT_EQ(FindInt(values, 3, 4), -1);
    EXPECT_TRUE(IsAsciiWide(u""));
    EXPECT_TRUE(IsAsciiWide(u"abc\x7F"));
    EXPECT_FALSE(IsAsciiWide(u"ab\x80"));
}

TEST(TextCharsTest, TrimmingCutsOnlySpaces) {
    const String counted = String::FromRef(TextRef("  padded \t ", 11));
    const TextRef whole(counted);
    ASSERT_EQ(whole.shared, 1);
    const TextRef trimmed = TrimSpaces(whole);
    EXPECT_EQ(std::string(trimmed.data, trimmed.length), "padded \t");
    // The cut view no longer covers the whole counted string, so it loses the shared mark.
    EXPECT_EQ(trimmed.shared, 0);
    EXPECT_EQ(TrimSpaces(TextRef("   ")).length, 0);

    const String clean = String::FromRef(TextRef("clean", 5));
    EXPECT_EQ(TrimSpaces(TextRef(clean)).shared, 1);  // nothing cut: still shared

    const WTextRef wide = TrimSpacesW(u" \u3000x ");
    EXPECT_EQ(std::u16string(wide.data, wide.length), u"\u3000x");
}

}  // namespace
