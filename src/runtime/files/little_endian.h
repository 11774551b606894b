// Little-endian integers at any byte position of a buffer: the fields of
// stored records that are read and written in place rather than mapped as
// structs (zip headers, image file headers, package entries). Byte by byte,
// so neither the alignment nor the host's byte order matters; compilers
// turn each into a single load or store.
#pragma once

#include <cstdint>

namespace runtime {

inline uint16_t GetU16LE(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t GetU32LE(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The low 16 bits of v; returns the byte after the field, so that a record
// is written field after field.
inline uint8_t* PutU16LE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}

inline uint8_t* PutU32LE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    return p + 4;
}

}  // namespace runtime
