#include "geometry/tri_mesh.h"

#include <cmath>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

using namespace geometry;

namespace {

void SetMesh(TriMesh& mesh, std::initializer_list<Vector3f> vertices,
             std::initializer_list<uint32_t> indices) {
    mesh.vertices.SetCount(int(vertices.size()));
    int i = 0;
    for (const Vector3f& v : vertices) mesh.vertices[i++] = v;
    mesh.indices.SetCount(int(indices.size()));
    i = 0;
    for (const uint32_t v : indices) mesh.indices[i++] = v;
}

Transform3d Identity() {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

Bounds3d Box(double x0, double y0, double z0, double x1, double y1, double z1) {
    return {{x0, y0, z0}, {x1, y1, z1}};
}

// A flat n x n grid of quads in the z = 0 plane, two triangles each, all
// wound the same way.
void SetGrid(TriMesh& mesh, int n) {
    mesh.vertices.SetCount((n + 1) * (n + 1));
    for (int y = 0; y <= n; ++y) {
        for (int x = 0; x <= n; ++x) mesh.vertices[y * (n + 1) + x] = {float(x), float(y), 0.0f};
    }
    mesh.indices.SetCount(6 * n * n);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x;
            WriteQuadIndices(&mesh.indices[6 * (y * n + x)], a, a + 1, a + n + 2, a + n + 1);
        }
    }
}

TEST(TriMeshTest, EdgesFollowTheWinding) {
    // Opposite winding: the shared edge closes.
    TriMesh opposite;
    SetMesh(opposite, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2, 2, 1, 3});
    opposite.BuildEdges();
    ASSERT_EQ(opposite.edges.count, 5);
    int closed = 0;
    for (const MeshEdge& e : opposite.edges) {
        if (!e.IsOpen()) {
            ++closed;
            EXPECT_EQ(e, (MeshEdge{0, 1, 1, 2}));
        }
    }
    EXPECT_EQ(closed, 1);

    // Equal winding: nothing joins.
    TriMesh same;
    SetMesh(same, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2, 1, 2, 3});
    same.BuildEdges();
    ASSERT_EQ(same.edges.count, 6);
    for (const MeshEdge& e : same.edges) EXPECT_TRUE(e.IsOpen());

    // A third triangle on an already closed edge takes it over; edges
    // already in the array are not searched by a second build.
    TriMesh fan;
    SetMesh(fan, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 2, 2}},
            {0, 1, 2, 2, 1, 3, 2, 1, 4});
    fan.BuildEdges();
    EXPECT_EQ(fan.edges[1], (MeshEdge{0, 2, 1, 2}));
    const int before = fan.edges.count;
    fan.BuildEdges();
    EXPECT_EQ(fan.edges.count, 2 * before);
}

TEST(TriMeshTest, ClosedBoxHasEighteenClosedEdgesAndNoLoops) {
    TriMesh box;
    box.SetBox(Box(-1, -2, -3, 1, 2, 3), Identity());
    ASSERT_EQ(box.vertices.count, 8);
    ASSERT_EQ(box.indices.count, 36);
    box.BuildEdges();
    EXPECT_EQ(box.edges.count, 18);
    for (const MeshEdge& e : box.edges) EXPECT_FALSE(e.IsOpen());
    MeshEdgeLoopList loops;
    box.FindBoundaryLoops(loops);
    EXPECT_EQ(loops.count, 0);

    // Every face normal points into the box.
    box.ComputeTriangleNormals();
    for (int t = 0; t < box.TriangleCount(); ++t) {
        const Vector3f& a = box.vertices[int(box.indices[3 * t])];
        EXPECT_LT(box.normals[t].Dot(a), 0.0f) << "triangle " << t;
    }
}

TEST(TriMeshTest, SplitsOfABox) {
    TriMesh box;
    box.SetBox(Box(0, 0, 0, 1, 1, 1), Identity());
    TriMeshArray pieces;
    box.BuildEdges();
    box.SplitConnected(pieces);
    ASSERT_EQ(pieces.count, 1);
    EXPECT_EQ(pieces[0].TriangleCount(), 12);
    EXPECT_EQ(pieces[0].vertices.count, 8);

    TriMesh smooth;
    smooth.SetBox(Box(0, 0, 0, 1, 1, 1), Identity());
    smooth.SplitSmooth(pieces);
    ASSERT_EQ(pieces.count, 6);
    for (int i = 0; i < pieces.count; ++i) {
        EXPECT_EQ(pieces[i].TriangleCount(), 2);
        EXPECT_EQ(pieces[i].vertices.count, 4);
        EXPECT_EQ(pieces[i].edges.count, 0);
    }
}

