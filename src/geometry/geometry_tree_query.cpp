// The best-first queries over a group. Two pending lists, both sorted by a
// key that bounds what they can still hold: tree nodes (linked through the
// nodes themselves) and index cells of shapes (entries from a fixed pool on
// the stack). Whichever list has the smaller key goes next, and the query
// ends when the nearest pending element is beyond the filter's limit, so
// the limit that a good early hit sets prunes the rest. No heap use per
// query: the stamp pool that marks tested triangles only ever grows.
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/closest_point.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_namespace.h"
#include "geometry/geometry_tree.h"
#include "geometry/query_box_tests.h"

namespace geometry {

namespace {

using Node = GeometryTree::Node;
using Group = GeometryTree::Group;

constexpr int kQueryPoolSize = 1024;
constexpr int kStampPoolStep = 1024;
constexpr float kNoSeparation = 2e21f;

// The box of a pending cell, for the point and segment queries.
struct CellBox {
    float min[3];
    float max[3];
};

// A pending cell of a ray query: its box relative to the ray origin as the
// near and far corners (x, y, z each), and what RayBoxTest found for it:
// the six separation factors (pairs yz, zx, xy) and the slab distances of
// the corners. A child cell differs from its parent in one corner, so its
// test redoes only what depends on that corner.
struct RaySlab {
    float corner[6];
    float factor[6];
    float slab[6];
};

template <class Payload>
struct QueryEntry {
    QueryEntry* next;
    float key;
    GeometryShape* shape;
    int32_t cell;
    bool treeWalk;  // the entry walks the shape's box tree instead of cell
    Payload box;
};

// ---------------------------------------------------------------------------
// Frames

void ApplyPoint(const Transform34f& t, const Vector3d& p, Vector3d& out) {
    const Matrix3f& a = t.axes;
    out = {p.x * a.axisX.x + p.y * a.axisY.x + p.z * a.axisZ.x + t.translation.x,
           p.x * a.axisX.y + p.y * a.axisY.y + p.z * a.axisZ.y + t.translation.y,
           p.x * a.axisX.z + p.y * a.axisY.z + p.z * a.axisZ.z + t.translation.z};
}

void ApplyDirection(const Transform34f& t, const Vector3d& v, Vector3d& out) {
    const Matrix3f& a = t.axes;
    out = {v.x * a.axisX.x + v.y * a.axisY.x + v.z * a.axisZ.x,
           v.x * a.axisX.y + v.y * a.axisY.y + v.z * a.axisZ.y,
           v.x * a.axisX.z + v.y * a.axisY.z + v.z * a.axisZ.z};
}

// ApplyPoint and ApplyDirection of one transform together: the x and y
// rows in SSE2 lanes, each lane the scalar expression in the same order,
// and the matrix widened to doubles once for both.
inline void ApplyRay(const Transform34f& t, const Vector3d& p, const Vector3d& v, Vector3d& pOut,
                     Vector3d& vOut) {
    const Matrix3f& a = t.axes;
    const auto widen = [](const Vector3f& c) {
        return _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&c))));
    };
    const __m128d ax = widen(a.axisX), ay = widen(a.axisY), az = widen(a.axisZ);
    const __m128d tr = widen(t.translation);
    const double axz = a.axisX.z, ayz = a.axisY.z, azz = a.axisZ.z;
    const __m128d pxy = _mm_add_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(p.x), ax), _mm_mul_pd(_mm_set1_pd(p.y), ay)),
                   _mm_mul_pd(_mm_set1_pd(p.z), az)),
        tr);
    const double pz = p.x * axz + p.y * ayz + p.z * azz + double(t.translation.z);
    const __m128d vxy =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(v.x), ax), _mm_mul_pd(_mm_set1_pd(v.y), ay)),
                   _mm_mul_pd(_mm_set1_pd(v.z), az));
    const double vz = v.x * axz + v.y * ayz + v.z * azz;
    _mm_storeu_pd(&pOut.x, pxy);
    pOut.z = pz;
    _mm_storeu_pd(&vOut.x, vxy);
    vOut.z = vz;
}

// Directions found in the shape frame, turned back to world orientation.
Vector3d ToWorldDirection(const GeometryShape& shape, const Vector3d& v) {
    if (shape.transform == nullptr) return v;
    Vector3d out;
    ApplyDirection(*shape.transform, v, out);
    return out;
}

void IndexBox(const ShapeMeshIndex& index, float boxMin[3], float boxMax[3]) {
    boxMin[0] = index.boxMin.x;
    boxMin[1] = index.boxMin.y;
    boxMin[2] = index.boxMin.z;
    boxMax[0] = index.boxMax.x;
    boxMax[1] = index.boxMax.y;
    boxMax[2] = index.boxMax.z;
}

// Indexed rather than branched on: axes come in no predictable order.
double Component(const Vector3d& v, int axis) {
    const double c[3] = {v.x, v.y, v.z};
    return c[axis];
}

// ---------------------------------------------------------------------------
// Stamps: each triangle or edge is tested once per query.

int32_t* StampSlice(Group& group, GeometryShape& shape) {
    IntList& pool = group.stampPool;
    if (shape.stampQuery != group.queryCounter) {
        const ShapeTriangleMesh& mesh = *shape.triangleMesh;
        const int triangles = int(mesh.indices.count / 3);
        const int b = triangles > int(mesh.edges.count) ? triangles : int(mesh.edges.count);
        if (pool.count + b >= pool.capacity) {
            const int grow = (b / kStampPoolStep + 1) * kStampPoolStep;
            const int old = pool.capacity;
            if (!pool.Grow(grow)) return nullptr;
            memset(pool.data + old, 0, sizeof(int32_t) * size_t(grow));
        }
        shape.stampBase = pool.count;
        shape.stampQuery = group.queryCounter;
        pool.count += b;
    }
    return pool.data + shape.stampBase;
}

// False when the element was already tested in this query.
bool TakeStamp(int32_t* slice, int element, int32_t counter, GeometryFilter& filter, bool count) {
    if (slice != nullptr) {
        if (slice[element] == counter) {
            if (count) ++filter.repeatsSkipped;
            return false;
        }
        slice[element] = counter;
    }
    if (count) ++filter.elementsTested;
    return true;
}

bool PieceDisabled(const GeometryShape& shape, int triangle) {
    const int32_t piece = shape.triangleMesh->PieceOf(triangle);
    return piece >= 0 && piece < shape.pieceMaskCount && shape.pieceMask[piece] == 0;
}

// A negative code that is neither a leaf nor empty names no cell, so no
// mask entry either.
bool CellDisabled(const GeometryShape& shape, int32_t cell) {
    return cell >= 0 && cell < shape.cellMaskCount && shape.cellMask[cell] == 0;
}

// ---------------------------------------------------------------------------
// Pending lists

// At the front when the list is empty or key is smaller than the first's;
// otherwise before the first following item whose key is not smaller.
void InsertNode(Node*& head, Node* node, float key) {
    if (node == nullptr) return;
    node->queryKey = key;
    if (head == nullptr || key < head->queryKey) {
        node->queryLink = head;
        head = node;
        return;
    }
    Node* p = head;
    while (p->queryLink != nullptr && p->queryLink->queryKey < key) p = p->queryLink;
    node->queryLink = p->queryLink;
    p->queryLink = node;
}

template <class Entry>
void InsertEntry(Entry*& head, Entry* entry) {
    if (head == nullptr || entry->key < head->key) {
        entry->next = head;
        head = entry;
        return;
    }
    Entry* p = head;
    while (p->next != nullptr && p->next->key < entry->key) p = p->next;
    entry->next = p->next;
    p->next = entry;
}

// Entries are taken in order. Once all are taken, the entries that earlier
// steps dropped are taken again, so a query over a busy scene keeps going
// as long as fewer than kQueryPoolSize entries are pending at once, instead
// of ending with a result that may not be the nearest.
template <class Entry>
struct Pool {
    Entry entries[kQueryPoolSize];
    int used = 0;
    Entry* dropped = nullptr;

    Entry* Take() {
        if (used < kQueryPoolSize) return &entries[used++];
        Entry* e = dropped;
        if (e != nullptr) dropped = e->next;
        return e;
    }
    void Drop(Entry* e) {
        e->next = dropped;
        dropped = e;
    }
};

// ---------------------------------------------------------------------------
// RayBoxTest taken apart, so that a cell's test can start from its parent's.
// Every value is computed by the same expression as in RayBoxTest, so the
// outcome and the entry distance are the same bit for bit.

// The direction of a ray and which of its components are negative (the
// near corner takes the box maximum there).
struct RayDirection {
    double d[3];
    bool negative[3];

