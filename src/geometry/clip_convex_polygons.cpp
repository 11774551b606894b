#include "geometry/clip_convex_polygons.h"

#include <cmath>
#include <initializer_list>

namespace geometry {

namespace {

// Relative distance from an edge's line that counts as on it.
constexpr double kOnLine = 1e-9;

struct Vec {
    double x, y, z;
};

Vec ToVec(const Vector3f& v) {
    return {v.x, v.y, v.z};
}
Vec Sub(const Vec& a, const Vec& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec Cross(const Vec& a, const Vec& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// One polygon with its edges' outward directions ((Q - P) x n).
struct Polygon {
    const Vector3f* points;
    int count;
    Vec outward[kClipMaxPoints + 1];

    Vec Point(int i) const { return ToVec(points[i]); }
    // > 0: the point lies outside edge e. A value within rounding of the
    // line counts as on it: a corner shared by both polygons must not fall
    // outside by a last bit.
    double Side(int e, const Vec& x) const {
        const Vec d = Sub(x, Point(e));
        const double s = Dot(outward[e], d);
        const double scale = std::sqrt(Dot(outward[e], outward[e]) * Dot(d, d));
        return std::fabs(s) <= kOnLine * scale ? 0.0 : s;
    }
    bool Inside(const Vec& x) const {
        for (int e = 0; e < count; ++e) {
            if (Side(e, x) > 0.0) return false;
        }
        return true;
    }
};

struct Crossing {
    bool found = false;
    int otherEdge = -1;
    double along = 0.0;       // on the walked edge
    double alongOther = 0.0;  // on the other polygon's edge
};

// The crossings of the walked polygon's edge e with the other's edges: the
// last entering and the last leaving one.
void FindCrossings(const Polygon& walked, int e, const Polygon& other, Crossing& entering,
                   Crossing& leaving) {
    const Vec p = walked.Point(e);
    const Vec q = walked.Point((e + 1) % walked.count);
    for (int v = 0; v < other.count; ++v) {
        const double d0 = other.Side(v, p);
        const double d1 = other.Side(v, q);
        if (!(d0 * d1 < 0.0)) continue;
        const double o0 = walked.Side(e, other.Point(v));
        const double o1 = walked.Side(e, other.Point((v + 1) % other.count));
        if (!(o0 * o1 < 0.0)) continue;
        Crossing& c = o0 < 0.0 ? entering : leaving;
        c = {true, v, d0 / (d0 - d1), o0 / (o0 - o1)};
    }
}

class Output {
public:
    Output(ClipPoint* out, int capacity) : out_(out), capacity_(capacity) {}

    int count() const { return count_; }
    bool closed() const { return closed_; }
    bool overflow() const { return overflow_; }

    // Appends the point unless it closes the boundary (same edges as the
    // first point).
    void Append(const ClipPoint& p) {
        if (closed_ || overflow_) return;
        if (count_ > 0 && p.edgeA == out_[0].edgeA && p.edgeB == out_[0].edgeB) {
            closed_ = true;
            return;
        }
        if (count_ >= capacity_) {
            overflow_ = true;
            return;
        }
        out_[count_++] = p;
    }

private:
    ClipPoint* out_;
    int capacity_;
    int count_ = 0;
    bool closed_ = false;
    bool overflow_ = false;
};

ClipPoint CrossingPoint(const Polygon& a, int edgeA, const Crossing& c, bool walkingA) {
    const double alongA = walkingA ? c.along : c.alongOther;
    const double alongB = walkingA ? c.alongOther : c.along;
    const int eb = walkingA ? c.otherEdge : edgeA;
    const int ea = walkingA ? edgeA : c.otherEdge;
    const Vec p = a.Point(ea);
    const Vec q = a.Point((ea + 1) % a.count);
    const Vector3f at = {RoundToFloat(p.x + alongA * (q.x - p.x)),
                         RoundToFloat(p.y + alongA * (q.y - p.y)),
                         RoundToFloat(p.z + alongA * (q.z - p.z))};
    return {at, RoundToFloat(alongA), RoundToFloat(alongB), ea, eb};
}

}  // namespace

int ClipConvexPolygons(ClipPoint* out, int capacity, const Vector3f& n, const Vector3f* a,
                       int aCount, const Vector3f* b, int bCount) {
    if (out == nullptr || capacity <= 0 || aCount < 3 || bCount < 3 || aCount > kClipMaxPoints ||
        bCount > kClipMaxPoints) {
        return 0;
    }
    Polygon pa{a, aCount, {}};
    Polygon pb{b, bCount, {}};
    const Vec normal = ToVec(n);
    for (Polygon* p : {&pa, &pb}) {
        for (int e = 0; e < p->count; ++e) {
            p->outward[e] = Cross(Sub(p->Point((e + 1) % p->count), p->Point(e)), normal);
        }
    }

    Output result(out, capacity);
    bool walkingA = true;
    int edge = 0;
    bool arrived = true;
    // A closed boundary is found within two laps of both polygons.
    const int stepLimit = 2 * (aCount + bCount) + 2;
    for (int step = 0; step < stepLimit; ++step) {
        const Polygon& walked = walkingA ? pa : pb;
        const Polygon& other = walkingA ? pb : pa;
        if (other.Inside(walked.Point(edge))) {
            result.Append(walkingA ? ClipPoint{a[edge], 0.0f, 0.0f, edge, -1}
                                   : ClipPoint{b[edge], 0.0f, 0.0f, -1, edge});
        }
        Crossing entering, leaving;
        FindCrossings(walked, edge, other, entering, leaving);
        if (arrived && entering.found) result.Append(CrossingPoint(pa, edge, entering, walkingA));
        if (result.closed() || result.overflow()) break;
        if (leaving.found) {
            result.Append(CrossingPoint(pa, edge, leaving, walkingA));
            if (result.closed() || result.overflow()) break;
            walkingA = !walkingA;
            edge = leaving.otherEdge;
            arrived = false;
            continue;
        }
        if (edge == walked.count - 1 && result.count() == 0) {
            // Nothing of A lies in B: B may lie in A, or they do not overlap.
            if (!walkingA) return 0;
            walkingA = false;
            edge = 0;
            arrived = false;
            continue;
        }
        edge = (edge + 1) % walked.count;
        arrived = true;
    }
    if (result.overflow() || !result.closed()) return 0;
    return result.count();
}

}  // namespace geometry
