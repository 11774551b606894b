#include "geometry/shape_ray_index.h"

#include <cstring>
#include <initializer_list>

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

// Where each cell's children's slots go. Slots are packed into groups of
// kRayCellGroup bytes, and no cell's children straddle two: a cell's
// children take the children of the cells they hold, breadth-first, while
// they fit; the children that do not fit are started later, depth-first so
// that a subtree's groups lie together, in what is left of the group
// before when that is more than half of it (packing tighter saves little
// memory for more lines a ray). A cell that several cells name as a child
// has its children placed once.
class SlotPlan {
public:
    explicit SlotPlan(const ShapeMeshIndex& index) : index_(index) {}

    // False when memory runs out or the slots outgrow their links.
    bool Place() {
        const int n = int(index_.cells.count);
        slots_ = 1;  // slot 0: the root
        if (n == 0) return true;
        // Each cell enters the lists once per parent naming it, and once
        // more as the root.
        const int most = 2 * n + 1;
        if (!first_.SetCount(n) || !pending_.SetCount(most) || !queue_.SetCount(most)) {
            return false;
        }
        for (int c = 0; c < n; ++c) first_[c] = -1;
        pendingCount_ = 0;
        pending_[pendingCount_++] = 0;
        while (pendingCount_ > 0) {
            const int32_t start = pending_[--pendingCount_];
            if (first_[start] >= 0 || ChildSlots(start) == 0) continue;
            FillGroup(start);
            if (slots_ >= int64_t(kRayFirstLimit)) return false;
        }
        return true;
    }
    int32_t SlotCount() const { return int32_t(slots_); }
    // The first child slot of cell c (its children's slots follow).
    int32_t FirstOf(int32_t c) const { return first_[c]; }

private:
    static constexpr size_t kGroupSlots = kRayCellGroup / sizeof(RayCell);

    int ChildSlots(int32_t c) const {
        const MeshIndexCell& cell = index_.cells[uint32_t(c)];
        return int(cell.low != -1) + int(cell.high != -1);
    }

    // Fills a group from cell start's children on, or what is left of the
    // current one (the root's group also holds slot 0).
    void FillGroup(int32_t start) {
        int free = int(RoundUp(size_t(slots_), kGroupSlots) - size_t(slots_));
        if (ChildSlots(start) > free || 2 * free <= int(kGroupSlots)) {
            slots_ += free;
            free = int(kGroupSlots);
        }
        int queued = 0;
        queue_[queued++] = start;
        const int deferred = pendingCount_;
        for (int q = 0; q < queued; ++q) {
            const int32_t c = queue_[q];
            if (first_[c] >= 0) continue;
            const int size = ChildSlots(c);
            if (size > free) {
                pending_[pendingCount_++] = c;
                continue;
            }
            first_[c] = int32_t(slots_);
            slots_ += size;
            free -= size;
            const MeshIndexCell& cell = index_.cells[uint32_t(c)];
            for (const int32_t code : {cell.low, cell.high}) {
                if (IsInnerCode(code) && ChildSlots(code) > 0) queue_[queued++] = code;
            }
        }
        // The stack takes the low side first.
        for (int i = deferred, j = pendingCount_ - 1; i < j; ++i, --j) {
            const int32_t t = pending_[i];
            pending_[i] = pending_[j];
            pending_[j] = t;
        }
    }

    bool IsInnerCode(int32_t code) const {
        return code != -1 && !IsIndexLeaf(code) && uint32_t(code) < index_.cells.count;
    }

