/*
 * Projects the triangles of a shape along a direction onto a target mesh and returns the covered
 * area as an indexed mesh on the target's surface. A run selects nearby, suitably facing
 * triangles, links the target's neighbours, then spreads from the nearest target triangle,
 * clipping each one reached against the selected shape triangles. The clipped polygons are cut
 * into fans, and their points are merged by keys naming the mesh vertices or edges they came from.
 * Texture coordinates and snapping read those keys and the source triangles afterwards, so they
 * need a finished run.
 */
#include "geometry/meshcut/mesh_projection.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "geometry/closest_point.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"
#include "runtime/content/model_mesh.h"

namespace geometry {

namespace {

// Two target edges match by position within this squared distance (split
// vertices of one surface).
constexpr float kWeldDistanceSquared = 1e-6f;
// A clip walk visits each triangle's edges at most twice round; float tests
// that disagree between the two triangles could otherwise keep it going.
constexpr int kWalkEdgeLimit = 2 * (3 + 3);
// find_triangle_at_origin's tolerance on the sum of the weights.
constexpr float kWeightSumTolerance = 0.0001f;
// Output triangles per polygon: a fan over at most six points.
constexpr int32_t kIndicesPerPolygon = 3 * (mesh_projection::kPointsPerPair - 2);

Vector3f Minus(const Vector3f& a, const Vector3f& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector3f Cross(const Vector3f& a, const Vector3f& b) {
    Vector3f c;
    c.Cross(a, b);
    return c;
}

// a + t (b - a), with b - a given.
Vector3f Along(const Vector3f& a, float t, const Vector3f& delta) {
    return {RoundToFloat(a.x + double(t) * delta.x), RoundToFloat(a.y + double(t) * delta.y),
            RoundToFloat(a.z + double(t) * delta.z)};
}

// (1 - s) a + s b.
Vector3f Blend(const Vector3f& a, const Vector3f& b, float s) {
    const double r = RoundToFloat(1.0 - s);
    return {RoundToFloat(r * a.x + double(s) * b.x), RoundToFloat(r * a.y + double(s) * b.y),
            RoundToFloat(r * a.z + double(s) * b.z)};
}

// Capacity += add (the block keeps its contents).
template <typename T>
bool Grow(ProjectionStore<T>& store, int64_t add) {
    if (add <= 0) return true;
    const int64_t n = int64_t(store.capacity) + add;
    // Keeps the byte size within a signed 32-bit number.
    if (n > INT32_MAX / int64_t(sizeof(T))) return false;
    if (ResizeBlock(&store.data, sizeof(T) * size_t(n)) == nullptr) return false;
    // The capacity is now at least add, whatever it was before, so callers can pass the full need
    // of a run.
    store.capacity = int32_t(n);
    return true;
}

// Capacity exactly n.
template <typename T>
bool SetCapacity(ProjectionStore<T>& store, int32_t n) {
    // The element count is limited so that the byte size fits a signed 32-bit number. A null block
    // is accepted for n = 0.
    if (n < 0 || int64_t(n) > INT32_MAX / int64_t(sizeof(T))) return false;
    if (ResizeBlock(&store.data, sizeof(T) * size_t(n)) == nullptr && n > 0) return false;
    store.capacity = n;
    return true;
}

template <typename T>
bool SetCount(ProjectionList<T>& list, int64_t n) {
    if (n < 0 || n > INT32_MAX / int64_t(sizeof(T))) return false;
    // A null block is a failure unless nothing was asked for; the count changes on success alone.
    if (ResizeBlock(&list.data, sizeof(T) * size_t(n)) == nullptr && n > 0) return false;
    list.count = int32_t(n);
    return true;
}

template <typename T>
void Release(T*& data) {
    // Clearing the pointer keeps a second release from freeing the block again.
    MemFree(data);
    data = nullptr;
}

// A heap block that lives for one call.
template <typename T>
struct ScratchBlock {
    T* data = nullptr;
    ~ScratchBlock() { MemFree(data); }
    bool Allocate(int64_t n) {
        if (n < 0 || n > INT32_MAX / int64_t(sizeof(T))) return false;
        // At least one element is requested, so that an empty request is not taken for a failure.
        return ResizeBlock(&data, sizeof(T) * size_t(n > 0 ? n : 1)) != nullptr;
    }
};

// The signed weight of corner a of triangle (a, b, c) at y: the ratio of
// the areas of (b, c, y) and (b, c, a). False for a triangle without area.
bool CornerWeight(const Vector3f& a, const Vector3f& b, const Vector3f& c, const Vector3f& y,
                  float& weight) {
    // Both cross products share the edge b to c, so their lengths compare the two areas. For a =
    // (0,0,0), b = (1,0,0), c = (0,1,0) and y = (0.25,0.25,0), the lengths are 0.5 and 1 and the
    // weight is 0.5.
    const Vector3f cb = Minus(c, b);
    const Vector3f m = Cross(cb, Minus(y, b));
    const Vector3f f = Cross(cb, Minus(a, b));
    const float ff = f.LengthSquared();
    // Written as a negation so that a NaN area is refused as well.
    if (!(ff > 0.0f)) return false;
    const float ratio = RoundToFloat(double(m.LengthSquared()) / ff);
    weight = RoundToFloat(std::sqrt(double(ratio)));
    // The root has lost the sign: opposite cross products mean that y lies beyond edge b-c, away
    // from a.
    if (f.Dot(m) < 0.0f) weight = -weight;
    return true;
}

// Weights of corners 0 and 1 (the third is 1 - w0 - w1).
bool Barycentric(const Vector3f t[3], const Vector3f& y, float& w0, float& w1) {
    // The second call turns the corners round by one, so that corner 1 takes the place of the
    // weighted corner. y should lie in the triangle's plane; height above it enlarges the weights.
    return CornerWeight(t[0], t[1], t[2], y, w0) && CornerWeight(t[1], t[2], t[0], y, w1);
}

// The fraction of the way from a to b at which y lies (by distance).
float EdgeFraction(const Vector3f& a, const Vector3f& b, const Vector3f& y) {
    const float length = b.DistanceSquared(a);
    if (!(length > 0.0f)) return 0.0f;
    // The ratio is of squared lengths, hence the root: 1 unit along an edge of 4 gives sqrt(1/16)
    // = 0.25. The result has no sign and is not clamped, so a point beyond b gives more than 1.
    return RoundToFloat(std::sqrt(double(RoundToFloat(double(y.DistanceSquared(a)) / length))));
}

// x moved along d onto the plane of triangle t; x itself when the plane is
// parallel to d.
Vector3f OntoPlane(const Vector3f t[3], const Vector3f& d, const Vector3f& x) {
    const Vector3f n = Cross(Minus(t[1], t[2]), Minus(t[1], t[0]));
    const float nd = n.Dot(d);
    if (nd == 0.0f || !std::isfinite(nd)) return x;
    // Solves n . (x + w d - t[1]) = 0 for w, so d need not have unit length. For the plane z = 0,
    // d = (0,0,-2) and x at height 3, w is 1.5.
    const float w = RoundToFloat(-double(n.Dot(Minus(x, t[1]))) / nd);
    return Along(x, w, d);
}

// The side of point p from the line of edge a -> b across the direction,
// given n = (b - a) x d and raw = n . (p - a): +1 outside, -1 inside, 0 only
// for an edge without a line. A point exactly on the line is decided as if
// the shape triangle were shrunk towards its centre c by a vanishing amount
// and then moved by ever smaller steps along x, y and z, so that every
// touching case is one real, untouching position: each pair of point and
// line gets one answer however the walk reaches it, a shape vertex on a
// target edge falls inside and a target vertex on a shape edge outside.
int Side(float raw, const Vector3f& n, const Vector3f& p, const Vector3f& a, bool shapeOwnsPoint,
         const Vector3d& c) {
    if (raw != 0.0f) return raw > 0.0f ? 1 : -1;
    // The shape's own point moves, or else the shape's line does (the other way).
    const Vector3f& moved = shapeOwnsPoint ? p : a;
    // The change of the signed distance for a step towards the centre. If it is 0 as well, the
    // components of n give the change for steps along x, y and z.
    const double towardsCentre =
        n.x * (c.x - moved.x) + n.y * (c.y - moved.y) + double(n.z) * (c.z - moved.z);
    // Moving the line changes the distance the opposite way to moving the point.
    const double sign = shapeOwnsPoint ? 1.0 : -1.0;
    for (double v : {towardsCentre, double(n.x), double(n.y), double(n.z)}) {
        // The first nonzero change decides. For n = (0,2,0) and a shape vertex on the line with
        // the centre 1 below it in y, the value is -2 and the vertex counts as inside.
        if (v != 0.0) return sign * v > 0.0 ? 1 : -1;
    }
    return 0;
}

struct Uv {
    float u, v;
};

// Vertex k's first texture coordinates; (0, 0) where the mesh has none.
Uv MeshUv(const ModelMesh* mesh, int32_t k) {
    // Vertex numbers come from the caller's index lists, so they are checked against the mesh's
    // own count.
    if (mesh == nullptr || k < 0 || uint32_t(k) >= mesh->uv0.count) return {0.0f, 0.0f};
    const Float2& uv = mesh->uv0[uint32_t(k)];
    return {uv.x, uv.y};
}

Uv WeightedUv(const Uv uv[3], float w0, float w1) {
    // The third weight is what the other two leave of 1, so equal corner values come back
    // unchanged but for rounding.
    const double w2 = RoundToFloat(1.0 - w0 - w1);
    return {RoundToFloat(w0 * double(uv[0].u) + w1 * double(uv[1].u) + w2 * uv[2].u),
            RoundToFloat(w0 * double(uv[0].v) + w1 * double(uv[1].v) + w2 * uv[2].v)};
}

Uv BlendedUv(const Uv& a, const Uv& b, float s) {
    // s = 0 gives a and s = 1 gives b, matching EdgeFraction measured from a to b.
    const double r = RoundToFloat(1.0 - s);
    return {RoundToFloat(r * a.u + double(s) * b.u), RoundToFloat(r * a.v + double(s) * b.v)};
}

// The order within a pair is ignored, because two triangles sharing an edge run along it in
// opposite directions.
bool SamePair(int32_t a, int32_t b, int32_t c, int32_t d) {
    return (a == c && b == d) || (a == d && b == c);
}

}  // namespace

void mesh_projection::project() {
    HeapScope scope(ThreadOwnHeap());
    // The results are cleared first, so an early return leaves an empty mesh and not that of the
    // previous run.
    point_count = 0;
    polygon_count = 0;
    weld_count = 0;
    output_positions.count = 0;
    output_indices.count = 0;
    // Without a shape triangle there is nothing to project.
    if (shape_indices.count < 3 || target_indices.count < 3) return;

    select_triangles();
    // Either list may come back empty, and then there is no pair to clip.
    if (int64_t(selected_target_count) * selected_shape_count == 0) return;

    ScratchBlock<int32_t> adjacency;
    if (!adjacency.Allocate(selected_target_count)) return;
    build_adjacency(adjacency.data);

    // Both counts are in corners, so their product is divided by 3 x 3: 6 and 12 corners are 2 and
    // 4 triangles, or 8 pairs. The sum is done in 64 bits because the product can pass the 32-bit
    // range.
    const int64_t pairs = int64_t(selected_target_count) * selected_shape_count / 9;
    if (pairs > INT32_MAX / kPointsPerPair || !reserve_pairs(int32_t(pairs), kPointsPerPair)) {
        return;
    }
    flood_fill(adjacency.data);

    // Sizes are for the worst case: no two points merge, and each polygon has six points, which
    // make four triangles or 12 indices.
    if (!reserve_weld_table(point_count) || !SetCount(output_positions, point_count) ||
        !SetCount(output_indices, int64_t(kIndicesPerPolygon) * polygon_count)) {
        output_positions.count = 0;
        output_indices.count = 0;
        return;
    }
    // Only the count goes back to 0; the block keeps its room, and weld_point writes into it
    // directly.
    output_positions.count = 0;
    triangulate();
}

// Keeps target triangles near the shape and both meshes' triangles that pass their facing limits,
// as corner indices in compact lists. It also sets seed, where the flood fill begins.
void mesh_projection::select_triangles() {
    selected_target_count = 0;
    selected_shape_count = 0;
    const int32_t shapeCorners = shape_indices.count / 3 * 3;
    if (shapeCorners == 0) return;

    // The box covers the corners that the shape's triangles use, not its whole vertex list.
    Vector3f low = shape_positions.data[shape_indices.data[0]], high = low;
    for (int32_t i = 1; i < shapeCorners; ++i) {
        const Vector3f& p = shape_positions.data[shape_indices.data[i]];
        low = {std::fmin(low.x, p.x), std::fmin(low.y, p.y), std::fmin(low.z, p.z)};
        high = {std::fmax(high.x, p.x), std::fmax(high.y, p.y), std::fmax(high.z, p.z)};
    }
    Vector3d centre;
    centre.Set((low.x + high.x) * 0.5f, (low.y + high.y) * 0.5f, (low.z + high.z) * 0.5f);
    // Half the box diagonal plus a margin of 0.5: a box of 2 x 2 x 1 has a diagonal of 3 and gives
    // a radius of 2.
    const float radius = Minus(high, low).Length() * 0.5f + 0.5f;
    const float radiusSquared = radius * radius;

    const int32_t targetCorners = target_indices.count / 3 * 3;
    // Room for the whole target is made at once, so the writes in the loop need no checks.
    if (!Grow(selected_target_indices, targetCorners) ||
        !Grow(selected_target_normals, targetCorners / 3)) {
        return;
    }
    float best = 3.4028235e38f;
    const float targetLimit = target_facing_limit;
    for (int32_t c = 0; c < targetCorners; c += 3) {
        const int32_t* t = target_indices.data + c;
        Vector3d delta, normal;
        ClosestPointOnTriangle(centre, target_positions.data[t[0]], target_positions.data[t[1]],
                               target_positions.data[t[2]], delta, normal);
        // The distance to the nearest point of the triangle, so a large triangle counts even if
        // its corners are far away.
        const float d = RoundToFloat(delta.LengthSquared());
        // The negated test also skips a distance that is NaN.
        if (!(d < radiusSquared)) continue;
        Vector3f n;
        normal.Normalize().ToFloat(n);
        // Stored before the facing test at the next free place; if the triangle is refused, the
        // next one overwrites it.
        selected_target_normals.data[selected_target_count / 3] = n;
        const float f = n.Dot(direction);
        // The sign of the limit picks the side: 0.5 keeps products above 0.5, -0.5 keeps those
        // below -0.5, and 0 keeps the positive ones.
        if (!((targetLimit >= 0.0f && f > targetLimit) ||
              (targetLimit < 0.0f && f < targetLimit))) {
            continue;
        }
        // Strict, so the first of equally near triangles stays the start.
        if (d < best) {
            best = d;
            // A position in the selected list, as the flood fill needs it, not in the caller's
            // list.
            seed = selected_target_count / 3;
        }
        std::memcpy(selected_target_indices.data + selected_target_count, t, 3 * sizeof(int32_t));
        selected_target_count += 3;
    }

    if (!Grow(selected_shape_indices, shapeCorners) ||
        !Grow(selected_shape_normals, shapeCorners / 3)) {
        // A shape count of 0 makes project stop after the selection.
        selected_shape_count = 0;
        return;
    }
    const float shapeLimit = shape_facing_limit;
    const float m = direction.Length();
    for (int32_t c = 0; c < shapeCorners; c += 3) {
        const int32_t* s = shape_indices.data + c;
        const Vector3f& p0 = shape_positions.data[s[0]];
        const Vector3f& p1 = shape_positions.data[s[1]];
        const Vector3f& p2 = shape_positions.data[s[2]];
        Vector3f n = Cross(Minus(p2, p1), Minus(p0, p1));
        n.Normalize();
        selected_shape_normals.data[selected_shape_count / 3] = n;
        const float f = n.Dot(direction);
        // The limit is multiplied by the direction's length, so it acts as a cosine for a
        // direction of any length: with length 2, a limit of 0.5 asks for a product above 1.
        if (!((shapeLimit >= 0.0f && f > shapeLimit * m) ||
              (shapeLimit < 0.0f && f < shapeLimit * m))) {
            continue;
        }
        std::memcpy(selected_shape_indices.data + selected_shape_count, s, 3 * sizeof(int32_t));
        selected_shape_count += 3;
    }
}

// Slot c holds the selected triangle across the edge from corner c to the next corner, or -1 where
// there is none. Links are made in pairs, and an edge gets at most one neighbour, even where more
// than two triangles meet. The search compares corners pairwise, so its cost grows with the square
// of the selection.
void mesh_projection::build_adjacency(int32_t* slots) const {
    const int32_t n = selected_target_count;
    const int32_t* index = selected_target_indices.data;
    for (int32_t c = 0; c < n; ++c) slots[c] = -1;
    // Next corner within the same triangle: 3 gives 4, and 5 wraps to 3.
    const auto next = [](int32_t c) { return c - c % 3 + (c + 1) % 3; };
    const auto link = [&](const auto& match) {
        // The last triangle is left out because no later one remains to compare it with.
        for (int32_t i = 0; i < n - 3; ++i) {
            if (slots[i] != -1) continue;
            // Looking at later triangles is enough, since a match with an earlier one has filled
            // slot i already.
            for (int32_t j = (i / 3 + 1) * 3; j < n; ++j) {
                if (slots[j] == -1 && match(i, j)) {
                    slots[i] = j / 3;
                    slots[j] = i / 3;
                    break;
                }
            }
        }
    };
    // Edges with the same two vertices in opposite directions come first, so that an exact match
    // is not lost to a merely close one.
    link([&](int32_t i, int32_t j) {
        return index[next(i)] == index[j] && index[i] == index[next(j)];
    });
    const Vector3f* p = target_positions.data;
    // The edges still open are then compared by position, which joins triangles across a seam
    // where vertices are doubled. The limit equals a distance of 0.001.
    link([&](int32_t i, int32_t j) {
        return p[index[next(i)]].DistanceSquared(p[index[j]]) <= kWeldDistanceSquared &&
               p[index[i]].DistanceSquared(p[index[next(j)]]) <= kWeldDistanceSquared;
    });
}

// Visits target triangles breadth first from seed and clips each against all selected shape
// triangles. Polygons are therefore stored in the order of the visit, with their points in one
// contiguous run each.
void mesh_projection::flood_fill(const int32_t* adjacency) {
    const int32_t triangles = selected_target_count / 3;
    ScratchBlock<int32_t> queue;
    ScratchBlock<uint8_t> visited;
    if (!queue.Allocate(triangles) || !visited.Allocate(triangles)) return;
    std::memset(visited.data, 0, size_t(triangles));
    int32_t head = 0, tail = 0;
    queue.data[tail++] = seed;
    // Triangles are marked when they are queued, not when they are taken out. Each enters once, so
    // one place per triangle is enough for the queue.
    visited.data[seed] = 1;
    while (head < tail) {
        const int32_t t = queue.data[head++];
        const int32_t* selected = selected_target_indices.data + 3 * t;
        int32_t target[3] = {selected[0], selected[1], selected[2]};
        // The clip walk needs both triangles to turn the same way about the direction. Exchanging
        // corners 0 and 2 turns one that faces the other way; it is done on a copy, because the
        // edge slots and the stored source triangles follow the selected order.
        if (selected_target_normals.data[t].Dot(direction) < 0.0f) {
            target[0] = selected[2];
            target[2] = selected[0];
        }
        const int32_t pointsBefore = point_count;
        for (int32_t s = 0; s < selected_shape_count; s += 3) {
            const int32_t* chosen = selected_shape_indices.data + s;
            int32_t shape[3] = {chosen[0], chosen[1], chosen[2]};
            // The same turning for the shape's triangle, again on a copy.
            if (selected_shape_normals.data[s / 3].Dot(direction) < 0.0f) {
                shape[0] = chosen[2];
                shape[2] = chosen[0];
            }
            // open_polygon writes at polygon_count, so there must be a free record before it is
            // called.
            if (polygon_count >= polygons.capacity) return;
            open_polygon();
            clip_pair(target, shape, polygon_count);
            ProjectionPolygon& polygon = polygons.data[polygon_count];
            // Fewer than three points enclose no area. They are given back, and since
            // polygon_count has not moved, the next pair reuses the record.
            if (polygon.count < 3) {
                point_count -= polygon.count;
                continue;
            }
            // The source triangles are kept in unturned order: target corners in 0 to 2, shape
            // corners in 3 to 5.
            for (int k = 0; k < 3; ++k) {
                polygon_triangles[k].data[polygon_count] = selected[k];
                polygon_triangles[3 + k].data[polygon_count] = chosen[k];
            }
            ++polygon_count;
        }
        // A triangle that gave no polygon does not pass the fill on. The result is thus one
        // connected patch around the seed, and it is empty when the seed itself is not covered.
        if (point_count == pointsBefore) continue;
        for (int k = 0; k < 3; ++k) {
            const int32_t neighbour = adjacency[3 * t + k];
            if (neighbour != -1 && visited.data[neighbour] == 0) {
                visited.data[neighbour] = 1;
                queue.data[tail++] = neighbour;
            }
        }
    }
}

// Each polygon becomes a fan around its first point: five points give (0,1,2), (0,2,3) and
// (0,3,4). The clip of two triangles is convex, so the fan does not leave it.
void mesh_projection::triangulate() {
    int32_t emitted = 0;
    for (int32_t p = 0; p < polygon_count; ++p) {
        const int32_t n = polygons.data[p].count;
        const int32_t w0 = weld_point(0, p);
        // Stored polygons have at least three points, so points 0 and 1 exist.
        int32_t previous = weld_point(1, p);
        // A negative index means the weld table is full. project gives it one place per polygon
        // point, which is the most it can need.
        if (w0 < 0 || previous < 0) break;
        for (int32_t k = 2; k < n; ++k) {
            const int32_t wk = weld_point(k, p);
            if (wk < 0) break;
            int32_t* triangle = output_indices.data + emitted;
            triangle[0] = w0;
            triangle[1] = previous;
            triangle[2] = wk;
            emitted += 3;
            previous = wk;
        }
    }
    // Cuts the list back from the worst-case size to the indices written.
    SetCount(output_indices, emitted);
    output_positions.count = weld_count;
}

// Grows the stores for points, their keys, polygons and source triangles together, so that one
// count can index each parallel set. False leaves some of them larger than others, and project
// then stops before using them.
bool mesh_projection::reserve_pairs(int32_t pairs, int32_t points_per_pair) {
    point_count = 0;
    polygon_count = 0;
    const int64_t points = int64_t(pairs) * points_per_pair;
    if (!Grow(point_positions, points)) return false;
    for (auto& keys : point_keys) {
        if (!Grow(keys, points)) return false;
    }
    if (!Grow(polygons, pairs)) return false;
    for (auto& triangle : polygon_triangles) {
        if (!Grow(triangle, pairs)) return false;
    }
    return true;
}

// The keys and polygon numbers of a welded vertex share one index, so they get the same capacity.
bool mesh_projection::reserve_weld_table(int32_t n) {
    weld_count = 0;
    for (auto& keys : weld_keys) {
        if (!SetCapacity(keys, n)) return false;
    }
    return SetCapacity(weld_polygons, n);
}

void mesh_projection::open_polygon() {
    // Takes the next record without counting it; flood_fill counts it after the clip has given at
    // least three points.
    polygons.data[polygon_count] = {point_count, 0};
}

// Adds a point to the polygon that was opened last, whose points end at point_count. The three
// results tell the walk to go on, to stop with a finished polygon or to give up.
mesh_projection::Append mesh_projection::append_point(const Vector3f& position,
                                                      const int32_t keys[kProjectionKeys],
                                                      int32_t polygon) {
    ProjectionPolygon& entry = polygons.data[polygon];
    // Meeting the first point again closes the polygon. The two start keys tell its points apart:
    // a target corner 7 has (7,-1), a crossing on the edge from 7 has (7, shape corner). This is
    // tested before the room, so that a full polygon of six can still close.
    if (entry.count > 0 && point_keys[kTargetStart].data[entry.first] == keys[kTargetStart] &&
        point_keys[kShapeStart].data[entry.first] == keys[kShapeStart]) {
        return Append::kClosed;
    }
    if (entry.count >= kPointsPerPair || point_count >= point_positions.capacity) {
        return Append::kFull;
    }
    point_positions.data[point_count] = position;
    for (int k = 0; k < kProjectionKeys; ++k) point_keys[k].data[point_count] = keys[k];
    ++point_count;
    ++entry.count;
    return Append::kAdded;
}

bool mesh_projection::add_point(const Vector3f& position, int32_t target_a, int32_t target_b,
                                int32_t shape_a, int32_t shape_b, int32_t polygon) {
    const int32_t keys[kProjectionKeys] = {target_a, target_b, shape_a, shape_b};
    // Closing and running out of room both come back as false here.
    return append_point(position, keys, polygon) == Append::kAdded;
}

void mesh_projection::clip_pair(const int32_t target_triangle[3], const int32_t shape_triangle[3],
                                int32_t polygon) {
    // A walk that gave up leaves part of an outline. Dropping its points leaves the pair with an
    // empty polygon, which flood_fill skips.
    if (!walk_pair(target_triangle, shape_triangle, polygon)) {
        ProjectionPolygon& entry = polygons.data[polygon];
        point_count = entry.first;
        entry.count = 0;
    }
}

// Follows the outline of the overlap of the two triangles as seen along the direction. It walks
// the edges of one triangle, adds the corners inside the other and the crossings, and changes to
// the other triangle where an edge leaves it. True means the outline closed or there is no
// overlap; false means it ran out of room or edges.
bool mesh_projection::walk_pair(const int32_t target_triangle[3], const int32_t shape_triangle[3],
                                int32_t polygon) {
    const Vector3f& d = direction;
    const Vector3f plane[3] = {target_positions.data[target_triangle[0]],
                               target_positions.data[target_triangle[1]],
                               target_positions.data[target_triangle[2]]};
    // w and wp belong to the triangle being walked, o and op to the other one; swapRoles exchanges
    // them, while plane stays with the target.
    const int32_t* w = target_triangle;
    const int32_t* o = shape_triangle;
    const Vector3f* wp = target_positions.data;
    const Vector3f* op = shape_positions.data;
    bool walkingShape = false, justSwitched = false;
    int a = 0;
    Vector3d centre = {0.0, 0.0, 0.0};
    // The centroid of the shape triangle, towards which Side shrinks the shape when a point lies
    // exactly on a line.
    for (int k = 0; k < 3; ++k) {
        const Vector3f& q = shape_positions.data[shape_triangle[k]];
        centre.x += q.x / 3.0;
        centre.y += q.y / 3.0;
        centre.z += q.z / 3.0;
    }

    const auto add = [&](const Vector3f& position, int32_t ta, int32_t tb, int32_t sa, int32_t sb) {
        const int32_t keys[kProjectionKeys] = {ta, tb, sa, sb};
        return append_point(position, keys, polygon);
    };
    // Keys name the target's edge first and then the shape's, whichever is being walked, so the
    // same crossing gets the same keys from both sides.
    const auto crossingKeys = [&](int f, int32_t keys[kProjectionKeys]) {
        const int32_t wa = w[a], wb = w[(a + 1) % 3], oa = o[f], ob = o[(f + 1) % 3];
        keys[0] = walkingShape ? oa : wa;
        keys[1] = walkingShape ? ob : wb;
        keys[2] = walkingShape ? wa : oa;
        keys[3] = walkingShape ? wb : ob;
    };
    // Continues on edge start of the other triangle.
    const auto swapRoles = [&](int start) {
        std::swap(w, o);
        std::swap(wp, op);
        walkingShape = !walkingShape;
        justSwitched = true;
        a = start;
    };

    for (int visits = 0; visits < kWalkEdgeLimit; ++visits) {
        const Vector3f& vA = wp[w[a]];
        const Vector3f& vB = wp[w[(a + 1) % 3]];
        const Vector3f e = Minus(vB, vA);
        // The normal of the walked edge across the direction; its sign tells on which side of that
        // edge the other triangle's corners lie.
        const Vector3f n1 = Cross(e, d);
        bool inside = true;
        bool hasEntry = false, hasExit = false;
        Vector3f entry = {}, exit = {};
        int entryEdge = 0, exitEdge = 0;
        for (int f = 0; f < 3; ++f) {
            const Vector3f& q0 = op[o[f]];
            const Vector3f& q1 = op[o[(f + 1) % 3]];
            const Vector3f g = Minus(q1, q0);
            const Vector3f n2 = Cross(g, d);
            const float s0 = n2.Dot(Minus(vA, q0));
            const float s1 = n2.Dot(Minus(vB, q0));
            const int side0 = Side(s0, n2, vA, q0, walkingShape, centre);
            // vA is inside when no edge of the other triangle has it on its outer side.
            if (side0 > 0) inside = false;
            // The product is negative only when the ends lie on different sides of this line.
            if (side0 * Side(s1, n2, vB, q0, walkingShape, centre) >= 0) continue;
            const float t0 = n1.Dot(Minus(q0, vA));
            const float t1 = n1.Dot(Minus(q1, vA));
            const int turn0 = Side(t0, n1, q0, vA, !walkingShape, centre);
            // The other edge must also straddle the walked line. Both tests together mean that the
            // two edges themselves cross, not just their lines.
            if (turn0 * Side(t1, n1, q1, vA, !walkingShape, centre) >= 0) continue;
            // Both ends on the line (decided apart only by rounding for a
            // shape without area) give no crossing point.
            if (s0 == s1 || t0 == t1) continue;
            // The crossing always lies on the target's edge.
            const Vector3f x = walkingShape
                                   ? Along(q0, RoundToFloat(double(t0) / (double(t0) - t1)), g)
                                   : Along(vA, RoundToFloat(double(s0) / (double(s0) - s1)), e);
            // The other edge runs from inside the walked line to outside. As both triangles turn
            // the same way, the walk enters the other triangle here; in the reverse case it leaves
            // it.
            if (turn0 < 0) {
                hasEntry = true;
                entry = x;
                entryEdge = f;
            } else {
                hasExit = true;
                exit = x;
                exitEdge = f;
            }
        }
        // The entry of the edge just switched to is the exit just added.
        if (justSwitched) hasEntry = false;

        Append r = Append::kAdded;
        if (inside) {
            if (!walkingShape) {
                // A target corner is known by its first key alone, a shape corner by its third.
                r = add(vA, w[a], -1, -1, -1);
            } else {
                // A target plane parallel to d gives no point.
                const Vector3f n = Cross(Minus(plane[1], plane[2]), Minus(plane[1], plane[0]));
                const float nd = n.Dot(d);
                if (nd != 0.0f) {
                    // The shape's corner is moved along d onto the target's plane, so the polygon
                    // lies on the target: a corner 2 above the plane z = 0 with d = (0,0,-1) gets
                    // t = 2.
                    const float t = RoundToFloat(-double(n.Dot(Minus(vA, plane[1]))) / nd);
                    r = add(Along(vA, t, d), -1, -1, w[a], -1);
                }
            }
            if (r == Append::kClosed) return true;
            if (r == Append::kFull) return false;
        }
        int32_t keys[kProjectionKeys];
        // Corner, entry and exit are added in the order in which the walk meets them on the edge,
        // which keeps the polygon's points in order.
        if (hasEntry) {
            crossingKeys(entryEdge, keys);
            r = add(entry, keys[0], keys[1], keys[2], keys[3]);
            if (r == Append::kClosed) return true;
            if (r == Append::kFull) return false;
        }
        if (hasExit) {
            crossingKeys(exitEdge, keys);
            r = add(exit, keys[0], keys[1], keys[2], keys[3]);
            if (r == Append::kClosed) return true;
            if (r == Append::kFull) return false;
            // Beyond this point the outline follows the other triangle's edge. The walk goes on
            // there from that edge's start, which lies outside, and justSwitched holds back the
            // crossing already added.
            swapRoles(exitEdge);
            continue;
        }
        // A completed edge without an exit: the next corner belongs to the same triangle.
        justSwitched = false;
        a = (a + 1) % 3;
        // A full round without a point means that no target corner is inside and no edges cross.
        // The shape may still lie wholly within the target, so it is walked once as well.
        if (a == 0 && polygons.data[polygon].count == 0) {
            if (walkingShape) return true;  // the projections do not overlap
            swapRoles(0);
        }
    }
    return false;
}

// Returns the output vertex for point k of a polygon, making one if no equal key is found. Points
// are matched by the vertices and edges they came from, not by position, so nearby but unrelated
// points stay apart.
int32_t mesh_projection::weld_point(int32_t k, int32_t polygon) {
    const int32_t p = polygons.data[polygon].first + k;
    const int32_t ta = point_keys[kTargetStart].data[p];
    const int32_t tb = point_keys[kTargetEnd].data[p];
    const int32_t sa = point_keys[kShapeStart].data[p];
    const int32_t sb = point_keys[kShapeEnd].data[p];
    for (int32_t i = 0; i < weld_count; ++i) {
        // Both kinds of corner point have no second target key, and they merge within their own
        // polygon only. Crossings are shared between polygons, since neighbours on either side of
        // an edge find the same one.
        if (tb == -1 && weld_polygons.data[i] != polygon) continue;
        if (SamePair(ta, tb, weld_keys[kTargetStart].data[i], weld_keys[kTargetEnd].data[i]) &&
            SamePair(sa, sb, weld_keys[kShapeStart].data[i], weld_keys[kShapeEnd].data[i])) {
            return i;
        }
    }
    if (weld_count >= weld_polygons.capacity) return -1;
    const int32_t i = weld_count++;
    weld_keys[kTargetStart].data[i] = ta;
    weld_keys[kTargetEnd].data[i] = tb;
    weld_keys[kShapeStart].data[i] = sa;
    weld_keys[kShapeEnd].data[i] = sb;
    // The polygon that first made the vertex is remembered; through it the later steps find a
    // target and a shape triangle that hold the point.
    weld_polygons.data[i] = polygon;
    // A shared crossing keeps the position of the polygon that found it first.
    output_positions.data[i] = point_positions.data[p];
    return i;
}

// Gives each output vertex the shape's texture coordinates at the place it was projected from. How
// they are found depends on the keys: a target corner lies within the shape triangle and is
// weighted, a shape corner has its own, and a crossing is blended along the shape's edge.
void mesh_projection::shape_tex_coords(ProjectionList<float>& pairs) {
    const int32_t n = output_positions.count;
    if (!SetCount(pairs, int64_t(2) * n)) {
        pairs.count = 0;
        return;
    }
    // The block holds two floats per vertex, but the count tells the number of pairs: 10 vertices
    // take 20 floats and count 10.
    pairs.count = n;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = weld_polygons.data[i];
        const int32_t s[3] = {polygon_triangles[3].data[p], polygon_triangles[4].data[p],
                              polygon_triangles[5].data[p]};
        const Vector3f tri[3] = {shape_positions.data[s[0]], shape_positions.data[s[1]],
                                 shape_positions.data[s[2]]};
        // The output lies on the target, so it is moved back along the direction before it is
        // measured against the shape triangle.
        const Vector3f y = OntoPlane(tri, direction, output_positions.data[i]);
        const int32_t ta = weld_keys[kTargetStart].data[i], tb = weld_keys[kTargetEnd].data[i];
        const int32_t sa = weld_keys[kShapeStart].data[i], sb = weld_keys[kShapeEnd].data[i];
        Uv uv;
        if (ta != -1 && tb == -1) {
            const Uv corners[3] = {MeshUv(shape_mesh, s[0]), MeshUv(shape_mesh, s[1]),
                                   MeshUv(shape_mesh, s[2])};
            float w0, w1;
            // A shape triangle without area has no weights: its first corner.
            uv = Barycentric(tri, y, w0, w1) ? WeightedUv(corners, w0, w1) : corners[0];
        } else if (sa != -1 && sb == -1) {
            uv = MeshUv(shape_mesh, sa);
        } else {
            // Neither corner case applies, so this is a crossing and all four keys name vertices.
            const float f = EdgeFraction(shape_positions.data[sa], shape_positions.data[sb], y);
            uv = BlendedUv(MeshUv(shape_mesh, sa), MeshUv(shape_mesh, sb), f);
        }
        pairs.data[2 * i] = uv.u;
        pairs.data[2 * i + 1] = uv.v;
    }
}

// Rebuilds the output positions from the positions stored in target_mesh, using the keys to find
// the place on the matching triangle there. Positions are changed in place, so texture coordinates
// computed afterwards are measured from the new ones. Without a mesh nothing changes.
void mesh_projection::snap_to_target() {
    if (target_mesh == nullptr) return;
    const auto& positions = target_mesh->positions;
    // Leaves out untouched and reports false for a vertex number that the mesh does not have.
    const auto vertex = [&](int32_t k, Vector3f& out) {
        if (k < 0 || uint32_t(k) >= positions.count) return false;
        const Float3& f = positions[uint32_t(k)];
        out = {f.x, f.y, f.z};
        return true;
    };
    for (int32_t i = 0; i < weld_count; ++i) {
        const int32_t p = weld_polygons.data[i];
        Vector3f t[3];
        // A vertex whose source triangle is not fully in the mesh keeps its projected position.
        if (!vertex(polygon_triangles[0].data[p], t[0]) ||
            !vertex(polygon_triangles[1].data[p], t[1]) ||
            !vertex(polygon_triangles[2].data[p], t[2])) {
            continue;
        }
        Vector3f& x = output_positions.data[i];
        // Fractions and weights are measured on the mesh's triangle, so the point is first moved
        // along the direction onto its plane.
        const Vector3f y = OntoPlane(t, direction, x);
        const int32_t ta = weld_keys[kTargetStart].data[i], tb = weld_keys[kTargetEnd].data[i];
        const int32_t sa = weld_keys[kShapeStart].data[i], sb = weld_keys[kShapeEnd].data[i];
        Vector3f a, b;
        if (ta != -1 && tb == -1) {
            // A target corner takes the mesh's vertex exactly, without rounding from a projection.
            if (vertex(ta, a)) x = a;
        } else if (sa != -1 && sb == -1) {
            float w0, w1;
            // A triangle without area has no weights, and the point stays where it is.
            if (!Barycentric(t, y, w0, w1)) continue;
            const double w2 = RoundToFloat(1.0 - w0 - w1);
            x = {RoundToFloat(w0 * double(t[0].x) + w1 * double(t[1].x) + w2 * t[2].x),
                 RoundToFloat(w0 * double(t[0].y) + w1 * double(t[1].y) + w2 * t[2].y),
                 RoundToFloat(w0 * double(t[0].z) + w1 * double(t[1].z) + w2 * t[2].z)};
        } else if (vertex(ta, a) && vertex(tb, b)) {
            // Placing a crossing between the two edge ends keeps it on the edge, so the triangles
            // on both sides still meet there.
            x = Blend(a, b, EdgeFraction(a, b, y));
        }
    }
}

// The counterpart of shape_tex_coords with the roles exchanged: a target corner has its own
// coordinates, a shape corner is weighted within the target triangle, and a crossing is blended
// along the target's edge.
void mesh_projection::target_tex_coords(ProjectionList<float>& pairs) {
    const int32_t n = output_positions.count;
    if (!SetCount(pairs, int64_t(2) * n)) {
        pairs.count = 0;
        return;
    }
    // As for the shape, the count is in pairs and the block holds twice as many floats.
    pairs.count = n;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = weld_polygons.data[i];
        const int32_t t[3] = {polygon_triangles[0].data[p], polygon_triangles[1].data[p],
                              polygon_triangles[2].data[p]};
        const Vector3f tri[3] = {target_positions.data[t[0]], target_positions.data[t[1]],
                                 target_positions.data[t[2]]};
        const Vector3f y = OntoPlane(tri, direction, output_positions.data[i]);
        const int32_t ta = weld_keys[kTargetStart].data[i], tb = weld_keys[kTargetEnd].data[i];
        const int32_t sa = weld_keys[kShapeStart].data[i], sb = weld_keys[kShapeEnd].data[i];
        Uv uv;
        if (ta != -1 && tb == -1) {
            uv = MeshUv(target_mesh, ta);
        } else if (sa != -1 && sb == -1) {
            const Uv corners[3] = {MeshUv(target_mesh, t[0]), MeshUv(target_mesh, t[1]),
                                   MeshUv(target_mesh, t[2])};
            float w0, w1;
            // A target triangle without area gives the coordinates of its first corner.
            uv = Barycentric(tri, y, w0, w1) ? WeightedUv(corners, w0, w1) : corners[0];
        } else {
            const float f = EdgeFraction(target_positions.data[ta], target_positions.data[tb], y);
            uv = BlendedUv(MeshUv(target_mesh, ta), MeshUv(target_mesh, tb), f);
        }
        pairs.data[2 * i] = uv.u;
        pairs.data[2 * i + 1] = uv.v;
    }
}

