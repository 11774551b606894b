// The projection of a shape onto a mesh: the clip of one target triangle by
// one shape triangle against Shapely and Clipper on the plane across the
// direction, the clip walk's touching and containment cases, and whole projections of a
// fan onto a height field against Shapely's intersection of the fan with the
// start triangle's connected facing patch (the patch from networkx), with the texture
// coordinates against numpy's barycentric interpolation.
#include "geometry/meshcut/mesh_projection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(GEOMETRY_TESTS_CLIPPER)
#include <polyclipping/clipper.hpp>
#endif

#include "geometry/mesh_block.h"
#include "geometry/meshcut/projection_fixture.h"
#include "support/python_reference.h"

using namespace geometry;
using namespace projection_test;

namespace {

using Point2 = std::array<double, 2>;
using Triangle2 = std::array<Point2, 3>;

// Prints, per case, Shapely's intersection area and the vertices of its
// exterior (none when the intersection is not a polygon).
const char kShapelyClipScript[] = R"(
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

// Seventeen significant digits bring a double back unchanged when Python parses the text, so the
// reference works on the very numbers the clip saw. The space after the last value does no harm,
// since the scripts cut the text with split().
std::string Text(const std::vector<double>& values) {
    std::string s;
    char buffer[40];
    for (double v : values) {
        snprintf(buffer, sizeof(buffer), "%.17g ", v);
        s += buffer;
    }
    return s;
}

// Shoelace sum over the edges, the last vertex joined back to the first. The result is signed:
// (0,0), (1,0), (0,1) gives 0.5 and the reverse order -0.5, so a comparison with a positive
// reference area also checks the winding. An empty polygon gives 0, because the loop body with its
// modulo is not entered, and two points cancel to 0.
double Area(const std::vector<Point2>& polygon) {
    double s = 0.0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const Point2& a = polygon[i];
        const Point2& b = polygon[(i + 1) % polygon.size()];
        s += a[0] * b[1] - b[0] * a[1];
    }
    return 0.5 * s;
}

// Every point of a lies within tolerance of a point of b, and the reverse.
bool SamePointSet(const std::vector<Point2>& a, const std::vector<Point2>& b, double tolerance) {
    // One direction of the comparison. The order and the number of points play no part, so a
    // repeated vertex passes; an empty from passes too, while an empty to fails as soon as from
    // has a point.
    const auto covered = [tolerance](const std::vector<Point2>& from,
                                     const std::vector<Point2>& to) {
        for (const Point2& p : from) {
            bool found = false;
            for (const Point2& q : to) {
                // The tolerance is absolute for coordinates up to 1 and relative beyond: at 1e-5 a
                // point near x = 3 may be off by 3e-5.
                const double scale = std::max({1.0, std::fabs(q[0]), std::fabs(q[1])});
                found = found || std::hypot(p[0] - q[0], p[1] - q[1]) <= tolerance * scale;
            }
            if (!found) return false;
        }
        return true;
    };
    return covered(a, b) && covered(b, a);
}

// One target triangle and one shape triangle, drawn across the direction
// and lifted to the given heights, clipped once.
struct PairClip {
    // Stays with the clip because CaseText and the tests read the float positions back from it
    // after the clip.
    Projection p;
    std::vector<Vector3f> points;
    // Per point, two target indices and two shape indices, with -1 where one is not used. A target
    // vertex k has {k, -1, -1, -1}, a shape vertex k has {-1, -1, k, -1}, and a crossing names the
    // target edge in the first two and the shape edge in the last two.
    std::vector<std::array<int32_t, 4>> keys;

    // Runs the clip by hand in the order it needs: positions and direction first, then room for
    // the pair, then an open polygon, then clip_pair. The checks in here are EXPECT and not
    // ASSERT, because a fatal assertion cannot be used in a constructor.
    PairClip(const Frame& frame, const Triangle2& target, const double targetHeights[3],
             const Triangle2& shape, const double shapeHeights[3]) {
        mesh_projection& m = p.m;
        std::vector<Vector3f> t, s;
        for (int k = 0; k < 3; ++k) {
            t.push_back(frame.Place(target[k][0], target[k][1], targetHeights[k]));
            s.push_back(frame.Place(shape[k][0], shape[k][1], shapeHeights[k]));
        }
        Fill(m.target_positions, t);
        Fill(m.shape_positions, s);
        m.direction = frame.Direction();
        // Room for one pair at its largest number of points; the clip below writes into these
        // lists.
        EXPECT_TRUE(m.reserve_pairs(1, mesh_projection::kPointsPerPair));
        m.open_polygon();
        // Serves as both the target and the shape triangle, so the keys that come back are plain
        // corner numbers 0 to 2.
        const int32_t triangle[3] = {0, 1, 2};
        m.clip_pair(triangle, triangle, 0);
        const ProjectionPolygon& polygon = m.polygons.data[0];
        // The only polygon has to start at point 0 and own all points written, which is what lets
        // the loop below index the lists from 0.
        EXPECT_EQ(polygon.first, 0);
        EXPECT_EQ(m.point_count, polygon.count);
        for (int32_t i = 0; i < polygon.count; ++i) {
            points.push_back(m.point_positions.data[i]);
            keys.push_back({m.point_keys[0].data[i], m.point_keys[1].data[i],
                            m.point_keys[2].data[i], m.point_keys[3].data[i]});
        }
    }

    // Drops the height along the direction and keeps the two coordinates across it. This is the
    // plane in which the triangles were drawn, so the result compares directly with a 2D
    // reference.
    std::vector<Point2> Flat(const Frame& frame) const {
        std::vector<Point2> flat;
        for (const Vector3f& q : points) {
            Point2 xy;
            frame.Flatten(q, xy[0], xy[1]);
            flat.push_back(xy);
        }
        return flat;
    }
};

