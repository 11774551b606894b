// The intersection border of two closed meshes against CGAL's
// surface_intersection polylines (loop count, every loop point on them),
// boxes that miss each other, and the thinning of straight runs.
#include "geometry/meshcut/mesh_intersection_border.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/meshcut/meshcut_meshes.h"

#if GEOMETRY_TESTS_CGAL_EXACT
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/intersection.h>
#include <CGAL/Surface_mesh.h>
#endif

using namespace geometry;
using namespace meshcut_test;

namespace {

// A border over two test meshes, freed at the end of the test.
struct Border {
    // The border's index lists point into these meshes, so their index vectors must not be resized
    // while the border is in use.
    TestMesh a, b;
    Vector3fArray positionsA{}, positionsB{};
    mesh_intersection_border m{};

    Border(TestMesh meshA, TestMesh meshB) : a(std::move(meshA)), b(std::move(meshB)) {
        // Loads from the members, because the parameters have already been moved from. prepare()
        // comes last, once both meshes' positions and indices are in place.
        Load(a, positionsA, m.indices_a);
        Load(b, positionsB, m.indices_b);
        m.positions_a = &positionsA;
        m.positions_b = &positionsB;
        m.prepare();
    }
    ~Border() {
        // Frees the border's arrays and then the two position arrays it points to. The indices
        // need no step here, as the test meshes own them.
        m.free_arrays();
        positionsA.SetCount(0);
        positionsB.SetCount(0);
    }
    static void Load(TestMesh& mesh, Vector3fArray& positions, BorderList<int32_t>& indices) {
        positions.SetCount(int(mesh.points.size()));
        std::memcpy(static_cast<void*>(positions.data), mesh.points.data(),
                    sizeof(Vector3f) * mesh.points.size());
        // Positions are copied into the array, but the indices are only referred to.
        indices = {int32_t(mesh.indices.size()), mesh.indices.data()};
    }
    // The starts hold one entry more than there are loops, the last being the end of the final
    // loop: starts {0, 5} are one loop of five points. Meaningful only once the groups exist.
    int32_t Loops() const { return m.group_count - 1; }
};

TEST(MeshIntersectionBorder, BoxesApartGiveNoSegment) {
    // The boxes overlap in y and z, so only the gap between x = 1 and x = 2 keeps them apart.
    Border border(Box({0, 0, 0}, {1, 1, 1}), Box({2, 0.2f, 0.3f}, {3, 0.8f, 0.7f}));
    EXPECT_FALSE(border.m.build());
    EXPECT_EQ(border.m.segment_ends.count, 0);
    EXPECT_EQ(border.m.touched_a.count, 0);
}

TEST(MeshIntersectionBorder, SwapMeshesExchangesBoundsToo) {
    Border border(Box({0, 0, 0}, {1, 1, 1}), Box({0.5f, 0.2f, 0.3f}, {1.5f, 0.8f, 0.7f}));
    ASSERT_TRUE(border.m.build());
    const int32_t segments = border.m.segment_count();
    border.m.swap_meshes();
    // The second box reaches x = 1.5 and the first x = 1, so these values show that the bounds
    // moved along with the meshes.
    EXPECT_EQ(border.m.bounds_a.max.x, 1.5f);
    EXPECT_EQ(border.m.bounds_b.max.x, 1.0f);
    ASSERT_TRUE(border.m.build());
    // The same border is built twice, so an equal count also shows that no segments of the first
    // build remain in the second.
    EXPECT_EQ(border.m.segment_count(), segments);
}

TEST(MeshIntersectionBorder, RemoveCollinearPoints) {
    // One loop: a square with a point halfway along its first side (a
    // straight run), a point repeated, and a corner bent by 3 degrees.
    mesh_intersection_border m{};
    Vector3d normal{0, 0, 1};
    // Both normal lists borrow a local variable, which is why they are emptied before the arrays
    // are freed at the end.
    m.normals_a = {1, &normal};
    m.normals_b = {1, &normal};
    // The rise is about 0.052 over a length of 1, so the direction turns by 3 degrees at (1, 2),
    // and that point must stay.
    const double bend = std::tan(3.0 * kPi / 180.0);
    const std::vector<Vector3d> points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0},       {2, 2, 0},
                                          {2, 2, 0}, {1, 2, 0}, {0, 2 + bend, 0}};
    // Each point is recorded on triangle 0 of both meshes, the only one that has a normal here.
    std::vector<mesh_intersection_border::loop_point_record> records(points.size(),
                                                                     {0, -1, -1, 0, 0});
    // Owned by the record, as construct_groups would leave them.
    const auto own = [](auto& list, const auto& items) {
        using Item = std::remove_reference_t<decltype(items[0])>;
        list.count = int32_t(items.size());
        // Starting from null makes the resize a fresh allocation. The storage has to come from the
        // geometry allocator because free_arrays() gives it back later; a vector's own memory
        // would not do.
        list.data = nullptr;
        ResizeGeometryBlock(&list.data, sizeof(Item) * items.size());
        std::memcpy(static_cast<void*>(list.data), items.data(), sizeof(Item) * items.size());
    };
    own(m.loop_points, points);
    own(m.loop_a, records);
    own(m.loop_b, records);
    own(m.touched_a, std::vector<int32_t>{});
    // Two starts, 0 and 7, describe a single loop.
    m.group_count = 2;
    m.group_starts = nullptr;
    ResizeGeometryBlock(&m.group_starts, 2 * sizeof(int32_t));
    m.group_starts[0] = 0;
    m.group_starts[1] = int32_t(points.size());
    m.remove_collinear_points();
    ASSERT_EQ(m.group_count, 2);
    // Of the seven points, (1, 0) on the straight side and one of the two at (2, 2) go, leaving
    // five; the end of the loop must move with them.
    ASSERT_EQ(m.group_starts[1], 5);
    ASSERT_EQ(m.loop_points.count, 5);
    const std::vector<std::array<double, 2>> kept = {{0, 0}, {2, 0}, {2, 2}, {1, 2}, {0, 2 + bend}};
    for (size_t i = 0; i < kept.size(); ++i) {
        // Exact comparison is right here, as thinning should keep the remaining points as they
        // were and not compute new ones.
        EXPECT_EQ(m.loop_points.data[i].x, kept[i][0]) << i;
        EXPECT_EQ(m.loop_points.data[i].y, kept[i][1]) << i;
    }
    m.normals_a = {};
    m.normals_b = {};
    m.free_arrays();
}

