/*
 * Turns a quaternion into the bytes that stand for a rotation. PackRotation tries the table of
 * canonical rotations first and otherwise drops the largest component and stores the other three
 * as 10-bit fields. Both forms obey one layout rule: the first ten bits are zero only in the short
 * code, so RotationCodeSize can tell them apart from the first two bytes.
 */
#include "model/curve_packer/rotation_packing.h"

#include <algorithm>
#include <cmath>

#include "model/clip/rotation_code.h"

namespace model {

namespace {

constexpr double kCanonicalSteps = 32768.0;

// Zero lands on step 32768; the added half makes truncation round a positive result to the nearest
// step.
int32_t CanonicalStep(float c) {
    return int32_t(std::trunc(c * kCanonicalSteps / kRotationFieldRange + kCanonicalSteps + 0.5));
}

}  // namespace

void PackQuaternion(const Quaternion& q, uint8_t out[4]) {
    const float c[4] = {q.x, q.y, q.z, q.w};
    const int first = std::fabs(c[1]) > std::fabs(c[0]) ? 1 : 0;
    const int second = std::fabs(c[3]) > std::fabs(c[2]) ? 3 : 2;
    const int left = std::fabs(c[second]) > std::fabs(c[first]) ? second : first;
    // q and -q are the same rotation, so flipping all signs to make the dropped component positive
    // means its sign need not be stored.
    const double sign = c[left] < 0.0f ? -1.0 : 1.0;
    uint32_t word = uint32_t(left) << 30;
    for (int i = 0, field = 0; i < 4; ++i) {
        if (i == left) continue;
        const double scaled =
            sign * c[i] * kRotationFieldSteps / kRotationFieldRange + kRotationFieldCentre + 0.5;
        const int32_t value =
            int32_t(std::clamp(std::trunc(scaled), 1.0, double(kRotationFieldMax)));
        word |= uint32_t(value) << (10 * field++);
    }
    out[0] = uint8_t(word);
    out[1] = uint8_t(word >> 8);
    out[2] = uint8_t(word >> 16);
    out[3] = uint8_t(word >> 24);
}

bool FindCanonicalRotation(const Quaternion& q, uint8_t out[2]) {
    const int32_t steps[4] = {CanonicalStep(q.x), CanonicalStep(q.y), CanonicalStep(q.z),
                              CanonicalStep(q.w)};
    for (int i = 0; i < kCanonicalComparisons; ++i) {
        const Quaternion& entry = kCanonicalRotations[i % kCanonicalRotationCount];
        const float sign = i < kCanonicalRotationCount ? 1.0f : -1.0f;
        if (steps[0] == CanonicalStep(sign * entry.x) &&
            steps[1] == CanonicalStep(sign * entry.y) &&
            steps[2] == CanonicalStep(sign * entry.z) &&
            steps[3] == CanonicalStep(sign * entry.w)) {
            out[0] = 0;
            // Multiplying by four keeps the low two bits clear, which completes the ten zero bits.
            // Comparison 30 is entry 6 negated and writes 24, just as entry 6 does.
            out[1] = uint8_t((i % kCanonicalRotationCount) * 4);
            return true;
        }
    }
    return false;
}

int PackRotation(const Quaternion& q, uint8_t out[4]) {
    if (FindCanonicalRotation(q, out)) return kShortRotationBytes;
    PackQuaternion(q, out);
    return kLongRotationBytes;
}

int RotationCodeSize(const uint8_t* bytes) {
    return RotationCodeBytes(bytes[0], bytes[1]);
}

}  // namespace model