    explicit RayDirection(const Vector3d& v) {
        d[0] = v.x;
        d[1] = v.y;
        d[2] = v.z;
        for (int i = 0; i < 3; ++i) negative[i] = d[i] < 0.0;
    }
    // The corner (0..2 near, 3..5 far) that a box's minimum or maximum on
    // the axis is.
    int CornerOf(int axis, bool maximum) const { return axis + 3 * int(maximum != negative[axis]); }
};

// The slab distances of an axis the direction does not move along: they
// never change the clipped interval, as RayBoxTest skips such an axis.
constexpr float kNoNearSlab = -1e30f;
constexpr float kNoFarSlab = std::numeric_limits<float>::infinity();

// Separation factor j is corner[kFactorA[j]] d[kAxisA[j]] - corner[kFactorB[j]]
// d[kAxisB[j]], rounded; factors 2p and 2p + 1 form pair p (yz, zx, xy), as
// in RayBoxTest. Corner k enters factor kFactorsOfCorner[k][0] as its first
// term and kFactorsOfCorner[k][1] as its second, which lie in two pairs.
constexpr int kFactorA[6] = {2, 5, 3, 0, 1, 4};
constexpr int kAxisA[6] = {1, 1, 2, 2, 0, 0};
constexpr int kFactorB[6] = {4, 1, 2, 5, 3, 0};
constexpr int kAxisB[6] = {2, 2, 0, 0, 1, 1};
constexpr int kFactorsOfCorner[6][2] = {{3, 5}, {4, 1}, {0, 2}, {2, 4}, {5, 0}, {1, 3}};

// RayBoxTest of a whole box in SSE2 lanes, for the tree's nodes and a
// shape's index box: every lane computes the scalar expression, so the
// outcome and the entry distance are the same bit for bit; what it saves
// is the branches on axes and the one-at-a-time arithmetic.
struct RayLanes {
    __m128d originXY, originZ;
    __m128d directionXY, directionZ;
    __m128d x, y, z;                // each direction component twice
    __m128d negativeXY, negativeZ;  // all ones where the direction is negative
    __m128 still;                   // x, y, z lanes all ones where it is 0

    RayLanes(const Vector3d& o, const Vector3d& d) {
        originXY = _mm_set_pd(o.y, o.x);
        originZ = _mm_set1_pd(o.z);
        directionXY = _mm_set_pd(d.y, d.x);
        directionZ = _mm_set1_pd(d.z);
        x = _mm_set1_pd(d.x);
        y = _mm_set1_pd(d.y);
        z = directionZ;
        const __m128d zero = _mm_setzero_pd();
        negativeXY = _mm_cmplt_pd(directionXY, zero);
        negativeZ = _mm_cmplt_pd(directionZ, zero);
        still = _mm_castsi128_ps(
            _mm_set_epi32(0, d.z == 0.0 ? -1 : 0, d.y == 0.0 ? -1 : 0, d.x == 0.0 ? -1 : 0));
    }
};

inline __m128d SelectLanes(__m128d mask, __m128d a, __m128d b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}
inline __m128 SelectLanes(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
// Doubles through floats and back: RoundToFloat per lane.
inline __m128d RoundLanes(__m128d v) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(v));
}

// With kKeeps, a box that passes also leaves its near and far corners, its
// separation factors and its slab distances in *kept, which the tests of
// its children start from.
template <bool kKeeps = false>
[[gnu::always_inline]] inline bool RayBoxLanes(const RayLanes& r, const Vector3f& boxMin,
                                               const Vector3f& boxMax, float tMax, float& tEntry,
                                               RaySlab* kept = nullptr) {
    // The box relative to the origin, rounded, as near and far corners.
    const __m128d loXY = RoundLanes(_mm_sub_pd(_mm_set_pd(boxMin.y, boxMin.x), r.originXY));
    const __m128d hiXY = RoundLanes(_mm_sub_pd(_mm_set_pd(boxMax.y, boxMax.x), r.originXY));
    const __m128d loZ = RoundLanes(_mm_sub_pd(_mm_set1_pd(boxMin.z), r.originZ));
    const __m128d hiZ = RoundLanes(_mm_sub_pd(_mm_set1_pd(boxMax.z), r.originZ));
    const __m128d nearXY = SelectLanes(r.negativeXY, hiXY, loXY);
    const __m128d farXY = SelectLanes(r.negativeXY, loXY, hiXY);
    const __m128d nearZ = SelectLanes(r.negativeZ, hiZ, loZ);
    const __m128d farZ = SelectLanes(r.negativeZ, loZ, hiZ);
    // The separation factors of the pairs yz, zx and xy, two per pair.
    const __m128d nzfz = _mm_unpacklo_pd(nearZ, farZ);
    const __m128d fxnx = _mm_unpacklo_pd(farXY, nearXY);
    const __m128d nyfy = _mm_unpackhi_pd(nearXY, farXY);
    const __m128d fyny = _mm_unpackhi_pd(farXY, nearXY);
    const __m128 yz = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(nzfz, r.y), _mm_mul_pd(fyny, r.z)));
    const __m128 zx = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(fxnx, r.z), _mm_mul_pd(nzfz, r.x)));
    const __m128 xy = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(nyfy, r.x), _mm_mul_pd(fxnx, r.y)));
    const __m128 yzzx = _mm_movelh_ps(yz, zx);
    const __m128 first = _mm_shuffle_ps(yzzx, xy, _MM_SHUFFLE(0, 0, 2, 0));
    const __m128 second = _mm_shuffle_ps(yzzx, xy, _MM_SHUFFLE(1, 1, 3, 1));
    if (_mm_movemask_ps(_mm_cmpgt_ps(_mm_mul_ps(first, second), _mm_setzero_ps())) != 0) {
        return false;
    }
    // Slab distances; an axis the direction does not move along is left
    // out, as RayBoxTest skips it.
    const __m128 nearSlab =
        SelectLanes(r.still, _mm_set1_ps(kNoNearSlab),
                    _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(nearXY, r.directionXY)),
                                  _mm_cvtpd_ps(_mm_div_pd(nearZ, r.directionZ))));
    const __m128 farSlab = SelectLanes(r.still, _mm_set1_ps(kNoFarSlab),
                                       _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(farXY, r.directionXY)),
                                                     _mm_cvtpd_ps(_mm_div_pd(farZ, r.directionZ))));
    // In axis order as RayBoxTest: max_ss(s, t) is s > t ? s : t.
    __m128 tNear = _mm_max_ss(nearSlab, _mm_set_ss(-1e30f));
    tNear = _mm_max_ss(_mm_shuffle_ps(nearSlab, nearSlab, 1), tNear);
    tNear = _mm_max_ss(_mm_shuffle_ps(nearSlab, nearSlab, 2), tNear);
    __m128 tFar = _mm_min_ss(farSlab, _mm_set_ss(tMax));
    tFar = _mm_min_ss(_mm_shuffle_ps(farSlab, farSlab, 1), tFar);
    tFar = _mm_min_ss(_mm_shuffle_ps(farSlab, farSlab, 2), tFar);
    const float n = _mm_cvtss_f32(tNear);
    if (tMax < n || _mm_cvtss_f32(tFar) < 0.0f) return false;
    tEntry = n;
    if constexpr (kKeeps) {
        alignas(16) float out[4];
        _mm_store_ps(out, _mm_movelh_ps(_mm_cvtpd_ps(nearXY), _mm_cvtpd_ps(nearZ)));
        memcpy(kept->corner, out, 3 * sizeof(float));
        _mm_store_ps(out, _mm_movelh_ps(_mm_cvtpd_ps(farXY), _mm_cvtpd_ps(farZ)));
        memcpy(kept->corner + 3, out, 3 * sizeof(float));
        _mm_storeu_ps(kept->factor, yzzx);
        _mm_store_ps(out, xy);
        memcpy(kept->factor + 4, out, 2 * sizeof(float));
        _mm_store_ps(out, nearSlab);
        memcpy(kept->slab, out, 3 * sizeof(float));
        _mm_store_ps(out, farSlab);
        memcpy(kept->slab + 3, out, 3 * sizeof(float));
    }
    return true;
}

// A child cell: its parent's box with one corner value replaced.
struct RayChild {
    uint8_t corner;
    uint8_t factorIndex[2];
    float value;
    float factor[2];
    float slab;
};

