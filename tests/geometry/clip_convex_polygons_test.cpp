// Convex polygon clipping against Shapely's intersection, on random convex
// pairs laid into a tilted plane and on a table of touching, collinear,
// identical and disjoint pairs.
#include "geometry/clip_convex_polygons.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_reference.h"

using namespace geometry;

namespace {

// Prints, per case, Shapely's intersection area and the vertices of its
// exterior (none when the intersection is not a polygon).
const char kShapelyScript[] = R"(
import sys
from shapely.geometry import Polygon
for case in sys.argv[1:]:
    a_text, b_text = case.split(';')
    def poly(text):
        v = [float(t) for t in text.split()]
        return Polygon(list(zip(v[0::2], v[1::2])))
    r = poly(a_text).intersection(poly(b_text))
    points = []
    if r.geom_type == 'Polygon' and r.area > 0:
        points = list(r.exterior.coords)[:-1]
    print(repr(r.area), len(points), ' '.join('%r %r' % p for p in points))
)";

struct Plane {
    Vector3d origin, u, v, n;

    Vector3f Place(double x, double y) const {
        return {float(origin.x + x * u.x + y * v.x), float(origin.y + x * u.y + y * v.y),
                float(origin.z + x * u.z + y * v.z)};
    }
    void Flatten(const Vector3f& p, double& x, double& y) const {
        const Vector3d d = {p.x - origin.x, p.y - origin.y, p.z - origin.z};
        x = d.Dot(u);
        y = d.Dot(v);
    }
};

Plane TiltedPlane() {
    Plane p;
    p.origin = {0.25, -0.5, 0.75};
    p.u = {0.6, 0.8, 0.0};
    p.v = {-0.48, 0.36, 0.8};
    p.n.SetCross(p.u, p.v);
    return p;
}

struct Case {
    std::vector<double> a, b;  // x, y pairs, counter-clockwise
};

double Area(const std::vector<double>& xy) {
    double s = 0.0;
    const size_t n = xy.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const size_t j = (i + 1) % n;
        s += xy[2 * i] * xy[2 * j + 1] - xy[2 * j] * xy[2 * i + 1];
    }
    return 0.5 * s;
}

// A random convex polygon: count points on a jittered circle in angle order.
std::vector<double> RandomConvex(std::mt19937& random, int count, double cx, double cy) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> angles;
    for (int i = 0; i < count; ++i) angles.push_back(2 * M_PI * unit(random));
    std::sort(angles.begin(), angles.end());
    const double r = 0.3 + unit(random);
    const double squash = 0.4 + 0.6 * unit(random);
    std::vector<double> xy;
    for (double t : angles) {
        xy.push_back(cx + r * std::cos(t));
        xy.push_back(cy + squash * r * std::sin(t));
    }
    return xy;
}

std::string Text(const std::vector<double>& xy) {
    std::string s;
    char buffer[40];
    for (double v : xy) {
        snprintf(buffer, sizeof(buffer), "%.17g ", v);
        s += buffer;
    }
    return s;
}

