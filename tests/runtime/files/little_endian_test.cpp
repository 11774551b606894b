#include "runtime/files/little_endian.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace runtime;

namespace {

// Byte strings as Python's struct.pack("<H") and struct.pack("<I") give them.
struct Case16 {
    uint16_t value;
    uint8_t bytes[2];
};
constexpr Case16 kCases16[] = {
    {0x0000, {0x00, 0x00}}, {0x1234, {0x34, 0x12}}, {0x00FF, {0xFF, 0x00}},
    {0xFF00, {0x00, 0xFF}}, {0x8001, {0x01, 0x80}}, {0xFFFF, {0xFF, 0xFF}},
};

struct Case32 {
    uint32_t value;
    uint8_t bytes[4];
};
constexpr Case32 kCases32[] = {
    {0x00000000u, {0x00, 0x00, 0x00, 0x00}}, {0x04034B50u, {0x50, 0x4B, 0x03, 0x04}},
    {0x000000FFu, {0xFF, 0x00, 0x00, 0x00}}, {0xFF000000u, {0x00, 0x00, 0x00, 0xFF}},
    {0x80000001u, {0x01, 0x00, 0x00, 0x80}}, {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
};

}  // namespace

// Fields of stored records lie at any byte: every case is read and written
// at an odd offset, with the neighbouring bytes left as they were.
TEST(LittleEndian, ReadsAndWritesSixteenBitFieldsAtAnyOffset) {
    for (const Case16& c : kCases16) {
        uint8_t buffer[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        std::memcpy(buffer + 1, c.bytes, 2);
        EXPECT_EQ(GetU16LE(buffer + 1), c.value);

        uint8_t written[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(PutU16LE(written + 1, c.value), written + 3);
        EXPECT_EQ(std::memcmp(written, buffer, sizeof buffer), 0) << std::hex << c.value;
    }
}

TEST(LittleEndian, ReadsAndWritesThirtyTwoBitFieldsAtAnyOffset) {
    for (const Case32& c : kCases32) {
        uint8_t buffer[7] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        std::memcpy(buffer + 1, c.bytes, 4);
        EXPECT_EQ(GetU32LE(buffer + 1), c.value);

        uint8_t written[7] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(PutU32LE(written + 1, c.value), written + 5);
        EXPECT_EQ(std::memcmp(written, buffer, sizeof buffer), 0) << std::hex << c.value;
    }
}

// A 16-bit field keeps the low half of a wider value, as record writers
// that pass 32-bit counts rely on.
TEST(LittleEndian, SixteenBitWritesKeepTheLowHalf) {
    uint8_t written[2] = {};
    PutU16LE(written, 0x12345678u);
    EXPECT_EQ(GetU16LE(written), 0x5678);
}