// What the test of a child that replaces one corner needs from the ray, so
// that the test itself reads no tables: the direction components of the
// corner's two separation factors and of its slab, where the parent's
// values sit, and the corner's place in the near and far corners.
struct CornerPlan {
    double valueA, termB;  // first factor: value * valueA - corner[termIndexB] * termB
    double termA, valueB;  // second factor: corner[termIndexA] * termA - value * valueB
    double along;          // the direction on the corner's axis
    uint8_t termIndexB, termIndexA;
    uint8_t factor0, factor1;  // where the two factors go
    uint8_t corner;
    bool moves;  // along != 0

    void Set(const double d[3], int k) {
        const int j0 = kFactorsOfCorner[k][0], j1 = kFactorsOfCorner[k][1];
        valueA = d[kAxisA[j0]];
        termB = d[kAxisB[j0]];
        termIndexB = uint8_t(kFactorB[j0]);
        termA = d[kAxisA[j1]];
        valueB = d[kAxisB[j1]];
        termIndexA = uint8_t(kFactorA[j1]);
        factor0 = uint8_t(j0);
        factor1 = uint8_t(j1);
        corner = uint8_t(k);
        const int axis = k < 3 ? k : k - 3;
        along = d[axis];
        moves = along != 0.0;
    }
};

// RayBoxTest of the parent's box with the plan's corner set to value. The
// pair that the corner does not enter is as in the parent, which passed.
[[gnu::always_inline]] inline bool RayChildTest(const CornerPlan& plan, const RaySlab& parent,
                                                float value, float tMax, RayChild& child,
                                                float& tEntry) {
    const float f0 =
        RoundToFloat(value * plan.valueA - parent.corner[plan.termIndexB] * plan.termB);
    if (SameStrictSide(f0, parent.factor[plan.factor0 ^ 1])) return false;
    const float f1 =
        RoundToFloat(parent.corner[plan.termIndexA] * plan.termA - value * plan.valueB);
    if (SameStrictSide(f1, parent.factor[plan.factor1 ^ 1])) return false;
    const int k = plan.corner;
    const float slab = plan.moves ? RoundToFloat(value / plan.along) : parent.slab[k];
    // ClipSlabs with the one slab replaced; s > t ? s : t keeps the order
    // of its comparisons, so NaN and ties come out alike.
    float slabs[6];
    memcpy(slabs, parent.slab, sizeof(slabs));
    slabs[k] = slab;
    float tNear = -1e30f;
    tNear = slabs[0] > tNear ? slabs[0] : tNear;
    tNear = slabs[1] > tNear ? slabs[1] : tNear;
    tNear = slabs[2] > tNear ? slabs[2] : tNear;
    float tFar = tMax;
    tFar = slabs[3] < tFar ? slabs[3] : tFar;
    tFar = slabs[4] < tFar ? slabs[4] : tFar;
    tFar = slabs[5] < tFar ? slabs[5] : tFar;
    if (tMax < tNear || tFar < 0.0f) return false;
    tEntry = tNear;
    child = {plan.corner, {plan.factor0, plan.factor1}, value, {f0, f1}, slab};
    return true;
}

inline void ApplyChild(RaySlab& box, const RayChild& child) {
    box.corner[child.corner] = child.value;
    box.factor[child.factorIndex[0]] = child.factor[0];
    box.factor[child.factorIndex[1]] = child.factor[1];
    box.slab[child.corner] = child.slab;
}

// ---------------------------------------------------------------------------
// The walk of a shape's box tree (shape_ray_tree.h): four child boxes per
// step in float lanes. The ray is rounded to floats, so the boxes are
// widened by a margin far above the rounding of positions within the reach
// of the ray's origin and the tree's extent: a box that holds a point where
// the exact ray meets a triangle is always entered, and its entry distance
// is never beyond that hit's.

struct TreeLanes {
    __m128 origin[3];
    __m128 inverse[3];
    __m128 nearShift[3], farShift[3];
    int nearRow[3], farRow[3];

    // False when the ray is too long, too short or too far for floats, and
    // the shape is walked as stored.
    bool Set(const Vector3d& o, const Vector3d& d, float extent) {
        const double oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z};
        if (!(extent < 1e18f)) return false;
        double reach = extent;
        bool moves = false;
        for (int a = 0; a < 3; ++a) {
            const double m = std::fabs(oc[a]), v = std::fabs(dc[a]);
            if (!(m < 1e18) || !(v < 1e18) || (v != 0.0 && v < 1e-18)) return false;
            reach = m > reach ? m : reach;
            moves = moves || v != 0.0;
        }
        if (!moves) return false;
        const float margin = float(4e-6 * reach) + 1e-30f;
        for (int a = 0; a < 3; ++a) {
            origin[a] = _mm_set1_ps(float(oc[a]));
            // An axis the ray does not move along: any slab that holds the
            // origin spans all distances, any other none.
            inverse[a] = _mm_set1_ps(dc[a] == 0.0 ? std::numeric_limits<float>::infinity()
                                                  : float(1.0 / dc[a]));
            const bool negative = dc[a] < 0.0;
            nearRow[a] = 2 * a + int(negative);
            farRow[a] = 2 * a + 1 - int(negative);
            nearShift[a] = _mm_set1_ps(negative ? margin : -margin);
            farShift[a] = _mm_set1_ps(negative ? -margin : margin);
        }
        return true;
    }

    // The lanes whose widened boxes the ray enters at or before limit, and
    // their entry distances (at least 0). A slab value that is not a number
    // (a bound at the origin on an axis the ray does not move along) leaves
    // the interval as it was.
    [[gnu::always_inline]] inline int Enter(const RayTreeNode& node, float limit,
                                            float entry[4]) const {
        __m128 tNear = _mm_setzero_ps(), tFar = _mm_set1_ps(limit);
        for (int a = 0; a < 3; ++a) {
            const __m128 nearBound =
                _mm_add_ps(_mm_loadu_ps(node.bounds[nearRow[a]]), nearShift[a]);
            const __m128 farBound = _mm_add_ps(_mm_loadu_ps(node.bounds[farRow[a]]), farShift[a]);
            tNear = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(nearBound, origin[a]), inverse[a]), tNear);
            tFar = _mm_min_ps(_mm_mul_ps(_mm_sub_ps(farBound, origin[a]), inverse[a]), tFar);
        }
        _mm_storeu_ps(entry, tNear);
        return _mm_movemask_ps(_mm_cmple_ps(tNear, tFar));
    }
};

// The any-order walk's test of the tree's nodes: a plain slab test in
// double lanes, the boxes widened by far more than its rounding within the
// reach of the origin and the root's box. The key is rounded down.
struct NodeLanes {
    __m128d originXY, originZ;
    __m128d inverseXY, inverseZ;
    __m128d negativeXY, negativeZ;
    __m128d margin;

    void Set(const Vector3d& o, const Vector3d& d, const Vector3f& rootMin,
             const Vector3f& rootMax) {
        double reach = 0.0;
        for (const double c :
             {o.x, o.y, o.z, double(rootMin.x), double(rootMin.y), double(rootMin.z),
              double(rootMax.x), double(rootMax.y), double(rootMax.z)}) {
            reach = std::fabs(c) > reach ? std::fabs(c) : reach;
        }
        margin = _mm_set1_pd(1e-9 * reach + 1e-300);
        originXY = _mm_set_pd(o.y, o.x);
        originZ = _mm_set1_pd(o.z);
        const double inf = std::numeric_limits<double>::infinity();
        inverseXY = _mm_set_pd(d.y == 0.0 ? inf : 1.0 / d.y, d.x == 0.0 ? inf : 1.0 / d.x);
        inverseZ = _mm_set1_pd(d.z == 0.0 ? inf : 1.0 / d.z);
        negativeXY = _mm_cmplt_pd(_mm_set_pd(d.y, d.x), _mm_setzero_pd());
        negativeZ = _mm_cmplt_pd(_mm_set1_pd(d.z), _mm_setzero_pd());
    }

