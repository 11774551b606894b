// Nearest points on triangles and edges, used by the distance queries and
// by the users of their results.
#pragma once

#include "geometry/geometry_namespace.h"
#include "geometry/shape_triangle_mesh.h"

namespace geometry {

struct GeometryShape;

// delta: from p to the nearest point of the triangle; normal: (v1 - v0) x
// (v2 - v1), not normalised.
void ClosestPointOnTriangle(const Vector3d& p, const Vector3f& v0, const Vector3f& v1,
                            const Vector3f& v2, Vector3d& delta, Vector3d& normal);
void ClosestPointOnMeshTriangle(const ShapeTriangleMesh& mesh, int triangle, const Vector3d& p,
                                Vector3d& delta, Vector3d& normal);
// From p to the nearest point of the segment between two vertices of the
// shape's mesh (an end when the foot falls outside), in the mesh's frame.
void ClosestPointOnMeshEdge(const GeometryShape& shape, int vertex0, int vertex1, const Vector3d& p,
                            Vector3d& delta);

}  // namespace geometry
