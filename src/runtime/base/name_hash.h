// The one hash of names that the program's lookups and the data compilers
// share: the hash arrays stored inside compiled blocks were made by it, so
// it must never change.
//
// Each byte, sign-extended, is shifted left by 8 x (its index mod 4) and
// XORed in: "abc" hashes to 0x636261, the empty text to 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/base/counted_string.h"

namespace runtime {

// The hash is linear over XOR: the byte shifts of the definition make it
// the XOR of the text's little-endian 32-bit words (the last one padded
// with zeros), and the sign extension of a negative byte at place p of its
// word adds the bytes above p. So the words are folded eight bytes at a
// time and the sign extension is added once at the end, from the parity of
// the negative bytes at each place, which bit 7 of each byte of the folded
// word holds.
namespace name_hash_detail {

inline uint64_t Load64(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

// The n bytes (0 to 7) at bytes, little-endian, zero above them.
inline uint64_t LoadShort(const char* bytes, int32_t n) {
    uint64_t word = 0;
    int32_t at = 0;
    if ((n & 4) != 0) {
        uint32_t part;
        std::memcpy(&part, bytes, 4);
        word = part;
        at = 4;
    }
    if ((n & 2) != 0) {
        uint16_t part;
        std::memcpy(&part, bytes + at, 2);
        word |= uint64_t{part} << (8 * at);
        at += 2;
    }
    if ((n & 1) != 0) word |= uint64_t{static_cast<uint8_t>(bytes[at])} << (8 * at);
    return word;
}

}  // namespace name_hash_detail

inline uint32_t NameHash(const char* bytes, int32_t length) {
    using name_hash_detail::Load64;
    uint64_t folded = 0;
    if (length >= 8) {
        uint64_t other = 0;
        int32_t i = 0;
        for (; length - i >= 16; i += 16) {
            folded ^= Load64(bytes + i);
            other ^= Load64(bytes + i + 8);
        }
        if (length - i >= 8) {
            folded ^= Load64(bytes + i);
            i += 8;
        }
        // The last 0 to 7 bytes: the eight bytes that end the text, with
        // those already folded shifted out (i is a multiple of 8, so each
        // byte keeps its place in a group of four).
        if (i < length) folded ^= Load64(bytes + length - 8) >> (8 * (8 - (length - i)));
        folded ^= other;
    } else if (length > 0) {
        folded = name_hash_detail::LoadShort(bytes, length);
    }
    const auto word = static_cast<uint32_t>(folded ^ (folded >> 32));
    // Bytes 0-2 odd in negatives become 0xFF, moved up one byte and spread
    // to every byte above by a prefix XOR; a negative byte 3 adds nothing.
    uint32_t signs = ((word >> 7) & 0x00010101u) * 0xFFu;
    signs <<= 8;
    signs ^= signs << 8;
    signs ^= signs << 16;
    return word ^ signs;
}
inline uint32_t NameHash(TextRef text) {
    return NameHash(text.data, text.length);
}
inline uint32_t NameHash(const String& text) {
    return NameHash(text.Data(), text.Length());
}

}  // namespace runtime
