// The two byte codes of a stored rotation (x, y, z, w):
//  - 4 bytes, "smallest three": a little-endian word with three 10-bit
//    fields in bits 0-9, 10-19, 20-29 and, in bits 30-31, the index of the
//    component left out (the largest in magnitude, made positive by
//    negating the whole quaternion). The fields hold the other three in
//    index order as (c x 511 / sqrt(1/2)) + 512, so none is ever 0.
//  - 2 bytes, {0, k x 4}: entry k of the 24 canonical rotations. Its low ten
//    bits are 0, which tells it from the 4-byte code.
#pragma once

#include <cstdint>

#include "geometry/vector4f.h"
#include "model/model_namespace.h"

namespace model {

constexpr int kCanonicalRotationCount = 24;
// The largest component left out leaves the others within +-sqrt(1/2).
constexpr double kRotationFieldRange = 0.707106781186548;
constexpr int kRotationFieldMax = 1023;
constexpr int kRotationFieldCentre = 512;
constexpr int kRotationFieldSteps = 511;
constexpr int kShortRotationBytes = 2;
constexpr int kLongRotationBytes = 4;

// The 24 rotations of the cube (entry 0 the identity).
extern const Quaternion kCanonicalRotations[kCanonicalRotationCount];

// Decodes the code at bytes (at least 2 bytes there; 4 unless the first
// field is 0) into out. Returns the bytes used (2 or 4), or 0 for a 2-byte
// code whose entry is not in the table (out untouched).
int UnpackQuaternion(const uint8_t* bytes, Quaternion& out);
// The size of the code that starts with these two bytes.
inline int RotationCodeBytes(uint8_t first, uint8_t second) {
    return (first | (second & 3)) == 0 ? kShortRotationBytes : kLongRotationBytes;
}

}  // namespace model
