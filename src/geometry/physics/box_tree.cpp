/*
 * Reduces many boxes to fewer and turns boxes into hull triangles. Build copies the input into
 * boxes, makes one root node over all of them and splits nodes until SplitNode refuses; nodes left
 * without children become the output. A node names its boxes through a run of indexPool, and a
 * split appends new runs for the children while it cuts boxes in place. FitNode must run on a node
 * before SplitNode, which reads the octant fills and the tight box it leaves. BoxesToMesh uses no
 * tree and works on a plain list of boxes.
 */
#include "geometry/physics/box_tree.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "geometry/tri_mesh.h"

namespace geometry {

namespace {

// Any a other than 0 or 1 selects z, so callers keep a within 0 to 2.
float Axis(const Vector3f& v, int a) {
    return a == 0 ? v.x : a == 1 ? v.y : v.z;
}
float& Axis(Vector3f& v, int a) {
    return a == 0 ? v.x : a == 1 ? v.y : v.z;
}

void Grow(BoxF& u, const BoxF& b) {
    u.min = {std::min(u.min.x, b.min.x), std::min(u.min.y, b.min.y), std::min(u.min.z, b.min.z)};
    u.max = {std::max(u.max.x, b.max.x), std::max(u.max.y, b.max.y), std::max(u.max.z, b.max.z)};
}

double Volume(const BoxF& b) {
    return double(b.max.x - b.min.x) * double(b.max.y - b.min.y) * double(b.max.z - b.min.z);
}

// Corners by bits (1 x, 2 y, 4 z); each face's quad runs counter-clockwise
// seen from outside.
constexpr uint32_t kBoxQuads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                      {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};

}  // namespace

// An empty input succeeds with an empty out. A count whose tenfold would overflow int32 is
// refused, and after a failed append out may hold part of the result.
bool BoxTree::Build(const BoxF* input, int32_t count, float smallest, float largest,
                    float smallestFillValue, float /*unused*/, float snap,
                    GeometryArray<BoxF>& out) {
    out.SetCount(0);
    nodes.SetCount(0);
    boxes.SetCount(0);
    indexPool.SetCount(0);
    nodeCount = boxCount = 0;
    if (count <= 0) return true;
    if (count > INT32_MAX / kBoxTreeBoxesPerBox) return false;
    snapTolerance = snap;
    // With smallest 0 and a snap of 0.3 this becomes 0.027, and SplitNode then refuses nodes below
    // twice that, 0.054.
    smallestVolume = smallest != 0.0f ? smallest : snap * snap * snap;
    largestFill = largest;
    smallestFill = smallestFillValue;
    // The product is truncated: 4 boxes give 5 nodes, enough for the root and two splits.
    nodeCapacity = std::max(1, int32_t(count * kBoxTreeNodesPerBox));
    boxCapacity = count * kBoxTreeBoxesPerBox;
    // Both arrays are sized once: a split never moves them.
    if (!nodes.SetCount(nodeCapacity) || !boxes.SetCount(boxCapacity) ||
        !indexPool.SetCount(count)) {
        return false;
    }
    Node& root = nodes[0];
    root = Node{};
    root.box = input[0];
    for (int32_t i = 0; i < count; ++i) {
        boxes[i] = input[i];
        indexPool[i] = i;
        Grow(root.box, input[i]);
    }
    root.boxCount = count;
    nodeCount = 1;
    boxCount = count;
    FitNode(0);
    // nodeCount grows while this loop runs, so children are visited too, level by level. A refused
    // split simply leaves the node a leaf, and nodeCapacity bounds the loop.
    for (int32_t i = 0; i < nodeCount; ++i) SplitNode(i);
    for (int32_t i = 0; i < nodeCount; ++i) {
        const Node& n = nodes[i];
        if (n.low >= 0 || n.high >= 0) continue;
        // A lone box is written as it stands, even if it is so thin that no sample hit it. Several
        // boxes are replaced by the node's box, unless no sample hit them at all.
        if (n.boxCount == 1) {
            if (out.AppendN(&boxes[IndicesOf(n)[0]], 1) < 0) return false;
        } else if (n.fill > 0.0f) {
            if (out.AppendN(&n.box, 1) < 0) return false;
        }
    }
    return true;
}

// Tests the centres of 512 grid cells against the node's boxes and tallies hits by octant (bits 1
// x, 2 y, 4 z). A full octant has 64 hits and scores 64 / 512 = 0.125, so the eight sum to a fill
// between 0 and 1.
void BoxTree::MeasureFill(int32_t node) {
    Node& n = nodes[node];
    int32_t counts[8] = {};
    const int32_t* list = IndicesOf(n);
    constexpr int32_t k = kBoxTreeSamplesPerAxis;
    for (int32_t i = 0; i < k; ++i) {
        const float x = n.box.min.x + (n.box.max.x - n.box.min.x) * ((float(i) + 0.5f) / k);
        for (int32_t j = 0; j < k; ++j) {
            const float y = n.box.min.y + (n.box.max.y - n.box.min.y) * ((float(j) + 0.5f) / k);
            for (int32_t l = 0; l < k; ++l) {
                const float z = n.box.min.z + (n.box.max.z - n.box.min.z) * ((float(l) + 0.5f) / k);
                for (int32_t b = 0; b < n.boxCount; ++b) {
                    const BoxF& box = boxes[list[b]];
                    if (x >= box.min.x && x <= box.max.x && y >= box.min.y && y <= box.max.y &&
                        z >= box.min.z && z <= box.max.z) {
                        ++counts[(i >= k / 2 ? 1 : 0) + (j >= k / 2 ? 2 : 0) +
                                 (l >= k / 2 ? 4 : 0)];
                        // One hit is enough: overlapping boxes must not count a sample twice, or
                        // the fill could pass 1.
                        break;
                    }
                }
            }
        }
    }
    n.fill = 0.0f;
    for (int o = 0; o < 8; ++o) {
        n.octants[o] = float(counts[o]) / float(k * k * k);
        n.fill += n.octants[o];
    }
}

// The fill is measured before the box is tightened, so it refers to the box the caller set. For a
// child that is its half of the parent's box, and empty space beside its boxes lowers the fill.
void BoxTree::FitNode(int32_t node) {
    MeasureFill(node);
    Node& n = nodes[node];
    const int32_t* list = IndicesOf(n);
    BoxF united = {};
    for (int32_t b = 0; b < n.boxCount; ++b) {
        BoxF& box = boxes[list[b]];
        for (int a = 0; a < 3; ++a) {
            // Snapping edits the shared boxes entry, which disturbs no other leaf because a split
            // gives each index to exactly one child. With a tolerance of 0.1, a face at 0.95 moves
            // onto a node face at 1.
            if (std::fabs(Axis(box.min, a) - Axis(n.box.min, a)) <= snapTolerance)
                Axis(box.min, a) = Axis(n.box.min, a);
            if (std::fabs(Axis(box.max, a) - Axis(n.box.max, a)) <= snapTolerance)
                Axis(box.max, a) = Axis(n.box.max, a);
        }
        if (b == 0) {
            united = box;
        } else {
            Grow(united, box);
        }
    }
    if (n.boxCount > 0) n.box = united;
}

// Every refusal comes before the first write to nodes or boxes, so the node stays a usable leaf.
bool BoxTree::SplitNode(int32_t node) {
    if (nodeCount + 2 > nodeCapacity) return false;
    {
        const Node& n = nodes[node];
        if (Volume(n.box) < 2.0 * smallestVolume) return false;
        // With limits 0.2 and 0.8 a fill of 0.5 may be split, while 0.9 and 0.1 both keep the node
        // whole.
        if (n.fill > largestFill || n.fill < smallestFill) return false;
        if (n.boxCount < 2) return false;
    }
    Node& n = nodes[node];
    // The axis along which the fill differs most between the halves.
    int axis = 0;
    float bestDifference = -1.0f;
    for (int a = 0; a < 3; ++a) {
        float upper = 0.0f, lower = 0.0f;
        // Bit a of the octant number gives its half along axis a: for y, octants 2, 3, 6 and 7 are
        // the upper ones. Equal differences go to the longer axis, so an evenly filled node is cut
        // across its length.
        for (int o = 0; o < 8; ++o) ((o >> a) & 1 ? upper : lower) += n.octants[o];
        const float difference = std::fabs(upper - lower);
        const float extent = Axis(n.box.max, a) - Axis(n.box.min, a);
        if (difference > bestDifference ||
            (difference == bestDifference &&
             extent > Axis(n.box.max, axis) - Axis(n.box.min, axis))) {
            bestDifference = difference;
            axis = a;
        }
    }
    // The box face nearest the node's centre; only faces inside the node
    // cut it (a cut on its rim would give the same node again).
    const float lo = Axis(n.box.min, axis), hi = Axis(n.box.max, axis);
    const float extent = hi - lo;
    const int32_t* list = IndicesOf(n);
    float position = 0.0f;
    float bestKey = 2e20f;
    for (int32_t b = 0; b < n.boxCount; ++b) {
        const BoxF& box = boxes[list[b]];
        for (const float face : {Axis(box.min, axis), Axis(box.max, axis)}) {
            if (!(face > lo && face < hi)) continue;
            // The key is 0 at the centre and nears 1 at the rim. From 0 to 10, a face at 4 scores
            // |8 - 10| / 10 = 0.2 and beats one at 7 with 0.4. A face strictly inside implies
            // extent > 0, so the division holds.
            const float key = std::fabs(2.0f * face - (lo + hi)) / extent;
            if (key < bestKey) {
                bestKey = key;
                position = face;
            }
        }
    }
    if (bestKey == 2e20f) return false;
    // Boxes across the cut are cut in two: all of them must fit.
    int32_t straddling = 0;
    for (int32_t b = 0; b < n.boxCount; ++b) {
        const BoxF& box = boxes[list[b]];
        if (Axis(box.min, axis) < position && Axis(box.max, axis) > position) ++straddling;
    }
    if (straddling > boxCapacity - boxCount) return false;
    // Each box is listed once and a straddling box twice: 5 boxes with 1 across the cut need 6
    // entries.
    const int32_t lowFirst = indexPool.count;
    const int32_t boxTotal = n.boxCount;
    if (indexPool.SetCount(lowFirst + boxTotal + straddling) == false) return false;
    // Growing the pool may move its storage, so the pointer taken earlier must be fetched again.
    list = IndicesOf(nodes[node]);
    int32_t lows = 0;
    for (int32_t b = 0; b < boxTotal; ++b) {
        const BoxF& box = boxes[list[b]];
        if (Axis(box.min, axis) < position) indexPool[lowFirst + lows++] = list[b];
    }
    const int32_t highFirst = lowFirst + lows;
    int32_t highs = 0;
    for (int32_t b = 0; b < boxTotal; ++b) {
        const int32_t index = list[b];
        const BoxF box = boxes[index];
        if (Axis(box.min, axis) >= position) {
            indexPool[highFirst + highs++] = index;
        } else if (Axis(box.max, axis) > position) {
            // The low child keeps the old index, now shortened to the cut, and the upper part
            // becomes a new entry for the high child. The straddling check has already reserved
            // the room.
            BoxF upper = box;
            Axis(upper.min, axis) = position;
            Axis(boxes[index].max, axis) = position;
            boxes[boxCount] = upper;
            indexPool[highFirst + highs++] = boxCount++;
        }
    }
    const int32_t low = nodeCount++;
    const int32_t high = nodeCount++;
    Node& parent = nodes[node];
    parent.axis = axis;
    parent.position = position;
    parent.low = low;
    parent.high = high;
    nodes[low] = Node{};
    nodes[low].box = parent.box;
    Axis(nodes[low].box.max, axis) = position;
    nodes[low].firstIndex = lowFirst;
    nodes[low].boxCount = lows;
    nodes[high] = Node{};
    nodes[high].box = parent.box;
    Axis(nodes[high].box.min, axis) = position;
    nodes[high].firstIndex = highFirst;
    nodes[high].boxCount = highs;
    // So far the children have only half boxes and index runs. Fitting fills in their octants,
    // snaps faces near the cut onto it and tightens their boxes.
    FitNode(low);
    FitNode(high);
    return true;
}

// Indices start at the mesh's present vertex count, so boxes can be added to a mesh that already
// has content. The loop ends at the first append that fails, keeping the boxes before it.
void BoxesToMesh(TriMesh& mesh, const BoxF* boxes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const BoxF& b = boxes[i];
        const Vector3f centre = {(b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2,
                                 (b.min.z + b.max.z) / 2};
        Vector3f half = {(b.max.x - b.min.x) / 2, (b.max.y - b.min.y) / 2, (b.max.z - b.min.z) / 2};
        bool thin = false;
        for (int a = 0; a < 3; ++a) {
            float& h = Axis(half, a);
            // A side of 1 has half extent 0.5 and keeps 0.4. A side of 0.2 has 0.1, which does not
            // exceed the margin, so it drops to the thin extent and the box is skipped.
            h = h > kHullMargin ? h - kHullMargin : kHullThinHalfExtent;
            if (!(h > kHullThinHalfExtent)) thin = true;
        }
        if (thin) continue;
        const auto first = uint32_t(mesh.vertices.count);
        Vector3f corners[8];
        for (uint32_t c = 0; c < 8; ++c) {
            corners[c] = {(c & 1) != 0 ? centre.x + half.x : centre.x - half.x,
                          (c & 2) != 0 ? centre.y + half.y : centre.y - half.y,
                          (c & 4) != 0 ? centre.z + half.z : centre.z - half.z};
        }
        if (mesh.vertices.AppendN(corners, 8) < 0) return;
        uint32_t quads[36];
        for (int f = 0; f < 6; ++f) {
            WriteQuadIndices(quads + 6 * f, first + kBoxQuads[f][0], first + kBoxQuads[f][1],
                             first + kBoxQuads[f][2], first + kBoxQuads[f][3]);
        }
        if (mesh.indices.AppendN(quads, 36) < 0) return;
    }
}

}  // namespace geometry
