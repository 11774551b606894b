// The load check over the shape geometry of bodies and part states: what
// the geometry writer makes passes, and every damage that would send a
// physics or ray query outside the shape's arrays, or round its index
// forever, makes the check refuse the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "geometry/shape_mesh_block.h"
#include "model/data/model_fixture.h"
#include "model_block_writer/model_block_writer.h"

using namespace geometry;

namespace {

// A bumpy square of n by n quads with its edges, materials and pieces:
// enough triangles for an index of several cells whose leaves list edges.
ShapeMeshBlock* GridShape(int n) {
    TriMesh mesh;
    // Both loops include n, so n = 6 gives 7 * 7 = 49 vertices. They go in row by row, which puts
    // corner (i, j) at number j * (n + 1) + i; the index arithmetic below depends on that order.
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            // Heights run from 0 to 0.4. Modulo 5, the next corner in i is 2 steps higher and the
            // next in j is 3 steps higher, so the three corners of a triangle all differ and no
            // triangle lies level.
            const Vector3f v = {float(i), 0.1f * float((7 * i + 3 * j) % 5), float(j)};
            mesh.vertices.AppendN(&v, 1);
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // With n = 6, j = 1 and i = 2, a is 9 and c is 16. The quad splits into triangles 9,
            // 16, 10 and 10, 16, 17, which share the edge between 10 and 16. The whole grid has 72
            // triangles.
            const uint32_t a = uint32_t(j * (n + 1) + i), c = a + uint32_t(n + 1);
            const uint32_t quad[6] = {a, c, a + 1, a + 1, c, c + 1};
            mesh.indices.AppendN(quad, 6);
        }
    // Edges are derived from the triangles, so this has to follow the last index.
    mesh.BuildEdges();
    const std::vector<int32_t> materials(size_t(mesh.TriangleCount()), 2);
    const std::vector<int32_t> pieces(size_t(mesh.TriangleCount()), 1);
    // The caller owns the returned block; the fixture gives it back with MemFree.
    return BuildShapeMeshBlock(mesh, false, materials.data(), pieces.data());
}

// Bytes from the shape's start to the end of its last array.
size_t ShapeBytes(const ShapeMeshBlock* shape) {
    const auto* start = reinterpret_cast<const uint8_t*>(shape);
    // The header is the minimum: a shape with only empty arrays still takes this many bytes.
    size_t end = sizeof(ShapeMeshBlock);
    const auto reach = [&](const auto& array) {
        if (array.count == 0) return;
        const auto* last = reinterpret_cast<const uint8_t*>(array.Items() + array.count);
        // Taking the maximum makes the result independent of the order in which the arrays lie
        // behind the header.
        end = std::max(end, size_t(last - start));
    };
    reach(shape->mesh.vertices);
    reach(shape->mesh.indices);
    reach(shape->mesh.materials);
    reach(shape->mesh.pieces);
    reach(shape->mesh.edges);
    reach(shape->index.references);
    reach(shape->index.leaves);
    reach(shape->index.cells);
    return end;
}

// The writer's arm model with one body and one part state, each given its
// own copy of the shape behind the written records.
std::vector<uint8_t> ModelWithShapes(const ShapeMeshBlock* shape) {
    tools::ModelDesc desc = ArmModel();
    desc.bodies = {{0, 0, 0, -1, 0, {}}};
    desc.partStates = {{{0, 1}, 0, -1, -1}};
    std::vector<uint8_t> bytes = tools::ModelBlockBytes(desc);
    const size_t used = ShapeBytes(shape);
    // Rounds up to a multiple of 8 so that the second copy is aligned like the first: 1001 becomes
    // 1008, and 1008 stays 1008.
    const size_t step = (used + 7) & ~size_t(7);
    const size_t first = (bytes.size() + 7) & ~size_t(7);
    // Growing the vector can move its storage, so this comes before any pointer into the bytes is
    // taken.
    bytes.resize(first + 2 * step, 0);
    memcpy(bytes.data() + first, shape, used);
    memcpy(bytes.data() + first + step, shape, used);
    auto* block = reinterpret_cast<ModelData*>(bytes.data());
    // The block records its own length. With the old value both copies would lie past its end, and
    // even undamaged shapes would be refused.
    block->size = uint32_t(bytes.size());
    // The field holds a relative offset, so it still leads to the shape after Changed copies the
    // whole vector to another address.
    block->Skeleton()->bodies[0].shapeMesh.Set(bytes.data() + first);
    block->Skeleton()->partStates[0].shapeMesh.Set(bytes.data() + first + step);
    return bytes;
}

