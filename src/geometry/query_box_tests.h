// Box tests of the geometry tree queries. Boxes and limits are floats,
// query points and directions doubles; every test answers whether the box
// can still hold something within the limit and gives its sort key.
#pragma once

#include <cstdint>
#include <cstring>

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace geometry {

// The separation factors of two corners in one axis-pair projection:
// (a0 d1 - b1 d0)(a1 d1 - b0 d0), each factor rounded, compared > 0.
inline bool SameStrictSide(float f0, float f1) {
    return f0 * f1 > 0.0f;
}

// Ray against a box given relative to the ray origin. Swaps each axis's
// ends where the direction is negative (near and far corners), rejects the
// box when the line misses it in an axis-pair projection, then clips
// [t_near, t_far] to [.., tMax]. tEntry is negative when the origin lies
// inside the box.
inline bool RayBoxTest(const float boxMin[3], const float boxMax[3], const Vector3d& d, float tMax,
                       float& tEntry) {
    const double dir[3] = {d.x, d.y, d.z};
    float n[3], f[3];
    for (int i = 0; i < 3; ++i) {
        const bool negative = dir[i] < 0.0;
        n[i] = negative ? boxMax[i] : boxMin[i];
        f[i] = negative ? boxMin[i] : boxMax[i];
    }
    if (SameStrictSide(RoundToFloat(n[2] * d.y - f[1] * d.z),
                       RoundToFloat(f[2] * d.y - n[1] * d.z)) ||
        SameStrictSide(RoundToFloat(f[0] * d.z - n[2] * d.x),
                       RoundToFloat(n[0] * d.z - f[2] * d.x)) ||
        SameStrictSide(RoundToFloat(n[1] * d.x - f[0] * d.y),
                       RoundToFloat(f[1] * d.x - n[0] * d.y))) {
        return false;
    }
    float tNear = -1e30f;
    float tFar = tMax;
    for (int i = 0; i < 3; ++i) {
        if (dir[i] == 0.0) continue;
        const float a = RoundToFloat(n[i] / dir[i]);
        const float b = RoundToFloat(f[i] / dir[i]);
        if (a > tNear) tNear = a;
        if (b < tFar) tFar = b;
    }
    if (tMax < tNear || tFar < 0.0f) return false;
    tEntry = tNear;
    return true;
}

// Non-negative floats order like their bit patterns.
inline bool FloatAbove(float a, float b) {
    uint32_t ua, ub;
    memcpy(&ua, &a, 4);
    memcpy(&ub, &b, 4);
    return ua > ub;
}

// Squared distance from a point to a box, failing as soon as the running
// sum exceeds the limit.
inline bool PointBoxDistance(const float boxMin[3], const float boxMax[3], const double p[3],
                             float limit, float& distance) {
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        if (p[i] < boxMin[i]) {
            const float d = RoundToFloat(boxMin[i] - p[i]);
            sum += d * d;
        } else if (p[i] > boxMax[i]) {
            const float d = RoundToFloat(p[i] - boxMax[i]);
            sum += d * d;
        } else {
            continue;
        }
        if (FloatAbove(sum, limit)) return false;
    }
    distance = sum;
    return true;
}

// The squared distances of a cell's two halves from a point, from the
// cell's own distance k: only the split axis's term changes.
inline void SplitDistances(float lo, float hi, double p, float split, float k, float& low,
                           float& high) {
    const float toSplit = RoundToFloat(split - p);
    if (p < lo) {
        const float toLo = RoundToFloat(lo - p);
        low = k;
        high = k - toLo * toLo + toSplit * toSplit;
    } else if (p > hi) {
        const float toHi = RoundToFloat(hi - p);
        high = k;
        low = k - toHi * toHi + toSplit * toSplit;
    } else if (p < split) {
        low = k;
        high = k + toSplit * toSplit;
    } else if (p > split) {
        high = k;
        low = k + toSplit * toSplit;
    } else {
        low = high = k;
    }
}

// A lower bound of the squared distance between segment A-B and a box:
// boxes behind A or beyond B fail; otherwise the smallest distance from
// the segment's line to the box edges of each axis-pair projection in which
// the line misses the box, or 0 when no projection separates them.
bool SegmentBoxDistance(const float boxMin[3], const float boxMax[3], const Vector3d& a,
                        const Vector3d& b, float limit, float& distance);

}  // namespace geometry
