#include "geometry/shape_ray_index.h"

#include <cstring>

#include "geometry/geometry_array.h"
#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

size_t RoundUp(size_t n, size_t step) {
    return (n + step - 1) / step * step;
}

constexpr size_t kLine = 64;

// Where a leaf record of the given size goes at or after offset (from a
// line start): at the next line start when starting here would make it
// span one cache line more than it needs.
size_t LeafStart(size_t offset, size_t bytes) {
    const size_t least = (bytes + kLine - 1) / kLine;
    const size_t spanned = (offset + bytes + kLine - 1) / kLine - offset / kLine;
    return spanned > least ? RoundUp(offset, kLine) : offset;
}

// The triangles of a stored leaf that the copy keeps: references inside
// the reference array, to triangles of the mesh whose vertex numbers lie
// inside the vertex array.
struct LeafScan {
    const ShapeTriangleMesh& mesh;
    const ShapeMeshIndex& index;
    bool skipped = false;

    bool Keeps(int32_t t) const {
        if (t < 0 || t >= mesh.TriangleCount()) return false;
        for (int k = 0; k < 3; ++k) {
            if (uint32_t(mesh.indices[uint32_t(3 * t + k)]) >= mesh.vertices.count) return false;
        }
        return true;
    }
    // Calls f(t) for each triangle kept, in reference order.
    template <class F>
    void ForEach(const MeshIndexLeaf& leaf, F f) {
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const int64_t at = int64_t(leaf.firstReference) + r;
            if (at < 0 || at >= int64_t(index.references.count)) {
                skipped = true;
                continue;
            }
            const int32_t t = index.references[uint32_t(at)];
            if (!Keeps(t)) {
                skipped = true;
                continue;
            }
            f(t);
        }
    }
};

// The distinct vertex numbers of a leaf's kept triangles, in first use
// order; false past kRayLeafVertexLimit.
struct LeafVertices {
    int32_t number[kRayLeafVertexLimit];
    int count = 0;

    // The place of the vertex, -1 when the list is full.
    int Place(int32_t vertex) {
        for (int i = 0; i < count; ++i) {
            if (number[i] == vertex) return i;
        }
        if (count == kRayLeafVertexLimit) return -1;
        number[count] = vertex;
        return count++;
    }
};

bool IsMissingLeaf(const ShapeMeshIndex& index, int32_t code) {
    return IsIndexLeaf(code) && uint32_t(IndexLeafNumber(code)) >= index.leaves.count;
}

}  // namespace