// Returns the position of the triangle's first corner in indices, a multiple of 3, or -1 when none
// holds the point. Of several triangles that share the point, the first in the list is returned.
int32_t mesh_projection::find_triangle_at_origin(const ProjectionList<int32_t>& indices) const {
    for (int32_t c = 0; c + 2 < indices.count; c += 3) {
        Vector3f t[3];
        bool valid = true;
        for (int k = 0; k < 3; ++k) {
            const int32_t v = indices.data[c + k];
            // Once a corner is out of range, valid stays false, and the whole triangle is skipped.
            valid = valid && v >= 0 && v < target_positions.count;
            if (valid) t[k] = target_positions.data[v];
        }
        if (!valid) continue;
        float w[3];
        bool inside = true;
        for (int j = 0; j < 3 && inside; ++j) {
            // Turning the corners round weighs each one in turn; the loop stops at the first
            // weight outside 0 to 1.
            inside = CornerWeight(t[j], t[(j + 1) % 3], t[(j + 2) % 3], origin, w[j]) &&
                     w[j] >= 0.0f && w[j] <= 1.0f;
        }
        // In the plane the weights add up to 1. Above it each grows with the distance to its edge,
        // so the sum exceeds 1 and a point too far off the plane is refused.
        if (inside && std::fabs(w[0] + w[1] + w[2] - 1.0f) < kWeightSumTolerance) return c;
    }
    return -1;
}

// The input lists of both meshes are released here as well, so they must be blocks this record may
// free. The final reset clears counts, capacities and the mesh pointers; the meshes themselves are
// not freed.
void mesh_projection::free_arrays() {
    Release(target_indices.data);
    Release(shape_indices.data);
    Release(target_positions.data);
    Release(shape_positions.data);
    Release(output_positions.data);
    Release(output_indices.data);
    Release(selected_target_indices.data);
    Release(selected_target_normals.data);
    Release(selected_shape_indices.data);
    Release(selected_shape_normals.data);
    Release(point_positions.data);
    for (auto& keys : point_keys) Release(keys.data);
    Release(polygons.data);
    for (auto& triangle : polygon_triangles) Release(triangle.data);
    for (auto& keys : weld_keys) Release(keys.data);
    Release(weld_polygons.data);
    *this = {};
}

}  // namespace geometry
