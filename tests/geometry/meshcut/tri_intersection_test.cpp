// The intersection of two triangles: random non-coplanar pairs against
// CGAL's exact intersection of two Triangle_3, with every segment end
// rebuilt from its edge records, the listed configurations as a table, and
// the exceptions of the boolean code.
#include "geometry/meshcut/tri_intersection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if GEOMETRY_TESTS_CGAL_EXACT
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/intersections.h>
#endif

using namespace geometry;

namespace {

using Triangle = std::array<Vector3f, 3>;
// The identity index list serves both triangles, so corner i of either one is simply element i of
// its position array.
constexpr int32_t kCorners[3] = {0, 1, 2};

// The pair's test record over the two corner arrays, normals as the border
// code computes them.
struct PairTest {
    // The record points into these members, so a PairTest must stay where it was built: a copied
    // one would still read the corners and normals of its source.
    Triangle first, second;
    Vector3d n1{}, n2{};
    tri_intersection test{};

    // The record gets pointers to the members first and second rather than to the parameters,
    // which may be temporaries. A zero-area triangle has no normal and counts as a failure here,
    // but the constructor still runs to its end.
    PairTest(const Triangle& a, const Triangle& b) : first(a), second(b) {
        EXPECT_TRUE(triangle_normal(a[0], a[1], a[2], n1));
        EXPECT_TRUE(triangle_normal(b[0], b[1], b[2], n2));
        test.positions1 = first.data();
        test.positions2 = second.data();
        test.triangle1 = kCorners;
        test.triangle2 = kCorners;
        test.normal1 = &n1;
        test.normal2 = &n2;
    }
};

double Distance(const Vector3d& a, const Vector3d& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

// Edge i runs from corner i to corner (i + 1) % 3, so edge 2 closes the triangle back to corner 0.
// On edge 0 from (-1, 0.5, 0) to (1, 0.5, 0), param 0.5 gives x = -1 + 0.5 * 2 = 0, the point (0,
// 0.5, 0).
Vector3d OnEdge(const Triangle& t, int32_t edge, float param) {
    const Vector3f& p = t[edge];
    const Vector3f& q = t[(edge + 1) % 3];
    return {p.x + param * (double(q.x) - p.x), p.y + param * (double(q.y) - p.y),
            p.z + param * (double(q.z) - p.z)};
}

// Every edge an end names rebuilds the end's point, and it names at least one.
void ExpectEndsOnEdges(const PairTest& pair, const tri_intersection::segment& s) {
    // A negative edge index means that the end names no edge of that triangle, and its parameter
    // is then not read. An end may name an edge of both triangles; each rebuilt point must then
    // agree with it.
    const std::pair<const tri_intersection::segment_end*, Vector3d> ends[2] = {
        {&s.start_end, s.start}, {&s.end_end, s.end}};
    for (const auto& [end, point] : ends) {
        EXPECT_TRUE(end->edge1 >= 0 || end->edge2 >= 0);
        if (end->edge1 >= 0) {
            EXPECT_LT(Distance(OnEdge(pair.first, end->edge1, end->t1), point), 1e-5);
        }
        if (end->edge2 >= 0) {
            EXPECT_LT(Distance(OnEdge(pair.second, end->edge2, end->t2), point), 1e-5);
        }
    }
}

// An edge of -1 stands for a point that is not on an edge of that triangle.
struct EndCase {
    Vector3d point;
    int32_t edge1, edge2;
};

struct PairCase {
    const char* name;
    Triangle first, second;
    int count;
    std::array<EndCase, 2> ends;  // the first segment's, in either order
};

TEST(TriIntersection, ListedConfigurations) {
    const Triangle ground = {{{-5, -5, 0}, {5, -5, 0}, {0, 5, 0}}};
    // In the chain-links row the planes z = 0 and x = 0 meet in the y axis. There the first
    // triangle covers y from 0.5, on its edge 0, to about 2.17, and the second from 0 to 1, on its
    // edge 0. The overlap from 0.5 to 1 is the segment, so one end names edge 0 of the first
    // triangle and the other edge 0 of the second.
    const PairCase cases[] = {
        // Each passes through the other's edge: one end on an edge of each.
        {"chain links",
         {{{-1, 0.5f, 0}, {1, 0.5f, 0}, {0.5f, 3, 0}}},
         {{{0, 1, -1}, {0, 1, 1}, {0, -1, 1}}},
         1,
         {{{{0, 0.5, 0}, 0, -1}, {{0, 1, 0}, -1, 0}}}},
        // The second pierces the first's interior: both ends on its edges.
        {"piercing",
         ground,
         {{{0, 0, -1}, {1, 0, 1}, {-1, 0, 1}}},
         1,
         {{{{0.5, 0, 0}, -1, 0}, {{-0.5, 0, 0}, -1, 2}}}},
        // A vertex on the other plane crosses at t = 0 of its edge.
        {"vertex on the plane",
         {{{0, 0, 0}, {1, 0, 1}, {1, 0, -1}}},
         ground,
         1,
         {{{{0, 0, 0}, 0, -1}, {{1, 0, 0}, 1, -1}}}},
        {"apart", ground, {{{0, 0, 1}, {1, 0, 2}, {-1, 0, 2}}}, 0, {}},
        // Touching in one point only.
        {"touching", ground, {{{0, 0, 0}, {1, 0, 2}, {-1, 0, 2}}}, 0, {}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        PairTest pair(c.first, c.second);
        // A wrong count has to end the test, because the first segment is read below.
        ASSERT_EQ(pair.test.intersect(), c.count);
        if (c.count == 0) continue;
        const tri_intersection::segment& s = pair.test.segments[0];
        ExpectEndsOnEdges(pair, s);
        // The direction of a segment is not part of the expectation. A start away from the first
        // listed point selects the reversed order, and the checks below then fail if that order
        // does not fit either.
        const bool swapped = Distance(s.start, c.ends[0].point) > 1e-6;
        const EndCase& first = c.ends[swapped ? 1 : 0];
        const EndCase& second = c.ends[swapped ? 0 : 1];
        EXPECT_LT(Distance(s.start, first.point), 1e-6);
        EXPECT_LT(Distance(s.end, second.point), 1e-6);
        EXPECT_EQ(s.start_end.edge1, first.edge1);
        EXPECT_EQ(s.start_end.edge2, first.edge2);
        EXPECT_EQ(s.end_end.edge1, second.edge1);
        EXPECT_EQ(s.end_end.edge2, second.edge2);
    }
}

// Each edge of the first triangle runs along the whole matching edge of its copy, and segment i is
// expected to come from edge i, so the order of the segments is checked as well.
TEST(TriIntersection, IdenticalTrianglesGiveOneSegmentPerEdge) {
    const Triangle t = {{{0, 0, 1}, {2, 0.5f, 1}, {0.5f, 3, 1}}};
    PairTest pair(t, t);
    ASSERT_EQ(pair.test.intersect(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const tri_intersection::segment& s = pair.test.segments[i];
        EXPECT_EQ(s.start_end.edge1, i);
        EXPECT_EQ(s.end_end.edge1, i);
        // The edge meets its two neighbours of the copy at its ends.
        EXPECT_EQ(std::min(s.start_end.t2, s.end_end.t2), 0.0f);
        EXPECT_EQ(std::max(s.start_end.t2, s.end_end.t2), 1.0f);
        const double length = Distance(s.start, s.end);
        Vector3d a, b;
        a.SetFromFloat(t[i]);
        b.SetFromFloat(t[(i + 1) % 3]);
        EXPECT_NEAR(length, Distance(a, b), 1e-6);
        ExpectEndsOnEdges(pair, s);
    }
}

TEST(TriIntersection, EdgeThroughAVertexRaisesError2) {
    // The first edge passes through the second triangle's first vertex and
    // so meets all three of its edges.
    const Triangle first = {{{-1, 0, 0}, {3, 0, 0}, {1, -5, 0}}};
    const Triangle second = {{{0, 0, 0}, {2, 1, 0}, {2, -1, 0}}};
    // The first edge has length 4 along x, so it meets the vertex at x = 0 at t = 0.25, once for
    // each of the two edges that share it, and the opposite edge at x = 2 at t = 0.75. That makes
    // three meetings where a segment has two ends.
    PairTest pair(first, second);
    // The copy holds the same pointers as the record, which lets the test see that the exception
    // left positions1 as it was.
    const tri_intersection before = pair.test;
    try {
        pair.test.intersect();
        FAIL() << "no exception";
    } catch (const simple_boolean_exception& e) {
        EXPECT_STREQ(e.text(), "tri_intersection::coplanar_intersection: bad N (2)");
    }
    EXPECT_EQ(pair.test.positions1, before.positions1);
    // The same error must also be catchable as boolean_exception, so a handler for either type
    // receives it.
    PairTest again(first, second);
    try {
        again.test.intersect();
        FAIL() << "no exception";
    } catch (const boolean_exception& e) {
        EXPECT_STREQ(e.text(), "tri_intersection::coplanar_intersection: bad N (2)");
    }
}

TEST(TriIntersection, RaisesEveryMessageOfTheTable) {
    const char* const messages[] = {
        boolean_error::kCoplanarBadN,      boolean_error::kIncorrectTriangleAdding,
        boolean_error::kContourOpened,     boolean_error::kNeedsSupport22,
        boolean_error::kNeedsSupport23,    boolean_error::kFindPolygonFailed,
        boolean_error::kEnterExitDirection};
    // These run parallel to the messages: entry i is the number that ends message i, so a new
    // message needs its number at the same place.
    const char* const numbers[] = {"(2)", "(20)", "(21)", "(22)", "(23)", "(30)", "(35)"};
    for (size_t i = 0; i < std::size(messages); ++i) {
        try {
            raise_boolean_error(messages[i]);
        } catch (const boolean_exception& e) {
            EXPECT_STREQ(e.text(), messages[i]);
            const std::string text = e.text();
            EXPECT_EQ(text.substr(text.size() - std::strlen(numbers[i])), numbers[i]);
        }
    }
    // A message from a buffer that goes away is kept by the exception.
    std::string scratch = "find_polygon_by_index: fail (30)";
    try {
        raise_boolean_error(scratch.c_str());
    } catch (const simple_boolean_exception& e) {
        // Assigning the same length overwrites the characters in place, so an exception that had
        // kept only the pointer would now show a row of x.
        scratch.assign(scratch.size(), 'x');
        EXPECT_STREQ(e.text(), "find_polygon_by_index: fail (30)");
    }
    try {
        raise_boolean_error("");
    } catch (const boolean_exception& e) {
        EXPECT_STREQ(e.text(), "");
    }
}

TEST(TriIntersection, ZeroAreaTriangleIntersectsNothing) {
    Vector3d n;
    EXPECT_FALSE(triangle_normal({0, 0, 0}, {1, 1, 1}, {2, 2, 2}, n));
    Vector3f start, end;
    // The three collinear points lie on the line x = z, which passes through the ground triangle
    // at the origin. The refusal therefore comes from the missing area and not from a lack of
    // contact.
    EXPECT_FALSE(intersect_triangles({-1, 0, -1}, {1, 0, 1}, {3, 0, 3}, {-5, -5, 0}, {5, -5, 0},
                                     {0, 5, 0}, start, end));
    EXPECT_TRUE(intersect_triangles({-5, -5, 0}, {5, -5, 0}, {0, 5, 0}, {0, 0, -1}, {1, 0, 1},
                                    {-1, 0, 1}, start, end));
    // The second triangle crosses z = 0 halfway up two of its edges, at x = 0.5 and x = -0.5.
    // Either may be the start, so only the size and the zero sum are checked.
    EXPECT_NEAR(std::fabs(start.x), 0.5f, 1e-6f);
    EXPECT_NEAR(start.x + end.x, 0.0f, 1e-6f);
}

#if GEOMETRY_TESTS_CGAL_EXACT
TEST(TriIntersection, RandomPairsMatchCgal) {
    using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
    std::mt19937 random(132);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    const auto randomTriangle = [&] {
        Triangle t;
        for (Vector3f& p : t) p = {coordinate(random), coordinate(random), coordinate(random)};
        return t;
    };
    // The kernel takes over the float coordinates exactly and computes without rounding, so the
    // reference decides correctly even for pairs that barely touch.
    const auto toCgal = [](const Triangle& t) {
        return Kernel::Triangle_3({t[0].x, t[0].y, t[0].z}, {t[1].x, t[1].y, t[1].z},
                                  {t[2].x, t[2].y, t[2].z});
    };
    int crossing = 0, apart = 0;
    for (int i = 0; i < 600; ++i) {
        const Triangle a = randomTriangle(), b = randomTriangle();
        Vector3d n;
        if (!triangle_normal(a[0], a[1], a[2], n) || !triangle_normal(b[0], b[1], b[2], n)) {
            continue;
        }
        const auto exact = CGAL::intersection(toCgal(a), toCgal(b));
        // The pointer form of get yields null when the result holds something other than a
        // segment. A pair that meets in a single point is therefore counted as apart, matching the
        // touching row of the table.
        const Kernel::Segment_3* segment = exact ? boost::get<Kernel::Segment_3>(&*exact) : nullptr;
        PairTest pair(a, b);
        const int count = pair.test.intersect();
        SCOPED_TRACE(i);
        if (segment == nullptr) {
            EXPECT_EQ(count, 0);
            ++apart;
            continue;
        }
        ASSERT_EQ(count, 1);
        ++crossing;
        const tri_intersection::segment& s = pair.test.segments[0];
        const auto toPoint = [](const Kernel::Point_3& p) {
            return Vector3d{CGAL::to_double(p.x()), CGAL::to_double(p.y()), CGAL::to_double(p.z())};
        };
        const Vector3d p = toPoint(segment->source()), q = toPoint(segment->target());
        // The two libraries may run the segment in opposite directions, so both pairings of the
        // ends are measured and the closer one counts.
        const double straight = std::max(Distance(s.start, p), Distance(s.end, q));
        const double crossed = std::max(Distance(s.start, q), Distance(s.end, p));
        EXPECT_LT(std::min(straight, crossed), 1e-5);
        ExpectEndsOnEdges(pair, s);
    }
    // Both outcomes must have turned up often enough, or the comparison could pass without having
    // tested one of them.
    EXPECT_GT(crossing, 50);
    EXPECT_GT(apart, 50);
}
#endif

}  // namespace
