// The tree queries against outside references on random scenes (Embree for
// nearest hits, CGAL for closest points, a plain loop over every edge for
// the edge query), and the traversal's own rules on small fixtures.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/closest_point.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/query_box_tests.h"
#include "geometry_scene.h"

#if GEOMETRY_TESTS_EMBREE
#include <embree3/rtcore.h>
#endif
#if GEOMETRY_TESTS_CGAL
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#endif

using namespace geometry;

namespace {

// A triangle with its corners already in world coordinates, together with the shape and the
// triangle number that a filter reports. This lets a hit named by a reference library be matched
// to bestShape and bestElement.
struct WorldTriangle {
    Vector3d v[3];
    const GeometryShape* shape;
    int triangle;
};

// Six placed soups and two in world coordinates: about 4000 triangles.
struct RandomScene {
    // Members are destroyed in reverse order, so the tree declared here outlives the shapes.
    GeometryTree tree;
    std::vector<std::unique_ptr<TestShape>> shapes;
    std::vector<WorldTriangle> triangles;

    // One generator supplies every mesh and placement in turn, so the seed alone fixes the scene.
    // The shapes sit behind unique_ptr, which keeps their addresses valid for the tree and for the
    // triangle list while the vector grows.
    explicit RandomScene(unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < 8; ++i) {
            TriMesh mesh;
            RandomSoup(mesh, 500, 8.0f, 1.5f, random);
            Transform34f placement = RandomPlacement(random, 8.0f);
            shapes.push_back(MakeTestShape(mesh, i < 6 ? &placement : nullptr));
            GeometryTree::Insert(tree.groups[0], shapes.back()->shape);
        }
        for (const auto& s : shapes) {
            for (int t = 0; t < s->block->mesh.TriangleCount(); ++t) {
                triangles.push_back(
                    {{s->Corner(t, 0), s->Corner(t, 1), s->Corner(t, 2)}, &s->shape, t});
            }
        }
    }
    GeometryTree::Group& group() { return tree.groups[0]; }
};

// Draws a point from the cube reaching from -spread to spread on each axis. Braced initialisation
// is evaluated left to right, so the draws go to x, y and z in that order and a seed gives the
// same points everywhere that the distribution does.
Vector3d RandomPoint(std::mt19937& random, double spread) {
    std::uniform_real_distribution<double> value(-spread, spread);
    return {value(random), value(random), value(random)};
}

#if GEOMETRY_TESTS_EMBREE
// Embree receives the scene as one flat list of world triangles, each with three vertices of its
// own. Its primID is therefore an index into scene.triangles, which names the shape and triangle
// that the filter should have kept.
TEST(GeometryQueryTest, RaysFindWhatEmbreeFinds) {
    RandomScene scene(21);
    RTCDevice device = rtcNewDevice("threads=1");
    ASSERT_NE(device, nullptr);
    RTCScene rtScene = rtcNewScene(device);
    // Robust mode makes Embree avoid shortcuts that could lose hits close to triangle edges, since
    // a lost reference hit would look like an error of the tree.
    rtcSetSceneFlags(rtScene, RTC_SCENE_FLAG_ROBUST);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    const size_t n = scene.triangles.size();
    // The buffers belong to the Embree geometry and have to be filled before rtcCommitGeometry,
    // which is when Embree takes in their contents.
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * n));
    auto* indices = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), n));
    for (size_t t = 0; t < n; ++t) {
        for (int k = 0; k < 3; ++k) {
            const Vector3d& v = scene.triangles[t].v[k];
            // Nine floats make up a triangle. Corner 1 of triangle 2 starts at float 9 * 2 + 3 * 1
            // = 21 and is vertex 3 * 2 + 1 = 7.
            vertices[9 * t + 3 * k] = float(v.x);
            vertices[9 * t + 3 * k + 1] = float(v.y);
            vertices[9 * t + 3 * k + 2] = float(v.z);
            indices[3 * t + k] = unsigned(3 * t + k);
        }
    }
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(rtScene, geometry);
    // The scene holds its own reference after the attach, so the local handle can go now and
    // releasing the scene later frees the geometry.
    rtcReleaseGeometry(geometry);
    rtcCommitScene(rtScene);

    std::mt19937 random(5);
    int hits = 0;
    for (int i = 0; i < 600; ++i) {
        const Vector3d origin = RandomPoint(random, 20.0);
        const Vector3d target = RandomPoint(random, 8.0);
        Vector3d direction;
        // The direction runs from origin to target without being normalised, so the target lies at
        // t = 1, or at t = 4 once the direction is scaled by 0.25. Both libraries measure t in
        // lengths of the direction, so the distances compare directly.
        target.Subtract(origin, direction);
        if (i % 3 == 0) direction.Scale(0.25);  // t counts lengths of the direction

        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh = {};
        rh.ray.org_x = float(origin.x);
        rh.ray.org_y = float(origin.y);
        rh.ray.org_z = float(origin.z);
        rh.ray.dir_x = float(direction.x);
        rh.ray.dir_y = float(direction.y);
        rh.ray.dir_z = float(direction.z);
        rh.ray.tnear = 0.0f;
        rh.ray.tfar = std::numeric_limits<float>::infinity();
        rh.ray.mask = 0xFFFFFFFFu;
        // Embree writes the hit fields only when it finds something. The invalid id set here is
        // what marks a miss afterwards.
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(rtScene, &context, &rh);

        RayFilter filter;
        filter.origin = origin;
        filter.direction = direction;
        const bool hit = GeometryTree::RayQuery(scene.group(), filter);
        ASSERT_EQ(hit, rh.hit.geomID != RTC_INVALID_GEOMETRY_ID) << "ray " << i;
        if (!hit) continue;
        ++hits;
        const double t = filter.maxDistance;
        // After a hit tfar holds Embree's distance. It was computed in floats, hence a tolerance
        // that grows with t.
        EXPECT_NEAR(t, rh.ray.tfar, 1e-5 * (1.0 + t)) << "ray " << i;
        const WorldTriangle& expected = scene.triangles[rh.hit.primID];
        if (expected.shape != filter.bestShape || expected.triangle != filter.bestElement) {
            // Only a near tie may pick another triangle.
            EXPECT_NEAR(t, rh.ray.tfar, 1e-6 * (1.0 + t)) << "ray " << i;
        }
        // The side follows the world normal.
        EXPECT_EQ(filter.hitSide, filter.direction.Dot(filter.hitNormal) < 0.0 ? 2 : 1);
    }
    // Guards against a scene where nearly all rays miss and the comparisons above would prove
    // little: more than half of the 600 rays must hit.
    EXPECT_GT(hits, 300);
    rtcReleaseScene(rtScene);
    rtcReleaseDevice(device);
}
#endif

#if GEOMETRY_TESTS_CGAL
// Compares each kept distance with CGAL's tree over the same world triangles, then checks the
// filter's fields against each other: the delta must have the kept length, and adding it to the
// query point must land on the triangle that the filter names.
TEST(GeometryQueryTest, DistancesMatchCgal) {
    using Kernel = CGAL::Simple_cartesian<double>;
    using Triangle = Kernel::Triangle_3;
    using Iterator = std::vector<Triangle>::iterator;
    using Tree =
        CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_triangle_primitive<Kernel, Iterator>>>;

    RandomScene scene(33);
    std::vector<Triangle> triangles;
    for (const WorldTriangle& w : scene.triangles) {
        triangles.emplace_back(Kernel::Point_3(w.v[0].x, w.v[0].y, w.v[0].z),
                               Kernel::Point_3(w.v[1].x, w.v[1].y, w.v[1].z),
                               Kernel::Point_3(w.v[2].x, w.v[2].y, w.v[2].z));
    }
    // CGAL's primitives refer to the triangles through iterators, so the vector must stay
    // unchanged and alive while this tree is used.
    Tree reference(triangles.begin(), triangles.end());
    // Builds an extra structure that gives distance queries a good first guess. It changes their
    // speed and not their answers.
    reference.accelerate_distance_queries();

    std::mt19937 random(9);
    for (int i = 0; i < 600; ++i) {
        // Alternates between points close to the shapes and points drawn from a much wider cube,
        // so both short and long distances are compared.
        const Vector3d p = RandomPoint(random, i % 2 == 0 ? 12.0 : 30.0);
        DistanceFilter filter;
        filter.point = p;
        ASSERT_TRUE(GeometryTree::DistanceQuery(scene.group(), filter));
        const Kernel::Point_3 q(p.x, p.y, p.z);
        const double expected = std::sqrt(reference.squared_distance(q));
        // Lengths are compared instead of squares, so the allowed error does not swell with the
        // square of the distance: at a distance of 9 it is 2e-4.
        EXPECT_NEAR(std::sqrt(filter.bestSquared), expected, 2e-5 * (1.0 + expected)) << i;
        EXPECT_DOUBLE_EQ(filter.delta.LengthSquared(), filter.bestSquared);
        // The delta leads onto the kept triangle.
        const auto* best = static_cast<const GeometryShape*>(filter.bestShape);
        for (const WorldTriangle& w : scene.triangles) {
            if (w.shape != best || w.triangle != filter.bestElement) continue;
            const Triangle tri(Kernel::Point_3(w.v[0].x, w.v[0].y, w.v[0].z),
                               Kernel::Point_3(w.v[1].x, w.v[1].y, w.v[1].z),
                               Kernel::Point_3(w.v[2].x, w.v[2].y, w.v[2].z));
            const Kernel::Point_3 onTriangle(p.x + filter.delta.x, p.y + filter.delta.y,
                                             p.z + filter.delta.z);
            // This is a squared distance, so the limit of 1e-8 allows the end point to lie 1e-4
            // off the triangle.
            EXPECT_LT(CGAL::squared_distance(tri, onTriangle), 1e-8);
        }
    }
}
#endif

// A triangle with a repeated corner, or with three corners on a line, is
// the segment between its outer corners.
TEST(GeometryQueryTest, ClosestPointOnDegenerateTriangles) {
    std::mt19937 random(21);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (int i = 0; i < 200; ++i) {
        const Vector3f a = {value(random), value(random), value(random)};
        const Vector3f c = {value(random), value(random), value(random)};
        // The midpoint is rounded to floats, so a, m and c are only nearly on a line. That is why
        // this test allows 1e-5 where the exactly collinear one below allows 1e-9.
        const Vector3f m = {0.5f * (a.x + c.x), 0.5f * (a.y + c.y), 0.5f * (a.z + c.z)};
        const Vector3d p = {value(random), value(random), value(random)};
        Vector3d da, dc, ac, ap;
        da.SetFromFloat(a);
        dc.SetFromFloat(c);
        dc.Subtract(da, ac);
        p.Subtract(da, ap);
        // The parameter of the projection onto the line through a and c, clamped to the segment:
        // 0.4 gives a point between them, 1.3 becomes 1 and gives c, and -0.2 becomes 0 and gives
        // a.
        const double f = std::min(1.0, std::max(0.0, ap.Dot(ac) / ac.LengthSquared()));
        const Vector3d nearest = {da.x + f * ac.x, da.y + f * ac.y, da.z + f * ac.z};
        Vector3d expected;
        nearest.Subtract(p, expected);
        // Four cases repeat a corner, covering each pair of equal positions and both directions of
        // the segment. The last three put the middle point at each of the three positions. The
        // expected delta is the same for all seven.
        const Vector3f corners[][3] = {{a, a, c}, {a, c, c}, {a, c, a}, {c, a, a},
                                       {a, m, c}, {m, a, c}, {a, c, m}};
        for (int k = 0; k < 7; ++k) {
            Vector3d delta, normal;
            ClosestPointOnTriangle(p, corners[k][0], corners[k][1], corners[k][2], delta, normal);
            EXPECT_NEAR(delta.x, expected.x, 1e-5) << i << " case " << k;
            EXPECT_NEAR(delta.y, expected.y, 1e-5) << i << " case " << k;
            EXPECT_NEAR(delta.z, expected.z, 1e-5) << i << " case " << k;
        }
    }
}

