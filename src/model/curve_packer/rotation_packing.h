// The writers of the two rotation codes (model/clip/rotation_code.h).
#pragma once

#include <cstdint>

#include "geometry/vector4f.h"
#include "model/model_namespace.h"

namespace model {

// The canonical rotations compared by FindCanonicalRotation: the 24 of the
// table, then their negations.
constexpr int kCanonicalComparisons = 48;

// The 4-byte code. The largest component is found pairwise (x against y,
// z against w, then the winners; a later one wins only when strictly
// larger); each other component becomes trunc(c x 511 / sqrt(1/2) + 512.5),
// kept within 1..1023 so that a quaternion that is not quite unit length
// cannot reach the index bits or read as the 2-byte code.
void PackQuaternion(const Quaternion& q, uint8_t out[4]);
// The 2-byte code of the canonical rotation q equals (compared in 16-bit
// steps of sqrt(1/2) / 32768), either sign; false when none.
bool FindCanonicalRotation(const Quaternion& q, uint8_t out[2]);
// The 2-byte code when there is one, else the 4-byte code; returns its size.
int PackRotation(const Quaternion& q, uint8_t out[4]);
// The size of the code at bytes: 2 when its first ten bits are 0, else 4.
int RotationCodeSize(const uint8_t* bytes);

}  // namespace model
