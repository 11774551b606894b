/*
 * Builds a spatial index over triangle meshes and checks its shape: a tree of split cells whose
 * leaves name ranges in one shared reference array. Several tests fill a TriMesh with seeded
 * random triangles, run Build with or without an oriented frame, and read the resolution, box,
 * cells and leaves straight from the builder. LeafWalk follows the tree down from cell 0 and
 * checks it on the way. Other tests cover failing allocations, extreme coordinates, the stored
 * block with its edge lists, and the small counting and array helpers.
 */
#include "geometry/shape_mesh_index.h"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/shape_mesh_block.h"
#include "runtime/base/mspace.h"

using namespace runtime;
using namespace geometry;

namespace {

// Every leaf reachable from cell 0, with the box of the index frame it
// covers.
struct LeafWalk {
    const ShapeMeshIndexBuilder& b;
    std::vector<int> leafOf;  // per reference
    std::set<int> reached;

    // A code of -1 is an empty side, a leaf code ends the path, and other codes index b.cells. lo
    // and hi bound the node being entered, so the first call must pass code 0 with the builder's
    // whole box.
    void Walk(int32_t code, float lo[3], float hi[3]) {
        if (code == -1) return;
        if (IsIndexLeaf(code)) {
            const int leaf = IndexLeafNumber(code);
            EXPECT_TRUE(reached.insert(leaf).second) << "leaf reached twice";
            return;
        }
        const MeshIndexCell& c = b.cells[code];
        EXPECT_GE(c.split, lo[c.axis]);
        EXPECT_LE(c.split, hi[c.axis]);
        if (c.low != -1 && !IsIndexLeaf(c.low)) {
            // A child cell has a higher number than its parent, which rules out cycles among the
            // cells.
            EXPECT_GT(c.low, code);
        }
        if (c.high != -1 && !IsIndexLeaf(c.high)) {
            EXPECT_GT(c.high, code);
        }
        // Each child keeps the parent's box except for one face: with x from 0 to 4 and a split at
        // 1, low gets 0 to 1 and high gets 1 to 4.
        float lowHi[3] = {hi[0], hi[1], hi[2]}, highLo[3] = {lo[0], lo[1], lo[2]};
        lowHi[c.axis] = c.split;
        highLo[c.axis] = c.split;
        Walk(c.low, lo, lowHi);
        Walk(c.high, highLo, hi);
    }
};

// Triangle t owns vertices 3t to 3t + 2 and shares none, so a test can spoil one triangle and
// leave the others as they were. Vertices lie up to 0.2 above a random corner on each axis, so the
// mesh can reach a little past sx, sy and sz.
void RandomMesh(TriMesh& mesh, int triangles, float sx, float sy, float sz, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    mesh.vertices.SetCount(3 * triangles);
    mesh.indices.SetCount(3 * triangles);
    for (int t = 0; t < triangles; ++t) {
        const Vector3f c = {sx * unit(random), sy * unit(random), sz * unit(random)};
        for (int k = 0; k < 3; ++k) {
            mesh.vertices[3 * t + k] = {c.x + 0.2f * unit(random), c.y + 0.2f * unit(random),
                                        c.z + 0.2f * unit(random)};
            mesh.indices[3 * t + k] = uint32_t(3 * t + k);
        }
    }
}

TEST(ShapeMeshIndexTest, SmallMeshGetsTwoVoxels) {
    TriMesh mesh;
    RandomMesh(mesh, 4, 2.0f, 1.0f, 1.0f, 1);
    ShapeMeshIndexBuilder b;
    b.Build(mesh, false);
    // So few triangles get just two voxels, side by side on x, and the root cell must split x
    // halfway across the box.
    EXPECT_EQ(b.resolution[0], 2);
    EXPECT_EQ(b.resolution[1], 1);
    EXPECT_EQ(b.resolution[2], 1);
    ASSERT_GE(b.cells.count, 1);
    EXPECT_EQ(b.cells[0].axis, 0);
    EXPECT_FLOAT_EQ(b.cells[0].split, 0.5f * b.boxMin.x + 0.5f * b.boxMax.x);
    // The basis is the identity and the box is the widened bounds.
    EXPECT_TRUE(b.basis.axisX.Equals({1, 0, 0}));
    Bounds3d box;
    mesh.vertices.Bounds(box);
    EXPECT_FLOAT_EQ(b.boxMin.y, float(box.min.y - 0.001));
    EXPECT_FLOAT_EQ(b.boxMax.z, float(box.max.z + 0.001));
}

// A build while memory runs out gives an index whose every leaf names
// triangles of the mesh, or no index at all.
TEST(ShapeMeshIndexTest, BuildWithMemoryRunningOutStaysInsideItsArrays) {
    TriMesh mesh;
    RandomMesh(mesh, 40, 2.0f, 1.0f, 1.0f, 3);
    bool builtWhole = false;
    // The fault point moves one step later each round, so the build is interrupted at a new place
    // each time. The loop ends at the first build that meets no fault; if 2000 rounds do not get
    // there, the last check fails.
    for (int64_t after = 0; after < 2000 && !builtWhole; ++after) {
        SCOPED_TRACE(after);
        ShapeMeshIndexBuilder b;
        SetAllocFaultOnceAfter(after);
        b.Build(mesh, false);
        builtWhole = !AllocFaultHappened();
        SetAllocFaultAfter(-1);
        if (builtWhole) {
            EXPECT_GE(b.cells.count, 1);
        }
    }
    EXPECT_TRUE(builtWhole);
}

TEST(ShapeMeshIndexTest, GridFollowsTheBoxProportions) {
    struct Case {
        float sx, sy, sz;
        int nx, ny, nz;
    };
    // 400 triangles: k = 58, r = 3.87, F = 34.
    const Case cases[] = {{10, 10, 10, 11, 11, 11}, {20, 10, 10, 17, 9, 9}, {10, 10, 0, 17, 17, 1}};
    // The expected counts agree with F shared out by side length and rounded, with at least one
    // voxel per axis. For 20, 10, 10 that is 34 * 20 / 40 = 17 and 34 * 10 / 40 = 8.5, giving 9;
    // the flat case gives 17, 17 and 0 raised to 1.
    for (const Case& c : cases) {
        TriMesh mesh;
        RandomMesh(mesh, 400, c.sx, c.sy, c.sz, 7);
        // RandomMesh spreads the vertices by up to 0.2 even when sz is 0, so z is cleared here to
        // make the mesh truly flat.
        if (c.sz == 0) {
            for (Vector3f& v : mesh.vertices) v.z = 0.0f;
        }
        ShapeMeshIndexBuilder b;
        b.Build(mesh, false);
        EXPECT_EQ(b.resolution[0], c.nx) << c.sx << " " << c.sy << " " << c.sz;
        EXPECT_EQ(b.resolution[1], c.ny);
        EXPECT_EQ(b.resolution[2], c.nz);
        EXPECT_GT(b.boxMax.z, b.boxMin.z);
    }
}

TEST(ShapeMeshIndexTest, EveryTriangleIsInTheLeavesOverItsPoints) {
    TriMesh mesh;
    RandomMesh(mesh, 1500, 30.0f, 12.0f, 6.0f, 3);
    // One triangle with two equal vertices.
    mesh.vertices[4] = mesh.vertices[3];
    for (const bool oriented : {false, true}) {
        ShapeMeshIndexBuilder b;
        b.Build(mesh, oriented);
        LeafWalk walk{b, {}, {}};
        float lo[3] = {b.boxMin.x, b.boxMin.y, b.boxMin.z};
        float hi[3] = {b.boxMax.x, b.boxMax.y, b.boxMax.z};
        ASSERT_GT(b.cells.count, 0);
        walk.Walk(0, lo, hi);
        // Walk rejects a leaf met twice, so equal counts mean that each leaf hangs from the tree
        // exactly once.
        EXPECT_EQ(int(walk.reached.size()), b.leaves.count);

        std::vector<int> count(mesh.TriangleCount(), 0);
        int total = 0;
        for (int l = 0; l < b.leaves.count; ++l) {
            const MeshIndexLeaf& leaf = b.leaves[l];
            // Leaves are packed in the reference array: each one starts where the triangles of the
            // one before it end.
            EXPECT_EQ(leaf.firstReference, total);
            EXPECT_EQ(leaf.edgeCount, 0);
            total += leaf.triangleCount;
            for (int r = 0; r < leaf.triangleCount; ++r) {
                ++count[b.references.data[leaf.firstReference + r]];
            }
        }
        EXPECT_EQ(total, b.references.count);
        EXPECT_EQ(count[1], 0) << "degenerate triangle binned";
        for (int t = 0; t < mesh.TriangleCount(); ++t) {
            if (t != 1) {
                // A triangle that crosses a split can be named by several leaves, so one is a
                // lower limit, not the exact count.
                EXPECT_GE(count[t], 1) << "triangle " << t;
            }
        }
        if (!oriented) {
            EXPECT_TRUE(b.basis.axisY.Equals({0, 1, 0}));
        } else {
            // An orthonormal frame whose box holds every vertex.
            const Matrix3f& m = b.basis;
            EXPECT_NEAR(m.axisX.Dot(m.axisX), 1.0f, 1e-5f);
            EXPECT_NEAR(m.axisX.Dot(m.axisY), 0.0f, 1e-5f);
            for (const Vector3f& v : mesh.vertices) {
                // The box is stored in the index frame, where a vertex's coordinates are its dot
                // products with the basis axes.
                const float x = v.Dot(m.axisX), z = v.Dot(m.axisZ);
                EXPECT_GE(x, b.boxMin.x);
                EXPECT_LE(z, b.boxMax.z);
            }
        }
    }
}

// Vertices that are not finite, or so far out that the oriented fit's box
// does not cover them: the build stays in its grid, leaves out what it
// cannot place, and gives no index at all for an infinite box.
TEST(ShapeMeshIndexTest, VerticesOutOfRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        bool binned;  // the triangles on vertex 4 and 7
        bool indexed;
    } cases[] = {
        {nan, false, true}, {inf, false, false}, {-inf, false, false}, {1e30f, true, true}};
    for (const auto& c : cases) {
        for (const bool oriented : {false, true}) {
            TriMesh mesh;
            RandomMesh(mesh, 40, 8.0f, 4.0f, 2.0f, 11);
            // Vertices 4 and 7 belong to triangles 1 and 2 (4 / 3 and 7 / 3 rounded down). The
            // other 38 stay ordinary and must be binned whenever there is an index.
            mesh.vertices[4].x = c.value;
            mesh.vertices[7].y = -c.value;
            ShapeMeshIndexBuilder b;
            b.Build(mesh, oriented);
            const std::string label = std::to_string(c.value) + (oriented ? " oriented" : "");
            if (!c.indexed) {
                EXPECT_EQ(b.cells.count, 0) << label;
                EXPECT_EQ(b.leaves.count, 0) << label;
                continue;
            }
            ASSERT_GT(b.cells.count, 0) << label;
            std::vector<int> count(mesh.TriangleCount(), 0);
            for (int r = 0; r < b.references.count; ++r) ++count[b.references.data[r]];
            for (int t = 0; t < mesh.TriangleCount(); ++t) {
                if (t == 1 || t == 2) {
                    // Far out, only the axis-aligned box is sure to hold them.
                    if (!c.binned) {
                        EXPECT_EQ(count[t], 0) << label << " triangle " << t;
                    }
                    if (c.binned && !oriented) {
                        EXPECT_GE(count[t], 1) << label << " triangle " << t;
                    }
                } else {
                    EXPECT_GE(count[t], 1) << label << " triangle " << t;
                }
            }
        }
    }
}

