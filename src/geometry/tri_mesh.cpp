#include "geometry/tri_mesh.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace geometry {

namespace {

constexpr float kPiFloat = 3.1415927f;

// Corner k of a box: x at max for k in {2, 3, 6, 7}, y at max for k >= 4, z
// at max for k in {1, 2, 5, 6}.
Vector3d BoxCorner(const Bounds3d& box, int k) {
    const bool maxX = k == 2 || k == 3 || k == 6 || k == 7;
    const bool maxY = k >= 4;
    const bool maxZ = k == 1 || k == 2 || k == 5 || k == 6;
    return {maxX ? box.max.x : box.min.x, maxY ? box.max.y : box.min.y,
            maxZ ? box.max.z : box.min.z};
}

struct BoxFace {
    uint32_t flag;
    uint32_t a, b, c, d;
};
constexpr BoxFace kBoxFaces[6] = {
    {kBoxFaceMinY, 0, 1, 2, 3}, {kBoxFaceMaxY, 4, 7, 6, 5}, {kBoxFaceMinX, 0, 4, 5, 1},
    {kBoxFaceMaxZ, 1, 5, 6, 2}, {kBoxFaceMaxX, 2, 6, 7, 3}, {kBoxFaceMinZ, 3, 7, 4, 0},
};

void SetTurnedVertices(TriMesh& mesh, const Vector3d* corners, int n, const Transform3d& t) {
    if (!mesh.vertices.SetCount(n)) return;
    for (int i = 0; i < n; ++i) {
        corners[i].ToFloat(mesh.vertices[i]);
        t.RotateVector(mesh.vertices[i]);
    }
}

bool SetIndices(TriMesh& mesh, std::initializer_list<uint32_t> values) {
    if (!mesh.indices.SetCount(int(values.size()))) return false;
    int i = 0;
    for (const uint32_t v : values) mesh.indices[i++] = v;
    return true;
}

// Renumbers values 0, 1, ... in order of first appearance. Values are any
// 32-bit numbers (stored labels may be far apart, or all ones), so they are
// grouped by sorting rather than through a table indexed by value.
void RenumberByFirstAppearance(uint32_t* values, int n) {
    if (n <= 0) return;
    // Positions ordered by value, then by position: each run of one value
    // starts at that value's first appearance.
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return values[a] != values[b] ? values[a] < values[b] : a < b; });
    // The runs by their first appearance: the k-th of them gets number k.
    std::vector<std::pair<int, int>> runs;  // first position, start in order
    for (int i = 0; i < n; ++i) {
        if (i == 0 || values[order[i]] != values[order[i - 1]]) runs.emplace_back(order[i], i);
    }
    std::sort(runs.begin(), runs.end());
    std::vector<uint32_t> renumbered(static_cast<size_t>(n));
    for (size_t k = 0; k < runs.size(); ++k) {
        const int start = runs[k].second;
        const uint32_t value = values[order[start]];
        for (int i = start; i < n && values[order[i]] == value; ++i) {
            renumbered[order[i]] = static_cast<uint32_t>(k);
        }
    }
    std::copy(renumbered.begin(), renumbered.end(), values);
}

// Whether the three corners of the triangle are vertices of the mesh; the
// indices are compared unsigned, so none past the top half turns negative.
bool NamesItsVertices(const TriMesh& mesh, int triangle) {
    const uint32_t count = uint32_t(mesh.vertices.count);
    return mesh.indices[3 * triangle] < count && mesh.indices[3 * triangle + 1] < count &&
           mesh.indices[3 * triangle + 2] < count;
}

int FindRoot(WordArray& parent, int i) {
    while (int(parent[i]) != i) {
        parent[i] = parent[int(parent[i])];
        i = int(parent[i]);
    }
    return i;
}

void Unite(WordArray& parent, int a, int b) {
    a = FindRoot(parent, a);
    b = FindRoot(parent, b);
    if (a < b) {
        parent[b] = uint32_t(a);
    } else if (b < a) {
        parent[a] = uint32_t(b);
    }
}

}  // namespace

