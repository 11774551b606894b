/*
 * Packs a triangle mesh and its spatial index into one block: a header followed by the arrays it
 * refers to. The edges are first sorted by triangle, then the leaves are rewritten so that each
 * also lists the edges its triangles touch. Only then are the sizes known, so the block is
 * allocated once and filled in order. A failed allocation on the way returns null.
 */
#include "geometry/shape_mesh_block.h"

#include <cstring>
#include <type_traits>

#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

// Rounds up to a multiple of four: 13 becomes 16, and 16 stays 16.
size_t Align4(size_t n) {
    return (n + 3) & ~size_t(3);
}

}  // namespace

// The materials and pieces hold one entry per triangle; either may be null, which leaves its array
// in the block empty.
ShapeMeshBlock* WriteShapeMeshBlock(const TriMesh& mesh, const ShapeMeshIndexBuilder& builder,
                                    const int32_t* materials, const int32_t* pieces) {
    const int triangles = mesh.TriangleCount();
    const int indexCount = triangles * 3;

    // Edges of each triangle, so each leaf can list the edges it touches.
    WordArray edgeStart, edgeList;
    if (!edgeStart.SetCount(triangles + 1)) return nullptr;
    memset(edgeStart.data, 0, sizeof(uint32_t) * size_t(triangles + 1));
    for (const MeshEdge& e : mesh.edges) {
        // Counts go one place late so that the running sum below turns them into start positions.
        // Counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3: triangle 1 has no edges
        // and triangle 2 has entry 2. The range checks must match those of the filling pass, or
        // the lists would not fit.
        if (e.firstTriangle >= 0 && e.firstTriangle < triangles) ++edgeStart[e.firstTriangle + 1];
        if (e.secondTriangle >= 0 && e.secondTriangle < triangles) {
            ++edgeStart[e.secondTriangle + 1];
        }
    }
    for (int t = 0; t < triangles; ++t) edgeStart[t + 1] += edgeStart[t];
    if (edgeStart[triangles] > 0 && !edgeList.SetCount(int(edgeStart[triangles]))) return nullptr;
    {
        // Write positions that advance as edges are entered; edgeStart itself must stay unchanged
        // for the leaf pass.
        WordArray fill;
        if (!fill.SetCount(triangles + 1)) return nullptr;
        memcpy(fill.data, edgeStart.data, sizeof(uint32_t) * size_t(triangles + 1));
        for (int i = 0; i < mesh.edges.count; ++i) {
            const MeshEdge& e = mesh.edges[i];
            if (e.firstTriangle >= 0 && e.firstTriangle < triangles) {
                edgeList[int(fill[e.firstTriangle]++)] = uint32_t(i);
            }
            if (e.secondTriangle >= 0 && e.secondTriangle < triangles) {
                edgeList[int(fill[e.secondTriangle]++)] = uint32_t(i);
            }
        }
    }

    // The references in leaf order, each leaf's edges after its triangles.
    IntList references;
    GeometryArray<MeshIndexLeaf> leaves;
    // Holds, for each edge, the last leaf that listed it. The initial 0xFFFFFFFF equals no leaf
    // number, and later leaves simply overwrite the mark, so nothing is reset between leaves.
    WordArray seen;
    if (mesh.edges.count > 0 && !seen.SetCount(mesh.edges.count)) return nullptr;
    if (mesh.edges.count > 0) memset(seen.data, 0xFF, sizeof(uint32_t) * size_t(seen.count));
    if (builder.leaves.count > 0 && !leaves.SetCount(builder.leaves.count)) return nullptr;
    for (int l = 0; l < builder.leaves.count; ++l) {
        const MeshIndexLeaf& source = builder.leaves[l];
        MeshIndexLeaf& leaf = leaves[l];
        // The start is taken from the new list, since edges of earlier leaves shift it. If the
        // first leaf has 2 triangles and 3 edges, the second starts at 5, not at 2.
        leaf = {references.count, source.triangleCount, 0};
        if (references.AppendAll(builder.references.data + source.firstReference,
                                 source.triangleCount) < 0) {
            return nullptr;
        }
        int edges = 0;
        for (int r = 0; r < source.triangleCount; ++r) {
            const int t = builder.references.data[source.firstReference + r];
            if (t < 0 || t >= triangles) continue;
            for (uint32_t k = edgeStart[t]; k < edgeStart[t + 1]; ++k) {
                const int e = int(edgeList[int(k)]);
                // An edge shared by two triangles of the leaf is reached twice but listed once.
                if (seen[e] == uint32_t(l)) continue;
                // The edge count is stored in 16 bits, so a leaf lists at most 32767 edges.
                if (edges == INT16_MAX) {
                    LogLine(kLogError, "WriteShapeMeshBlock: too many edges in one leaf");
                    break;
                }
                seen[e] = uint32_t(l);
                if (references.Push(e) < 0) return nullptr;
                ++edges;
            }
        }
        leaf.edgeCount = int16_t(edges);
    }

    const size_t vertexBytes = sizeof(Vector3f) * size_t(mesh.vertices.count);
    const size_t indexBytes = sizeof(int32_t) * size_t(indexCount);
    const size_t materialBytes = materials != nullptr ? sizeof(int32_t) * size_t(triangles) : 0;
    const size_t pieceBytes = pieces != nullptr ? sizeof(int32_t) * size_t(triangles) : 0;
    const size_t edgeBytes = sizeof(MeshEdge) * size_t(mesh.edges.count);
    const size_t referenceBytes = sizeof(int32_t) * size_t(references.count);
    const size_t leafBytes = sizeof(MeshIndexLeaf) * size_t(leaves.count);
    const size_t cellBytes = sizeof(MeshIndexCell) * size_t(builder.cells.count);
    const size_t total = Align4(sizeof(ShapeMeshBlock)) + vertexBytes + indexBytes + materialBytes +
                         pieceBytes + edgeBytes + referenceBytes + leafBytes + cellBytes;
    ShapeMeshBlock* block = nullptr;
    if (ResizeGeometryBlock(&block, total) == nullptr) return nullptr;
    memset(static_cast<void*>(block), 0, total);
    char* at = reinterpret_cast<char*>(block) + Align4(sizeof(ShapeMeshBlock));
    // Copies one array to the write position, points the header's array at the copy and moves on.
    // The byte counts must be those summed into total, or the copies would run past the block.
    // With n = 0 nothing is copied, so a null source is never read.
    const auto place = [&at](auto& array, const void* source, size_t bytes, uint32_t n) {
        using Item = std::remove_reference_t<decltype(array[0])>;
        if (n == 0) {
            array.Clear();
            return;
        }
        memcpy(at, source, bytes);
        array.Set(n, reinterpret_cast<const Item*>(at));
        at += bytes;
    };
    ShapeTriangleMesh& m = block->mesh;
    place(m.vertices, mesh.vertices.data, vertexBytes, uint32_t(mesh.vertices.count));
    place(m.indices, mesh.indices.data, indexBytes, uint32_t(indexCount));
    place(m.materials, materials, materialBytes, materials != nullptr ? uint32_t(triangles) : 0);
    place(m.pieces, pieces, pieceBytes, pieces != nullptr ? uint32_t(triangles) : 0);
    place(m.edges, mesh.edges.data, edgeBytes, uint32_t(mesh.edges.count));
    ShapeMeshIndex& index = block->index;
    index.basis = builder.basis;
    index.boxMin = builder.boxMin;
    index.boxMax = builder.boxMax;
    place(index.references, references.data, referenceBytes, uint32_t(references.count));
    place(index.leaves, leaves.data, leafBytes, uint32_t(leaves.count));
    place(index.cells, builder.cells.data, cellBytes, uint32_t(builder.cells.count));
    return block;
}

// The builder can be dropped on return because its leaves, references and cells have been copied
// into the block.
ShapeMeshBlock* BuildShapeMeshBlock(const TriMesh& mesh, bool oriented, const int32_t* materials,
                                    const int32_t* pieces) {
    ShapeMeshIndexBuilder builder;
    builder.Build(mesh, oriented);
    return WriteShapeMeshBlock(mesh, builder, materials, pieces);
}

}  // namespace geometry