ShapeRayIndex* BuildShapeRayIndex(const ShapeTriangleMesh& mesh, const ShapeMeshIndex& index) {
    // Cell numbers must stay clear of the leaf bit, leaf numbers of the
    // leaf code's 28 bits.
    if (index.cells.count >= uint32_t(kIndexLeafBit)) return nullptr;
    if (index.leaves.count > uint32_t(kIndexLeafNumberMask)) return nullptr;
    LeafScan scan{mesh, index};

    // The leaf area: every stored leaf in order, then a bare record for each
    // leaf code that names no stored leaf.
    size_t leafBytes = 0;
    GeometryArray<int32_t> leafOffset;  // in kRayLeafUnit steps
    if (index.leaves.count > 0 && !leafOffset.SetCount(int(index.leaves.count))) return nullptr;
    for (uint32_t l = 0; l < index.leaves.count; ++l) {
        size_t kept = 0;
        bool fits = true;
        LeafVertices vertices;
        scan.ForEach(index.leaves[l], [&](int32_t t) {
            ++kept;
            for (int k = 0; k < 3; ++k) {
                fits = fits && vertices.Place(mesh.indices[uint32_t(3 * t + k)]) >= 0;
            }
        });
        const size_t listed = fits ? size_t(vertices.count) : 3 * kept;
        const size_t bytes = RoundUp(
            sizeof(RayLeaf) + sizeof(RayTriangle) * kept + sizeof(Vector3f) * listed, kRayLeafUnit);
        leafBytes = LeafStart(leafBytes, bytes);
        if (leafBytes / kRayLeafUnit > size_t(kIndexLeafNumberMask)) return nullptr;
        leafOffset[int(l)] = int32_t(leafBytes / kRayLeafUnit);
        leafBytes += bytes;
    }
    const size_t storedLeafBytes = leafBytes;
    for (uint32_t c = 0; c < index.cells.count; ++c) {
        const MeshIndexCell& cell = index.cells[c];
        leafBytes += sizeof(RayLeaf) * (size_t(IsMissingLeaf(index, cell.low)) +
                                        size_t(IsMissingLeaf(index, cell.high)));
    }
    if (leafBytes / kRayLeafUnit > size_t(kIndexLeafNumberMask)) return nullptr;

    // The heap aligns blocks to less than a line: the cells and the leaf
    // area start at the first line boundaries after the header.
    const size_t cellBytes = sizeof(MeshIndexCell) * size_t(index.cells.count);
    const size_t total = sizeof(ShapeRayIndex) + kLine + RoundUp(cellBytes, kLine) + leafBytes;
    char* block = nullptr;
    if (ResizeGeometryBlock(&block, total) == nullptr) return nullptr;
    memset(block, 0, total);
    auto* rays = reinterpret_cast<ShapeRayIndex*>(block);
    const uintptr_t after = reinterpret_cast<uintptr_t>(block) + sizeof(ShapeRayIndex);
    char* aligned = block + (RoundUp(after, kLine) - reinterpret_cast<uintptr_t>(block));
    auto* cells = reinterpret_cast<MeshIndexCell*>(aligned);
    char* leafArea = aligned + RoundUp(cellBytes, kLine);
    rays->source = &index;
    rays->cellCount = int32_t(index.cells.count);
    rays->leafCount = int32_t(index.leaves.count);
    rays->cells = cells;
    rays->leafArea = leafArea;
    rays->bytes = total;

    for (uint32_t l = 0; l < index.leaves.count; ++l) {
        auto* leaf =
            reinterpret_cast<RayLeaf*>(leafArea + kRayLeafUnit * size_t(leafOffset[int(l)]));
        auto* out = reinterpret_cast<RayTriangle*>(leaf + 1);
        leaf->number = int32_t(l);
        LeafVertices vertices;
        bool fits = true;
        scan.ForEach(index.leaves[l], [&](int32_t t) {
            out->triangle = t;
            for (int k = 0; k < 3; ++k) {
                const int place = vertices.Place(mesh.indices[uint32_t(3 * t + k)]);
                fits = fits && place >= 0;
                out->corner[k] = uint8_t(place);
            }
            ++out;
        });
        leaf->triangleCount = int16_t(out - leaf->Triangles());
        auto* at = reinterpret_cast<Vector3f*>(out);
        if (fits) {
            leaf->vertexCount = int16_t(vertices.count);
            for (int i = 0; i < vertices.count; ++i) {
                at[i] = mesh.vertices[uint32_t(vertices.number[i])];
            }
        } else {
            leaf->vertexCount = -1;
            for (int r = 0; r < leaf->triangleCount; ++r) {
                for (int k = 0; k < 3; ++k) *at++ = mesh.Corner(leaf->Triangles()[r].triangle, k);
            }
        }
    }
    size_t missing = storedLeafBytes;  // where the next bare record goes
    // A child code in the copy's terms; a leaf code the stored index lacks
    // gets a record of its own that keeps the number.
    const auto child = [&](int32_t code) -> int32_t {
        if (!IsIndexLeaf(code)) return code;
        const int32_t number = IndexLeafNumber(code);
        if (uint32_t(number) < index.leaves.count) return kIndexLeafBit | leafOffset[number];
        auto* leaf = reinterpret_cast<RayLeaf*>(leafArea + missing);
        *leaf = {number, -1, 0};
        const int32_t at = int32_t(missing / kRayLeafUnit);
        missing += sizeof(RayLeaf);
        return kIndexLeafBit | at;
    };
    for (uint32_t c = 0; c < index.cells.count; ++c) {
        const MeshIndexCell& cell = index.cells[c];
        cells[c] = {child(cell.low), child(cell.high), cell.axis, cell.split};
    }
    if (scan.skipped) {
        LogLine(kLogError, "BuildShapeRayIndex: triangle references outside the mesh left out");
    }
    return rays;
}

void FreeShapeRayIndex(ShapeRayIndex* rays) {
    MemFree(rays);
}

}  // namespace geometry
