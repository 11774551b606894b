// Cutting mesh A by mesh B: the kept area against CGAL's split of A by B
// with its faces classified by Side_of_triangle_mesh, every kept vertex
// outside B or on it; each failure of the polygon stages from a crafted
// input with its exact message; a hole that a later split moves with its
// parameters; the region selection of the touched faces.
#include "geometry/meshcut/mesh_intersection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/meshcut/meshcut_meshes.h"

#if GEOMETRY_TESTS_CGAL_EXACT
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/clip.h>
#include <CGAL/Side_of_triangle_mesh.h>
#include <CGAL/Surface_mesh.h>
#endif

using namespace geometry;
using namespace meshcut_test;

namespace {

void Load(const TestMesh& mesh, Vector3fArray& positions) {
    positions.SetCount(int(mesh.points.size()));
    std::memcpy(static_cast<void*>(positions.data), mesh.points.data(),
                sizeof(Vector3f) * mesh.points.size());
}

// A hand-made cutting state: mesh A, its touched triangles, B's normals and
// the border loops, without a mesh B.
struct Crafted {
    TestMesh a;
    Vector3fArray positions{};
    std::vector<Vector3d> normals_a, normals_b;
    std::vector<Vector3d> points;
    std::vector<mesh_intersection_border::loop_point_record> records_a, records_b;
    std::vector<int32_t> starts{0};
    mesh_intersection m{};

    // Point on A's triangle, lying on B's triangle b_triangle.
    void AddPoint(Vector3d p, int32_t a_triangle, int32_t b_triangle) {
        points.push_back(p);
        records_a.push_back({a_triangle, -1, -1, 0.0f, 0.0f});
        records_b.push_back({b_triangle, -1, -1, 0.0f, 0.0f});
    }
    void CloseLoop() { starts.push_back(int32_t(points.size())); }

