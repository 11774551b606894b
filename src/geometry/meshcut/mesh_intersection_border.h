// Where two indexed triangle meshes, A and B, cut each other: the cut
// segments of every triangle pair joined into closed loops (groups), each
// loop point tied to the mesh-A edges the loop arrives on and leaves by.
//
// Use: fill the input fields of a zero-filled record, prepare, build, and
// optionally remove_collinear_points; free_arrays releases the arrays the
// record owns (not the caller's positions and indices).
// Edge numbers in the end records are corner indices into the mesh's index
// list (3 x triangle + edge), -1 where an end lies on no edge of that mesh.
#pragma once

#include <cstdint>

#include "geometry/bounds3.h"
#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/meshcut/tri_intersection.h"
#include "geometry/vector3.h"

namespace geometry {

// {count, block}: caller-filled and loop arrays.
template <typename T>
struct BorderList {
    int32_t count;
    T* data;
};

// {count, block, capacity}: the raw segment arrays.
template <typename T>
struct BorderStore {
    int32_t count;
    T* data;
    int32_t capacity;
};

struct mesh_intersection_border {
    // Segment arrays grow by this many items at a time.
    static constexpr int32_t kGrowth = 1024;

    struct loop_point_record {
        int32_t triangle;
        int32_t arriving_edge;
        int32_t leaving_edge;
        float arriving_t;
        float leaving_t;
    };

    const Vector3fArray* positions_a;
    const Vector3fArray* positions_b;
    BorderList<int32_t> indices_a;
    BorderList<int32_t> indices_b;
    BorderList<Vector3d> normals_a;  // count is the capacity
    BorderList<Vector3d> normals_b;
    Bounds3f bounds_a;
    Bounds3f bounds_b;
    BorderList<Vector3d> loop_points;
    BorderList<loop_point_record> loop_a;
    BorderList<loop_point_record> loop_b;  // only the triangle is filled
    BorderList<int32_t> touched_a;
    BorderList<int32_t> touched_b;
    int32_t group_count;  // loop starts plus one
    int32_t* group_starts;
    BorderStore<Vector3d> segment_ends;  // ends 2k and 2k+1 form segment k
    BorderStore<int32_t> end_a_triangles;
    BorderStore<int32_t> end_b_triangles;
    BorderStore<tri_intersection::segment_end> end_records;

    void prepare();
    void collect_segments();
    bool construct_groups();
    bool build();
    void remove_collinear_points();
    void add_segment(const Vector3d& start, const Vector3d& end, int32_t a_triangle,
                     int32_t b_triangle, const tri_intersection::segment_end& start_record,
                     const tri_intersection::segment_end& end_record);
    void drop_last_segment();
    // Exchanges the roles of A and B, bounds included, so that a later
    // collect_segments culls against the right boxes.
    void swap_meshes();
    int32_t find_matching_end(const tri_intersection::segment_end& record, int32_t from,
                              const int32_t* indices_a, const int32_t* indices_b) const;
    int32_t find_nearest_end(const Vector3d& point, int32_t from) const;
    void swap_ends(int32_t i, int32_t j);
    // Releases the arrays the record owns.
    void free_arrays();

    int32_t segment_count() const { return segment_ends.count / 2; }
};

}  // namespace geometry