// Three corners exactly on a line, in every order along it: the nearest
// point lies on the segment between the outer corners, however the rounding
// of the region tests falls.
TEST(GeometryQueryTest, ClosestPointOnCollinearTriangles) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> grid(-640, 640);
    std::uniform_int_distribution<int> step(-9, 9);
    std::uniform_real_distribution<double> value(-10.0, 10.0);
    int tested = 0;
    while (tested < 20000) {
        // Corners on a 1/64 grid with whole steps: all exact in floats.
        const Vector3f a = {grid(random) / 64.0f, grid(random) / 64.0f, grid(random) / 64.0f};
        // No coordinate of b or c exceeds 10 + 9 * 9 = 91, which is 5824 sixty-fourths and fits
        // easily in a float's 24 bits. So b and c lie on the line exactly, and any error comes
        // from the function under test.
        const Vector3f d = {float(step(random)), float(step(random)), float(step(random))};
        const float s1 = float(step(random)), s2 = float(step(random));
        // A zero step puts a corner on a, equal steps put b on c, and a zero d puts all three on
        // one point. Such draws are skipped without being counted, so 20000 triangles with three
        // distinct corners are tested.
        if (s1 == 0.0f || s2 == 0.0f || s1 == s2 || d.Equals({0.0f, 0.0f, 0.0f})) continue;
        const Vector3f b = {a.x + s1 * d.x, a.y + s1 * d.y, a.z + s1 * d.z};
        const Vector3f c = {a.x + s2 * d.x, a.y + s2 * d.y, a.z + s2 * d.z};
        const Vector3d p = {value(random), value(random), value(random)};
        // The outer corners along d.
        const float lowest = std::min(0.0f, std::min(s1, s2));
        // Corner a sits at parameter 0. With s1 = -3 and s2 = 5 the segment runs from a - 3d to a
        // + 5d; with 2 and 7 it runs from a itself to a + 7d.
        const float highest = std::max(0.0f, std::max(s1, s2));
        Vector3d from, along;
        from.SetFromFloat({a.x + lowest * d.x, a.y + lowest * d.y, a.z + lowest * d.z});
        along.SetFromFloat(
            {(highest - lowest) * d.x, (highest - lowest) * d.y, (highest - lowest) * d.z});
        Vector3d rel;
        p.Subtract(from, rel);
        const double f = std::min(1.0, std::max(0.0, rel.Dot(along) / along.LengthSquared()));
        const Vector3d nearest = {from.x + f * along.x, from.y + f * along.y, from.z + f * along.z};
        Vector3d expected;
        nearest.Subtract(p, expected);
        Vector3d delta, normal;
        ClosestPointOnTriangle(p, a, b, c, delta, normal);
        // ASSERT ends the test at the first wrong component, so one fault does not print thousands
        // of failures.
        ASSERT_NEAR(delta.x, expected.x, 1e-9) << tested;
        ASSERT_NEAR(delta.y, expected.y, 1e-9) << tested;
        ASSERT_NEAR(delta.z, expected.z, 1e-9) << tested;
        ++tested;
    }
}

// The squared distance of the closest points of lines ab and pq when both
// parameters lie inside (margin, 1 - margin); kDistanceFilterStart when not,
// or when the lines are parallel.
double LineDistanceInside(const Vector3d& a, const Vector3d& b, const Vector3d& p,
                          const Vector3d& q, double margin) {
    Vector3d u, v, w;
    b.Subtract(a, u);
    q.Subtract(p, v);
    a.Subtract(p, w);
    // The vector between the two closest points, w + sa * u - te * v, is perpendicular to both
    // lines. Setting its dot products with u and v to zero gives two linear equations in sa and
    // te, solved below by their determinant.
    const double uu = u.Dot(u), uv = u.Dot(v), vv = v.Dot(v), uw = u.Dot(w), vw = v.Dot(w);
    const double denominator = uu * vv - uv * uv;
    // The determinant equals uu * vv times the squared sine of the angle between the lines, so
    // this drops lines within about 1e-6 radians of parallel. The <= also catches a segment of
    // zero length, where both sides are 0.
    if (denominator <= 1e-12 * uu * vv) return kDistanceFilterStart;
    const double sa = (uv * vw - vv * uw) / denominator;
    const double te = (uu * vw - uv * uw) / denominator;
    // The comparisons are written positively and then negated, so a NaN parameter counts as
    // outside.
    if (!(sa > margin && sa < 1.0 - margin && te > margin && te < 1.0 - margin))
        return kDistanceFilterStart;
    const Vector3d d = {a.x + sa * u.x - p.x - te * v.x, a.y + sa * u.y - p.y - te * v.y,
                        a.z + sa * u.z - p.z - te * v.z};
    return d.LengthSquared();
}

// Closest points of two lines, offered only when both parameters lie
// strictly inside (0, 1).
double BruteEdgeDistance(const RandomScene& scene, const Vector3d& a, const Vector3d& b) {
    double best = kDistanceFilterStart;
    for (const auto& s : scene.shapes) {
        const ShapeTriangleMesh& mesh = s->block->mesh;
        for (const MeshEdge& e : mesh.edges) {
            // Edge ends are taken to world space before measuring, so shapes with and without a
            // placement can be compared with the same segment.
            const Vector3d p = s->World(mesh.vertices[uint32_t(e.start)]);
            const Vector3d q = s->World(mesh.vertices[uint32_t(e.end)]);
            // An edge without an inside solution returns the start value, which leaves the minimum
            // as it was. A result equal to kDistanceFilterStart therefore means that no edge
            // qualified.
            best = std::min(best, LineDistanceInside(a, b, p, q, 0.0));
        }
    }
    return best;
}

TEST(GeometryQueryTest, EdgeDistancesMatchAPlainSearch) {
    RandomScene scene(47);
    std::mt19937 random(13);
    int found = 0;
    for (int i = 0; i < 150; ++i) {
        const Vector3d a = RandomPoint(random, 14.0);
        Vector3d b = RandomPoint(random, 3.0);
        // The second point is an offset added to the first. Each component is at most 3, so
        // segments are no longer than about 5.2 and stay local within the scene.
        b.Add(a);
        EdgeDistanceFilter filter;
        filter.segmentA = a;
        filter.segmentB = b;
        const bool hit = GeometryTree::EdgeDistanceQuery(scene.group(), filter);
        const double expected = BruteEdgeDistance(scene, a, b);
        // Having no answer is a normal outcome here: edges count only when the closest points fall
        // strictly inside both segments. The query must agree about that as well as about the
        // distance.
        ASSERT_EQ(hit, expected < kDistanceFilterStart) << i;
        if (!hit) continue;
        ++found;
        EXPECT_NEAR(std::sqrt(filter.bestSquared), std::sqrt(expected), 1e-4) << i;
        EXPECT_GE(filter.bestEdge, 0);
        const ShapeTriangleMesh& mesh = *filter.bestShape->triangleMesh;
        // An edge query names an edge and also a triangle, and the triangle it reports is the
        // first one recorded for that edge.
        EXPECT_EQ(mesh.edges[uint32_t(filter.bestEdge)].firstTriangle, filter.bestElement);
    }
    EXPECT_GT(found, 100);
}

// The edge test written out for one edge: the candidate (point on the
// segment, delta to the edge) when the closest points of the two lines lie
// strictly inside both, else false.
bool PlainEdgeCandidate(const Vector3d& a, const Vector3d& b, const Vector3d& start,
                        const Vector3d& end, Vector3d& point, Vector3d& delta) {
    Vector3d u, v, n, pu, pv, rel;
    b.Subtract(a, u);
    end.Subtract(start, v);
    // n is perpendicular to both lines, and pu and pv are perpendicular to n and to one line each.
    // The sign of a dot product with pu tells on which side of the plane through ab along n an
    // edge end lies; pv does the same for the plane through the edge.
    n.SetCross(u, v);
    pu.SetCross(u, n);
    pv.SetCross(v, n);
    start.Subtract(a, rel);
    const double d0 = rel.Dot(pu);
    end.Subtract(a, rel);
    const double d1 = rel.Dot(pu);
    a.Subtract(start, rel);
    const double dA = rel.Dot(pv);
    b.Subtract(start, rel);
    const double dB = rel.Dot(pv);
    // Opposite signs mean that the ends lie on both sides, so the closest point falls strictly
    // between them. An end exactly on the plane gives 0 and is refused, and so are parallel lines,
    // for which n and all four values are 0, and NaN.
    if (!(d0 * d1 < 0.0) || !(dA * dB < 0.0)) return false;
    // Linear interpolation to the zero crossing: d0 = 3 and d1 = -1 give e = 3 / 4, three quarters
    // of the way from start to end.
    const double e = d0 / (d0 - d1), t = dA / (dA - dB);
    // The results are compared bit for bit, so the form of the arithmetic matters: a.x + t * (b.x
    // - a.x) would be equal on paper and could differ in the last bit.
    point = {RoundToFloat((1.0 - t) * a.x + t * b.x), RoundToFloat((1.0 - t) * a.y + t * b.y),
             RoundToFloat((1.0 - t) * a.z + t * b.z)};
    const Vector3d onEdge = {(1.0 - e) * start.x + e * end.x, (1.0 - e) * start.y + e * end.y,
                             (1.0 - e) * start.z + e * end.z};
    // The delta starts from the rounded point and not from the exact one, so that it leads from
    // the point actually reported to the edge.
    onEdge.Subtract(point, delta);
    return true;
}

// Keeps every candidate the query offers.
class RecordingEdgeFilter : public EdgeDistanceFilter {
public:
    struct Offer {
        const GeometryShape* shape;
        int32_t edge;
        Vector3d point, delta;
    };
    std::vector<Offer> offers;

    bool OnCandidate(GeometryShape& shape, int32_t triangle, int32_t edge, const Vector3d& point,
                     const Vector3d& delta, const Vector3d& third) override {
        // Recording comes before the base rule, so candidates that the base then refuses are
        // listed too. Its answer is passed on unchanged, and the search narrows as it would with a
        // plain EdgeDistanceFilter.
        offers.push_back({&shape, edge, point, delta});
        return EdgeDistanceFilter::OnCandidate(shape, triangle, edge, point, delta, third);
    }
};

// Stricter than ==: it tells 0.0 from -0.0 and accepts two NaNs with the same bits. Comparing
// whole objects works only while Vector3d has no padding.
bool SameBits(const Vector3d& x, const Vector3d& y) {
    return memcmp(&x, &y, sizeof(Vector3d)) == 0;
}

// Every candidate the query offers is bit for bit what the plain arithmetic
// gives for that edge, each edge is offered once, and the query keeps the
// plain loop's nearest candidate.
TEST(GeometryQueryTest, EdgeCandidatesMatchThePlainArithmetic) {
    RandomScene scene(61);
    std::mt19937 random(17);
    int offered = 0;
    for (int i = 0; i < 300; ++i) {
        const Vector3d a = RandomPoint(random, 14.0);
        Vector3d b = RandomPoint(random, 3.0);
        b.Add(a);
        RecordingEdgeFilter filter;
        filter.segmentA = a;
        filter.segmentB = b;
        GeometryTree::EdgeDistanceQuery(scene.group(), filter);

        double best = kDistanceFilterStart;
        const GeometryShape* bestShape = nullptr;
        int32_t bestEdge = -1;
        // Edge numbers start again in each mesh, so the shape's address has to be part of the key.
        std::map<std::pair<const GeometryShape*, int>, std::pair<Vector3d, Vector3d>> plain;
        for (const auto& s : scene.shapes) {
            const ShapeTriangleMesh& mesh = s->block->mesh;
            for (uint32_t e = 0; e < mesh.edges.count; ++e) {
                const Vector3d p = s->World(mesh.vertices[uint32_t(mesh.edges[e].start)]);
                const Vector3d q = s->World(mesh.vertices[uint32_t(mesh.edges[e].end)]);
                Vector3d point, delta;
                if (!PlainEdgeCandidate(a, b, p, q, point, delta)) continue;
                plain[{&s->shape, int(e)}] = {point, delta};
                // The strict comparison keeps the first of equal candidates in the order of shapes
                // and edges.
                if (delta.LengthSquared() < best) {
                    best = delta.LengthSquared();
                    bestShape = &s->shape;
                    bestEdge = int32_t(e);
                }
            }
        }
        std::map<std::pair<const GeometryShape*, int>, int> seen;
        for (const auto& o : filter.offers) {
            const int times = ++seen[{o.shape, o.edge}];
            ASSERT_EQ(times, 1) << i;
            // The check runs one way only. An offered edge must be in the plain result, but a
            // plain candidate may go without an offer, since the query can pass over edges farther
            // away than what it has kept.
            const auto found = plain.find({o.shape, o.edge});
            ASSERT_NE(found, plain.end()) << i;
            EXPECT_TRUE(SameBits(o.point, found->second.first)) << i;
            EXPECT_TRUE(SameBits(o.delta, found->second.second)) << i;
        }
        offered += int(filter.offers.size());
        // This covers the case without a candidate too: both pointers are then null, and the edge
        // and distance checks are skipped.
        ASSERT_EQ(filter.bestShape, bestShape) << i;
        if (bestShape == nullptr) continue;
        EXPECT_EQ(filter.bestEdge, bestEdge) << i;
        EXPECT_EQ(filter.bestSquared, best) << i;
    }
    EXPECT_GT(offered, 300);
}