    // A slab value that is not a number (a bound at the origin on an axis
    // the ray does not move along) leaves the interval as it was.
    [[gnu::always_inline]] inline bool Enter(const Vector3f& boxMin, const Vector3f& boxMax,
                                             double limit, float& key) const {
        const auto pair = [](const Vector3f& v) {
            return _mm_cvtps_pd(
                _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v))));
        };
        const __m128d loXY = _mm_sub_pd(pair(boxMin), margin);
        const __m128d hiXY = _mm_add_pd(pair(boxMax), margin);
        const __m128d loZ = _mm_sub_pd(_mm_set1_pd(boxMin.z), margin);
        const __m128d hiZ = _mm_add_pd(_mm_set1_pd(boxMax.z), margin);
        const __m128d nearXY =
            _mm_mul_pd(_mm_sub_pd(SelectLanes(negativeXY, hiXY, loXY), originXY), inverseXY);
        const __m128d farXY =
            _mm_mul_pd(_mm_sub_pd(SelectLanes(negativeXY, loXY, hiXY), originXY), inverseXY);
        const __m128d nearZ =
            _mm_mul_pd(_mm_sub_pd(SelectLanes(negativeZ, hiZ, loZ), originZ), inverseZ);
        const __m128d farZ =
            _mm_mul_pd(_mm_sub_pd(SelectLanes(negativeZ, loZ, hiZ), originZ), inverseZ);
        __m128d tNear = _mm_max_sd(nearXY, _mm_setzero_pd());
        tNear = _mm_max_sd(_mm_unpackhi_pd(nearXY, nearXY), tNear);
        tNear = _mm_max_sd(nearZ, tNear);
        __m128d tFar = _mm_min_sd(farXY, _mm_set_sd(limit + std::fabs(limit) * 1e-9));
        tFar = _mm_min_sd(_mm_unpackhi_pd(farXY, farXY), tFar);
        tFar = _mm_min_sd(farZ, tFar);
        const double n = _mm_cvtsd_f64(tNear);
        if (!(n <= _mm_cvtsd_f64(tFar))) return false;
        // n >= 0: a float rounded up above it steps one unit down.
        float k = float(n);
        if (double(k) > n) k = std::bit_cast<float>(std::bit_cast<uint32_t>(k) - 1u);
        key = k;
        return true;
    }
};

// A float limit not below the ray's limit.
inline float TreeLimit(double limit) {
    const float m = RoundToFloat(limit);
    return m + std::fabs(m) * 1e-5f + 1e-30f;
}

// ---------------------------------------------------------------------------
// The query kinds: what a box test, a shape's frames and a leaf mean for
// each.

// Which child of a ray or segment query keeps the current entry (the other
// one takes a new entry).
inline bool BoxLowReuses(bool lp, float lv, bool hp, float hv, float k) {
    return (lp && ((hp && hv > lv) || lv == k)) || (hp && hv != k);
}

// The child boxes of a cell of the point and segment queries.
inline void SplitBox(const CellBox& box, int axis, float split, CellBox& low, CellBox& high) {
    low = box;
    high = box;
    low.max[axis] = split;
    high.min[axis] = split;
}

inline void TraceCellBox(const CellBox& box, Vector3f& min, Vector3f& max) {
    min = {box.min[0], box.min[1], box.min[2]};
    max = {box.max[0], box.max[1], box.max[2]};
}

struct RayKind {
    RayFilter& filter;
    // The ray that the node tests' lanes were made from.
    Vector3d lanesOrigin = filter.origin;
    Vector3d lanesDirection = filter.direction;
    RayLanes lanes{lanesOrigin, lanesDirection};
    static constexpr bool kMaskBeforeVisit = false;
    static constexpr bool kWalksRayIndex = true;
    using Payload = RaySlab;
    using Child = RayChild;
    // Set when the filter takes hits in any order and the walk is not
    // counted: shapes with a box tree walk it instead of their index.
    bool anyOrder = false;
    // A hit was kept in this query; a later one met at the same distance
    // was not offered, and which of the two the stored walk would have kept
    // depends on its order: the query must run again in that order.
    bool keptHit = false;
    bool tied = false;
    // The any-order walk's test of nodes and world boxes, made at the
    // first box tested (the root's).
    NodeLanes nodeLanes;
    bool nodeLanesSet = false;
    void SetNodeLanes(const Vector3f& boxMin, const Vector3f& boxMax) {
        if (nodeLanesSet) return;
        nodeLanes.Set(filter.origin, filter.direction, boxMin, boxMax);
        nodeLanesSet = true;
    }

    bool Exceeds(float key) const { return key > filter.maxDistance; }
    float Limit() const { return RoundToFloat(filter.maxDistance); }
    void Begin() {
        filter.unitDirection = filter.direction;
        filter.unitDirection.Normalize();
    }
    // False once a filter callback has run since the lanes were checked.
    bool lanesChecked = true;
    void CallbackReturned() { lanesChecked = false; }

    bool NodeTest(const Node& node, float& key) {
        if (anyOrder) {
            SetNodeLanes(node.boxMin, node.boxMax);
            return nodeLanes.Enter(node.boxMin, node.boxMax, filter.maxDistance, key);
        }
        // A filter's callbacks may change the ray: the lanes follow it.
        if (!lanesChecked) {
            lanesChecked = true;
            if (memcmp(&lanesOrigin, &filter.origin, sizeof(Vector3d)) != 0 ||
                memcmp(&lanesDirection, &filter.direction, sizeof(Vector3d)) != 0) {
                lanesOrigin = filter.origin;
                lanesDirection = filter.direction;
                lanes = RayLanes(lanesOrigin, lanesDirection);
            }
        }
        return RayBoxLanes(lanes, node.boxMin, node.boxMax, Limit(), key);
    }
    bool ShapeTest(GeometryShape& s, RaySlab& box, float& key) {
        if (plan.shape == &s) plan.shape = nullptr;
        if (s.transform != nullptr) {
            ApplyRay(s.inverseIndexFrame, filter.origin, filter.direction, s.queryAIndex,
                     s.queryBIndex);
        } else {
            s.queryAIndex = filter.origin;
            s.queryBIndex = filter.direction;
        }
        const RayLanes lanes(s.queryAIndex, s.queryBIndex);
        const ShapeMeshIndex& index = *s.meshIndex;
        if (!RayBoxLanes<true>(lanes, index.boxMin, index.boxMax, Limit(), key, &box)) {
            return false;
        }
        SetShapeRay(s);
        SetShapeFrame(s);
        return true;
    }
    // The ray in the shape frame.
    void SetShapeRay(GeometryShape& s) const {
        if (s.transform != nullptr) {
            ApplyRay(s.inverseTransform, filter.origin, filter.direction, s.queryAShape,
                     s.queryBShape);
        } else {
            s.queryAShape = filter.origin;
            s.queryBShape = filter.direction;
        }
    }
    // The frame across the shape-frame ray that TestTriangle projects
    // corners into, made from the unit direction so that neither a very
    // short nor a very long direction under- or overflows it.
    void SetShapeFrame(GeometryShape& s) const {
        Vector3d unit = s.queryBShape;
        unit.Scale(1.0 / std::sqrt(unit.LengthSquared()));
        const double ax = std::fabs(unit.x), ay = std::fabs(unit.y), az = std::fabs(unit.z);
        const Vector3d least = ax <= ay && ax <= az ? Vector3d{1.0, 0.0, 0.0}
                               : ay <= az           ? Vector3d{0.0, 1.0, 0.0}
                                                    : Vector3d{0.0, 0.0, 1.0};
        s.queryFrameP.SetCross(unit, least);
        s.queryFrameQ.SetCross(unit, s.queryFrameP);
    }
    // The entry distance of the shape's world box, which holds it.
    bool WorldBoxTest(const GeometryShape& s, float& key) {
        SetNodeLanes(s.worldMin, s.worldMax);
        return nodeLanes.Enter(s.worldMin, s.worldMax, filter.maxDistance, key);
    }
    // Walks the shape's box tree nearest box first, offering each triangle
    // of the leaves it enters; stops early on a tie.
    void WalkTree(GeometryShape& s, const ShapeRayTree& tree, const TreeLanes& lanes) {
        bool framed = false;
        struct Pending {
            int32_t link;
            float entry;
        };
        Pending stack[kRayTreePending];
        int top = 0;
        stack[top++] = {0, 0.0f};
        float limit = TreeLimit(filter.maxDistance);
        while (top > 0) {
            const Pending p = stack[--top];
            if (p.entry > limit) continue;
            if (IsRayTreeLeaf(p.link)) {
                const RayTreeTriangle* triangles = tree.triangles + RayTreeLeafFirst(p.link);
                const int n = RayTreeLeafCount(p.link);
                if (!framed) {
                    SetShapeFrame(s);
                    framed = true;
                }
                for (int i = 0; i < n; ++i) {
                    const RayTreeTriangle& tri = triangles[i];
                    ++filter.elementsTested;
                    if (s.pieceMaskCount > 0 && PieceDisabled(s, tri.triangle)) continue;
                    TestTriangle(s, tri.triangle, tri.corner[0], tri.corner[1], tri.corner[2]);
                }
                if (tied) return;
                limit = TreeLimit(filter.maxDistance);
                continue;
            }
            ++filter.visits;
            const RayTreeNode& node = tree.nodes[p.link];
            float entry[4];
            int mask = lanes.Enter(node, limit, entry);
            // The entered children go on the stack farthest first.
            Pending hit[kRayTreeWidth];
            int n = 0;
            for (; mask != 0; mask &= mask - 1) {
                const int lane = __builtin_ctz(unsigned(mask));
                const Pending c = {node.child[lane], entry[lane]};
                int at = n++;
                for (; at > 0 && hit[at - 1].entry < c.entry; --at) hit[at] = hit[at - 1];
                hit[at] = c;
            }
            for (int i = 0; i < n; ++i) {
                if (IsRayTreeLeaf(hit[i].link)) {
                    __builtin_prefetch(tree.triangles + RayTreeLeafFirst(hit[i].link));
                } else {
                    __builtin_prefetch(&tree.nodes[hit[i].link]);
                }
                stack[top++] = hit[i];
            }
        }
    }
    // The corner plans of the shape whose cells were split last: a query
    // mostly splits the cells of one or two shapes, whose index-frame ray
    // stays as ShapeTest set it.
    struct ShapePlan {
        const GeometryShape* shape = nullptr;
        double origin[3];
        CornerPlan low[3], high[3];
    } plan;