TEST(TriMeshTest, SplitByLabelsRenumbersDensely) {
    TriMesh mesh;
    SetMesh(mesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 5, 5}},
            {0, 1, 2, 2, 1, 3, 4, 3, 1});
    mesh.labels.SetCount(3);
    mesh.labels[0] = 7;
    mesh.labels[1] = 3;
    mesh.labels[2] = 9;
    WordArray labels;
    labels.SetCount(3);
    labels[0] = 2;
    labels[1] = 2;
    labels[2] = 0;
    TriMeshArray out;
    mesh.SplitByLabels(labels, out);
    ASSERT_EQ(out.count, 3);
    EXPECT_EQ(out[1].TriangleCount(), 0);
    EXPECT_EQ(out[1].vertices.count, 0);

    // Mesh 2: triangles 0 and 1, vertices in order of first use.
    ASSERT_EQ(out[2].indices.count, 6);
    const uint32_t expected[6] = {0, 1, 2, 2, 1, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[2].indices[i], expected[i]);
    ASSERT_EQ(out[2].vertices.count, 4);
    EXPECT_TRUE(out[2].vertices[3].Equals({1, 1, 0}));
    ASSERT_EQ(out[2].labels.count, 2);
    EXPECT_EQ(out[2].labels[0], 0u);  // 7, 3 renumbered by first appearance
    EXPECT_EQ(out[2].labels[1], 1u);

    // Mesh 0: triangle 2 alone.
    ASSERT_EQ(out[0].vertices.count, 3);
    EXPECT_TRUE(out[0].vertices[0].Equals({5, 5, 5}));
    EXPECT_EQ(out[0].indices[2], 2u);

    // Splitting into a used array releases what was there.
    mesh.SplitByLabels(labels, out);
    EXPECT_EQ(out[2].vertices.count, 4);
}

// Stored labels are any 32-bit values: the copies are renumbered all the
// same, and split labels past what an array counts give no meshes.
TEST(TriMeshTest, StoredLabelsOfAnyValueAreRenumbered) {
    const struct {
        uint32_t first, second;
        uint32_t renumbered[2];
    } cases[] = {
        {0xFFFFFFFFu, 0xFFFFFFFFu, {0, 0}},
        {0x80000001u, 0x80000000u, {0, 1}},
        {7, 100000000, {0, 1}},
        {5, 5, {0, 0}},
    };
    for (const auto& c : cases) {
        TriMesh mesh;
        SetMesh(mesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2, 2, 1, 3});
        mesh.labels.SetCount(2);
        mesh.labels[0] = c.first;
        mesh.labels[1] = c.second;
        mesh.BuildEdges();
        TriMeshArray out;
        mesh.SplitConnected(out);
        ASSERT_EQ(out.count, 1) << c.first << " " << c.second;
        ASSERT_EQ(out[0].labels.count, 2);
        EXPECT_EQ(out[0].labels[0], c.renumbered[0]) << c.first << " " << c.second;
        EXPECT_EQ(out[0].labels[1], c.renumbered[1]) << c.first << " " << c.second;
    }

    TriMesh mesh;
    SetMesh(mesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    WordArray split;
    split.SetCount(1);
    for (const uint32_t label : {0xFFFFFFFFu, 0x80000000u}) {
        split[0] = label;
        TriMeshArray out;
        mesh.SplitByLabels(split, out);
        EXPECT_EQ(out.count, 0) << label;
    }
}

