#include "geometry/shape_mesh_index.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

// Small meshes get the smallest grid that still has a split.
constexpr int kSmallMeshIndexCount = 36;
constexpr int kIndicesPerGridStep = 21;
constexpr double kGridRootPower = 0.3333333432674408;
constexpr float kGridScale = 9.0f;
constexpr float kSortedSearchTolerance = 1e-6f;

float Component(const Vector3f& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// The separating test of one triangle edge e (from v, followed by a) against
// a voxel box: true when the box lies wholly outside the edge in one of the
// three axis projections.
bool EdgeSeparates(const Vector3d& v, const Vector3d& e, const Vector3d& a, const double boxMin[3],
                   const double boxMax[3]) {
    const Vector3d normals[3] = {{0.0, -e.z, e.y}, {e.z, 0.0, -e.x}, {-e.y, e.x, 0.0}};
    for (Vector3d n : normals) {
        if (n.Dot(a) > 0.0) n.Negate();
        const Vector3d corner = {n.x < 0.0 ? boxMax[0] : boxMin[0],
                                 n.y < 0.0 ? boxMax[1] : boxMin[1],
                                 n.z < 0.0 ? boxMax[2] : boxMin[2]};
        Vector3d rel;
        corner.Subtract(v, rel);
        if (n.Dot(rel) > 0.0) return true;
    }
    return false;
}

}  // namespace

int OwnedPairArray::Resize(int n) {
    if (n < 0) return count;
    const int old = count;
    for (int i = n; i < old; ++i) MemFree(data[i].block);
    if (!SetCount(n)) return count;
    if (n > old) memset(static_cast<void*>(data + old), 0, sizeof(OwnedPair) * size_t(n - old));
    return count;
}

void ShapeMeshIndexBuilder::Build(const TriMesh& mesh, bool oriented) {
    const int triangles = mesh.TriangleCount();
    Vector3fArray frameVertices;
    const Vector3fArray* points = SetFrame(mesh, oriented, &frameVertices);
    if (triangles == 0 || points->count == 0) return;
    const double extent[3] = {double(boxMax.x) - boxMin.x, double(boxMax.y) - boxMin.y,
                              double(boxMax.z) - boxMin.z};
    // A vertex at infinity leaves no grid to lay over the box: the index
    // stays empty, and queries pass the shape by.
    if (!std::isfinite(extent[0] + extent[1] + extent[2])) {
        LogLine(kLogError, "ShapeMeshIndexBuilder: mesh box is not finite, no index built");
        return;
    }
    SetResolution(mesh.indices.count, extent);
    // Without its grid there is no index, as for a mesh without triangles.
    if (!PrepareGrid(triangles)) return;
    for (int t = 0; t < triangles; ++t) BinTriangle(mesh, *points, t);

    const int32_t lo[3] = {0, 0, 0};
    BuildCell(lo, resolution);
    grid_.Resize(0);
}

// The index frame and its box, widened by the margin; the vertices as the
// frame sees them (a copy in frameVertices when the frame is oriented).
const Vector3fArray* ShapeMeshIndexBuilder::SetFrame(const TriMesh& mesh, bool oriented,
                                                     Vector3fArray* frameVertices) {
    const Vector3fArray* points = &mesh.vertices;
    Bounds3d box;
    if (oriented && mesh.vertices.count > 0) {
        Basis3d axes;
        axes.SetScaledIdentity(0.0);
        mesh.vertices.FitOrientedBox(box, axes);
        axes.axisX.ToFloat(basis.axisX);
        axes.axisY.ToFloat(basis.axisY);
        axes.axisZ.ToFloat(basis.axisZ);
        frameVertices->CopyFrom(mesh.vertices);
        for (Vector3f& p : *frameVertices) {
            const Vector3d q = {p.x * axes.axisX.x + p.y * axes.axisX.y + p.z * axes.axisX.z,
                                p.x * axes.axisY.x + p.y * axes.axisY.y + p.z * axes.axisY.z,
                                p.x * axes.axisZ.x + p.y * axes.axisZ.y + p.z * axes.axisZ.z};
            q.ToFloat(p);
        }
        points = frameVertices;
    } else {
        mesh.vertices.Bounds(box);
        basis.SetScaledIdentity(1.0f);
    }
    boxMin = {RoundToFloat(box.min.x - kMeshIndexMargin),
              RoundToFloat(box.min.y - kMeshIndexMargin),
              RoundToFloat(box.min.z - kMeshIndexMargin)};
    boxMax = {RoundToFloat(box.max.x + kMeshIndexMargin),
              RoundToFloat(box.max.y + kMeshIndexMargin),
              RoundToFloat(box.max.z + kMeshIndexMargin)};
    return points;
}

