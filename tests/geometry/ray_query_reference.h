// The ray query written plainly, step by step as the traversal is defined:
// every box test is the full RayBoxTest on the box relative to the origin,
// and entries carry only their boxes. The fast query must match it in every
// call to the filter and every counter.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/query_box_tests.h"

namespace geometry_reference {

using namespace geometry;

// One queued piece of work: a cell of one shape's index with its box, held relative to the ray
// origin in the index's own axes. The same link chains the sorted queue and the list of dropped
// entries, so an entry is in one of them at a time.
struct Entry {
    Entry* next;
    float key;
    GeometryShape* shape;
    int32_t cell;
    float boxMin[3];
    float boxMax[3];
};

inline double Component(const Vector3d& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

inline void ApplyPoint(const Transform34f& t, const Vector3d& p, Vector3d& out) {
    const Matrix3f& a = t.axes;
    out = {p.x * a.axisX.x + p.y * a.axisY.x + p.z * a.axisZ.x + t.translation.x,
           p.x * a.axisX.y + p.y * a.axisY.y + p.z * a.axisZ.y + t.translation.y,
           p.x * a.axisX.z + p.y * a.axisY.z + p.z * a.axisZ.z + t.translation.z};
}

// Leaves out the translation and does not normalise, so a ray parameter t means the same point in
// world, index and shape axes, and hit distances need no conversion between them.
inline void ApplyDirection(const Transform34f& t, const Vector3d& v, Vector3d& out) {
    const Matrix3f& a = t.axes;
    out = {v.x * a.axisX.x + v.y * a.axisY.x + v.z * a.axisZ.x,
           v.x * a.axisX.y + v.y * a.axisY.y + v.z * a.axisZ.y,
           v.x * a.axisX.z + v.y * a.axisY.z + v.z * a.axisZ.z};
}

// Good for one query: the pool and its lists start empty with the object and Run does not reset
// them.
class RayReference {
public:
    RayReference(GeometryTree::Group& group, RayFilter& filter) : group_(group), filter_(filter) {}

    // Merges two lists sorted by key, tree nodes and index entries, and works on whichever front
    // is nearer. Hits lower the filter's maxDistance along the way, which cuts off later work.
    bool Run() {
        GeometryTree::Refresh(group_);
        if (group_.root == nullptr) return false;
        // A new counter value makes stamps of earlier queries stale, so the pool's slices can be
        // handed out again from 0 without clearing them.
        ++group_.queryCounter;
        group_.stampPool.count = 0;
        filter_.unitDirection = filter_.direction;
        filter_.unitDirection.Normalize();
        group_.querying = true;
        GeometryTree::Node* nodes = group_.root;
        nodes->queryLink = nullptr;
        nodes->queryKey = 0.0f;
        for (;;) {
            if (nodes == nullptr && elements_ == nullptr) break;
            // On equal keys the entry goes before the node. This fixes the order of filter calls
            // and counters, which the fast query has to reproduce.
            if (elements_ != nullptr && (nodes == nullptr || elements_->key <= nodes->queryKey)) {
                // The front entry is no farther than any queued entry or node here, so once it
                // lies beyond the limit nothing left can be nearer and the query ends. With a
                // limit of 5, a key of 5 is still taken.
                if (elements_->key > filter_.maxDistance) break;
                if (!TakeElement()) break;
                continue;
            }
            GeometryTree::Node* node = nodes;
            nodes = node->queryLink;
            // Counted before the box test, so a node the ray misses counts too.
            ++filter_.visits;
            const Vector3d& o = filter_.origin;
            const float lo[3] = {RoundToFloat(node->boxMin.x - o.x),
                                 RoundToFloat(node->boxMin.y - o.y),
                                 RoundToFloat(node->boxMin.z - o.z)};
            const float hi[3] = {RoundToFloat(node->boxMax.x - o.x),
                                 RoundToFloat(node->boxMax.y - o.y),
                                 RoundToFloat(node->boxMax.z - o.z)};
            float key;
            if (!RayBoxTest(lo, hi, filter_.direction, Limit(), key)) continue;
            bool full = false;
            for (GeometryShape* s = node->shapes; s != nullptr;) {
                // PushShape calls the filter, which may take the shape out of this node. The link
                // saved here then carries the walk on; a shape still in the node has its link read
                // again.
                GeometryShape* next = s->nextInNode;
                if (!PushShape(*s)) {
                    full = true;
                    break;
                }
                if (s->node == node) next = s->nextInNode;
                s = next;
            }
            if (full) break;
            // Children are queued with this node's key, since their own boxes are tested when they
            // are taken. Low goes in before high, which decides their order on ties.
            InsertNode(nodes, node->low, key);
            InsertNode(nodes, node->high, key);
        }
        group_.querying = false;
        // The answer is the filter's own record: hits that were offered but left hitSide at 0 give
        // false.
        return filter_.hitSide != 0;
    }

private:
    static constexpr int kPoolSize = 1024;

    GeometryTree::Group& group_;
    RayFilter& filter_;
    Entry pool_[kPoolSize];
    int used_ = 0;
    Entry* dropped_ = nullptr;
    Entry* elements_ = nullptr;

    // Read anew for each box test because hits shorten the ray. Boxes are tested against this
    // rounded value, triangles against the double itself.
    float Limit() const { return RoundToFloat(filter_.maxDistance); }

    // Hands out unused pool entries first, then the most recently dropped. Returns null when all
    // 1024 are queued, which ends the query with the hits found so far. Fields of a reused entry
    // are stale, so the caller must set them all.
    Entry* Take() {
        if (used_ < kPoolSize) return &pool_[used_++];
        Entry* e = dropped_;
        if (e != nullptr) dropped_ = e->next;
        return e;
    }

    void DropFirst() {
        Entry* e = elements_;
        elements_ = e->next;
        e->next = dropped_;
        dropped_ = e;
    }

    // Links live in the nodes themselves, so two queries over one group must not overlap. An equal
    // key goes behind the head but ahead of later equals: adding C with key 2 to A(2), B(2) gives
    // A, C, B.
    static void InsertNode(GeometryTree::Node*& head, GeometryTree::Node* node, float key) {
        if (node == nullptr) return;
        node->queryKey = key;
        if (head == nullptr || key < head->queryKey) {
            node->queryLink = head;
            head = node;
            return;
        }
        GeometryTree::Node* p = head;
        while (p->queryLink != nullptr && p->queryLink->queryKey < key) p = p->queryLink;
        node->queryLink = p->queryLink;
        p->queryLink = node;
    }

    // Returns false only when the pool has run out; a shape that is refused, empty or missed
    // returns true. The filter is asked before the box test, so it also sees shapes the ray
    // misses.
    bool PushShape(GeometryShape& s) {
        if ((s.flags & (kShapeZoneMark | kShapeExcluded)) != 0) return true;
        if (!filter_.AcceptShape(s)) return true;
        if (s.meshIndex == nullptr || s.triangleMesh == nullptr || s.meshIndex->IsEmpty()) {
            return true;
        }
        if (s.transform != nullptr) {
            ApplyPoint(s.inverseIndexFrame, filter_.origin, s.queryAIndex);
            ApplyDirection(s.inverseIndexFrame, filter_.direction, s.queryBIndex);
        } else {
            s.queryAIndex = filter_.origin;
            s.queryBIndex = filter_.direction;
        }
        const ShapeMeshIndex& index = *s.meshIndex;
        float lo[3] = {index.boxMin.x, index.boxMin.y, index.boxMin.z};
        float hi[3] = {index.boxMax.x, index.boxMax.y, index.boxMax.z};
        for (int i = 0; i < 3; ++i) {
            lo[i] = RoundToFloat(lo[i] - Component(s.queryAIndex, i));
            hi[i] = RoundToFloat(hi[i] - Component(s.queryAIndex, i));
        }
        float key;
        if (!RayBoxTest(lo, hi, s.queryBIndex, Limit(), key)) return true;
        // The triangles have axes of their own, apart from the index's, so the ray is transformed
        // a second time, once the box is known to be hit.
        if (s.transform != nullptr) {
            ApplyPoint(s.inverseTransform, filter_.origin, s.queryAShape);
            ApplyDirection(s.inverseTransform, filter_.direction, s.queryBShape);
        } else {
            s.queryAShape = filter_.origin;
            s.queryBShape = filter_.direction;
        }
        Vector3d unit = s.queryBShape;
        unit.Scale(1.0 / std::sqrt(unit.LengthSquared()));
        const double ax = std::fabs(unit.x), ay = std::fabs(unit.y), az = std::fabs(unit.z);
        // Crossing with the axis of the smallest component keeps the result well away from zero,
        // as that component is at most about 0.577. For a unit direction (0.8, 0, 0.6) the y axis
        // is chosen.
        const Vector3d least = ax <= ay && ax <= az ? Vector3d{1.0, 0.0, 0.0}
                               : ay <= az           ? Vector3d{0.0, 1.0, 0.0}
                                                    : Vector3d{0.0, 0.0, 1.0};
        s.queryFrameP.SetCross(unit, least);
        s.queryFrameQ.SetCross(unit, s.queryFrameP);

        Entry* e = Take();
        if (e == nullptr) return false;
        e->key = key;
        e->shape = &s;
        e->cell = 0;
        memcpy(e->boxMin, lo, sizeof(lo));
        memcpy(e->boxMax, hi, sizeof(hi));
        if (elements_ == nullptr || e->key < elements_->key) {
            e->next = elements_;
            elements_ = e;
            return true;
        }
        Entry* p = elements_;
        while (p->next != nullptr && p->next->key < e->key) p = p->next;
        e->next = p->next;
        p->next = e;
        return true;
    }

    // Must run before the entry is dropped or reused, as it reads the entry's box. The origin is
    // added back, so traced boxes are in index axes. Inner cells are traced as -1, leaves by their
    // number.
    void CountVisit(const Entry& e, int32_t cell) {
        ++filter_.visits;
        if (filter_.traceList == nullptr) return;
        const Vector3d& o = e.shape->queryAIndex;
        const QueryTraceRecord record = {
            e.shape,
            cell,
            {RoundToFloat(e.boxMin[0] + o.x), RoundToFloat(e.boxMin[1] + o.y),
             RoundToFloat(e.boxMin[2] + o.z)},
            {RoundToFloat(e.boxMax[0] + o.x), RoundToFloat(e.boxMax[1] + o.y),
             RoundToFloat(e.boxMax[2] + o.z)}};
        filter_.traceList->AppendN(&record, 1);
    }

    // Expects e at the front with its key just changed. It moves behind strictly smaller keys and
    // stays ahead of equal ones: key 5 before 3, 4, 5 ends up as 3, 4, e, 5.
    void Resort(Entry* e) {
        if (e->next == nullptr || !(e->next->key < e->key)) return;
        elements_ = e->next;
        Entry* p = elements_;
        while (p->next != nullptr && p->next->key < e->key) p = p->next;
        e->next = p->next;
        p->next = e;
    }

    // The search starts at e, so the child lands behind it even when its key is smaller. That
    // keeps e at the front, as the Reuse or DropFirst that follows requires.
    bool AddChild(Entry* e, int32_t cell, float key, const float lo[3], const float hi[3]) {
        Entry* child = Take();
        if (child == nullptr) return false;
        child->shape = e->shape;
        child->cell = cell;
        child->key = key;
        memcpy(child->boxMin, lo, sizeof(child->boxMin));
        memcpy(child->boxMax, hi, sizeof(child->boxMax));
        Entry* p = e;
        while (p->next != nullptr && p->next->key < key) p = p->next;
        child->next = p->next;
        p->next = child;
        return true;
    }

    void Reuse(Entry* e, int32_t cell, float key, const float lo[3], const float hi[3]) {
        e->cell = cell;
        e->key = key;
        memcpy(e->boxMin, lo, sizeof(e->boxMin));
        memcpy(e->boxMax, hi, sizeof(e->boxMax));
        Resort(e);
    }

    // Handles the front entry: a leaf has its triangles tested, an inner cell is replaced by the
    // children the ray meets. False means no entry was left for a child.
    bool TakeElement() {
        Entry* e = elements_;
        GeometryShape& s = *e->shape;
        const ShapeMeshIndex& index = *s.meshIndex;
        if (IsIndexLeaf(e->cell)) {
            const int32_t leaf = IndexLeafNumber(e->cell);
            CountVisit(*e, leaf);
            DropFirst();
            // The unsigned cast also turns a negative number into one out of range. Such a leaf
            // has been counted and traced, but tests nothing.
            if (uint32_t(leaf) < index.leaves.count) Leaf(s, index.leaves[uint32_t(leaf)]);
            return true;
        }
        CountVisit(*e, -1);
        // A zero in the mask closes the cell and what would be reached through it. Cells past the
        // end of the mask are open.
        if (e->cell >= 0 && e->cell < s.cellMaskCount && s.cellMask[e->cell] == 0) {
            DropFirst();
            return true;
        }
        if (uint32_t(e->cell) >= index.cells.count) {
            DropFirst();
            return true;
        }
        const MeshIndexCell& cell = index.cells[uint32_t(e->cell)];
        const int axis = cell.axis;
        float lowMin[3], lowMax[3], highMin[3], highMax[3];
        memcpy(lowMin, e->boxMin, sizeof(lowMin));
        memcpy(lowMax, e->boxMax, sizeof(lowMax));
        memcpy(highMin, e->boxMin, sizeof(highMin));
        memcpy(highMax, e->boxMax, sizeof(highMax));
        const float k = e->key;
        // Both children take the same rounded split, so no gap opens between them. A cell from 0
        // to 4 split at 1.5, seen from origin -2, becomes 2 to 3.5 and 3.5 to 6.
        const float split = RoundToFloat(cell.split - Component(s.queryAIndex, axis));
        lowMax[axis] = split;
        highMin[axis] = split;
        float lv = 0.0f, hv = 0.0f;
        const bool lp = cell.low != -1 && RayBoxTest(lowMin, lowMax, s.queryBIndex, Limit(), lv);
        const bool hp = cell.high != -1 && RayBoxTest(highMin, highMax, s.queryBIndex, Limit(), hv);
        // Decides which child takes over the entry, which affects the order on ties. With k = 2,
        // lv = 2 and hv = 3 low takes it and high gets a new one; with hv = 2 and lv = 3 it is the
        // reverse. If only high is hit and hv differs from k, high still gets a new entry and the
        // old one is dropped.
        const bool lowReuses = (lp && ((hp && hv > lv) || lv == k)) || (hp && hv != k);
        if (lowReuses) {
            if (hp && !AddChild(e, cell.high, hv, highMin, highMax)) return false;
            if (lp) {
                Reuse(e, cell.low, lv, lowMin, lowMax);
            } else {
                DropFirst();
            }
        } else {
            if (lp && !AddChild(e, cell.low, lv, lowMin, lowMax)) return false;
            if (hp) {
                Reuse(e, cell.high, hv, highMin, highMax);
            } else {
                DropFirst();
            }
        }
        return true;
    }

    // Gives the shape its slice of the pool at its first leaf in this query and finds it again
    // later. The base is kept as an offset, so it survives the pool moving when it grows. Null
    // means the pool could not grow; the next leaf tries again.
    int32_t* StampSlice(GeometryShape& shape) {
        IntList& pool = group_.stampPool;
        if (shape.stampQuery != group_.queryCounter) {
            const ShapeTriangleMesh& mesh = *shape.triangleMesh;
            const int triangles = int(mesh.indices.count / 3);
            const int b = triangles > int(mesh.edges.count) ? triangles : int(mesh.edges.count);
            if (pool.count + b >= pool.capacity) {
                // Whole blocks of 1024, always more than b: 1500 gives 2048, and so does 1024.
                const int grow = (b / 1024 + 1) * 1024;
                const int old = pool.capacity;
                if (!pool.Grow(grow)) return nullptr;
                memset(pool.data + old, 0, sizeof(int32_t) * size_t(grow));
            }
            shape.stampBase = pool.count;
            shape.stampQuery = group_.queryCounter;
            pool.count += b;
        }
        return pool.data + shape.stampBase;
    }

    void Leaf(GeometryShape& s, const MeshIndexLeaf& leaf) {
        const ShapeTriangleMesh& mesh = *s.triangleMesh;
        const int32_t* refs = s.meshIndex->references.Items();
        int32_t* stamps = StampSlice(s);
        const Vector3d& o = s.queryAShape;
        const Vector3d& d = s.queryBShape;
        const Vector3d& p = s.queryFrameP;
        const Vector3d& q = s.queryFrameQ;
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const int t = refs[leaf.firstReference + r];
            if (stamps != nullptr) {
                // A triangle can be named by several leaves; the stamp lets it be tested once per
                // query. Without stamps it is simply tested again.
                if (stamps[t] == group_.queryCounter) {
                    ++filter_.repeatsSkipped;
                    continue;
                }
                stamps[t] = group_.queryCounter;
            }
            // Counted ahead of the piece mask, so a triangle of a closed piece counts as tested
            // the first time and as a repeat afterwards.
            ++filter_.elementsTested;
            const int32_t piece = mesh.PieceOf(t);
            if (piece >= 0 && piece < s.pieceMaskCount && s.pieceMask[piece] == 0) continue;
            const Vector3f &v0 = mesh.Corner(t, 0), &v1 = mesh.Corner(t, 1),
                           &v2 = mesh.Corner(t, 2);
            const Vector3d w0 = {v0.x - o.x, v0.y - o.y, v0.z - o.z};
            const Vector3d w1 = {v1.x - o.x, v1.y - o.y, v1.z - o.z};
            const Vector3d w2 = {v2.x - o.x, v2.y - o.y, v2.z - o.z};
            const double u0 = w0.Dot(p), u1 = w1.Dot(p), u2 = w2.Dot(p);
            const double h0 = w0.Dot(q), h1 = w1.Dot(q), h2 = w2.Dot(q);
            // Corners are projected along the ray, which becomes the point (0, 0). It is inside
            // when the three edge products agree in sign, for either winding. Corners (-1, -1),
            // (1, -1), (0, 1) give 2, 1, 1. Zero counts as inside, so a ray through a shared edge
            // meets both triangles.
            const double s0 = u0 * h1 - h0 * u1;
            const double s1 = u1 * h2 - h1 * u2;
            const double s2 = u2 * h0 - h2 * u0;
            if (!((s0 >= 0.0 && s1 >= 0.0 && s2 >= 0.0) || (s0 <= 0.0 && s1 <= 0.0 && s2 <= 0.0))) {
                continue;
            }
            const Vector3f e0 = {v1.x - v0.x, v1.y - v0.y, v1.z - v0.z};
            const Vector3f e1 = {v2.x - v1.x, v2.y - v1.y, v2.z - v1.z};
            Vector3f nf;
            nf.Cross(e0, e1);
            Vector3d n;
            const float size = std::fabs(nf.x) + std::fabs(nf.y) + std::fabs(nf.z);
            // Outside the normal float range the cross product has lost its precision or
            // overflowed, so it is redone in double. Two perpendicular edges of 1e-20 give 1e-40,
            // below the smallest normal float.
            if (size >= std::numeric_limits<float>::min() &&
                size <= std::numeric_limits<float>::max()) {
                n.SetFromFloat(nf);
            } else {
                const Vector3d a = {double(v1.x) - v0.x, double(v1.y) - v0.y, double(v1.z) - v0.z};
                const Vector3d b = {double(v2.x) - v1.x, double(v2.y) - v1.y, double(v2.z) - v1.z};
                n.SetCross(a, b);
            }
            // The length of n cancels out, so it need not be unit. The result counts in lengths of
            // the direction: a plane 6 ahead with a direction of length 2 gives 3.
            const double t0 = n.Dot(w0) / n.Dot(d);
            // Written as a negation so that a NaN from a ray lying in the plane is dropped too.
            // The limit itself is excluded, so once a kept hit lowers it, a later hit at the same
            // distance is not offered.
            if (!(t0 >= 0.0 && t0 < filter_.maxDistance)) continue;
            Vector3d world = n;
            if (s.transform != nullptr) ApplyDirection(*s.transform, n, world);
            filter_.OnHit(s, t, t0, world);
        }
    }
};

inline bool RayQueryReference(GeometryTree::Group& group, RayFilter& filter) {
    RayReference reference(group, filter);
    return reference.Run();
}

}  // namespace geometry_reference
