/*
 * Cuts one triangle with another by finding where the edges of each cross the other's plane, then
 * keeping the stretch of the common line that lies in both. When all corners of the first triangle
 * lie in the second's plane, control passes to a flat test that crosses edges pairwise and can
 * raise the boolean exception. Both paths write into the segments array and return how many of its
 * entries hold results. The free functions build normals from corners and run the test for callers
 * that have only loose points.
 */
#include "geometry/meshcut/tri_intersection.h"

#include <cmath>

namespace geometry {

namespace {

Vector3d RoundedNormal(const Vector3d* n) {
    return {RoundToFloat(n->x), RoundToFloat(n->y), RoundToFloat(n->z)};
}

double Component(const Vector3d& v, int axis) {
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

// a - b in double.
Vector3d Difference(const Vector3f& a, const Vector3f& b) {
    // Widening before the subtraction keeps the difference from being rounded to float.
    return {double(a.x) - b.x, double(a.y) - b.y, double(a.z) - b.z};
}

// The point at t along edge k of a triangle, in double.
Vector3d EdgePoint(const Vector3f* positions, const int32_t* triangle, int32_t k, float t) {
    const Vector3f& q = positions[triangle[k]];
    const Vector3d e = Difference(positions[triangle[(k + 1) % 3]], q);
    return {q.x + t * e.x, q.y + t * e.y, q.z + t * e.z};
}

}  // namespace

// In the result each end has exactly one edge set to -1, and its matching t is then a leftover.
// The segment runs from x1 towards x2 whichever way triangle 2 was crossed.
int tri_intersection::intersect() {
    const Vector3d n1 = RoundedNormal(normal1);
    const Vector3d n2 = RoundedNormal(normal2);
    segment& s = segments[0];
    segment_end* ends[2] = {&s.start_end, &s.end_end};

    // Edges of triangle 1 against the plane of triangle 2.
    int count = 0;
    const Vector3f& o2 = positions2[triangle2[0]];
    for (int32_t k = 0; k < 3; ++k) {
        const Vector3f& q = positions1[triangle1[k]];
        const Vector3f& r = positions1[triangle1[(k + 1) % 3]];
        const double b = n2.Dot(Difference(q, o2));
        float t;
        // A third crossing with b zero can only mean that all three corners are on the plane,
        // since a true crossing needs nonzero values at both corners of its edge.
        if (b == 0.0) {
            if (count == 2) return coplanar_intersection();
            t = 0.0f;
        } else {
            const double a = n2.Dot(Difference(r, o2));
            // An edge that merely ends on the plane is skipped here, because the edge starting at
            // that corner counts it. Each corner on the plane is thus counted once.
            if (!(a * b < 0.0)) continue;
            // With b = 2 and a = -1, t is -2 / -3, about 0.667 of the way from q to r.
            t = RoundToFloat(-b / (a - b));
        }
        if (count < 2) {
            ends[count]->edge1 = k;
            ends[count]->t1 = t;
        }
        ++count;
    }
    if (count != 2) return 0;
    const Vector3d x1 = EdgePoint(positions1, triangle1, s.start_end.edge1, s.start_end.t1);
    const Vector3d x2 = EdgePoint(positions1, triangle1, s.end_end.edge1, s.end_end.t1);

    // Edges of triangle 2 against the plane of triangle 1; a start vertex on
    // the plane counts as a crossing.
    count = 0;
    const Vector3f& o1 = positions1[triangle1[0]];
    for (int32_t k = 0; k < 3; ++k) {
        const Vector3f& q = positions2[triangle2[k]];
        const Vector3f& r = positions2[triangle2[(k + 1) % 3]];
        const double b = n1.Dot(Difference(q, o1));
        float t;
        if (b == 0.0) {
            t = 0.0f;
        } else {
            const double a = n1.Dot(Difference(r, o1));
            if (!(a * b < 0.0)) continue;
            t = RoundToFloat(-b / (a - b));
        }
        if (count < 2) {
            ends[count]->edge2 = k;
            ends[count]->t2 = t;
        }
        ++count;
    }
    // One crossing is a corner touching the plane; three means all of triangle 2 was found on it,
    // although triangle 1 was not found in the plane of triangle 2.
    if (count != 2) return 0;

    Vector3d d;
    x2.Subtract(x1, d);
    const double length = d.Dot(d);
    // Guards the divisions below, and the negated form also rejects NaN.
    if (!(length > 0.0)) return 0;
    const Vector3d y1 = EdgePoint(positions2, triangle2, s.start_end.edge2, s.start_end.t2);
    const Vector3d y2 = EdgePoint(positions2, triangle2, s.end_end.edge2, s.end_end.t2);
    Vector3d rel;
    y1.Subtract(x1, rel);
    // Position of y1 along X1 to X2: 0 at x1, 1 at x2.
    const double u1 = rel.Dot(d) / length;
    y2.Subtract(x1, rel);
    const double u2 = rel.Dot(d) / length;

    // The overlap of [0, 1] (X1 to X2) with the interval of u1 and u2.
    if (u1 < 0.0 || u1 > 1.0) {
        const bool below = u1 < 0.0;
        // The crossings of triangle 2 lie beyond both x1 and x2, so the whole of X1 to X2 is kept.
        // With u1 = -0.5 and u2 = 0.4 the next branch keeps x1 to y2 instead.
        if (below ? u2 > 1.0 : u2 < 0.0) {
            s.start = x1;
            s.end = x2;
            s.start_end.edge2 = -1;
            s.end_end.edge2 = -1;
        } else if (below ? u2 > 0.0 : u2 < 1.0) {
            if (below) {
                s.start = x1;
                s.end = y2;
                s.start_end.edge2 = -1;
                s.end_end.edge1 = -1;
            } else {
                s.start = y2;
                s.end = x2;
                s.start_end.edge1 = -1;
                // Must be copied before end_end.edge2 is cleared below, as y2 now becomes the
                // start.
                s.start_end.edge2 = s.end_end.edge2;
                s.start_end.t2 = s.end_end.t2;
                s.end_end.edge2 = -1;
            }
        } else {
            return 0;
        }
    } else if (u2 < 0.0) {
        s.start = x1;
        s.end = y1;
        s.end_end.edge1 = -1;
        // The edge of y1 moves to the end before start_end.edge2 is overwritten.
        s.end_end.edge2 = s.start_end.edge2;
        s.end_end.t2 = s.start_end.t2;
        s.start_end.edge2 = -1;
    } else if (u2 > 1.0) {
        s.start = y1;
        s.end = x2;
        s.start_end.edge1 = -1;
        s.end_end.edge2 = -1;
    } else if (u1 < u2) {
        s.start = y1;
        s.end = y2;
        s.start_end.edge1 = -1;
        s.end_end.edge1 = -1;
    } else {
        // Triangle 2 was crossed in the opposite sense, so the ends swap along with their edges
        // and parameters.
        const segment_end first = s.start_end;
        s.start_end = s.end_end;
        s.end_end = first;
        s.start = y2;
        s.end = y1;
        s.start_end.edge1 = -1;
        s.end_end.edge1 = -1;
    }
    return 1;
}

int tri_intersection::coplanar_intersection() {
    // Work in the plane across the normal's dominant axis.
    const Vector3d n = RoundedNormal(normal1);
    // Dropping the largest normal component keeps the projected triangles from collapsing to a
    // line. A normal of (0, 0, 1) gives d = 2, u = 0, v = 1.
    int d = std::fabs(n.y) > std::fabs(n.x) ? 1 : 0;
    if (std::fabs(n.z) > std::fabs(Component(n, d))) d = 2;
    const int u = (d + 1) % 3;
    const int v = (d + 2) % 3;
    const auto cross2 = [u, v](const Vector3d& a, const Vector3d& b) {
        return Component(a, u) * Component(b, v) - Component(a, v) * Component(b, u);
    };

    int completed = 0;
    for (int32_t i = 0; i < 3; ++i) {
        const Vector3f& a = positions1[triangle1[i]];
        const Vector3f& h1 = positions1[triangle1[(i + 1) % 3]];
        const Vector3d e1 = Difference(h1, a);
        // The slot is reused when an edge ends with fewer than two crossings, so only entries
        // below the returned count are meaningful.
        segment& s = segments[completed];
        int crossings = 0;
        for (int32_t j = 0; j < 3; ++j) {
            const Vector3f& m = positions2[triangle2[j]];
            const Vector3f& h = positions2[triangle2[(j + 1) % 3]];
            const Vector3d e2 = Difference(h, m);
            const double o = cross2(e2, Difference(a, m));
            const double mm = cross2(e2, Difference(h1, m));
            // Opposite signs, or a zero, mean a and h1 are not strictly on one side of edge j.
            // Equal values passing the first test are both zero, so the edges are collinear and
            // the division below would be by zero.
            if (!(o * mm <= 0.0) || o - mm == 0.0) continue;
            const double p = cross2(e1, Difference(m, a));
            const double z = cross2(e1, Difference(h, a));
            if (!(p * z <= 0.0) || p - z == 0.0) continue;
            // Touching counts as crossing, so an edge through a corner of triangle 2 meets two of
            // its edges there, and reaching the opposite side as well makes a third.
            if (crossings == 2) raise_boolean_error(boolean_error::kCoplanarBadN);
            segment_end& end = crossings == 0 ? s.start_end : s.end_end;
            end.edge1 = i;
            end.edge2 = j;
            // With o = 3 and mm = -1, t1 is 3 / 4.
            end.t1 = RoundToFloat(o / (o - mm));
            end.t2 = RoundToFloat(p / (p - z));
            const Vector3d point = EdgePoint(positions2, triangle2, j, end.t2);
            (crossings == 0 ? s.start : s.end) = point;
            ++crossings;
        }
        if (crossings == 2) ++completed;
    }
    return completed;
}

bool triangle_normal(const Vector3f& p0, const Vector3f& p1, const Vector3f& p2, Vector3d& normal) {
    const float mx = RoundToFloat(double(p1.x) - p2.x);
    const float my = RoundToFloat(double(p1.y) - p2.y);
    const float mz = RoundToFloat(double(p1.z) - p2.z);
    const float ex = RoundToFloat(double(p1.x) - p0.x);
    const float ey = RoundToFloat(double(p1.y) - p0.y);
    const float ez = RoundToFloat(double(p1.z) - p0.z);
    // The rounding steps fix the exact bits of the normal, which decide whether a corner tests as
    // exactly on a plane in intersect.
    const auto product = [](float a, float b) { return double(RoundToFloat(double(a) * b)); };
    const float nx = RoundToFloat(product(my, ez) - product(mz, ey));
    const float ny = RoundToFloat(product(mz, ex) - product(mx, ez));
    const float nz = RoundToFloat(product(mx, ey) - product(my, ex));
    const float length =
        RoundToFloat(std::sqrt(double(nx) * nx + double(ny) * ny + double(nz) * nz));
    if (!(length > 0.0f)) {
        normal = {0.0, 0.0, 0.0};
        return false;
    }
    // These products stay in double; intersect rounds them to float itself.
    const double scale = RoundToFloat(1.0 / length);
    normal = {nx * scale, ny * scale, nz * scale};
    return true;
}

bool intersect_triangles(const Vector3f& a0, const Vector3f& a1, const Vector3f& a2,
                         const Vector3f& b0, const Vector3f& b1, const Vector3f& b2,
                         Vector3f& start, Vector3f& end) {
    static constexpr int32_t kCorners[3] = {0, 1, 2};
    const Vector3f first[3] = {a0, a1, a2};
    const Vector3f second[3] = {b0, b1, b2};
    Vector3d n1, n2;
    if (!triangle_normal(a0, a1, a2, n1) || !triangle_normal(b0, b1, b2, n2)) return false;
    // The test points at local arrays and normals, so it must not outlive this call; the results
    // are copied out below.
    tri_intersection test{};
    test.positions1 = first;
    test.positions2 = second;
    test.triangle1 = kCorners;
    test.triangle2 = kCorners;
    test.normal1 = &n1;
    test.normal2 = &n2;
    if (test.intersect() <= 0) return false;
    test.segments[0].start.ToFloat(start);
    test.segments[0].end.ToFloat(end);
    return true;
}

const char* simple_boolean_exception::text() const {
    // The pointer is tied to message_, so it must not be used after the exception object is gone.
    return message_.IsEmpty() ? "" : message_.Data();
}

void raise_boolean_error(const char* message) {
    throw simple_boolean_exception(String::FromCString(message));
}

}  // namespace geometry
