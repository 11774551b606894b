/*
 * Keeps a breakable model's drawn mesh and its part shapes in step with the pieces still present.
 * EnsureBreakableState checks the model's description block through BreakableDescriptionView and
 * gives the host a BreakableMeshState, whose Init copies the data that may change. The state's
 * pieceMask drives the rest: Rebuild makes a compact mesh from the faces now visible, and
 * SyncPartPieceMasks carries removed pieces into each part shape through a PartPieceRecord. The
 * later steps index the description without testing it again, so Check has to succeed first.
 */
#include "geometry/physics/breakable_mesh.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world_host.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/block_bounds.h"

namespace geometry {

namespace {

// Counts whose index list or vertex numbers would not fit an int32.
constexpr uint32_t kMaxDescriptionItems = INT32_MAX / 3;

// The sign is tested first, because a negative value cast to unsigned would turn into a large
// number. Comparing unsigned also lets counts above INT32_MAX work.
bool InRange(int32_t value, uint32_t count) {
    return value >= 0 && uint32_t(value) < count;
}

}  // namespace

// ---------------------------------------------------------------------------
// The checked view

bool BreakableDescriptionView::Check(const void* block, uint64_t size, const char** fault) {
    // The view stays null until every test has passed, so a failed Check also drops a description
    // accepted earlier. fault is written only on failure.
    description_ = nullptr;
    const char* why = nullptr;
    const auto* d = static_cast<const BreakableDescription*>(block);
    const BlockBounds bounds(block, size);
    auto fail = [&](const char* text) {
        why = text;
        return false;
    };
    auto check = [&]() -> bool {
        // Order matters: the header must lie in the block before its arrays are read, and the
        // arrays must lie in it before the loops below walk them.
        if (block == nullptr || !bounds.HasRecord(d)) return fail("header outside the block");
        if (!bounds.CheckArray(d->pieces) || !bounds.CheckArray(d->positions) ||
            !bounds.CheckArray(d->normals) || !bounds.CheckArray(d->texCoords) ||
            !bounds.CheckArray(d->vertexMap) || !bounds.CheckArray(d->triangles) ||
            !bounds.CheckArray(d->materials) || !bounds.CheckArray(d->pieceMask) ||
            !bounds.CheckArray(d->anchors) || !bounds.CheckArray(d->obstacleRanges) ||
            !bounds.CheckArray(d->obstacleIds) || !bounds.CheckArray(d->obstacleUseCounts)) {
            return fail("array outside the block");
        }
        const uint32_t pieces = d->pieces.count;
        // These three counts are later used as int32, and triangles also times three as an index
        // count. The other streams are only compared unsigned here.
        if (pieces > kMaxDescriptionItems || d->vertexMap.count > kMaxDescriptionItems ||
            d->triangles.count > kMaxDescriptionItems) {
            return fail("count too large");
        }
        if (d->pieceMask.count != pieces) return fail("piece mask count differs from the pieces");
        // The ranges are optional: either there are none or there is one per piece.
        if (d->obstacleRanges.count != 0 && d->obstacleRanges.count != pieces) {
            return fail("obstacle range count differs from the pieces");
        }
        for (const BreakablePiece& piece : d->pieces) {
            if (!bounds.CheckArray(piece.faceGroups)) return fail("face groups outside the block");
            for (const BreakableFaceGroup& group : piece.faceGroups) {
                if (group.triangleCount < 0) return fail("negative face-group triangle count");
                // An empty group may have a null offset, as its triangles are never read. The size
                // is computed in 64 bits, since four times a large int32 count would wrap in 32.
                if (group.triangleCount > 0 &&
                    (group.triangles.IsNull() ||
                     !bounds.CheckOffset(group.triangles, 4 * uint64_t(group.triangleCount),
                                         true))) {
                    return fail("face-group triangles outside the block");
                }
                const int32_t* t = group.triangles.GetUnchecked<const int32_t>();
                for (int32_t i = 0; i < group.triangleCount; ++i) {
                    if (!InRange(t[i], d->triangles.count)) {
                        return fail("face-group triangle outside the triangles");
                    }
                }
                // A neighbour is a piece number or a negative code, of which kFaceExposed is the
                // lowest accepted. IsExposed and Rebuild use the values from 0 up directly as
                // piece numbers.
                if (group.neighbour < kFaceExposed ||
                    (group.neighbour >= 0 && uint32_t(group.neighbour) >= pieces)) {
                    return fail("face-group neighbour outside the pieces");
                }
            }
        }
        for (const BreakableVertex& v : d->vertexMap) {
            if (!InRange(v.position, d->positions.count) || !InRange(v.normal, d->normals.count) ||
                !InRange(v.texCoord, d->texCoords.count)) {
                return fail("vertex map entry outside the streams");
            }
        }
        for (const BreakableTriangle& t : d->triangles) {
            for (const int32_t v : t.vertex) {
                if (!InRange(v, d->vertexMap.count)) return fail("triangle vertex outside the map");
            }
        }
        for (const int32_t a : d->anchors) {
            if (!InRange(a, pieces)) return fail("anchor outside the pieces");
        }
        for (const ObstacleRange& r : d->obstacleRanges) {
            // The sum is taken in 64 bits: a start of 2147483647 with a count of 1 would overflow
            // int32 and could pass as a small number.
            if (r.start < 0 || r.count < 0 ||
                int64_t(r.start) + int64_t(r.count) > int64_t(d->obstacleIds.count)) {
                return fail("obstacle range outside the id list");
            }
        }
        for (const int32_t id : d->obstacleIds) {
            if (!InRange(id, d->obstacleUseCounts.count)) {
                return fail("obstacle id outside the use counts");
            }
        }
        return true;
    };
    if (!check()) {
        if (fault != nullptr) *fault = why;
        return false;
    }
    description_ = d;
    return true;
}

// Searches the description's own list, not the copy that a BreakableMeshState keeps. It needs a
// view whose Check succeeded, since description_ is null otherwise.
bool BreakableDescriptionView::IsAnchor(int32_t piece) const {
    for (const int32_t a : description_->anchors) {
        if (a == piece) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The state

bool BreakableMeshState::Init(const BreakableDescriptionView& view) {
    // Anything held from an earlier description is released first. The view still points into the
    // caller's block, so that block must outlive the state; only the piece mask, anchors and use
    // counts become copies of its own. The mesh arrays stay empty until Rebuild.
    Release();
    description = view;
    const BreakableDescription& d = *view.get();
    if (!pieceMask.SetCount(int32_t(d.pieceMask.count)) ||
        !anchors.SetCount(int32_t(d.anchors.count)) ||
        !obstacleUseCounts.SetCount(int32_t(d.obstacleUseCounts.count))) {
        Release();
        return false;
    }
    // Empty arrays skip the copy, because memcpy requires valid pointers even for a size of 0.
    if (pieceMask.count > 0) std::memcpy(pieceMask.data, d.pieceMask.Items(), d.pieceMask.count);
    if (anchors.count > 0) std::memcpy(anchors.data, d.anchors.Items(), 4 * d.anchors.count);
    if (obstacleUseCounts.count > 0) {
        std::memcpy(obstacleUseCounts.data, d.obstacleUseCounts.Items(),
                    4 * d.obstacleUseCounts.count);
    }
    return true;
}

// Clearing the pointer keeps a later Release from freeing the same block again; the body
// definition below follows the same rule.
void BreakableMeshState::FreeRenderBlock() {
    MemFree(renderBlock);
    renderBlock = nullptr;
}

void BreakableMeshState::FreeBodyDefinition() {
    MemFree(bodyDefinition);
    bodyDefinition = nullptr;
}

void BreakableMeshState::Release() {
    FreeRenderBlock();
    FreeBodyDefinition();
    obstacleUseCounts.SetCount(0);
    pieceMask.SetCount(0);
    anchors.SetCount(0);
    positions.SetCount(0);
    texCoords.SetCount(0);
    normals.SetCount(0);
    indices.SetCount(0);
    drawRanges.SetCount(0);
    partRecords.clear();
}

// A piece counts as exposed once at least one piece it touches is gone. Groups with a negative
// neighbour code have no piece behind them and do not count.
bool BreakableMeshState::IsExposed(int32_t piece) const {
    for (const BreakableFaceGroup& group : description.Piece(piece).faceGroups) {
        if (group.neighbour >= 0 && !IsPresent(group.neighbour)) return true;
    }
    return false;
}

// Walks the visible faces material by material, giving vertices new numbers in order of first use.
// A false return can leave a partial mesh in the arrays, so callers must not take it as complete.
bool BreakableMeshState::Rebuild() {
    const BreakableDescription& d = *description.get();
    drawRanges.SetCount(0);
    const int32_t vertexCount = description.VertexCount();
    // Sized for everything; shrunk to what the present pieces use.
    if (!indices.SetCount(description.IndexCount()) || !positions.SetCount(vertexCount) ||
        !normals.SetCount(vertexCount) || !texCoords.SetCount(vertexCount)) {
        return false;
    }
    GeometryArray<int32_t> newIndex;
    GeometryArray<uint8_t> exposed;
    const int32_t pieces = description.PieceCount();
    if (!newIndex.SetCount(vertexCount) || !exposed.SetCount(pieces)) return false;
    // newIndex maps a description vertex to its number in the compact mesh; -1 marks one not used
    // yet.
    for (int32_t v = 0; v < vertexCount; ++v) newIndex[v] = -1;
    // Worked out once per piece, since the loop below asks again for every material and face
    // group.
    for (int32_t p = 0; p < pieces; ++p) exposed[p] = IsPresent(p) && IsExposed(p) ? 1 : 0;

    int32_t used = 0;
    int32_t indexCount = 0;
    Vector3f boxMin = {2e20f, 2e20f, 2e20f};
    Vector3f boxMax = {-2e20f, -2e20f, -2e20f};
    bool ok = true;
    // Materials form the outer loop so that each one's indices lie together and fit one draw
    // range. A group whose material is not in this list is not drawn.
    for (const int32_t material : d.materials) {
        const int32_t first = indexCount;
        for (int32_t p = 0; p < pieces; ++p) {
            if (!IsPresent(p)) continue;
            for (const BreakableFaceGroup& group : description.Piece(p).faceGroups) {
                if (group.material != material) continue;
                const int32_t n = group.neighbour;
                // Outer faces of a present piece are shown at all times, and a face against
                // another piece only once that piece is gone. If pieces 0 and 1 share a wall,
                // neither side is drawn while both exist; when 1 goes, piece 0's side appears,
                // along with its kFaceExposed groups.
                const bool shown = n == kFaceOuter || (n >= 0 && !IsPresent(n)) ||
                                   (n == kFaceExposed && exposed[p] != 0);
                if (!shown) continue;
                const int32_t* triangles = description.GroupTriangles(group);
                for (int32_t i = 0; i < group.triangleCount; ++i) {
                    for (const int32_t v : d.triangles[uint32_t(triangles[i])].vertex) {
                        // A vertex is copied on first use and shared afterwards. If the first
                        // triangle uses vertices 40, 12 and 33 they become 0, 1 and 2, and a next
                        // one of 12, 33 and 50 becomes 1, 2, 3. Each description vertex is copied
                        // at most once, so used cannot exceed the room made above.
                        if (newIndex[v] < 0) {
                            const BreakableVertex& map = d.vertexMap[uint32_t(v)];
                            const Vector3f& position = d.positions[uint32_t(map.position)];
                            positions[used] = position;
                            normals[used] = d.normals[uint32_t(map.normal)];
                            texCoords[used] = d.texCoords[uint32_t(map.texCoord)];
                            boxMin = {std::min(boxMin.x, position.x),
                                      std::min(boxMin.y, position.y),
                                      std::min(boxMin.z, position.z)};
                            boxMax = {std::max(boxMax.x, position.x),
                                      std::max(boxMax.y, position.y),
                                      std::max(boxMax.z, position.z)};
                            newIndex[v] = used++;
                        }
                        // A group may list a triangle twice; the list was
                        // sized for each listed once.
                        if (indexCount == indices.count && !indices.SetCount(indexCount + 3)) {
                            ok = false;
                            break;
                        }
                        indices[indexCount++] = newIndex[v];
                    }
                    if (!ok) break;
                }
                if (!ok) break;
            }
            if (!ok) break;
        }
        if (!ok) break;
        // A material with nothing visible gets no range, so a stored range is never empty.
        if (indexCount > first) {
            const DrawRange range = {first, indexCount - first, material};
            if (drawRanges.AppendN(&range, 1) < 0) ok = false;
        }
        if (!ok) break;
    }
    if (used > 0) {
        centre = {(boxMin.x + boxMax.x) / 2, (boxMin.y + boxMax.y) / 2, (boxMin.z + boxMax.z) / 2};
        halfExtents = {(boxMax.x - boxMin.x) / 2, (boxMax.y - boxMin.y) / 2,
                       (boxMax.z - boxMin.z) / 2};
        const double dx = double(boxMax.x) - boxMin.x, dy = double(boxMax.y) - boxMin.y,
                     dz = double(boxMax.z) - boxMin.z;
        // The radius is half the box's diagonal, reaching its corners: sides of 2, 3 and 6 have a
        // diagonal of 7 and give 3.5.
        radius = float(std::sqrt(dx * dx + dy * dy + dz * dz) / 2);
    } else {
        // Nothing left to draw: an empty box at the origin.
        centre = halfExtents = {0, 0, 0};
        radius = 0.0f;
    }
    // The box was measured along the coordinate axes, so its rotation is the identity.
    static constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(rotation, kIdentity, sizeof(rotation));
    indices.SetCount(indexCount);
    positions.SetCount(used);
    normals.SetCount(used);
    texCoords.SetCount(used);
    return ok;
}

// Finds the record of a part or makes one. Null means that Make or an allocation failed, and the
// caller then leaves that part as it is.
PartPieceRecord* BreakableMeshState::RecordOf(ModelPartState& part) {
    for (PartPieceRecord* record : partRecords) {
        if (record->part != &part) continue;
        // A part state made anew at the same address points elsewhere.
        if (part.shape.pieceMask == record->pieceMask.data &&
            part.shape.cellMask == record->cellMask.data) {
            return record;
        }
        // The shape no longer points at this record's masks, so its tables may describe another
        // mesh and are built again from the new shape.
        record->Free();
        return record->Make(part) ? record : nullptr;
    }
    auto* record = new (std::nothrow) PartPieceRecord;
    if (record == nullptr) return nullptr;
    // If Add fails, nothing else holds the record, so it is deleted here. If only Make fails, the
    // record stays listed with a null part and matches no later lookup.
    if (partRecords.Add(record) < 0) {
        delete record;
        return nullptr;
    }
    return record->Make(part) ? record : nullptr;
}

// ---------------------------------------------------------------------------
// Part shapes

void PartPieceRecord::Free() {
    pieceMask.SetCount(0);
    cellMask.SetCount(0);
    pieceStart.SetCount(0);
    pieceTriangles.SetCount(0);
    chainStart.SetCount(0);
    chainCells.SetCount(0);
    // With part null, RecordOf cannot mistake the emptied record for a filled one.
    part = nullptr;
}

// Builds two lookup tables, piece to triangles and triangle to index cells, then points the shape
// at masks the record owns. The shape is written only at the very end, so a failure leaves it with
// the masks it had.
bool PartPieceRecord::Make(ModelPartState& target) {
    GeometryShape& shape = target.shape;
    const ShapeTriangleMesh* mesh = shape.triangleMesh;
    const ShapeMeshIndex* index = shape.meshIndex;
    const int32_t pieces = shape.pieceMaskCount;
    const int32_t triangles = mesh != nullptr ? mesh->TriangleCount() : 0;
    const int32_t cells = index != nullptr ? int32_t(index->cells.count) : 0;
    auto failed = [&]() {
        Free();
        return false;
    };
    if (!pieceMask.SetCount(pieces) || !pieceStart.SetCount(pieces + 1) ||
        !chainStart.SetCount(triangles + 1) || !cellMask.SetCount(cells)) {
        return failed();
    }
    // The record starts from the mask the shape already uses; SyncPartPieceMasks later applies
    // whatever differs from the state.
    if (pieces > 0) std::memcpy(pieceMask.data, shape.pieceMask, size_t(pieces));

    // Triangles by piece: counts, then starts, then the lists.
    for (int32_t j = 0; j <= pieces; ++j) pieceStart[j] = 0;
    // Counts go one slot up so that the running sum turns them into starts. Triangles of pieces 0,
    // 2, 0, 2, 2 give 0, 2, 0, 3, then 0, 2, 2, 5: piece 0 owns entries 0 and 1, piece 1 none,
    // piece 2 entries 2 to 4. A triangle with no valid piece is left out.
    for (int32_t t = 0; t < triangles; ++t) {
        const int32_t j = mesh->PieceOf(t);
        if (j >= 0 && j < pieces) ++pieceStart[j + 1];
    }
    for (int32_t j = 0; j < pieces; ++j) pieceStart[j + 1] += pieceStart[j];
    if (!pieceTriangles.SetCount(pieceStart[pieces])) return failed();
    {
        // fill is a moving write position per piece, copied so that pieceStart keeps the starts.
        GeometryArray<int32_t> fill;
        if (!fill.SetCount(pieces + 1)) return failed();
        if (pieces > 0) std::memcpy(fill.data, pieceStart.data, 4 * size_t(pieces));
        for (int32_t t = 0; t < triangles; ++t) {
            const int32_t j = mesh->PieceOf(t);
            if (j >= 0 && j < pieces) pieceTriangles[fill[j]++] = t;
        }
    }

    // Each leaf's triangles are below the leaf's cell and every cell above
    // it: one pair per distinct (triangle, cell).
    GeometryArray<uint64_t> pairs;
    if (cells > 0) {
        GeometryArray<int32_t> parent;
        const int32_t leaves = int32_t(index->leaves.count);
        GeometryArray<int32_t> leafCell;
        if (!parent.SetCount(cells) || !leafCell.SetCount(leaves)) return failed();
        for (int32_t c = 0; c < cells; ++c) parent[c] = -1;
        for (int32_t l = 0; l < leaves; ++l) leafCell[l] = -1;
        for (int32_t c = 0; c < cells; ++c) {
            const MeshIndexCell& cell = index->cells[uint32_t(c)];
            // Turns the downward links into upward ones. The first cell to name a child keeps it,
            // and cell 0 is never accepted as a child, so the root has no parent.
            for (const int32_t code : {cell.low, cell.high}) {
                if (code == -1) continue;
                if (IsIndexLeaf(code)) {
                    const int32_t l = IndexLeafNumber(code);
                    if (l < leaves && leafCell[l] < 0) leafCell[l] = c;
                } else if (code > 0 && code < cells && parent[code] < 0) {
                    parent[code] = c;
                }
            }
        }
        const uint32_t references = index->references.count;
        for (int32_t l = 0; l < leaves; ++l) {
            if (leafCell[l] < 0) continue;
            const MeshIndexLeaf& leaf = index->leaves[uint32_t(l)];
            for (int32_t r = 0; r < leaf.triangleCount; ++r) {
                const int64_t at = int64_t(leaf.firstReference) + r;
                if (at < 0 || uint64_t(at) >= references) break;
                const int32_t t = index->references[uint32_t(at)];
                if (t < 0 || t >= triangles) continue;
                // At most one step per cell, so a malformed parent chain
                // cannot loop.
                int32_t c = leafCell[l];
                for (int32_t steps = 0; c >= 0 && steps < cells; ++steps, c = parent[c]) {
                    // The triangle sits in the high half, so sorting groups the pairs by triangle
                    // and then by cell.
                    const uint64_t pair = (uint64_t(uint32_t(t)) << 32) | uint32_t(c);
                    if (pairs.AppendN(&pair, 1) < 0) return failed();
                }
            }
        }
        std::sort(pairs.data, pairs.data + pairs.count);
        // A triangle listed in several leaves meets the same upper cells again. With leaves under
        // cells 3 and 4, both below 1 and 0, its six pairs shrink to cells 0, 1, 3 and 4. Each
        // cell must count a triangle once, because its removal lowers the count once.
        pairs.SetCount(int32_t(std::unique(pairs.data, pairs.data + pairs.count) - pairs.data));
    }
    if (!chainCells.SetCount(pairs.count)) return failed();
    for (int32_t t = 0; t <= triangles; ++t) chainStart[t] = 0;
    for (int32_t c = 0; c < cells; ++c) cellMask[c] = 0;
    for (int32_t i = 0; i < pairs.count; ++i) {
        const auto t = int32_t(pairs[i] >> 32);
        const auto c = int32_t(pairs[i] & 0xFFFFFFFFu);
        chainCells[i] = c;
        ++chainStart[t + 1];
        // A triangle of a piece already gone does not hold its cells open.
        const int32_t j = mesh->PieceOf(t);
        // cellMask holds the number of present triangles below a cell, so 0 means nothing is left
        // there. Triangles without a valid piece always count, and nothing later takes them away.
        if (j < 0 || j >= pieces || pieceMask[j] != 0) ++cellMask[c];
    }
    for (int32_t t = 0; t < triangles; ++t) chainStart[t + 1] += chainStart[t];
    // A cell the model data switched off stays off.
    for (int32_t c = 0; c < cells && c < shape.cellMaskCount; ++c) {
        if (shape.cellMask != nullptr && shape.cellMask[c] == 0) cellMask[c] = 0;
    }
    // From here the shape reads memory owned by this record, so the record must live as long as
    // the shape uses those masks. RecordOf also recognises the part by these two pointers.
    part = &target;
    shape.pieceMask = pieceMask.data;
    shape.cellMask = cellMask.data;
    shape.cellMaskCount = cells;
    return true;
}

// Compares each part's mask with the state's and handles only the differences, so repeating the
// call without a change does nothing. Parts without a usable record are skipped.
void SyncPartPieceMasks(MotionWorldHost& host, void* model) {
    BreakableMeshState* state = host.BreakableState(model);
    if (state == nullptr) return;
    const int32_t parts = host.PartStateCount(model);
    for (int32_t i = 0; i < parts; ++i) {
        ModelPartState* part = host.PartState(model, i);
        // A part with more pieces than the state would make the loop below read past the state's
        // mask.
        if (part == nullptr || part->shape.pieceMaskCount > state->pieceMask.count) continue;
        PartPieceRecord* record = state->RecordOf(*part);
        if (record == nullptr) continue;
        for (int32_t j = 0; j < record->pieceMask.count; ++j) {
            const uint8_t now = state->pieceMask[j];
            if (record->pieceMask[j] == now) continue;
            record->pieceMask[j] = now;
            if (now != 0) continue;
            // Each triangle of the removed piece lowers every cell on its chain by one. If its
            // chain is cells 0, 1 and 3 with counts 9, 2 and 1, they become 8, 1 and 0: cell 3 is
            // now empty while the cells above it still hold triangles.
            for (int32_t k = record->pieceStart[j]; k < record->pieceStart[j + 1]; ++k) {
                const int32_t t = record->pieceTriangles[k];
                for (int32_t e = record->chainStart[t]; e < record->chainStart[t + 1]; ++e) {
                    int32_t& word = record->cellMask[record->chainCells[e]];
                    // Cells the model switched off start at 0 although triangles lie below them,
                    // so the count must not go negative.
                    if (word > 0) --word;
                }
            }
        }
    }
}

// Returns true if the model has a state afterwards. A model without a description gives a quiet
// false, while a malformed one is also logged.
bool EnsureBreakableState(MotionWorldHost& host, void* model) {
    // An existing state keeps its render block until the render part is
    // rebuilt: the part still draws from it.
    if (host.BreakableState(model) != nullptr) return true;
    uint64_t size = 0;
    const void* block = host.BreakableDescription(model, &size);
    if (block == nullptr) return false;
    BreakableDescriptionView view;
    const char* fault = "";
    if (!view.Check(block, size, &fault)) {
        char line[160];
        std::snprintf(line, sizeof(line),
                      "EnsureBreakableState: bad breakable mesh description: %s", fault);
        LogLine(kLogError, line);
        return false;
    }
    // The state belongs to this function until Init succeeds, so a failed Init deletes it and the
    // host never sees a half-made one.
    auto* state = new (std::nothrow) BreakableMeshState;
    if (state == nullptr) return false;
    if (!state->Init(view)) {
        delete state;
        return false;
    }
    // The host now holds the state, but its mesh is still empty; Rebuild has to run before there
    // is anything to draw.
    host.SetBreakableState(model, state);
    return true;
}

}  // namespace geometry