TEST(GeometryQueryTest, QueriesFollowMovingShapes) {
    RandomScene scene(5);
    std::mt19937 random(77);
    std::vector<Transform34f> placements;
    for (int round = 0; round < 5; ++round) {
        // Only the first six shapes were made with a placement. The last two are in world
        // coordinates, so writing to their placement would not move them.
        for (int i = 0; i < 6; ++i) {
            TestShape& s = *scene.shapes[i];
            s.placement = RandomPlacement(random, 8.0f);
            // Has to follow the change of placement, since this is the step that brings the
            // shape's world box up to date for the tree.
            s.shape.UpdateWorldBounds();
        }
        for (int i = 0; i < 40; ++i) {
            const Vector3d p = RandomPoint(random, 15.0);
            DistanceFilter filter;
            filter.point = p;
            ASSERT_TRUE(GeometryTree::DistanceQuery(scene.group(), filter));
            double best = 1e30;
            for (const auto& s : scene.shapes) {
                for (int t = 0; t < s->block->mesh.TriangleCount(); ++t) {
                    // The reference moves the point into the shape's own frame instead of moving
                    // every triangle into the world. The local length equals the world length only
                    // because these placements turn and shift without scaling.
                    Vector3d local = p, delta, normal;
                    if (s->shape.transform != nullptr) {
                        Transform3d inverse;
                        inverse.SetInverseOfFloat(s->placement);
                        local = p;
                        inverse.TransformPointDouble(local);
                    }
                    ClosestPointOnMeshTriangle(s->block->mesh, t, local, delta, normal);
                    best = std::min(best, delta.LengthSquared());
                }
            }
            // The placed shapes go through float transforms on one side and a double inverse on
            // the other, so the lengths agree only up to a tolerance.
            EXPECT_NEAR(std::sqrt(filter.bestSquared), std::sqrt(best), 1e-4) << round;
        }
    }
}

// ---------------------------------------------------------------------------
// The traversal's rules on small fixtures

Transform3d Identity() {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

void AddTriangle(TriMesh& mesh, Vector3f a, Vector3f b, Vector3f c) {
    // The vertex count before the append is the base of the new indices: the second triangle gets
    // 3, 4 and 5. Every triangle has corners of its own, and its number is simply the order of the
    // calls, which the tests below rely on when they name elements.
    const uint32_t first = uint32_t(mesh.vertices.count);
    const Vector3f v[3] = {a, b, c};
    mesh.vertices.AppendN(v, 3);
    const uint32_t idx[3] = {first, first + 1, first + 2};
    mesh.indices.AppendN(idx, 3);
}

// Counts what reaches the filter.
class CountingRayFilter : public RayFilter {
public:
    // Keyed by the element number alone, so with several shapes in one group the hits of their
    // equally numbered triangles add up in one entry.
    std::map<int, int> offered;
    bool OnHit(GeometryShape& shape, int32_t element, double t, const Vector3d& n) override {
        ++offered[element];
        return RayFilter::OnHit(shape, element, t, n);
    }
};
class CountingDistanceFilter : public DistanceFilter {
public:
    std::map<int, int> offered;
    // The two switches act at different stages. rejectAll turns shapes away before any triangle is
    // looked at, while keepNone lets candidates arrive and be counted but keeps none of them.
    bool rejectAll = false;
    bool keepNone = false;
    bool AcceptShape(GeometryShape&) override { return !rejectAll; }
    bool OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& d,
                     const Vector3d& n) override {
        ++offered[element];
        // With keepNone the base rule is not called at all, so bestSquared stays at its start and
        // the search is not narrowed by what it has seen.
        return !keepNone && DistanceFilter::OnCandidate(shape, element, d, n);
    }
    // The element query reports through this callback, so both kinds of query feed the same
    // counters.
    bool OnInside(GeometryShape& shape, int32_t element) override {
        ++offered[element];
        return DistanceFilter::OnInside(shape, element);
    }
};

// A shape that creeps in steps each below the move tolerance ends up far
// from where it was placed, outside its node's box; rays still find it
// where it is.
TEST(GeometryQueryTest, ShapesMovingInSmallStepsAreFoundWhereTheyAre) {
    TriMesh mesh;
    mesh.SetBox({{0, 0, 0}, {1, 1, 1}}, Identity());
    std::vector<std::unique_ptr<TestShape>> boxes;
    GeometryTree tree;
    for (int i = 0; i < 6; ++i) {
        // Unit boxes start at x = 0, 2, 4 and so on. Box 2 covers x from 4 to 5, so the ray at x =
        // 4.5 can meet that box and no other.
        const Transform34f at = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {2.0f * i, 0, 0}};
        boxes.push_back(MakeTestShape(mesh, &at));
        GeometryTree::Insert(tree.groups[0], boxes.back()->shape);
    }
    TestShape& creeping = *boxes[2];
    RayFilter ray;
    ray.origin = {4.5, 0.5, -5};
    ray.direction = {0, 0, 1};
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], ray));
    // 2000 steps of 0.0009 add up to about 1.8, more than the height of the box. At the end it no
    // longer overlaps the place where it was inserted.
    for (int frame = 1; frame <= 2000; ++frame) {
        creeping.placement.translation.y += 0.0009f;
        creeping.shape.UpdateWorldBounds();
        if (frame % 500 != 0) continue;
        // The height is read back from the placement, since adding a float step hundreds of times
        // drifts away from the product of frame and step.
        const double y = creeping.placement.translation.y + 0.5;
        // The last hit left maxDistance at about 5, and the next hit lies at the same distance.
        // Without the reset it could be refused for not being nearer.
        ray.Reset();
        ray.origin = {4.5, y, -5};
        EXPECT_TRUE(GeometryTree::RayQuery(tree.groups[0], ray)) << frame;
        EXPECT_NEAR(ray.maxDistance, 5.0, 1e-5) << frame;
        EXPECT_EQ(ray.bestShape, &creeping.shape) << frame;
    }
    // The tree is declared after the boxes and so is destroyed first; the shapes leave it while it
    // still exists.
    for (auto& b : boxes) b->shape.Unlink();
}

// The point on the query segment is offered rounded to floats in every
// component.
TEST(GeometryQueryTest, EdgePointsOnTheSegmentAreFloats) {
    struct Recorder : EdgeDistanceFilter {
        std::vector<Vector3d> points;
        bool OnCandidate(GeometryShape& shape, int32_t triangle, int32_t edge,
                         const Vector3d& point, const Vector3d& delta,
                         const Vector3d& third) override {
            points.push_back(point);
            return EdgeDistanceFilter::OnCandidate(shape, triangle, edge, point, delta, third);
        }
    };
    TriMesh mesh;
    AddTriangle(mesh, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    GeometryTree tree;
    auto s = MakeTestShape(mesh, nullptr);
    GeometryTree::Insert(tree.groups[0], s->shape);
    // Values such as 0.1 and 0.3 have no exact float form, so a point passed on in plain doubles
    // would fail the round trip below.
    const Vector3d segments[][2] = {
        {{0.1, -0.3, 0.2}, {0.3, 0.6, 0.5}},
        {{0.29, -0.31, 0.57}, {0.93, 1.52, -0.81}},
        {{-0.7, 0.1, 0.3}, {0.9, 0.3, -0.1}},
    };
    int offered = 0;
    for (const auto& segment : segments) {
        Recorder filter;
        filter.segmentA = segment[0];
        filter.segmentB = segment[1];
        GeometryTree::EdgeDistanceQuery(tree.groups[0], filter);
        for (size_t i = 0; i < filter.points.size(); ++i) {
            const Vector3d& p = filter.points[i];
            // Converting to float and back changes any double that is not exactly a float value,
            // so equality shows that the component was rounded.
            EXPECT_EQ(p.x, double(float(p.x))) << offered;
            EXPECT_EQ(p.y, double(float(p.y))) << offered;
            EXPECT_EQ(p.z, double(float(p.z))) << offered;
            ++offered;
        }
    }
    // Without this the loop would also pass when no candidate was offered at all.
    EXPECT_GE(offered, 3);
    s->shape.Unlink();
}

// The edge query over a given list of shapes answers as the walk over the
// tree does, bit for bit, whether the list holds every shape, every shape
// in reverse, or only the shapes that the walk's answer could come from;
// and it reports equal distances, which the order of a walk decides.
TEST(GeometryQueryTest, EdgeQueryOverGivenShapesMatchesTheTreeWalk) {
    RandomScene scene(47);
    std::vector<GeometryShape*> all, reversed;
    for (const auto& s : scene.shapes) all.push_back(&s->shape);
    reversed.assign(all.rbegin(), all.rend());
    std::mt19937 random(29);
    int found = 0;
    for (int i = 0; i < 200; ++i) {
        const Vector3d a = RandomPoint(random, 14.0);
        Vector3d b = RandomPoint(random, 3.0);
        b.Add(a);
        EdgeDistanceFilter walked;
        walked.segmentA = a;
        walked.segmentB = b;
        const bool hit = GeometryTree::EdgeDistanceQuery(scene.group(), walked);
        found += hit;
        // The shortest list that can still give the right answer. It stays empty when the walk
        // found nothing, so the query is also asked about no shapes and must settle on no hit.
        std::vector<GeometryShape*> winner;
        if (hit) winner.push_back(walked.bestShape);
        for (const std::vector<GeometryShape*>* list : {&all, &reversed, &winner}) {
            EdgeDistanceFilter asked;
            asked.segmentA = a;
            asked.segmentB = b;
            // Starts at the opposite of the expected outcome, so the value tested must have been
            // written by the call. The twin case below starts from true for the same reason.
            bool settled = false;
            const bool askedHit = GeometryTree::EdgeDistanceQueryAmong(
                scene.group(), asked, list->data(), int32_t(list->size()), settled);
            ASSERT_TRUE(settled) << i;
            ASSERT_EQ(askedHit, hit) << i;
            EXPECT_EQ(asked.bestShape, walked.bestShape) << i;
            EXPECT_EQ(asked.bestEdge, walked.bestEdge) << i;
            EXPECT_EQ(asked.bestElement, walked.bestElement) << i;
            EXPECT_EQ(memcmp(&asked.bestSquared, &walked.bestSquared, sizeof(double)), 0) << i;
            EXPECT_TRUE(SameBits(asked.pointOnSegment, walked.pointOnSegment)) << i;
            EXPECT_TRUE(SameBits(asked.deltaToEdge, walked.deltaToEdge)) << i;
        }
    }
    EXPECT_GT(found, 100);

    // Two copies of one mesh in one place: every edge meets its twin at the
    // same distance.
    TriMesh mesh;
    AddTriangle(mesh, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    GeometryTree tree;
    auto first = MakeTestShape(mesh, nullptr);
    auto second = MakeTestShape(mesh, nullptr);
    GeometryTree::Insert(tree.groups[0], first->shape);
    GeometryTree::Insert(tree.groups[0], second->shape);
    GeometryShape* twins[] = {&first->shape, &second->shape};
    EdgeDistanceFilter asked;
    // The segment runs parallel to the y axis and passes 0.1 above the edge on y = 0. Both copies
    // of that edge give a squared distance of 0.01, so which shape wins would depend on the order
    // of the walk, and the query says so through settled.
    asked.segmentA = {0.3, -0.5, 0.1};
    asked.segmentB = {0.3, 0.5, 0.1};
    bool settled = true;
    EXPECT_TRUE(GeometryTree::EdgeDistanceQueryAmong(tree.groups[0], asked, twins, 2, settled));
    EXPECT_FALSE(settled);
    // One of them alone is settled.
    EdgeDistanceFilter alone;
    alone.segmentA = asked.segmentA;
    alone.segmentB = asked.segmentB;
    // The count of 1 limits the query to the first entry of the same array, although the second
    // shape is still in the group.
    EXPECT_TRUE(GeometryTree::EdgeDistanceQueryAmong(tree.groups[0], alone, twins, 1, settled));
    EXPECT_TRUE(settled);
    EXPECT_EQ(alone.bestShape, &first->shape);
}

TEST(GeometryQueryTest, RayFromInsideAHighCellPointingAway) {
    TriMesh mesh;
    AddTriangle(mesh, {0, 0, 0}, {0, 1, 0}, {0, 0, 1});  // low half, x = 0
    AddTriangle(mesh, {4, 0, 0}, {4, 1, 0}, {4, 0, 1});  // high half, x = 4
    AddTriangle(mesh, {3, 0, 0}, {3, 1, 0}, {3, 0, 1});  // high half, x = 3
    auto s = MakeTestShape(mesh, nullptr);
    ASSERT_EQ(s->block->index.cells.count, 1u);
    // With the split below 3 the triangles at x = 3 and x = 4 fall on the high side and the one at
    // x = 0 on the low side. The ray starts at 3.5 on the high side and moves away from the split.
    ASSERT_LT(s->block->index.cells[0].split, 3.0f);
    GeometryTree tree;
    GeometryTree::Insert(tree.groups[0], s->shape);

    RayFilter filter;
    filter.origin = {3.5, 0.2, 0.2};
    filter.direction = {1, 0, 0};
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], filter));
    EXPECT_EQ(filter.bestElement, 1);
    EXPECT_DOUBLE_EQ(filter.maxDistance, 0.5);
    EXPECT_NEAR(filter.unitDirection.x, 1.0, 1e-7);

    // Backwards it meets x = 3 first, then nothing else nearer.
    filter.Reset();
    // The direction has length 2 and t counts in such lengths: x = 3 is 0.5 away, which gives t =
    // 0.25.
    filter.direction = {-2, 0, 0};
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], filter));
    EXPECT_EQ(filter.bestElement, 2);
    EXPECT_DOUBLE_EQ(filter.maxDistance, 0.25);
    s->shape.Unlink();
}

