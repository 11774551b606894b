/*
 * Cuts mesh A along the loops where closed mesh B crosses it and keeps the part of A outside B.
 * cut_mesh_by_mesh sets the order: the border finds the loops, set_border borrows them,
 * prepare_polygons joins crossed triangles into flat polygons, find_polygon_by_index splits these
 * along the loops, and classify_vertices sorts the uncrossed triangles. Once flatten_contours has
 * ended the splitting, the pieces are triangulated, tested against B and merged with the kept
 * triangles by assemble_result. Contours name their points by codes: a vertex of A by its index,
 * loop point i by ~i.
 */
#include "geometry/meshcut/mesh_intersection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/base/mspace.h"

namespace geometry {

namespace {

// Doubles as the mark for "no crossing found": as an edge parameter it lies outside 0 to 1, so the
// range test in find_polygon_by_index rejects it.
constexpr float kFloatMax = 3.4028235e38f;
// Triangles whose unit normals' dot product is within this of 1 share a
// polygon.
constexpr float kPlanarLimit = 0.01f;
// A loop point lies on a contour edge when the cosine between the edge and
// the way from the edge's start to the point is within this of 1.
constexpr float kOnEdgeLimit = 0.0001f;

// Capacity grows in whole steps, so a first request for 17 items at step 16 reserves 32. The step
// must be positive or the loop would not end. On failure the capacity and count stay as they were.
template <typename T>
bool Reserve(BorderStore<T>& store, int32_t n, int32_t step) {
    if (n <= store.capacity) return true;
    int32_t capacity = store.capacity;
    while (capacity < n) capacity += step;
    if (ResizeGeometryBlock(&store.data, sizeof(T) * size_t(capacity)) == nullptr) return false;
    store.capacity = capacity;
    return true;
}

// Items gained by a larger count are not initialised; the caller fills them.
template <typename T>
bool SetCount(BorderStore<T>& store, int32_t n, int32_t step = 16) {
    if (!Reserve(store, n, step)) return false;
    store.count = n;
    return true;
}

// A value that finds no room is dropped without a report, so a caller that must know compares the
// count before and after, as split_polygon does. The value must not refer into the same store,
// because growing may move the block before the value is read.
template <typename T>
void Push(BorderStore<T>& store, const T& value, int32_t step = 16) {
    if (Reserve(store, store.count + 1, step)) store.data[store.count++] = value;
}

// Polygons are copied with their store headers, so several copies can point to one block. Free may
// be called through one of them only; resetting the store clears that copy alone.
template <typename T>
void Free(BorderStore<T>& store) {
    MemFree(store.data);
    store = {};
}

// Moves the first k items to the end.
template <typename T>
void RotateLeft(BorderStore<T>& store, int32_t k) {
    if (store.count == 0) return;
    // split_polygon can ask for a rotation by the full count, which comes down to no move at all.
    k %= store.count;
    if (k == 0) return;
    // The head is set aside because the move overwrites it: a b c d rotated by 1 becomes b c d a.
    std::vector<T> head(store.data, store.data + k);
    memmove(static_cast<void*>(store.data), store.data + k, sizeof(T) * size_t(store.count - k));
    memcpy(static_cast<void*>(store.data + store.count - k), head.data(), sizeof(T) * size_t(k));
}

float Axis(const Vector3f& p, int32_t axis) {
    return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
}

double Axis(const Vector3d& p, int32_t axis) {
    return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
}

// Corners are numbered three to a triangle, and the step wraps within the triangle: corner 5 is
// followed by 3, not 6.
int32_t NextCorner(int32_t c) {
    return 3 * (c / 3) + (c + 1) % 3;
}

// The list holds from, to pairs and the direction counts: a search for (1, 2) does not find (2,
// 1). The result is the number of the pair, so its items start at twice that value.
int32_t FindEdge(const BorderStore<int32_t>& edges, int32_t from, int32_t to) {
    for (int32_t e = 0; e < edges.count / 2; ++e) {
        if (edges.data[2 * e] == from && edges.data[2 * e + 1] == to) return e;
    }
    return -1;
}

void FreePolygon(mesh_intersection::polygon& p) {
    Free(p.contour);
    Free(p.loop_starts);
    Free(p.parameters);
    Free(p.hole_points);
    Free(p.hole_lengths);
    Free(p.hole_parameters);
}

// Triangles around each vertex of an index list.
struct VertexTriangles {
    // The triangles around vertex v stand at first[v] up to, but not including, first[v + 1]. For
    // the triangles (0, 1, 2) and (2, 1, 3), first is 0 1 3 5 6 and triangles is 0 0 1 0 1 1.
    std::vector<int32_t> first, triangles;