#if GEOMETRY_TESTS_CGAL_EXACT
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;

SurfaceMesh ToCgal(const TestMesh& mesh) {
    SurfaceMesh out;
    std::vector<SurfaceMesh::Vertex_index> vertices;
    // Handles are collected in the order of the points, so a mesh index can be used directly to
    // look up its vertex.
    for (const Vector3f& p : mesh.points) vertices.push_back(out.add_vertex(Point(p.x, p.y, p.z)));
    for (size_t i = 0; i < mesh.indices.size(); i += 3) {
        out.add_face(vertices[mesh.indices[i]], vertices[mesh.indices[i + 1]],
                     vertices[mesh.indices[i + 2]]);
    }
    return out;
}

double DistanceToPolylines(const Vector3d& p, const std::vector<std::vector<Point>>& polylines) {
    const Point q(p.x, p.y, p.z);
    // With no usable segment the result is 1e15, which fails the tolerance instead of passing
    // unnoticed.
    double best = 1e30;
    for (const auto& line : polylines) {
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            // A repeated point gives a segment without length or direction, so it is passed over.
            if (line[i] == line[i + 1]) continue;
            const double d = CGAL::squared_distance(q, Kernel::Segment_3(line[i], line[i + 1]));
            best = std::min(best, d);
        }
    }
    // Squared distances are enough to find the nearest segment, so a single root at the end will
    // do.
    return std::sqrt(best);
}

TEST(MeshIntersectionBorder, LoopsMatchCgal) {
    struct Case {
        const char* name;
        TestMesh a, b;
        // The count is written out by hand and checked apart from CGAL's. The slab, for instance,
        // is 4 wide against a sphere of radius 1, so only its top and bottom cut it, giving 2
        // loops.
        int32_t loops;
    };
    const Case cases[] = {
        {"box through one face", Box({0, 0, 0}, {1, 1, 1}),
         Box({0.5f, 0.2f, 0.3f}, {1.5f, 0.8f, 0.7f}), 1},
        // B's face diagonals cross both of A's end faces: the first loop
        // must close on its own first end, not run on into the second.
        {"box through the box", Box({0, 0, 0}, {1, 1, 1}),
         Box({-0.5f, 0.15f, 0.35f}, {1.5f, 0.85f, 0.6f}), 2},
        {"box through a sphere", Sphere({0, 0, 0}, 1.0f, 12, 16),
         Box({-0.3f, -0.25f, -2}, {0.35f, 0.3f, 2}), 2},
        {"sphere cut by a slab", Box({-2, -2, -0.31f}, {2, 2, 0.27f}),
         Sphere({0.01f, 0.02f, 0}, 1.0f, 10, 14), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Border border(c.a, c.b);
        ASSERT_TRUE(border.m.build());
        EXPECT_EQ(border.Loops(), c.loops);
        std::vector<std::vector<Point>> polylines;
        SurfaceMesh a = ToCgal(c.a), b = ToCgal(c.b);
        CGAL::Polygon_mesh_processing::surface_intersection(a, b, std::back_inserter(polylines));
        ASSERT_EQ(border.Loops(), int32_t(polylines.size()));
        // The last start must equal the number of points, so that the loops cover the whole list.
        ASSERT_EQ(border.m.group_starts[border.Loops()], border.m.loop_points.count);
        for (int32_t i = 0; i < border.m.loop_points.count; ++i) {
            // This direction alone would accept loops that trace only part of the curve, so the
            // reverse is checked as well.
            EXPECT_LT(DistanceToPolylines(border.m.loop_points.data[i], polylines), 1e-5) << i;
        }
        // Every CGAL polyline point lies on one of our loops.
        std::vector<std::vector<Point>> ours;
        for (int32_t g = 0; g < border.Loops(); ++g) {
            std::vector<Point> loop;
            for (int32_t i = border.m.group_starts[g]; i <= border.m.group_starts[g + 1]; ++i) {
                // The index runs one past the loop and wraps to its first point, which adds the
                // closing segment. For starts 0 and 5, i = 5 reads point 0 again, giving six
                // points and five segments.
                const int32_t at = i < border.m.group_starts[g + 1] ? i : border.m.group_starts[g];
                const Vector3d& p = border.m.loop_points.data[at];
                loop.push_back(Point(p.x, p.y, p.z));
            }
            ours.push_back(loop);
        }
        for (const auto& line : polylines) {
            for (const Point& p : line) {
                const Vector3d q{CGAL::to_double(p.x()), CGAL::to_double(p.y()),
                                 CGAL::to_double(p.z())};
                EXPECT_LT(DistanceToPolylines(q, ours), 1e-5);
            }
        }
    }
}
#endif

}  // namespace
