// The intersection of two convex polygons in one plane, traced by walking
// along both boundaries and switching polygons at their crossings. The decal
// builder clips each mesh triangle by a decal's quad with it.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace geometry {

// A point of the result: a corner of A (edgeB -1), a corner of B (edgeA -1)
// or a crossing of A's edge edgeA with B's edge edgeB, at the parameters
// along both edges (0 for a corner).
struct ClipPoint {
    Vector3f position;
    float alongA;
    float alongB;
    int32_t edgeA;
    int32_t edgeB;
};

// Room for a triangle clipped by a quad.
constexpr int kClipMaxPoints = 7;

// Writes the boundary of the intersection of A and B (both convex and
// counter-clockwise around n) to out, at most capacity points, and returns
// the point count: 0 when they do not overlap. A point on an edge's line
// counts as inside that edge. The walk goes at most twice round both
// polygons; a result that needs more points than capacity, or does not
// close within that walk, is discarded (0).
int ClipConvexPolygons(ClipPoint* out, int capacity, const Vector3f& n, const Vector3f* a,
                       int aCount, const Vector3f* b, int bCount);

}  // namespace geometry
