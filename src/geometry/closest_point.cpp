#include "geometry/closest_point.h"

#include "geometry/geometry_tree.h"

namespace geometry {

namespace {

// The point of segment x-y nearest to p, and its squared distance.
double NearestOnSegment(const Vector3d& p, const Vector3d& x, const Vector3d& y,
                        Vector3d& nearest) {
    Vector3d xy, xp;
    y.Subtract(x, xy);
    p.Subtract(x, xp);
    const double length2 = xy.LengthSquared();
    double t = length2 > 0.0 ? xp.Dot(xy) / length2 : 0.0;
    if (!(t > 0.0)) t = 0.0;
    if (t > 1.0) t = 1.0;
    nearest = {x.x + t * xy.x, x.y + t * xy.y, x.z + t * xy.z};
    Vector3d rel;
    nearest.Subtract(p, rel);
    return rel.LengthSquared();
}

}  // namespace

void ClosestPointOnTriangle(const Vector3d& p, const Vector3f& v0, const Vector3f& v1,
                            const Vector3f& v2, Vector3d& delta, Vector3d& normal) {
    Vector3d a, b, c;
    a.SetFromFloat(v0);
    b.SetFromFloat(v1);
    c.SetFromFloat(v2);
    Vector3d ab, ac, bc, ap;
    b.Subtract(a, ab);
    c.Subtract(a, ac);
    c.Subtract(b, bc);
    normal.SetCross(ab, bc);

    // Voronoi regions of the corners, edges and face, in that order.
    p.Subtract(a, ap);
    const double d1 = ab.Dot(ap), d2 = ac.Dot(ap);
    Vector3d nearest;
    if (d1 <= 0.0 && d2 <= 0.0) {
        nearest = a;
    } else {
        Vector3d bp;
        p.Subtract(b, bp);
        const double d3 = ab.Dot(bp), d4 = ac.Dot(bp);
        Vector3d cp;
        p.Subtract(c, cp);
        const double d5 = ab.Dot(cp), d6 = ac.Dot(cp);
        const double vc = d1 * d4 - d3 * d2;
        const double vb = d5 * d2 - d1 * d6;
        const double va = d3 * d6 - d5 * d4;
        if (d3 >= 0.0 && d4 <= d3) {
            nearest = b;
        } else if (d6 >= 0.0 && d5 <= d6) {
            nearest = c;
        } else if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0 && d1 != d3) {
            // d1 - d3 is the squared length of a -> b: with a = b the nearest
            // point lies on a -> c, which the next case finds.
            const double t = d1 / (d1 - d3);
            nearest = {a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z};
        } else if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
            const double t = d2 / (d2 - d6);
            nearest = {a.x + t * ac.x, a.y + t * ac.y, a.z + t * ac.z};
        } else if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
            const double t = (d4 - d3) / ((d4 - d3) + (d5 - d6));
            nearest = {b.x + t * bc.x, b.y + t * bc.y, b.z + t * bc.z};
        } else {
            const double sum = va + vb + vc;
            const double v = vb / sum, w = vc / sum;
            nearest = {a.x + ab.x * v + ac.x * w, a.y + ab.y * v + ac.y * w,
                       a.z + ab.z * v + ac.z * w};
            // Three corners on a line make a triangle without a face: the
            // region tests above only come here through rounding, and the
            // weights are then quotients of rounding errors. Its nearest
            // point lies on one of its edges.
            const bool flat = normal.x == 0.0 && normal.y == 0.0 && normal.z == 0.0;
            if (flat || !(v >= 0.0 && w >= 0.0 && v + w <= 1.0)) {
                Vector3d onEdge;
                double best = NearestOnSegment(p, a, b, nearest);
                double d2 = NearestOnSegment(p, b, c, onEdge);
                if (d2 < best) {
                    best = d2;
                    nearest = onEdge;
                }
                d2 = NearestOnSegment(p, c, a, onEdge);
                if (d2 < best) nearest = onEdge;
            }
        }
    }
    nearest.Subtract(p, delta);
}

void ClosestPointOnMeshTriangle(const ShapeTriangleMesh& mesh, int triangle, const Vector3d& p,
                                Vector3d& delta, Vector3d& normal) {
    ClosestPointOnTriangle(p, mesh.Corner(triangle, 0), mesh.Corner(triangle, 1),
                           mesh.Corner(triangle, 2), delta, normal);
}

void ClosestPointOnMeshEdge(const GeometryShape& shape, int vertex0, int vertex1, const Vector3d& p,
                            Vector3d& delta) {
    Vector3d a, b;
    a.SetFromFloat(shape.triangleMesh->vertices[uint32_t(vertex0)]);
    b.SetFromFloat(shape.triangleMesh->vertices[uint32_t(vertex1)]);
    Vector3d ab, ap;
    b.Subtract(a, ab);
    p.Subtract(a, ap);
    const double length2 = ab.LengthSquared();
    double t = length2 > 0.0 ? ap.Dot(ab) / length2 : 0.0;
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    const Vector3d nearest = {a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z};
    nearest.Subtract(p, delta);
}

}  // namespace geometry
