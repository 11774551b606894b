// Writes a shape's triangle mesh and its index into one self-relative heap
// block, the form model data stores them in. Leaves also get the edges of
// their triangles, for the edge-distance queries.
#pragma once

#include "geometry/geometry_namespace.h"
#include "geometry/shape_mesh_index.h"
#include "geometry/shape_triangle_mesh.h"

namespace geometry {

struct ShapeMeshBlock {
    ShapeTriangleMesh mesh;
    ShapeMeshIndex index;
    // The arrays follow in the same block.
};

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
