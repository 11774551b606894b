// The segment along which two triangles cut each other, each end tied to
// the triangle edges it lies on, and the exceptions through which the mesh
// boolean code reports configurations it cannot handle. This is the only
// code in the engine that throws; a throw leaves the caller's objects as
// they were.
//
// Edge k of a triangle runs from its vertex k to vertex (k + 1) mod 3; a
// parameter t on it gives vertex k + t (vertex k+1 - vertex k).
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"
#include "runtime/base/counted_string.h"

namespace geometry {

struct tri_intersection {
    // Where a segment end lies: the edge of each triangle (-1 for none) and
    // the parameter along it.
    struct segment_end {
        int32_t edge1;
        int32_t edge2;
        float t1;
        float t2;
    };
    struct segment {
        Vector3d start;
        Vector3d end;
        segment_end start_end;
        segment_end end_end;
    };

    const Vector3f* positions1;
    const Vector3f* positions2;
    const int32_t* triangle1;  // three vertex indices into positions1
    const int32_t* triangle2;
    const Vector3d* normal1;  // unit plane normals
    const Vector3d* normal2;
    segment segments[3];

    // Segments written: 0 when the triangles miss or only touch, 1 in the
    // general case, coplanar_intersection's count for one plane.
    int intersect();
    // Triangles in one plane: one segment per edge of triangle 1 that passes
    // through triangle 2 from side to side. Raises error 2 when an edge meets
    // a third edge of triangle 2.
    int coplanar_intersection();
};

// The unit normal of triangle (p0, p1, p2) as the border code computes it:
// (p1 - p2) x (p1 - p0) with every product and component rounded to float,
// scaled by the rounded reciprocal of its rounded length. False (normal
// zero) for a triangle of zero area, whose normal has no direction.
bool triangle_normal(const Vector3f& p0, const Vector3f& p1, const Vector3f& p2, Vector3d& normal);

// Intersects two triangles given by their corners; on success writes the
// first segment's ends rounded to float. False for a zero-area triangle.
bool intersect_triangles(const Vector3f& a0, const Vector3f& a1, const Vector3f& a2,
                         const Vector3f& b0, const Vector3f& b1, const Vector3f& b2,
                         Vector3f& start, Vector3f& end);

class boolean_exception {
public:
    // The message, ending in its number; never null.
    virtual const char* text() const = 0;
    virtual ~boolean_exception() = default;
};

class simple_boolean_exception : public boolean_exception {
public:
    explicit simple_boolean_exception(String message) : message_(static_cast<String&&>(message)) {}
    const char* text() const override;

private:
    String message_;
};

// Messages of the boolean code, each ending in its number.
namespace boolean_error {
inline constexpr const char kCoplanarBadN[] = "tri_intersection::coplanar_intersection: bad N (2)";
inline constexpr const char kIncorrectTriangleAdding[] =
    "mesh_intersection::prepare_polygons: incorrect triangle adding (20)";
inline constexpr const char kContourOpened[] =
    "mesh_intersection::prepare_polygons: mesh contour is opened (21)";
inline constexpr const char kNeedsSupport22[] =
    "mesh_intersection::prepare_polygons: this case need to addition support (22)";
inline constexpr const char kNeedsSupport23[] =
    "mesh_intersection::prepare_polygons: this case need to addition support (23)";
inline constexpr const char kFindPolygonFailed[] = "find_polygon_by_index: fail (30)";
inline constexpr const char kEnterExitDirection[] =
    "mesh_intersection::find_enter_and_exit: enter and exit has different direction (35)";
}  // namespace boolean_error

// Throws a simple_boolean_exception holding a copy of the message.
[[noreturn]] void raise_boolean_error(const char* message);

}  // namespace geometry