TEST(GeometryQueryTest, EqualHitsKeepTheFirstTested) {
    TriMesh mesh;
    AddTriangle(mesh, {0, 0, 0}, {0, 1, 0}, {0, 0, 1});
    AddTriangle(mesh, {0, 0, 0}, {0, 1, 0}, {0, 0, 1});
    auto s = MakeTestShape(mesh, nullptr);
    GeometryTree tree;
    GeometryTree::Insert(tree.groups[0], s->shape);
    CountingRayFilter filter;
    filter.origin = {-1, 0.2, 0.2};
    filter.direction = {1, 0, 0};
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], filter));
    EXPECT_EQ(filter.bestElement, 0);
    // Both triangles are tested, as elementsTested shows, but the second hit has the same t as the
    // kept one. A hit must be strictly nearer to be offered, so the callback does not see it.
    EXPECT_EQ(filter.offered.count(1), 0u);
    EXPECT_EQ(filter.elementsTested, 2);
    s->shape.Unlink();
}

// A filter whose shape rule takes shapes out of the group while the query
// runs. At the trigger shape it removes the others; it refuses the refused
// ones, and removes and refuses the first shape it is asked about when
// told to.
class RemovingFilter : public DistanceFilter {
public:
    const GeometryShape* trigger = nullptr;
    std::vector<GeometryShape*> others;
    std::vector<const GeometryShape*> refused;
    bool removeFirstAsked = false;
    int asked = 0;
    std::vector<const GeometryShape*> seen;
    // The shape is recorded first, so seen lists each shape the query asked about, including those
    // then refused. Removal happens inside the callback, in the middle of the walk, which forces
    // the query to cope with its lists changing under it.
    bool AcceptShape(GeometryShape& shape) override {
        seen.push_back(&shape);
        if (&shape == trigger) {
            for (GeometryShape* s : others) s->Unlink();
        }
        // The counter stands first in the condition, so it advances on every call even when
        // removeFirstAsked is off.
        if (asked++ == 0 && removeFirstAsked) {
            // This unlinks the very shape the query is standing on. Refusing it at the same time
            // means that its triangles are not searched after it has left the group.
            shape.Unlink();
            return false;
        }
        return std::find(refused.begin(), refused.end(), &shape) == refused.end();
    }
};

TEST(GeometryQueryTest, ShapesRemovedByTheFilterDuringAQuery) {
    // Six unit boxes at x = 0, 2, ... 10 make two leaves of three under a
    // long box that stays at the root. The query takes the low leaf while
    // the high one is pending; the low leaf's first shape removes the high
    // leaf's shapes.
    std::vector<std::unique_ptr<TestShape>> boxes;
    GeometryTree tree;
    GeometryTree::Group& group = tree.groups[0];
    const auto add = [&](const Bounds3d& box) {
        TriMesh mesh;
        mesh.SetBox(box, Identity());
        boxes.push_back(MakeTestShape(mesh, nullptr));
        GeometryTree::Insert(group, boxes.back()->shape);
    };
    for (int i = 0; i < 6; ++i) add({{2.0 * i, 0, 0}, {2.0 * i + 1, 1, 1}});
    add({{-1, 5, 0}, {12, 6, 1}});
    const GeometryShape& across = boxes[6]->shape;
    // The hierarchy is brought up to date here so that root and its children can be read below;
    // the inserts alone are not relied on for that.
    GeometryTree::Refresh(group);
    ASSERT_EQ(group.root->shapes, &across);
    ASSERT_NE(group.root->low, nullptr);
    ASSERT_NE(group.root->high, nullptr);
    // Copies the list into a vector, since nextInNode cannot be followed any more once the filter
    // has unlinked the shapes.
    const auto shapesOf = [](const GeometryTree::Node* node) {
        std::vector<GeometryShape*> out;
        for (GeometryShape* s = node->shapes; s != nullptr; s = s->nextInNode) out.push_back(s);
        return out;
    };
    const std::vector<GeometryShape*> low = shapesOf(group.root->low);
    const std::vector<GeometryShape*> high = shapesOf(group.root->high);
    ASSERT_EQ(low.size(), 3u);
    ASSERT_EQ(high.size(), 3u);

    RemovingFilter filter;
    filter.point = {-0.4, -0.4, -0.4};
    filter.trigger = low.front();
    filter.others = high;
    // With the low shapes refused and the high ones removed, the long box at the root is the only
    // possible answer.
    filter.refused.assign(low.begin(), low.end());
    ASSERT_TRUE(GeometryTree::DistanceQuery(group, filter));
    EXPECT_EQ(filter.bestShape, &across);
    // The point lies within the box's x range, 5.4 short of its y range and 0.4 short of its z
    // range, so only those two distances count.
    EXPECT_NEAR(filter.bestSquared, 5.4 * 5.4 + 0.4 * 0.4, 1e-9);
    EXPECT_EQ(group.shapeCount, 4);
    // It took the high leaf, emptied under it, as a node without shapes
    // or children: one visit more than the same query over what is left.
    RemovingFilter again;
    // By now the high shapes are gone and no trigger is set, so this query sees the same remaining
    // shapes without any change during the walk. That makes the two visit counts comparable.
    again.point = filter.point;
    again.refused = filter.refused;
    ASSERT_TRUE(GeometryTree::DistanceQuery(group, again));
    EXPECT_EQ(again.bestShape, &across);
    EXPECT_EQ(filter.visits, again.visits + 1);
    // The hierarchy takes the shapes back.
    for (GeometryShape* s : high) GeometryTree::SetMember(group, *s, true);
    DistanceFilter plain;
    plain.point = {11.5, 0.5, 0.5};
    ASSERT_TRUE(GeometryTree::DistanceQuery(group, plain));
    EXPECT_EQ(plain.bestShape, &boxes[5]->shape);
    // Box 5 covers x from 10 to 11 and the point is at 11.5, so the squared distance is 0.5 * 0.5.
    // Only a shape that was put back can give this answer.
    EXPECT_EQ(plain.bestSquared, 0.25);

    // The first shape of a node refused and removed by its own rule: the
    // node's other shapes are still searched. Equal boxes stay together at
    // the root.
    const auto threeEqualBoxes = [](GeometryTree::Group& into,
                                    std::vector<std::unique_ptr<TestShape>>& shapes) {
        for (int i = 0; i < 3; ++i) {
            TriMesh mesh;
            mesh.SetBox({{0, 0, 0}, {1, 1, 1}}, Identity());
            shapes.push_back(MakeTestShape(mesh, nullptr));
            GeometryTree::Insert(into, shapes.back()->shape);
        }
        GeometryTree::Refresh(into);
    };
    GeometryTree::Group& same = tree.groups[1];
    std::vector<std::unique_ptr<TestShape>> equal;
    threeEqualBoxes(same, equal);
    const GeometryShape* first = same.root->shapes;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->nextInNode, nullptr);
    RemovingFilter self;
    // The point is 1 below the face of all three boxes, so any remaining box gives the same
    // distance and the result does not depend on their order.
    self.point = {0.5, 0.5, -1};
    self.removeFirstAsked = true;
    ASSERT_TRUE(GeometryTree::DistanceQuery(same, self));
    EXPECT_NE(self.bestShape, first);
    EXPECT_FALSE(first->IsListed());
    EXPECT_EQ(self.bestSquared, 1.0);

    // The first shape of a node removes the one after it: the removed
    // shape is not offered, and the one after that still is.
    GeometryTree::Group& three = tree.groups[2];
    std::vector<std::unique_ptr<TestShape>> row;
    threeEqualBoxes(three, row);
    GeometryShape* head = three.root->shapes;
    ASSERT_NE(head, nullptr);
    GeometryShape* second = head->nextInNode;
    ASSERT_NE(second, nullptr);
    GeometryShape* third = second->nextInNode;
    ASSERT_NE(third, nullptr);
    RemovingFilter ahead;
    ahead.point = {0.5, 0.5, -1};
    ahead.trigger = head;
    ahead.others = {second};
    // Refusing the head leaves the third shape as the only one that can win. A walk that lost its
    // place when the second was removed would end with no result.
    ahead.refused = {head};
    ASSERT_TRUE(GeometryTree::DistanceQuery(three, ahead));
    EXPECT_EQ(std::count(ahead.seen.begin(), ahead.seen.end(), second), 0);
    EXPECT_EQ(ahead.bestShape, third);
}