    void Set(const std::vector<int32_t>& touched) {
        Load(a, positions);
        for (size_t i = 0; i < a.indices.size(); i += 3) {
            Vector3d n;
            triangle_normal(a.points[a.indices[i]], a.points[a.indices[i + 1]],
                            a.points[a.indices[i + 2]], n);
            normals_a.push_back(n);
        }
        m.positions_a = &positions;
        m.indices_a = {int32_t(a.indices.size()), a.indices.data()};
        m.normals_a = normals_a.data();
        m.normals_b = normals_b.data();
        m.loop_points = points.data();
        m.loop_a = records_a.data();
        m.loop_b = records_b.data();
        m.loop_starts = starts.data();
        m.loop_count = int32_t(starts.size()) - 1;
        for (int32_t t : touched) {
            ResizeGeometryBlock(&m.touched.data, sizeof(int32_t) * size_t(m.touched.count + 1));
            m.touched.data[m.touched.count++] = t;
        }
        m.touched.capacity = m.touched.count;
    }
    ~Crafted() {
        m.free_arrays();
        positions.SetCount(0);
    }
};

// Flat triangles in z = 0 over the given corners, all facing +z.
TestMesh Flat(const std::vector<std::array<float, 2>>& corners, std::vector<int32_t> indices) {
    TestMesh m;
    for (const auto& c : corners) m.points.push_back({c[0], c[1], 0.0f});
    m.indices = std::move(indices);
    return m;
}

// A square with a square hole; the first triangle decides which boundary
// loop the contour meets first.
TestMesh Annulus(bool inner_first) {
    std::vector<int32_t> indices = {0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5,
                                    2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    if (inner_first) {
        indices[3] = 5;
        indices[4] = 4;
        indices[5] = 0;
        std::swap_ranges(indices.begin(), indices.begin() + 3, indices.begin() + 3);
    }
    return Flat({{0, 0}, {3, 0}, {3, 3}, {0, 3}, {1, 1}, {2, 1}, {2, 2}, {1, 2}}, indices);
}

TEST(MeshIntersection, FailuresFromCraftedInput) {
    struct Case {
        const char* message;
        std::function<void()> run;
    };
    const Case cases[] = {
        // The last two triangles fold back over the region: the last one
        // brings an edge the contour already holds in its direction.
        {boolean_error::kIncorrectTriangleAdding,
         [] {
             Crafted c;
             c.a = Flat({{2, 2}, {-4, 3}, {0, -1}, {-3, 1}, {-4, -4}, {-4, 4}},
                        {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5, 5, 3, 0, 1, 0, 5});
             c.Set({0, 1, 2, 3, 4, 5});
             c.m.prepare_polygons();
         }},
        {boolean_error::kContourOpened,
         [] {
             int32_t edges[] = {0, 1, 1, 2, 2, 3};
             BorderStore<int32_t> ends{};
             mesh_intersection::chain_edges(edges, 3, ends);
         }},
        {boolean_error::kNeedsSupport22,
         [] {
             Crafted c;
             c.a = Annulus(true);
             c.Set({0, 1, 2, 3, 4, 5, 6, 7});
             c.m.prepare_polygons();
         }},
        {boolean_error::kNeedsSupport23,
         [] {
             Crafted c;
             c.a = Annulus(false);
             c.Set({0, 1, 2, 3, 4, 5, 6, 7});
             c.m.prepare_polygons();
         }},
        // A run whose points lie on no edge of its polygon.
        {boolean_error::kFindPolygonFailed,
         [] {
             Crafted c;
             c.a = Flat({{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2});
             c.a.points.push_back({-1, -1, 1});
             c.a.indices.insert(c.a.indices.end(), {0, 2, 3});
             c.normals_b = {{0, 0, 1}};
             c.AddPoint({5, 5, 5}, 0, 0);
             c.AddPoint({6, 6, 6}, 1, 0);
             c.CloseLoop();
             c.Set({0, 1});
             c.m.prepare_polygons();
             c.m.find_polygon_by_index();
         }},
        // Point a lies on the second edge near the acute corner, so the
        // first edge already counts it as an exit and the second as an
        // entry.
        {boolean_error::kEnterExitDirection,
         [] {
             Crafted c;
             c.a = Flat({{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2});
             c.normals_b = {{2 / std::sqrt(5.0), 1 / std::sqrt(5.0), 0}};
             c.AddPoint({0.99, 0.01, 0}, 0, 0);
             c.AddPoint({-1, 5, 0}, 0, 0);
             c.CloseLoop();
             c.Set({0});
             c.m.prepare_polygons();
             int32_t entry, exit, entry_edge, exit_edge, direction;
             float entry_t, exit_t;
             c.m.find_enter_and_exit(0, 1, 0, 0, 2, entry, exit, entry_t, exit_t, entry_edge,
                                     exit_edge, direction);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string caught;
        try {
            c.run();
        } catch (const simple_boolean_exception& e) {
            // Thrown by value as the derived class, readable through the base.
            const boolean_exception& base = e;
            caught = base.text();
        }
        EXPECT_EQ(caught, c.message);
    }
}

TEST(MeshIntersection, SplitMovesHoleWithItsParameters) {
    // A square of two triangles; loop 0 lies inside its right half and
    // becomes a hole; the run of loop 1 crosses it at x = 2 from the bottom
    // edge to the top edge, and the split-off right half takes the hole.
    Crafted c;
    c.a = Flat({{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {0, 1, 2, 0, 2, 3});
    c.normals_b = {{-1, 0, 0}};
    c.AddPoint({3.2, 1.8, 0}, 0, 0);
    c.AddPoint({3.4, 2.2, 0}, 0, 0);
    c.AddPoint({3.0, 2.3, 0}, 0, 0);
    c.CloseLoop();
    c.AddPoint({2, 0, 0}, 1, 0);
    c.AddPoint({2, 4, 0}, 0, 0);
    c.CloseLoop();
    c.Set({0, 1});
    c.m.loop_count = 1;  // only the hole is threaded
    c.m.prepare_polygons();
    c.m.find_polygon_by_index();
    ASSERT_EQ(c.m.polygons.count, 1);
    ASSERT_EQ(c.m.polygons.data[0].hole_lengths.count, 1);

    int32_t entry, exit, entry_edge, exit_edge, direction;
    float entry_t, exit_t;
    c.m.find_enter_and_exit(3, 4, 0, 3, 5, entry, exit, entry_t, exit_t, entry_edge, exit_edge,
                            direction);
    EXPECT_EQ(entry, 3);
    EXPECT_EQ(exit, 4);
    EXPECT_EQ(direction, 1);
    EXPECT_EQ(entry_edge, 0);
    EXPECT_EQ(exit_edge, 2);
    EXPECT_FLOAT_EQ(entry_t, 0.5f);
    EXPECT_FLOAT_EQ(exit_t, 0.5f);
    // The contour starts after the entry edge (vertex 0 to vertex 1).
    ASSERT_TRUE(c.m.rotate_contour(0, entry_t, 0));
    EXPECT_EQ(c.m.polygons.data[0].contour.data[0], 1);
    c.m.split_polygon(entry, exit, 3, 5, direction, 0, 2, entry_t, exit_t, 0);

    ASSERT_EQ(c.m.polygons.count, 2);
    const mesh_intersection::polygon& left = c.m.polygons.data[0];
    const mesh_intersection::polygon& right = c.m.polygons.data[1];
    EXPECT_EQ(left.hole_lengths.count, 0);
    EXPECT_EQ(left.hole_parameters.count, 0);
    ASSERT_EQ(right.hole_lengths.count, 1);
    ASSERT_EQ(right.hole_points.count, 3);
    ASSERT_EQ(right.hole_parameters.count, 3);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(right.hole_points.data[i], ~i);
        EXPECT_EQ(right.hole_parameters.data[i], -1.0f);
    }
    const std::vector<int32_t> left_contour(left.contour.data,
                                            left.contour.data + left.contour.count);
    const std::vector<int32_t> right_contour(right.contour.data,
                                             right.contour.data + right.contour.count);
    EXPECT_EQ(left_contour, (std::vector<int32_t>{3, 0, ~3, ~4}));
    EXPECT_EQ(right_contour, (std::vector<int32_t>{1, 2, ~4, ~3}));
    EXPECT_EQ(c.m.seeds.data[1], 0);
    EXPECT_EQ(right.cut, 0);
}

// The region is the touched triangles and the vertices inside their
// polygons: the centre of a face fanned around it is dropped, the face's
// corners on the contour stay, and nothing of the rest of mesh A is taken,
// neither the untouched faces of the cut box nor a second box.
TEST(MeshIntersection, SelectRegionTakesTheTouchedFacesAndTheirInnerVertices) {
    TestMesh a = Box({0, 0, 0}, {1, 1, 1});
    // The +x face (corners 1, 3, 7, 5) as a fan around its centre.
    a.indices.resize(a.indices.size() - 6);
    const int32_t centre = int32_t(a.points.size());
    a.points.push_back({1.0f, 0.5f, 0.5f});
    const int32_t first_fan = int32_t(a.indices.size() / 3);
    a.indices.insert(a.indices.end(), {1, 3, centre, 3, 7, centre, 7, 5, centre, 5, 1, centre});
    const TestMesh far = Box({5, 0, 0}, {6, 1, 1});
    const int32_t near_vertices = int32_t(a.points.size());
    a.points.insert(a.points.end(), far.points.begin(), far.points.end());
    for (const int32_t i : far.indices) a.indices.push_back(i + near_vertices);
    const TestMesh b = Box({0.5f, 0.2f, 0.3f}, {1.5f, 0.8f, 0.7f});

    Vector3fArray pa{}, pb{};
    Load(a, pa);
    Load(b, pb);
    mesh_intersection_border border{};
    border.positions_a = &pa;
    border.positions_b = &pb;
    border.indices_a = {int32_t(a.indices.size()), a.indices.data()};
    border.indices_b = {int32_t(b.indices.size()), const_cast<int32_t*>(b.indices.data())};
    border.prepare();
    ASSERT_TRUE(border.build());
    mesh_intersection cut{};
    cut.set_border(border);
    cut.prepare_polygons();
    cut.find_polygon_by_index();
    ASSERT_EQ(cut.touched.count, 4);

    std::vector<uint8_t> triangles(a.indices.size() / 3, 7), vertices(a.points.size(), 7);
    cut.select_region(triangles.data(), vertices.data());
    for (size_t t = 0; t < triangles.size(); ++t) {
        const bool fan = int32_t(t) >= first_fan && int32_t(t) < first_fan + 4;
        EXPECT_EQ(triangles[t], fan ? 1 : 0) << "triangle " << t;
    }
    for (size_t v = 0; v < vertices.size(); ++v) {
        EXPECT_EQ(vertices[v], int32_t(v) == centre ? 1 : 0) << "vertex " << v;
    }
    cut.free_arrays();
    border.free_arrays();
    pa.SetCount(0);
    pb.SetCount(0);
}

#if GEOMETRY_TESTS_CGAL_EXACT
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;

SurfaceMesh ToCgal(const TestMesh& mesh) {
    SurfaceMesh out;
    std::vector<SurfaceMesh::Vertex_index> vertices;
    for (const Vector3f& p : mesh.points) vertices.push_back(out.add_vertex(Point(p.x, p.y, p.z)));
    for (size_t i = 0; i < mesh.indices.size(); i += 3) {
        out.add_face(vertices[mesh.indices[i]], vertices[mesh.indices[i + 1]],
                     vertices[mesh.indices[i + 2]]);
    }
    return out;
}

double SquaredDistanceToMesh(const Point& p, const TestMesh& mesh) {
    double best = 1e30;
    for (size_t i = 0; i < mesh.indices.size(); i += 3) {
        const auto corner = [&](size_t k) {
            const Vector3f& q = mesh.points[mesh.indices[i + k]];
            return Point(q.x, q.y, q.z);
        };
        best = std::min(
            best, CGAL::squared_distance(p, Kernel::Triangle_3(corner(0), corner(1), corner(2))));
    }
    return best;
}

TEST(MeshIntersection, KeptPartMatchesCgalSplit) {
    struct Case {
        const char* name;
        TestMesh a, b;
    };
    const Case cases[] = {
        {"box notched through one face", Box({0, 0, 0}, {1, 1, 1}),
         Box({0.5f, 0.2f, 0.3f}, {1.5f, 0.8f, 0.7f})},
        {"box pierced through", Box({0, 0, 0}, {1, 1, 1}),
         Box({-0.5f, 0.15f, 0.35f}, {1.5f, 0.85f, 0.6f})},
        {"box corner bitten by a box", Box({0, 0, 0}, {1, 1, 1}),
         Box({0.6f, 0.55f, 0.7f}, {1.4f, 1.3f, 1.45f})},
        {"sphere through a box", Sphere({0, 0, 0}, 1.0f, 12, 16),
         Box({-0.3f, -0.25f, -2}, {0.35f, 0.3f, 2})},
        {"sphere cut by a slab", Sphere({0.01f, 0.02f, 0}, 1.0f, 10, 14),
         Box({-2, -2, -0.31f}, {2, 2, 0.27f})},
        {"box bitten by a sphere", Box({0, 0, 0}, {1, 1, 1}),
         Sphere({0.93f, 0.52f, 0.47f}, 0.4f, 10, 14)},
        {"disjoint", Box({0, 0, 0}, {1, 1, 1}), Box({2, 0, 0}, {3, 1, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3fArray pa{}, pb{}, out{};
        Load(c.a, pa);
        Load(c.b, pb);
        BorderStore<int32_t> indices{};
        ASSERT_TRUE(cut_mesh_by_mesh(pa, c.a.indices.data(), int32_t(c.a.indices.size()), pb,
                                     c.b.indices.data(), int32_t(c.b.indices.size()), out,
                                     indices));
        double ours = 0.0;
        for (int32_t i = 0; i < indices.count; i += 3) {
            const auto corner = [&](int32_t k) {
                const Vector3f& q = out.data[indices.data[i + k]];
                return Point(q.x, q.y, q.z);
            };
            ours += std::sqrt(CGAL::to_double(CGAL::squared_area(corner(0), corner(1), corner(2))));
        }

        SurfaceMesh a = ToCgal(c.a), b = ToCgal(c.b), splitter = ToCgal(c.b);
        CGAL::Polygon_mesh_processing::split(a, splitter);
        const CGAL::Side_of_triangle_mesh<SurfaceMesh, Kernel> side(b);
        double expected = 0.0;
        for (const auto f : a.faces()) {
            std::vector<Point> corners;
            for (const auto v : CGAL::vertices_around_face(a.halfedge(f), a)) {
                corners.push_back(a.point(v));
            }
            ASSERT_EQ(corners.size(), 3u);
            if (side(CGAL::centroid(corners[0], corners[1], corners[2])) == CGAL::ON_BOUNDED_SIDE) {
                continue;
            }
            expected += std::sqrt(CGAL::squared_area(corners[0], corners[1], corners[2]));
        }
        ASSERT_GT(expected, 0.0);
        EXPECT_NEAR(ours, expected, 1e-4 * expected);

        for (int32_t v = 0; v < out.count; ++v) {
            const Point p(out.data[v].x, out.data[v].y, out.data[v].z);
            if (side(p) != CGAL::ON_BOUNDED_SIDE) continue;
            EXPECT_LT(SquaredDistanceToMesh(p, c.b), 1e-10) << v;
        }
        MemFree(indices.data);
        out.SetCount(0);
        pa.SetCount(0);
        pb.SetCount(0);
    }
}
#endif

}  // namespace