TEST(ClipConvexPolygonsTest, MatchesShapely) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const Plane plane = TiltedPlane();
    std::vector<Case> cases = {
        // identical triangles
        {{0, 0, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 1}},
        // the quad holds the triangle, and the triangle the quad
        {{0.2, 0.2, 0.6, 0.2, 0.2, 0.6}, {0, 0, 1, 0, 1, 1, 0, 1}},
        {{0, 0, 4, 0, 0, 4}, {0.5, 0.5, 1, 0.5, 1, 1, 0.5, 1}},
        // touching along an edge and at a corner
        {{0, 0, 1, 0, 0, 1}, {0, 0, 0, 1, -1, 1, -1, 0}},
        {{0, 0, 1, 0, 0, 1}, {1, 0, 2, 0, 2, 1, 1, 1}},
        // collinear edges: inside along one edge, and overlapping past a corner
        {{0, 0, 1, 0, 0, 1}, {0.2, 0, 0.6, 0, 0.6, 0.2, 0.2, 0.2}},
        {{0, 0, 1, 0, 0, 1}, {-0.5, 0, 0.5, 0, 0.5, 0.3, -0.5, 0.3}},
        // a quad corner on the triangle's edge, reaching inside
        {{0, 0, 1, 0, 0, 1}, {0.5, 0.5, 1, 0.5, 1, 1, 0.5, 1}},
        {{0, 0, 1, 0, 0, 1}, {0.4, 0.4, 1, 0.2, 1, 1, 0.2, 1}},
        // disjoint
        {{0, 0, 1, 0, 0, 1}, {2, 2, 3, 2, 3, 3, 2, 3}},
    };
    std::mt19937 random(41);
    std::uniform_real_distribution<double> offset(-0.6, 0.6);
    for (int i = 0; i < 300; ++i) {
        cases.push_back({RandomConvex(random, 3, 0, 0),
                         RandomConvex(random, 4, offset(random), offset(random))});
    }

    std::vector<std::string> arguments;
    std::vector<std::vector<Vector3f>> as, bs;
    for (Case& c : cases) {
        // Shapely gets exactly the float points the clipping gets.
        std::vector<Vector3f> a, b;
        for (size_t k = 0; k < c.a.size(); k += 2) a.push_back(plane.Place(c.a[k], c.a[k + 1]));
        for (size_t k = 0; k < c.b.size(); k += 2) b.push_back(plane.Place(c.b[k], c.b[k + 1]));
        for (auto* list : {&a, &b}) {
            std::vector<double>& flat = list == &a ? c.a : c.b;
            for (size_t k = 0; k < list->size(); ++k) {
                plane.Flatten((*list)[k], flat[2 * k], flat[2 * k + 1]);
            }
        }
        as.push_back(a);
        bs.push_back(b);
        arguments.push_back(Text(c.a) + ";" + Text(c.b));
    }
    bool ok = false;
    const std::string output = RunPython(kShapelyScript, arguments, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    Vector3f n;
    plane.n.ToFloat(n);
    int overlapping = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        double area = 0;
        int count = 0;
        ASSERT_TRUE(lines >> area >> count) << output;
        std::vector<double> expected(2 * count);
        for (double& v : expected) lines >> v;

        ClipPoint points[kClipMaxPoints];
        const int k = ClipConvexPolygons(points, kClipMaxPoints, n, as[i].data(), int(as[i].size()),
                                         bs[i].data(), int(bs[i].size()));
        std::vector<double> got;
        for (int j = 0; j < k; ++j) {
            double x, y;
            plane.Flatten(points[j].position, x, y);
            got.push_back(x);
            got.push_back(y);
        }
        const double gotArea = k >= 3 ? Area(got) : 0.0;
        EXPECT_NEAR(gotArea, area, 1e-6 * std::max(area, 1.0)) << "case " << i;
        if (count == 0) continue;
        ++overlapping;
        EXPECT_EQ(k, count) << "case " << i;
        // Every vertex of Shapely's polygon is one of ours.
        for (int e = 0; e < count; ++e) {
            double nearest = 1e30;
            for (int j = 0; j < k; ++j) {
                nearest = std::min(nearest, std::hypot(got[2 * j] - expected[2 * e],
                                                       got[2 * j + 1] - expected[2 * e + 1]));
            }
            EXPECT_LT(nearest, 1e-5) << "case " << i << " vertex " << e;
        }
    }
    EXPECT_GT(overlapping, 150);
}

TEST(ClipConvexPolygonsTest, TracesCornersAndCrossings) {
    const Vector3f n = {0, 0, 1};
    const Vector3f triangle[3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    const Vector3f square[4] = {{1, -1, 0}, {3, -1, 0}, {3, 3, 0}, {1, 3, 0}};
    ClipPoint p[kClipMaxPoints];
    ASSERT_EQ(ClipConvexPolygons(p, kClipMaxPoints, n, triangle, 3, square, 4), 3);
    // The walk starts on the triangle's first edge: its crossing into the
    // square, the triangle's corner inside, then the crossing out.
    EXPECT_EQ(p[0].edgeA, 0);
    EXPECT_EQ(p[0].edgeB, 3);
    EXPECT_FLOAT_EQ(p[0].alongA, 0.5f);
    EXPECT_EQ(p[1].edgeA, 1);
    EXPECT_EQ(p[1].edgeB, -1);
    EXPECT_EQ(p[2].edgeA, 1);
    EXPECT_EQ(p[2].edgeB, 3);
    EXPECT_FLOAT_EQ(p[2].position.x, 1.0f);
    EXPECT_FLOAT_EQ(p[2].position.y, 1.0f);
}

TEST(ClipConvexPolygonsTest, TooManyPointsDiscardsThePolygon) {
    // A triangle across a square cuts a hexagon: six points do not fit in
    // five, and a cut-off boundary would draw wrong triangles.
    const Vector3f n = {0, 0, 1};
    const Vector3f triangle[3] = {{-1, -0.8f, 0}, {1.6f, -0.8f, 0}, {-1, 1.8f, 0}};
    const Vector3f square[4] = {{-0.5f, -1, 0}, {0.5f, -1, 0}, {0.5f, 1, 0}, {-0.5f, 1, 0}};
    ClipPoint p[kClipMaxPoints];
    const int full = ClipConvexPolygons(p, kClipMaxPoints, n, triangle, 3, square, 4);
    EXPECT_GE(full, 5);
    EXPECT_EQ(ClipConvexPolygons(p, full - 1, n, triangle, 3, square, 4), 0);
}

}  // namespace
