#include "geometry/shape_ray_tree.h"

#include <cstring>

#include "geometry/geometry_array.h"

namespace geometry {

namespace {

// Leaves of up to this many triangles are made without a split; larger
// ones only when splitting costs more.
constexpr int kLeafTarget = 4;
constexpr int kBins = 16;
constexpr float kEmptyLow = 3e38f;
constexpr float kEmptyHigh = -3e38f;
// From this depth on every split halves its range, so no tree is deeper than
// kRayTreeDepthLimit: 2^28 triangles take 14 more levels at most.
constexpr int kAreaDepthLimit = 24;
static_assert(kAreaDepthLimit + 15 <= kRayTreeDepthLimit);

struct Box {
    float min[3] = {kEmptyLow, kEmptyLow, kEmptyLow};
    float max[3] = {kEmptyHigh, kEmptyHigh, kEmptyHigh};

    void Add(const float p[3]) {
        for (int a = 0; a < 3; ++a) {
            if (p[a] < min[a]) min[a] = p[a];
            if (p[a] > max[a]) max[a] = p[a];
        }
    }
    void Add(const Box& b) {
        for (int a = 0; a < 3; ++a) {
            if (b.min[a] < min[a]) min[a] = b.min[a];
            if (b.max[a] > max[a]) max[a] = b.max[a];
        }
    }
    bool IsEmpty() const { return min[0] > max[0]; }
    float HalfArea() const {
        if (IsEmpty()) return 0.0f;
        const float x = max[0] - min[0], y = max[1] - min[1], z = max[2] - min[2];
        return x * y + y * z + z * x;
    }
};

// A triangle while building: its box, its centre and where it came from.
struct Item {
    Box box;
    float centre[3];
    int32_t triangle;
};

// What CollectReached found.
enum class Reach { kSound, kFaulty, kNoMemory };

// The triangles the stored walk reaches from the root cell, each once. The
// stored walk meets a triangle where the ray crosses a cell whose leaf
// lists it, which is wherever the ray meets it as long as the index lists
// each triangle in every cell it overlaps; an index that names a cell or
// leaf it lacks, has a cell without an axis 0, 1 or 2, or lists a triangle
// the mesh lacks, has lost some of those cells, and gets no tree.
Reach CollectReached(const ShapeTriangleMesh& mesh, const ShapeMeshIndex& index,
                     GeometryArray<Item>& items) {
    const int cells = int(index.cells.count);
    const int triangles = mesh.TriangleCount();
    if (cells == 0) return Reach::kSound;
    GeometryArray<uint8_t> cellSeen, triangleSeen;
    GeometryArray<int32_t> pending;
    if (!cellSeen.SetCount(cells) || !pending.SetCount(cells) ||
        (triangles > 0 && !triangleSeen.SetCount(triangles))) {
        return Reach::kNoMemory;
    }
    memset(cellSeen.data, 0, size_t(cells));
    if (triangles > 0) memset(triangleSeen.data, 0, size_t(triangles));
    // Room for every triangle; the count shrinks to those reached.
    if (!items.SetCount(triangles)) return Reach::kNoMemory;
    int reached = 0;
    int count = 0;
    bool faulty = false;
    const auto addLeaf = [&](int32_t number) {
        if (uint32_t(number) >= index.leaves.count) {
            faulty = true;
            return;
        }
        const MeshIndexLeaf& leaf = index.leaves[uint32_t(number)];
        for (int r = 0; r < leaf.triangleCount; ++r) {
            const int64_t at = int64_t(leaf.firstReference) + r;
            if (at < 0 || at >= int64_t(index.references.count)) {
                faulty = true;
                continue;
            }
            const int32_t t = index.references[uint32_t(at)];
            if (t < 0 || t >= triangles) {
                faulty = true;
                continue;
            }
            if (triangleSeen[t] != 0) continue;
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                inside =
                    inside && uint32_t(mesh.indices[uint32_t(3 * t + k)]) < mesh.vertices.count;
            }
            if (!inside) {
                faulty = true;
                continue;
            }
            triangleSeen[t] = 1;
            Item item;
            for (int k = 0; k < 3; ++k) {
                const Vector3f& v = mesh.Corner(t, k);
                const float p[3] = {v.x, v.y, v.z};
                item.box.Add(p);
            }
            for (int a = 0; a < 3; ++a) {
                item.centre[a] = 0.5f * item.box.min[a] + 0.5f * item.box.max[a];
            }
            item.triangle = t;
            items[reached++] = item;
        }
    };
    pending[count++] = 0;
    cellSeen[0] = 1;
    while (count > 0) {
        const MeshIndexCell& cell = index.cells[uint32_t(pending[--count])];
        if (uint32_t(cell.axis) > 2u) return Reach::kFaulty;
        for (const int32_t code : {cell.low, cell.high}) {
            if (code == -1) continue;
            if (IsIndexLeaf(code)) {
                addLeaf(IndexLeafNumber(code));
            } else if (uint32_t(code) >= uint32_t(cells)) {
                return Reach::kFaulty;
            } else if (cellSeen[code] == 0) {
                cellSeen[code] = 1;
                pending[count++] = code;
            }
        }
        if (faulty) return Reach::kFaulty;
    }
    return items.SetCount(reached) ? Reach::kSound : Reach::kNoMemory;
}

class Builder {
public:
    explicit Builder(GeometryArray<Item>& items) : items_(items) {}

