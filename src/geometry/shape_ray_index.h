// A run-time copy of a shape's mesh index laid out for ray queries. The
// stored index reaches a triangle's corners through four dependent reads
// (leaf, reference, vertex numbers, vertices), each a likely cache miss on a
// large scene; here each leaf's triangles and their vertices follow the
// leaf, so a leaf is one short contiguous run.
//
// The cells are 8-byte slots. A slot describes one cell as its parent sees
// it (split, axis, which children exist, where they are) or names a leaf's
// record; the slots of a cell's children sit side by side, and the slots
// are packed breadth-first into cache-line groups, so one line holds two or
// three levels of a walk down the tree instead of the four 16-byte stored
// cells. A side table gives each slot's stored cell number, which cell
// masks and the trace use.
//
// Built once from the stored block and never changed after, so shapes and
// threads may share it. Its owner is whoever owns the stored block, and it
// frees the copy with the block (FreeShapeRayIndex).
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/shape_mesh_index.h"
#include "geometry/shape_ray_tree.h"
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

// A slot's link: a leaf (kRayLeafLink, the record's offset in kRayLeafUnit
// steps in the low 28 bits) or a cell: its split axis in the low two bits,
// kRayHasLow and kRayHasHigh for the children it has, and from bit
// kRayFirstShift the slot of its first child (the low child when it has
// one; the high child follows it).
constexpr uint32_t kRayLeafLink = 0x80000000u;
constexpr uint32_t kRayAxisMask = 3u;
constexpr uint32_t kRayHasLow = 4u;
constexpr uint32_t kRayHasHigh = 8u;
constexpr int kRayFirstShift = 4;
constexpr uint32_t kRayFirstLimit = 1u << 27;

struct RayCell {
    float split;  // index frame
    uint32_t link;

    bool IsLeaf() const { return (link & kRayLeafLink) != 0; }
    int Axis() const { return int(link & kRayAxisMask); }
    bool HasLow() const { return (link & kRayHasLow) != 0; }
    bool HasHigh() const { return (link & kRayHasHigh) != 0; }
    int32_t FirstChild() const { return int32_t((link & ~kRayLeafLink) >> kRayFirstShift); }
    int32_t LowChild() const { return FirstChild(); }
    int32_t HighChild() const { return FirstChild() + int32_t(HasLow()); }
};
static_assert(sizeof(RayCell) == 8);

// Slots come in aligned groups of this many bytes, filled breadth-first.
constexpr size_t kRayCellGroup = 64;

struct ShapeRayIndex {
    const ShapeMeshIndex* source;  // the index copied
    int32_t cellCount;             // the stored index's
    int32_t leafCount;
    int32_t slotCount;
    // Slot 0 is the root cell.
    const RayCell* cells;
    // Per slot, the stored number of the cell it describes (-1 for a leaf).
    const int32_t* cellNumbers;
    const char* leafArea;
    size_t bytes;  // the whole copy, for reports
    // The box tree over the same triangles (shape_ray_tree.h), for queries
    // that take hits in any order; null when memory ran out.
    const ShapeRayTree* tree;

    const RayLeaf& LeafAt(uint32_t link) const {
        return *reinterpret_cast<const RayLeaf*>(leafArea +
                                                 kRayLeafUnit * size_t(link & ~kRayLeafLink));
    }
};

// The shape's copy when it has one of the index it uses now (a shape whose
// mesh index was replaced walks the new one as stored), else null.
inline const ShapeRayIndex* CurrentRayIndex(const ShapeRayIndex* rays,
                                            const ShapeMeshIndex* index) {
    return rays != nullptr && rays->source == index ? rays : nullptr;
}

// The copy of index over mesh in one heap block, with its box tree in
// another; null when memory runs out,
// when the copy's leaf area or slots would not fit their links, or when a
// cell has no axis 0, 1 or 2. A triangle reference outside the mesh, or a
// triangle with a vertex number outside it, is left out of the copy (logged
// once per index).
ShapeRayIndex* BuildShapeRayIndex(const ShapeTriangleMesh& mesh, const ShapeMeshIndex& index);
void FreeShapeRayIndex(ShapeRayIndex* rays);

}  // namespace geometry