    const ShapeMeshIndex& index_;
    GeometryArray<int32_t> first_;
    GeometryArray<int32_t> pending_;
    GeometryArray<int32_t> queue_;
    int pendingCount_ = 0;
    int64_t slots_ = 0;
};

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
        if (uint32_t(cell.axis) > 2u) return nullptr;
        leafBytes += sizeof(RayLeaf) * (size_t(IsMissingLeaf(index, cell.low)) +
                                        size_t(IsMissingLeaf(index, cell.high)));
    }
    if (leafBytes / kRayLeafUnit > size_t(kIndexLeafNumberMask)) return nullptr;
    SlotPlan plan(index);
    if (!plan.Place()) return nullptr;
    const int32_t slotCount = plan.SlotCount();

    // The heap aligns blocks to less than a line: the slots and the leaf
    // area start at the first line boundaries after the header; the cell
    // numbers, seldom read, come last.
    const size_t cellBytes = RoundUp(sizeof(RayCell) * size_t(slotCount), kLine);
    const size_t numberBytes = sizeof(int32_t) * size_t(slotCount);
    const size_t total = sizeof(ShapeRayIndex) + kLine + cellBytes + leafBytes + numberBytes;
    char* block = nullptr;
    if (ResizeGeometryBlock(&block, total) == nullptr) return nullptr;
    memset(block, 0, total);
    auto* rays = reinterpret_cast<ShapeRayIndex*>(block);
    const uintptr_t after = reinterpret_cast<uintptr_t>(block) + sizeof(ShapeRayIndex);
    char* aligned = block + (RoundUp(after, kLine) - reinterpret_cast<uintptr_t>(block));
    auto* cells = reinterpret_cast<RayCell*>(aligned);
    char* leafArea = aligned + cellBytes;
    auto* numbers = reinterpret_cast<int32_t*>(leafArea + leafBytes);
    rays->source = &index;
    rays->cellCount = int32_t(index.cells.count);
    rays->leafCount = int32_t(index.leaves.count);
    rays->slotCount = slotCount;
    rays->cells = cells;
    rays->cellNumbers = numbers;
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
    // The slot of a child code; a leaf code the stored index lacks gets a
    // record of its own that keeps the number, and a cell number the index
    // lacks a cell without children.
    const auto describe = [&](int32_t code, int32_t slot) {
        RayCell& out = cells[slot];
        numbers[slot] = code;
        if (IsIndexLeaf(code)) {
            numbers[slot] = -1;
            const int32_t number = IndexLeafNumber(code);
            if (uint32_t(number) < index.leaves.count) {
                out = {0.0f, kRayLeafLink | uint32_t(leafOffset[number])};
                return;
            }
            auto* leaf = reinterpret_cast<RayLeaf*>(leafArea + missing);
            *leaf = {number, -1, 0};
            out = {0.0f, kRayLeafLink | uint32_t(missing / kRayLeafUnit)};
            missing += sizeof(RayLeaf);
            return;
        }
        if (uint32_t(code) >= index.cells.count) {
            out = {0.0f, 0u};
            return;
        }
        const MeshIndexCell& cell = index.cells[uint32_t(code)];
        uint32_t link = uint32_t(cell.axis);
        if (cell.low != -1) link |= kRayHasLow;
        if (cell.high != -1) link |= kRayHasHigh;
        if (cell.low != -1 || cell.high != -1) {
            link |= uint32_t(plan.FirstOf(code)) << kRayFirstShift;
        }
        out = {cell.split, link};
    };
    if (index.cells.count > 0) {
        describe(0, 0);
    } else {
        numbers[0] = 0;
    }
    for (uint32_t c = 0; c < index.cells.count; ++c) {
        const int32_t first = plan.FirstOf(int32_t(c));
        if (first < 0) continue;
        const MeshIndexCell& cell = index.cells[c];
        int32_t slot = first;
        if (cell.low != -1) describe(cell.low, slot++);
        if (cell.high != -1) describe(cell.high, slot);
    }
    if (scan.skipped) {
        LogLine(kLogError, "BuildShapeRayIndex: triangle references outside the mesh left out");
    }
    rays->tree = BuildShapeRayTree(mesh, index);
    rays->bytes += rays->tree != nullptr ? rays->tree->bytes : 0;
    return rays;
}

void FreeShapeRayIndex(ShapeRayIndex* rays) {
    if (rays == nullptr) return;
    FreeShapeRayTree(const_cast<ShapeRayTree*>(rays->tree));
    MemFree(rays);
}

}  // namespace geometry
