/*
 * Cuts one connected patch out of a triangle mesh, made of triangles whose normals do not point
 * against a given direction, and gives its vertices two coordinates from 0 to 1, across and along
 * the patch. The build runs in a fixed order: normals and exclusion flags, edge twins, a flood
 * fill into components, the choice of one component by its bounds in a strip frame, then a copy
 * with renumbered vertices. The steps pass their results through member arrays, so each relies on
 * those filled before it. The fill also uses up the exclusion flags, which must be computed afresh
 * before another fill.
 */
#include "geometry/meshcut/mesh_strip_region.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/base/mspace.h"

namespace geometry {

namespace {

constexpr float kFloatMax = 3.4028235e38f;

// Resizes the block and then records the count. A null result counts as failure only for n above
// zero; on failure the old count stays.
template <typename T>
bool SetCount(BorderList<T>& list, int32_t n) {
    if (ResizeGeometryBlock(&list.data, sizeof(T) * size_t(n)) == nullptr && n > 0) return false;
    list.count = n;
    return true;
}

template <typename T>
bool SetBlock(T*& block, int32_t n) {
    return ResizeGeometryBlock(&block, sizeof(T) * size_t(n)) != nullptr || n == 0;
}

template <typename T>
void FreeList(BorderList<T>& list) {
    MemFree(list.data);
    list = {};
}

template <typename T>
void FreeBlock(T*& block) {
    MemFree(block);
    block = nullptr;
}

float Axis(const Vector3f& p, int32_t axis) {
    return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
}

// Corners are numbered three to a triangle, and the step wraps inside the triangle: corner 3 gives
// 3 + 5 % 3 = 5, corner 4 gives 3.
int32_t PreviousCorner(int32_t c) {
    return 3 * (c / 3) + (c + 2) % 3;
}

int32_t NextCorner(int32_t c) {
    return 3 * (c / 3) + (c + 1) % 3;
}

}  // namespace

// Reorders the indices, not the points: each value in the list selects the point whose coordinate
// is compared. Indices with equal coordinates end up in no particular order.
void sort_by_axis(int32_t* indices, int32_t count, int32_t axis, const Vector3f* points) {
    std::sort(indices, indices + count, [points, axis](int32_t a, int32_t b) {
        return Axis(points[a], axis) < Axis(points[b], axis);
    });
}

void mesh_strip_region::compute_normals() {
    const int32_t triangles = indices->count / 3;
    if (!SetCount(normals, triangles) || !SetBlock(excluded, triangles)) return;
    const Vector3f* p = positions->data;
    for (int32_t t = 0; t < triangles; ++t) {
        const int32_t* c = indices->data + 3 * t;
        Vector3f e1 = p[c[1]], e2 = p[c[2]];
        e1.Sub(p[c[0]]);
        e2.Sub(p[c[0]]);
        Vector3f& n = normals.data[t];
        n.Cross(e1, e2);
        const float length = n.Length();
        // Written as a negated test so that a NaN length is caught along with zero, before the
        // division below.
        if (!(length > 0.0f)) {
            // No area, no facing: the triangle joins no region.
            n = {0.0f, 0.0f, 0.0f};
            excluded[t] = 1;
            continue;
        }
        n.Scale(RoundToFloat(1.0 / length));
        // A triangle edge-on to the direction, with a dot product of exactly zero, stays in.
        excluded[t] = n.Dot(direction) < 0.0f ? 1 : 0;
    }
}

// Pairs corners whose outgoing edges join the same two vertex indices in opposite directions; -1
// marks an edge without a partner. For triangles (0,1,2) and (2,1,3), k = 2 gives p = 1, the edge
// 1 to 2, and c = 3 starts the edge 2 to 1, so twins[1] = 3 and twins[3] = 1. Vertices at equal
// positions but with different indices do not connect.
void mesh_strip_region::build_twins() {
    const int32_t corners = indices->count - indices->count % 3;
    if (!SetBlock(twins, corners)) return;
    for (int32_t c = 0; c < corners; ++c) twins[c] = -1;
    const int32_t* v = indices->data;
    // The last triangle has no later one to search, so with six corners k stops at 2.
    for (int32_t k = 0; k + 3 < corners; ++k) {
        const int32_t p = PreviousCorner(k);
        const int32_t later = 3 * (k / 3 + 1);
        for (int32_t c = later; c < corners; ++c) {
            if (v[c] != v[k] || v[NextCorner(c)] != v[p]) continue;
            twins[p] = c;
            twins[c] = p;
        }
    }
}

// Flood fills over the twins. Each component is a run of triangle_order, given by its first slot
// and length: regions of four and two triangles become {0, 4} and {4, 2}. Returns false when every
// triangle was excluded as well as when memory runs out.
bool mesh_strip_region::find_components() {
    const int32_t triangles = indices->count / 3;
    components.count = 0;
    if (!SetBlock(corner_visited, 3 * triangles)) return false;
    if (triangles > 0) memset(corner_visited, 0, size_t(3 * triangles));
    if (!SetCount(triangle_order, triangles)) return false;
    int32_t ordered = 0;
    // Every triangle is pushed at most once, so the stack never holds more
    // than the triangle count.
    std::vector<int32_t> stack;
    for (int32_t t = 0; t < triangles; ++t) {
        if (excluded[t]) continue;
        const component opened = {ordered, 0};
        // From here on the flag also means "already taken". Setting it at the push, not at the
        // pop, keeps a triangle reached from two neighbours from entering triangle_order twice.
        excluded[t] = 1;
        stack.push_back(t);
        while (!stack.empty()) {
            const int32_t u = stack.back();
            stack.pop_back();
            triangle_order.data[ordered++] = u;
            for (int32_t c = 3 * u; c < 3 * u + 3; ++c) {
                if (corner_visited[c]) continue;
                corner_visited[c] = 1;
                const int32_t twin = twins[c];
                if (twin < 0) continue;
                // Marks the far side of the edge too, so it is not tried again from the neighbour.
                corner_visited[twin] = 1;
                if (excluded[twin / 3]) continue;
                excluded[twin / 3] = 1;
                stack.push_back(twin / 3);
            }
        }
        if (!SetCount(components, components.count + 1)) return false;
        components.data[components.count - 1] = {opened.first, ordered - opened.first};
    }
    triangle_order.count = ordered;
    return components.count > 0;
}

// Compares components by the squared diagonal of their x and z bounds, leaving out y, which runs
// along the direction: 3 by 4 scores 25. The first of equal scores wins. Needs frame_points to be
// filled.
bool mesh_strip_region::pick_largest() {
    const int32_t n = components.count;
    if (!SetBlock(component_minima, n) || !SetBlock(component_maxima, n)) return false;
    int32_t chosen = -1;
    float largest = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        Vector3f lo = {kFloatMax, kFloatMax, kFloatMax};
        Vector3f hi = {-kFloatMax, -kFloatMax, -kFloatMax};
        const component& c = components.data[i];
        for (int32_t k = c.first; k < c.first + c.count; ++k) {
            const int32_t* corner = indices->data + 3 * triangle_order.data[k];
            for (int32_t j = 0; j < 3; ++j) {
                const Vector3f& p = frame_points.data[corner[j]];
                lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
                hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
            }
        }
        component_minima[i] = lo;
        component_maxima[i] = hi;
        const float dx = hi.x - lo.x, dz = hi.z - lo.z;
        // A component with no extent in x or z cannot be chosen, so the chosen width is above zero
        // when build divides by it.
        if (!(dx > 0.0f && dz > 0.0f)) continue;
        const float extent = RoundToFloat(double(dx) * dx + double(dz) * dz);
        if (chosen < 0 || extent > largest) {
            chosen = i;
            largest = extent;
        }
    }
    if (chosen < 0) return false;
    // The component and its bounds move to slot 0 together, where build reads them. triangle_order
    // needs no change, since each component carries its own start.
    std::swap(components.data[0], components.data[chosen]);
    std::swap(component_minima[0], component_minima[chosen]);
    std::swap(component_maxima[0], component_maxima[chosen]);
    return true;
}