// Twice the signed area of abc, positive when c lies left of the line from a to b. For (0,0),
// (1,0), (0,1) it is 1.
double Cross2(const Point2& a, const Point2& b, const Point2& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// A random triangle, counter-clockwise and not thin.
Triangle2 RandomTriangle(std::mt19937& random) {
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    // Draws again until the triangle is thick enough. The value tested is twice the area, so
    // anything under an area of 0.025 is rejected; a sliver would turn float rounding into large
    // shifts of its crossings.
    for (;;) {
        Triangle2 t;
        for (Point2& p : t) p = {coordinate(random), coordinate(random)};
        const double area = Cross2(t[0], t[1], t[2]);
        if (std::fabs(area) < 0.05) continue;
        // Swapping two corners negates the area, which makes the triangle counter-clockwise
        // without another draw.
        if (area < 0) std::swap(t[1], t[2]);
        return t;
    }
}

// A direction with a part on all three axes, so that a mix-up of axes shows in the results. The
// frame is static because FieldScene keeps a reference to it.
const Frame& TiltedFrame() {
    static const Frame frame(Vector3d{0.2, -0.3, 1.0});
    return frame;
}

struct RandomPair {
    Triangle2 target, shape;
    double targetHeights[3], shapeHeights[3];
};

std::vector<RandomPair> RandomPairs(int n) {
    // The fixed seed gives the Shapely and the Clipper test the same pairs, so a case number means
    // the same triangles in both.
    std::mt19937 random(88);
    std::uniform_real_distribution<double> height(-1.0, 1.0);
    std::vector<RandomPair> pairs;
    for (int i = 0; i < n; ++i) {
        RandomPair pair;
        pair.target = RandomTriangle(random);
        pair.shape = RandomTriangle(random);
        for (int k = 0; k < 3; ++k) {
            // Target heights lie within 0.5 of zero and shape heights between 1 and 3, which keeps
            // the shape at least 0.5 above the target along the direction.
            pair.targetHeights[k] = 0.5 * height(random);
            pair.shapeHeights[k] = 2.0 + height(random);
        }
        pairs.push_back(pair);
    }
    return pairs;
}

// The clip's triangles as the clip sees them (its float vertices flattened).
std::string CaseText(const Frame& frame, const PairClip& clip) {
    // Target first, then shape, parted by the semicolon at which the scripts split. The positions
    // are read back after their rounding to float, so that rounding is common to both sides and
    // does not count as an error of the clip.
    std::vector<double> a, b;
    for (int k = 0; k < 3; ++k) {
        double x, y;
        frame.Flatten(clip.p.m.target_positions.data[k], x, y);
        a.insert(a.end(), {x, y});
        frame.Flatten(clip.p.m.shape_positions.data[k], x, y);
        b.insert(b.end(), {x, y});
    }
    return Text(a) + ";" + Text(b);
}

// Clips all pairs first and then asks Python once for the whole batch. The script prints one line
// per argument in the order given, so the i-th line read belongs to the i-th clip.
TEST(MeshProjectionTest, ClipPairMatchesShapely) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const Frame& frame = TiltedFrame();
    const std::vector<RandomPair> pairs = RandomPairs(300);
    std::vector<std::unique_ptr<PairClip>> clips;
    std::vector<std::string> arguments;
    for (const RandomPair& pair : pairs) {
        clips.push_back(std::make_unique<PairClip>(frame, pair.target, pair.targetHeights,
                                                   pair.shape, pair.shapeHeights));
        arguments.push_back(CaseText(frame, *clips.back()));
    }
    bool ok = false;
    std::istringstream out(RunPython(kShapelyClipScript, arguments, &ok));
    ASSERT_TRUE(ok);
    int overlapping = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        double area = 0.0;
        int n = 0;
        // A line holds the area, the vertex count and then the vertices. The count is 0 when the
        // intersection has no area, and then no coordinates follow.
        ASSERT_TRUE(out >> area >> n);
        std::vector<Point2> reference(static_cast<size_t>(n));
        for (Point2& q : reference) out >> q[0] >> q[1];
        const std::vector<Point2> ours = clips[i]->Flat(frame);
        if (n == 0) {
            // One or two points may remain from a touch; what must not appear is a polygon.
            EXPECT_LT(ours.size(), 3u) << "case " << i;
            continue;
        }
        ++overlapping;
        ASSERT_GE(ours.size(), 3u) << "case " << i;
        // Our area is signed and the reference's is positive, so a polygon wound clockwise fails
        // here as well. The vertex comparison after it ignores order and would not notice.
        EXPECT_NEAR(Area(ours), area, 1e-5 * std::max(1.0, area)) << "case " << i;
        EXPECT_TRUE(SamePointSet(ours, reference, 1e-5)) << "case " << i;
        // Every point lies on the target's plane.
        const Vector3f* t = clips[i]->p.m.target_positions.data;
        Vector3d e1, e2, normal;
        e1.Set(t[1].x - t[0].x, t[1].y - t[0].y, t[1].z - t[0].z);
        e2.Set(t[2].x - t[0].x, t[2].y - t[0].y, t[2].z - t[0].z);
        normal.SetCross(e1, e2);
        // With a normal of unit length the dot products below are distances from the plane, so the
        // tolerance is a length.
        normal.Scale(1.0 / std::sqrt(normal.LengthSquared()));
        for (const Vector3f& q : clips[i]->points) {
            const Vector3d r = {q.x - t[0].x, q.y - t[0].y, q.z - t[0].z};
            EXPECT_NEAR(normal.Dot(r), 0.0, 1e-5) << "case " << i;
        }
    }
    // Guards the test itself: if few pairs overlapped, the loop would pass having compared hardly
    // any polygons.
    EXPECT_GT(overlapping, 100);
}

#if defined(GEOMETRY_TESTS_CLIPPER)
// The same pairs against a second library, which needs no Python. Clipper works on integer
// coordinates, so the triangles are scaled up on the way in and the results scaled down again.
TEST(MeshProjectionTest, ClipPairMatchesClipper) {
    const Frame& frame = TiltedFrame();
    // Coordinates of about 1 become about 1e9, and rounding to whole numbers moves a vertex by
    // less than 1e-9, far below the tolerance of 1e-5.
    constexpr double kScale = 1e9;
    int overlapping = 0;
    const std::vector<RandomPair> pairs = RandomPairs(300);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const RandomPair& pair = pairs[i];
        const PairClip clip(frame, pair.target, pair.targetHeights, pair.shape, pair.shapeHeights);
        ClipperLib::Path a, b;
        for (int k = 0; k < 3; ++k) {
            double x, y;
            frame.Flatten(clip.p.m.target_positions.data[k], x, y);
            a.push_back({ClipperLib::cInt(std::llround(x * kScale)),
                         ClipperLib::cInt(std::llround(y * kScale))});
            frame.Flatten(clip.p.m.shape_positions.data[k], x, y);
            b.push_back({ClipperLib::cInt(std::llround(x * kScale)),
                         ClipperLib::cInt(std::llround(y * kScale))});
        }
        ClipperLib::Clipper clipper;
        // The last argument marks the path as closed; both triangles are areas and not lines.
        clipper.AddPath(a, ClipperLib::ptSubject, true);
        clipper.AddPath(b, ClipperLib::ptClip, true);
        ClipperLib::Paths solution;
        ASSERT_TRUE(clipper.Execute(ClipperLib::ctIntersection, solution));
        const std::vector<Point2> ours = clip.Flat(frame);
        if (solution.empty()) {
            EXPECT_LT(ours.size(), 3u) << "case " << i;
            continue;
        }
        // Two triangles are convex and so is their intersection, hence a single path. More than
        // one would mean the reference is not usable for this case.
        ASSERT_EQ(solution.size(), 1u) << "case " << i;
        ++overlapping;
        std::vector<Point2> reference;
        for (const ClipperLib::IntPoint& q : solution[0]) {
            reference.push_back({double(q.X) / kScale, double(q.Y) / kScale});
        }
        // Both coordinates carry the scale, so the area carries its square: a unit triangle comes
        // back as 0.5e18 and is divided by 1e18. The absolute value makes the winding of Clipper's
        // path irrelevant.
        const double area = std::fabs(ClipperLib::Area(solution[0])) / (kScale * kScale);
        ASSERT_GE(ours.size(), 3u) << "case " << i;
        EXPECT_NEAR(Area(ours), area, 1e-5 * std::max(1.0, area)) << "case " << i;
        EXPECT_TRUE(SamePointSet(ours, reference, 1e-5)) << "case " << i;
    }
    EXPECT_GT(overlapping, 100);
}
#endif