TEST(GeometryQueryTest, EachTriangleOnceAndExcludedShapesNever) {
    // One large triangle over many voxels of a busy mesh.
    std::mt19937 random(3);
    TriMesh mesh;
    RandomSoup(mesh, 300, 10.0f, 0.5f, random);
    AddTriangle(mesh, {-5, -5, 0}, {5, -5, 0}, {-5, 5, 0});
    // The large triangle was added last, so its number is the triangle count less one.
    const int big = mesh.TriangleCount() - 1;
    auto s = MakeTestShape(mesh, nullptr);
    GeometryTree tree;
    GeometryTree::Group& group = tree.groups[0];
    GeometryTree::Insert(group, s->shape);

    CountingDistanceFilter filter;
    // The point hovers 0.01 above the large triangle, close enough to make it the nearest among
    // the small random ones.
    filter.point = {-4, -4, 0.01};
    ASSERT_TRUE(GeometryTree::DistanceQuery(group, filter));
    EXPECT_EQ(filter.bestElement, big);
    EXPECT_GT(filter.visits, 0);
    // Keeping nothing, the query reaches every leaf that lists the big
    // triangle, and offers it once.
    CountingDistanceFilter none;
    // With nothing kept the limit stays at its start, so no part of the mesh is ruled out by
    // distance and each triangle must come up.
    none.keepNone = true;
    none.point = {-4, -4, 0.01};
    EXPECT_FALSE(GeometryTree::DistanceQuery(group, none));
    EXPECT_EQ(none.offered[big], 1);
    for (const auto& [element, times] : none.offered) EXPECT_EQ(times, 1) << element;
    // The large triangle is listed in several leaves. A count above 0 shows that the query met
    // such repeats and dropped them, while elementsTested equals the number of triangles.
    EXPECT_GT(none.repeatsSkipped, 0);
    EXPECT_EQ(none.elementsTested, mesh.TriangleCount());

    // Every triangle near the point once in the element query.
    CountingDistanceFilter inside;
    inside.point = {0, 0, 0};
    // For an element query this is an input, the squared search radius, and has to be set
    // beforehand: the start value would take in nearly everything.
    inside.bestSquared = 1.0;
    ASSERT_TRUE(GeometryTree::ElementQuery(group, inside));
    EXPECT_EQ(inside.offered.count(big), 1u);
    for (const auto& [element, times] : inside.offered) EXPECT_EQ(times, 1) << element;
    EXPECT_EQ(inside.elementsTested, 0);

    // Excluded or refused shapes never reach the element callbacks.
    for (const uint32_t flag : {kShapeZoneMark, kShapeExcluded}) {
        s->shape.flags |= flag;
        CountingDistanceFilter excluded;
        excluded.point = {0, 0, 0};
        EXPECT_FALSE(GeometryTree::DistanceQuery(group, excluded));
        EXPECT_TRUE(excluded.offered.empty());
        // Clears the flag again, so the second round tests the other flag alone and the later
        // queries see the shape as before.
        s->shape.flags &= ~flag;
    }
    CountingDistanceFilter refusing;
    refusing.rejectAll = true;
    EXPECT_FALSE(GeometryTree::DistanceQuery(group, refusing));
    EXPECT_TRUE(refusing.offered.empty());

    // Pieces whose mask byte is 0 are ignored; a disabled root cell hides
    // everything.
    std::vector<int32_t> pieces(mesh.TriangleCount(), 0);
    pieces[big] = 1;
    auto masked = MakeTestShape(mesh, nullptr, pieces.data());
    // Indexed by piece number: piece 0, which holds the small triangles, is on, and piece 1, which
    // holds only the large one, is off.
    const uint8_t mask[2] = {1, 0};
    // The shape keeps a pointer and a separate count, so the array has to live as long as the
    // shape is queried.
    masked->shape.pieceMask = mask;
    masked->shape.pieceMaskCount = 2;
    GeometryTree other;
    GeometryTree::Insert(other.groups[0], masked->shape);
    CountingDistanceFilter pieceFilter;
    pieceFilter.point = {-4, -4, 0.01};
    ASSERT_TRUE(GeometryTree::DistanceQuery(other.groups[0], pieceFilter));
    EXPECT_NE(pieceFilter.bestElement, big);
    EXPECT_EQ(pieceFilter.offered.count(big), 0u);
    const int32_t cellMask[1] = {0};
    masked->shape.cellMask = cellMask;
    masked->shape.cellMaskCount = 1;
    // Without the reset, a false result could come from the earlier best distance instead of from
    // the disabled root cell.
    pieceFilter.Reset();
    EXPECT_FALSE(GeometryTree::DistanceQuery(other.groups[0], pieceFilter));

    masked->shape.Unlink();
    s->shape.Unlink();
}

// A shape's stamps belong to its group's queries: a shape that moves to
// another group takes a fresh slice of that group's stamps at its first
// query there, rather than the slice it had in the old one.
TEST(GeometryQueryTest, AShapeMovedToAnotherGroupTestsEachTriangleOnce) {
    std::mt19937 random(5);
    TriMesh soup;
    RandomSoup(soup, 3000, 2.0f, 0.02f, random);
    TriMesh far;
    // A single triangle far from the soup. It shares group 1 with the moved shape, so that group
    // already has a member when the moved one arrives.
    AddTriangle(far, {-30, -30, 30}, {30, -30, 30}, {-30, 30, -30});
    auto moved = MakeTestShape(soup, nullptr);
    auto other = MakeTestShape(far, nullptr);
    GeometryTree tree;
    GeometryTree::Insert(tree.groups[0], moved->shape);
    CountingDistanceFilter first;
    first.keepNone = true;
    // The query is run for its side effect: it gives the shape its stamps in group 0 before the
    // move.
    EXPECT_FALSE(GeometryTree::DistanceQuery(tree.groups[0], first));

    GeometryTree::SetMember(tree.groups[0], moved->shape, false);
    GeometryTree::Insert(tree.groups[1], other->shape);
    GeometryTree::Insert(tree.groups[1], moved->shape);
    CountingDistanceFilter none;
    none.keepNone = true;
    EXPECT_FALSE(GeometryTree::DistanceQuery(tree.groups[1], none));
    // 3000 soup triangles and the far one. A triangle taken for already tested because of an old
    // stamp would lower this sum, and one tested twice would raise it.
    EXPECT_EQ(none.elementsTested, soup.TriangleCount() + 1);
    EXPECT_EQ(none.offered[0], 2);  // the far triangle and the soup's first
    for (int t = 1; t < soup.TriangleCount(); ++t) EXPECT_EQ(none.offered[t], 1) << t;
    other->shape.Unlink();
    moved->shape.Unlink();
}

// A flat mesh far out, where the index box's margin is lost to float
// rounding, still has its triangles in the index.
TEST(GeometryQueryTest, FlatMeshesFarOutAreFound) {
    for (const float at : {0.0f, 40000.0f, -70000.0f}) {
        for (int axis = 0; axis < 3; ++axis) {
            // A 200 x 200 square at coordinate `at` of the axis.
            const auto corner = [&](float u, float v) {
                // Puts the fixed coordinate on the chosen axis and spreads u and v over the other
                // two: axis 0 gives (at, u, v), axis 1 gives (u, at, v) and axis 2 gives (u, v,
                // at).
                const float p[3] = {axis == 0 ? at : u, axis == 1 ? at : (axis == 0 ? u : v),
                                    axis == 2 ? at : v};
                return Vector3f{p[0], p[1], p[2]};
            };
            TriMesh flat;
            AddTriangle(flat, corner(-100, -100), corner(100, -100), corner(100, 100));
            AddTriangle(flat, corner(-100, -100), corner(100, 100), corner(-100, 100));
            auto s = MakeTestShape(flat, nullptr);
            // Checks the index itself before any ray is cast, so a mesh left out of its own index
            // can be told from a ray that went wrong.
            EXPECT_GT(s->block->index.references.count, 0u) << at << " axis " << axis;
            GeometryTree tree;
            GeometryTree::Insert(tree.groups[0], s->shape);
            RayFilter ray;
            // The triangles share the diagonal u = v. The point (1, 2) lies off it, so the ray
            // meets the inside of one triangle and not their common edge.
            const Vector3f start = corner(1.0f, 2.0f);
            ray.origin = {start.x, start.y, start.z};
            // Selects the component along the chosen axis, so the same code can lift the origin 10
            // units off the square whichever way it lies.
            double* along = axis == 0 ? &ray.origin.x : axis == 1 ? &ray.origin.y : &ray.origin.z;
            *along += 10.0;
            ray.direction = {axis == 0 ? -1.0 : 0.0, axis == 1 ? -1.0 : 0.0,
                             axis == 2 ? -1.0 : 0.0};
            EXPECT_TRUE(GeometryTree::RayQuery(tree.groups[0], ray)) << at << " axis " << axis;
            s->shape.Unlink();
        }
    }
}

// A solid far out: the faces lying on its index box (whose margin is lost
// to rounding) are in the leaves of the box's last voxels, so rays from
// outside meet every face first.
TEST(GeometryQueryTest, FacesOfSolidsFarOutAreHit) {
    Transform3d identity;
    identity.SetScaledIdentity(1.0);
    Transform34f placement;
    placement.FromDouble(identity);
    for (const double at : {1e5, -3e5, 1e6}) {
        const Bounds3d box = {{at, at, at}, {at + 10, at + 3, at + 7}};
        for (const bool placed : {false, true}) {
            TriMesh solid;
            solid.SetBox(box, identity);
            // The placement is the identity, so both rounds describe the same solid, but the
            // second one takes the path for shapes with a transform.
            auto s = MakeTestShape(solid, placed ? &placement : nullptr);
            GeometryTree tree;
            GeometryTree::Insert(tree.groups[0], s->shape);
            for (int face = 0; face < 6; ++face) {
                // Faces 0 to 2 are the low sides of x, y and z, and 3 to 5 the high ones: face 4
                // gives axis 1 and the high side.
                const int axis = face % 3;
                const bool high = face >= 3;
                RayFilter ray;
                // Starts at the middle of the box, half of 10, 3 and 7. Only the component along
                // the chosen axis is then moved, to a place 1 unit outside the face.
                ray.origin = {at + 5, at + 1.5, at + 3.5};
                double* along = axis == 0   ? &ray.origin.x
                                : axis == 1 ? &ray.origin.y
                                            : &ray.origin.z;
                const double* side = axis == 0   ? (high ? &box.max.x : &box.min.x)
                                     : axis == 1 ? (high ? &box.max.y : &box.min.y)
                                                 : (high ? &box.max.z : &box.min.z);
                *along = *side + (high ? 1.0 : -1.0);
                ray.direction = {axis == 0 ? (high ? -1.0 : 1.0) : 0.0,
                                 axis == 1 ? (high ? -1.0 : 1.0) : 0.0,
                                 axis == 2 ? (high ? -1.0 : 1.0) : 0.0};
                EXPECT_TRUE(GeometryTree::RayQuery(tree.groups[0], ray));
                // Should the near face be missing from the leaves, the ray would run on to the
                // opposite one and report 11 along x, 4 along y or 8 along z.
                EXPECT_NEAR(ray.maxDistance, 1.0, 1e-9)
                    << at << (placed ? " placed" : "") << " face " << face;
            }
            s->shape.Unlink();
        }
    }
}

// Triangles whose edges are so long or so short that their normal over- or
// underflows a float are still hit, in their own frame and placed.
TEST(GeometryQueryTest, TrianglesOfExtremeSizesAreHit) {
    Transform3d turn;
    // A turn about z leaves the triangle in the plane z = 0, so the expected distance of 5 holds
    // with and without the placement.
    turn.axes.SetAxisAngle(0.5, 0.0, 0.0, 1.0);
    turn.translation = {0.0, 0.0, 0.0};
    Transform34f placement;
    placement.FromDouble(turn);
    // The normal grows with the square of the edge length. At 1e-30 it is near 1e-60 and at 1e37
    // near 1e74, both outside the range of a float.
    for (const float big : {1e-30f, 1e-24f, 1e-20f, 1e10f, 1e20f, 1e30f, 1e37f}) {
        for (const bool placed : {false, true}) {
            TriMesh mesh;
            AddTriangle(mesh, {-big, -big, 0}, {big, -big, 0}, {0, big, 0});
            auto s = MakeTestShape(mesh, placed ? &placement : nullptr);
            GeometryTree tree;
            GeometryTree::Insert(tree.groups[0], s->shape);
            RayFilter ray;
            // For a tiny triangle the target shrinks along with it so that it stays inside; for a
            // huge one an offset of the order of 1 is already well inside.
            const double at = big < 1.0f ? big : 10.0;
            // The target is about 0.13 * at from the middle, while the nearest side of the
            // triangle is about 0.45 * big away. It stays inside under any turn about z.
            ray.origin = {0.125 * at, 0.025 * at, 5.0};
            ray.direction = {0.0, 0.0, -1.0};
            EXPECT_TRUE(GeometryTree::RayQuery(tree.groups[0], ray)) << big << " " << placed;
            EXPECT_NEAR(ray.maxDistance, 5.0, 1e-6) << big << " " << placed;
            // The corners run so that the normal points up z and the ray comes down on it, which
            // is side 2 at every size.
            EXPECT_EQ(ray.hitSide, 2) << big << " " << placed;
            s->shape.Unlink();
        }
    }
}

