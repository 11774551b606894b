/*
 * Checks hex encoding into buffers and strings, and the lenient parsers, which count a character
 * that is no digit as 0 or stop at it.
 */
#include "runtime/base/hex_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace runtime;

namespace {

TEST(HexTextTest, EncodeAndDecode) {
    char digits[4];
    const uint8_t bytes[2] = {0x1A, 0xF0};
    // Each byte becomes two digits with no terminator, so four chars hold two bytes exactly.
    HexEncodeInto(digits, bytes, 2, true);
    EXPECT_EQ(std::string(digits, 4), "1AF0");
    HexEncodeInto(digits, bytes, 2, false);
    EXPECT_EQ(std::string(digits, 4), "1af0");

    uint8_t decoded[3];
    HexDecodeInto(decoded, "1aF0zz", 3);  // characters that are no digits count as 0
    EXPECT_EQ(decoded[0], 0x1A);
    EXPECT_EQ(decoded[1], 0xF0);
    EXPECT_EQ(decoded[2], 0x00);

    const String hex = String::HexOf(bytes, 2);
    EXPECT_EQ(std::string(hex.Data(), hex.Length()), "1AF0");
    String s("id=", 3);
    s.AppendHex(bytes, 1);
    EXPECT_EQ(std::string(s.Data(), s.Length()), "id=1A");
}

TEST(HexTextTest, ParseHex) {
    EXPECT_EQ(ParseHex64("1A"), 26u);
    EXPECT_EQ(ParseHex64("ffffffffffffffff"), UINT64_MAX);
    EXPECT_EQ(ParseHex64("123456789abcdef01"), 0x23456789ABCDEF01u);  // last 16 digits
    EXPECT_EQ(ParseHex64("1G"), 0x10u);                               // G counts as 0
    EXPECT_EQ(ParseHex64(""), 0u);

    TextRef read;
    // Parsing stops at Z: 7 * 16 + 15 = 0x7F from two characters. For xyz the length of 0 tells a
    // missing number from a real zero.
    EXPECT_EQ(ParseHexPrefix("7fZ9", &read), 0x7Fu);
    EXPECT_EQ(read.length, 2);
    EXPECT_EQ(ParseHexPrefix("xyz", &read), 0u);
    EXPECT_EQ(read.length, 0);

    int flagged = 0;
    // Ten digits and six letters in two cases make 22.
    for (int c = 0; c < 256; ++c) flagged += IsHexDigit(static_cast<char>(c));
    EXPECT_EQ(flagged, 22);
}

}  // namespace
