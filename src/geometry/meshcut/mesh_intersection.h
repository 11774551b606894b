// Cutting mesh A along the border loops of A and B: the triangles of A the
// border touches are grouped into planar polygons, every border loop is
// threaded through them (a loop that crosses a polygon splits it, a loop
// inside one polygon becomes a hole), the remaining triangles and vertices
// of A are classified by the side of B they lie on, and the kept part is
// assembled into a result mesh.
//
// Use: set_border on a zero-filled record (after the border's build), then
// prepare_polygons, find_polygon_by_index, classify_vertices,
// flatten_contours and assemble_result; free_arrays releases what the
// record owns. cut_mesh_by_mesh runs the whole chain. Failures throw a
// simple_boolean_exception (messages 20 to 23, 30 and 35).
//
// Contour entries code mesh A vertices as themselves (>= 0) and border loop
// points as ~index (< 0).
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/meshcut/mesh_intersection_border.h"
#include "geometry/vector3.h"

namespace geometry {

struct mesh_intersection {
    // Polygon and seed lists grow by this many records at a time.
    static constexpr int32_t kGrowth = 1024;

    struct polygon {
        int32_t axis_u;  // projection axes (0 x, 1 y, 2 z)
        int32_t axis_v;
        BorderStore<int32_t> contour;
        BorderStore<int32_t> loop_starts;  // filled by flatten_contours
        BorderStore<float> parameters;     // 0 for mesh vertices, -1 for loop points
        BorderStore<int32_t> hole_points;
        BorderStore<int32_t> hole_lengths;
        BorderStore<float> hole_parameters;
        uint8_t cut;
    };

    // Mesh A and the border (not owned).
    const Vector3fArray* positions_a;
    BorderList<int32_t> indices_a;
    const Vector3d* normals_a;
    const Vector3d* normals_b;
    const Vector3d* loop_points;
    const mesh_intersection_border::loop_point_record* loop_a;
    const mesh_intersection_border::loop_point_record* loop_b;
    const int32_t* loop_starts;  // loop_count + 1 entries
    int32_t loop_count;

    // Owned.
    BorderStore<int32_t> touched;  // reordered into polygon groups
    BorderStore<polygon> polygons;
    BorderStore<int32_t> seeds;          // one A triangle per polygon
    BorderStore<int32_t> point_polygon;  // per loop point
    Vector3fArray result_positions;
    BorderStore<int32_t> result_indices;

    // Reads mesh A, B's normals and the loops of a built border; copies its
    // touched A list. The border must outlive the record.
    void set_border(const mesh_intersection_border& border);

    void prepare_polygons();
    void find_polygon_by_index();
    // Entry and exit are loop point indices; the parameters lie along the
    // contour edges entry_edge and exit_edge (contour positions), or are
    // 3.4028235e38 when no edge holds the point. direction is 1 when the
    // loop runs from entry to exit by increasing index, else -1.
    void find_enter_and_exit(int32_t a, int32_t b, int32_t polygon_index, int32_t first,
                             int32_t end, int32_t& entry, int32_t& exit, float& entry_t,
                             float& exit_t, int32_t& entry_edge, int32_t& exit_edge,
                             int32_t& direction);
    void split_polygon(int32_t entry, int32_t exit, int32_t first, int32_t end, int32_t direction,
                       int32_t entry_vertex, int32_t exit_vertex, float entry_t, float exit_t,
                       int32_t polygon_index);
    bool point_in_polygon(const Vector3f& point, int32_t polygon_index) const;
    // Flags per A triangle and A vertex: 0 kept, 1 dropped.
    void classify_vertices(uint8_t* triangle_flags, uint8_t* vertex_flags) const;
    void select_region(uint8_t* triangle_flags, uint8_t* vertex_flags) const;
    // Appends the kept A triangles and A's positions to the result, then
    // removes the dropped vertices, renumbering the result's triangles and
    // the other index list (which addresses the result's vertices).
    void assemble_result(const uint8_t* triangle_flags, const uint8_t* vertex_flags,
                         BorderStore<int32_t>& other);
    void flatten_contours();
    bool rotate_contour(int32_t vertex, float parameter, int32_t polygon_index);
    // Triangles (contour codes, counter-clockwise in the projection) of a
    // polygon after flatten_contours; holes are bridged to the outer loop.
    void triangulate_polygon(int32_t polygon_index, std::vector<int32_t>& out) const;

    // Chains a contour's directed edges (pairs of vertices) into loops in
    // place; loop_ends receives the end of each loop. Raises error 21 when a
    // chain stops away from its first vertex.
    static void chain_edges(int32_t* edges, int32_t edge_count, BorderStore<int32_t>& loop_ends);

    // A point of a contour entry: a mesh vertex or a loop point as float.
    Vector3f entry_point(int32_t code) const;
    void free_arrays();
};

// Cuts mesh A by the closed mesh B and writes the part of A's surface on
// the side B's normals face (outside B) to positions and indices: the
// untouched kept triangles of A, then the kept pieces of the cut polygons,
// over A's kept vertices and the border's loop points. Meshes that do not
// cross give all of A or nothing. False when the border does not close.
// Throws like the stages above.
bool cut_mesh_by_mesh(const Vector3fArray& positions_a, const int32_t* indices_a,
                      int32_t index_count_a, const Vector3fArray& positions_b,
                      const int32_t* indices_b, int32_t index_count_b, Vector3fArray& positions,
                      BorderStore<int32_t>& indices);

}  // namespace geometry
