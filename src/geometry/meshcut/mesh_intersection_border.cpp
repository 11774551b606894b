/*
 * Finds the segments in which the triangles of two meshes cut each other and joins them into
 * closed loops. The normals and boxes must be prepared first, because collecting segments culls
 * each mesh against the other's box and reads both normal lists. Joining then reorders the four
 * parallel segment arrays in place until the segments of a loop stand one after another, and
 * writes one loop point per joint. Ends are matched by the mesh edges they lie on, and by distance
 * where that finds nothing. Thinning the loops is an optional last step on the finished loop
 * arrays.
 */
#include "geometry/meshcut/mesh_intersection_border.h"

#include <cmath>
#include <utility>

#include "runtime/base/mspace.h"

namespace geometry {

namespace {

constexpr float kFloatMax = 3.4028235e38f;
// Squared distance within which two loop ends are one point.
constexpr float kSameEndDistance = 1e-6f;
// Limits of remove_collinear_points: straightness and normal agreement.
constexpr float kCollinearLimit = 0.001f;
// Both limits are distances of a cosine from 1: 0.001 allows a bend of about 2.6 degrees, 0.0001 a
// change of normal of about 0.8 degrees.
constexpr float kNormalLimit = 0.0001f;

template <typename T>
bool SetListCount(BorderList<T>& list, int32_t n) {
    // Size 0 may give a null block, which is no failure. On failure the old count stays.
    if (ResizeGeometryBlock(&list.data, sizeof(T) * size_t(n)) == nullptr && n > 0) return false;
    list.count = n;
    return true;
}

template <typename T>
void FreeList(BorderList<T>& list) {
    MemFree(list.data);
    list = {};
}

template <typename T>
void FreeStore(BorderStore<T>& store) {
    MemFree(store.data);
    store = {};
}

// Room for one more item, growing by the segment step.
template <typename T>
bool Reserve(BorderStore<T>& store, int32_t n) {
    if (n <= store.capacity) return true;
    // Capacity rises in whole steps: from 1024, a need of 1026 items raises it to 2048.
    int32_t capacity = store.capacity;
    while (capacity < n) capacity += mesh_intersection_border::kGrowth;
    if (ResizeGeometryBlock(&store.data, sizeof(T) * size_t(capacity)) == nullptr) return false;
    store.capacity = capacity;
    return true;
}

// The linear search keeps the list free of duplicates and in the order of first use.
void AddOnce(BorderList<int32_t>& list, int32_t value) {
    for (int32_t i = 0; i < list.count; ++i) {
        if (list.data[i] == value) return;
    }
    if (SetListCount(list, list.count + 1)) list.data[list.count - 1] = value;
}

// The box is taken over the indexed corners, so unused vertices do not widen it. Without triangles
// it stays inverted (min above max); Beyond then holds for ordinary triangles and the whole other
// mesh is culled.
void PrepareMesh(const Vector3fArray& positions, const BorderList<int32_t>& indices,
                 Bounds3f& bounds, BorderList<Vector3d>& normals) {
    bounds.min = {kFloatMax, kFloatMax, kFloatMax};
    bounds.max = {-kFloatMax, -kFloatMax, -kFloatMax};
    const int32_t triangles = indices.count / 3;
    SetListCount(normals, triangles);
    for (int32_t t = 0; t < triangles; ++t) {
        const int32_t* corner = indices.data + 3 * t;
        for (int32_t k = 0; k < 3; ++k) {
            const Vector3f& p = positions.data[corner[k]];
            if (p.x < bounds.min.x) bounds.min.x = p.x;
            if (p.y < bounds.min.y) bounds.min.y = p.y;
            if (p.z < bounds.min.z) bounds.min.z = p.z;
            if (p.x > bounds.max.x) bounds.max.x = p.x;
            if (p.y > bounds.max.y) bounds.max.y = p.y;
            if (p.z > bounds.max.z) bounds.max.z = p.z;
        }
        // The box is still completed when there is no block for the normals.
        if (normals.data != nullptr) {
            triangle_normal(positions.data[corner[0]], positions.data[corner[1]],
                            positions.data[corner[2]], normals.data[t]);
        }
    }
}

// All three corners strictly beyond one face of the box.
bool Beyond(const Vector3f& p, const Vector3f& q, const Vector3f& r, const Bounds3f& box) {
    // A triangle that touches a face is kept, and so is one that misses the box diagonally; the
    // pair test settles those.
    return (p.x < box.min.x && q.x < box.min.x && r.x < box.min.x) ||
           (p.y < box.min.y && q.y < box.min.y && r.y < box.min.y) ||
           (p.z < box.min.z && q.z < box.min.z && r.z < box.min.z) ||
           (p.x > box.max.x && q.x > box.max.x && r.x > box.max.x) ||
           (p.y > box.max.y && q.y > box.max.y && r.y > box.max.y) ||
           (p.z > box.max.z && q.z > box.max.z && r.z > box.max.z);
}

// The test is exact: however small, a nonzero component counts as a normal.
bool HasNormal(const Vector3d& n) {
    return n.x != 0.0 || n.y != 0.0 || n.z != 0.0;
}

// Squared distance with the differences rounded to float.
float EndDistanceSquared(const Vector3d& a, const Vector3d& b) {
    const double dx = RoundToFloat(a.x - b.x);
    const double dy = RoundToFloat(a.y - b.y);
    const double dz = RoundToFloat(a.z - b.z);
    return RoundToFloat(dx * dx + dy * dy + dz * dz);
}

int32_t NextCorner(int32_t c) {
    // Stays within the triangle: corner 4 gives 5, and corner 5 wraps to 3.
    return 3 * (c / 3) + (c + 1) % 3;
}

// The mesh edge at a corner (both -1 for none).
void CornerEdge(const int32_t* indices, int32_t corner, int32_t& p, int32_t& q) {
    if (corner < 0) {
        p = q = -1;
        return;
    }
    p = indices[corner];
    q = indices[NextCorner(corner)];
}

// How far end other is from continuing end record across the edges they
// share (the same edges seen from the neighbouring triangles): the sum of
// the parameter mismatches, or -1 when the edges differ.
double MatchScore(const tri_intersection::segment_end& record,
                  const tri_intersection::segment_end& other, const int32_t* indices_a,
                  const int32_t* indices_b) {
    int32_t a0, a1, b0, b1, ka0, ka1, kb0, kb1;
    CornerEdge(indices_a, record.edge1, a0, a1);
    CornerEdge(indices_b, record.edge2, b0, b1);
    CornerEdge(indices_a, other.edge1, ka0, ka1);
    CornerEdge(indices_b, other.edge2, kb0, kb1);
    // Neighbouring triangles run along their shared edge in opposite directions, so the corners
    // must agree crosswise. An end on no edge has -1 for both corners and agrees with another such
    // end.
    if (ka0 != a1 || ka1 != a0 || kb0 != b1 || kb1 != b0) return -1.0;
    // Seen from both sides, one point has parameters that add up to 1: 0.3 here and 0.7 there give
    // a mismatch of 0. Where a mesh has no edge, 0 and 1 are put in so that its term vanishes as
    // well.
    const double t1 = record.edge1 < 0 ? 0.0 : record.t1;
    const double t2 = record.edge2 < 0 ? 0.0 : record.t2;
    const double k1 = other.edge1 < 0 ? 1.0 : other.t1;
    const double k2 = other.edge2 < 0 ? 1.0 : other.t2;
    return std::fabs(1.0 - t2 - k2) + std::fabs(1.0 - t1 - k1);
}

}  // namespace

// Both meshes are measured before segments are collected, because each is culled against the
// other's box.
void mesh_intersection_border::prepare() {
    PrepareMesh(*positions_a, indices_a, bounds_a, normals_a);
    PrepareMesh(*positions_b, indices_b, bounds_b, normals_b);
}

void mesh_intersection_border::collect_segments() {
    // Blocks and capacities stay for reuse; the counts alone start again.
    segment_ends.count = 0;
    end_a_triangles.count = 0;
    end_b_triangles.count = 0;
    end_records.count = 0;
    const Vector3f* pa = positions_a->data;
    const Vector3f* pb = positions_b->data;
    for (int32_t a = 0; a + 2 < indices_a.count; a += 3) {
        const int32_t* ta = indices_a.data + a;
        // Culling here saves the whole inner loop for this triangle of A.
        if (Beyond(pa[ta[0]], pa[ta[1]], pa[ta[2]], bounds_b)) continue;
        // A zero-area triangle has no plane to cut.
        if (!HasNormal(normals_a.data[a / 3])) continue;
        for (int32_t b = 0; b + 2 < indices_b.count; b += 3) {
            const int32_t* tb = indices_b.data + b;
            if (Beyond(pb[tb[0]], pb[tb[1]], pb[tb[2]], bounds_a)) continue;
            if (!HasNormal(normals_b.data[b / 3])) continue;
            tri_intersection test{};
            test.positions1 = pa;
            test.positions2 = pb;
            test.triangle1 = ta;
            test.triangle2 = tb;
            test.normal1 = &normals_a.data[a / 3];
            test.normal2 = &normals_b.data[b / 3];
            // A pair that does not cut gives 0 and is not recorded as touched.
            for (int32_t k = test.intersect() - 1; k >= 0; --k) {
                tri_intersection::segment& s = test.segments[k];
                AddOnce(touched_a, a / 3);
                AddOnce(touched_b, b / 3);
                // Edges are numbered within their triangle up to here. Adding the triangle's first
                // corner turns them into corner indices of the mesh: edge 1 of the triangle at
                // corner 6 becomes 7, while -1 stays -1.
                for (tri_intersection::segment_end* end : {&s.start_end, &s.end_end}) {
                    if (end->edge1 != -1) end->edge1 += a;
                    if (end->edge2 != -1) end->edge2 += b;
                }
                add_segment(s.start, s.end, a / 3, b / 3, s.start_end, s.end_end);
            }
        }
    }
}

// Works by selection: ends up to c belong to finished loops or the current chain, ends from c + 1
// on are free, and each step moves the chosen segment to the front of the free part. Ends 2k and
// 2k+1 remain partners after each step, which k ^ 1 relies on. False means no segments, no memory
// or a chain that does not close; the loop arrays may then be partly filled.
bool mesh_intersection_border::construct_groups() {
    const int32_t ends = segment_ends.count;
    if (ends == 0) return false;
    // A closed loop has as many points as segments, so one slot per segment serves all loops
    // together.
    const int32_t segments = ends / 2;
    SetListCount(loop_points, segments);
    SetListCount(loop_a, segments);
    SetListCount(loop_b, segments);
    if (loop_points.data == nullptr || loop_a.data == nullptr || loop_b.data == nullptr) {
        return false;
    }
    const auto appendStart = [this](int32_t start) {
        if (ResizeGeometryBlock(&group_starts, sizeof(int32_t) * size_t(group_count + 1)) ==
            nullptr) {
            return false;
        }
        // Starts count segments, which equal loop points; twice a start is the loop's first end.
        group_starts[group_count++] = start;
        return true;
    };
    group_count = 0;
    if (!appendStart(0)) return false;

    Vector3d* point = segment_ends.data;
    // The newest start reaches the segment count when all segments are used. That entry stays as
    // the end of the last loop.
    for (int32_t s = 2 * group_starts[group_count - 1]; s != ends;
         s = 2 * group_starts[group_count - 1]) {
        // Orient the first segment by the two surfaces' normals.
        const Vector3d& na = normals_a.data[end_a_triangles.data[s]];
        const Vector3d& nb = normals_b.data[end_b_triangles.data[s]];
        Vector3d e;
        point[s + 1].Subtract(point[s], e);
        Vector3d side;
        side.SetCrossRounded(e, na);
        // (e x na) . nb equals e . (na x nb), so the first segment is made to run against na x nb.
        // With na along z and nb along x, a segment along +y gives a positive value and is turned
        // to -y. The later segments take their direction from the joints.
        if (RoundToFloat(side.Dot(nb)) > 0.0f) swap_ends(s, s + 1);

        int32_t c = s + 1;
        for (;;) {
            // A mesh edge the border crosses twice matches both crossings,
            // so the loop's own first end closes it when it matches at least
            // as well as the best remaining end.
            const tri_intersection::segment_end& record = end_records.data[c];
            double closing = -1.0;
            // A chain of one segment cannot close on itself, so the test starts with the second.
            if (c > s + 1) {
                closing = MatchScore(record, end_records.data[s], indices_a.data, indices_b.data);
                // The same limit as in find_matching_end, so that both candidates are judged
                // alike.
                if (closing >= 1.0) closing = -1.0;
            }
            int32_t k = find_matching_end(record, c + 1, indices_a.data, indices_b.data);
            if (k >= 0 && closing >= 0.0 &&
                closing <=
                    MatchScore(record, end_records.data[k], indices_a.data, indices_b.data)) {
                k = -1;
            }
            // Without an edge match the join is made by position. The chain's own start wins when
            // it is at least as near as the best free end.
            if (k < 0 && closing < 0.0) {
                k = find_nearest_end(point[c], c + 1);
                if (k >= 0 && c > s + 1 &&
                    EndDistanceSquared(point[c], point[s]) <=
                        EndDistanceSquared(point[c], point[k])) {
                    k = -1;
                }
            }
            // c is odd, so (c + 1) / 2 is the number of segments used so far: a first loop over
            // ends 0 to 7 appends 4.
            if (k < 0) {
                if (!appendStart((c + 1) / 2)) return false;
                break;
            }
            int32_t partner = k ^ 1;
            // The chosen end must land at c + 1 and its partner at c + 2. A partner that stood at
            // c + 1 has been moved to k by the first swap: with c = 1 and k = 3, partner 2 ends up
            // at 3, which is c + 2 already.
            swap_ends(k, c + 1);
            if (partner == c + 1) partner = k;
            if (partner != c + 2) swap_ends(partner, c + 2);
            // The joint between segment c / 2 and the next one. Its position is that of the
            // arriving end, its triangles are those of the leaving segment.
            const int32_t at = c / 2 + 1;
            const tri_intersection::segment_end& arriving = end_records.data[c];
            const tri_intersection::segment_end& leaving = end_records.data[c + 1];
            loop_points.data[at] = point[c];
            loop_a.data[at] = {end_a_triangles.data[c + 1], arriving.edge1, leaving.edge1,
                               arriving.t1, leaving.t1};
            loop_b.data[at] = {end_b_triangles.data[c + 1], -1, -1, 0.0f, 0.0f};
            c += 2;
        }
        // The chain ended because nothing else fitted, which does not prove that it closed. Ends
        // more than 0.001 apart fail the whole build.
        if (EndDistanceSquared(point[c], point[s]) > kSameEndDistance) return false;
        // The first point has to wait until here, since its arriving edge comes from the loop's
        // last end.
        const int32_t at = s / 2;
        loop_points.data[at] = point[c];
        loop_a.data[at] = {end_a_triangles.data[s], end_records.data[c].edge1,
                           end_records.data[s].edge1, end_records.data[c].t1,
                           end_records.data[s].t1};
        loop_b.data[at] = {end_b_triangles.data[s], -1, -1, 0.0f, 0.0f};
    }
    return true;
}

// prepare must have run. Meshes that do not cut give false too, as there is no segment to join.
bool mesh_intersection_border::build() {
    collect_segments();
    return construct_groups();
}

void mesh_intersection_border::remove_collinear_points() {
    if (group_count < 1) return;
    const int32_t loops = group_count - 1;
    // Lengths replace the starts while points are removed: 0, 4, 10 become 4 and 6. Going upwards
    // reads each following start before it is overwritten.
    for (int32_t g = 0; g < loops; ++g) group_starts[g] = group_starts[g + 1] - group_starts[g];

    int32_t total = loop_points.count;
    int32_t first = 0;
    for (int32_t g = 0; g < loops; ++g) {
        int32_t& length = group_starts[g];
        int32_t pos = 0;
        // Removal stops when two points are left, even if one of them would qualify.
        while (pos < length && length >= 3) {
            const int32_t p = first + pos;
            const int32_t q = first + (pos + length - 1) % length;
            const int32_t r = first + (pos + 1) % length;
            const Vector3d& pp = loop_points.data[p];
            Vector3d forward, backward;
            loop_points.data[r].Subtract(pp, forward);
            pp.Subtract(loop_points.data[q], backward);
            const double lengths =
                std::sqrt(forward.LengthSquared()) * std::sqrt(backward.LengthSquared());
            bool remove;
            if (lengths == 0.0) {
                // A repeated point bends nothing.
                remove = true;
            } else {
                const double bend = forward.Dot(backward) / lengths;
                // A point's record names the triangles of the segment leaving it, so p and q stand
                // for the segments on either side of p. Comparing the products with 1 expects unit
                // normals.
                const double na = normals_a.data[loop_a.data[p].triangle].Dot(
                    normals_a.data[loop_a.data[q].triangle]);
                const double nb = normals_b.data[loop_b.data[p].triangle].Dot(
                    normals_b.data[loop_b.data[q].triangle]);
                remove = std::fabs(bend - 1.0) < kCollinearLimit &&
                         std::fabs(na - 1.0) < kNormalLimit && std::fabs(nb - 1.0) < kNormalLimit;
            }
            if (!remove) {
                ++pos;
                continue;
            }
            // The tail includes the later loops, so first stays correct for them. pos is not
            // advanced, because the next point has moved into this place.
            const size_t tail = size_t(total - p - 1);
            memmove(loop_points.data + p, loop_points.data + p + 1, sizeof(Vector3d) * tail);
            memmove(loop_a.data + p, loop_a.data + p + 1, sizeof(loop_point_record) * tail);
            memmove(loop_b.data + p, loop_b.data + p + 1, sizeof(loop_point_record) * tail);
            --total;
            --length;
        }
        first += length;
    }
    SetListCount(loop_points, total);
    SetListCount(loop_a, total);
    SetListCount(loop_b, total);

    int32_t start = 0;
    // Back from lengths to starts: 3 and 6 give 0, 3 and the end 9.
    for (int32_t g = 0; g < loops; ++g) {
        const int32_t length = group_starts[g];
        group_starts[g] = start;
        start += length;
    }
    group_starts[loops] = start;
}

void mesh_intersection_border::add_segment(const Vector3d& start, const Vector3d& end,
                                           int32_t a_triangle, int32_t b_triangle,
                                           const tri_intersection::segment_end& start_record,
                                           const tri_intersection::segment_end& end_record) {
    const int32_t n = segment_ends.count + 2;
    // All four arrays get room before anything is written, so their counts stay equal when one
    // cannot grow.
    if (!Reserve(segment_ends, n) || !Reserve(end_a_triangles, n) || !Reserve(end_b_triangles, n) ||
        !Reserve(end_records, n)) {
        return;
    }
    const int32_t at = segment_ends.count;
    segment_ends.data[at] = start;
    segment_ends.data[at + 1] = end;
    end_a_triangles.data[at] = end_a_triangles.data[at + 1] = a_triangle;
    end_b_triangles.data[at] = end_b_triangles.data[at + 1] = b_triangle;
    end_records.data[at] = start_record;
    end_records.data[at + 1] = end_record;
    segment_ends.count = end_a_triangles.count = end_b_triangles.count = end_records.count = n;
}

void mesh_intersection_border::drop_last_segment() {
    // Capacities stay, and the four counts fall together.
    if (segment_ends.count < 2) return;
    segment_ends.count -= 2;
    end_a_triangles.count -= 2;
    end_b_triangles.count -= 2;
    end_records.count -= 2;
}

// The raw segment arrays keep the old roles, edge numbers included, so segments must be collected
// again before loops are built.
void mesh_intersection_border::swap_meshes() {
    std::swap(positions_a, positions_b);
    std::swap(indices_a, indices_b);
    std::swap(normals_a, normals_b);
    std::swap(bounds_a, bounds_b);
    std::swap(loop_a, loop_b);
    std::swap(touched_a, touched_b);
}

int32_t mesh_intersection_border::find_matching_end(const tri_intersection::segment_end& record,
                                                    int32_t from, const int32_t* indices_a,
                                                    const int32_t* indices_b) const {
    int32_t best = -1;
    // A score of 1 or more is no match. The strict comparison keeps the first of equal ends, and
    // from shuts out the ends already used.
    double bestScore = 1.0;
    for (int32_t k = from; k < end_records.count; ++k) {
        const double score = MatchScore(record, end_records.data[k], indices_a, indices_b);
        if (score >= 0.0 && score < bestScore) {
            bestScore = score;
            best = k;
        }
    }
    return best;
}

int32_t mesh_intersection_border::find_nearest_end(const Vector3d& point, int32_t from) const {
    int32_t best = -1;
    float bestDistance = 0.0f;
    for (int32_t k = from; k < segment_ends.count; ++k) {
        const float d = EndDistanceSquared(segment_ends.data[k], point);
        // The first end is taken whatever its distance; the limit is applied once, to the winner.
        if (best < 0 || d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    return best >= 0 && bestDistance < kSameEndDistance ? best : -1;
}

// One index describes one end in all four arrays, so they move together. Swapping ends of two
// different segments parts both from their partners until the partners are swapped too.
void mesh_intersection_border::swap_ends(int32_t i, int32_t j) {
    std::swap(segment_ends.data[i], segment_ends.data[j]);
    std::swap(end_a_triangles.data[i], end_a_triangles.data[j]);
    std::swap(end_b_triangles.data[i], end_b_triangles.data[j]);
    std::swap(end_records.data[i], end_records.data[j]);
}

void mesh_intersection_border::free_arrays() {
    FreeList(normals_a);
    FreeList(normals_b);
    FreeList(loop_points);
    FreeList(loop_a);
    FreeList(loop_b);
    FreeList(touched_a);
    FreeList(touched_b);
    // The starts are a bare block with their own count, so both are reset by hand. Boxes and
    // inputs stay, and prepare and build can run again.
    MemFree(group_starts);
    group_starts = nullptr;
    group_count = 0;
    FreeStore(segment_ends);
    FreeStore(end_a_triangles);
    FreeStore(end_b_triangles);
    FreeStore(end_records);
}

}  // namespace geometry