Vector3f TriangleUnitNormal(const Vector3f& a, const Vector3f& b, const Vector3f& c) {
    const Vector3f u = {b.x - a.x, b.y - a.y, b.z - a.z};
    const Vector3f v = {c.x - a.x, c.y - a.y, c.z - a.z};
    Vector3f n = {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const float inverse = 1.0f / length;
    n = {n.x * inverse, n.y * inverse, n.z * inverse};
    return n;
}

// ---------------------------------------------------------------------------
// TriMesh

void TriMesh::Release() {
    vertices.SetCount(0);
    indices.SetCount(0);
    extraA.SetCount(0);
    extraB.SetCount(0);
    names.clear();
    edges.SetCount(0);
    labels.SetCount(0);
    extraC.SetCount(0);
    normals.SetCount(0);
}

void TriMesh::Transform(const Transform3d& t) {
    for (Vector3f& v : vertices) t.TransformPoint(v);
    if (t.IsRightHanded()) return;
    for (int i = 0; i + 2 < indices.count; i += 3) std::swap(indices[i], indices[i + 1]);
    for (MeshEdge& e : edges) std::swap(e.start, e.end);
}

void TriMesh::Append(const TriMesh& other) {
    const int firstVertex = vertices.count;
    vertices.AppendAll(other.vertices);
    const int firstIndex = indices.AppendAll(other.indices);
    if (firstIndex >= 0) {
        for (int i = firstIndex; i < indices.count; ++i) indices[i] += uint32_t(firstVertex);
    }
    const uint32_t oldLabels = uint32_t(labels.count);
    const int firstLabel = labels.AppendAll(other.labels);
    if (firstLabel >= 0) {
        for (int i = firstLabel; i < labels.count; ++i) labels[i] += oldLabels;
    }
}

void TriMesh::ComputeTriangleNormals() {
    const int n = TriangleCount();
    if (!normals.SetCount(n)) return;
    for (int i = 0; i < n; ++i) {
        // A corner that names no vertex leaves the triangle without a
        // normal, as a triangle without area has none.
        if (!NamesItsVertices(*this, i)) {
            normals[i].SetAll(std::numeric_limits<float>::quiet_NaN());
            continue;
        }
        normals[i] =
            TriangleUnitNormal(vertices[int(indices[3 * i])], vertices[int(indices[3 * i + 1])],
                               vertices[int(indices[3 * i + 2])]);
    }
}

void TriMesh::BuildEdges() {
    // New edges are matched only among themselves, so edges already in the
    // array are never joined again. The search for the first new edge
    // running h -> g goes through a hash of (start, end) that remembers the
    // first edge made with each pair; edges never change their ends, so it
    // finds what a search in creation order would.
    MeshEdgeArray added;
    const int triangles = TriangleCount();
    if (triangles == 0 || !added.SetCount(3 * triangles)) return;
    int slots = 16;
    while (slots < 6 * triangles) slots *= 2;
    WordArray table;
    if (!table.SetCount(slots)) return;
    memset(table.data, 0xFF, sizeof(uint32_t) * size_t(slots));
    const auto slotOf = [&](int32_t start, int32_t end) {
        uint32_t h = uint32_t(start) * 0x9E3779B1u ^ (uint32_t(end) * 0x85EBCA77u);
        h ^= h >> 15;
        return int(h & uint32_t(slots - 1));
    };
    int made = 0;
    for (int j = 0; j < triangles; ++j) {
        for (int k = 0; k < 3; ++k) {
            const int32_t g = int32_t(indices[3 * j + k]);
            const int32_t h = int32_t(indices[3 * j + (k + 1) % 3]);
            int s = slotOf(h, g);
            int found = -1;
            for (; table[s] != 0xFFFFFFFFu; s = (s + 1) & (slots - 1)) {
                const MeshEdge& e = added[int(table[s])];
                if (e.start == h && e.end == g) {
                    found = int(table[s]);
                    break;
                }
            }
            if (found >= 0) {
                added[found].secondTriangle = j;
                continue;
            }
            added[made] = {j, -1, g, h};
            for (s = slotOf(g, h); table[s] != 0xFFFFFFFFu; s = (s + 1) & (slots - 1)) {
                const MeshEdge& e = added[int(table[s])];
                if (e.start == g && e.end == h) break;
            }
            if (table[s] == 0xFFFFFFFFu) table[s] = uint32_t(made);
            ++made;
        }
    }
    if (made > 0) edges.AppendN(added.data, made);
}

void TriMesh::BuildLabelBorderEdges() {
    BuildEdges();
    int kept = 0;
    for (int i = 0; i < edges.count; ++i) {
        const MeshEdge e = edges[i];
        const bool inner = !e.IsOpen() && e.firstTriangle >= 0 && e.firstTriangle < labels.count &&
                           e.secondTriangle < labels.count &&
                           labels[e.firstTriangle] == labels[e.secondTriangle];
        if (!inner) edges[kept++] = e;
    }
    edges.SetCount(kept);
}

void TriMesh::LabelComponents(WordArray& out) const {
    const int n = TriangleCount();
    if (!out.SetCount(n)) return;
    for (int i = 0; i < n; ++i) out[i] = uint32_t(i);
    bool changed = edges.count > 0;
    while (changed) {
        changed = false;
        for (const MeshEdge& e : edges) {
            const int a = e.firstTriangle, b = e.secondTriangle;
            if (a < 0 || b < 0 || a >= n || b >= n) continue;
            if (out[a] < out[b]) {
                out[b] = out[a];
                changed = true;
            }
            if (out[b] < out[a]) {
                out[a] = out[b];
                changed = true;
            }
        }
    }
    RenumberByFirstAppearance(out.data, n);
}

void TriMesh::SplitByLabels(const WordArray& triangleLabels, TriMeshArray& out) const {
    const int triangles =
        TriangleCount() < triangleLabels.count ? TriangleCount() : triangleLabels.count;
    uint32_t largest = 0;
    for (int i = 0; i < triangles; ++i) {
        largest = triangleLabels[i] > largest ? triangleLabels[i] : largest;
    }
    out.SetCount(0);
    // One mesh per label up to the largest; labels past what an array can
    // count give none.
    if (largest >= uint32_t(INT32_MAX)) return;
    const int n = triangles == 0 ? 0 : int(largest) + 1;
    if (!out.SetCount(n)) return;

    WordArray perMesh;
    if (n > 0 && !perMesh.SetCount(n)) return;
    for (int m = 0; m < n; ++m) perMesh[m] = 0;
    for (int i = 0; i < triangles; ++i) ++perMesh[int(triangleLabels[i])];
    const bool withLabels = labels.count > 0;
    for (int m = 0; m < n; ++m) {
        out[m].indices.SetCount(int(perMesh[m]) * 3);
        if (withLabels) out[m].labels.SetCount(int(perMesh[m]));
        perMesh[m] = 0;
    }
    for (int i = 0; i < triangles; ++i) {
        TriMesh& target = out[int(triangleLabels[i])];
        const int t = int(perMesh[int(triangleLabels[i])]++);
        if (t * 3 + 2 >= target.indices.count) continue;
        for (int k = 0; k < 3; ++k) target.indices[t * 3 + k] = indices[3 * i + k];
        if (withLabels && t < target.labels.count) {
            target.labels[t] = i < labels.count ? labels[i] : 0;
        }
    }

    // Dense vertex numbers in order of first use.
    WordArray map;
    if (vertices.count > 0 && !map.SetCount(vertices.count)) return;
    for (int m = 0; m < n; ++m) {
        TriMesh& target = out[m];
        if (map.count > 0) memset(map.data, 0xFF, sizeof(uint32_t) * size_t(map.count));
        int used = 0;
        for (uint32_t& index : target.indices) {
            // An index that names no vertex stays as it is.
            if (index >= uint32_t(map.count)) continue;
            uint32_t& slot = map[int(index)];
            if (slot == 0xFFFFFFFFu) slot = uint32_t(used++);
            index = slot;
        }
        if (!target.vertices.SetCount(used)) continue;
        for (int v = 0; v < map.count; ++v) {
            if (map[v] != 0xFFFFFFFFu) target.vertices[int(map[v])] = vertices[v];
        }
        RenumberByFirstAppearance(target.labels.data, target.labels.count);
    }
}

void TriMesh::SplitConnected(TriMeshArray& out) const {
    WordArray components;
    LabelComponents(components);
    SplitByLabels(components, out);
}

void TriMesh::SplitSmooth(TriMeshArray& out) {
    ComputeTriangleNormals();
    if (edges.count == 0) BuildEdges();
    for (MeshEdge& e : edges) {
        if (e.IsOpen() || e.firstTriangle < 0 || e.firstTriangle >= normals.count ||
            e.secondTriangle >= normals.count) {
            continue;
        }
        // A degenerate triangle's normal compares false and stays joined.
        if (normals[e.firstTriangle].Dot(normals[e.secondTriangle]) < kSmoothEdgeDot) {
            e.firstTriangle = -1;
            e.secondTriangle = -1;
        }
    }
    SplitConnected(out);
}

void TriMesh::FindBoundaryLoops(MeshEdgeLoopList& out) const {
    // Open edges join when one starts where the other ends; the components
    // of that relation are the loops, numbered in edge order.
    WordArray open;
    int openCount = 0;
    for (const MeshEdge& e : edges) {
        if (e.IsOpen()) ++openCount;
    }
    if (openCount == 0 || !open.SetCount(openCount)) return;
    openCount = 0;
    for (int i = 0; i < edges.count; ++i) {
        if (edges[i].IsOpen()) open[openCount++] = uint32_t(i);
    }

    // The open edges ordered by start and by end vertex (then by position),
    // so the first one starting or ending at a vertex is found by search
    // whatever the vertex numbers are, including ones that name no vertex.
    WordArray parent;
    if (!parent.SetCount(openCount)) return;
    for (int i = 0; i < openCount; ++i) parent[i] = uint32_t(i);
    const auto startOf = [&](int i) { return uint32_t(edges[int(open[i])].start); };
    const auto endOf = [&](int i) { return uint32_t(edges[int(open[i])].end); };
    std::vector<std::pair<uint32_t, int>> byStart, byEnd;
    byStart.reserve(size_t(openCount));
    byEnd.reserve(size_t(openCount));
    for (int i = 0; i < openCount; ++i) {
        byStart.emplace_back(startOf(i), i);
        byEnd.emplace_back(endOf(i), i);
    }
    std::sort(byStart.begin(), byStart.end());
    std::sort(byEnd.begin(), byEnd.end());
    // The first open edge at vertex v in list, or -1.
    const auto firstAt = [](const std::vector<std::pair<uint32_t, int>>& list, uint32_t v) {
        const auto at = std::lower_bound(list.begin(), list.end(), std::make_pair(v, INT_MIN));
        return at != list.end() && at->first == v ? at->second : -1;
    };
    for (int i = 0; i < openCount; ++i) {
        const int next = firstAt(byStart, endOf(i));
        if (next >= 0) Unite(parent, i, next);
        const int previous = firstAt(byEnd, startOf(i));
        if (previous >= 0) Unite(parent, i, previous);
    }
    WordArray loopOf;
    if (!loopOf.SetCount(openCount)) return;
    for (int i = 0; i < openCount; ++i) loopOf[i] = uint32_t(FindRoot(parent, i));
    RenumberByFirstAppearance(loopOf.data, openCount);
    int loops = 0;
    for (int i = 0; i < openCount; ++i)
        loops = int(loopOf[i]) + 1 > loops ? int(loopOf[i]) + 1 : loops;
    const int first = out.AppendEmpty(loops);
    if (first < 0) return;

    WordArray members;
    for (int l = 0; l < loops; ++l) {
        members.SetCount(0);
        for (int i = 0; i < openCount; ++i) {
            if (int(loopOf[i]) == l) members.AppendRepeated(open[i], 1);
        }
        MeshEdgeLoop& loop = out[first + l];
        if (!loop.SetCount(members.count)) continue;
        // The chain follows end -> start where it can, else takes the first
        // edge left.
        int remaining = members.count;
        loop[0] = &edges[int(members[0])];
        members.RemoveAt(0);
        --remaining;
        for (int c = 1; c < loop.count; ++c) {
            const int32_t end = loop[c - 1]->end;
            int pick = 0;
            for (int m = 0; m < remaining; ++m) {
                if (edges[int(members[m])].start == end) {
                    pick = m;
                    break;
                }
            }
            loop[c] = &edges[int(members[pick])];
            members.RemoveAt(pick);
            --remaining;
        }
    }
}

void TriMesh::SetBox(const Bounds3d& box, const Transform3d& t) {
    Vector3d corners[8];
    for (int k = 0; k < 8; ++k) corners[k] = BoxCorner(box, k);
    SetTurnedVertices(*this, corners, 8, t);
    if (!indices.SetCount(36)) return;
    for (int f = 0; f < 6; ++f) {
        const BoxFace& face = kBoxFaces[f];
        WriteQuadIndices(&indices[6 * f], face.a, face.b, face.c, face.d);
    }
}

int TriMesh::SetBoxFaces(const Bounds3d& box, const Basis3d& axes, uint32_t faces) {
    if (!vertices.SetCount(8)) return 0;
    for (int k = 0; k < 8; ++k) {
        Vector3d corner = BoxCorner(box, k);
        corner.Set(RoundToFloat(corner.x), RoundToFloat(corner.y), RoundToFloat(corner.z));
        Vector3d turned;
        axes.MultiplyVector(corner, turned);
        turned.ToFloat(vertices[k]);
    }
    int selected = 0;
    for (const BoxFace& face : kBoxFaces) selected += (faces & face.flag) != 0 ? 1 : 0;
    if (!indices.SetCount(6 * selected)) return 0;
    int at = 0;
    for (const BoxFace& face : kBoxFaces) {
        if ((faces & face.flag) == 0) continue;
        WriteQuadIndices(&indices[at], face.a, face.b, face.c, face.d);
        at += 6;
    }
    return at;
}

void TriMesh::SetBoxSideQuad(const Bounds3d& box, const Transform3d& t) {
    const Vector3d corners[4] = {{box.max.x, box.min.y, box.max.z},
                                 {box.max.x, box.min.y, box.min.z},
                                 {box.max.x, box.max.y, box.max.z},
                                 {box.max.x, box.max.y, box.min.z}};
    SetTurnedVertices(*this, corners, 4, t);
    SetIndices(*this, {0, 2, 3, 3, 1, 0});
}

void TriMesh::SetBoxSideTriangle(const Bounds3d& box, const Transform3d& t) {
    const Vector3d corners[3] = {{box.max.x, box.min.y, box.max.z},
                                 {box.max.x, (box.min.y + box.max.y) / 2, box.min.z},
                                 {box.max.x, box.max.y, box.max.z}};
    SetTurnedVertices(*this, corners, 3, t);
    SetIndices(*this, {0, 2, 1});
}

// ---------------------------------------------------------------------------
// Arrays of meshes and loops

bool TriMeshArray::SetCount(int n) {
    if (n < 0) return false;
    if (n > count) return AppendN(n - count) >= 0;
    for (int i = n; i < count; ++i) data[i].Release();
    if (ResizeGeometryBlock(&data, sizeof(TriMesh) * size_t(n)) == nullptr && n > 0) return false;
    count = n;
    return true;
}

int TriMeshArray::AppendN(int n) {
    if (n <= 0 || n > INT_MAX - count) return -1;
    const int first = count;
    if (ResizeGeometryBlock(&data, sizeof(TriMesh) * size_t(first + n)) == nullptr) return -1;
    // A zero-filled mesh is an empty one.
    memset(static_cast<void*>(data + first), 0, sizeof(TriMesh) * size_t(n));
    count = first + n;
    return first;
}

int MeshEdgeLoopList::AppendEmpty(int n) {
    const int first = Grow(n);
    if (first >= 0) memset(static_cast<void*>(data + first), 0, sizeof(MeshEdgeLoop) * size_t(n));
    return first;
}

// ---------------------------------------------------------------------------
// Free operations

void BuildBoundsMesh(const Vector3fArray& points, TriMesh& mesh) {
    Bounds3d box;
    points.Bounds(box);
    Transform3d identity;
    identity.SetScaledIdentity(1.0);
    mesh.SetBox(box, identity);
}

float TriangleCornerAngle(const Vector3f& p, const Vector3f& c, const Vector3f& q) {
    if (c.Equals(p) || c.Equals(q)) return 0.0f;
    Vector3f u = {q.x - c.x, q.y - c.y, q.z - c.z};
    Vector3f v = {p.x - c.x, p.y - c.y, p.z - c.z};
    u.Normalize();
    v.Normalize();
    const float d = v.Dot(u);
    if (d >= 1.0f) return 0.0f;
    if (d <= -1.0f) return kPiFloat;
    return RoundToFloat(std::acos(double(d)));
}

void ComputeVertexNormals(const TriMesh& mesh, Vector3fArray& out) {
    if (!out.SetCount(mesh.vertices.count)) return;
    for (Vector3f& n : out) n = {0.0f, 0.0f, 0.0f};
    const int triangles = mesh.TriangleCount();
    for (int t = 0; t < triangles; ++t) {
        if (!NamesItsVertices(mesh, t)) continue;
        const int ia = int(mesh.indices[3 * t]);
        const int ib = int(mesh.indices[3 * t + 1]);
        const int ic = int(mesh.indices[3 * t + 2]);
        const Vector3f &a = mesh.vertices[ia], &b = mesh.vertices[ib], &c = mesh.vertices[ic];
        const Vector3f n = TriangleUnitNormal(a, b, c);
        // A triangle without area has no normal: it adds nothing, where its
        // zero corner angles times a normal that is not a number would
        // spoil the normals of all three of its vertices.
        if (!std::isfinite(n.x + n.y + n.z)) continue;
        Vector3f weighted;
        n.Scaled(TriangleCornerAngle(b, a, c), weighted);
        out[ia].Add(weighted);
        n.Scaled(TriangleCornerAngle(c, b, a), weighted);
        out[ib].Add(weighted);
        n.Scaled(TriangleCornerAngle(a, c, b), weighted);
        out[ic].Add(weighted);
    }
    for (Vector3f& n : out) n.Normalize();
}

void WeldVertices(Vector3fArray& vertices, WordArray& indices) {
    WordArray newIndex;
    if (vertices.count == 0 || !newIndex.SetCount(vertices.count)) return;
    int kept = 0;
    for (int j = 0; j < vertices.count; ++j) {
        // The kept vertices are the first of each coordinate value, in order,
        // so searching them finds what a search of all earlier ones would.
        int match = -1;
        for (int i = 0; i < kept; ++i) {
            if (vertices[i].Equals(vertices[j])) {
                match = i;
                break;
            }
        }
        if (match >= 0) {
            newIndex[j] = uint32_t(match);
        } else {
            newIndex[j] = uint32_t(kept);
            vertices[kept++] = vertices[j];
        }
    }
    vertices.SetCount(kept);
    for (uint32_t& index : indices) {
        if (index < uint32_t(newIndex.count)) index = newIndex[int(index)];
    }
}

}  // namespace geometry
