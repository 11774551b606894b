/*
 * Checks the conversion between the system's byte strings and UTF-16, in which bytes that are not
 * valid UTF-8 must survive a trip both ways. The two helpers call a conversion once to measure and
 * once to fill, and the tests compare their results.
 */
#include "platform/kernel/os_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {
std::u16string ToUnits(const std::string& bytes) {
    // A null buffer only measures. The extra unit below leaves room for a terminator, and resize
    // then drops it.
    const size_t n = OsToUtf16(bytes.data(), bytes.size(), nullptr, 0);
    std::u16string out(n + 1, u'\0');
    EXPECT_EQ(OsToUtf16(bytes.data(), bytes.size(), out.data(), out.size()), n);
    out.resize(n);
    return out;
}

std::string ToBytes(const std::u16string& units) {
    const size_t n = Utf16ToOs(units.data(), units.size(), nullptr, 0);
    std::string out(n + 1, '\0');
    // The filling call must report the same length as the measuring one.
    EXPECT_EQ(Utf16ToOs(units.data(), units.size(), out.data(), out.size()), n);
    out.resize(n);
    return out;
}
}  // namespace

TEST(OsText, ValidUtf8BecomesUtf16) {
    EXPECT_EQ(ToUnits("data\\x"), u"data\\x");
    EXPECT_EQ(ToUnits("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
    EXPECT_EQ(ToUnits("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(ToBytes(u"\U0001F600\u20AC"), "\xF0\x9F\x98\x80\xE2\x82\xAC");
}

TEST(OsText, EveryByteNameRoundTrips) {
    const std::string names[] = {
        "plain",
        "latin1 \xE9\xE8",              // not UTF-8
        "\xC3",                         // truncated sequence
        "\xC0\xAF",                     // overlong
        "\xED\xA0\x80",                 // encoded surrogate
        "\xEF\xBE\x9E",                 // U+FF9E, inside the raw-byte units
        "\xF4\x90\x80\x80",             // beyond U+10FFFF
        "mixed \xE2\x82\xAC \xFF\xFE",  // valid and invalid together
    };
    for (const std::string& name : names) EXPECT_EQ(ToBytes(ToUnits(name)), name) << name;
    // An invalid byte b becomes the unit 0xFF00 + b, so 0xE9 gives 0xFFE9.
    EXPECT_EQ(ToUnits("\xE9"), std::u16string(1, char16_t(0xFFE9)));
}

// The answer is the full length, 6, while the four units hold three letters and a terminator.
TEST(OsText, ShortBufferReportsTheNeededLength) {
    char16_t out[4];
    EXPECT_EQ(OsToUtf16("abcdef", 6, out, 4), 6u);
    EXPECT_EQ(std::u16string(out), u"abc");
}
