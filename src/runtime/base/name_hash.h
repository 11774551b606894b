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

// Four bytes at a time: the little-endian word of a group is the XOR of its
// bytes shifted into place; a negative byte's sign extension then fills
// every byte above its own, which the prefix XOR of the sign bits supplies.
inline uint32_t NameHash(const char* bytes, int32_t length) {
    uint32_t hash = 0;
    int32_t i = 0;
    for (; length - i >= 4; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        uint32_t signs = ((word >> 7) & 0x00010101u) * 0xFFu;  // bytes 0-2 negative
        signs <<= 8;
        signs ^= signs << 8;
        signs ^= signs << 16;
        hash ^= word ^ signs;
    }
    for (; i < length; ++i) {
        const auto widened =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
        hash ^= widened << (8 * (i & 3));
    }
    return hash;
}
inline uint32_t NameHash(TextRef text) {
    return NameHash(text.data, text.length);
}
inline uint32_t NameHash(const String& text) {
    return NameHash(text.Data(), text.Length());
}

}  // namespace runtime