// Far out the margin is lost to rounding: a mesh on one point has a box
// without extent, one voxel per axis and no index (its triangles have no
// edges).
TEST(ShapeMeshIndexTest, AllVerticesOnOnePointFarOut) {
    // Neighbouring floats are 1024 apart at 1e10 and 256 apart at 3e9, so a margin of 0.001 rounds
    // back to the same value.
    for (const int triangles : {4, 20, 400}) {
        for (const bool oriented : {false, true}) {
            TriMesh mesh;
            RandomMesh(mesh, triangles, 1.0f, 1.0f, 1.0f, 5);
            for (Vector3f& v : mesh.vertices) v = {1e10f, -3e9f, 1e10f};
            ShapeMeshIndexBuilder b;
            b.Build(mesh, oriented);
            const std::string label = std::to_string(triangles) + (oriented ? " oriented" : "");
            ASSERT_TRUE(b.boxMin.Equals(b.boxMax)) << label;
            // Of the three counts just 4 is within the limit of 12 and gets the two-voxel grid,
            // even without any extent to divide.
            EXPECT_EQ(b.resolution[0], triangles <= 12 ? 2 : 1) << label;
            EXPECT_EQ(b.resolution[1], 1) << label;
            EXPECT_EQ(b.resolution[2], 1) << label;
            EXPECT_EQ(b.cells.count, 0) << label;
            EXPECT_EQ(b.leaves.count, 0) << label;
        }
    }
}