    // Room for the nodes: each has two children or more, so there are
    // fewer than items; false when memory runs out.
    bool Reserve() { return nodes_.SetCount(items_.count > 0 ? items_.count : 1); }
    // A node holding only the given leaf.
    bool AddRoot(const RayTreeNode& node) {
        if (used_ == nodes_.count) return false;
        nodes_[used_++] = node;
        return true;
    }
    int32_t NodeCount() const { return used_; }

    // The link of a subtree over items [first, first + count); false when
    // memory runs out.
    bool Build(int first, int count, int depth, int32_t& link) {
        if (count <= kLeafTarget) {
            link = Leaf(first, count);
            return true;
        }
        // Two levels of binary splits give up to four children.
        int start[kRayTreeWidth], size[kRayTreeWidth];
        int parts = 0;
        const bool balanced = depth >= kAreaDepthLimit;
        const int half = Split(first, count, balanced);
        const int runs[2][2] = {{first, half - first}, {half, first + count - half}};
        for (const auto& [f, c] : runs) {
            if (c > kLeafTarget) {
                const int m = Split(f, c, balanced);
                start[parts] = f;
                size[parts++] = m - f;
                start[parts] = m;
                size[parts++] = f + c - m;
            } else {
                start[parts] = f;
                size[parts++] = c;
            }
        }
        if (used_ == nodes_.count) return false;
        const int32_t number = used_++;
        for (int lane = 0; lane < kRayTreeWidth; ++lane) {
            for (int a = 0; a < 3; ++a) {
                nodes_[number].bounds[2 * a][lane] = kEmptyLow;
                nodes_[number].bounds[2 * a + 1][lane] = kEmptyHigh;
            }
            nodes_[number].child[lane] = ~0;
        }
        for (int p = 0; p < parts; ++p) {
            Box box;
            for (int i = start[p]; i < start[p] + size[p]; ++i) box.Add(items_[i].box);
            int32_t child;
            if (!Build(start[p], size[p], depth + 1, child)) return false;
            RayTreeNode& node = nodes_[number];  // the list may have moved
            for (int a = 0; a < 3; ++a) {
                node.bounds[2 * a][p] = box.min[a];
                node.bounds[2 * a + 1][p] = box.max[a];
            }
            node.child[p] = child;
        }
        link = number;
        return true;
    }

    GeometryArray<RayTreeNode>& Nodes() { return nodes_; }

private:
    static int32_t Leaf(int first, int count) {
        return ~int32_t((uint32_t(first) << 3) | uint32_t(count - 1));
    }

    // Sorts [first, first + count) into two non-empty runs and returns
    // where the second starts: the best of kBins planes across the widest
    // spread of centres by the surface area heuristic, or the middle by
    // count when the centres coincide or balanced is set.
    int Split(int first, int count, bool balanced) {
        Box centres;
        for (int i = first; i < first + count; ++i) centres.Add(items_[i].centre);
        int axis = 0;
        for (int a = 1; a < 3; ++a) {
            if (centres.max[a] - centres.min[a] > centres.max[axis] - centres.min[axis]) axis = a;
        }
        const float lo = centres.min[axis], span = centres.max[axis] - lo;
        if (!(span > 0.0f) || balanced) return Middle(first, count, axis);
        const float scale = float(kBins) / span;
        const auto binOf = [&](const Item& item) {
            int b = int((item.centre[axis] - lo) * scale);
            return b < 0 ? 0 : b >= kBins ? kBins - 1 : b;
        };
        Box boxes[kBins];
        int counts[kBins] = {};
        for (int i = first; i < first + count; ++i) {
            const int b = binOf(items_[i]);
            boxes[b].Add(items_[i].box);
            ++counts[b];
        }
        float rightArea[kBins];
        int rightCount[kBins];
        Box right;
        int n = 0;
        for (int b = kBins - 1; b > 0; --b) {
            right.Add(boxes[b]);
            n += counts[b];
            rightArea[b] = right.HalfArea();
            rightCount[b] = n;
        }
        Box left;
        int leftCount = 0, best = -1;
        float bestCost = 0.0f;
        for (int b = 1; b < kBins; ++b) {
            left.Add(boxes[b - 1]);
            leftCount += counts[b - 1];
            if (leftCount == 0 || rightCount[b] == 0) continue;
            const float cost =
                left.HalfArea() * float(leftCount) + rightArea[b] * float(rightCount[b]);
            if (best < 0 || cost < bestCost) {
                best = b;
                bestCost = cost;
            }
        }
        if (best < 0) return Middle(first, count, axis);
        int i = first, j = first + count - 1;
        while (i <= j) {
            if (binOf(items_[i]) < best) {
                ++i;
            } else {
                const Item t = items_[i];
                items_[i] = items_[j];
                items_[j--] = t;
            }
        }
        // Both runs are non-empty: best has items on either side.
        return i;
    }