// Voxels per axis for a mesh of indexCount indices, shared out by the
// box's extents, and the voxel size.
void ShapeMeshIndexBuilder::SetResolution(int indexCount, const double extent[3]) {
    if (indexCount <= kSmallMeshIndexCount) {
        resolution[0] = 2;
        resolution[1] = resolution[2] = 1;
    } else {
        const int k = indexCount / kIndicesPerGridStep + 1;
        const float r = RoundToFloat(std::pow(double(k), kGridRootPower));
        const int f = int(r * kGridScale);
        const double sum = extent[0] + extent[1] + extent[2];
        for (int a = 0; a < 3; ++a) {
            // Every vertex on one point far out, where the margin is lost to
            // rounding, leaves no extent to share out (0 / 0): one voxel.
            const double share = f * extent[a] / sum + 0.5;
            resolution[a] = share >= 1.0 ? int(share) : 1;
        }
    }
    for (int a = 0; a < 3; ++a) voxelSize_[a] = extent[a] / resolution[a];
}

// An empty grid, and room for the triangles' references and words; false
// when the grid cannot be had.
bool ShapeMeshIndexBuilder::PrepareGrid(int triangles) {
    grid_.Resize(0);
    const int voxels = resolution[0] * resolution[1] * resolution[2];
    if (grid_.Resize(voxels) != voxels) return false;
    references.Grow(2 * triangles);
    const int firstWord = triangleWords_.count;
    if (triangleWords_.SetCount(firstWord + triangles)) {
        memset(triangleWords_.data + firstWord, 0, sizeof(uint32_t) * size_t(triangles));
    }
    return true;
}

// Appends triangle t to every voxel of its bounding range that no edge test
// separates from it.
void ShapeMeshIndexBuilder::BinTriangle(const TriMesh& mesh, const Vector3fArray& points, int t) {
    Vector3d v[3];
    for (int c = 0; c < 3; ++c) {
        const int index = int(mesh.indices[3 * t + c]);
        if (index < 0 || index >= points.count) return;
        v[c].SetFromFloat(points[index]);
    }
    Vector3d e[3];
    v[1].Subtract(v[0], e[0]);
    v[2].Subtract(v[1], e[1]);
    v[0].Subtract(v[2], e[2]);
    // Edges of finite float vertices have finite, positive squares; a
    // repeated vertex gives 0 and a vertex that is not a number fails both.
    const auto edgeOk = [](const Vector3d& edge) {
        const double l = edge.LengthSquared();
        return l > 0.0 && l <= std::numeric_limits<double>::max();
    };
    if (!edgeOk(e[0]) || !edgeOk(e[1]) || !edgeOk(e[2])) return;
    int lo[3], hi[3];
    VoxelRange(v, lo, hi);

    const double origin[3] = {boxMin.x, boxMin.y, boxMin.z};
    const double top[3] = {boxMax.x, boxMax.y, boxMax.z};
    for (int i = lo[0]; i <= hi[0]; ++i) {
        for (int j = lo[1]; j <= hi[1]; ++j) {
            for (int k = lo[2]; k <= hi[2]; ++k) {
                const double vmin[3] = {origin[0] + i * voxelSize_[0],
                                        origin[1] + j * voxelSize_[1],
                                        origin[2] + k * voxelSize_[2]};
                // The last voxel ends on the box itself: count x size may
                // round short of it, and a face lying on the box would then
                // fall outside every voxel.
                const double vmax[3] = {
                    i + 1 == resolution[0] ? top[0] : origin[0] + (i + 1) * voxelSize_[0],
                    j + 1 == resolution[1] ? top[1] : origin[1] + (j + 1) * voxelSize_[1],
                    k + 1 == resolution[2] ? top[2] : origin[2] + (k + 1) * voxelSize_[2]};
                if (EdgeSeparates(v[0], e[0], e[1], vmin, vmax) ||
                    EdgeSeparates(v[1], e[1], e[2], vmin, vmax) ||
                    EdgeSeparates(v[2], e[2], e[0], vmin, vmax)) {
                    continue;
                }
                OwnedPair& voxel = Voxel(i, j, k);
                if (ResizeGeometryBlock(&voxel.block, sizeof(int32_t) * size_t(voxel.value + 1)) ==
                    nullptr) {
                    continue;
                }
                voxel.block[voxel.value++] = t;
            }
        }
    }
}