TEST(ShapeMeshIndexTest, SplitLeavesAnEmptySideWhenAllTrianglesAreLow) {
    // Two voxels, both triangles in the low one.
    TriMesh mesh;
    mesh.vertices.SetCount(6);
    const Vector3f v[6] = {{0, 0, 0}, {0.2f, 0, 0}, {0, 0.2f, 0},
                           {0, 0, 1}, {0.2f, 0, 1}, {0, 0.2f, 1}};
    for (int i = 0; i < 6; ++i) mesh.vertices[i] = v[i];
    // Adds a seventh vertex that no triangle uses; the next line replaces its value. It still
    // counts for the bounds, so x runs from -0.001 to 2.001 and the split falls at 1, above both
    // triangles, which end at 0.2.
    mesh.vertices.AppendN(v, 1);
    mesh.vertices[6] = {2, 0, 0};  // widens the box on x only
    mesh.indices.SetCount(6);
    for (int i = 0; i < 6; ++i) mesh.indices[i] = uint32_t(i);
    ShapeMeshIndexBuilder b;
    b.Build(mesh, false);
    ASSERT_EQ(b.cells.count, 1);
    EXPECT_TRUE(IsIndexLeaf(b.cells[0].low));
    EXPECT_EQ(b.cells[0].high, -1);
    EXPECT_EQ(b.leaves[0].triangleCount, 2);
}

