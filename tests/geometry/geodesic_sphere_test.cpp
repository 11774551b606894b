/*
 * Checks the points of a subdivided icosahedron projected onto the unit sphere: their number,
 * length, order and spacing. The order is a contract in three blocks, with the 12 icosahedron
 * vertices first, then the points inside the 30 edges, then those inside the 20 faces. Expected
 * positions come from a separate interpolation in doubles, and SciPy's convex hull judges the
 * shape as a whole. Other tests cover refused subdivisions, refilled arrays and `AppendArcPoints`,
 * which writes at a cursor into an array that must already be large enough.
 */
#include "geometry/geodesic_sphere.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_recorder.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

using test_support::LogRecorder;

// Spherical interpolation in doubles, the reference for arc points.
Vector3d Slerp(const Vector3f& a, const Vector3f& b, double f) {
    const double dot = double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
    // Rounding can push the dot product of two unit vectors just past 1, where `acos` gives NaN.
    const double theta = std::acos(std::clamp(dot, -1.0, 1.0));
    // Both weights divide by sin(theta), so the two points must be neither equal nor opposite.
    const double wa = std::sin((1 - f) * theta) / std::sin(theta);
    const double wb = std::sin(f * theta) / std::sin(theta);
    return {wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z};
}

void ExpectNear(const Vector3f& p, const Vector3d& q, double tolerance) {
    EXPECT_NEAR(p.x, q.x, tolerance);
    EXPECT_NEAR(p.y, q.y, tolerance);
    EXPECT_NEAR(p.z, q.z, tolerance);
}

TEST(GeodesicSphereTest, CountsAndUnitLength) {
    for (int n = 1; n <= 6; ++n) {
        Vector3fArray points;
        // The total is 12 vertices, 30(n - 1) edge points and 10(n - 1)(n - 2) face points. For n
        // = 3 that is 12 + 60 + 20 = 92.
        EXPECT_EQ(BuildGeodesicSphere(points, n), 10 * n * n + 2);
        ASSERT_EQ(points.count, 10 * n * n + 2);
        for (int i = 0; i < points.count; ++i) {
            EXPECT_NEAR(std::sqrt(double(points[i].LengthSquared())), 1.0, 1e-6) << i;
        }
    }
}

TEST(GeodesicSphereTest, IcosahedronComesFirst) {
    Vector3fArray points;
    BuildGeodesicSphere(points, 3);
    ASSERT_EQ(points.count, 92);
    // Each ring lies at height h or -h with radius r = 2h, which puts it on the unit sphere: h² +
    // r² = 0.2 + 0.8 = 1.
    const float h = float(std::sqrt(0.2));
    const float r = 2.0f * h;
    EXPECT_TRUE(points[0].Equals({0, 0, 1}));
    EXPECT_TRUE(points[1].Equals({r, 0, h}));
    EXPECT_TRUE(points[11].Equals({0, 0, -1}));
    for (int j = 0; j < 5; ++j) {
        // Neighbours in a ring are 72 degrees apart, and the lower ring is turned by 36 degrees
        // against the upper one.
        const double upper = 2 * M_PI * j / 5, lower = M_PI * (2 * j + 1) / 5;
        ExpectNear(points[1 + j], {r * std::cos(upper), r * std::sin(upper), h}, 3e-7);
        ExpectNear(points[6 + j], {r * std::cos(lower), r * std::sin(lower), -h}, 3e-7);
    }
}

TEST(GeodesicSphereTest, VisitingOrderOfEdgeAndFacePoints) {
    Vector3fArray two;
    BuildGeodesicSphere(two, 2);
    ASSERT_EQ(two.count, 42);
    // Point 12 is the normalised midpoint of vertices 0 and 1.
    ExpectNear(two[12], Slerp(two[0], two[1], 0.5), 1e-6);

    Vector3fArray three;
    BuildGeodesicSphere(three, 3);
    // m = 2 points per edge; point t of edge e of group g at 12 + (5g + e)m + t.
    auto P = [](int g, int e, int t) { return 12 + (5 * g + e) * 2 + t; };
    // The groups run from the top pole to the upper ring, round that ring, down to the lower ring
    // in two sets, round the lower ring, and from the bottom pole to it. The direction of a pair
    // matters, since t counts from its first vertex. The last edge point is P(5, 4, 1) = 12 + 29 *
    // 2 + 1 = 71, so face points start at 72.
    const int edges[6][5][2] = {
        {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}},   {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 1}},
        {{1, 6}, {2, 7}, {3, 8}, {4, 9}, {5, 10}},  {{1, 10}, {2, 6}, {3, 7}, {4, 8}, {5, 9}},
        {{6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 6}}, {{11, 6}, {11, 7}, {11, 8}, {11, 9}, {11, 10}}};
    for (int g = 0; g < 6; ++g) {
        for (int e = 0; e < 5; ++e) {
            const Vector3f& a = three[edges[g][e][0]];
            const Vector3f& b = three[edges[g][e][1]];
            ExpectNear(three[P(g, e, 0)], Slerp(a, b, 1.0 / 3.0), 1e-6);
            ExpectNear(three[P(g, e, 1)], Slerp(a, b, 2.0 / 3.0), 1e-6);
        }
    }
    // One face point per face row: groups A, B, C, D of five each.
    for (int e = 0; e < 5; ++e) {
        // The fifth face of each group closes the ring and shares an edge with the first.
        const int next = (e + 1) % 5;
        // With n = 3 a face has a single inner point, halfway between the points on two of its
        // edges. For e = 0 those lie two thirds of the way from vertex 0 to vertices 1 and 2.
        ExpectNear(three[72 + e], Slerp(three[P(0, e, 1)], three[P(0, next, 1)], 0.5), 1e-6);
        ExpectNear(three[77 + e], Slerp(three[P(3, e, 1)], three[P(2, e, 1)], 0.5), 1e-6);
        // These faces have their base on the upper ring, so the row with the inner point is one
        // third of the way down and uses t = 0.
        ExpectNear(three[82 + e], Slerp(three[P(3, next, 0)], three[P(2, e, 0)], 0.5), 1e-6);
        ExpectNear(three[87 + e], Slerp(three[P(5, next, 1)], three[P(5, e, 1)], 0.5), 1e-6);
    }
}