// The reference points into the vector's own storage, so an edit through it damages that copy
// only, and it must not be kept once the vector is resized or gone.
ShapeMeshBlock& ShapeOf(std::vector<uint8_t>& bytes, bool partState) {
    const SkeletonData* skeleton = reinterpret_cast<ModelData*>(bytes.data())->Skeleton();
    const RelOffset& field =
        partState ? skeleton->partStates[0].shapeMesh : skeleton->bodies[0].shapeMesh;
    return *field.Get<ShapeMeshBlock>();
}

MeshIndexLeaf& LeafWithEdges(ShapeMeshBlock& s) {
    return *std::find_if(s.index.leaves.begin(), s.index.leaves.end(),
                         [](const MeshIndexLeaf& leaf) { return leaf.edgeCount > 0; });
}

// Used as a triangle number, the result is the first one out of range: 72 triangles are numbered 0
// to 71.
int32_t Triangles(const ShapeMeshBlock& s) {
    return int32_t(s.mesh.indices.count / 3);
}

// One named edit of a shape. The edit is a plain function pointer, so the lambdas in the tables
// cannot capture anything and get what they touch as arguments; the block is passed for an edit
// that reaches beyond the shape.
struct Change {
    const char* what;
    void (*apply)(ShapeMeshBlock& s, ModelData& block);
};

// Keeps one good block and hands out changed copies of it. SetUp first proves that the block
// passes as it is, so a later refusal comes from the change and not from the starting data.
class ShapeMeshCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        shape_ = GridShape(6);
        ASSERT_NE(shape_, nullptr);
        // The changes below need an index of a few levels and leaves with edges.
        ASSERT_GE(shape_->index.cells.count, 3u);
        ASSERT_GT(LeafWithEdges(*shape_).edgeCount, 0);
        good_ = ModelWithShapes(shape_);
        ASSERT_TRUE(BlockPasses(good_));
    }
    void TearDown() override { MemFree(shape_); }

    // The good block with one change to the body's or the part state's shape.
    std::vector<uint8_t> Changed(const Change& change, bool partState) const {
        std::vector<uint8_t> bytes = good_;
        change.apply(ShapeOf(bytes, partState), *reinterpret_cast<ModelData*>(bytes.data()));
        return bytes;
    }

    // GoogleTest runs TearDown even when an assertion in SetUp has failed, so the pointer needs a
    // defined value from the start.
    ShapeMeshBlock* shape_ = nullptr;
    std::vector<uint8_t> good_;
};