TEST(TriMeshTest, ComponentsThroughClosedEdges) {
    TriMesh mesh;
    SetGrid(mesh, 2);  // one component of 8 triangles
    TriMesh other;
    SetGrid(other, 1);
    Transform3d far = Identity();
    far.translation = {10, 0, 0};
    other.Transform(far);
    mesh.Append(other);  // a second component of 2
    mesh.BuildEdges();
    WordArray labels;
    mesh.LabelComponents(labels);
    ASSERT_EQ(labels.count, 10);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(labels[i], 0u);
    EXPECT_EQ(labels[8], 1u);
    EXPECT_EQ(labels[9], 1u);

    // Label borders: the closed edges between different labels stay.
    mesh.edges.SetCount(0);
    mesh.labels.SetCount(10);
    for (int i = 0; i < 10; ++i) mesh.labels[i] = i < 4 ? 0 : 1;
    mesh.BuildLabelBorderEdges();
    int closed = 0;
    for (const MeshEdge& e : mesh.edges) {
        if (!e.IsOpen()) {
            ++closed;
            EXPECT_NE(mesh.labels[e.firstTriangle], mesh.labels[e.secondTriangle]);
        }
    }
    EXPECT_EQ(closed, 2);  // the middle row of the 2 x 2 grid
}

TEST(TriMeshTest, BoundaryLoopsChainOpenEdges) {
    // A 3 x 3 grid without its middle quad has an outer and an inner loop.
    TriMesh grid;
    SetGrid(grid, 3);
    TriMesh holed;
    holed.vertices.CopyFrom(grid.vertices);
    for (int q = 0; q < 9; ++q) {
        if (q == 4) continue;
        holed.indices.AppendN(&grid.indices[6 * q], 6);
    }
    holed.BuildEdges();
    MeshEdgeLoopList loops;
    holed.FindBoundaryLoops(loops);
    ASSERT_EQ(loops.count, 2);
    EXPECT_EQ(loops[0].count, 12);
    EXPECT_EQ(loops[1].count, 4);
    for (int l = 0; l < loops.count; ++l) {
        const MeshEdgeLoop& loop = loops[l];
        for (int i = 0; i < loop.count; ++i) {
            EXPECT_TRUE(loop[i]->IsOpen());
            EXPECT_EQ(loop[i]->end, loop[(i + 1) % loop.count]->start) << "loop " << l;
        }
    }
}

// Boundary loops join open edges by their vertex numbers alone, so a number
// that names no vertex (just past the vertices, or anywhere in the 32-bit
// range) joins like any other.
TEST(TriMeshTest, BoundaryLoopsJoinAtAnyVertexNumber) {
    for (const uint32_t x : {4u, 1000000u, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
        // Two triangles that meet only at x: one loop through x twice.
        TriMesh mesh;
        SetMesh(mesh, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {0, 1, x, 2, 3, x});
        mesh.BuildEdges();
        MeshEdgeLoopList loops;
        mesh.FindBoundaryLoops(loops);
        ASSERT_EQ(loops.count, 1) << x;
        ASSERT_EQ(loops[0].count, 6) << x;
        const int32_t v = int32_t(x);
        const int32_t chain[6][2] = {{0, 1}, {1, v}, {v, 0}, {2, 3}, {3, v}, {v, 2}};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(loops[0][i]->start, chain[i][0]) << x << " at " << i;
            EXPECT_EQ(loops[0][i]->end, chain[i][1]) << x << " at " << i;
        }
    }
}

TEST(TriMeshTest, MirroringKeepsTheSurfaceSide) {
    TriMesh box;
    box.SetBox(Box(1, 2, 3, 2, 4, 7), Identity());
    box.BuildEdges();
    Transform3d mirror = Identity();
    mirror.axes.axisX = {-1, 0, 0};
    mirror.translation = {0.5, 0, 0};
    ASSERT_FALSE(mirror.IsRightHanded());
    box.Transform(mirror);
    box.ComputeTriangleNormals();
    Vector3f centre = {-1.0f, 3.0f, 5.0f};
    for (int t = 0; t < box.TriangleCount(); ++t) {
        Vector3f a = box.vertices[int(box.indices[3 * t])];
        a.Sub(centre);
        EXPECT_LT(box.normals[t].Dot(a), 0.0f) << "triangle " << t;
    }
    // Edges are still consistent with the winding of their first triangle.
    for (const MeshEdge& e : box.edges) {
        const uint32_t* tri = &box.indices[3 * e.firstTriangle];
        bool found = false;
        for (int k = 0; k < 3; ++k) {
            found |= int(tri[k]) == e.start && int(tri[(k + 1) % 3]) == e.end;
        }
        EXPECT_TRUE(found);
    }
}

