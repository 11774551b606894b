// The stored form of a shape's geometry inside model data: a 124-byte header
// of a triangle mesh (five arrays) and its search index (frame, box and three
// arrays), the arrays behind it in the same block. The geometry library reads
// these bytes as its ShapeMeshBlock and asserts there that both layouts agree;
// the load check reads them through these records, since content sits below
// geometry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/files/self_relative.h"

namespace runtime {

struct StoredShapeVertex {
    float x, y, z;
};
static_assert(sizeof(StoredShapeVertex) == 12);

// A mesh edge: its triangles (-1 none) and its two vertices.
struct StoredShapeEdge {
    int32_t firstTriangle;
    int32_t secondTriangle;
    int32_t start;
    int32_t end;
};
static_assert(sizeof(StoredShapeEdge) == 16);

// A leaf's run of references: its triangles, then its edges.
struct StoredShapeLeaf {
    int32_t firstReference;
    int16_t triangleCount;
    int16_t edgeCount;
};
static_assert(sizeof(StoredShapeLeaf) == 8);

// An index cell: two child codes, the split axis and where it splits.
struct StoredShapeCell {
    int32_t low;
    int32_t high;
    int32_t axis;
    float split;
};
static_assert(sizeof(StoredShapeCell) == 16);

// Child codes: -1 an empty side; with this bit a leaf (number in the low 28
// bits); otherwise a cell number.
constexpr int32_t kStoredShapeLeafBit = 0x40000000;
constexpr int32_t kStoredShapeLeafMask = 0x0FFFFFFF;

struct StoredShapeMesh {
    RelArray<StoredShapeVertex> vertices;  // 0
    RelArray<int32_t> indices;             // 8: three per triangle
    RelArray<int32_t> materials;           // 16: one per triangle, or none
    RelArray<int32_t> pieces;              // 24: one per triangle, or none
    RelArray<StoredShapeEdge> edges;       // 32
    float basis[9];                        // 40: index frame axes
    float boxMin[3];                       // 76
    float boxMax[3];                       // 88
    RelArray<int32_t> references;          // 100: triangle and edge numbers
    RelArray<StoredShapeLeaf> leaves;      // 108
    RelArray<StoredShapeCell> cells;       // 116: cell 0 is the root; none: no index
};
static_assert(sizeof(StoredShapeMesh) == 124);
static_assert(offsetof(StoredShapeMesh, edges) == 32);
static_assert(offsetof(StoredShapeMesh, basis) == 40);
static_assert(offsetof(StoredShapeMesh, boxMin) == 76);
static_assert(offsetof(StoredShapeMesh, boxMax) == 88);
static_assert(offsetof(StoredShapeMesh, references) == 100);
static_assert(offsetof(StoredShapeMesh, cells) == 116);

}  // namespace runtime