// A closed surface has no cracks: a ray from inside aimed exactly at a
// point of an edge, or at a corner, meets the surface there.
TEST(GeometryQueryTest, RaysThroughEdgesAndCornersOfAClosedMesh) {
    std::mt19937 random(9);
    std::uniform_real_distribution<double> along(0.0, 1.0), jitter(-0.3, 0.3);
    for (int round = 0; round < 6; ++round) {
        TriMesh sphere;
        NoisySphere(sphere, 12, 16, 3.7f + 0.13f * float(round), random);
        const Transform34f placement = RandomPlacement(random, 5.0f);
        // Odd rounds place the sphere and even rounds leave it in world coordinates, so both paths
        // are tested for cracks.
        auto s = MakeTestShape(sphere, round % 2 == 1 ? &placement : nullptr);
        GeometryTree tree;
        GeometryTree::Insert(tree.groups[0], s->shape);
        const Vector3d centre = s->World({0.0f, 0.0f, 0.0f});
        int missed = 0;
        for (int t = 0; t < s->block->mesh.TriangleCount(); ++t) {
            for (int k = 0; k < 3; ++k) {
                const Vector3d a = s->Corner(t, k), b = s->Corner(t, (k + 1) % 3);
                const double f = along(random);
                const Vector3d onEdge = {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y),
                                         a.z + f * (b.z - a.z)};
                // Moving the origin off the centre makes the rays meet the surface at varying
                // angles instead of nearly square on.
                const Vector3d origin = {centre.x + jitter(random), centre.y + jitter(random),
                                         centre.z + jitter(random)};
                // Two rays for each edge: one at a random point along it and one exactly at its
                // first corner. The direction reaches from the origin to the target, so a correct
                // hit has t = 1.
                for (const Vector3d& target : {onEdge, a}) {
                    RayFilter ray;
                    ray.origin = origin;
                    ray.direction = {target.x - origin.x, target.y - origin.y, target.z - origin.z};
                    if (!GeometryTree::RayQuery(tree.groups[0], ray) ||
                        std::fabs(ray.maxDistance - 1.0) > 1e-4) {
                        // A hit at the wrong distance counts as a miss too, since a ray slipping
                        // through a crack may still meet something behind it. Counting gives one
                        // message per round instead of one per ray.
                        ++missed;
                    }
                }
            }
        }
        EXPECT_EQ(missed, 0) << "round " << round;
        s->shape.Unlink();
    }
}

TEST(GeometryQueryTest, EmptyGroupsAndTraces) {
    GeometryTree tree;
    RayFilter ray;
    ray.direction = {1, 0, 0};
    EXPECT_FALSE(GeometryTree::RayQuery(tree.groups[1], ray));
    // An empty group is left without a visit to any node, and the filter keeps its start values.
    EXPECT_EQ(ray.visits, 0);
    EXPECT_EQ(ray.maxDistance, kRayFilterMaxDistance);
    EXPECT_EQ(ray.hitSide, 0);
    EXPECT_EQ(ray.sideMask, 3);
    DistanceFilter distance;
    EXPECT_FALSE(GeometryTree::DistanceQuery(tree.groups[1], distance));
    // The same start value as 2e20f, written out as the exact double that the float stands for.
    EXPECT_EQ(distance.bestSquared, 200000004008175468544.0);

    TriMesh mesh;
    mesh.SetBox({{0, 0, 0}, {2, 2, 2}}, Identity());
    Transform34f shift = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {5, 0, 0}};
    auto s = MakeTestShape(mesh, &shift);
    GeometryTree::Insert(tree.groups[1], s->shape);
    QueryTraceList trace;
    // The shift puts the box at x from 5 to 7, so the walls lie at t = 5 and t = 7. At y = 1 and z
    // = 1.5 the ray passes beside both diagonals of the walls and meets no shared edge.
    ray.origin = {0, 1, 1.5};
    ray.traceList = &trace;
    // The filter from the empty group is used again without a reset, which works because that
    // query left its limit untouched.
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[1], ray));
    EXPECT_NEAR(ray.maxDistance, 5.0, 1e-6);
    EXPECT_EQ(ray.hitSide, 1);  // the box's normals face inwards
    ASSERT_GT(trace.count, 0);
    EXPECT_EQ(trace[0].shape, &s->shape);
    // The first entry of a shape stands for its whole index box and not for a cell, which is
    // marked by -1.
    EXPECT_EQ(trace[0].cell, -1);
    // Trace boxes are in the index frame, not relative to the ray.
    const Vector3f& lo = s->block->index.boxMin;
    EXPECT_NEAR(trace[0].boxMin.x, lo.x, 1e-5f);
    EXPECT_EQ(ray.visits, trace.count + 1);  // plus the tree's root node

    // Only front faces: the near wall is passed, the far one faces the ray.
    ray.Reset();
    ray.sideMask = 2;
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[1], ray));
    EXPECT_EQ(ray.hitSide, 2);
    // The near wall at 5 shows side 1 and is refused by the mask, so it must not shorten the
    // search either, or the far wall at 7 would be lost.
    EXPECT_NEAR(ray.maxDistance, 7.0, 1e-6);
    s->shape.Unlink();
}

TEST(GeometryQueryTest, PoolExhaustionEndsTheQuery) {
    TriMesh mesh;
    AddTriangle(mesh, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    std::vector<std::unique_ptr<TestShape>> shapes;
    GeometryTree tree;
    // All the triangles are alike, so their boxes cannot be told apart by position and the query
    // has to deal with over a thousand equal candidates at once.
    for (int i = 0; i < 1100; ++i) {
        shapes.push_back(MakeTestShape(mesh, nullptr));
        GeometryTree::Insert(tree.groups[0], shapes.back()->shape);
    }
    DistanceFilter filter;
    filter.point = {0.2, 0.2, 5};
    // The return values are left unused on purpose: with this many shapes the test asks only that
    // the queries come to an end and that the visits stay within the number of shapes.
    GeometryTree::DistanceQuery(tree.groups[0], filter);
    EXPECT_LE(filter.visits, 1100);
    RayFilter ray;
    ray.origin = {0.2, 0.2, 5};
    ray.direction = {0, 0, -1};
    GeometryTree::RayQuery(tree.groups[0], ray);
    for (auto& s : shapes) s->shape.Unlink();
}

TEST(GeometryQueryTest, BoxTests) {
    // Split distances, a table of (lo, hi, p, split, k) -> (low, high).
    struct Case {
        float lo, hi;
        double p;
        float split, k, low, high;
    };
    const Case cases[] = {
        {0, 4, 2, 2, 0, 0, 0},    // on the split
        {0, 4, 1, 2, 0, 0, 1},    // inside, low side
        {0, 4, 3, 2, 0, 1, 0},    // inside, high side
        {0, 4, -1, 2, 5, 5, 13},  // below the cell: 5 - 1 + 9
        {0, 4, 6, 1, 5, 26, 5},   // above the cell: 5 - 4 + 25
    };
    for (const Case& c : cases) {
        float low, high;
        // k is the squared distance from the point to the whole cell. The half next to the point
        // keeps it; for the other one the part along this axis is replaced. With p = 6, hi = 4 and
        // split = 1 the low half gives 5 - 2 * 2 + 5 * 5 = 26.
        SplitDistances(c.lo, c.hi, c.p, c.split, c.k, low, high);
        EXPECT_EQ(low, c.low) << c.p;
        EXPECT_EQ(high, c.high) << c.p;
    }

    const float lo[3] = {1, -1, -1}, hi[3] = {2, 1, 1};
    float key;
    // Box coordinates are relative to the ray's origin, so the call takes only a direction. The
    // ray enters at x = 1, and the key is that t.
    EXPECT_TRUE(RayBoxTest(lo, hi, {1, 0, 0}, 10.0f, key));
    EXPECT_EQ(key, 1.0f);
    EXPECT_FALSE(RayBoxTest(lo, hi, {1, 0, 0}, 0.5f, key));
    EXPECT_FALSE(RayBoxTest(lo, hi, {-1, 0, 0}, 10.0f, key));
    // The ray leaves the y range at t = 1 / 2.5 = 0.4, before it reaches x = 1, so the two
    // intervals do not overlap.
    EXPECT_FALSE(RayBoxTest(lo, hi, {1, 2.5, 0}, 10.0f, key));
    const float around[3] = {-1, -1, -1}, aroundHi[3] = {1, 1, 1};
    EXPECT_TRUE(RayBoxTest(around, aroundHi, {0, 0, 2}, 10.0f, key));
    // From inside the box the entry lies behind the origin: -1 / 2 = -0.5. The key is not clamped
    // to 0.
    EXPECT_EQ(key, -0.5f);

    const double p[3] = {4, 0, 0};
    EXPECT_TRUE(PointBoxDistance(lo, hi, p, 4.0f, key));
    EXPECT_EQ(key, 4.0f);
    // The key is a squared distance: the point is 2 beyond the box, which gives 4. A limit of
    // exactly 4 still passes and 3.9 does not.
    EXPECT_FALSE(PointBoxDistance(lo, hi, p, 3.9f, key));

    // A segment passing 1 above the box's top edge, and one through it.
    EXPECT_TRUE(SegmentBoxDistance(lo, hi, {0, 0, 2}, {3, 0, 2}, 10.0f, key));
    EXPECT_FLOAT_EQ(key, 1.0f);
    EXPECT_TRUE(SegmentBoxDistance(lo, hi, {0, 0, 0}, {3, 0, 0}, 0.0f, key));
    EXPECT_EQ(key, 0.0f);
    // The box begins 2 beyond the end of the segment. Its squared distance of 4 is under the
    // limit, but a box lying wholly past an end is refused, since only points strictly inside the
    // segment matter to the edge query.
    EXPECT_FALSE(SegmentBoxDistance(lo, hi, {-3, 0, 0}, {-1, 0, 0}, 10.0f, key));
}

// The segment-box test written out over all four corners of each
// separating pair, one division per corner.
bool FourCornerSegmentBoxDistance(const float boxMin[3], const float boxMax[3], const Vector3d& a,
                                  const Vector3d& b, float limit, float& distance) {
    const double d[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
    const double origin[3] = {a.x, a.y, a.z};
    float n[3], f[3];
    for (int i = 0; i < 3; ++i) {
        const float lo = RoundToFloat(boxMin[i] - origin[i]);
        const float hi = RoundToFloat(boxMax[i] - origin[i]);
        // Picks, axis by axis, the box side met first along the segment as n and the one met last
        // as f. So n and f are opposite corners, the nearest and the farthest in the direction of
        // d.
        n[i] = d[i] < 0.0 ? hi : lo;
        f[i] = d[i] < 0.0 ? lo : hi;
    }
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // Both tests measure along d from a. If even the farthest corner has a negative product, the
    // box lies behind a; if the nearest one exceeds dd, it lies beyond b.
    if (f[0] * d[0] + f[1] * d[1] + f[2] * d[2] < 0.0) return false;
    if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > dd) return false;
    float best = 2e21f;
    bool separated = false;
    for (int pair = 0; pair < 3; ++pair) {
        const int i = (pair + 1) % 3, j = (pair + 2) % 3;
        // These are the extreme values of the cross product between d and the box corners in the
        // plane of axes i and j. When both lie on one side of zero, the line passes the box's
        // outline in that plane without touching it.
        const float f0 = RoundToFloat(n[j] * d[i] - f[i] * d[j]);
        const float f1 = RoundToFloat(f[j] * d[i] - n[i] * d[j]);
        if (!SameStrictSide(f0, f1)) continue;
        separated = true;
        // The squared length of d in this plane. If d has no extent there, f0 and f1 are 0 for a
        // finite box and the pair was already skipped, so there is no division by zero in that
        // case.
        const double denominator = d[i] * d[i] + d[j] * d[j];
        const float ci[2] = {n[i], f[i]}, cj[2] = {n[j], f[j]};
        for (const float x : ci) {
            for (const float y : cj) {
                // The cross product divided by the length of d is the distance of the corner from
                // the line within the plane. Squaring it removes the sign and the need for a
                // square root.
                const double cross = x * d[j] - y * d[i];
                const float d2 = RoundToFloat(cross * cross / denominator);
                if (d2 < best) best = d2;
            }
        }
    }
    // A line that no pair separates meets the box outline in all three planes and gets 0.
    // Otherwise the key is the smallest distance over the separating planes; projection only
    // shortens lengths, so it does not overstate the true distance.
    distance = separated ? best : 0.0f;
    return distance <= limit;
}

// Random boxes and segments, many of them axis-aligned, flat, reversed,
// huge or tiny, against the four-corner form: outcome and key bit for bit.
TEST(GeometryQueryTest, SegmentBoxDistanceMatchesTheFourCornerForm) {
    std::mt19937 random(29);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 15);
    // The extremes are chosen for the arithmetic: 1e-160 becomes 0 in the float box corners but
    // not in the double segment ends, and 3e38 is close to the largest float, so its products
    // leave the float range.
    const double scales[] = {1.0, 1e-3, 1e3, 1e-30, 1e30, 1e-160, 3e38};
    // One draw in sixteen each gives zero, plus infinity and minus infinity, and another a whole
    // number from -7 to 7, so equal and touching coordinates come up often. The rest are spread
    // over the given scale.
    const auto value = [&](double scale) {
        switch (pick(random)) {
            case 0:
                return 0.0;
            case 1:
                return std::numeric_limits<double>::infinity();
            case 2:
                return -std::numeric_limits<double>::infinity();
            case 3:
                return double(int(8 * unit(random)));
            default:
                return scale * unit(random);
        }
    };
    int passed = 0, separated = 0;
    for (int k = 0; k < 400000; ++k) {
        // The scale repeats every 7 rounds and the reversed boxes every 16. The two periods share
        // no factor, so each scale also meets reversed boxes.
        const double scale = scales[k % 7];
        float lo[3], hi[3];
        Vector3d a, b;
        double ends[2][3];
        for (int i = 0; i < 3; ++i) {
            const float p = float(value(scale)), q = float(value(scale));
            // Mostly ordered boxes; every sixteenth keeps a reversed axis.
            lo[i] = k % 16 == 0 ? p : std::min(p, q);
            hi[i] = k % 16 == 0 ? q : std::max(p, q);
            ends[0][i] = value(scale);
            // Often along an axis or in a coordinate plane.
            ends[1][i] = pick(random) < 5 ? ends[0][i] : value(scale);
        }
        a = {ends[0][0], ends[0][1], ends[0][2]};
        b = {ends[1][0], ends[1][1], ends[1][2]};
        // One limit in eight is infinite, which lets the outcome depend on the geometry alone. The
        // others are of the order of the squared scale, because the key is a squared distance.
        const float limit = pick(random) < 2 ? std::numeric_limits<float>::infinity()
                                             : float(scale * scale * (unit(random) + 1.0));
        // Both start from the same marker. A call that returns early without writing a key leaves
        // -1, so the comparison also checks that the two forms agree on when a key is written.
        float expected = -1.0f, got = -1.0f;
        const bool want = FourCornerSegmentBoxDistance(lo, hi, a, b, limit, expected);
        ASSERT_EQ(SegmentBoxDistance(lo, hi, a, b, limit, got), want) << k;
        uint32_t e, g;
        // The bits are compared instead of the values, so that a NaN key can match and 0.0 differs
        // from -0.0.
        memcpy(&e, &expected, 4);
        memcpy(&g, &got, 4);
        ASSERT_EQ(g, e) << k;
        passed += want;
        separated += want && expected > 0.0f;
    }
    // Makes sure that the random mix really reaches the interesting paths, boxes accepted and
    // boxes accepted at a distance above 0, instead of agreeing on refusals alone.
    EXPECT_GT(passed, 40000);
    EXPECT_GT(separated, 10000);
}