TEST_F(ShapeMeshCheckTest, RefusesShapesThatLeadOutsideTheirArrays) {
    // Many changes step just over a limit, to test the exact bound: 216 indices less one leave
    // 215, which is not a multiple of 3. Making cell 1 its own child, or leading cell 2 back to
    // cell 0, keeps every number in range and is wrong only because a walk would never end.
    const Change changes[] = {
        {"vertices past the block",
         [](ShapeMeshBlock& s, ModelData&) { s.mesh.vertices.count += 1 << 20; }},
        {"cells past the block",
         [](ShapeMeshBlock& s, ModelData&) { s.index.cells.count += 1 << 20; }},
        {"a partial triangle", [](ShapeMeshBlock& s, ModelData&) { --s.mesh.indices.count; }},
        {"a vertex number past the vertices",
         [](ShapeMeshBlock& s, ModelData&) { s.mesh.indices[4] = int32_t(s.mesh.vertices.count); }},
        {"a negative vertex number", [](ShapeMeshBlock& s, ModelData&) { s.mesh.indices[0] = -1; }},
        {"materials short of the triangles",
         [](ShapeMeshBlock& s, ModelData&) { --s.mesh.materials.count; }},
        {"pieces short of the triangles",
         [](ShapeMeshBlock& s, ModelData&) { --s.mesh.pieces.count; }},
        {"an edge past the vertices",
         [](ShapeMeshBlock& s, ModelData&) {
             // Vertex numbers end at count - 1, so count itself is the smallest wrong value.
             s.mesh.edges[3].end = int32_t(s.mesh.vertices.count);
         }},
        {"an edge on a triangle past the triangles",
         [](ShapeMeshBlock& s, ModelData&) { s.mesh.edges[3].secondTriangle = Triangles(s); }},
        {"a leaf run past the references",
         [](ShapeMeshBlock& s, ModelData&) {
             MeshIndexLeaf& leaf = LeafWithEdges(s);
             // The run ends exactly one entry too far. With 100 references, 4 triangles and 3
             // edges it starts at 94 and covers 94 to 100, though 99 is the last. The triangle
             // part still fits, so the check has to add both counts.
             leaf.firstReference =
                 int32_t(s.index.references.count) - leaf.triangleCount - leaf.edgeCount + 1;
         }},
        {"a negative leaf count",
         [](ShapeMeshBlock& s, ModelData&) { s.index.leaves[0].triangleCount = -1; }},
        {"a negative first reference",
         [](ShapeMeshBlock& s, ModelData&) { s.index.leaves[0].firstReference = -1; }},
        {"a triangle reference past the triangles",
         [](ShapeMeshBlock& s, ModelData&) {
             s.index.references[uint32_t(s.index.leaves[0].firstReference)] = Triangles(s);
         }},
        {"an edge reference past the edges",
         [](ShapeMeshBlock& s, ModelData&) {
             const MeshIndexLeaf& leaf = LeafWithEdges(s);
             // A leaf's edge references follow directly after its triangle references: a run
             // starting at 94 with 4 triangles has its first edge at 98. Hence the need for a leaf
             // that has edges.
             s.index.references[uint32_t(leaf.firstReference + leaf.triangleCount)] =
                 int32_t(s.mesh.edges.count);
         }},
        {"a child past the cells",
         [](ShapeMeshBlock& s, ModelData&) {
             // Without kIndexLeafBit a child value is a cell number, and this one is the first
             // past the table.
             s.index.cells[0].low = int32_t(s.index.cells.count);
         }},
        {"a cell its own child", [](ShapeMeshBlock& s, ModelData&) { s.index.cells[1].high = 1; }},
        {"a child back at the root",
         [](ShapeMeshBlock& s, ModelData&) { s.index.cells[2].low = 0; }},
        {"a negative child code",
         [](ShapeMeshBlock& s, ModelData&) { s.index.cells[0].high = INT32_MIN; }},
        {"an axis past z", [](ShapeMeshBlock& s, ModelData&) { s.index.cells[1].axis = 3; }},
        {"a negative axis", [](ShapeMeshBlock& s, ModelData&) { s.index.cells[0].axis = -1; }},
        // Loading writes run-time words into the texture references.
        {"written records over the shape",
         [](ShapeMeshBlock& s, ModelData& block) {
             // Clears the leftover vertex floats, so that the bytes read as an all-zero texture
             // record while still being valid coordinates of 0.
             memset(static_cast<void*>(s.mesh.vertices.Items()), 0, sizeof(TexturePackageRef));
             block.textures.Set(
                 1, reinterpret_cast<const TexturePackageRef*>(s.mesh.vertices.Items()));
         }},
    };
    // Bodies and part states reach their shapes through separate fields, so every change is tried
    // on each while the other copy stays good.
    for (const bool partState : {false, true})
        for (const Change& change : changes)
            EXPECT_FALSE(BlockPasses(Changed(change, partState)))
                << change.what << (partState ? " (part state)" : " (body)");
}

// What the writer makes, or the queries pass over, stays loadable.
TEST_F(ShapeMeshCheckTest, KeepsShapesTheQueriesHandle) {
    // These sit close to refused cases and mark where the check must not become stricter.
    const Change kept[] = {
        {"no index", [](ShapeMeshBlock& s, ModelData&) { s.index.cells.Clear(); }},
        {"no materials or pieces",
         [](ShapeMeshBlock& s, ModelData&) {
             // Lists that are absent altogether pass, while lists one entry short of the triangles
             // are refused above.
             s.mesh.materials.Clear();
             s.mesh.pieces.Clear();
         }},
        {"an edge on one triangle",
         [](ShapeMeshBlock& s, ModelData&) { s.mesh.edges[0].secondTriangle = -1; }},
        {"a leaf past the leaves",
         [](ShapeMeshBlock& s, ModelData&) {
             // The leaf bit marks the rest of the value as a leaf number, here the first past the
             // leaves. Unlike a cell number past the cells, it is accepted.
             s.index.cells[0].low = kIndexLeafBit | int32_t(s.index.leaves.count);
         }},
    };
    for (const Change& change : kept)
        EXPECT_TRUE(BlockPasses(Changed(change, true))) << change.what;
}

}  // namespace