// Checks which input vertices the clip hands out when the triangles only touch or one holds the
// other. The keys are compared exactly, so the cases also fix which triangle wins when corners
// coincide, and the vertex the walk starts from.
TEST(MeshProjectionTest, ClipPairCases) {
    // Straight down z, so that touching and identical projections stay
    // exact in floats whatever the heights.
    const Frame frame(Vector3d{0.0, 0.0, 1.0});
    // What the clip has to return: no polygon, the three target corners, or the three shape
    // corners. Identical triangles belong to the last kind, so a corner shared by both is reported
    // as the shape's.
    enum Expect { kNothing, kTargetVertices, kShapeVertices };
    const Triangle2 unit = {{{0, 0}, {1, 0}, {0, 1}}};
    const struct {
        const char* name;
        Triangle2 target, shape;
        Expect expect;
    } cases[] = {
        {"touching at a vertex", unit, {{{1, 0}, {2, 0}, {1.5, 1}}}, kNothing},
        {"touching along an edge", unit, {{{0, 0}, {0, 1}, {-1, 0.5}}}, kNothing},
        {"touching along part of an edge", unit, {{{0, 0.2}, {0, 0.6}, {-1, 0.4}}}, kNothing},
        {"disjoint", unit, {{{2, 2}, {3, 2}, {2, 3}}}, kNothing},
        {"identical", unit, unit, kShapeVertices},
        {"target inside the shape", {{{0.2, 0.2}, {0.5, 0.2}, {0.2, 0.5}}}, unit, kTargetVertices},
        {"shape inside the target", unit, {{{0.2, 0.2}, {0.5, 0.2}, {0.2, 0.5}}}, kShapeVertices},
    };
    // The corners have different heights, so both triangles are sloped and a projected point
    // differs in height from the shape vertex it came from.
    const double targetHeights[3] = {0.1, -0.3, 0.4};
    const double shapeHeights[3] = {2.0, 2.5, 1.5};
    for (const auto& c : cases) {
        const PairClip clip(frame, c.target, targetHeights, c.shape, shapeHeights);
        for (const auto& k : clip.keys) {
            // The second target index is set only on crossings. None of these cases has edges that
            // truly cross, so a value there means a touch was taken for a crossing.
            EXPECT_EQ(k[1], -1) << c.name << ": no crossing";
        }
        switch (c.expect) {
            case kNothing:
                EXPECT_LT(clip.points.size(), 3u) << c.name;
                break;
            case kTargetVertices:
                ASSERT_EQ(clip.points.size(), 3u) << c.name;
                for (int32_t k = 0; k < 3; ++k) {
                    // Corners must come out in the order 0, 1, 2, starting at 0.
                    EXPECT_EQ(clip.keys[k], (std::array<int32_t, 4>{k, -1, -1, -1})) << c.name;
                    // Exact equality on purpose: a target vertex already lies on the target's
                    // plane and is to be passed through without any arithmetic.
                    EXPECT_TRUE(clip.points[k] == clip.p.m.target_positions.data[k]) << c.name;
                }
                break;
            case kShapeVertices: {
                ASSERT_EQ(clip.points.size(), 3u) << c.name;
                // Shape vertices are moved along the direction onto the target's plane, so their
                // 3D positions change. Only the two coordinates across the direction still match
                // the input.
                const std::vector<Point2> flat = clip.Flat(frame);
                for (int32_t k = 0; k < 3; ++k) {
                    EXPECT_EQ(clip.keys[k], (std::array<int32_t, 4>{-1, -1, k, -1})) << c.name;
                    EXPECT_NEAR(flat[k][0], c.shape[k][0], 1e-6) << c.name;
                    EXPECT_NEAR(flat[k][1], c.shape[k][1], 1e-6) << c.name;
                }
                break;
            }
        }
    }
}

// Prints, per case, the area of the intersection of two counter-clockwise
// triangles by Sutherland-Hodgman in exact rationals.
const char kExactClipScript[] = R"(
import sys
from fractions import Fraction
def tri(text):
    v = [Fraction(float(t)) for t in text.split()]
    return list(zip(v[0::2], v[1::2]))
def cross(a, b, p):
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])
for case in sys.argv[1:]:
    a_text, b_text = case.split(';')
    poly, clip = tri(a_text), tri(b_text)
    for i in range(3):
        a, b = clip[i], clip[(i + 1) % 3]
        out = []
        for j in range(len(poly)):
            p, q = poly[j], poly[(j + 1) % len(poly)]
            cp, cq = cross(a, b, p), cross(a, b, q)
            if cp >= 0:
                out.append(p)
            if (cp > 0 and cq < 0) or (cp < 0 and cq > 0):
                t = cp / (cp - cq)
                out.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
        poly = out
    area = sum(poly[j][0] * poly[(j + 1) % len(poly)][1] - poly[(j + 1) % len(poly)][0] *
               poly[j][1] for j in range(len(poly))) / 2 if poly else 0
    print(repr(float(area)))
)";