// ---------------------------------------------------------------------------
// Random edits against a plain search over every live triangle

using ElementKey = std::pair<const GeometryShape*, int>;

// Shapes of several kinds: unit boxes on the integer lattice (neighbours
// share faces and edges), identical boxes, flat squares on lattice planes,
// a huge box, and boxes, spheres and soups that are placed and move. The
// scene keeps its own record of which shapes a query should see.
struct EditedScene {
    GeometryTree tree;
    std::vector<std::unique_ptr<TestShape>> shapes;
    // Three independent reasons, one entry per shape: being in the group, being excluded by its
    // flag, and being refused by the filter. They are kept apart from the tree's own state so that
    // they can contradict it.
    std::vector<bool> member, hidden, refused;
    std::mt19937 random;

    explicit EditedScene(unsigned seed) : random(seed) {
        for (int i = 0; i < 60; ++i) {
            // Only shape 5 becomes the huge box. Later numbers that would repeat it, such as 12
            // with 12 % 7 = 5, become lattice boxes instead.
            const int kind = i % 7 == 5 && i != 5 ? 0 : i % 7;
            // Kinds 1 to 3 are placed unless their number is divisible by 3: shape 8 is a placed
            // box, and shape 15 is the same kind in world coordinates. The shapes start outside
            // the group, and edits bring them in.
            Add(kind, kind >= 1 && kind <= 3 && i % 3 != 0);
        }
    }
    ~EditedScene() {
        for (auto& s : shapes) s->shape.Unlink();
    }

    GeometryTree::Group& group() { return tree.groups[0]; }
    // A plain scan with no end test, so the shape must belong to this scene; any other would run
    // past the vector.
    size_t IndexOf(const GeometryShape& shape) const {
        size_t i = 0;
        while (&shapes[i]->shape != &shape) ++i;
        return i;
    }
    bool Searched(size_t i) const { return member[i] && !hidden[i] && !refused[i]; }

    void Add(int kind, bool placed) {
        std::uniform_real_distribution<double> size(0.2, 3.0);
        // Eight corner positions per axis and unit boxes fill the cube from -4 to 4, small enough
        // that boxes often touch or coincide.
        std::uniform_int_distribution<int> lattice(-4, 3);
        TriMesh mesh;
        switch (kind) {
            case 0: {
                const Vector3d at = {double(lattice(random)), double(lattice(random)),
                                     double(lattice(random))};
                mesh.SetBox({at, {at.x + 1, at.y + 1, at.z + 1}}, Identity());
                break;
            }
            case 1:
                mesh.SetBox({{-size(random), -size(random), -size(random)},
                             {size(random), size(random), size(random)}},
                            Identity());
                break;
            case 2:
                NoisySphere(mesh, 6, 8, float(size(random)), random);
                break;
            case 3:
                RandomSoup(mesh, 40, 4.0f, 1.0f, random);
                break;
            case 4: {
                const float z = float(lattice(random));
                AddTriangle(mesh, {-4, -4, z}, {4, -4, z}, {4, 4, z});
                AddTriangle(mesh, {-4, -4, z}, {4, 4, z}, {-4, 4, z});
                break;
            }
            case 5:
                // This box surrounds all the others. Its own box overlaps every other one in the
                // hierarchy, and rays that miss everything else still meet it.
                mesh.SetBox({{-500, -400, -300}, {600, 500, 400}}, Identity());
                break;
            default:
                mesh.SetBox({{1, 1, 1}, {2, 2, 2}}, Identity());
                break;
        }
        // Drawn whether or not the shape is placed, so the random sequence does not depend on that
        // choice.
        const Transform34f placement = RandomPlacement(random, 6.0f);
        shapes.push_back(MakeTestShape(mesh, placed ? &placement : nullptr));
        member.push_back(false);
        hidden.push_back(false);
        refused.push_back(false);
    }

    // One random edit of shape i; returns its name.
    const char* Edit(size_t i) {
        TestShape& s = *shapes[i];
        const bool placed = s.shape.transform != nullptr;
        const int edit = int(random() % 8);
        // A shape outside the group is brought in whatever was drawn, since the other edits are
        // meant for members. For members, two draws in eight take them out.
        if (edit <= 1 || !member[i]) {
            member[i] = !member[i];
            GeometryTree::SetMember(group(), s.shape, member[i]);
            return "membership";
        }
        switch (edit) {
            case 2:
                hidden[i] = !hidden[i];
                // The flag is changed directly, without a call to the tree, so the queries have to
                // read it afresh each time.
                s.shape.flags ^= kShapeExcluded;
                return "exclusion";
            case 3:
                if (!placed) return "nothing";
                s.placement = RandomPlacement(random, 6.0f);
                s.shape.UpdateWorldBounds();
                return "move";
            case 4: {
                // 5000 steps, each below the move tolerance.
                if (!placed) return "nothing";
                float* along =
                    random() % 2 == 0 ? &s.placement.translation.x : &s.placement.translation.z;
                // 5000 steps of 0.0009 carry the shape about 4.5 units along x or z, although no
                // single step exceeds the tolerance.
                const float step = random() % 2 == 0 ? 0.0009f : -0.0009f;
                for (int k = 0; k < 5000; ++k) {
                    *along += step;
                    s.shape.UpdateWorldBounds();
                }
                return "creep";
            }
            case 5:
                // Shrinks the stored box to the single point (1, 2, 3), away from the real mesh.
                // Half the time the hierarchy is refreshed in that state, and UpdateWorldBounds
                // then has to bring the shape back to its true place.
                s.shape.SetBox({1, 2, 3}, {1, 2, 3});
                if (random() % 2 == 0) GeometryTree::Refresh(group());
                s.shape.UpdateWorldBounds();
                return "empty box";
            case 6:
                // A third of the shapes at once: a full rebuild or a long
                // repair.
                for (size_t k = 0; k < shapes.size(); ++k) {
                    if (random() % 3 != 0) continue;
                    member[k] = !member[k];
                    GeometryTree::SetMember(group(), shapes[k]->shape, member[k]);
                }
                return "many memberships";
            // Only 7 arrives here, since 0 and 1 have returned above.
            default:
                GeometryTree::Refresh(group());
                return "refresh";
        }
    }
};

// Filters that refuse the shapes the scene marks refused.
template <class Base>
class SceneFilter : public Base {
public:
    // Has to be set before a query, because AcceptShape reads through it without a check.
    const EditedScene* scene = nullptr;
    bool AcceptShape(GeometryShape& shape) override {
        return !scene->refused[scene->IndexOf(shape)];
    }
};

// Every hit along the ray with the t the tree computes; keeps none.
class AllHits : public SceneFilter<RayFilter> {
public:
    std::map<ElementKey, int> times;
    double nearest = kRayFilterMaxDistance, nearestFront = kRayFilterMaxDistance;
    // Returning false leaves maxDistance at its limit, so hits behind the first one are offered as
    // well. The nearest values are tracked here instead, once over all hits and once over side 2.
    bool OnHit(GeometryShape& shape, int32_t element, double t, const Vector3d& n) override {
        ++times[{&shape, element}];
        nearest = std::min(nearest, t);
        if (HitSide(n) == 2) nearestFront = std::min(nearestFront, t);
        return false;
    }
};

class AllInside : public SceneFilter<DistanceFilter> {
public:
    std::map<ElementKey, int> times;
    bool OnInside(GeometryShape& shape, int32_t element) override {
        // Counts before the base rule decides, so an element offered twice shows up whatever the
        // base answers.
        ++times[{&shape, element}];
        return DistanceFilter::OnInside(shape, element);
    }
};

struct BruteHit {
    ElementKey key;
    double t;
    // Negative when the ray's line passes outside the triangle: u = 0.7 and w = 0.5 leave 1 - 1.2
    // = -0.2. Near 0 the line runs along an edge.
    double margin;  // the smallest barycentric coordinate
};