    const ShapePlan& PlanOf(const GeometryShape& s) {
        if (plan.shape != &s) {
            plan.shape = &s;
            const double d[3] = {s.queryBIndex.x, s.queryBIndex.y, s.queryBIndex.z};
            plan.origin[0] = s.queryAIndex.x;
            plan.origin[1] = s.queryAIndex.y;
            plan.origin[2] = s.queryAIndex.z;
            // The low child's maximum and the high child's minimum: the
            // near corner on the axis is the maximum when the direction is
            // negative.
            for (int axis = 0; axis < 3; ++axis) {
                plan.low[axis].Set(d, d[axis] < 0.0 ? axis : axis + 3);
                plan.high[axis].Set(d, d[axis] < 0.0 ? axis + 3 : axis);
            }
        }
        return plan;
    }

    // Both children of the cell: the split value is made relative to the
    // origin and replaces the box's maximum (low child) or minimum (high
    // child) on the split axis.
    void ChildTests(const GeometryShape& s, const RaySlab& box, float, const MeshIndexCell& c,
                    bool& lp, RayChild& low, float& lv, bool& hp, RayChild& high, float& hv) {
        const ShapePlan& p = PlanOf(s);
        const int axis = c.axis;
        const float split = RoundToFloat(c.split - p.origin[axis]);
        const float limit = Limit();
        lp = c.low != -1 && RayChildTest(p.low[axis], box, split, limit, low, lv);
        hp = c.high != -1 && RayChildTest(p.high[axis], box, split, limit, high, hv);
    }
    static void Apply(RaySlab& box, const RayChild& child) { ApplyChild(box, child); }
    static bool LowReuses(bool lp, float lv, bool hp, float hv, float k) {
        return BoxLowReuses(lp, lv, hp, hv, k);
    }
    // The box in index-frame coordinates, for the trace.
    static void TraceBox(const GeometryShape& s, const RaySlab& box, Vector3f& min, Vector3f& max) {
        const RayDirection dir(s.queryBIndex);
        const Vector3d& o = s.queryAIndex;
        const double origin[3] = {o.x, o.y, o.z};
        float lo[3], hi[3];
        for (int i = 0; i < 3; ++i) {
            lo[i] = RoundToFloat(box.corner[dir.CornerOf(i, false)] + origin[i]);
            hi[i] = RoundToFloat(box.corner[dir.CornerOf(i, true)] + origin[i]);
        }
        min = {lo[0], lo[1], lo[2]};
        max = {hi[0], hi[1], hi[2]};
    }
    // The stored leaf: corners through the references and vertex numbers.
    void Leaf(Group& group, GeometryShape& s, const MeshIndexLeaf& leaf) {
        const ShapeTriangleMesh& mesh = *s.triangleMesh;
        const int32_t* leafRefs = s.meshIndex->references.Items() + leaf.firstReference;
        int32_t* stamps = StampSlice(group, s);
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const int t = leafRefs[r];
            if (!TakeStamp(stamps, t, group.queryCounter, filter, true)) continue;
            if (PieceDisabled(s, t)) continue;
            TestTriangle(s, t, mesh.Corner(t, 0), mesh.Corner(t, 1), mesh.Corner(t, 2));
        }
    }
    // The copy's leaf: the same triangles in the same order, corners at hand.
    void CopiedLeaf(Group& group, GeometryShape& s, const RayLeaf& leaf) {
        int32_t* stamps = StampSlice(group, s);
        const RayTriangle* triangles = leaf.Triangles();
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const RayTriangle& tri = triangles[r];
            const int t = tri.triangle;
            if (!TakeStamp(stamps, t, group.queryCounter, filter, true)) continue;
            // Without a piece mask no triangle is disabled: the mesh's piece
            // list stays untouched.
            if (s.pieceMaskCount > 0 && PieceDisabled(s, t)) continue;
            TestTriangle(s, t, leaf.Corner(r, 0), leaf.Corner(r, 1), leaf.Corner(r, 2));
        }
    }
    // Offers the triangle's hit when the ray meets it within the limit.
    [[gnu::always_inline]] inline void TestTriangle(GeometryShape& s, int t, const Vector3f& v0,
                                                    const Vector3f& v1, const Vector3f& v2) {
        const Vector3d& o = s.queryAShape;
        const Vector3d& d = s.queryBShape;
        // The signed volume of d with an edge a -> b is, up to a positive
        // factor, the 2D cross product of a and b seen along d, in the
        // shape's frame (p, q) across the ray (ShapeTest). Each corner is
        // projected on its own and an edge's value only depends on its two
        // corners, so the triangles on either side of an edge or around a
        // corner judge it alike and no ray slips between them.
        const Vector3d& p = s.queryFrameP;
        const Vector3d& q = s.queryFrameQ;
        const Vector3d w0 = {v0.x - o.x, v0.y - o.y, v0.z - o.z};
        const Vector3d w1 = {v1.x - o.x, v1.y - o.y, v1.z - o.z};
        const Vector3d w2 = {v2.x - o.x, v2.y - o.y, v2.z - o.z};
        const double u0 = w0.Dot(p), u1 = w1.Dot(p), u2 = w2.Dot(p);
        const double h0 = w0.Dot(q), h1 = w1.Dot(q), h2 = w2.Dot(q);
        const double s0 = u0 * h1 - h0 * u1;
        const double s1 = u1 * h2 - h1 * u2;
        const double s2 = u2 * h0 - h2 * u0;
        if (!((s0 >= 0.0 && s1 >= 0.0 && s2 >= 0.0) || (s0 <= 0.0 && s1 <= 0.0 && s2 <= 0.0))) {
            return;
        }
        const Vector3f e0 = {v1.x - v0.x, v1.y - v0.y, v1.z - v0.z};
        const Vector3f e1 = {v2.x - v1.x, v2.y - v1.y, v2.z - v1.z};
        Vector3f nf;
        nf.Cross(e0, e1);
        Vector3d n;
        const float size = std::fabs(nf.x) + std::fabs(nf.y) + std::fabs(nf.z);
        if (size >= std::numeric_limits<float>::min() &&
            size <= std::numeric_limits<float>::max()) {
            n.SetFromFloat(nf);
        } else {
            // Edges longer than about 1e19 overflow the float product,
            // and edges shorter than about 1e-19 underflow it.
            const Vector3d a = {double(v1.x) - v0.x, double(v1.y) - v0.y, double(v1.z) - v0.z};
            const Vector3d b = {double(v2.x) - v1.x, double(v2.y) - v1.y, double(v2.z) - v1.z};
            n.SetCross(a, b);
        }
        const double t0 = n.Dot(w0) / n.Dot(d);
        if (!(t0 >= 0.0 && t0 < filter.maxDistance)) {
            if (anyOrder && keptHit && t0 == filter.maxDistance) tied = true;
            return;
        }
        if (filter.OnHit(s, t, t0, ToWorldDirection(s, n))) keptHit = true;
        CallbackReturned();
    }
    bool Result() const { return filter.hitSide != 0; }
};

// Shared by the distance query and the element query.
struct PointKind {
    DistanceFilter& filter;
    void CallbackReturned() {}
    static constexpr bool kMaskBeforeVisit = true;
    static constexpr bool kWalksRayIndex = false;
    using Payload = CellBox;
    using Child = CellBox;

