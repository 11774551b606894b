/*
 * Turns the two stored rotation codes back into quaternions, by table lookup for the short code
 * and by rebuilding the missing component for the long one.
 */
#include "model/clip/rotation_code.h"

#include <cmath>

namespace model {

namespace {
constexpr float h = 0.70710677f;
}  // namespace

// Stored codes hold an index into this table, so its order is part of the data format.
const Quaternion kCanonicalRotations[kCanonicalRotationCount] = {
    {0, 0, 0, 1},           {1, 0, 0, 0},          {h, 0, 0, -h},
    {h, 0, 0, h},           {0, 1, 0, 0},          {0, 0, 1, 0},
    {0, h, h, 0},           {0, h, -h, 0},         {h, h, 0, 0},
    {0, 0, h, -h},          {0.5, 0.5, 0.5, -0.5}, {0.5, 0.5, -0.5, 0.5},
    {0, 0, h, h},           {h, -h, 0, 0},         {0.5, -0.5, -0.5, -0.5},
    {0.5, -0.5, 0.5, 0.5},  {0.5, 0.5, 0.5, 0.5},  {0.5, -0.5, 0.5, -0.5},
    {0, h, 0, h},           {h, 0, h, 0},          {0.5, 0.5, -0.5, -0.5},
    {0.5, -0.5, -0.5, 0.5}, {0, h, 0, -h},         {h, 0, -h, 0},
};

int UnpackQuaternion(const uint8_t* bytes, Quaternion& out) {
    if (RotationCodeBytes(bytes[0], bytes[1]) == kShortRotationBytes) {
        const int k = bytes[1] >> 2;
        // The shift can give up to 63, well past the last entry, 23.
        if (k >= kCanonicalRotationCount) return 0;
        out = kCanonicalRotations[k];
        return kShortRotationBytes;
    }
    const uint32_t word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                          uint32_t(bytes[3]) << 24;
    const int left = int(word >> 30);
    float c[4];
    double sum = 0;
    for (int i = 0, field = 0; i < 4; ++i) {
        if (i == left) continue;
        // field advances only for stored components: with y left out, fields 0, 1 and 2 fill x, z
        // and w.
        const int q = int(word >> (10 * field++)) & kRotationFieldMax;
        // Field 512 gives 0, 1023 gives about 0.7071 and 1 gives about -0.7071.
        c[i] = float((q - kRotationFieldCentre) * kRotationFieldRange / kRotationFieldSteps);
        sum += double(c[i]) * c[i];
    }
    // Quantised fields can sum past 1; the left-out component is then 0,
    // not the root of a negative number.
    c[left] = sum < 1.0 ? float(std::sqrt(1.0 - sum)) : 0.0f;
    out = {c[0], c[1], c[2], c[3]};
    return kLongRotationBytes;
}

}  // namespace model