// The voxels that the bounding box of triangle v covers, per axis [lo, hi].
void ShapeMeshIndexBuilder::VoxelRange(const Vector3d v[3], int lo[3], int hi[3]) const {
    const double origin[3] = {boxMin.x, boxMin.y, boxMin.z};
    for (int a = 0; a < 3; ++a) {
        const double c0 = a == 0 ? v[0].x : a == 1 ? v[0].y : v[0].z;
        const double c1 = a == 0 ? v[1].x : a == 1 ? v[1].y : v[1].z;
        const double c2 = a == 0 ? v[2].x : a == 1 ? v[2].y : v[2].z;
        const double least = std::fmin(c0, std::fmin(c1, c2));
        const double most = std::fmax(c0, std::fmax(c1, c2));
        // A flat axis far out, where the margin is lost to rounding, has no
        // extent: its one voxel holds everything.
        if (!(voxelSize_[a] > 0.0)) {
            lo[a] = hi[a] = 0;
            continue;
        }
        // Held to [-1, count] before truncating: an oriented box far out
        // need not cover every vertex, and the quotient may then lie past
        // what an int holds. Nothing changes inside that range.
        const double count = resolution[a];
        lo[a] = int(std::fmin(std::fmax((least - origin[a]) / voxelSize_[a], -1.0), count));
        hi[a] = int(std::fmin(std::fmax((most - origin[a]) / voxelSize_[a], -1.0), count));
        if (lo[a] < 0) lo[a] = 0;
        // A face on the box's max side can divide out to the count itself:
        // it belongs to the last voxel.
        if (lo[a] > resolution[a] - 1) lo[a] = resolution[a] - 1;
        if (hi[a] > resolution[a] - 1) hi[a] = resolution[a] - 1;
    }
}

int32_t ShapeMeshIndexBuilder::BuildCell(const int32_t lo[3], const int32_t hi[3]) {
    if (hi[0] - lo[0] == 1 && hi[1] - lo[1] == 1 && hi[2] - lo[2] == 1) {
        OwnedPair& voxel = Voxel(lo[0], lo[1], lo[2]);
        if (voxel.value == 0) return -1;
        // A leaf counts its triangles in 16 bits; a voxel with more (a pile of
        // coincident triangles) keeps the ones that fit rather than storing
        // a wrapped count.
        if (voxel.value > INT16_MAX) {
            LogLine(kLogError,
                    "ShapeMeshIndexBuilder: too many triangles in one voxel, some dropped");
            voxel.value = INT16_MAX;
        }
        const int first = references.AppendAll(voxel.block, voxel.value);
        const int leaf = leaves.Reserve();
        if (first < 0 || leaf < 0) return -1;
        leaves[leaf] = {first, int16_t(voxel.value), 0};
        return leaf | kIndexLeafBit;
    }

    int32_t mid[3];
    for (int a = 0; a < 3; ++a) mid[a] = (lo[a] + hi[a]) / 2;
    int occupied = 0;
    int below[3] = {0, 0, 0};
    for (int i = lo[0]; i < hi[0]; ++i) {
        for (int j = lo[1]; j < hi[1]; ++j) {
            for (int k = lo[2]; k < hi[2]; ++k) {
                if (Voxel(i, j, k).value == 0) continue;
                ++occupied;
                below[0] += i < mid[0] ? 1 : 0;
                below[1] += j < mid[1] ? 1 : 0;
                below[2] += k < mid[2] ? 1 : 0;
            }
        }
    }
    if (occupied == 0) return -1;

    // Favour cuts that leave one side with few occupied voxels for its size.
    int axis = -1;
    float best = 0.0f;
    for (int a = 0; a < 3; ++a) {
        if (hi[a] - lo[a] <= 1) continue;
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        const int fewer = occupied - below[a] < below[a] ? occupied - below[a] : below[a];
        const float score =
            float(fewer) / float((mid[a] - lo[a]) * (hi[b] - lo[b]) * (hi[c] - lo[c]));
        if (axis < 0 || score < best) {
            axis = a;
            best = score;
        }
    }

    const int cell = cells.Reserve();
    if (cell < 0) return -1;
    int32_t lowHi[3] = {hi[0], hi[1], hi[2]};
    lowHi[axis] = mid[axis];
    const int32_t low = BuildCell(lo, lowHi);
    int32_t highLo[3] = {lo[0], lo[1], lo[2]};
    highLo[axis] = mid[axis];
    const int32_t high = BuildCell(highLo, hi);
    const float t = float(mid[axis]) / float(resolution[axis]);
    const float least = Component(boxMin, axis), most = Component(boxMax, axis);
    cells[cell] = {low, high, axis, least * (1.0f - t) + t * most};
    return cell;
}

int CountBelow(const Vector3f* vertices, const int32_t* sorted, int count, float x, int axis) {
    const float limit = x - kSortedSearchTolerance;
    int lo = 0, hi = count;
    while (lo < hi) {
        const int m = lo + (hi - lo) / 2;
        if (Component(vertices[sorted[m]], axis) < limit) {
            lo = m + 1;
        } else {
            hi = m;
        }
    }
    return lo;
}

int CountNotAbove(const Vector3f* vertices, const int32_t* sorted, int count, float x, int axis) {
    const float limit = x + kSortedSearchTolerance;
    int lo = 0, hi = count;
    while (lo < hi) {
        const int m = lo + (hi - lo) / 2;
        if (Component(vertices[sorted[m]], axis) <= limit) {
            lo = m + 1;
        } else {
            hi = m;
        }
    }
    return lo;
}

}  // namespace geometry