// Hard touching cases, 12 written out and the rest random on a coarse grid, against an area
// computed in rationals. Areas are compared and not vertices, because a touch may leave extra
// points on an edge without changing the region.
TEST(MeshProjectionTest, TouchingClipsMatchExactArea) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // Straight down z, so that every touch stays exact in floats.
    const Frame frame(Vector3d{0.0, 0.0, 1.0});
    const Triangle2 unit = {{{0, 0}, {1, 0}, {0, 1}}};
    std::vector<std::pair<Triangle2, Triangle2>> cases = {
        // A shape vertex on the target's long edge, the shape across it.
        {unit, {{{0.5, 0.5}, {0.3, 0.1}, {0.9, 0.6}}}},
        // A target vertex on a shape edge, the target across it.
        {{{{0.5, 0.5}, {0.3, 0.1}, {0.9, 0.6}}}, unit},
        {unit, {{{1, 0}, {1, 1}, {0, 1}}}},             // shared edge
        {unit, {{{0, 0}, {0.5, -0.5}, {1, 0}}}},        // shared edge, outside
        {unit, {{{0.5, 0}, {1.5, 0}, {0.5, 0.5}}}},     // collinear overlapping edges
        {unit, {{{0.5, 0}, {0.5, 1}, {-0.5, 0.5}}}},    // vertex on vertex, across
        {unit, {{{0, 0}, {0.5, 0.2}, {0.2, 0.5}}}},     // vertex on vertex, inside
        {unit, {{{0.2, 0}, {0.6, 0.2}, {0.2, 0.4}}}},   // shape inside, touching
        {unit, {{{0, 0.5}, {0.5, 0}, {0.5, 0.5}}}},     // shape inside, on all edges
        {unit, {{{0.5, 0.5}, {1, 0.5}, {0.5, 1}}}},     // disjoint, touching at a point
        {unit, {{{-1, -1}, {2, -1}, {-1, 2}}}},         // target inside, on an edge
        {unit, {{{0.25, 0.25}, {1, 1}, {-0.5, 1.5}}}},  // straddles with a vertex on an edge
    };
    std::mt19937 random(21);
    // Coordinates are multiples of 0.25 from -1 to 1, which floats hold exactly. With only 81
    // places for a corner, shared vertices, vertices on edges and collinear edges turn up often
    // among the random pairs.
    std::uniform_int_distribution<int> grid(-4, 4);
    while (cases.size() < 400) {
        Triangle2 t[2];
        for (Triangle2& triangle : t) {
            for (Point2& q : triangle) q = {grid(random) * 0.25, grid(random) * 0.25};
            const double area = Cross2(triangle[0], triangle[1], triangle[2]);
            // Both the clip's signed area and the reference's half-plane test rely on
            // counter-clockwise triangles.
            if (area < 0) std::swap(triangle[1], triangle[2]);
        }
        // The comparison with 0 is exact, since products of quarters carry no rounding. A pair
        // with a flat triangle is dropped whole and drawn again, so the loop still fills up to
        // 400.
        if (Cross2(t[0][0], t[0][1], t[0][2]) == 0 || Cross2(t[1][0], t[1][1], t[1][2]) == 0) {
            continue;
        }
        cases.push_back({t[0], t[1]});
    }
    const double targetHeights[3] = {0.1, -0.3, 0.4};
    const double shapeHeights[3] = {2.0, 2.5, 1.5};
    std::vector<std::unique_ptr<PairClip>> clips;
    std::vector<std::string> arguments;
    for (const auto& [target, shape] : cases) {
        clips.push_back(
            std::make_unique<PairClip>(frame, target, targetHeights, shape, shapeHeights));
        // Built from the clip's own positions; the text is used again in the failure messages, so
        // a failing pair can be read off directly.
        arguments.push_back(CaseText(frame, *clips.back()));
    }
    bool ok = false;
    std::istringstream out(RunPython(kExactClipScript, arguments, &ok));
    ASSERT_TRUE(ok);
    for (size_t i = 0; i < clips.size(); ++i) {
        double area = 0.0;
        ASSERT_TRUE(out >> area);
        const std::vector<Point2> ours = clips[i]->Flat(frame);
        // One or two leftover points of a touch count as no area.
        const double ourArea = ours.size() < 3 ? 0.0 : Area(ours);
        EXPECT_NEAR(ourArea, area, 1e-6) << "case " << i << ": " << arguments[i];
        // The reference is exact, so 0 here means there is no overlap at all and not merely a tiny
        // one. A polygon of three points squeezed onto a line would pass the area check above and
        // is caught here.
        if (area == 0.0) {
            EXPECT_LT(ours.size(), 3u) << "case " << i << ": " << arguments[i];
        }
    }
}

// Runs the whole projection where fan edges pass through target vertices and along tile edges. The
// tiles are flat and reach from -3 to 3, well past the fan, so the output must have the fan's own
// area: a lost piece makes the sum too small, a piece kept twice makes it too large.
TEST(MeshProjectionTest, SplatOverEdgesThroughItsVerticesKeepsItsArea) {
    // Unit tiles split along a diagonal, and a fan whose centre and rim lie
    // on tile centres (on the diagonals), tile corners and tile edges.
    const Frame frame(Vector3d{0.0, 0.0, 1.0});
    std::vector<Vector3f> target;
    std::vector<int32_t> targetIndices;
    for (int i = -3; i <= 3; ++i) {
        for (int j = -3; j <= 3; ++j) target.push_back(frame.Place(i, j, 0.0));
    }
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            // Vertices are stored seven to a column, so tile (3, 3) has a = 24 at (0, 0), b = 31
            // at (1, 0), c = 32 at (1, 1) and d = 25 at (0, 1). Both triangles run
            // counter-clockwise and share the diagonal from a to c.
            const int32_t a = i * 7 + j, b = (i + 1) * 7 + j, c = b + 1, d = a + 1;
            targetIndices.insert(targetIndices.end(), {a, b, c, a, c, d});
        }
    }
    // Counter-clockwise, like the tiles. The shoelace sum is 10.25, so the fan covers 5.125.
    const std::vector<Point2> rim = {{1.5, 0.5}, {1.5, 1.5},   {0.5, 2},  {-0.5, 1.5},
                                     {-1, 0.5},  {-0.5, -0.5}, {0.5, -1}, {1, -0.5}};
    std::vector<Vector3f> shape = {frame.Place(0.5, 0.5, 0.6)};
    std::vector<int32_t> shapeIndices;
    // The modulo closes the fan: the eighth triangle is {0, 8, 1}.
    for (size_t k = 0; k < rim.size(); ++k) {
        shape.push_back(frame.Place(rim[k][0], rim[k][1], 0.6));
        shapeIndices.insert(shapeIndices.end(),
                            {0, int32_t(1 + k), int32_t(1 + (k + 1) % rim.size())});
    }
    Projection p;
    mesh_projection& m = p.m;
    Fill(m.target_positions, target);
    Fill(m.target_indices, targetIndices);
    Fill(m.shape_positions, shape);
    Fill(m.shape_indices, shapeIndices);
    m.direction = frame.Direction();
    m.target_facing_limit = 0.1f;
    m.shape_facing_limit = 0.258819f;
    m.project();
    double covered = 0.0;
    // The indices come in threes; testing k + 2 keeps an incomplete last triple from being read.
    for (int32_t k = 0; k + 2 < m.output_indices.count; k += 3) {
        std::vector<Point2> triangle(3);
        for (int c = 0; c < 3; ++c) {
            const Vector3f& q = m.output_positions.data[m.output_indices.data[k + c]];
            frame.Flatten(q, triangle[c][0], triangle[c][1]);
        }
        // Triangles without area are allowed, flipped ones are not. A flipped triangle would also
        // subtract from the sum and could hide an overlap elsewhere.
        EXPECT_GE(Area(triangle), -1e-9);
        covered += Area(triangle);
    }
    EXPECT_NEAR(covered, Area(rim), 1e-5);
}

TEST(MeshProjectionTest, TargetPlaneAlongTheDirectionGivesNoPoint) {
    // The target stands along the direction (its plane is x = 0 exactly) and
    // the shape's first vertex lies on its line: no line parallel to the
    // direction meets the plane in one point, so the vertex gives none.
    const Frame frame(Vector3d{0.0, 0.0, 1.0});
    Projection p;
    mesh_projection& m = p.m;
    Fill(m.target_positions,
         std::vector<Vector3f>{frame.Place(0, 0, 0), frame.Place(1, 0, 0), frame.Place(0.5, 0, 1)});
    Fill(m.shape_positions, std::vector<Vector3f>{frame.Place(0.25, 0, 2), frame.Place(0.3, 1, 2),
                                                  frame.Place(0.2, 1, 2)});
    m.direction = frame.Direction();
    ASSERT_TRUE(m.reserve_pairs(1, mesh_projection::kPointsPerPair));
    // The same calls as in PairClip, written out because this target has no area across the
    // direction and its corners are placed directly.
    m.open_polygon();
    const int32_t triangle[3] = {0, 1, 2};
    m.clip_pair(triangle, triangle, 0);
    EXPECT_EQ(m.point_count, 0);
    // Entered only if the count above was wrong; it then tells whether the unexpected points are
    // at least finite or come from a division by zero.
    for (int32_t i = 0; i < m.point_count; ++i) {
        const Vector3f& q = m.point_positions.data[i];
        EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
    }
}