    VertexTriangles(const int32_t* indices, int32_t index_count, int32_t vertex_count)
        : first(size_t(vertex_count) + 1, 0), triangles(size_t(index_count)) {
        // Counting one place further up lets the running sum turn the counts straight into start
        // positions.
        for (int32_t c = 0; c < index_count; ++c) ++first[size_t(indices[c]) + 1];
        for (int32_t v = 0; v < vertex_count; ++v) first[v + 1] += first[v];
        // A separate write cursor for each vertex leaves the start positions in first intact while
        // the triangles are filled in.
        std::vector<int32_t> fill(first.begin(), first.end() - 1);
        for (int32_t c = 0; c < index_count; ++c) triangles[fill[indices[c]]++] = c / 3;
    }
};

// Keeps every triangle still flagged 1 around a queued kept vertex, and
// its vertices, until no new vertex is kept.
void SpreadKept(const VertexTriangles& around, const int32_t* index, std::vector<int32_t>& queue,
                uint8_t* triangle_flags, uint8_t* vertex_flags) {
    while (!queue.empty()) {
        const int32_t v = queue.back();
        queue.pop_back();
        for (int32_t k = around.first[v]; k < around.first[v + 1]; ++k) {
            const int32_t t = around.triangles[k];
            // Flag 0 means already kept, and any other value than 1 works as a wall.
            // cut_mesh_by_mesh uses 2 for that purpose.
            if (triangle_flags[t] != 1) continue;
            triangle_flags[t] = 0;
            for (int32_t j = 0; j < 3; ++j) {
                const int32_t w = index[3 * t + j];
                // A vertex is cleared before it is queued, so it enters the queue once at most and
                // the spread ends.
                if (vertex_flags[w] == 0) continue;
                vertex_flags[w] = 0;
                queue.push_back(w);
            }
        }
    }
}

}  // namespace

// Apart from the touched list, the arrays are borrowed: the border and the meshes behind it must
// outlive this object and stay unchanged while it works.
void mesh_intersection::set_border(const mesh_intersection_border& border) {
    positions_a = border.positions_a;
    indices_a = border.indices_a;
    normals_a = border.normals_a.data;
    normals_b = border.normals_b.data;
    loop_points = border.loop_points.data;
    loop_a = border.loop_a.data;
    loop_b = border.loop_b.data;
    loop_starts = border.group_starts;
    // The starts include the end of the last loop, so there is one loop fewer than entries: 3
    // starts bound 2 loops, and loop g runs from loop_starts[g] to loop_starts[g + 1].
    loop_count = border.group_count > 0 ? border.group_count - 1 : 0;
    touched.count = 0;
    // The touched triangles are copied because prepare_polygons reorders them. If the copy cannot
    // be had, the list stays empty.
    if (SetCount(touched, border.touched_a.count)) {
        memcpy(touched.data, border.touched_a.data, sizeof(int32_t) * size_t(touched.count));
    }
}

// The complement, unlike a minus sign, keeps loop point 0 apart from vertex 0: point 0 has code -1
// and point 2 has code -3. Loop points are held in double and rounded to float here.
Vector3f mesh_intersection::entry_point(int32_t code) const {
    if (code >= 0) return positions_a->data[code];
    Vector3f p;
    loop_points[~code].ToFloat(p);
    return p;
}

// Sorts the directed edges in place so that each one starts where the one before it ends, and
// stores the exclusive end of each closed loop, counted in edges. The edges (1,2) (3,1) (2,3)
// become (1,2) (2,3) (3,1) with the single end 3.
void mesh_intersection::chain_edges(int32_t* edges, int32_t edge_count,
                                    BorderStore<int32_t>& loop_ends) {
    loop_ends.count = 0;
    int32_t i = 0;
    while (i < edge_count) {
        const int32_t start = edges[2 * i];
        int32_t at = i;
        while (edges[2 * at + 1] != start) {
            const int32_t end = edges[2 * at + 1];
            int32_t k = at + 1;
            while (k < edge_count && edges[2 * k] != end) ++k;
            // No remaining edge continues from this end, so the outline does not close.
            if (k == edge_count) raise_boolean_error(boolean_error::kContourOpened);
            ++at;
            std::swap(edges[2 * k], edges[2 * at]);
            std::swap(edges[2 * k + 1], edges[2 * at + 1]);
        }
        Push(loop_ends, at + 1);
        i = at + 1;
    }
}

// Grows a group of nearly coplanar, edge-connected triangles from each touched triangle not yet
// taken, the seed, and stores the outline of the group as one polygon. Cutting whole polygons
// instead of single triangles avoids splits along edges that are flat anyway. The seed triangle
// becomes the key by which find_polygon_by_index looks the polygon up.
void mesh_intersection::prepare_polygons() {
    const int32_t points = loop_starts != nullptr ? loop_starts[loop_count] : 0;
    if (!SetCount(point_polygon, points)) return;
    for (int32_t i = 0; i < points; ++i) point_polygon.data[i] = loop_a[i].triangle;

    struct Scratch {
        BorderStore<int32_t> edges{}, loop_ends{};
        ~Scratch() {
            Free(edges);
            Free(loop_ends);
        }
    } scratch;
    BorderStore<int32_t>& edges = scratch.edges;
    const int32_t* index = indices_a.data;
    // The touched list is kept partitioned: finished groups come before i, the current group fills
    // i up to group_end, and the triangles behind it are still free.
    for (int32_t i = 0; i < touched.count;) {
        const int32_t t = touched.data[i];
        const int32_t* c = index + 3 * t;
        edges.count = 0;
        for (int32_t k = 0; k < 3; ++k) {
            Push(edges, c[k]);
            Push(edges, c[(k + 1) % 3]);
        }
        const Vector3d& nt = normals_a[t];
        int32_t group_end = i + 1;
        for (int32_t j = group_end; j < touched.count; ++j) {
            const int32_t u = touched.data[j];
            // The comparison is with the seed's normal, not with that of the neighbour just
            // joined, so small bends cannot add up over a curved surface. A cosine above 0.99
            // allows about 8 degrees. The negated test also turns away a normal that is not a
            // number.
            if (!(std::fabs(RoundToFloat(nt.Dot(normals_a[u])) - 1.0f) < kPlanarLimit)) continue;
            const int32_t* cu = index + 3 * u;
            const int32_t ue[3][2] = {{cu[2], cu[0]}, {cu[0], cu[1]}, {cu[1], cu[2]}};
            bool absorbed = false;
            // Neighbours with the same winding run along their shared edge in opposite directions,
            // hence the search for the reversed edge.
            for (const auto& e : ue) absorbed = absorbed || FindEdge(edges, e[1], e[0]) >= 0;
            if (!absorbed) continue;
            bool overlaps = false;
            for (const auto& e : ue) {
                const int32_t r = FindEdge(edges, e[1], e[0]);
                if (r >= 0) {
                    // A shared edge becomes interior and leaves the outline, while the triangle's
                    // other edges join it. Adding (2, 1, 3) to (0, 1, 2) removes (1, 2) and adds
                    // (3, 2) and (1, 3), which leaves the outline 0 1 3 2.
                    memmove(edges.data + 2 * r, edges.data + 2 * r + 2,
                            sizeof(int32_t) * size_t(edges.count - 2 * r - 2));
                    edges.count -= 2;
                } else {
                    // The same edge twice in one direction: the triangle
                    // covers the region again (added twice or joined
                    // through a non-manifold edge).
                    overlaps = overlaps || FindEdge(edges, e[0], e[1]) >= 0;
                    Push(edges, e[0]);
                    Push(edges, e[1]);
                }
            }
            if (overlaps) raise_boolean_error(boolean_error::kIncorrectTriangleAdding);
            // Opens a place at the end of the group by moving the free triangles before j up by
            // one, which overwrites u's old place.
            memmove(touched.data + group_end + 1, touched.data + group_end,
                    sizeof(int32_t) * size_t(j - group_end));
            touched.data[group_end++] = u;
            // The scan starts again behind the group, because a triangle passed over earlier may
            // touch the outline now that it has grown.
            j = group_end - 1;
        }

        chain_edges(edges.data, edges.count / 2, scratch.loop_ends);

        // Project along the normal's largest component, keeping the
        // contour counter-clockwise in (u, v).
        const double ax = std::fabs(nt.x), ay = std::fabs(nt.y), az = std::fabs(nt.z);
        int32_t d = 0;
        double largest = ax;
        if (ay > largest) {
            d = 1;
            largest = ay;
        }
        if (az > largest) d = 2;
        // For a normal along +z the axes are u = x and v = y; for one along -z they are swapped to
        // u = y and v = x, which undoes the mirroring seen from the other side.
        int32_t axis_u = (d + 1) % 3, axis_v = (d + 2) % 3;
        if (Axis(nt, d) < 0.0) std::swap(axis_u, axis_v);

        const BorderStore<int32_t>& ends = scratch.loop_ends;
        int32_t lowest = 0;
        for (int32_t e = 1; e < edges.count / 2; ++e) {
            if (Axis(positions_a->data[edges.data[2 * e]], axis_u) <
                Axis(positions_a->data[edges.data[2 * lowest]], axis_u)) {
                lowest = e;
            }
        }
        // The point lowest in u must lie on the outer outline, so the first loop has to contain
        // it. More than one loop, as around a group with an opening, is refused as well: the
        // polygon takes a single outline here.
        if (lowest >= ends.data[0]) raise_boolean_error(boolean_error::kNeedsSupport22);
        if (ends.count > 1) raise_boolean_error(boolean_error::kNeedsSupport23);

        polygon p{};
        p.axis_u = axis_u;
        p.axis_v = axis_v;
        p.cut = 1;
        // Parameter 0 marks an original mesh vertex, whereas points taken from a loop get -1.
        // split_polygon and select_region read these marks.
        for (int32_t e = 0; e < ends.data[0]; ++e) {
            Push(p.contour, edges.data[2 * e]);
            Push(p.parameters, 0.0f);
        }
        // The stored copy owns the arrays of p from here on, so p is not freed in this method.
        Push(polygons, p, kGrowth);
        Push(seeds, t, kGrowth);
        // Loop points on absorbed triangles are moved over to the seed. If triangle 9 joined seed
        // 4, its points now read 4, and a loop crossing from one to the other no longer counts as
        // changing polygon.
        for (int32_t k = 0; k < points; ++k) {
            for (int32_t g = i + 1; g < group_end; ++g) {
                if (point_polygon.data[k] == touched.data[g]) point_polygon.data[k] = t;
            }
        }
        i = group_end;
    }
}

// Walks each loop in runs of points that share a seed. A loop with a single run becomes a hole;
// otherwise each run crosses a polygon from border to border and splits it. The points of later
// runs are then matched against the pieces made so far.
void mesh_intersection::find_polygon_by_index() {
    const int32_t* id = point_polygon.data;
    for (int32_t g = 0; g < loop_count; ++g) {
        const int32_t first = loop_starts[g];
        const int32_t end = loop_starts[g + 1];
        const int32_t n = end - first;
        if (n <= 0) continue;
        // Steps within the loop with wrap-around: in a loop of 3 points from 4, point 6 is
        // followed by 4.
        const auto next = [first, n](int32_t i) { return first + (i - first + 1) % n; };

        int32_t last = end - 1;
        while (last > first && id[last] == id[first]) --last;
        // The backward walk finds where a run wraps over the end of the loop, so that it is not
        // split in two. With the seeds 5 5 8 8 5, last stops at the fourth point, and the first
        // run starts at the fifth and continues through the first two.
        if (last == first) {
            // One run: the loop lies inside one polygon and cuts a hole.
            const Vector3f point = entry_point(~first);
            for (int32_t p = 0; p < polygons.count; ++p) {
                // Earlier splits may have left several polygons with this seed, so the position
                // decides among them. One point stands for the loop, which does not leave the
                // polygon.
                if (seeds.data[p] != id[first] || !point_in_polygon(point, p)) continue;
                polygon& host = polygons.data[p];
                for (int32_t i = first; i < end; ++i) {
                    Push(host.hole_points, ~i);
                    Push(host.hole_parameters, -1.0f);
                }
                Push(host.hole_lengths, n);
                break;
            }
            continue;
        }

        const int32_t start = last + 1 == end ? first : last + 1;
        int32_t a = start;
        do {
            const int32_t seed = id[a];
            // b becomes the first point of the next run. It closes this run too, since it lies
            // where the loop passes over the border between the two polygons.
            int32_t b = next(a);
            while (id[b] == seed) b = next(b);
            int32_t accepted = -1;
            int32_t entry = 0, exit = 0, entry_edge = -1, exit_edge = -1, direction = 1;
            float entry_t = kFloatMax, exit_t = kFloatMax;
            for (int32_t p = 0; p < polygons.count && accepted < 0; ++p) {
                if (seeds.data[p] != seed) continue;
                polygons.data[p].cut = 1;
                find_enter_and_exit(a, b, p, first, end, entry, exit, entry_t, exit_t, entry_edge,
                                    exit_edge, direction);
                // A piece takes the run only if both the entry and the exit were found on its
                // contour. A missing one still holds kFloatMax and fails the range test.
                if (entry_t >= 0.0f && entry_t <= 1.0f && exit_t >= 0.0f && exit_t <= 1.0f) {
                    accepted = p;
                }
            }
            if (accepted < 0) raise_boolean_error(boolean_error::kFindPolygonFailed);

            polygon& host = polygons.data[accepted];
            const int32_t count = host.contour.count;
            // Brings the end of the entry edge to the front and its start to the back, so that
            // split_polygon can append the run at the entry. With 4 points, entry edge 1 and exit
            // edge 3, the shift is 2, the order becomes 2 3 0 1, and the exit vertex moves to
            // place 1.
            const int32_t shift = (entry_edge + 1) % count;
            RotateLeft(host.contour, shift);
            RotateLeft(host.parameters, shift);
            const int32_t entry_at = count - 1;
            const int32_t exit_at = (exit_edge - shift + count) % count;
            split_polygon(entry, exit, first, end, direction, host.contour.data[entry_at],
                          host.contour.data[exit_at], entry_t, exit_t, accepted);
            a = b;
        } while (a != start);
    }
}

// Looks for the contour edges on which the run's ends a and b lie, and tells entry from exit by
// the normal of B there. The sign of the provisional values records the direction: a as entry
// gives a + 1 and b as exit b + 1, while the reverse gives ~b and ~a. With a = 4 and b = 7 this is
// 5 and 8, or -8 and -5.
void mesh_intersection::find_enter_and_exit(int32_t a, int32_t b, int32_t polygon_index,
                                            int32_t first, int32_t end, int32_t& entry,
                                            int32_t& exit, float& entry_t, float& exit_t,
                                            int32_t& entry_edge, int32_t& exit_edge,
                                            int32_t& direction) {
    const polygon& p = polygons.data[polygon_index];
    const int32_t n = end - first;
    // The normal used at b comes from the point before it, with wrap-around, because b itself
    // already opens the next run.
    const int32_t before_b = first + (b - first - 1 + n) % n;
    const Vector3d& na = normals_b[loop_b[a].triangle];
    const Vector3d& nb = normals_b[loop_b[before_b].triangle];
    float best_a = 1.0f, best_b = 1.0f, best_entry = 1.0f, best_exit = 1.0f;
    entry = exit = 0;
    entry_t = exit_t = kFloatMax;
    entry_edge = exit_edge = -1;
    const int32_t count = p.contour.count;
    for (int32_t k = 0; k < count; ++k) {
        const Vector3f pm = entry_point(p.contour.data[k]);
        const Vector3f pn = entry_point(p.contour.data[(k + 1) % count]);
        Vector3f e = pn;
        e.Sub(pm);
        const float length = e.Length();
        const float length2 = e.LengthSquared();
        // Where point i lies against this edge: the cosine measure and the
        // parameter along the edge.
        const auto measure = [&](int32_t i, float& m, float& t, double& side,
                                 const Vector3d& normal) {
            Vector3d h;
            loop_points[i].Subtract(pm, h);
            const double he = h.Dot(e);
            const float hl = RoundToFloat(std::sqrt(h.LengthSquared()));
            // For an edge from 0 to 4 along x and a point at 1, the cosine is 1, so m is 0, and t
            // is 4 / 16 = 0.25. A point exactly on the edge's start gives 0 / 0, which fails the
            // comparisons below; the edge that ends there can still take it at t = 1.
            m = RoundToFloat(std::fabs(he / (double(hl) * length) - 1.0));
            t = RoundToFloat(he / length2);
            // Positive when the way from the edge's start to the point runs along B's normal, so
            // the edge leaves B there. That end of the run is the exit; zero or less makes it the
            // entry.
            side = h.Dot(normal);
        };
        float m, t;
        double side;
        measure(a, m, t, side, na);
        if (m < best_a && t >= 0.0f && t <= 1.0f) {
            best_a = m;
            if (side > 0.0) {
                if (m < best_exit) {
                    best_exit = m;
                    exit = ~a;
                    exit_t = t;
                    exit_edge = k;
                }
            } else if (m < best_entry) {
                best_entry = m;
                entry = a + 1;
                entry_t = t;
                entry_edge = k;
            }
        }
        measure(b, m, t, side, nb);
        if (m < best_b && t >= 0.0f && t <= 1.0f) {
            best_b = m;
            if (side > 0.0) {
                if (m < best_exit) {
                    best_exit = m;
                    exit = b + 1;
                    exit_t = t;
                    exit_edge = k;
                }
            } else if (m < best_entry) {
                best_entry = m;
                entry = ~b;
                entry_t = t;
                entry_edge = k;
            }
        }
    }
    // Mixed signs would mean that the same end of the run served as both entry and exit, which
    // gives no direction to walk.
    if ((entry < 0 && exit > 0) || (entry > 0 && exit < 0)) {
        raise_boolean_error(boolean_error::kEnterExitDirection);
    }
    direction = entry < 0 ? -1 : 1;
    if (entry < 0) {
        entry = -entry;
        exit = -exit;
    }
    // Takes the 1 back off that kept point 0 distinct from the initial 0, which means nothing
    // found.
    --entry;
    --exit;
    // The best edge may still be a poor one. A cosine more than 0.0001 off 1, about 0.8 degrees,
    // voids the parameter so that the caller tries the next piece.
    if (best_entry > kOnEdgeLimit) entry_t = kFloatMax;
    if (best_exit > kOnEdgeLimit) exit_t = kFloatMax;
}

// Cuts one polygon in two along a run. Take the contour 2 3 0 1 with entry E on edge 1-2 and exit
// X on edge 3-0: the old polygon becomes 0 1 E X and the new piece 2 3 X E. Both share the run in
// opposite directions, which preserves their winding. The caller must have rotated the contour so
// that the entry edge closes it.
void mesh_intersection::split_polygon(int32_t entry, int32_t exit, int32_t first, int32_t end,
                                      int32_t direction, int32_t entry_vertex, int32_t exit_vertex,
                                      float entry_t, float exit_t, int32_t polygon_index) {
    const int32_t n = end - first;
    const auto step = [first, n](int32_t i, int32_t by) {
        return first + (i - first + by + n) % n;
    };
    {
        polygon& p = polygons.data[polygon_index];
        for (int32_t i = entry;; i = step(i, direction)) {
            Push(p.contour, ~i);
            Push(p.parameters, -1.0f);
            if (i == exit) break;
        }
    }

    int32_t k = 0;
    // With entry and exit on one edge and the exit not before the entry, k stays 0: the old
    // polygon keeps its whole contour plus the run, and the piece consists of the run alone.
    if (exit_vertex != entry_vertex || exit_t < entry_t) {
        polygon& p = polygons.data[polygon_index];
        while (k < p.contour.count && p.contour.data[k] != exit_vertex) ++k;
        // An exit beyond the vertex sends that vertex to the new piece. An exit exactly on a mesh
        // vertex, with exit_t 0, leaves it with the old polygon.
        if (k < p.contour.count && exit_t > p.parameters.data[k]) ++k;
        // The first k points belong to the new piece. Moving them to the end lets the old polygon
        // drop them later by lowering its count.
        RotateLeft(p.contour, k);
        RotateLeft(p.parameters, k);
    }

    polygon piece{};
    {
        const polygon& p = polygons.data[polygon_index];
        piece.axis_u = p.axis_u;
        piece.axis_v = p.axis_v;
        piece.cut = 0;
        for (int32_t i = p.contour.count - k; i < p.contour.count; ++i) {
            Push(piece.contour, p.contour.data[i]);
            Push(piece.parameters, p.parameters.data[i]);
        }
    }
    // The run is walked backwards from exit to entry, the opposite of its direction in the old
    // polygon.
    for (int32_t i = exit;; i = step(i, -direction)) {
        Push(piece.contour, ~i);
        Push(piece.parameters, -1.0f);
        if (i == entry) break;
    }
    const int32_t seed = seeds.data[polygon_index];
    const int32_t before = polygons.count;
    Push(polygons, piece, kGrowth);
    // The piece was not stored, so its arrays still belong to this method and are released here.
    if (polygons.count == before) {
        FreePolygon(piece);
        return;
    }
    Push(seeds, seed, kGrowth);
    // These references are taken after the push, which may have moved the polygon array.
    polygon& p = polygons.data[polygon_index];
    polygon& split = polygons.data[polygons.count - 1];
    // The old contour must be shortened before the holes are sorted, because point_in_polygon has
    // to test them against its new shape.
    p.contour.count -= k;
    p.parameters.count -= k;

    // Holes that now lie outside the old polygon go to the new one, with
    // their parameters.
    int32_t at = 0, kept = 0, kept_at = 0;
    // The first point decides for the whole hole. Holes that stay are packed towards the front;
    // the write position never passes the read position, so no unread hole is overwritten.
    for (int32_t h = 0; h < p.hole_lengths.count; ++h) {
        const int32_t length = p.hole_lengths.data[h];
        if (point_in_polygon(entry_point(p.hole_points.data[at]), polygon_index)) {
            memmove(p.hole_points.data + kept_at, p.hole_points.data + at,
                    sizeof(int32_t) * size_t(length));
            memmove(p.hole_parameters.data + kept_at, p.hole_parameters.data + at,
                    sizeof(float) * size_t(length));
            p.hole_lengths.data[kept++] = length;
            kept_at += length;
        } else {
            for (int32_t i = at; i < at + length; ++i) {
                Push(split.hole_points, p.hole_points.data[i]);
                Push(split.hole_parameters, p.hole_parameters.data[i]);
            }
            Push(split.hole_lengths, length);
        }
        at += length;
    }
    p.hole_points.count = kept_at;
    p.hole_parameters.count = kept_at;
    p.hole_lengths.count = kept;
}

// Counts the contour edges met by a ray towards +u; an odd number means inside. Holes are ignored,
// and the call belongs before flatten_contours, which appends the holes to the contour and would
// have them tested as part of it.
bool mesh_intersection::point_in_polygon(const Vector3f& point, int32_t polygon_index) const {
    const polygon& p = polygons.data[polygon_index];
    const float pu = Axis(point, p.axis_u);
    const float pv = Axis(point, p.axis_v);
    bool inside = false;
    const int32_t count = p.contour.count;
    for (int32_t k = 0; k < count; ++k) {
        const Vector3f s = entry_point(p.contour.data[k]);
        const Vector3f e = entry_point(p.contour.data[(k + 1) % count]);
        const float su = Axis(s, p.axis_u), sv = Axis(s, p.axis_v);
        const float eu = Axis(e, p.axis_u), ev = Axis(e, p.axis_v);
        if (sv == ev) continue;
        const float high = sv > ev ? sv : ev;
        const float low = sv > ev ? ev : sv;
        if (pv < low || pv > high) continue;
        const float l = (pv - sv) / (ev - sv);
        const float u = su + l * (eu - su);
        // An edge counts at its upper end but not at its lower one. For a ray at v = 2 through the
        // vertex between edges 0-2 and 2-5, only the first counts, so passing a vertex gives one
        // crossing, not two.
        if (pu <= u && (pv == high || (l > 0.0f && l < 1.0f))) inside = !inside;
    }
    return inside;
}

// Marks what to drop with 1 and what to keep with 0. The crossings along an edge settle its end
// vertices, and the kept ones then spread their state over the uncrossed triangles.
void mesh_intersection::classify_vertices(uint8_t* triangle_flags, uint8_t* vertex_flags) const {
    const int32_t corners = indices_a.count;
    const int32_t triangles = corners / 3;
    const int32_t vertices = positions_a->count;
    const int32_t* index = indices_a.data;
    memset(triangle_flags, 1, size_t(triangles));
    memset(vertex_flags, 1, size_t(vertices));

    // Per corner (a directed edge of one triangle), the lowest and highest
    // crossing parameter met so far.
    std::vector<float> lowest(size_t(corners), kFloatMax), highest(size_t(corners), -kFloatMax);
    const int32_t points = loop_starts != nullptr ? loop_starts[loop_count] : 0;
    for (int32_t i = 0; i < points; ++i) {
        const mesh_intersection_border::loop_point_record& r = loop_a[i];
        const int32_t edge_corners[2] = {r.arriving_edge, r.leaving_edge};
        const float edge_t[2] = {r.arriving_t, r.leaving_t};
        const Vector3d& nb = normals_b[loop_b[i].triangle];
        for (int32_t s = 0; s < 2; ++s) {
            const int32_t c = edge_corners[s];
            // A negative corner means that this side of the loop point lies on no edge of A.
            if (c < 0) continue;
            // A value other than 1 keeps the spread below out of crossed triangles.
            triangle_flags[c / 3] = 0;
            const int32_t from = index[c], to = index[NextCorner(c)];
            Vector3f e = positions_a->data[to];
            e.Sub(positions_a->data[from]);
            const double d = nb.Dot(e);
            const float t = edge_t[s];
            // True just for the first crossing of this edge, while both limits still hold their
            // opposite extremes.
            if (lowest[c] > highest[c]) {
                // A negative d means that the edge runs against B's normal and so enters B, which
                // leaves its start outside and kept. Otherwise it leaves B and its end is kept.
                vertex_flags[d < 0.0 ? from : to] = 0;
                lowest[c] = highest[c] = t;
            } else if (t > highest[c]) {
                // With several crossings, the highest one decides the edge's end and the lowest
                // its start. An edge that enters B at 0.3 and leaves it at 0.7 keeps both ends,
                // whichever crossing comes first.
                vertex_flags[to] = d < 0.0 ? 1 : 0;
                highest[c] = t;
            } else if (t < lowest[c]) {
                vertex_flags[from] = d > 0.0 ? 1 : 0;
                lowest[c] = t;
            }
        }
    }

    // Spread from the kept vertices through triangles not yet reached; the
    // crossed triangles stop the spread.
    std::vector<int32_t> queue;
    for (int32_t v = 0; v < vertices; ++v) {
        if (vertex_flags[v] == 0) queue.push_back(v);
    }
    SpreadKept(VertexTriangles(index, corners, vertices), index, queue, triangle_flags,
               vertex_flags);
    // Crossed triangles are dropped whole, because their polygon pieces take their place.
    for (int32_t i = 0; i < touched.count; ++i) triangle_flags[touched.data[i]] = 1;
}

// Marks with 1 the touched triangles and whatever can be reached from their vertices, except that
// the spread does not start at the corners of cut polygons. The rest stays 0, the value that
// assemble_result keeps.
void mesh_intersection::select_region(uint8_t* triangle_flags, uint8_t* vertex_flags) const {
    const int32_t corners = indices_a.count;
    const int32_t vertices = positions_a->count;
    const int32_t* index = indices_a.data;
    memset(triangle_flags, 0, size_t(corners / 3));
    memset(vertex_flags, 0, size_t(vertices));
    for (int32_t i = 0; i < touched.count; ++i) triangle_flags[touched.data[i]] = 1;
    for (int32_t p = 0; p < polygons.count; ++p) {
        const polygon& poly = polygons.data[p];
        if (!poly.cut) continue;
        for (int32_t k = 0; k < poly.contour.count; ++k) {
            // Picks the original mesh vertices and passes over loop points. vertex_flags serves as
            // scratch space for these corners until it is cleared below and takes the result.
            if (poly.parameters.data[k] == 0.0f && poly.contour.data[k] >= 0) {
                vertex_flags[poly.contour.data[k]] = 1;
            }
        }
    }
    std::vector<int32_t> listed;
    std::vector<uint8_t> is_listed(size_t(vertices), 0);
    const auto list = [&](int32_t v) {
        if (is_listed[v]) return;
        is_listed[v] = 1;
        listed.push_back(v);
    };
    for (int32_t i = 0; i < touched.count; ++i) {
        for (int32_t j = 0; j < 3; ++j) {
            const int32_t v = index[3 * touched.data[i] + j];
            if (!vertex_flags[v]) list(v);
        }
    }
    memset(vertex_flags, 0, size_t(vertices));
    const VertexTriangles around(index, corners, vertices);
    // The list grows while it is walked, so the loop goes by index and reads the size anew; an
    // iterator would not survive the growth. is_listed admits a vertex once, which bounds the
    // walk.
    for (size_t at = 0; at < listed.size(); ++at) {
        const int32_t v = listed[at];
        vertex_flags[v] = 1;
        for (int32_t k = around.first[v]; k < around.first[v + 1]; ++k) {
            const int32_t t = around.triangles[k];
            if (triangle_flags[t]) continue;
            triangle_flags[t] = 1;
            for (int32_t j = 0; j < 3; ++j) {
                if (index[3 * t + j] != v) list(index[3 * t + j]);
            }
        }
    }
}

// Appends A's kept triangles and vertices behind the positions already in the result, then closes
// the gaps of dropped vertices. No kept triangle and no index in other may name a dropped vertex,
// because its place goes to another vertex or is cut off. The indices in other must already count
// from the start of the result.
void mesh_intersection::assemble_result(const uint8_t* triangle_flags, const uint8_t* vertex_flags,
                                        BorderStore<int32_t>& other) {
    const int32_t base = result_positions.count;
    const int32_t* index = indices_a.data;
    const int32_t first_index = result_indices.count;
    for (int32_t t = 0; t < indices_a.count / 3; ++t) {
        if (triangle_flags[t] != 0) continue;
        for (int32_t j = 0; j < 3; ++j) Push(result_indices, base + index[3 * t + j], 1024);
    }
    const int32_t vertices = positions_a->count;
    if (result_positions.AppendN(positions_a->data, vertices) < 0 && vertices > 0) return;

    // Each dropped vertex's place goes to the last vertex not dropped.
    std::vector<int32_t> renumber(size_t(result_positions.count));
    for (int32_t v = 0; v < result_positions.count; ++v) renumber[v] = v;
    const auto dropped = [&](int32_t v) { return v >= base && vertex_flags[v - base] == 1; };
    int32_t count = result_positions.count;
    for (int32_t v = base; v < count; ++v) {
        if (!dropped(v)) continue;
        while (count > v + 1 && dropped(count - 1)) --count;
        // Say 2 loop points come first and vertices 2 to 5 have the flags 1 0 1 0. Vertex 5 moves
        // to place 2, vertex 3 stays, vertex 4 falls off the end, and 4 positions remain.
        if (count > v + 1) {
            result_positions.data[v] = result_positions.data[count - 1];
            renumber[count - 1] = v;
        }
        --count;
    }
    // Indices from before this call refer to positions that did not move, so renumbering starts at
    // the triangles added here.
    for (int32_t i = first_index; i < result_indices.count; ++i) {
        result_indices.data[i] = renumber[result_indices.data[i]];
    }
    for (int32_t i = 0; i < other.count; ++i) {
        if (other.data[i] < int32_t(renumber.size())) other.data[i] = renumber[other.data[i]];
    }
    result_positions.SetCount(count);
}

// Lays the outline and its holes one after another in the contour. An outline of 4 points with
// holes of 3 and 5 gives the starts 0 4 7 12. The hole lists are kept, so a second call would
// append them again; splitting must be finished by then.
void mesh_intersection::flatten_contours() {
    for (int32_t i = 0; i < polygons.count; ++i) {
        polygon& p = polygons.data[i];
        p.loop_starts.count = 0;
        Push(p.loop_starts, 0);
        Push(p.loop_starts, p.contour.count);
        for (int32_t k = 0; k < p.hole_points.count; ++k) {
            Push(p.contour, p.hole_points.data[k]);
            Push(p.parameters, p.hole_parameters.data[k]);
        }
        int32_t sum = p.loop_starts.data[1];
        for (int32_t h = 0; h < p.hole_lengths.count; ++h) {
            sum += p.hole_lengths.data[h];
            Push(p.loop_starts, sum);
        }
    }
}

// Finds the edge from this vertex that ends in another mesh vertex and spans the parameter, then
// rotates the contour so that the edge's end comes first and its start last. That is the layout
// split_polygon expects. Without such an edge it returns false and the contour is unchanged.
bool mesh_intersection::rotate_contour(int32_t vertex, float parameter, int32_t polygon_index) {
    polygon& p = polygons.data[polygon_index];
    const int32_t count = p.contour.count;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t next = (k + 1) % count;
        if (p.contour.data[k] != vertex || p.contour.data[next] < 0) continue;
        // A mesh vertex closes the edge at parameter 1.
        float high = p.parameters.data[next];
        if (high == 0.0f) high = 1.0f;
        const float low = p.parameters.data[k];
        if (parameter < low || parameter > high) continue;
        RotateLeft(p.contour, next);
        RotateLeft(p.parameters, next);
        return true;
    }
    return false;
}