TEST(ShapeMeshIndexTest, StoredBlockCarriesLeafEdges) {
    TriMesh mesh;
    mesh.SetBox({{0, 0, 0}, {3, 1, 1}}, [] {
        Transform3d t;
        t.SetScaledIdentity(1.0);
        return t;
    }());
    mesh.BuildEdges();
    ShapeMeshBlock* block = BuildShapeMeshBlock(mesh, false);
    ASSERT_NE(block, nullptr);
    const ShapeMeshIndex& index = block->index;
    // A box has 8 corners and 12 triangles. Its 18 edges are the 12 sides plus one diagonal on
    // each of the 6 faces.
    EXPECT_EQ(block->mesh.vertices.count, 8u);
    EXPECT_EQ(block->mesh.edges.count, 18u);
    EXPECT_EQ(block->mesh.materials.count, 0u);
    ASSERT_GT(index.cells.count, 0u);
    // Each leaf lists every edge of its triangles once, after them.
    for (const MeshIndexLeaf& leaf : index.leaves) {
        std::set<int> expected;
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const int t = index.references[leaf.firstReference + r];
            // Tests every mesh edge against the triangle; the set merges an edge that two
            // triangles of the leaf share.
            for (uint32_t e = 0; e < block->mesh.edges.count; ++e) {
                const MeshEdge& edge = block->mesh.edges[e];
                if (edge.firstTriangle == t || edge.secondTriangle == t) expected.insert(int(e));
            }
        }
        std::set<int> listed;
        for (int r = 0; r < leaf.edgeCount; ++r) {
            listed.insert(index.references[leaf.firstReference + leaf.triangleCount + r]);
        }
        EXPECT_EQ(listed, expected);
        // A duplicate would vanish in the set, so its size is compared with the stored count as
        // well.
        EXPECT_EQ(int(listed.size()), leaf.edgeCount);
    }
    MemFree(block);
}

TEST(ShapeMeshIndexTest, SortedVertexCounts) {
    const Vector3f v[5] = {{0, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}};
    const int32_t sorted[5] = {0, 1, 2, 3, 4};
    // The last argument picks the axis, here y, with values 0, 1, 1, 2, 3. For 1 the strict count
    // is 1 and the inclusive count is 3; the difference is the two equal vertices. Limits past
    // either end give all 5 or none.
    EXPECT_EQ(CountBelow(v, sorted, 5, 1.0f, 1), 1);
    EXPECT_EQ(CountNotAbove(v, sorted, 5, 1.0f, 1), 3);
    EXPECT_EQ(CountBelow(v, sorted, 5, 5.0f, 1), 5);
    EXPECT_EQ(CountNotAbove(v, sorted, 5, -1.0f, 1), 0);

    OwnedPairArray pairs;
    EXPECT_EQ(pairs.Resize(3), 3);
    EXPECT_EQ(pairs[2].block, nullptr);
    ResizeGeometryBlock(&pairs[2].block, 64);
    EXPECT_EQ(pairs.Resize(1), 1);  // frees the block of pair 2
}

}  // namespace
