// A box tree over the triangles a shape's mesh index reaches, for ray
// queries that only want the nearest hit a filter keeps. The stored index
// is a kd-tree whose walk must split cells one plane at a time and may meet
// a triangle in several leaves; this tree tests four child boxes at once in
// SSE lanes, reaches each triangle once, and keeps each leaf's corners with
// it, so a ray costs a few node tests and no chain of dependent reads.
//
// It lists the same triangles as the stored walk can reach (from the root
// cell, references inside the mesh), with their corners in the mesh's own
// order and values, so a triangle tested here yields the stored walk's
// distance and normal bit for bit. Only the order of the hits differs:
// queries whose filters depend on that order, or that count the walk, use
// the stored index.
//
// Boxes are in the shape's frame. Built once with the run-time copy of the
// index (shape_ray_index.h) and freed with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/shape_mesh_index.h"
#include "geometry/shape_triangle_mesh.h"

namespace geometry {

constexpr int kRayTreeWidth = 4;

// A triangle of a leaf: its corners as the mesh gives them, and its number.
struct RayTreeTriangle {
    Vector3f corner[3];
    int32_t triangle;
};
static_assert(sizeof(RayTreeTriangle) == 40);

// Four children's boxes side by side, one SSE row per bound, and their
// links: a node number (>= 0), or a leaf of 1 to 8 triangles as ~(first
// triangle << 3 | (count - 1)). A lane without a child has an inverted box
// that no ray enters.
struct RayTreeNode {
    float bounds[6][kRayTreeWidth];  // min x, max x, min y, max y, min z, max z
    int32_t child[kRayTreeWidth];
};
static_assert(sizeof(RayTreeNode) == 112);

inline bool IsRayTreeLeaf(int32_t link) {
    return link < 0;
}
inline int32_t RayTreeLeafFirst(int32_t link) {
    return int32_t(uint32_t(~link) >> 3);
}
inline int RayTreeLeafCount(int32_t link) {
    return int(uint32_t(~link) & 7u) + 1;
}

// The most nodes a walk can have pending: the builder keeps the depth
// below kRayTreeDepthLimit, and each level leaves at most three siblings.
constexpr int kRayTreeDepthLimit = 40;
constexpr int kRayTreePending = 3 * kRayTreeDepthLimit + 4;

struct ShapeRayTree {
    int32_t nodeCount;  // node 0 is the root; 0 when no triangle is reached
    int32_t triangleCount;
    // The largest coordinate magnitude of the boxes, which bounds the
    // rounding of a float ray near them.
    float extent;
    const RayTreeNode* nodes;
    const RayTreeTriangle* triangles;
    size_t bytes;  // the whole block, for reports
};

// The tree over the triangles index reaches in mesh, in one heap block;
// null when memory runs out, and for an index that has lost cells: one
// naming a cell or leaf it lacks, with a cell whose axis is none of 0, 1
// and 2, or listing a triangle the mesh lacks (shape_ray_tree.cpp).
ShapeRayTree* BuildShapeRayTree(const ShapeTriangleMesh& mesh, const ShapeMeshIndex& index);
void FreeShapeRayTree(ShapeRayTree* tree);

}  // namespace geometry
