// A run-time copy of a shape's mesh index laid out for ray queries. The
// stored index reaches a triangle's corners through four dependent reads
// (leaf, reference, vertex numbers, vertices), each a likely cache miss on a
// large scene; here each leaf's triangles and their vertices follow the
// leaf, so a leaf is one short contiguous run. The cells keep
// their numbers (cell masks name them) and their depth-first order; a leaf
// code in a cell names the leaf's record in this copy instead of the stored
// leaf.
//
// Built once from the stored block and never changed after, so shapes and
// threads may share it. Its owner is whoever owns the stored block, and it
// frees the copy with the block (FreeShapeRayIndex).
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/shape_mesh_index.h"
#include "geometry/shape_triangle_mesh.h"

namespace geometry {

// A triangle of a leaf: its number in the mesh and its corners in order,
// as places in the leaf's own vertex list.
struct RayTriangle {
    int32_t triangle;
    uint8_t corner[3];
    uint8_t unused;
};
static_assert(sizeof(RayTriangle) == 8);

// The most vertices one leaf's list may hold (a corner is one byte).
constexpr int kRayLeafVertexLimit = 256;

// A leaf's record; its triangles follow it, then the vertices they use,
// each once: neighbouring triangles share corners, and the leaf stays a
// line or two. A leaf whose triangles use more than kRayLeafVertexLimit
// vertices lists every corner instead (vertexCount -1; corner k of the
// leaf's triangle r is vertex 3 r + k). triangleCount is -1 for a leaf code
// whose leaf the stored index does not have: it is visited but holds
// nothing.
struct RayLeaf {
    int32_t number;  // the stored leaf number, for the trace
    int16_t triangleCount;
    int16_t vertexCount;

    const RayTriangle* Triangles() const { return reinterpret_cast<const RayTriangle*>(this + 1); }
    const Vector3f* Vertices() const {
        return reinterpret_cast<const Vector3f*>(Triangles() + triangleCount);
    }
    // Corner k of the triangle r.
    const Vector3f& Corner(int r, int k) const {
        return Vertices()[vertexCount >= 0 ? Triangles()[r].corner[k] : 3 * r + k];
    }
};
static_assert(sizeof(RayLeaf) == 8);

// Leaf records start at multiples of this many bytes from the leaf area.
constexpr size_t kRayLeafUnit = 8;

struct ShapeRayIndex {
    const ShapeMeshIndex* source;  // the index copied
    int32_t cellCount;
    int32_t leafCount;
    // The stored cells with each leaf code's number replaced by the offset
    // of its record in the leaf area, in kRayLeafUnit steps.
    const MeshIndexCell* cells;
    const char* leafArea;
    size_t bytes;  // the whole copy, for reports

    const RayLeaf& LeafAt(int32_t code) const {
        return *reinterpret_cast<const RayLeaf*>(leafArea +
                                                 kRayLeafUnit * size_t(IndexLeafNumber(code)));
    }
};

// The shape's copy when it has one of the index it uses now (a shape whose
// mesh index was replaced walks the new one as stored), else null.
inline const ShapeRayIndex* CurrentRayIndex(const ShapeRayIndex* rays,
                                            const ShapeMeshIndex* index) {
    return rays != nullptr && rays->source == index ? rays : nullptr;
}

// The copy of index over mesh in one heap block; null when memory runs out
// or the copy's leaf area would not fit the 28 bits of a leaf code. A
// triangle reference outside the mesh, or a triangle with a vertex number
// outside it, is left out of the copy (logged once per index).
ShapeRayIndex* BuildShapeRayIndex(const ShapeTriangleMesh& mesh, const ShapeMeshIndex& index);
void FreeShapeRayIndex(ShapeRayIndex* rays);

}  // namespace geometry
