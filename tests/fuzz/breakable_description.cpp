// Feeds arbitrary bytes as a breakable mesh description to its check, and
// what passes through everything a hit does with one: the state, rebuilds,
// piece and area breaks, grouping, and the box simplification of the
// remaining pieces into a hull mesh.
#include <cstdint>
#include <cstring>
#include <vector>

#include "geometry/physics/box_tree.h"
#include "geometry/physics/breakable_mesh.h"
#include "geometry/physics/breaking.h"
#include "geometry/tri_mesh.h"

using namespace geometry;

namespace {

volatile uint32_t g_sink;

void Breaks(const BreakableDescriptionView& view, const uint8_t* data, size_t size) {
    BreakableMeshState state;
    if (!state.Init(view)) return;
    state.Rebuild();
    const int32_t pieces = state.pieceMask.count;
    // A few hits chosen by the last bytes.
    for (int hit = 0; hit < 3 && pieces > 0; ++hit) {
        const uint8_t b = size > size_t(hit) ? data[size - 1 - size_t(hit)] : 0;
        const int32_t piece = (b & 1) != 0 ? -1 : int32_t(b) % pieces;
        const Vector3d point = {double(b % 7) - 3.0, double(b % 5) - 2.0, double(b % 3) - 1.0};
        PieceGroupList groups;
        if (piece < 0) {
            BreakBySphere(state, point, groups, double(b % 11));
        } else {
            BreakAt(state, piece, point, {0.0, 0.0, 1.0}, groups, double(b % 11) + 0.5);
        }
        if (groups.count == 0) return;
        state.pieceMask.CopyFrom(groups[0]->mask);
        state.anchors.CopyFrom(groups[0]->anchors);
        state.Rebuild();
        g_sink = uint32_t(state.indices.count + state.drawRanges.count + groups.count);
    }
    GeometryArray<BoxF> boxes, simple;
    for (int32_t p = 0; p < pieces; ++p) {
        if (!state.IsPresent(p)) continue;
        const BreakablePiece& piece = view.Piece(p);
        const BoxF box = {
            {piece.centre.x - piece.halfExtents.x, piece.centre.y - piece.halfExtents.y,
             piece.centre.z - piece.halfExtents.z},
            {piece.centre.x + piece.halfExtents.x, piece.centre.y + piece.halfExtents.y,
             piece.centre.z + piece.halfExtents.z}};
        boxes.AppendN(&box, 1);
    }
    BoxTree tree;
    if (!tree.Build(boxes.data, boxes.count, 0.027f, 0.8f, 0.2f, 0.333f, 0.1f, simple)) return;
    TriMesh mesh;
    BoxesToMesh(mesh, simple.data, simple.count);
    g_sink = uint32_t(mesh.indices.count + tree.nodeCount + tree.boxCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The description sits 4-aligned in its block.
    std::vector<uint32_t> words((size + 3) / 4);
    if (size > 0) std::memcpy(words.data(), data, size);
    BreakableDescriptionView view;
    if (!view.Check(words.data(), size)) return 0;
    Breaks(view, data, size);
    return 0;
}