// Moeller and Trumbore in doubles on the world corners of every searched
// triangle.
std::vector<BruteHit> BruteRay(const EditedScene& scene, const Vector3d& o, const Vector3d& d) {
    std::vector<BruteHit> hits;
    for (size_t i = 0; i < scene.shapes.size(); ++i) {
        if (!scene.Searched(i)) continue;
        const TestShape& s = *scene.shapes[i];
        for (int tri = 0; tri < s.block->mesh.TriangleCount(); ++tri) {
            const Vector3d v0 = s.Corner(tri, 0), v1 = s.Corner(tri, 1), v2 = s.Corner(tri, 2);
            Vector3d e1, e2, p, r, q;
            v1.Subtract(v0, e1);
            v2.Subtract(v0, e2);
            p.SetCross(d, e2);
            const double det = e1.Dot(p);
            // The ray is parallel to the triangle, or the triangle has no area, so there is no
            // single point to report.
            if (det == 0.0) continue;
            o.Subtract(v0, r);
            q.SetCross(r, e1);
            const double u = r.Dot(p) / det, w = d.Dot(q) / det, t = e2.Dot(q) / det;
            // Entries are kept even with a negative t or margin. The caller applies its own
            // tolerances, one for hits that must be found and another for hits that may be found.
            hits.push_back({{&s.shape, tri}, t, std::min({u, w, 1.0 - u - w})});
        }
    }
    return hits;
}

// Squared distances from the point to every searched triangle.
std::vector<std::pair<ElementKey, double>> BrutePoint(const EditedScene& scene, const Vector3d& p) {
    std::vector<std::pair<ElementKey, double>> out;
    for (size_t i = 0; i < scene.shapes.size(); ++i) {
        if (!scene.Searched(i)) continue;
        const TestShape& s = *scene.shapes[i];
        Vector3d local = p;
        if (s.shape.transform != nullptr) {
            Transform3d inverse;
            inverse.SetInverseOfFloat(s.placement);
            // The point goes into the shape's frame, so the mesh can be used as stored. As the
            // placements do not scale, the squared lengths are also those in the world.
            inverse.TransformPointDouble(local);
        }
        for (int tri = 0; tri < s.block->mesh.TriangleCount(); ++tri) {
            Vector3d delta, normal;
            ClosestPointOnMeshTriangle(s.block->mesh, tri, local, delta, normal);
            out.push_back({{&s.shape, tri}, delta.LengthSquared()});
        }
    }
    return out;
}

// Closest points of two lines, strictly inside the segment and the edge.
double BruteSegment(const EditedScene& scene, const Vector3d& a, const Vector3d& b) {
    double best = kDistanceFilterStart;
    for (size_t i = 0; i < scene.shapes.size(); ++i) {
        if (!scene.Searched(i)) continue;
        const TestShape& s = *scene.shapes[i];
        for (const MeshEdge& e : s.block->mesh.edges) {
            const Vector3d p = s.World(s.block->mesh.vertices[uint32_t(e.start)]);
            const Vector3d q = s.World(s.block->mesh.vertices[uint32_t(e.end)]);
            // The margin leaves out solutions within a millionth of an end, where rounding could
            // decide either way. So a start value returned here does not prove that the query must
            // find nothing.
            best = std::min(best, LineDistanceInside(a, b, p, q, 1e-6));
        }
    }
    return best;
}

// Rays at points of triangles (most often of the shape just edited), along
// lattice lines and faces, parallel to the axes, and from inside boxes.
void RandomRay(EditedScene& scene, size_t edited, int r, Vector3d& origin, Vector3d& direction) {
    std::mt19937& random = scene.random;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> lattice(-5, 5);
    const Vector3d axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Twelve rays take each case three times. Targets come from the edited shape while r is below
    // 6, which for case 0 means rays 0 and 4 and for the last case ray 3.
    switch (r % 4) {
        case 0: {
            const TestShape& s = *scene.shapes[r < 6 ? edited : random() % scene.shapes.size()];
            const int tri = int(random() % uint32_t(s.block->mesh.TriangleCount()));
            // Scaling b by 1 - a keeps the sum of the two at or below 1, so the target stays
            // inside the triangle.
            const double a = unit(random), b = unit(random) * (1.0 - a);
            const Vector3d v0 = s.Corner(tri, 0), v1 = s.Corner(tri, 1), v2 = s.Corner(tri, 2);
            const Vector3d target = {v0.x + a * (v1.x - v0.x) + b * (v2.x - v0.x),
                                     v0.y + a * (v1.y - v0.y) + b * (v2.y - v0.y),
                                     v0.z + a * (v1.z - v0.z) + b * (v2.z - v0.z)};
            origin = RandomPoint(random, 12.0);
            target.Subtract(origin, direction);
            break;
        }
        case 1:
            origin = {lattice(random) + (random() % 2 == 0 ? 0.5 : 0.0), double(lattice(random)),
                      double(lattice(random))};
            // An axis direction has two zero components, so slab tests divide by zero, and on the
            // lattice the ray runs exactly along the faces and edges of boxes.
            direction = axes[random() % 3];
            if (random() % 2 == 0) direction.Scale(-1.0);
            break;
        case 2:
            origin = RandomPoint(random, 8.0);
            direction = axes[random() % 3];
            // A length of 3 shows whether t is still counted in lengths of the direction when the
            // ray runs backwards along an axis.
            if (random() % 2 == 0) direction.Scale(-3.0);
            break;
        default: {
            const GeometryShape& s =
                scene.shapes[r < 6 ? edited : random() % scene.shapes.size()]->shape;
            // The point is somewhere in the shape's world box, which for a box mesh without a
            // placement is inside the solid, so the ray starts within the node boxes as well.
            origin = {s.worldMin.x + unit(random) * (s.worldMax.x - s.worldMin.x),
                      s.worldMin.y + unit(random) * (s.worldMax.y - s.worldMin.y),
                      s.worldMin.z + unit(random) * (s.worldMax.z - s.worldMin.z)};
            direction = RandomPoint(random, 1.0);
            break;
        }
    }
}

TEST(GeometryQueryTest, RandomEditsMatchAPlainSearch) {
    EditedScene scene(101);
    std::mt19937& random = scene.random;
    // Stops after the first step with a failure, since each later step builds on the same edited
    // scene and would only repeat it.
    for (int step = 0; step < 400 && !HasFailure(); ++step) {
        const size_t edited = random() % scene.shapes.size();
        const std::string edit = scene.Edit(edited);
        // Now and then the filters refuse some shapes, or all of them.
        for (size_t k = 0; k < scene.shapes.size(); ++k) {
            // Every seventeenth step refuses all shapes, so the queries must find nothing. On
            // every fifth step about a third are refused; in all other steps the marks are
            // cleared.
            scene.refused[k] = step % 17 == 0 || (step % 5 == 0 && random() % 3 == 0);
        }
        SCOPED_TRACE("step " + std::to_string(step) + " after " + edit);

        for (int r = 0; r < 12; ++r) {
            SCOPED_TRACE("ray " + std::to_string(r));
            Vector3d origin, direction;
            RandomRay(scene, edited, r, origin, direction);
            AllHits all;
            all.scene = &scene;
            all.origin = origin;
            all.direction = direction;
            GeometryTree::RayQuery(scene.group(), all);
            for (const auto& [key, times] : all.times) EXPECT_EQ(times, 1);
            // Each triangle that the ray clearly meets is offered, and only
            // triangles it meets or touches.
            const std::vector<BruteHit> hits = BruteRay(scene, origin, direction);
            for (const BruteHit& h : hits) {
                // Only clear hits are demanded. Those closer than 1e-5 to the origin or to an edge
                // may go either way, because the tree and this reference round differently.
                if (h.t > 1e-5 && h.margin > 1e-5) {
                    EXPECT_EQ(all.times.count(h.key), 1u) << h.t;
                }
            }
            for (const auto& [key, times] : all.times) {
                const auto met = [&](const BruteHit& h) {
                    // The reverse check is looser by a small tolerance on the other side of 0, so
                    // a hit exactly on an edge is accepted but one plainly outside is not.
                    return h.key == key && h.t > -1e-6 && h.margin > -1e-6;
                };
                EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), met));
            }

            // The nearest of them; none below a limit at its distance or at
            // 0; the nearest front face.
            SceneFilter<RayFilter> ray;
            ray.scene = &scene;
            ray.origin = origin;
            ray.direction = direction;
            EXPECT_EQ(GeometryTree::RayQuery(scene.group(), ray), !all.times.empty());
            // Exact equality is right here: both values come from the tree's own arithmetic for
            // the same ray, so keeping hits must not change the nearest t.
            EXPECT_EQ(ray.maxDistance, all.nearest);
            for (const double limit : {all.nearest, 0.0}) {
                ray.Reset();
                // Set after Reset, which would put back the start value. A hit must be strictly
                // nearer than the limit, so a limit equal to the nearest t, like one of 0, leaves
                // nothing to find.
                ray.maxDistance = limit;
                EXPECT_FALSE(GeometryTree::RayQuery(scene.group(), ray)) << limit;
            }
            ray.Reset();
            ray.sideMask = kFrontSide;
            GeometryTree::RayQuery(scene.group(), ray);
            // Without a front hit both values stay at kRayFilterMaxDistance, so the return value
            // is not needed to tell the cases apart.
            EXPECT_EQ(ray.maxDistance, all.nearestFront);
        }

        for (int r = 0; r < 6; ++r) {
            SCOPED_TRACE("point " + std::to_string(r));
            const Vector3d p = RandomPoint(random, r % 2 == 0 ? 15.0 : 6.0);
            const auto distances = BrutePoint(scene, p);
            double best = kDistanceFilterStart;
            for (const auto& [key, d2] : distances) best = std::min(best, d2);
            SceneFilter<DistanceFilter> nearest;
            nearest.scene = &scene;
            nearest.point = p;
            // The two must agree on whether there is any triangle to find, which fails to be so
            // when every member is hidden or refused.
            ASSERT_EQ(GeometryTree::DistanceQuery(scene.group(), nearest),
                      best < kDistanceFilterStart);
            EXPECT_NEAR(std::sqrt(nearest.bestSquared), std::sqrt(best),
                        1e-4 * (1.0 + std::sqrt(best)));

            // Every triangle within the radius is offered once.
            AllInside inside;
            inside.scene = &scene;
            inside.point = p;
            // The squared radius takes turns: 0 holds nothing strictly inside, 1 gives a small
            // neighbourhood, and 9 reaches out to a distance of 3.
            inside.bestSquared = r % 3 == 0 ? 0.0 : r % 3 == 1 ? 1.0 : 9.0;
            GeometryTree::ElementQuery(scene.group(), inside);
            for (const auto& [key, d2] : distances) {
                // Triangles just inside the radius are left out of the demand, since the tree's
                // rounding may put them just outside. Nothing is asked about triangles that are
                // offered beyond it.
                if (d2 < inside.bestSquared * (1.0 - 1e-4)) {
                    EXPECT_EQ(inside.times.count(key), 1u);
                }
            }
            for (const auto& [key, times] : inside.times) EXPECT_EQ(times, 1);
        }

        for (int r = 0; r < 4; ++r) {
            SCOPED_TRACE("segment " + std::to_string(r));
            const Vector3d a = RandomPoint(random, 10.0);
            Vector3d b = RandomPoint(random, 4.0);
            b.Add(a);
            const double best = BruteSegment(scene, a, b);
            SceneFilter<EdgeDistanceFilter> edge;
            edge.scene = &scene;
            edge.segmentA = a;
            edge.segmentB = b;
            const bool found = GeometryTree::EdgeDistanceQuery(scene.group(), edge);
            // Only one direction is checked. When the reference finds nothing, the query may still
            // have an edge whose closest point lies within the reference's margin.
            if (best < kDistanceFilterStart) {
                ASSERT_TRUE(found);
                // An upper bound is enough for the same reason: the query may keep a nearer edge
                // that the margin excluded, but it must not end up farther away than the
                // reference.
                EXPECT_LE(std::sqrt(edge.bestSquared), std::sqrt(best) + 1e-4);
            }
        }
    }
}

}  // namespace
