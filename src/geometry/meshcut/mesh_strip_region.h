// The largest connected region of a mesh's triangles that do not face away
// from a view direction, copied out as its own mesh with strip
// coordinates: across the region (0 to 1 over its width) and along it (0
// to 1 by distance accumulated over the vertices in depth order). A region
// not longer than it is wide is dropped.
//
// Use: fill direction, frame, indices and positions of a zero-filled
// record, build, read the outputs; free_arrays releases what it owns.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/meshcut/mesh_intersection_border.h"
#include "geometry/transform34f.h"
#include "geometry/vector3.h"

namespace geometry {

struct mesh_strip_region {
    // A connected region as a range of the triangle order.
    struct component {
        int32_t first;
        int32_t count;
    };

    Vector3f direction;  // triangles whose normal points against it are left out
    Transform34f frame;  // its Z axis and translation place the strip
    const BorderList<int32_t>* indices;
    const Vector3fArray* positions;

    BorderList<Vector3f> out_positions;  // in the strip frame
    BorderList<Vector3f> out_normals;    // per region triangle
    BorderList<int32_t> out_indices;
    BorderList<float> across;  // per region vertex
    BorderList<float> along;

    BorderList<Vector3f> normals;  // unit normal per mesh triangle, zero for no area
    uint8_t* excluded;             // per triangle: faces away, has no area, or was visited
    uint8_t* corner_visited;
    BorderList<component> components;
    int32_t* twins;  // per corner, the corner of the opposite half-edge or -1
    Vector3fArray frame_points;
    BorderList<int32_t> region_vertices;  // mesh vertex of each region vertex
    BorderList<int32_t> triangle_order;
    int32_t* new_index;  // per mesh vertex, its region vertex or -1
    Vector3f* component_minima;
    Vector3f* component_maxima;

    // False when no triangle faces the direction or no region has extent
    // in both x and z of the strip frame; a dropped region leaves zero
    // counts and returns true.
    bool build();
    void compute_normals();
    void build_twins();
    bool find_components();
    bool pick_largest();
    void free_arrays();
};

// Sorts point indices by one coordinate (0 x, 1 y, 2 z) of the points they
// name, ascending; equal coordinates keep no particular order.
void sort_by_axis(int32_t* indices, int32_t count, int32_t axis, const Vector3f* points);

}  // namespace geometry