TEST(TriMeshTest, CornerAnglesAndVertexNormals) {
    EXPECT_NEAR(TriangleCornerAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0}), 1.5707964f, 1e-7f);
    EXPECT_EQ(TriangleCornerAngle({1, 0, 0}, {0, 0, 0}, {2, 0, 0}), 0.0f);
    EXPECT_EQ(TriangleCornerAngle({1, 0, 0}, {0, 0, 0}, {-3, 0, 0}), 3.1415927f);
    EXPECT_EQ(TriangleCornerAngle({1, 0, 0}, {1, 0, 0}, {-3, 0, 0}), 0.0f);

    // At a box corner the three faces meet at right angles: equal weights.
    TriMesh box;
    box.SetBox(Box(0, 0, 0, 1, 1, 1), Identity());
    Vector3fArray normals;
    ComputeVertexNormals(box, normals);
    ASSERT_EQ(normals.count, 8);
    const float k = 1.0f / std::sqrt(3.0f);
    // Corner 0 is the min corner; the normals face inwards.
    EXPECT_NEAR(normals[0].x, k, 1e-6f);
    EXPECT_NEAR(normals[0].y, k, 1e-6f);
    EXPECT_NEAR(normals[0].z, k, 1e-6f);
    EXPECT_NEAR(normals[6].x, -k, 1e-6f);
}

// Triangles without area (a repeated corner, or three corners on a line)
// leave the normals of their vertices as the other triangles make them.
TEST(TriMeshTest, DegenerateTrianglesAddNothingToVertexNormals) {
    TriMesh box;
    box.SetBox(Box(0, 0, 0, 1, 1, 1), Identity());
    Vector3fArray expected;
    ComputeVertexNormals(box, expected);
    const Vector3f middle = {0.5f, 0.5f, 0.5f};  // between corners 0 and 6
    box.vertices.AppendN(&middle, 1);
    const uint32_t degenerate[] = {1, 1, 2, 0, 8, 6, 3, 7, 3};
    box.indices.AppendN(degenerate, 9);
    Vector3fArray normals;
    ComputeVertexNormals(box, normals);
    ASSERT_EQ(normals.count, 9);
    for (int v = 0; v < 8; ++v) {
        EXPECT_TRUE(normals[v].Equals(expected[v])) << "vertex " << v;
    }
}

TEST(TriMeshTest, WeldMergesEqualVertices) {
    Vector3fArray vertices;
    const Vector3f points[6] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 0, 0}};
    vertices.AppendN(points, 6);
    WordArray indices;
    const uint32_t idx[6] = {0, 1, 2, 3, 4, 5};
    indices.AppendN(idx, 6);
    WeldVertices(vertices, indices);
    ASSERT_EQ(vertices.count, 3);
    EXPECT_TRUE(vertices[2].Equals({2, 0, 0}));
    const uint32_t expected[6] = {0, 1, 0, 2, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(indices[i], expected[i]);
}