// A height field of triangles over a grid across the direction, and a fan
// of shape triangles above it.
struct FieldScene {
    // Refers to the static frame of TiltedFrame(), which outlives the scene.
    const Frame& frame = TiltedFrame();
    std::vector<double> columns;  // grid lines in x; rows are even in y
    std::vector<double> rows;
    std::vector<Vector3f> target;
    std::vector<int32_t> targetIndices;
    std::vector<Vector3f> shape;
    std::vector<int32_t> shapeIndices;
    // Two floats per shape vertex, in the order of shape.
    std::vector<float> shapeUv;
    // Lies on no grid line and no cell diagonal, so the centre falls inside one target triangle.
    // With the radius below, the fan spans x from -0.8 to 1.0 and stays inside the field's core of
    // -1.5 to 1.5, so an uncut field lies under all of it.
    Point2 centre = {0.1, 0.05};
    double radius = 0.9;

    // cliffAt: a column whose cell rises by 0.3 in 0.02 (it faces away);
    // splitAt: a column whose vertices are doubled for the cells on its
    // right, moved along the direction by splitOffset.
    FieldScene(double cliffAt, double splitAt, double splitOffset) {
        // Steps of 0.25 add up exactly in binary, so the 13 lines include 0.5 and -0.25
        // themselves, the columns at which the tests put the cliff and the split. The bound is a
        // little over 1.5 to keep the last line.
        for (double x = -1.5; x <= 1.5001; x += 0.25) columns.push_back(x);
        if (cliffAt > -10) columns.push_back(cliffAt + 0.02);
        // The extra column was appended at the end; the cells below join neighbours in the list,
        // so it has to be in ascending order.
        std::sort(columns.begin(), columns.end());
        for (double y = -1.5; y <= 1.5001; y += 0.25) rows.push_back(y);
        const auto height = [&](double x, double y) {
            double h = 0.15 * std::sin(2 * x) * std::cos(1.5 * y);
            // The threshold falls between the two cliff columns: with cliffAt 0.5, the line at 0.5
            // stays low and the one at 0.52 is raised. The slope between them is about 0.3 / 0.02
            // = 15, so the unit normal has about 1 / sqrt(226) = 0.067 along the direction, under
            // the facing limit of 0.1, and the cliff's triangles are left out.
            if (cliffAt > -10 && x > cliffAt + 0.01) h += 0.3;
            return h;
        };
        const int nx = int(columns.size()), ny = int(rows.size());
        for (int i = 0; i < nx; ++i) {
            for (int j = 0; j < ny; ++j) {
                // Column i starts at i * ny, which is what the index returned by the vertex lambda
                // relies on. The doubled vertices are appended only after this grid is complete,
                // so they do not shift it.
                target.push_back(frame.Place(columns[i], rows[j], height(columns[i], rows[j])));
            }
        }
        // Gives the index of a grid vertex for one cell. On the split column a cell to the right
        // gets a new vertex at each call, not one shared with its neighbour, so cells above one
        // another there have equal positions but different indices and can be joined along that
        // column only by position.
        const auto vertex = [&](int i, int j, bool rightOfSplit) {
            if (rightOfSplit && std::fabs(columns[i] - splitAt) < 1e-9) {
                target.push_back(
                    frame.Place(columns[i], rows[j], height(columns[i], rows[j]) + splitOffset));
                return int32_t(target.size() - 1);
            }
            return int32_t(i * ny + j);
        };
        for (int i = 0; i + 1 < nx; ++i) {
            // A cell counts as right of the split when its left column is the split column or lies
            // beyond it. The cell just left of the split ends on the same column but keeps the
            // original vertices, which is what opens the gap.
            const bool right = columns[i] >= splitAt - 1e-9;
            for (int j = 0; j + 1 < ny; ++j) {
                const int32_t a = vertex(i, j, right), b = vertex(i + 1, j, right),
                              c = vertex(i + 1, j + 1, right), d = vertex(i, j + 1, right);
                targetIndices.insert(targetIndices.end(), {a, b, c, a, c, d});
            }
        }
        // The fan: a centre and ten rim vertices, 0.6 above the field, with
        // texture coordinates that no single plane fits.
        std::mt19937 random(7);
        // With its fixed seed the generator gives the fan the same texture coordinates in each
        // scene.
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        shape.push_back(frame.Place(centre[0], centre[1], 0.6));
        for (int k = 0; k < 10; ++k) {
            const double angle = 2 * M_PI * k / 10;
            // The rim moves up and down by up to 0.05, so the fan is not flat. Its lowest possible
            // height, 0.55, is still above the field, which reaches at most 0.15 + 0.3 = 0.45 on a
            // raised cliff side.
            shape.push_back(frame.Place(centre[0] + radius * std::cos(angle),
                                        centre[1] + radius * std::sin(angle),
                                        0.6 + 0.05 * std::sin(3 * angle)));
        }
        for (size_t k = 0; k < shape.size(); ++k)
            shapeUv.insert(shapeUv.end(), {unit(random), unit(random)});
        for (int32_t k = 0; k < 10; ++k) {
            // The modulo closes the fan: the tenth triangle is {0, 10, 1}.
            shapeIndices.insert(shapeIndices.end(), {0, 1 + k, 1 + (k + 1) % 10});
        }
    }

    // Copies the scene into the projection's inputs. shapeMesh may be null when only project() is
    // of interest, as its positions and indices come from the lists set here; the mesh matters for
    // shape_tex_coords.
    void Fill(mesh_projection& m, const runtime::ModelMesh* shapeMesh) const {
        // The namespace has to be written out, because inside this struct the plain name Fill
        // finds only the member function.
        projection_test::Fill(m.target_positions, target);
        projection_test::Fill(m.target_indices, targetIndices);
        projection_test::Fill(m.shape_positions, shape);
        projection_test::Fill(m.shape_indices, shapeIndices);
        m.shape_mesh = shapeMesh;
        m.direction = frame.Direction();
        m.target_facing_limit = 0.1f;
        m.shape_facing_limit = 0.258819f;
    }
};

