/*
 * Turns one 8-byte block into 16 pixels. DecodeBlock reads two base colours from high, in one of
 * two packings, then picks one of four brightness offsets for each pixel by two bits of low, adds
 * it to all three channels and clamps.
 */
#include "render/etc1_block.h"

#include <cstddef>

namespace render {

namespace {

constexpr int32_t kModifiers[8][2] = {{2, 8},   {5, 17},  {9, 29},   {13, 42},
                                      {18, 60}, {24, 80}, {33, 106}, {47, 183}};

uint8_t Clamp255(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Repeats the top three bits below the five, so 0 stays 0, 16 becomes 132 and 31 becomes 255.
int32_t Widen5(uint32_t v) {
    return static_cast<int32_t>((v << 3) | (v >> 2));
}

// A 3-bit two's-complement delta.
int32_t Delta3(uint32_t v) {
    // Bits above the third are masked off, so callers can pass a shifted word: 3 gives 3, 4 gives
    // -4 and 7 gives -1.
    return static_cast<int32_t>(v & 3) - static_cast<int32_t>(v & 4);
}

}  // namespace

int32_t Etc1::DecodeBlock(uint32_t high, uint32_t low, uint8_t* rgb, int32_t rowPixels, int32_t x,
                          int32_t y) {
    int32_t base[2][3];
    if ((high & 2) != 0) {
        const uint32_t r = high >> 27, g = (high >> 19) & 31, b = (high >> 11) & 31;
        base[0][0] = Widen5(r);
        base[0][1] = Widen5(g);
        base[0][2] = Widen5(b);
        // The second colour stays within five bits in valid data; wrapping
        // keeps any bit pattern decodable.
        base[1][0] =
            Widen5(static_cast<uint32_t>(static_cast<int32_t>(r) + Delta3(high >> 24)) & 31);
        base[1][1] =
            Widen5(static_cast<uint32_t>(static_cast<int32_t>(g) + Delta3(high >> 16)) & 31);
        base[1][2] =
            Widen5(static_cast<uint32_t>(static_cast<int32_t>(b) + Delta3(high >> 8)) & 31);
    } else {
        for (int c = 0; c < 3; ++c) {
            const int shift = 28 - 8 * c;
            // Times 17 repeats the four bits: 10 (0xA) becomes 170 (0xAA).
            base[0][c] = static_cast<int32_t>((high >> shift) & 15) * 17;
            base[1][c] = static_cast<int32_t>((high >> (shift - 4)) & 15) * 17;
        }
    }
    const int32_t* tables[2] = {kModifiers[(high >> 5) & 7], kModifiers[(high >> 2) & 7]};
    const bool flip = (high & 1) != 0;
    for (int32_t col = 0; col < 4; ++col) {
        for (int32_t row = 0; row < 4; ++row) {
            const int32_t n = 4 * col + row;
            // Pixels are numbered down the columns: column 1, row 2 is number 6, with its sign in
            // bit 22 and its choice of magnitude in bit 6.
            const uint32_t index = ((low >> (16 + n)) & 1) << 1 | ((low >> n) & 1);
            const int sub = flip ? (row >= 2) : (col >= 2);
            const int32_t magnitude = tables[sub][index & 1];
            const int32_t modifier = (index & 2) != 0 ? -magnitude : magnitude;
            uint8_t* p = rgb + (static_cast<ptrdiff_t>(y + row) * rowPixels + x + col) * 3;
            p[0] = Clamp255(base[sub][0] + modifier);
            p[1] = Clamp255(base[sub][1] + modifier);
            p[2] = Clamp255(base[sub][2] + modifier);
        }
    }
    return x + 4;
}

}  // namespace render