// True does not promise a patch: one that is not longer than it is wide leaves the output lists
// empty and still returns true.
bool mesh_strip_region::build() {
    compute_normals();
    build_twins();
    if (!find_components()) return false;

    // The strip frame looks along the direction with the frame's Z.
    Transform34f strip = frame;
    direction.Negated(strip.axes.axisY);
    strip.axes.axisX.Cross(strip.axes.axisY, frame.axes.axisZ);
    // Crossing again makes Z perpendicular to the other two axes even when the frame's Z leans
    // towards the direction.
    strip.axes.axisZ.Cross(strip.axes.axisX, strip.axes.axisY);
    Transform34f inverse;
    inverse.SetRigidInverse(strip);
    const int32_t vertices = positions->count;
    if (!frame_points.SetCount(vertices)) return false;
    for (int32_t v = 0; v < vertices; ++v) {
        frame_points.data[v] = positions->data[v];
        inverse.TransformPoint(frame_points.data[v]);
    }

    if (!pick_largest()) return false;

    // Copy the chosen region.
    const component& region = components.data[0];
    // The vertex lists are sized for the whole mesh, the most a region can use, and cut to the
    // real count at the end.
    if (!SetBlock(new_index, vertices) || !SetCount(out_normals, region.count) ||
        !SetCount(out_indices, 3 * region.count) || !SetCount(out_positions, vertices) ||
        !SetCount(region_vertices, vertices)) {
        return false;
    }
    for (int32_t v = 0; v < vertices; ++v) new_index[v] = -1;
    int32_t count = 0;
    for (int32_t k = 0; k < region.count; ++k) {
        const int32_t t = triangle_order.data[region.first + k];
        out_normals.data[k] = normals.data[t];
        for (int32_t j = 0; j < 3; ++j) {
            const int32_t v = indices->data[3 * t + j];
            // The first use of a vertex gives it the next output number; later uses share it.
            // Source triangle (7, 2, 9), copied first, becomes (0, 1, 2).
            if (new_index[v] < 0) {
                new_index[v] = count;
                region_vertices.data[count] = v;
                out_positions.data[count] = frame_points.data[v];
                ++count;
            }
            out_indices.data[3 * k + j] = new_index[v];
        }
    }

    // Distance along the strip over the vertices in depth order; x does
    // not count.
    std::vector<float> distance(size_t(count), 0.0f);
    // After this sort region_vertices no longer follows the output numbering, so the loops below
    // go through new_index to reach a vertex's output slot.
    sort_by_axis(region_vertices.data, count, 2, frame_points.data);
    for (int32_t j = 1; j < count; ++j) {
        const Vector3f& p = frame_points.data[region_vertices.data[j]];
        const Vector3f& q = frame_points.data[region_vertices.data[j - 1]];
        const float dy = p.y - q.y, dz = p.z - q.z;
        // Adds up the steps between neighbours in z order: (y, z) of (0, 0), (3, 4) and (3, 6)
        // give distances 0, 5 and 7, and so along values of 0, 5/7 and 1.
        distance[j] = distance[j - 1] + RoundToFloat(std::sqrt(double(dy) * dy + double(dz) * dz));
    }
    const float length = count > 0 ? distance[count - 1] : 0.0f;
    const float lo = component_minima[0].x;
    const float width = component_maxima[0].x - lo;
    int32_t index_count = 3 * region.count;
    if (length > width) {
        if (!SetCount(across, count) || !SetCount(along, count)) return false;
        for (int32_t j = 0; j < count; ++j) {
            const int32_t v = region_vertices.data[j];
            along.data[new_index[v]] = distance[j] / length;
            across.data[new_index[v]] = (frame_points.data[v].x - lo) / width;
        }
    } else {
        index_count = 0;
        count = 0;
    }
    SetCount(out_indices, index_count);
    SetCount(out_positions, count);
    SetCount(out_normals, index_count / 3);
    SetCount(region_vertices, count);
    SetCount(across, count);
    SetCount(along, count);
    return true;
}

// Releases the results and the working arrays; the index and position lists that were the input
// are left alone.
void mesh_strip_region::free_arrays() {
    FreeList(out_positions);
    FreeList(out_normals);
    FreeList(out_indices);
    FreeList(across);
    FreeList(along);
    FreeList(normals);
    FreeBlock(excluded);
    FreeBlock(corner_visited);
    FreeList(components);
    FreeBlock(twins);
    frame_points.SetCount(0);
    FreeList(region_vertices);
    FreeList(triangle_order);
    FreeBlock(new_index);
    FreeBlock(component_minima);
    FreeBlock(component_maxima);
}

}  // namespace geometry