// Expected area: Shapely's intersection of the fan with the connected
// patch (networkx, over edges shared by index or by positions within 1e-6
// squared) of facing triangles that the fan overlaps, from the start triangle. Prints
// the expected area, our area, the area of the symmetric difference, and
// the largest difference of a texture coordinate from numpy's barycentric
// interpolation in the fan.
const char kPatchScript[] = R"(
import sys, json
import numpy as np
import networkx as nx
from shapely.geometry import Polygon
from shapely.ops import unary_union
def check(text):
    data = json.loads(text)
    d = np.array(data['direction'])
    t3 = np.array(data['target3'], dtype=np.float32).reshape(-1, 3)
    t2 = np.array(data['target2']).reshape(-1, 2)
    ti = np.array(data['target_indices']).reshape(-1, 3)
    s2 = np.array(data['shape2']).reshape(-1, 2)
    si = np.array(data['shape_indices']).reshape(-1, 3)
    suv = np.array(data['shape_uv']).reshape(-1, 2)
    o2 = np.array(data['output2']).reshape(-1, 2)
    oi = np.array(data['output_indices']).reshape(-1, 3)
    ouv = np.array(data['output_uv']).reshape(-1, 2)
    seed = data['seed']
    fan = unary_union([Polygon(s2[t]) for t in si])
    def facing(t):
        p = t3[t].astype(np.float64)
        n = np.cross(p[1] - p[0], p[2] - p[0])
        return np.dot(n / np.linalg.norm(n), d) > 0.1
    kept = [k for k, t in enumerate(ti) if facing(t) and Polygon(t2[t]).intersection(fan).area > 1e-12]
    g = nx.Graph()
    g.add_nodes_from(kept)
    corners = sorted(set(ti[kept].flatten()))
    slot = {v: i for i, v in enumerate(corners)}
    e = (t3[corners][:, None, :] - t3[corners][None, :, :]).astype(np.float32)
    close = (e * e).sum(axis=2, dtype=np.float32) <= np.float32(1e-6)
    def near(a, b):
        return close[slot[a], slot[b]]
    for x in range(len(kept)):
        for y in range(x + 1, len(kept)):
            a, b = ti[kept[x]], ti[kept[y]]
            if any(near(a[i], b[(j + 1) % 3]) and near(a[(i + 1) % 3], b[j]) for i in range(3) for j in range(3)):
                g.add_edge(kept[x], kept[y])
    patch = nx.node_connected_component(g, seed)
    region = unary_union([Polygon(t2[ti[k]]) for k in patch]).intersection(fan)
    ours = [Polygon(o2[t]) for t in oi]
    area = sum(p.area for p in ours)
    union = unary_union([p for p in ours if p.area > 0])
    worst = 0.0
    for k, q in enumerate(o2):
        for t in si:
            a, b, c = s2[t]
            m = np.array([[b[0] - a[0], c[0] - a[0]], [b[1] - a[1], c[1] - a[1]]])
            w1, w2 = np.linalg.solve(m, q - a)
            w = np.array([1 - w1 - w2, w1, w2])
            if w.min() >= -1e-7:
                worst = max(worst, float(np.abs(w @ suv[t] - ouv[k]).max()))
                break
        else:
            worst = max(worst, 1.0)
    print(repr(region.area), repr(area), repr(union.symmetric_difference(region).area), repr(worst))
for text in sys.argv[1:]:
    check(text)
)";

// Seventeen digits again, so that float32 positions sent as doubles turn back into the same
// float32 values in the script. Its distance test near the join limit depends on that.
std::string Json(const std::vector<double>& values) {
    std::string s = "[";
    char buffer[40];
    for (size_t i = 0; i < values.size(); ++i) {
        snprintf(buffer, sizeof(buffer), "%s%.17g", i ? "," : "", values[i]);
        s += buffer;
    }
    return s + "]";
}

