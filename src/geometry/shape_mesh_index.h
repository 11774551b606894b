// The search structure of a shape's triangles: a kd-tree whose cells split
// a uniform voxel grid laid over the mesh's box, in the mesh's own frame or
// in a best-fit oriented one. The stored form is a self-relative block that
// model data carries; ShapeMeshIndexBuilder makes the lists it is written
// from (shape_mesh_block.h writes them out).
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/tri_mesh.h"
#include "runtime/files/self_relative.h"

namespace geometry {

// A child code with this bit names a leaf (number in the low 28 bits); -1
// is an empty side; anything else is a cell number.
constexpr int32_t kIndexLeafBit = 0x40000000;
constexpr int32_t kIndexLeafNumberMask = 0x0FFFFFFF;

inline bool IsIndexLeaf(int32_t code) {
    return code != -1 && (code & kIndexLeafBit) != 0;
}
inline int32_t IndexLeafNumber(int32_t code) {
    return code & kIndexLeafNumberMask;
}

// A leaf's run of references: its triangles, then its edges.
struct MeshIndexLeaf {
    int32_t firstReference;
    int16_t triangleCount;
    int16_t edgeCount;
};
static_assert(sizeof(MeshIndexLeaf) == 8, "stored layout");

struct MeshIndexCell {
    int32_t low;
    int32_t high;
    int32_t axis;  // 0 x, 1 y, 2 z
    float split;   // index frame
};
static_assert(sizeof(MeshIndexCell) == 16, "stored layout");

struct ShapeMeshIndex {
    Matrix3f basis;  // index frame axes in shape-local coordinates
    Vector3f boxMin;
    Vector3f boxMax;
    RelArray<int32_t> references;
    RelArray<MeshIndexLeaf> leaves;
    RelArray<MeshIndexCell> cells;  // cell 0 is the root

    bool IsEmpty() const { return cells.count == 0; }
};
static_assert(sizeof(ShapeMeshIndex) == 84, "stored layout");

// The box margin of the index, so flat meshes still have volume.
constexpr float kMeshIndexMargin = 0.001f;

// Pairs {value, owned block}; the blocks are freed with their pair.
struct OwnedPair {
    int32_t value;
    int32_t* block;
};
struct OwnedPairArray : GeometryArray<OwnedPair> {
    ~OwnedPairArray() { Resize(0); }
    // Growing appends zeroed pairs, shrinking frees the removed blocks;
    // returns the new count (the old one when memory runs out).
    int Resize(int n);
};

// A growable list with a capacity that steps by 1024 items.
template <typename T>
struct SteppedList {
    int count = 0;
    T* data = nullptr;
    int capacity = 0;

    SteppedList() = default;
    ~SteppedList() { Free(); }
    SteppedList(const SteppedList&) = delete;
    SteppedList& operator=(const SteppedList&) = delete;

    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }
    // The new item's index, -1 when memory runs out.
    int Reserve() {
        if (count == capacity) {
            if (ResizeGeometryBlock(&data, sizeof(T) * size_t(capacity + 1024)) == nullptr) {
                return -1;
            }
            capacity += 1024;
        }
        return count++;
    }
    void Free() {
        MemFree(data);
        data = nullptr;
        count = capacity = 0;
    }
};

class ShapeMeshIndexBuilder {
public:
    Matrix3f basis = {};
    Vector3f boxMin = {};
    Vector3f boxMax = {};
    IntList references;
    SteppedList<MeshIndexLeaf> leaves;
    SteppedList<MeshIndexCell> cells;
    int32_t resolution[3] = {0, 0, 0};

    // Indexes the mesh's triangles (vertices and three indices each). The
    // lists are appended to: start from a fresh builder for each mesh.
    void Build(const TriMesh& mesh, bool oriented);
    // Builds the subtree over voxels [lo, hi); a cell number, a leaf code or
    // -1 for a range without triangles.
    int32_t BuildCell(const int32_t lo[3], const int32_t hi[3]);

private:
    // The steps of Build, in order.
    const Vector3fArray* SetFrame(const TriMesh& mesh, bool oriented, Vector3fArray* frameVertices);
    void SetResolution(int indexCount, const double extent[3]);
    bool PrepareGrid(int triangles);
    void BinTriangle(const TriMesh& mesh, const Vector3fArray& points, int t);
    void VoxelRange(const Vector3d v[3], int lo[3], int hi[3]) const;

    OwnedPairArray grid_;
    WordArray triangleWords_;  // one per triangle of every build
    double voxelSize_[3] = {0.0, 0.0, 0.0};

    OwnedPair& Voxel(int i, int j, int k) {
        return grid_[i + resolution[0] * (j + resolution[1] * k)];
    }
};

// Of count vertex numbers sorted by the coordinate axis: how many have it
// below x - 1e-6, and how many have it at most x + 1e-6.
int CountBelow(const Vector3f* vertices, const int32_t* sorted, int count, float x, int axis);
int CountNotAbove(const Vector3f* vertices, const int32_t* sorted, int count, float x, int axis);

}  // namespace geometry
