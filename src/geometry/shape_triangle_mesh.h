// The triangle block of a collision shape as model data stores it: five
// arrays, each a count and a self-relative reference, in shape-local
// coordinates.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/tri_mesh.h"
#include "runtime/files/self_relative.h"

namespace geometry {

struct ShapeTriangleMesh {
    RelArray<Vector3f> vertices;
    RelArray<int32_t> indices;    // three per triangle
    RelArray<int32_t> materials;  // one per triangle, or none
    RelArray<int32_t> pieces;     // one per triangle, or none; indexes a shape's piece mask
    RelArray<MeshEdge> edges;

    int TriangleCount() const { return int(indices.count / 3); }
    const Vector3f& Corner(int triangle, int k) const {
        return vertices[uint32_t(indices[uint32_t(3 * triangle + k)])];
    }
    // -1 for a triangle outside the piece list.
    int32_t PieceOf(int triangle) const {
        return uint32_t(triangle) < pieces.count ? pieces[uint32_t(triangle)] : -1;
    }
    int32_t MaterialOf(int triangle) const {
        return uint32_t(triangle) < materials.count ? materials[uint32_t(triangle)] : -1;
    }
};
static_assert(sizeof(ShapeTriangleMesh) == 40, "stored layout");

}  // namespace geometry