std::string Json(const int32_t* values, int32_t n) {
    std::string s = "[";
    for (int32_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(values[i]);
    return s + "]";
}

struct PatchResult {
    double expected = 0, area = 0, difference = 0, uvError = 0;
};

// Projects the scene; the reference's input.
std::string ProjectField(const FieldScene& scene, Projection& p) {
    // The mesh that carries the texture coordinates is taken from this block, which ends with the
    // function. shape_tex_coords therefore has to run in here, and callers may use the
    // projection's outputs afterwards but not its shape_mesh.
    const BlockWriter block = MeshBlock({scene.shape, scene.shapeUv, scene.shapeIndices, 1.0f});
    mesh_projection& m = p.m;
    scene.Fill(m, &MeshOf(block));
    m.project();
    // Starts as an empty list that shape_tex_coords fills. The count is in vertices, with two
    // floats each, and the memory is released here after the values have been copied.
    ProjectionList<float> uv = {};
    m.shape_tex_coords(uv);
    EXPECT_EQ(uv.count, m.output_positions.count);

    // The fill starts under the fan's centre.
    const int32_t* s = m.selected_target_indices.data + 3 * m.seed;
    // Finds the seed's number in the scene by comparing index triples, since the script works on
    // the full list. No two triangles of the scene have the same triple, so there is one match; -1
    // would mean the selection changed a triangle's indices or their order.
    int32_t seed = -1;
    for (size_t t = 0; t < scene.targetIndices.size(); t += 3) {
        if (std::equal(s, s + 3, scene.targetIndices.begin() + long(t))) seed = int32_t(t / 3);
    }
    EXPECT_GE(seed, 0);
    std::vector<double> t3, t2, s2, o2, suv(scene.shapeUv.begin(), scene.shapeUv.end()), ouv;
    for (const Vector3f& v : scene.target) {
        double x, y;
        scene.frame.Flatten(v, x, y);
        // The script gets both forms: the 3D floats decide which triangles face the direction and
        // which corners are close enough to join, the flattened ones give the areas.
        t3.insert(t3.end(), {v.x, v.y, v.z});
        t2.insert(t2.end(), {x, y});
    }
    for (const Vector3f& v : scene.shape) {
        double x, y;
        scene.frame.Flatten(v, x, y);
        s2.insert(s2.end(), {x, y});
    }
    // Positions and texture coordinates are collected in the same order, so the script can pair
    // vertex i with coordinate i.
    for (int32_t i = 0; i < m.output_positions.count; ++i) {
        double x, y;
        scene.frame.Flatten(m.output_positions.data[i], x, y);
        o2.insert(o2.end(), {x, y});
        ouv.insert(ouv.end(), {uv.data[2 * i], uv.data[2 * i + 1]});
    }
    runtime::MemFree(uv.data);
    const Vector3f d = scene.frame.Direction();
    // The names must match those that kPatchScript looks up. The whole scene is one argument, for
    // which the script prints one line.
    std::string json =
        "{\"direction\":" + Json({d.x, d.y, d.z}) + ",\"target3\":" + Json(t3) +
        ",\"target2\":" + Json(t2) + ",\"target_indices\":" +
        Json(scene.targetIndices.data(), int32_t(scene.targetIndices.size())) +
        ",\"shape2\":" + Json(s2) + ",\"shape_indices\":" +
        Json(scene.shapeIndices.data(), int32_t(scene.shapeIndices.size())) +
        ",\"shape_uv\":" + Json(suv) + ",\"output2\":" + Json(o2) +
        ",\"output_indices\":" + Json(m.output_indices.data, m.output_indices.count) +
        ",\"output_uv\":" + Json(ouv) + ",\"seed\":" + std::to_string(seed) + "}";
    return json;
}

// Projects four fields with the same fan and checks each against the reference patch: area, place,
// texture coordinates and orientation. Two of the fields are cut so that the fill must stop, one
// is split so narrowly that it must pass.
TEST(MeshProjectionTest, ProjectionCoversTheSeedsPatch) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const struct {
        const char* name;
        double cliffAt, splitAt, splitOffset;
    } cases[] = {
        {"smooth field", -100, 100, 0},
        // The cliff's upper side holds the start triangle (it is nearer to the fan);
        // the lower side is covered but not reached.
        {"cliff", 0.5, 100, 0},
        // Split vertices 2^-10 apart (squared 9.5e-7) still join the halves.
        {"split at 1e-6", 100, -0.25, 1.0 / 1024},
        // At 1.5e-3 (squared 2.25e-6) the left half is not reached.
        {"split at 2e-6", 100, -0.25, 1.5e-3},
    };
    // The projections are kept because their output triangles are looked at again after the script
    // has run. The scenes do not outlive their turn of the loop, and the later checks read only
    // the outputs and the direction.
    std::vector<std::unique_ptr<Projection>> projections;
    std::vector<std::string> inputs;
    for (const auto& c : cases) {
        const FieldScene scene(c.cliffAt, c.splitAt, c.splitOffset);
        projections.push_back(std::make_unique<Projection>());
        inputs.push_back(ProjectField(scene, *projections.back()));
    }
    bool ok = false;
    std::istringstream out(RunPython(kPatchScript, inputs, &ok));
    ASSERT_TRUE(ok);
    double areas[4] = {};
    for (int i = 0; i < 4; ++i) {
        const char* name = cases[i].name;
        // The errors start at 1, well over their limits, so a value that was not read cannot pass
        // for a good one.
        double expected = 0, area = 0, difference = 1, uvError = 1;
        ASSERT_TRUE(out >> expected >> area >> difference >> uvError) << name;
        // The fan covers about 2.38; the lower bound makes sure that the reference itself found a
        // patch worth comparing.
        EXPECT_GT(expected, 0.3) << name;
        // The area is the sum over our triangles, so overlapping ones count twice and show here.
        // The difference below is taken from their union and shows pieces in the wrong place,
        // which a matching sum would not.
        EXPECT_NEAR(area, expected, 1e-4) << name;
        EXPECT_LT(difference, 1e-4) << name;
        // The script reports 1 when an output vertex lies in no fan triangle, so this also fails
        // for a vertex outside the fan.
        EXPECT_LT(uvError, 1e-5) << name;
        // Outputs face along the direction.
        const mesh_projection& m = projections[size_t(i)]->m;
        for (int32_t t = 0; t < m.output_indices.count; t += 3) {
            const Vector3f* o = m.output_positions.data;
            const Vector3f& a = o[m.output_indices.data[t]];
            const Vector3f& b = o[m.output_indices.data[t + 1]];
            const Vector3f& c = o[m.output_indices.data[t + 2]];
            Vector3f n;
            n.Cross({b.x - a.x, b.y - a.y, b.z - a.z}, {c.x - a.x, c.y - a.y, c.z - a.z});
            // Zero is allowed for triangles without area; a negative value means the winding was
            // turned over.
            EXPECT_GE(n.Dot(m.direction), 0.0f) << name;
        }
        areas[i] = area;
    }
    // Ten triangles with two sides of 0.9 and an angle of 36 degrees between them, each 0.5 * 0.81
    // * 0.5878 = 0.238, together about 2.381.
    const double fan = 0.5 * 10 * 0.9 * 0.9 * std::sin(2 * M_PI / 10);
    // The smooth field and the narrow split must give the whole fan; the cliff and the wide split
    // must lose a clear part of it. Without these checks a reference that leaked across the cut in
    // the same way as the projection would go unnoticed.
    EXPECT_NEAR(areas[0], fan, 1e-4);
    EXPECT_NEAR(areas[2], fan, 1e-4);
    EXPECT_LT(areas[1], fan - 0.1);
    EXPECT_LT(areas[3], fan - 0.1);
}

// Compares the polygons before welding with the welded vertices. An edge crossing has to become
// one output vertex however many polygons touch it, while a target vertex is repeated once for
// each polygon that holds it.
TEST(MeshProjectionTest, CrossingsAreSharedTargetVerticesRepeated) {
    const FieldScene scene(-100, 100, 0);
    Projection p;
    mesh_projection& m = p.m;
    scene.Fill(m, nullptr);
    m.project();
    ASSERT_GT(m.weld_count, 0);
    // Each weld entry stands for one output vertex, so counting entries below counts outputs.
    ASSERT_EQ(m.output_positions.count, m.weld_count);
    // Per target vertex: the polygons holding it, and its output vertices.
    std::map<int32_t, std::set<int32_t>> vertexPolygons;
    std::map<int32_t, int> vertexOutputs;
    // Per crossing (unordered edge pairs): the polygons, and output vertices.
    using Crossing = std::array<int32_t, 4>;
    std::map<Crossing, std::set<int32_t>> crossingPolygons;
    std::map<Crossing, int> crossingOutputs;
    // Brings both edges into ascending order. Two neighbouring triangles run along their shared
    // edge in opposite directions, so one may record (7, 3) and the other (3, 7) for the same
    // crossing.
    const auto crossing = [](int32_t ta, int32_t tb, int32_t sa, int32_t sb) {
        return Crossing{std::min(ta, tb), std::max(ta, tb), std::min(sa, sb), std::max(sa, sb)};
    };
    for (int32_t q = 0; q < m.polygon_count; ++q) {
        const ProjectionPolygon& polygon = m.polygons.data[q];
        // A polygon is a run of points from first to first + count in the four key lists.
        for (int32_t k = polygon.first; k < polygon.first + polygon.count; ++k) {
            const int32_t ta = m.point_keys[0].data[k], tb = m.point_keys[1].data[k];
            const int32_t sa = m.point_keys[2].data[k], sb = m.point_keys[3].data[k];
            // A first index without a second is a target vertex, a second index marks a crossing.
            // Shape vertices have neither and are not counted.
            if (ta != -1 && tb == -1) vertexPolygons[ta].insert(q);
            if (tb != -1) crossingPolygons[crossing(ta, tb, sa, sb)].insert(q);
        }
    }
    for (int32_t i = 0; i < m.weld_count; ++i) {
        // The weld entries use the same key layout as the points, so the two sides can be matched
        // by key.
        const int32_t ta = m.weld_keys[0].data[i], tb = m.weld_keys[1].data[i];
        if (ta != -1 && tb == -1) ++vertexOutputs[ta];
        if (tb != -1) {
            ++crossingOutputs[crossing(ta, tb, m.weld_keys[2].data[i], m.weld_keys[3].data[i])];
        }
    }
    size_t repeated = 0, shared = 0;
    for (const auto& [v, polygons] : vertexPolygons) {
        // Looking up a vertex that got no output inserts 0, which differs from the number of
        // polygons and fails, so a lost vertex is caught as well as a merged one.
        EXPECT_EQ(vertexOutputs[v], int(polygons.size())) << "target vertex " << v;
        if (polygons.size() > 1) ++repeated;
    }
    for (const auto& [key, polygons] : crossingPolygons) {
        EXPECT_EQ(crossingOutputs[key], 1);
        if (polygons.size() > 1) ++shared;
    }
    // The rules above hold trivially for points in a single polygon. These counts make sure that
    // the scene has target vertices and crossings that several polygons share.
    EXPECT_GT(repeated, 5u);
    EXPECT_GT(shared, 5u);
}

