#include "runtime/base/text_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_reference.h"

using namespace runtime;

namespace {

std::string Bytes(const String& s) {
    return std::string(s.Data() ? s.Data() : "", s.Length());
}
std::u16string Units(const WString& s) {
    return std::u16string(s.Data() ? s.Data() : u"", s.Length());
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::u16string UnitsFromHex(const std::string& hex) {
    const std::string bytes = FromHex(hex);
    std::u16string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                            static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    return out;
}

// Random texts over every UTF-8 length class, astral code points included,
// encoded by Python's codecs: one line per text, UTF-8 hex and UTF-16LE hex.
constexpr const char* kUtfScript = R"PY(
import codecs, random
r = random.Random(7)
ranges = [(0x01, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
for n in range(400):
    cps = []
    for i in range(r.randint(1, 12)):
        lo, hi = ranges[r.randrange(len(ranges))]
        cps.append(r.randint(lo, hi))
    s = ''.join(map(chr, cps))
    print(codecs.encode(s, 'utf-8').hex(), codecs.encode(s, 'utf-16-le').hex())
for s in ['\U0001F600', '\U00010000', '\U0010FFFF', '\uFFFF', '\u0800', '\u07FF', '\x7F']:
    print(codecs.encode(s, 'utf-8').hex(), codecs.encode(s, 'utf-16-le').hex())
)PY";

TEST(TextConvertTest, Utf8AndUtf16AgreeWithPythonCodecs) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    bool ok = false;
    const std::string output = RunPython(kUtfScript, {}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    std::string utf8Hex, utf16Hex;
    int count = 0;
    while (lines >> utf8Hex >> utf16Hex) {
        const std::string utf8 = FromHex(utf8Hex);
        const std::u16string utf16 = UnitsFromHex(utf16Hex);
        const WString wide = Utf8ToWide(TextRef(utf8.data(), static_cast<int32_t>(utf8.size())));
        EXPECT_EQ(Units(wide), utf16) << utf8Hex;
        const String narrow =
            WideToUtf8(WTextRef(utf16.data(), static_cast<int32_t>(utf16.size())));
        EXPECT_EQ(Bytes(narrow), utf8) << utf16Hex;
        ++count;
    }
    EXPECT_EQ(count, 407);
}

TEST(TextConvertTest, SmileyRoundTrip) {
    const WString wide = Utf8ToWide("\xF0\x9F\x98\x80");
    EXPECT_EQ(Units(wide), std::u16string({0xD83D, 0xDE00}));
    EXPECT_EQ(Bytes(WideToUtf8(wide)), "\xF0\x9F\x98\x80");
}

TEST(TextConvertTest, MalformedInputDecodesWithoutReadingPastTheEnd) {
    struct Case {
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"\xFF", u"\u00FF"},  // starts no sequence: the byte itself
        {"\x82", u"\u0082"},  // a stray continuation byte
        {"\xC3"
         "A",
         u"\u00C1"},                      // continuation bits taken unchecked
        {"a\xE2\x82", u"a\u00E2\u0082"},  // cut off at the end
        {"\xF0\x9F\x98", u"\u00F0\u009F\u0098"},
        // Past U+10FFFF, where no surrogate pair reaches: the bytes themselves.
        {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
        {"\xF7\xBF\xBF\xBF"
         "a",
         u"\u00F7\u00BF\u00BF\u00BFa"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Units(Utf8ToWide(TextRef(c.bytes.data(), static_cast<int32_t>(c.bytes.size())))),
                  c.units);
    }
    EXPECT_EQ(Utf8SequenceLength(0x7F), 1);
    EXPECT_EQ(Utf8SequenceLength(0xC2), 2);
    EXPECT_EQ(Utf8SequenceLength(0xEF), 3);
    EXPECT_EQ(Utf8SequenceLength(0xF4), 4);
    EXPECT_EQ(Utf8SequenceLength(0x80), 0);
    EXPECT_EQ(Utf8SequenceLength(0xF8), 0);
}

TEST(TextConvertTest, UnpairedSurrogates) {
    struct Case {
        std::u16string units;
        std::string bytes;
    };
    const Case cases[] = {
        {{u'a', 0xDC05, u'b'},
         std::string("a\x05"
                     "b",
                     3)},  // a lone low one gives its offset
        {{0xDC80}, "\xC2\x80"},
        {{0xD83D, u'A'}, "A"},  // a high one without a low one is dropped
        {{u'A', 0xD83D}, "A"},
        {{0xD800, 0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bytes(WideToUtf8(WTextRef(c.units.data(), static_cast<int32_t>(c.units.size())))),
                  c.bytes);
    }
    EXPECT_EQ(WideToUtf8(WTextRef(u"\xD800", 1)).Data(), nullptr);
}

TEST(TextConvertTest, WidenSignExtendsAndNarrowKeepsTheLowByte) {
    char16_t wide[3];
    WidenBytes(wide, "a\xE9\x80", 3);
    EXPECT_EQ(wide[0], 0x0061);
    EXPECT_EQ(wide[1], 0xFFE9);
    EXPECT_EQ(wide[2], 0xFF80);
    char narrow[3];
    const char16_t units[3] = {0x1234, 0xFFE9, 0x00E9};
    NarrowUnits(narrow, units, 3);
    EXPECT_EQ(std::string(narrow, 3), "\x34\xE9\xE9");
}

// Code pages against Python's codecs of the same names.
constexpr const char* kCodePageScript = R"PY(
import codecs
for page, text in [(1252, 'caf\u00e9 \u20ac \u0153'), (1251, '\u041f\u0440\u0438\u0432\u0435\u0442'),
                   (1250, '\u0141\u00f3d\u017a'), (28591, 'na\u00efve'),
                   (1255, '\u05e9\u05dc\u05d5\u05dd'), (1258, 'Vi\u00eat Nam')]:
    print(page, codecs.encode(text, 'utf-16-le').hex(), codecs.encode(text, 'cp%d' % page if page < 20000 else 'latin-1').hex())
)PY";

TEST(TextConvertTest, CodePagesAgreeWithPythonCodecs) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    bool ok = false;
    const std::string output = RunPython(kCodePageScript, {}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    uint32_t page;
    std::string unitsHex, bytesHex;
    int count = 0;
    while (lines >> page >> unitsHex >> bytesHex) {
        const std::u16string units = UnitsFromHex(unitsHex);
        const std::string bytes = FromHex(bytesHex);
        const WTextRef wide(units.data(), static_cast<int32_t>(units.size()));
        EXPECT_EQ(Bytes(WideToCodePage(wide, page)), bytes) << page;
        EXPECT_EQ(
            Units(CodePageToWide(TextRef(bytes.data(), static_cast<int32_t>(bytes.size())), page)),
            units)
            << page;
        ++count;
    }
    EXPECT_EQ(count, 6);
}

TEST(TextConvertTest, CodePageResultsKeepTheInputLength) {
    // A character the code page lacks becomes '?'.
    EXPECT_EQ(Bytes(WideToCodePage(u"a\u4E00", 1252)), "a?");
    // UTF-8 needs more bytes than there are units: what does not fit stays zero.
    EXPECT_EQ(Bytes(WideToCodePage(u"\u00E9\u00E9", 65001)), std::string("\xC3\xA9", 2));
    EXPECT_EQ(Bytes(WideToCodePage(u"a\u00E9", 65001)), std::string("a\0", 2));
    // Multi-byte input gives fewer units than bytes; the rest are zeros.
    EXPECT_EQ(Units(CodePageToWide("\xC3\xA9", 65001)), std::u16string(u"\u00E9\0", 2));
    // A byte the code page leaves undefined becomes U+FFFD in its own place,
    // also after a letter that Vietnamese holds back for a combining mark.
    EXPECT_EQ(Units(CodePageToWide("a\x81z", 1258)), u"a\uFFFDz");
    // An unknown code page converts nothing.
    EXPECT_EQ(Bytes(WideToCodePage(u"ab", 4)), std::string("\0\0", 2));
}

}  // namespace