TEST(GeodesicSphereTest, BadSubdivisionGivesAnEmptySetAndOneLogLine) {
    // For 1 << 20 the count would be about 10 * 2^40, far beyond an int.
    for (const int n : {0, -3, 1 << 20}) {
        LogRecorder log(LogRecorder::kErrorLines);
        Vector3fArray points;
        // An old point is put in first to show that a refused call also empties the array and
        // gives up its storage.
        const Vector3f old = {5, 5, 5};
        points.AppendN(&old, 1);
        EXPECT_EQ(BuildGeodesicSphere(points, n), 0);
        EXPECT_EQ(points.count, 0);
        EXPECT_EQ(points.data, nullptr);
        EXPECT_EQ(log.lines.size(), 1u) << n;
    }
}

TEST(GeodesicSphereTest, RefillingAnArrayHoldsExactlyTheNewSet) {
    // The larger set goes in first, so any of its 92 points left behind would show in the count or
    // the comparison.
    Vector3fArray points;
    BuildGeodesicSphere(points, 3);
    BuildGeodesicSphere(points, 2);
    EXPECT_EQ(points.count, 42);
    Vector3fArray fresh;
    BuildGeodesicSphere(fresh, 2);
    for (int i = 0; i < 42; ++i) EXPECT_TRUE(points[i].Equals(fresh[i])) << i;
}

TEST(GeodesicSphereTest, ArcPointEdgeCases) {
    Vector3fArray points;
    const Vector3f start[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    points.AppendN(start, 3);
    // Slots 3 to 7 now exist for the arcs to fill, as `AppendArcPoints` does not grow the array.
    points.SetCount(8);
    int cursor = 3;
    // An arc cut into n parts has n - 1 inner points, so one part writes nothing and the cursor
    // stays put.
    AppendArcPoints(points, 1, 2, cursor, 1);
    EXPECT_EQ(cursor, 3);
    AppendArcPoints(points, 0, 1, cursor, 3);  // a zero first point: copies of it
    EXPECT_EQ(cursor, 5);
    EXPECT_TRUE(points[3].Equals({0, 0, 0}));
    EXPECT_TRUE(points[4].Equals({0, 0, 0}));
    AppendArcPoints(points, 1, 2, cursor, 2);
    ExpectNear(points[5], {std::sqrt(0.5), std::sqrt(0.5), 0.0}, 1e-7);

    // An arc that would run past the array writes nothing.
    LogRecorder log(LogRecorder::kErrorLines);
    // Four parts need slots 6, 7 and 8, but the array ends at 7. The whole arc is refused, not
    // just its last point.
    AppendArcPoints(points, 1, 2, cursor, 4);
    EXPECT_EQ(cursor, 6);
    EXPECT_EQ(log.lines.size(), 1u);
}

// The hull of 10 n^2 + 2 distinct points on a sphere has 20 n^2 triangles;
// the spacing check catches points that landed in the wrong place.
constexpr const char* kHullScript = R"(
import sys
import numpy as np
from scipy.spatial import ConvexHull, cKDTree
for arg in sys.argv[1:]:
    pts = np.array([float.fromhex(t) for t in arg.split(',')]).reshape(-1, 3)
    faces = len(ConvexHull(pts).simplices)
    d, _ = cKDTree(pts).query(pts, k=2)
    nearest = d[:, 1]
    print(len(pts), faces, '%.4f' % (nearest.max() / nearest.min()))
)";

TEST(GeodesicSphereTest, HullsPerScipy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::vector<std::string> arguments;
    for (int n = 1; n <= 5; ++n) {
        Vector3fArray points;
        BuildGeodesicSphere(points, n);
        std::string text;
        char value[48];
        for (int i = 0; i < points.count; ++i) {
            // `%a` prints the floats in hexadecimal, which `float.fromhex` reads back exactly.
            std::snprintf(value, sizeof(value), "%s%a,%a,%a", i ? "," : "", points[i].x,
                          points[i].y, points[i].z);
            text += value;
        }
        arguments.push_back(text);
    }
    bool ok = false;
    const std::string output = RunPython(kHullScript, arguments, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    // The script prints one line per argument in the order given, so line n belongs to subdivision
    // n.
    for (int n = 1; n <= 5; ++n) {
        int count = 0, faces = 0;
        double spread = 0;
        ASSERT_TRUE(lines >> count >> faces >> spread) << output;
        EXPECT_EQ(count, 10 * n * n + 2);
        EXPECT_EQ(faces, 20 * n * n);
        // The ratio compares the largest and smallest distance to a nearest neighbour. Projection
        // spaces the points a little unevenly, so it may exceed 1, but a misplaced point would
        // drive it up.
        EXPECT_LT(spread, 1.35) << "n = " << n;
    }
}

}  // namespace
