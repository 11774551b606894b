// The projection of a small mesh (the shape) along a direction onto another
// mesh (the target): the part of the target's surface that the shape covers,
// as a new triangle mesh with texture coordinates taken from the shape.
//
// The record is plain: the caller zero-fills it, fills the input fields,
// calls project and then shape_tex_coords, reads the two result arrays and
// frees every array with free_arrays (each is one heap block). project
// allocates its working and result arrays from the calling thread's private
// heap.
//
// Every clipped point carries four keys saying how it was made (target edge
// start and end, shape edge start and end; -1 where a slot does not apply):
// a target vertex inside the shape triangle (t, -1, -1, -1), a shape vertex
// moved onto the target plane (-1, -1, s, -1), a crossing of a target edge
// and a shape edge (ta, tb, sa, sb). Welding turns points into output
// vertices: crossings are shared by every polygon that has them, target and
// shape vertices only within their own polygon.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace runtime {
struct ModelMesh;
}

namespace geometry {

// {element count, block}: the caller-filled and the result arrays.
template <typename T>
struct ProjectionList {
    int32_t count;
    T* data;
};

// {capacity, block}: the working arrays, whose counts are kept apart.
template <typename T>
struct ProjectionStore {
    int32_t capacity;
    T* data;
};

struct ProjectionPolygon {
    int32_t first;  // first point in the polygon store
    int32_t count;
};

struct mesh_projection {
    // Keys of a clipped point, in store order.
    enum Key { kTargetStart, kTargetEnd, kShapeStart, kShapeEnd, kProjectionKeys };
    // Points per clip polygon: two triangles meet in at most a hexagon.
    static constexpr int32_t kPointsPerPair = 6;

    const ModelMesh* target_mesh;  // read only by the uncalled operations
    const ModelMesh* shape_mesh;   // its texture coordinates texture the output
    ProjectionList<int32_t> target_indices;
    ProjectionList<int32_t> shape_indices;
    ProjectionList<Vector3f> target_positions;
    ProjectionList<Vector3f> shape_positions;  // in the target's space
    Vector3f origin;
    Vector3f direction;  // unit
    ProjectionList<Vector3f> output_positions;
    ProjectionList<int32_t> output_indices;
    float target_facing_limit;
    float shape_facing_limit;

    ProjectionStore<int32_t> selected_target_indices;
    ProjectionStore<Vector3f> selected_target_normals;
    int32_t selected_target_count;  // indices, three per triangle
    ProjectionStore<int32_t> selected_shape_indices;
    ProjectionStore<Vector3f> selected_shape_normals;
    int32_t selected_shape_count;
    int32_t seed;  // selected target triangle nearest to the shape's centre

    // Polygon store: every clipped point's position and keys.
    ProjectionStore<Vector3f> point_positions;
    ProjectionStore<int32_t> point_keys[kProjectionKeys];
    int32_t point_count;

    ProjectionStore<ProjectionPolygon> polygons;
    int32_t polygon_count;
    // Per polygon the target triangle's three indices, then the shape
    // triangle's, as selected (before any reversal).
    ProjectionStore<int32_t> polygon_triangles[6];

    // Weld table: one entry per output vertex, its keys and its polygon.
    ProjectionStore<int32_t> weld_keys[kProjectionKeys];
    ProjectionStore<int32_t> weld_polygons;
    int32_t weld_count;

    // Fills output positions and output indices (either may stay empty).
    void project();
    // Resizes pairs to two floats per output vertex and writes each one's
    // (u, v) from the shape mesh.
    void shape_tex_coords(ProjectionList<float>& pairs);

    // The target and shape triangles that face the direction and lie near the
    // shape, and the start triangle of the fill.
    void select_triangles();
    // Per selected target corner, the selected triangle across its edge or
    // -1: shared vertex indices first, then positions within 1e-6 squared.
    void build_adjacency(int32_t* slots) const;

    bool reserve_pairs(int32_t pairs, int32_t points_per_pair);
    bool reserve_weld_table(int32_t n);
    // A polygon entry at the polygon count, not yet counted.
    void open_polygon();
    // Appends a point to polygon; false when the walk has come round to the
    // polygon's first point, or when the store has no room.
    bool add_point(const Vector3f& position, int32_t target_a, int32_t target_b, int32_t shape_a,
                   int32_t shape_b, int32_t polygon);
    // Appends the clip of the two triangles' projections to polygon. A walk
    // that does not close within two laps and six points is taken back.
    void clip_pair(const int32_t target_triangle[3], const int32_t shape_triangle[3],
                   int32_t polygon);
    // The output vertex of point k of polygon; -1 when memory runs out.
    int32_t weld_point(int32_t k, int32_t polygon);

    // Operations on the same record that the game does not call: output
    // vertices moved onto the target mesh's own triangles, texture
    // coordinates from the target mesh, and the first of a list of target
    // triangles that holds the origin.
    void snap_to_target();
    void target_tex_coords(ProjectionList<float>& pairs);
    int32_t find_triangle_at_origin(const ProjectionList<int32_t>& indices) const;

    // Frees every array the record points to, the caller-filled ones too.
    void free_arrays();

private:
    enum class Append { kAdded, kClosed, kFull };
    Append append_point(const Vector3f& position, const int32_t keys[kProjectionKeys],
                        int32_t polygon);
    // The clip walk proper; false when it did not close within its bounds.
    bool walk_pair(const int32_t target_triangle[3], const int32_t shape_triangle[3],
                   int32_t polygon);
    void flood_fill(const int32_t* adjacency);
    void triangulate();
};

}  // namespace geometry