    bool Exceeds(float key) const { return key > filter.bestSquared; }
    float Limit() const { return RoundToFloat(filter.bestSquared); }
    void Begin() {}
    bool NodeTest(const Node& node, float& key) const {
        const float lo[3] = {node.boxMin.x, node.boxMin.y, node.boxMin.z};
        const float hi[3] = {node.boxMax.x, node.boxMax.y, node.boxMax.z};
        const double p[3] = {filter.point.x, filter.point.y, filter.point.z};
        return PointBoxDistance(lo, hi, p, Limit(), key);
    }
    bool ShapeTest(GeometryShape& s, CellBox& box, float& key) const {
        if (s.transform != nullptr) {
            ApplyPoint(s.inverseIndexFrame, filter.point, s.queryAIndex);
        } else {
            s.queryAIndex = filter.point;
        }
        IndexBox(*s.meshIndex, box.min, box.max);
        const double p[3] = {s.queryAIndex.x, s.queryAIndex.y, s.queryAIndex.z};
        if (!PointBoxDistance(box.min, box.max, p, Limit(), key)) return false;
        if (s.transform != nullptr) {
            ApplyPoint(s.inverseTransform, filter.point, s.queryAShape);
        } else {
            s.queryAShape = filter.point;
        }
        return true;
    }
    // SplitDistances gives both children's squared distances; a child goes
    // on while it is below the best.
    void ChildTests(const GeometryShape& s, const CellBox& box, float k, const MeshIndexCell& c,
                    bool& lp, CellBox& low, float& lv, bool& hp, CellBox& high, float& hv) const {
        const int axis = c.axis;
        SplitBox(box, axis, c.split, low, high);
        SplitDistances(box.min[axis], box.max[axis], Component(s.queryAIndex, axis), c.split, k, lv,
                       hv);
        lp = c.low != -1 && lv < filter.bestSquared;
        hp = c.high != -1 && hv < filter.bestSquared;
    }
    static void Apply(CellBox& box, const CellBox& child) { box = child; }
    static bool LowReuses(bool, float lv, bool, float hv, float) { return hv > lv; }
    static void TraceBox(const GeometryShape&, const CellBox& box, Vector3f& min, Vector3f& max) {
        TraceCellBox(box, min, max);
    }
    bool Result() const { return filter.bestShape != nullptr; }
};

struct DistanceKind : PointKind {
    void Leaf(Group& group, GeometryShape& s, const MeshIndexLeaf& leaf) {
        const int32_t* refs = s.meshIndex->references.Items();
        int32_t* stamps = StampSlice(group, s);
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const int t = refs[leaf.firstReference + r];
            if (PieceDisabled(s, t)) continue;
            if (!TakeStamp(stamps, t, group.queryCounter, filter, true)) continue;
            Vector3d delta, normal;
            ClosestPointOnMeshTriangle(*s.triangleMesh, t, s.queryAShape, delta, normal);
            if (delta.LengthSquared() > filter.bestSquared) continue;
            filter.OnCandidate(s, t, ToWorldDirection(s, delta), ToWorldDirection(s, normal));
        }
    }
};

struct ElementKind : PointKind {
    void Leaf(Group& group, GeometryShape& s, const MeshIndexLeaf& leaf) {
        const int32_t* refs = s.meshIndex->references.Items();
        int32_t* stamps = StampSlice(group, s);
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const int t = refs[leaf.firstReference + r];
            if (!TakeStamp(stamps, t, group.queryCounter, filter, false)) continue;
            filter.OnInside(s, t);
        }
    }
};

// One axis pair (i, j) of SegmentBoxDistance: when the line misses the box
// in the pair's projection, the pair's squared distance lowers best. The
// two separation factors are (up to sign) the cross products of the
// corners farthest to either side of the line; the other two corners lie
// between them, also as rounded, so the nearer of the two is the nearest
// corner and one division gives the pair's value. A reversed or NaN range
// on either axis breaks that order and takes all four corners.
template <int i, int j>
[[gnu::always_inline]] inline void SegmentPairDistance(const float n[3], const float f[3],
                                                       const double d[3], float& best,
                                                       bool& separated) {
    const double c0 = n[j] * d[i] - f[i] * d[j];
    const double c1 = f[j] * d[i] - n[i] * d[j];
    if (!SameStrictSide(RoundToFloat(c0), RoundToFloat(c1))) return;
    separated = true;
    const double denominator = d[i] * d[i] + d[j] * d[j];
    const bool ordered =
        (d[i] < 0.0 ? f[i] <= n[i] : n[i] <= f[i]) && (d[j] < 0.0 ? f[j] <= n[j] : n[j] <= f[j]);
    if (ordered) {
        const float d2 = RoundToFloat(std::min(c0 * c0, c1 * c1) / denominator);
        if (d2 < best) best = d2;
        return;
    }
    const float ci[2] = {n[i], f[i]}, cj[2] = {n[j], f[j]};
    for (const float x : ci) {
        for (const float y : cj) {
            const double cross = x * d[j] - y * d[i];
            const float d2 = RoundToFloat(cross * cross / denominator);
            if (d2 < best) best = d2;
        }
    }
}

// SegmentBoxDistance, inlined into the edge query.
[[gnu::always_inline]] inline bool SegmentBoxTest(const float boxMin[3], const float boxMax[3],
                                                  const Vector3d& a, const Vector3d& b, float limit,
                                                  float& distance) {
    const double d[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
    const double origin[3] = {a.x, a.y, a.z};
    float n[3], f[3];
    for (int i = 0; i < 3; ++i) {
        const float lo = RoundToFloat(boxMin[i] - origin[i]);
        const float hi = RoundToFloat(boxMax[i] - origin[i]);
        n[i] = d[i] < 0.0 ? hi : lo;
        f[i] = d[i] < 0.0 ? lo : hi;
    }
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (f[0] * d[0] + f[1] * d[1] + f[2] * d[2] < 0.0) return false;
    if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > dd) return false;

    float best = kNoSeparation;
    bool separated = false;
    SegmentPairDistance<1, 2>(n, f, d, best, separated);
    SegmentPairDistance<2, 0>(n, f, d, best, separated);
    SegmentPairDistance<0, 1>(n, f, d, best, separated);
    distance = separated ? best : 0.0f;
    return distance <= limit;
}

struct EdgeKind {
    EdgeDistanceFilter& filter;
    // Set when the answer may depend on the order of the walk (only asked
    // for by walks over a given set of shapes).
    bool* unsure = nullptr;
    void CallbackReturned() {}
    static constexpr bool kMaskBeforeVisit = true;
    static constexpr bool kWalksRayIndex = false;
    using Payload = CellBox;
    using Child = CellBox;

    bool Exceeds(float key) const { return key > filter.bestSquared; }
    float Limit() const { return RoundToFloat(filter.bestSquared); }
    void Begin() {}
    bool NodeTest(const Node& node, float& key) const {
        const float lo[3] = {node.boxMin.x, node.boxMin.y, node.boxMin.z};
        const float hi[3] = {node.boxMax.x, node.boxMax.y, node.boxMax.z};
        return SegmentBoxTest(lo, hi, filter.segmentA, filter.segmentB, Limit(), key);
    }
    bool ShapeTest(GeometryShape& s, CellBox& box, float& key) const {
        if (s.transform != nullptr) {
            ApplyPoint(s.inverseIndexFrame, filter.segmentA, s.queryAIndex);
            ApplyPoint(s.inverseIndexFrame, filter.segmentB, s.queryBIndex);
        } else {
            s.queryAIndex = filter.segmentA;
            s.queryBIndex = filter.segmentB;
        }
        IndexBox(*s.meshIndex, box.min, box.max);
        // Leaves take the edges into world space: the segment is not needed
        // in the shape frame.
        return SegmentBoxTest(box.min, box.max, s.queryAIndex, s.queryBIndex, Limit(), key);
    }
    void ChildTests(const GeometryShape& s, const CellBox& box, float, const MeshIndexCell& c,
                    bool& lp, CellBox& low, float& lv, bool& hp, CellBox& high, float& hv) const {
        SplitBox(box, c.axis, c.split, low, high);
        const float limit = Limit();
        lp = c.low != -1 &&
             SegmentBoxTest(low.min, low.max, s.queryAIndex, s.queryBIndex, limit, lv);
        hp = c.high != -1 &&
             SegmentBoxTest(high.min, high.max, s.queryAIndex, s.queryBIndex, limit, hv);
    }
    static void Apply(CellBox& box, const CellBox& child) { box = child; }
    static bool LowReuses(bool lp, float lv, bool hp, float hv, float k) {
        return BoxLowReuses(lp, lv, hp, hv, k);
    }
    static void TraceBox(const GeometryShape&, const CellBox& box, Vector3f& min, Vector3f& max) {
        TraceCellBox(box, min, max);
    }
    // The edges of a leaf share their ends: each end is taken into world
    // space once per leaf (the same arithmetic, so the same values).
    struct WorldVertices {
        static constexpr int kSlots = 16;
        int32_t vertex[kSlots];
        Vector3d world[kSlots];

