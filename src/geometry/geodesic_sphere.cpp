/*
 * Builds a set of directions in one array by writing points in a fixed order: vertices, then edges
 * group by group, then rows across the faces. Each later stage reads points that an earlier one
 * stored, so the stages cannot be swapped: edge arcs run between vertices, and face rows run
 * between matching points of two edges. AppendArcPoints writes them all at one shared cursor.
 */
#include "geometry/geodesic_sphere.h"

#include <cmath>
#include <numbers>

#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

constexpr int kIcosahedronVertices = 12;
constexpr int kRingVertices = 5;
constexpr int kEdgeGroups = 6;
// 10 n^2 + 2 must fit the array's count.
constexpr int kMaxSubdivision = 14654;

constexpr double kPi = std::numbers::pi;

// Sines, cosines and the like of a float argument, rounded to float.
float SinF(double v) {
    return RoundToFloat(std::sin(v));
}
float CosF(double v) {
    return RoundToFloat(std::cos(v));
}

// The icosahedron's 30 edges in six groups of five, each from its first to
// its second vertex.
struct Edge {
    int from, to;
};

// The remainders close the rings: in group 1, e = 4 gives the edge 5 to 1. Group 3 joins an upper
// vertex to its other lower neighbour, so e = 0 gives 1 to 10, beside group 2's 1 to 6.
Edge EdgeOf(int group, int e) {
    const int k = e + 1;
    switch (group) {
        case 0:
            return {0, k};
        case 1:
            return {k, k % kRingVertices + 1};
        case 2:
            return {k, k + kRingVertices};
        case 3:
            return {k, (k + 3) % kRingVertices + 6};
        case 4:
            return {e + 6, (e + 1) % kRingVertices + 6};
        default:
            return {11, k + kRingVertices};
    }
}

}  // namespace

void AppendArcPoints(Vector3fArray& points, int a, int b, int& cursor, int count) {
    if (count < 2) return;
    if (a < 0 || a >= points.count || b < 0 || b >= points.count || cursor < 0 ||
        cursor > points.count - (count - 1)) {
        LogLine(kLogError, "AppendArcPoints: arc does not fit the point list");
        return;
    }
    const Vector3f pa = points[a];
    const Vector3f pb = points[b];
    // All arithmetic in floats: every product, sum, quotient and sine rounded.
    const float l = pa.x * pa.x + pa.y * pa.y + pa.z * pa.z;
    if (l == 0.0f) {
        for (int i = 1; i < count; ++i) points[cursor++] = pa;
        return;
    }
    float u = (pa.x * pb.x + pa.y * pb.y + pa.z * pb.z) / l;
    // Rounding can push the cosine just past 1, where acos would return NaN.
    if (u < -1.0f) u = -1.0f;
    if (u > 1.0f) u = 1.0f;
    const float theta = RoundToFloat(std::acos(double(u)));
    const float k = 1.0f / SinF(theta);
    for (int i = 1; i < count; ++i) {
        // The two sines weight the end points by angle, which keeps the steps equal. For a right
        // angle and count = 2, both are 0.7071 and k is 1, giving the middle of the arc.
        const float sa = SinF(RoundToFloat(double(theta) * (count - i) / count));
        const float sb = SinF(RoundToFloat(double(theta) * i / count));
        points[cursor++] = {k * (pa.x * sa + pb.x * sb), k * (pa.y * sa + pb.y * sb),
                            k * (pa.z * sa + pb.z * sb)};
    }
}

int BuildGeodesicSphere(Vector3fArray& points, int n) {
    // This check must come before 10 * n * n is computed: n = 14654 gives 2147397162 points, while
    // 14655 would overflow int.
    if (n < 1 || n > kMaxSubdivision) {
        LogLine(kLogError, "BuildGeodesicSphere: subdivision out of range, no directions built");
        points.SetCount(0);
        return 0;
    }
    if (!points.SetCount(10 * n * n + 2)) {
        LogLine(kLogError, "BuildGeodesicSphere: out of memory");
        points.SetCount(0);
        return 0;
    }

    // With h = 0.4472 and r = 0.8944, r^2 + h^2 = 0.8 + 0.2 = 1, so the ring vertices have unit
    // length too.
    const float h = RoundToFloat(std::sqrt(0.2));
    const float r = 2.0f * h;
    points[0] = {0.0f, 0.0f, 1.0f};
    for (int j = 0; j < kRingVertices; ++j) {
        const double upper = RoundToFloat(j * 2 * kPi / 5);
        const double lower = RoundToFloat((2 * j + 1) * kPi / 5);
        points[1 + j] = {r * CosF(upper), r * SinF(upper), h};
        points[6 + j] = {r * CosF(lower), r * SinF(lower), -h};
    }
    points[11] = {0.0f, 0.0f, -1.0f};

    int cursor = kIcosahedronVertices;
    for (int g = 0; g < kEdgeGroups; ++g) {
        for (int e = 0; e < kRingVertices; ++e) {
            const Edge edge = EdgeOf(g, e);
            AppendArcPoints(points, edge.from, edge.to, cursor, n);
        }
    }

    // Point t (0 nearest the first vertex) of edge e of group g.
    const int m = n - 1;
    // Relies on the edge loop above having written m points per edge in group order: for n = 4,
    // P(2, 1, 0) is 12 + 11 x 3 = 45.
    auto P = [m](int g, int e, int t) { return kIcosahedronVertices + (5 * g + e) * m + t; };
    for (int e = 0; e < kRingVertices; ++e) {  // faces around vertex 0
        for (int t = 1; t <= m - 1; ++t) {
            AppendArcPoints(points, P(0, e, t), P(0, (e + 1) % 5, t), cursor, t + 1);
        }
    }
    for (int e = 0; e < kRingVertices; ++e) {  // faces below the upper ring
        for (int t = 1; t <= m - 1; ++t) {
            AppendArcPoints(points, P(3, e, t), P(2, e, t), cursor, t + 1);
        }
    }
    for (int e = 0; e < kRingVertices; ++e) {  // faces above the lower ring
        // These two edges meet at their second vertex, so rows are counted from that end: point m
        // - u lies u steps away from it, and its row has u - 1 inner points.
        for (int u = 2; u <= m; ++u) {
            AppendArcPoints(points, P(3, (e + 1) % 5, m - u), P(2, e, m - u), cursor, u);
        }
    }
    for (int e = 0; e < kRingVertices; ++e) {  // faces around vertex 11
        for (int t = 1; t <= m - 1; ++t) {
            AppendArcPoints(points, P(5, (e + 1) % 5, t), P(5, e, t), cursor, t + 1);
        }
    }
    return points.count;
}

}  // namespace geometry