// The polygons' own arrays go before the array that holds them. What set_border borrowed is not
// released here.
void mesh_intersection::free_arrays() {
    for (int32_t i = 0; i < polygons.count; ++i) FreePolygon(polygons.data[i]);
    Free(polygons);
    Free(seeds);
    Free(touched);
    Free(point_polygon);
    Free(result_indices);
    result_positions.SetCount(0);
}

namespace {

// A contour point flattened to the polygon's plane axes. It carries its code along, so that
// triangles can be written as codes even after a bridge has put the same point into the loop
// twice.
struct FlatPoint {
    int32_t code;
    double u, v;
};

// Twice the signed area of the triangle, positive when a, b, c turn counter-clockwise: (0,0),
// (1,0), (0,1) gives 1.
double Cross(const FlatPoint& a, const FlatPoint& b, const FlatPoint& c) {
    return (b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u);
}

double SignedArea(const std::vector<FlatPoint>& loop) {
    double area = 0.0;
    for (size_t i = 0; i < loop.size(); ++i) {
        const FlatPoint& a = loop[i];
        const FlatPoint& b = loop[(i + 1) % loop.size()];
        area += a.u * b.v - b.u * a.v;
    }
    return 0.5 * area;
}

// Exact equality is intended: the two copies of a bridge point have identical coordinates.
bool SamePlace(const FlatPoint& a, const FlatPoint& b) {
    return a.u == b.u && a.v == b.v;
}

// Joins a clockwise hole to the counter-clockwise outer loop through a
// bridge from the hole's rightmost point to a visible outer point.
void BridgeHole(std::vector<FlatPoint>& outer, const std::vector<FlatPoint>& hole) {
    size_t m = 0;
    for (size_t i = 1; i < hole.size(); ++i) {
        if (hole[i].u > hole[m].u) m = i;
    }
    const FlatPoint& mp = hole[m];
    // The nearest outer edge the ray towards +u meets, and its end further
    // along u.
    double best = 1e300;
    size_t target = 0;
    bool found = false;
    for (size_t i = 0; i < outer.size(); ++i) {
        const FlatPoint& a = outer[i];
        const FlatPoint& b = outer[(i + 1) % outer.size()];
        // An edge along the ray has no single crossing with it and would divide by zero below.
        if (a.v == b.v || mp.v < std::min(a.v, b.v) || mp.v > std::max(a.v, b.v)) continue;
        const double x = a.u + (mp.v - a.v) * (b.u - a.u) / (b.v - a.v);
        if (x < mp.u || x >= best) continue;
        best = x;
        target = a.u > b.u ? i : (i + 1) % outer.size();
        found = true;
    }
    if (found) {
        // Outer points inside the triangle (M, hit, target) would hide the
        // target; take the one closest in angle to the ray instead.
        const FlatPoint hit{0, best, mp.v};
        const FlatPoint t = outer[target];
        double best_slope = 1e300;
        for (size_t i = 0; i < outer.size(); ++i) {
            const FlatPoint& q = outer[i];
            if (i == target || q.u <= mp.u) continue;
            const double c1 = Cross(mp, hit, q), c2 = Cross(hit, t, q), c3 = Cross(t, mp, q);
            // Both signs are accepted because the triangle's winding depends on whether the target
            // lies above or below the ray.
            const bool inside = (c1 >= 0 && c2 >= 0 && c3 >= 0) || (c1 <= 0 && c2 <= 0 && c3 <= 0);
            if (!inside) continue;
            // The tangent of the angle to the ray orders the candidates as the angle itself would.
            // Points not to the right of M were skipped, so the divisor is positive.
            const double slope = std::fabs(q.v - mp.v) / (q.u - mp.u);
            if (slope < best_slope) {
                best_slope = slope;
                target = i;
            }
        }
    } else {
        // When the ray meets no edge, the bridge goes to the nearest outer point.
        double nearest = 1e300;
        for (size_t i = 0; i < outer.size(); ++i) {
            const double d = (outer[i].u - mp.u) * (outer[i].u - mp.u) +
                             (outer[i].v - mp.v) * (outer[i].v - mp.v);
            if (d < nearest) {
                nearest = d;
                target = i;
            }
        }
    }
    std::vector<FlatPoint> joined(outer.begin(), outer.begin() + ptrdiff_t(target) + 1);
    // The walk around the hole includes its starting point a second time, and the outer part
    // resumes at the target again, so both bridge ends occur twice. An outer loop of 4 and a hole
    // of 3 become one loop of 9 points.
    for (size_t k = 0; k <= hole.size(); ++k) joined.push_back(hole[(m + k) % hole.size()]);
    joined.insert(joined.end(), outer.begin() + ptrdiff_t(target), outer.end());
    outer.swap(joined);
}

// Ear clipping of one simple loop (counter-clockwise) into point codes.
void ClipEars(std::vector<FlatPoint> loop, std::vector<int32_t>& out) {
    while (loop.size() > 3) {
        const size_t n = loop.size();
        size_t ear = n;
        for (size_t i = 0; i < n && ear == n; ++i) {
            const FlatPoint& a = loop[(i + n - 1) % n];
            const FlatPoint& b = loop[i];
            const FlatPoint& c = loop[(i + 1) % n];
            // A flat or reflex corner cannot be an ear.
            if (Cross(a, b, c) <= 0.0) continue;
            bool blocked = false;
            for (size_t j = 0; j < n && !blocked; ++j) {
                const FlatPoint& q = loop[j];
                // Copies of the ear's own corners, left by bridges, would otherwise count as lying
                // on its border and block it.
                if (SamePlace(q, a) || SamePlace(q, b) || SamePlace(q, c)) continue;
                blocked = Cross(a, b, q) >= 0 && Cross(b, c, q) >= 0 && Cross(c, a, q) >= 0;
            }
            if (!blocked) ear = i;
        }
        if (ear == n) {
            // Nothing clips cleanly (rounding): take the most convex corner.
            double widest = -1e300;
            for (size_t i = 0; i < n; ++i) {
                const double c = Cross(loop[(i + n - 1) % n], loop[i], loop[(i + 1) % n]);
                if (c > widest) {
                    widest = c;
                    ear = i;
                }
            }
            // With no convex corner left there is nothing to clip; the triangles written so far
            // stay in the output.
            if (widest <= 0.0) return;
        }
        out.insert(out.end(),
                   {loop[(ear + n - 1) % n].code, loop[ear].code, loop[(ear + 1) % n].code});
        loop.erase(loop.begin() + ptrdiff_t(ear));
    }
    if (loop.size() == 3 && Cross(loop[0], loop[1], loop[2]) > 0.0) {
        out.insert(out.end(), {loop[0].code, loop[1].code, loop[2].code});
    }
}

// Twice the winding number of a closed mesh around a point, from the solid
// angles of its triangles.
double WindingNumber(const Vector3d& p, const Vector3fArray& positions, const int32_t* indices,
                     int32_t index_count) {
    double total = 0.0;
    for (int32_t i = 0; i + 2 < index_count; i += 3) {
        Vector3d a, b, c;
        a.SetFromFloat(positions.data[indices[i]]);
        b.SetFromFloat(positions.data[indices[i + 1]]);
        c.SetFromFloat(positions.data[indices[i + 2]]);
        a.Subtract(p);
        b.Subtract(p);
        c.Subtract(p);
        const double la = std::sqrt(a.LengthSquared());
        const double lb = std::sqrt(b.LengthSquared());
        const double lc = std::sqrt(c.LengthSquared());
        Vector3d bc;
        bc.SetCross(b, c);
        const double num = a.Dot(bc);
        const double den = la * lb * lc + a.Dot(b) * lc + b.Dot(c) * la + c.Dot(a) * lb;
        // Adds the triangle's solid angle, signed by its winding as seen from p. atan2 is needed
        // because den turns negative for a triangle that fills more than half of the view.
        total += 2.0 * std::atan2(num, den);
    }
    // The angles around a point inside a closed, outward-wound mesh add up to 4 pi, and to 0
    // outside it, so the result is 1 or 0. From the centre of an octahedron, 8 faces of pi / 2
    // each give 1.
    return total / (4.0 * 3.14159265358979323846);
}

}  // namespace