        WorldVertices() {
            for (int32_t& v : vertex) v = -1;
        }
        const Vector3d& Get(const GeometryShape& s, const ShapeTriangleMesh& mesh, int32_t v) {
            const int slot = v & (kSlots - 1);
            if (vertex[slot] != v) {
                vertex[slot] = v;
                world[slot].SetFromFloat(mesh.vertices[uint32_t(v)]);
                if (s.transform != nullptr) ApplyPoint(*s.transform, world[slot], world[slot]);
            }
            return world[slot];
        }
    };
    void Leaf(Group& group, GeometryShape& s, const MeshIndexLeaf& leaf) {
        const ShapeTriangleMesh& mesh = *s.triangleMesh;
        const int32_t* refs = s.meshIndex->references.Items();
        int32_t* stamps = StampSlice(group, s);
        const Vector3d& a = filter.segmentA;
        const Vector3d& b = filter.segmentB;
        Vector3d u;
        b.Subtract(a, u);
        WorldVertices ends;
        const int first = leaf.firstReference + leaf.triangleCount;
        for (int r = 0; r < leaf.edgeCount; ++r) {
            const int e = refs[first + r];
            if (uint32_t(e) >= mesh.edges.count) continue;
            if (!TakeStamp(stamps, e, group.queryCounter, filter, true)) continue;
            const MeshEdge& edge = mesh.edges[uint32_t(e)];
            if (PieceDisabled(s, edge.firstTriangle)) continue;
            const Vector3d start = ends.Get(s, mesh, edge.start);
            const Vector3d end = ends.Get(s, mesh, edge.end);
            Vector3d v, n, pu, pv, rel;
            end.Subtract(start, v);
            n.SetCross(u, v);
            pu.SetCross(u, n);
            start.Subtract(a, rel);
            const double d0 = rel.Dot(pu);
            end.Subtract(a, rel);
            const double d1 = rel.Dot(pu);
            if (!(d0 * d1 < 0.0)) continue;
            pv.SetCross(v, n);
            a.Subtract(start, rel);
            const double dA = rel.Dot(pv);
            b.Subtract(start, rel);
            const double dB = rel.Dot(pv);
            if (!(dA * dB < 0.0)) continue;
            const double alongEdge = d0 / (d0 - d1);
            const double alongSegment = dA / (dA - dB);
            Vector3d point = {RoundToFloat((1.0 - alongSegment) * a.x + alongSegment * b.x),
                              RoundToFloat((1.0 - alongSegment) * a.y + alongSegment * b.y),
                              RoundToFloat((1.0 - alongSegment) * a.z + alongSegment * b.z)};
            const Vector3d onEdge = {(1.0 - alongEdge) * start.x + alongEdge * end.x,
                                     (1.0 - alongEdge) * start.y + alongEdge * end.y,
                                     (1.0 - alongEdge) * start.z + alongEdge * end.z};
            Vector3d delta;
            onEdge.Subtract(point, delta);
            if (unsure != nullptr && filter.bestShape != nullptr) {
                // An equal (or NaN) distance is taken by whichever comes
                // last, so the order of the walk decides it.
                const double d2 = delta.LengthSquared();
                if (!(d2 < filter.bestSquared) && !(d2 > filter.bestSquared)) *unsure = true;
            }
            const Vector3d third = {0.0, 0.0, 0.0};
            filter.OnCandidate(s, edge.firstTriangle, e, point, delta, third);
        }
    }
    bool Result() const { return filter.bestShape != nullptr; }
};

// ---------------------------------------------------------------------------
// The traversal

template <class Kind>
struct Traversal {
    using Entry = QueryEntry<typename Kind::Payload>;
    using Child = typename Kind::Child;

    Group& group;
    Kind& kind;
    GeometryFilter& filter;
    Pool<Entry> pool;
    Entry* elements = nullptr;

    Traversal(Group& g, Kind& k) : group(g), kind(k), filter(k.filter) {}

    void Trace(const Entry& e, int32_t cell) {
        QueryTraceRecord record = {e.shape, cell, {}, {}};
        Kind::TraceBox(*e.shape, e.box, record.boxMin, record.boxMax);
        filter.traceList->AppendN(&record, 1);
    }

    // The copy that the shape's entries walk, null for the stored index.
    static const ShapeRayIndex* CopyOf(const GeometryShape& s) {
        return CurrentRayIndex(s.rayIndex, s.meshIndex);
    }

    // Starts loading what the visit of a queued slot of the shape's copy
    // reads past the slot itself (its children's slots, or its leaf), so
    // the miss overlaps the work on the entries before it.
    static void Prefetch(const GeometryShape& s, int32_t slot) {
        if constexpr (Kind::kWalksRayIndex) {
            const ShapeRayIndex* rays = CopyOf(s);
            if (rays == nullptr) return;
            const RayCell& cell = rays->cells[slot];
            if (cell.IsLeaf()) {
                const char* leaf = reinterpret_cast<const char*>(&rays->LeafAt(cell.link));
                __builtin_prefetch(leaf);
                __builtin_prefetch(leaf + 64);
                __builtin_prefetch(leaf + 128);
            } else {
                __builtin_prefetch(&rays->cells[cell.FirstChild()]);
            }
        }
    }

    void CountVisit(const Entry& e, int32_t cell) {
        ++filter.visits;
        if (filter.traceList != nullptr) Trace(e, cell);
    }

    // False when the pool is used up: the query ends.
    bool PushShape(GeometryShape& s) {
        if ((s.flags & (kShapeZoneMark | kShapeExcluded)) != 0) return true;
        const bool accepted = filter.AcceptShape(s);
        kind.CallbackReturned();
        if (!accepted) return true;
        if (s.meshIndex == nullptr || s.triangleMesh == nullptr || s.meshIndex->IsEmpty()) {
            return true;
        }
        float key;
        if constexpr (Kind::kWalksRayIndex) {
            // Cell masks hide the cells of the stored index, which the box
            // tree does not have. The shape is keyed by its world box, which
            // holds it; the ray in its frame waits until its entry comes
            // first, as most shapes queued are never reached.
            const ShapeRayIndex* rays = CopyOf(s);
            if (kind.anyOrder && rays != nullptr && rays->tree != nullptr && s.cellMaskCount == 0) {
                if (!kind.WorldBoxTest(s, key)) return true;
                Entry* e = pool.Take();
                if (e == nullptr) return false;
                e->key = key;
                e->shape = &s;
                e->cell = 0;
                e->treeWalk = true;
                InsertEntry(elements, e);
                return true;
            }
        }
        typename Kind::Payload box;
        if (!kind.ShapeTest(s, box, key)) return true;
        Entry* e = pool.Take();
        if (e == nullptr) return false;
        Prefetch(s, 0);
        e->key = key;
        e->shape = &s;
        e->cell = 0;
        e->treeWalk = false;
        e->box = box;
        InsertEntry(elements, e);
        return true;
    }

    // Removes the first pending entry.
    void DropFirst() {
        Entry* e = elements;
        elements = e->next;
        pool.Drop(e);
    }

    // The first pending entry moves back past the entries with a smaller
    // key, after taking a child cell.
    void Resort(Entry* e) {
        if (e->next == nullptr || !(e->next->key < e->key)) return;
        elements = e->next;
        Entry* p = elements;
        while (p->next != nullptr && p->next->key < e->key) p = p->next;
        e->next = p->next;
        p->next = e;
    }

    // Queues a child as a new entry behind e, made from e's box.
    bool AddChild(Entry* e, int32_t cell, float key, const Child& c) {
        Entry* child = pool.Take();
        if (child == nullptr) return false;
        Prefetch(*e->shape, cell);
        child->shape = e->shape;
        child->cell = cell;
        child->treeWalk = false;
        child->key = key;
        child->box = e->box;
        Kind::Apply(child->box, c);
        Entry* p = e;
        while (p->next != nullptr && p->next->key < key) p = p->next;
        child->next = p->next;
        p->next = child;
        return true;
    }

    void Reuse(Entry* e, int32_t cell, float key, const Child& c) {
        Prefetch(*e->shape, cell);
        e->cell = cell;
        e->key = key;
        Kind::Apply(e->box, c);
        Resort(e);
    }