// Welding and splitting leave an index that names no vertex as it is, in
// the upper half of the 32-bit range as well as just past the vertices.
TEST(TriMeshTest, IndicesPastTheVerticesAreLeftAlone) {
    for (const uint32_t bad : {3u, 1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        Vector3fArray vertices;
        const Vector3f points[3] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}};
        vertices.AppendN(points, 3);
        WordArray indices;
        const uint32_t idx[6] = {0, 1, 2, 2, bad, 1};
        indices.AppendN(idx, 6);
        WeldVertices(vertices, indices);
        ASSERT_EQ(vertices.count, 2);
        const uint32_t welded[6] = {0, 1, 0, 0, bad, 1};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(indices[i], welded[i]) << bad << " at " << i;

        TriMesh mesh;
        SetMesh(mesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {2, 1, 0, 1, bad, 0});
        WordArray labels;
        labels.AppendRepeated(0, 2);
        TriMeshArray out;
        mesh.SplitByLabels(labels, out);
        ASSERT_EQ(out.count, 1);
        ASSERT_EQ(out[0].vertices.count, 3);
        EXPECT_TRUE(out[0].vertices[0].Equals({0, 1, 0}));
        EXPECT_TRUE(out[0].vertices[2].Equals({0, 0, 0}));
        const uint32_t split[6] = {0, 1, 2, 1, bad, 2};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(out[0].indices[i], split[i]) << bad << " at " << i;

        // The triangle with a missing corner has no normal, as one without
        // area has none: it adds nothing to the vertex normals and its edges
        // stay joined in a smooth split.
        mesh.ComputeTriangleNormals();
        ASSERT_EQ(mesh.normals.count, 2);
        EXPECT_TRUE(mesh.normals[0].Equals({0, 0, -1})) << bad;
        EXPECT_FALSE(std::isfinite(mesh.normals[1].x + mesh.normals[1].y + mesh.normals[1].z))
            << bad;
        Vector3fArray vertexNormals;
        ComputeVertexNormals(mesh, vertexNormals);
        ASSERT_EQ(vertexNormals.count, 3);
        for (const Vector3f& n : vertexNormals) {
            EXPECT_EQ(n.x, 0.0f) << bad;
            EXPECT_EQ(n.y, 0.0f) << bad;
            EXPECT_NEAR(n.z, -1.0f, 1e-6f) << bad;
        }
        TriMeshArray smooth;
        mesh.SplitSmooth(smooth);
        ASSERT_EQ(smooth.count, 1) << bad;
        EXPECT_EQ(smooth[0].indices.count, 6) << bad;
    }
}

TEST(TriMeshTest, BoxBuilders) {
    TriMesh mesh;
    Basis3d axes;
    axes.SetScaledIdentity(1.0);
    EXPECT_EQ(mesh.SetBoxFaces(Box(0, 0, 0, 1, 2, 3), axes, kBoxFaceMinY | kBoxFaceMaxX), 12);
    EXPECT_EQ(mesh.vertices.count, 8);
    const uint32_t expected[12] = {0, 1, 2, 2, 3, 0, 2, 6, 7, 7, 3, 2};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(mesh.indices[i], expected[i]);
    EXPECT_TRUE(mesh.vertices[6].Equals({1, 2, 3}));

    mesh.SetBoxSideQuad(Box(0, 0, 0, 1, 2, 3), Identity());
    ASSERT_EQ(mesh.vertices.count, 4);
    EXPECT_TRUE(mesh.vertices[1].Equals({1, 0, 0}));
    EXPECT_EQ(mesh.indices.count, 6);
    mesh.SetBoxSideTriangle(Box(0, 0, 0, 1, 2, 3), Identity());
    ASSERT_EQ(mesh.vertices.count, 3);
    EXPECT_TRUE(mesh.vertices[1].Equals({1, 1, 0}));
    EXPECT_EQ(mesh.indices[1], 2u);

    Vector3fArray points;
    const Vector3f some[3] = {{1, 5, -1}, {-2, 0, 0}, {0, 1, 4}};
    points.AppendN(some, 3);
    BuildBoundsMesh(points, mesh);
    EXPECT_EQ(mesh.indices.count, 36);
    EXPECT_TRUE(mesh.vertices[0].Equals({-2, 0, -1}));
    EXPECT_TRUE(mesh.vertices[6].Equals({1, 5, 4}));
}

TEST(TriMeshTest, AppendOffsetsIndicesAndLabels) {
    TriMesh a, b;
    SetMesh(a, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    a.labels.AppendRepeated(5, 1);
    SetMesh(b, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {2, 1, 0});
    b.labels.AppendRepeated(0, 1);
    a.Append(b);
    ASSERT_EQ(a.indices.count, 6);
    EXPECT_EQ(a.indices[3], 5u);
    EXPECT_EQ(a.labels[1], 1u);

    TriMeshArray meshes;
    EXPECT_EQ(meshes.AppendN(0), -1);
    EXPECT_EQ(meshes.AppendN(2), 0);
    meshes[1].Append(a);
    EXPECT_TRUE(meshes.SetCount(1));
    EXPECT_EQ(meshes.AppendN(1), 1);
    EXPECT_EQ(meshes[1].vertices.count, 0);
}

}  // namespace