// Reads loop_starts, so flatten_contours must have run. The triangles are appended to out as point
// codes, three to a triangle.
void mesh_intersection::triangulate_polygon(int32_t polygon_index,
                                            std::vector<int32_t>& out) const {
    const polygon& p = polygons.data[polygon_index];
    std::vector<std::vector<FlatPoint>> loops;
    for (int32_t l = 0; l + 1 < p.loop_starts.count; ++l) {
        std::vector<FlatPoint> loop;
        for (int32_t k = p.loop_starts.data[l]; k < p.loop_starts.data[l + 1]; ++k) {
            const Vector3f q = entry_point(p.contour.data[k]);
            loop.push_back({p.contour.data[k], Axis(q, p.axis_u), Axis(q, p.axis_v)});
        }
        if (loop.size() < 3) continue;
        const double area = SignedArea(loop);
        // The outline has to be counter-clockwise and the holes clockwise for BridgeHole and
        // ClipEars, whichever way the loops were stored.
        if (loops.empty() ? area < 0.0 : area > 0.0) std::reverse(loop.begin(), loop.end());
        loops.push_back(std::move(loop));
    }
    if (loops.empty()) return;
    std::vector<std::vector<FlatPoint>> holes(loops.begin() + 1, loops.end());
    const auto rightmost = [](const std::vector<FlatPoint>& loop) {
        double u = -1e300;
        for (const FlatPoint& q : loop) u = std::max(u, q.u);
        return u;
    };
    // Holes furthest along u are joined first. A later hole, whose ray runs towards +u, then meets
    // them as part of the outer loop and does not bridge across them.
    std::sort(holes.begin(), holes.end(),
              [&](const auto& x, const auto& y) { return rightmost(x) > rightmost(y); });
    for (const auto& hole : holes) BridgeHole(loops[0], hole);
    ClipEars(loops[0], out);
}