    // Queues the children of a cell that pass (one as a new entry, the
    // other in e's place; e goes when that one does not pass). False when
    // the pool is used up.
    bool Split(Entry* e, const MeshIndexCell& cell) {
        Child low{}, high{};
        bool lp, hp;
        float lv = 0.0f, hv = 0.0f;
        kind.ChildTests(*e->shape, e->box, e->key, cell, lp, low, lv, hp, high, hv);
        if (Kind::LowReuses(lp, lv, hp, hv, e->key)) {
            if (hp && !AddChild(e, cell.high, hv, high)) return false;
            if (lp) {
                Reuse(e, cell.low, lv, low);
            } else {
                DropFirst();
            }
        } else {
            if (lp && !AddChild(e, cell.low, lv, low)) return false;
            if (hp) {
                Reuse(e, cell.high, hv, high);
            } else {
                DropFirst();
            }
        }
        return true;
    }

    // An entry of a shape's copy: its cell is a slot.
    bool TakeCopiedElement(Entry* e, const ShapeRayIndex& rays) {
        GeometryShape& s = *e->shape;
        const RayCell& cell = rays.cells[e->cell];
        if (cell.IsLeaf()) {
            const RayLeaf& leaf = rays.LeafAt(cell.link);
            CountVisit(*e, leaf.number);
            DropFirst();
            if constexpr (Kind::kWalksRayIndex) {
                if (leaf.triangleCount >= 0) kind.CopiedLeaf(group, s, leaf);
            }
            return true;
        }
        CountVisit(*e, -1);
        if (s.cellMaskCount > 0 && CellDisabled(s, rays.cellNumbers[e->cell])) {
            DropFirst();
            return true;
        }
        // A cell number the stored index lacks has a slot without
        // children: the entry goes, as the stored walk drops it.
        const MeshIndexCell view = {cell.HasLow() ? cell.LowChild() : -1,
                                    cell.HasHigh() ? cell.HighChild() : -1, cell.Axis(),
                                    cell.split};
        return Split(e, view);
    }

    // An entry that walks a shape's box tree, or turns into an entry of
    // the stored walk when the ray does not suit the tree. False on a tie.
    bool TakeTreeWalk(Entry* e) {
        if constexpr (Kind::kWalksRayIndex) {
            GeometryShape& s = *e->shape;
            const ShapeRayTree& tree = *CopyOf(s)->tree;
            TreeLanes lanes;
            kind.SetShapeRay(s);
            if (!lanes.Set(s.queryAShape, s.queryBShape, tree.extent)) {
                float key;
                if (!kind.ShapeTest(s, e->box, key)) {
                    DropFirst();
                    return true;
                }
                e->treeWalk = false;
                e->cell = 0;
                e->key = key;
                Resort(e);
                return true;
            }
            ++filter.visits;
            DropFirst();
            kind.WalkTree(s, tree, lanes);
            return !kind.tied;
        }
        return true;
    }

    // False when the query must end.
    bool TakeElement() {
        Entry* e = elements;
        GeometryShape& s = *e->shape;
        if constexpr (Kind::kWalksRayIndex) {
            if (e->treeWalk) return TakeTreeWalk(e);
            if (const ShapeRayIndex* rays = CopyOf(s)) return TakeCopiedElement(e, *rays);
        }
        const ShapeMeshIndex& index = *s.meshIndex;
        if (IsIndexLeaf(e->cell)) {
            const int32_t leaf = IndexLeafNumber(e->cell);
            CountVisit(*e, leaf);
            DropFirst();
            if (uint32_t(leaf) < index.leaves.count)
                kind.Leaf(group, s, index.leaves[uint32_t(leaf)]);
            return true;
        }
        if constexpr (Kind::kMaskBeforeVisit) {
            if (CellDisabled(s, e->cell)) {
                DropFirst();
                return true;
            }
            CountVisit(*e, -1);
        } else {
            CountVisit(*e, -1);
            if (CellDisabled(s, e->cell)) {
                DropFirst();
                return true;
            }
        }
        // A cell whose axis is none of 0, 1 and 2 has no children to test:
        // it goes like a cell the index lacks.
        if (uint32_t(e->cell) >= index.cells.count ||
            uint32_t(index.cells[uint32_t(e->cell)].axis) > 2u) {
            DropFirst();
            return true;
        }
        return Split(e, index.cells[uint32_t(e->cell)]);
    }

    bool Run() {
        GeometryTree::Refresh(group);
        if (group.root == nullptr) return false;
        ++group.queryCounter;
        group.stampPool.count = 0;
        kind.Begin();
        group.querying = true;
        Node* nodes = group.root;
        nodes->queryLink = nullptr;
        nodes->queryKey = 0.0f;
        for (;;) {
            if (nodes == nullptr && elements == nullptr) break;
            if (elements != nullptr && (nodes == nullptr || elements->key <= nodes->queryKey)) {
                if (kind.Exceeds(elements->key)) break;
                if (!TakeElement()) break;
                continue;
            }
            Node* node = nodes;
            nodes = node->queryLink;
            ++filter.visits;
            float key;
            if (!kind.NodeTest(*node, key)) continue;
            bool full = false;
            // A filter may remove shapes of this node: the one it is asked
            // about (whose link it clears, so the next one is taken first)
            // or later ones (which the link of a shape still here skips).
            for (GeometryShape* s = node->shapes; s != nullptr;) {
                GeometryShape* next = s->nextInNode;
                if (!PushShape(*s)) {
                    full = true;
                    break;
                }
                if (s->node == node) next = s->nextInNode;
                s = next;
            }
            if (full) break;
            InsertNode(nodes, node->low, key);
            InsertNode(nodes, node->high, key);
        }
        group.querying = false;
        return kind.Result();
    }
    // Run over the given shapes in place of those the tree's nodes offer:
    // each is pushed (and so tested) up front, then the elements go best
    // first as in Run. False in settled when the pool ran out.
    bool RunAmong(GeometryShape* const* shapes, int32_t count, bool& settled) {
        GeometryTree::Refresh(group);
        if (group.root == nullptr) return false;
        ++group.queryCounter;
        group.stampPool.count = 0;
        kind.Begin();
        group.querying = true;
        for (int32_t i = 0; i < count && settled; ++i) settled = PushShape(*shapes[i]);
        while (settled && elements != nullptr && !kind.Exceeds(elements->key)) {
            settled = TakeElement();
        }
        group.querying = false;
        return kind.Result();
    }
};

template <class Kind>
bool RunQuery(Group& group, Kind kind) {
    Traversal<Kind> traversal(group, kind);
    return traversal.Run();
}

}  // namespace

bool SegmentBoxDistance(const float boxMin[3], const float boxMax[3], const Vector3d& a,
                        const Vector3d& b, float limit, float& distance) {
    return SegmentBoxTest(boxMin, boxMax, a, b, limit, distance);
}

bool GeometryTree::RayQuery(Group& group, RayFilter& filter) {
    if (filter.traceList != nullptr || filter.countWalk || !filter.HitsInAnyOrder()) {
        return RunQuery(group, RayKind{filter});
    }
    // What the filter's rules change, to start again in the stored order
    // after a tie.
    const double maxDistance = filter.maxDistance;
    const int32_t hitSide = filter.hitSide;
    const Vector3d hitNormal = filter.hitNormal;
    GeometryShape* const bestShape = filter.bestShape;
    const int32_t bestElement = filter.bestElement;
    const int32_t visits = filter.visits, tested = filter.elementsTested;
    const int32_t repeats = filter.repeatsSkipped;
    bool found;
    {
        RayKind kind{filter};
        kind.anyOrder = true;
        Traversal<RayKind> traversal(group, kind);
        found = traversal.Run();
        if (!kind.tied) return found;
    }
    filter.maxDistance = maxDistance;
    filter.hitSide = hitSide;
    filter.hitNormal = hitNormal;
    filter.bestShape = bestShape;
    filter.bestElement = bestElement;
    filter.visits = visits;
    filter.elementsTested = tested;
    filter.repeatsSkipped = repeats;
    return RunQuery(group, RayKind{filter});
}

bool GeometryTree::DistanceQuery(Group& group, DistanceFilter& filter) {
    return RunQuery(group, DistanceKind{{filter}});
}

bool GeometryTree::EdgeDistanceQuery(Group& group, EdgeDistanceFilter& filter) {
    return RunQuery(group, EdgeKind{filter});
}

bool GeometryTree::EdgeDistanceQueryAmong(Group& group, EdgeDistanceFilter& filter,
                                          GeometryShape* const* shapes, int32_t count,
                                          bool& settled) {
    bool unsure = false;
    EdgeKind kind{filter, &unsure};
    Traversal<EdgeKind> traversal(group, kind);
    settled = true;
    const bool found = traversal.RunAmong(shapes, count, settled);
    settled = settled && !unsure;
    return found;
}

bool GeometryTree::ElementQuery(Group& group, DistanceFilter& filter) {
    return RunQuery(group, ElementKind{{filter}});
}

}  // namespace geometry
