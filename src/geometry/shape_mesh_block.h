// Writes a shape's triangle mesh and its index into one self-relative heap
// block, the form model data stores them in. Leaves also get the edges of
// their triangles, for the edge-distance queries.
#pragma once

#include <cstddef>

#include "geometry/geometry_namespace.h"
#include "geometry/shape_mesh_index.h"
#include "geometry/shape_triangle_mesh.h"
#include "runtime/content/shape_mesh_layout.h"

namespace geometry {

struct ShapeMeshBlock {
    ShapeTriangleMesh mesh;
    ShapeMeshIndex index;
    // The arrays follow in the same block.
};

// Model data checks these blocks through the stored records of
// runtime/content/shape_mesh_layout.h: both must read the same bytes.
#define GEOMETRY_SAME_FIELD(Ours, ours, Stored, stored)                  \
    static_assert(offsetof(Ours, ours) == offsetof(Stored, stored) &&    \
                      sizeof(static_cast<Ours*>(nullptr)->ours) ==       \
                          sizeof(static_cast<Stored*>(nullptr)->stored), \
                  #Ours "::" #ours " differs from its stored layout")
static_assert(sizeof(ShapeMeshBlock) == sizeof(StoredShapeMesh));
GEOMETRY_SAME_FIELD(ShapeMeshBlock, mesh.vertices, StoredShapeMesh, vertices);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, mesh.indices, StoredShapeMesh, indices);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, mesh.materials, StoredShapeMesh, materials);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, mesh.pieces, StoredShapeMesh, pieces);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, mesh.edges, StoredShapeMesh, edges);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, index.basis, StoredShapeMesh, basis);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, index.boxMin, StoredShapeMesh, boxMin);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, index.boxMax, StoredShapeMesh, boxMax);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, index.references, StoredShapeMesh, references);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, index.leaves, StoredShapeMesh, leaves);
GEOMETRY_SAME_FIELD(ShapeMeshBlock, index.cells, StoredShapeMesh, cells);
static_assert(sizeof(Vector3f) == sizeof(StoredShapeVertex));
GEOMETRY_SAME_FIELD(MeshEdge, firstTriangle, StoredShapeEdge, firstTriangle);
GEOMETRY_SAME_FIELD(MeshEdge, secondTriangle, StoredShapeEdge, secondTriangle);
GEOMETRY_SAME_FIELD(MeshEdge, start, StoredShapeEdge, start);
GEOMETRY_SAME_FIELD(MeshEdge, end, StoredShapeEdge, end);
static_assert(sizeof(MeshEdge) == sizeof(StoredShapeEdge));
GEOMETRY_SAME_FIELD(MeshIndexLeaf, firstReference, StoredShapeLeaf, firstReference);
GEOMETRY_SAME_FIELD(MeshIndexLeaf, triangleCount, StoredShapeLeaf, triangleCount);
GEOMETRY_SAME_FIELD(MeshIndexLeaf, edgeCount, StoredShapeLeaf, edgeCount);
static_assert(sizeof(MeshIndexLeaf) == sizeof(StoredShapeLeaf));
GEOMETRY_SAME_FIELD(MeshIndexCell, low, StoredShapeCell, low);
GEOMETRY_SAME_FIELD(MeshIndexCell, high, StoredShapeCell, high);
GEOMETRY_SAME_FIELD(MeshIndexCell, axis, StoredShapeCell, axis);
GEOMETRY_SAME_FIELD(MeshIndexCell, split, StoredShapeCell, split);
static_assert(sizeof(MeshIndexCell) == sizeof(StoredShapeCell));
static_assert(kIndexLeafBit == kStoredShapeLeafBit && kIndexLeafNumberMask == kStoredShapeLeafMask);
#undef GEOMETRY_SAME_FIELD

// mesh supplies vertices, indices and edges (build them first when edge
// queries are wanted); materials and pieces are one value per triangle or
// null. builder holds the index of exactly this mesh. Null when memory runs
// out; free the block with MemFree.
ShapeMeshBlock* WriteShapeMeshBlock(const TriMesh& mesh, const ShapeMeshIndexBuilder& builder,
                                    const int32_t* materials, const int32_t* pieces);
// Builds the index and writes the block in one step.
ShapeMeshBlock* BuildShapeMeshBlock(const TriMesh& mesh, bool oriented,
                                    const int32_t* materials = nullptr,
                                    const int32_t* pieces = nullptr);

}  // namespace geometry