    // Halves the range by count around the median centre on the axis.
    int Middle(int first, int count, int axis) {
        const int mid = first + count / 2;
        // Selection by partitioning: the range stays short enough here.
        int lo = first, hi = first + count - 1;
        while (lo < hi) {
            const float pivot = items_[(lo + hi) / 2].centre[axis];
            int i = lo, j = hi;
            while (i <= j) {
                while (items_[i].centre[axis] < pivot) ++i;
                while (items_[j].centre[axis] > pivot) --j;
                if (i <= j) {
                    const Item t = items_[i];
                    items_[i++] = items_[j];
                    items_[j--] = t;
                }
            }
            if (mid <= j) {
                hi = j;
            } else if (mid >= i) {
                lo = i;
            } else {
                break;
            }
        }
        return mid;
    }

    GeometryArray<Item>& items_;
    GeometryArray<RayTreeNode> nodes_;
    int32_t used_ = 0;
};

size_t RoundUp(size_t n, size_t step) {
    return (n + step - 1) / step * step;
}

}  // namespace

ShapeRayTree* BuildShapeRayTree(const ShapeTriangleMesh& mesh, const ShapeMeshIndex& index) {
    GeometryArray<Item> items;
    if (CollectReached(mesh, index, items) != Reach::kSound) return nullptr;
    // Leaf links keep a triangle's place in 28 bits.
    if (items.count >= (1 << 28)) return nullptr;
    Builder builder(items);
    if (!builder.Reserve()) return nullptr;
    if (items.count > 0) {
        int32_t root;
        if (!builder.Build(0, items.count, 0, root)) return nullptr;
        if (IsRayTreeLeaf(root)) {
            // The root is always a node: a single leaf takes its first lane.
            RayTreeNode node;
            for (int lane = 0; lane < kRayTreeWidth; ++lane) {
                for (int a = 0; a < 3; ++a) {
                    node.bounds[2 * a][lane] = kEmptyLow;
                    node.bounds[2 * a + 1][lane] = kEmptyHigh;
                }
                node.child[lane] = ~0;
            }
            Box box;
            for (int i = 0; i < items.count; ++i) box.Add(items[i].box);
            for (int a = 0; a < 3; ++a) {
                node.bounds[2 * a][0] = box.min[a];
                node.bounds[2 * a + 1][0] = box.max[a];
            }
            node.child[0] = root;
            if (!builder.AddRoot(node)) return nullptr;
        }
    }
    GeometryArray<RayTreeNode>& nodes = builder.Nodes();
    const int32_t nodeCount = builder.NodeCount();
    const size_t nodeBytes = sizeof(RayTreeNode) * size_t(nodeCount);
    const size_t total = RoundUp(sizeof(ShapeRayTree), 64) + 64 + nodeBytes +
                         sizeof(RayTreeTriangle) * size_t(items.count);
    char* block = nullptr;
    if (ResizeGeometryBlock(&block, total) == nullptr) return nullptr;
    auto* tree = reinterpret_cast<ShapeRayTree*>(block);
    const uintptr_t after = reinterpret_cast<uintptr_t>(block) + sizeof(ShapeRayTree);
    char* aligned = block + (RoundUp(after, 64) - reinterpret_cast<uintptr_t>(block));
    auto* outNodes = reinterpret_cast<RayTreeNode*>(aligned);
    auto* outTriangles = reinterpret_cast<RayTreeTriangle*>(aligned + nodeBytes);
    if (nodeCount > 0) memcpy(outNodes, nodes.data, nodeBytes);
    float extent = 0.0f;
    for (int i = 0; i < items.count; ++i) {
        RayTreeTriangle& out = outTriangles[i];
        out.triangle = items[i].triangle;
        for (int k = 0; k < 3; ++k) out.corner[k] = mesh.Corner(items[i].triangle, k);
        for (int a = 0; a < 3; ++a) {
            const float m = items[i].box.max[a] > -items[i].box.min[a] ? items[i].box.max[a]
                                                                       : -items[i].box.min[a];
            if (m > extent) extent = m;
        }
    }
    tree->nodeCount = nodeCount;
    tree->triangleCount = items.count;
    tree->extent = extent;
    tree->nodes = outNodes;
    tree->triangles = outTriangles;
    tree->bytes = total;
    return tree;
}

void FreeShapeRayTree(ShapeRayTree* tree) {
    MemFree(tree);
}

}  // namespace geometry