// Writes the part of A outside B to positions and indices, and returns false when no usable loops
// or not enough room could be had. B must be closed and wound outwards for the inside test. The
// outputs are cleared at the start, so they must not be the input arrays.
bool cut_mesh_by_mesh(const Vector3fArray& positions_a, const int32_t* indices_a,
                      int32_t index_count_a, const Vector3fArray& positions_b,
                      const int32_t* indices_b, int32_t index_count_b, Vector3fArray& positions,
                      BorderStore<int32_t>& indices) {
    positions.SetCount(0);
    indices.count = 0;
    struct Work {
        mesh_intersection_border border{};
        mesh_intersection cut{};
        BorderStore<int32_t> polygon_indices{};
        ~Work() {
            border.free_arrays();
            cut.free_arrays();
            Free(polygon_indices);
        }
    } work;
    mesh_intersection_border& border = work.border;
    border.positions_a = &positions_a;
    border.positions_b = &positions_b;
    border.indices_a = {index_count_a, const_cast<int32_t*>(indices_a)};
    border.indices_b = {index_count_b, const_cast<int32_t*>(indices_b)};
    border.prepare();
    const auto outside_b = [&](const Vector3d& p) {
        return WindingNumber(p, positions_b, indices_b, index_count_b) < 0.5;
    };
    if (!border.build()) {
        // Crossing segments without a finished border are a failure, whereas no segments at all
        // means that the surfaces do not meet.
        if (border.segment_ends.count > 0) return false;
        // No crossing: all of A lies on one side of B.
        Vector3d p{};
        if (index_count_a > 0) p.SetFromFloat(positions_a.data[indices_a[0]]);
        // One vertex then speaks for the whole mesh. If it lies inside B the result is empty, and
        // that still counts as success.
        if (index_count_a > 0 && outside_b(p)) {
            positions.AppendN(positions_a.data, positions_a.count);
            for (int32_t i = 0; i < index_count_a; ++i) Push(indices, indices_a[i], 1024);
        }
        return true;
    }

    mesh_intersection& cut = work.cut;
    cut.set_border(border);
    cut.prepare_polygons();
    cut.find_polygon_by_index();
    const int32_t triangles = index_count_a / 3;
    std::vector<uint8_t> triangle_flags(static_cast<size_t>(triangles));
    std::vector<uint8_t> vertex_flags(static_cast<size_t>(positions_a.count));
    cut.classify_vertices(triangle_flags.data(), vertex_flags.data());
    cut.flatten_contours();

    // Loop points come first in the result; mesh A's vertices follow them.
    const int32_t points = border.loop_points.count;
    for (int32_t i = 0; i < points; ++i) {
        Vector3f q;
        border.loop_points.data[i].ToFloat(q);
        cut.result_positions.AppendN(&q, 1);
    }
    // A missing loop point would shift the base on which the index arithmetic below relies.
    if (cut.result_positions.count != points) return false;

    // Each piece lies on one side of B: its largest triangle decides.
    std::vector<uint8_t> touched(static_cast<size_t>(triangles), 0);
    for (int32_t i = 0; i < cut.touched.count; ++i) touched[cut.touched.data[i]] = 1;
    std::vector<int32_t> kept_vertices;
    std::vector<int32_t> pieces;
    for (int32_t p = 0; p < cut.polygons.count; ++p) {
        pieces.clear();
        cut.triangulate_polygon(p, pieces);
        double largest = -1.0;
        Vector3d centre{};
        for (size_t t = 0; t < pieces.size(); t += 3) {
            const Vector3f a = cut.entry_point(pieces[t]);
            const Vector3f b = cut.entry_point(pieces[t + 1]);
            const Vector3f c = cut.entry_point(pieces[t + 2]);
            Vector3d ab{double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
            Vector3d ac{double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
            Vector3d n;
            n.SetCross(ab, ac);
            // The squared length of the cross product grows with the area, which is enough for
            // comparing. The largest triangle is asked because the centre of a thin one may lie so
            // close to B that rounding decides.
            const double area = n.LengthSquared();
            if (area > largest) {
                largest = area;
                centre = {(double(a.x) + b.x + c.x) / 3.0, (double(a.y) + b.y + c.y) / 3.0,
                          (double(a.z) + b.z + c.z) / 3.0};
            }
        }
        // A piece without a triangle still has -1 here and is left out, as is one without area.
        if (largest <= 0.0 || !outside_b(centre)) continue;
        for (const int32_t code : pieces) {
            // Turns codes into result indices. With 6 loop points, code -3 becomes 2 and vertex 4
            // becomes 10.
            Push(work.polygon_indices, code < 0 ? ~code : points + code, 1024);
            // A kept piece may use a vertex that classify_vertices dropped. It is taken back and
            // queued, so that the uncrossed triangles around it can follow.
            if (code >= 0 && vertex_flags[code] != 0) {
                vertex_flags[code] = 0;
                kept_vertices.push_back(code);
            }
        }
    }
    // Untouched triangles around the kept pieces stay with them (a loop
    // inside one triangle crosses no edge that would have kept them).
    for (int32_t t = 0; t < triangles; ++t) {
        // Touched triangles still carry 1, which SpreadKept would turn into kept. The value 2
        // shuts it out; otherwise whole triangles would cover their own cut pieces.
        if (touched[t]) triangle_flags[t] = 2;
    }
    SpreadKept(VertexTriangles(indices_a, index_count_a, positions_a.count), indices_a,
               kept_vertices, triangle_flags.data(), vertex_flags.data());
    for (int32_t t = 0; t < triangles; ++t) {
        if (touched[t]) triangle_flags[t] = 1;
    }

    // The piece indices go through the same renumbering as the kept triangles, since filling the
    // gaps may move vertices they name. They can join the result indices only after that.
    cut.assemble_result(triangle_flags.data(), vertex_flags.data(), work.polygon_indices);
    for (int32_t i = 0; i < work.polygon_indices.count; ++i) {
        Push(cut.result_indices, work.polygon_indices.data[i], 1024);
    }
    positions.AppendN(cut.result_positions.data, cut.result_positions.count);
    for (int32_t i = 0; i < cut.result_indices.count; ++i) {
        Push(indices, cut.result_indices.data[i], 1024);
    }
    return true;
}

}  // namespace geometry