// Runs only the selection, on one target triangle whose facing value f equals the limit to the
// last bit, and then with the limit moved.
TEST(MeshProjectionTest, FacingLimitIsStrict) {
    // A target in the plane z = 0 (unit normal exactly +z) under a direction
    // whose z is 0.1f: f is exactly 0.1f.
    const float dz = 0.1f;
    // The x part makes the length 1, as 0.995 squared plus 0.1 squared is 1. The normal is exactly
    // +z, so f is simply dz with no rounding of its own.
    const Vector3f direction = {float(std::sqrt(1.0 - double(dz) * dz)), 0.0f, dz};
    const struct {
        float limit;
        // Counts indices and not triangles, so 3 means that the one triangle was selected.
        int32_t selected;
    } cases[] = {{0.1f, 0}, {std::nextafter(0.1f, 0.0f), 3}, {-0.1f, 0}, {-0.5f, 0}};
    // At 0.1f the triangle is rejected, and at the next float below it is taken, so equality does
    // not pass. The negative limits reject it too although f = 0.1 is greater than -0.1, so a
    // negative limit is not a plain lower bound on f.
    for (const auto& c : cases) {
        Projection p;
        mesh_projection& m = p.m;
        Fill(m.target_positions, std::vector<Vector3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
        Fill(m.target_indices, std::vector<int32_t>{0, 1, 2});
        // A shape triangle across the direction, a little above.
        const Vector3f a = {0.2f, 0.2f, 0.2f};
        // e2 comes out as (-dz, 0, direction.x), and e1 x e2 is the direction itself. The shape
        // triangle spanned by the two thus faces the direction fully, with f about 1.
        Vector3f e1 = {0, 1, 0}, e2;
        e2.Cross(direction, e1);
        Fill(m.shape_positions,
             std::vector<Vector3f>{a,
                                   {a.x, a.y + 0.1f, a.z},
                                   {a.x + 0.1f * e2.x, a.y + 0.1f * e2.y, a.z + 0.1f * e2.z}});
        Fill(m.shape_indices, std::vector<int32_t>{0, 1, 2});
        m.direction = direction;
        m.target_facing_limit = c.limit;
        m.shape_facing_limit = 0.258819f;
        m.select_triangles();
        EXPECT_EQ(m.selected_target_count, c.selected) << c.limit;
        // The shape is selected in all four cases, so the change in the target count comes from
        // the target limit alone.
        EXPECT_EQ(m.selected_shape_count, 3) << c.limit;
    }
}

// Three ways to have nothing to project. project() and shape_tex_coords must both finish with
// empty lists, the latter even though shape_mesh is null.
TEST(MeshProjectionTest, EmptyInputsGiveEmptyOutputs) {
    const FieldScene scene(-100, 100, 0);
    const struct {
        const char* name;
        bool emptyShape, emptyTarget, shapeFacesAway;
    } cases[] = {
        {"no shape triangle", true, false, false},
        {"no target triangle", false, true, false},
        {"no facing shape triangle", false, false, true},
    };
    for (const auto& c : cases) {
        Projection p;
        mesh_projection& m = p.m;
        scene.Fill(m, nullptr);
        if (c.emptyShape) {
            // The list holds memory of its own, which has to be released before the pointer is
            // overwritten. This case ends with a null pointer, whereas the empty target below
            // keeps its data and only has a count of 0.
            runtime::MemFree(m.shape_indices.data);
            m.shape_indices = {};
        }
        if (c.emptyTarget) m.target_indices.count = 0;
        if (c.shapeFacesAway) {
            // Turning the direction round makes the fan face away from it, so its triangles fail
            // the positive shape limit. The field is turned away as well, and the sign of the
            // target limit is changed along with it.
            m.direction = {-m.direction.x, -m.direction.y, -m.direction.z};
            m.target_facing_limit = -0.1f;
        }
        m.project();
        EXPECT_EQ(m.output_positions.count, 0) << c.name;
        EXPECT_EQ(m.output_indices.count, 0) << c.name;
        ProjectionList<float> uv = {};
        m.shape_tex_coords(uv);
        EXPECT_EQ(uv.count, 0) << c.name;
        runtime::MemFree(uv.data);
    }
}

// Fills the weld table by hand instead of running project(), since a fan triangle without area is
// needed together with a weld entry that refers to it.
TEST(MeshProjectionTest, DegenerateShapeTriangleTakesItsFirstCorner) {
    // A weld entry for a target vertex in a shape triangle without area: its
    // weights would be 0 / 0.
    const BlockWriter block = MeshBlock({{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
                                         {0.25f, 0.5f, 0.75f, 1.0f, 0.0f, 0.0f},
                                         {0, 1, 2},
                                         1.0f});
    Projection p;
    mesh_projection& m = p.m;
    Fill(m.shape_positions, std::vector<Vector3f>{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}});
    Fill(m.target_positions, std::vector<Vector3f>{{0.5f, 0, 0}});
    m.shape_mesh = &MeshOf(block);
    m.direction = {0, 0, 1};
    // Both reservations have to come before the writes below, which go directly into the reserved
    // lists without setting their counts.
    ASSERT_TRUE(m.reserve_pairs(1, mesh_projection::kPointsPerPair));
    ASSERT_TRUE(m.reserve_weld_table(1));
    // Six lists hold the corners of polygon 0's two triangles; k % 3 gives both the corners 0, 1,
    // 2.
    for (int k = 0; k < 6; ++k) m.polygon_triangles[k].data[0] = k % 3;
    // The key {0, -1, -1, -1} names target vertex 0, the kind of entry whose texture coordinate
    // has to be interpolated in the shape triangle.
    m.weld_keys[0].data[0] = 0;
    m.weld_keys[1].data[0] = -1;
    m.weld_keys[2].data[0] = -1;
    m.weld_keys[3].data[0] = -1;
    // Ties the entry to polygon 0, and so to the flat shape triangle set above.
    m.weld_polygons.data[0] = 0;
    m.weld_count = 1;
    // One position for the one weld entry, halfway between the first two shape corners.
    // Interpolating along the line would give (0.5, 0.75), so the values expected below can only
    // be those of the first corner.
    Fill(m.output_positions, std::vector<Vector3f>{{0.5f, 0, 0}});
    ProjectionList<float> uv = {};
    m.shape_tex_coords(uv);
    ASSERT_EQ(uv.count, 1);
    // Compared exactly, because the first corner's coordinates are to be taken over as they are; a
    // NaN would fail the comparison too.
    EXPECT_EQ(uv.data[0], 0.25f);
    EXPECT_EQ(uv.data[1], 0.5f);
    runtime::MemFree(uv.data);
}

}  // namespace
