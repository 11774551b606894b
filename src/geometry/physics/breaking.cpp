/*
 * Works out which pieces of a breakable model a hit knocks out, splits the rest into connected
 * groups and applies the result. BreakPiecesByHit drives it: it moves the hit into model space,
 * has BreakAt or BreakBySphere fill a PieceGroupList, makes debris models of the middle groups and
 * keeps group 0 in the hit model. The break functions use the state's piece mask as working
 * storage, so the caller must copy group 0 back before Rebuild. A model left without anchors goes
 * through ConvertToPhysicsBody, which takes its box from the rebuilt geometry and so must come
 * after Rebuild.
 */
#include "geometry/physics/breaking.h"

#include <cmath>
#include <cstring>
#include <new>

#include "geometry/closest_point.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/box_tree.h"
#include "geometry/physics/motion_world_host.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/transform3d.h"
#include "geometry/tri_mesh.h"
#include "runtime/base/mt_random.h"
#include "runtime/files/blob_builder.h"

namespace geometry {

namespace {

// A triangle names description vertices, not positions, so the lookup goes through vertexMap. The
// reference points into the shared description and lives no longer than it does.
const Vector3f& Corner(const BreakableDescriptionView& d, int32_t triangle, int k) {
    const int32_t v = d->triangles[uint32_t(triangle)].vertex[k];
    return d->positions[uint32_t(d->vertexMap[uint32_t(v)].position)];
}

Vector3d ToDouble(const Vector3f& v) {
    Vector3d d;
    d.SetFromFloat(v);
    return d;
}

// Takes the length of the offset to the closest point and drops the normal. The result stays
// squared because callers compare it with squared radii.
double TriangleDistanceSquared(const BreakableDescriptionView& d, int32_t triangle,
                               const Vector3d& p) {
    Vector3d delta, normal;
    ClosestPointOnTriangle(p, Corner(d, triangle, 0), Corner(d, triangle, 1),
                           Corner(d, triangle, 2), delta, normal);
    return delta.LengthSquared();
}

double DistanceSquared(const Vector3d& a, const Vector3d& b) {
    Vector3d d;
    a.Subtract(b, d);
    return d.LengthSquared();
}

// The piece behind the side face a hit on piece breaks through, or -1.
int32_t SideCandidate(const BreakableMeshState& state, int32_t piece, const Vector3d& point,
                      const Vector3d& direction, double radiusSquared) {
    const BreakableDescriptionView& d = state.description;
    const double d2 = DistanceSquared(ToDouble(d.Piece(piece).reference), point);
    // The factor 4 on the squared radius means twice the radius: with radiusSquared 0.25 the
    // piece's reference point must lie within 1.0 of the hit. A NaN distance fails the test too.
    if (!(d2 < 4 * radiusSquared)) return -1;
    const double directionLength = std::sqrt(direction.LengthSquared());
    // Without a direction there is no angle to test, and the division for the cosine below would
    // be by zero.
    if (directionLength == 0.0) return -1;
    // Starting at the squared radius makes one test do two jobs: a face must lie within the radius
    // of the hit, and it must be nearer than the best face so far.
    double best = radiusSquared;
    int32_t candidate = -1;
    for (const BreakableFaceGroup& group : d.Piece(piece).faceGroups) {
        // Outer and exposed faces have negative neighbours and no piece behind them.
        if (group.neighbour < 0) continue;
        const Vector3d neighbourPoint = ToDouble(d.Piece(group.neighbour).reference);
        const int32_t* triangles = d.GroupTriangles(group);
        for (int32_t i = 0; i < group.triangleCount; ++i) {
            const int32_t t = triangles[i];
            const Vector3d a = ToDouble(Corner(d, t, 0)), b = ToDouble(Corner(d, t, 1)),
                           c = ToDouble(Corner(d, t, 2));
            Vector3d ab, bc, normal;
            b.Subtract(a, ab);
            c.Subtract(b, bc);
            normal.SetCross(ab, bc);
            const double normalLength = std::sqrt(normal.LengthSquared());
            // A triangle with no area has no normal to measure an angle against.
            if (normalLength == 0.0) continue;
            const double cosine = normal.Dot(direction) / (normalLength * directionLength);
            // The cosine is taken against the face normal, so a small value means the hit runs
            // along the face. At 0.707 the direction may be up to about 45 degrees off the face's
            // plane; a head-on hit has cosine 1 and is skipped. The absolute value makes the
            // winding of the triangle irrelevant.
            if (std::fabs(cosine) > kSideFaceCosine) continue;
            const double t2 = TriangleDistanceSquared(d, t, point);
            if (!(t2 < best)) continue;
            // The piece behind must also have its reference point within twice the radius of this
            // triangle, or a large neighbour would break from a touch at its edge.
            if (!(TriangleDistanceSquared(d, t, neighbourPoint) < 4 * radiusSquared)) continue;
            best = t2;
            candidate = group.neighbour;
        }
    }
    return candidate;
}

// Nothing breaks: one group repeating the state.
void KeepEverything(BreakableMeshState& state, PieceGroupList& groups) {
    PieceGroup* g = groups.Append(state.pieceMask.count);
    if (g == nullptr) return;
    if (state.pieceMask.count > 0)
        std::memcpy(g->mask.data, state.pieceMask.data, size_t(state.pieceMask.count));
    g->anchors.CopyFrom(state.anchors);
}

// A result of the broken group alone leaves nothing of the model.
void DropIfOnlyBroken(PieceGroupList& groups) {
    // Group 0 is still the broken group when the split has added none, and the empty list tells
    // BreakPiecesByHit to remove the model.
    if (groups.count == 1) groups.clear();
}

}  // namespace

PieceGroup* PieceGroupList::Append(int32_t pieces) {
    auto* g = new (std::nothrow) PieceGroup;
    if (g == nullptr) return nullptr;
    // The group belongs to this function until Add succeeds, so either failure has to delete it
    // here.
    if (!g->mask.SetCount(pieces) || Add(g) < 0) {
        delete g;
        return nullptr;
    }
    if (pieces > 0) std::memset(g->mask.data, 0, size_t(pieces));
    return g;
}

double RandomFraction(MtRandom& random) {
    // The factor is a power of two, so the scaling is exact: a draw of 2147483648 gives 0.5, and
    // the largest draw, 4294967295, stays just below 1.
    return random.Next() * (1.0 / 4294967296.0);
}

void BreakAt(BreakableMeshState& state, int32_t piece, const Vector3d& point,
             const Vector3d& direction, PieceGroupList& groups, double radiusSquared) {
    if (piece < 0 || piece >= state.pieceMask.count || state.IsAnchor(piece)) {
        KeepEverything(state, groups);
        return;
    }
    BreakPiece(state, piece, point, direction, groups, radiusSquared);
}

void BreakPiece(BreakableMeshState& state, int32_t piece, const Vector3d& point,
                const Vector3d& direction, PieceGroupList& groups, double radiusSquared) {
    // The broken pieces take slot 0 for now; SplitIntoGroups counts on that when it moves them to
    // the end.
    PieceGroup* broken = groups.Append(state.pieceMask.count);
    if (broken == nullptr) {
        KeepEverything(state, groups);
        return;
    }
    // Each side face leads to at most one more piece, and a piece breaks
    // once: the chain ends within the piece count.
    for (int32_t current = piece; current >= 0;) {
        broken->mask[current] = 1;
        // Cleared before the search goes on, so that a neighbour leading back to this piece fails
        // IsPresent and the chain cannot loop.
        state.pieceMask[current] = 0;
        const int32_t next = SideCandidate(state, current, point, direction, radiusSquared);
        // The same hit point and direction are used at each step, so the chain ends when no face
        // near the original hit qualifies. It also stops at an anchor, which stays whole.
        current = next >= 0 && state.IsPresent(next) && !state.IsAnchor(next) ? next : -1;
    }
    SplitIntoGroups(state, groups);
    DropIfOnlyBroken(groups);
}

// Tests the distance to the faces of each piece, not to its centre or box, and the first triangle
// inside the radius settles it. When nothing is in reach the broken group stays empty but still
// takes its place in the list.
void BreakBySphere(BreakableMeshState& state, const Vector3d& point, PieceGroupList& groups,
                   double radiusSquared) {
    const BreakableDescriptionView& d = state.description;
    PieceGroup* broken = groups.Append(state.pieceMask.count);
    if (broken == nullptr) {
        KeepEverything(state, groups);
        return;
    }
    for (int32_t p = 0; p < state.pieceMask.count; ++p) {
        if (!state.IsPresent(p) || d.IsAnchor(p)) continue;
        bool hit = false;
        for (const BreakableFaceGroup& group : d.Piece(p).faceGroups) {
            const int32_t* triangles = d.GroupTriangles(group);
            for (int32_t i = 0; i < group.triangleCount && !hit; ++i)
                hit = TriangleDistanceSquared(d, triangles[i], point) < radiusSquared;
            if (hit) break;
        }
        if (!hit) continue;
        broken->mask[p] = 1;
        state.pieceMask[p] = 0;
    }
    SplitIntoGroups(state, groups);
    DropIfOnlyBroken(groups);
}

// Flood fill over the inner faces. It uses the state's piece mask as the set of pieces still to be
// placed, so the mask no longer describes the model afterwards and must be restored from a group.
void SplitIntoGroups(BreakableMeshState& state, PieceGroupList& groups) {
    const BreakableDescriptionView& d = state.description;
    const int32_t pieces = state.pieceMask.count;
    GeometryArray<int32_t> work;
    if (!work.SetCount(pieces)) return;
    int32_t anchored = -1;
    for (int32_t p = 0; p < pieces; ++p) {
        // A piece without face groups does not start a group; it can only join one through a
        // neighbour that names it.
        if (!state.IsPresent(p) || d.Piece(p).faceGroups.count == 0) continue;
        state.pieceMask[p] = 0;
        PieceGroup* g = groups.Append(pieces);
        if (g == nullptr) return;
        // Every piece is pushed once (it is cleared when pushed).
        int32_t top = 0;
        work[top++] = p;
        while (top > 0) {
            const int32_t q = work[--top];
            g->mask[q] = 1;
            if (state.IsAnchor(q)) {
                g->anchors.AppendN(&q, 1);
                // Remembers the first group found with an anchor. Further anchored groups keep
                // their own anchors but end up among the detached ones.
                if (anchored < 0) anchored = groups.count - 1;
            }
            // Links are followed from the piece that lists them, so both pieces should name each
            // other. If only piece 1 named piece 0, the search from 0 would miss 1 and put it in
            // another group.
            for (const BreakableFaceGroup& group : d.Piece(q).faceGroups) {
                const int32_t n = group.neighbour;
                // IsPresent is false for negative numbers as well, which covers outer and exposed
                // faces.
                if (!state.IsPresent(n)) continue;
                state.pieceMask[n] = 0;
                work[top++] = n;
            }
        }
    }
    if (groups.count == 0) return;
    // Two swaps put the kept group first and the broken one last. With broken B and groups G1, G2
    // (anchored) and G3, a is 2: B G1 G2 G3 becomes G2 G1 B G3, then G2 G1 G3 B. Without an anchor
    // a is the last slot, so the last group found is kept and the second swap changes nothing.
    const int32_t a = anchored >= 0 ? anchored : groups.count - 1;
    groups.Swap(a, 0);
    groups.Swap(a, groups.count - 1);
}

// ---------------------------------------------------------------------------
// The hit

namespace {

// p in the frame of a rigid transform (its axes taken as orthonormal).
Vector3d IntoFrame(const Transform3d& t, const Vector3d& p, bool isPoint) {
    Vector3d d = p;
    // A direction has no position, so it is only rotated.
    if (isPoint) d.Subtract(t.translation, d);
    auto unit = [](Vector3d a) {
        const double n = std::sqrt(a.LengthSquared());
        if (n > 0.0) a.Scale(1.0 / n);
        return a;
    };
    // For orthonormal axes the dot products apply the inverse rotation. With the axes brought to
    // unit length, any scale in them drops out and lengths stay as they were in world space, so
    // radiusSquared can be used unchanged.
    return {d.Dot(unit(t.axes.axisX)), d.Dot(unit(t.axes.axisY)), d.Dot(unit(t.axes.axisZ))};
}

// The pieces absent from group 0 that were present before the hit.
void NewlyBroken(const GeometryArray<uint8_t>& before, const PieceGroup& kept,
                 GeometryArray<int32_t>& out) {
    for (int32_t p = 0; p < before.count; ++p) {
        // Pieces that left with a detached group count as well, not just those in the last group,
        // because the model has lost them too.
        if (before[p] != 0 && (p >= kept.mask.count || kept.mask[p] == 0)) out.AppendN(&p, 1);
    }
}

void PlaceEffects(MotionWorldHost& host, void* model, const BreakableMeshState& state,
                  const GeometryArray<int32_t>& broken, const Transform3d& root,
                  const Vector3d& point, MtRandom& random) {
    const int32_t count = broken.count;
    int32_t effect = -2;  // looked up at the first piece that places one
    for (const int32_t piece : broken) {
        // Five pieces or fewer all get an effect, with no random draw. Beyond that each passes
        // with a chance of 5 in count: with 20 pieces a fraction up to 0.25 passes, so about five
        // effects are expected.
        if (count > kBreakEffectTarget &&
            !(RandomFraction(random) * count <= double(kBreakEffectTarget))) {
            continue;
        }
        if (effect == -2) effect = host.BulletEffect(model);
        // A negative index means there is no effect to place, so the remaining pieces are not
        // tried.
        if (effect < 0) return;
        Vector3d position = ToDouble(state.description.Piece(piece).reference);
        root.TransformPointDouble(position);
        Vector3d towards;
        // Points from the piece back to the hit. It stays zero when the two coincide, as there is
        // no length to divide by.
        point.Subtract(position, towards);
        const double length = std::sqrt(towards.LengthSquared());
        if (length > 0.0) towards.Scale(1.0 / length);
        // Between half and the full model scale: a fraction of 0.5 gives 0.75 of it.
        const float scale = host.ModelScale(model) * float(0.5 + 0.5 * RandomFraction(random));
        host.SpawnSurfaceMark(model, effect, position, towards, scale);
    }
}

void RemoveUnsupportedObstacles(MotionWorldHost& host, void* model, BreakableMeshState& state,
                                const GeometryArray<int32_t>& broken) {
    const BreakableDescription& d = *state.description.get();
    if (!host.HasObstacles(model) || d.obstacleIds.count == 0 || d.obstacleRanges.count == 0) {
        return;
    }
    for (const int32_t piece : broken) {
        const ObstacleRange& range = d.obstacleRanges[uint32_t(piece)];
        for (int32_t i = 0; i < range.count; ++i) {
            const int32_t id = d.obstacleIds[uint32_t(range.start + i)];
            // Skipping counts already at zero keeps them from going negative and an obstacle from
            // being removed twice.
            if (id >= state.obstacleUseCounts.count || state.obstacleUseCounts[id] <= 0) continue;
            // Several pieces can hold up one obstacle. With a use count of 2, the first of its
            // pieces to break leaves 1 and the second brings it to 0 and removes it.
            if (--state.obstacleUseCounts[id] == 0) host.RemoveObstacle(model, id);
        }
    }
}

}  // namespace

void BreakPiecesByHit(MotionWorldHost& host, void* model, int32_t piece, const Vector3d& point,
                      const Vector3d& direction, double radiusSquared, bool quiet,
                      MtRandom& random) {
    if (!EnsureBreakableState(host, model)) return;
    BreakableMeshState& state = *host.BreakableState(model);
    Transform3d root;
    if (!host.RootTransform(model, root)) root.SetScaledIdentity(1.0);
    const Vector3d localPoint = IntoFrame(root, point, true);
    const Vector3d localDirection = IntoFrame(root, direction, false);
    GeometryArray<uint8_t> before;
    // The break functions clear the state's mask as they go, so the old one has to be saved first.
    // The count check catches a failed copy while the state is still untouched.
    before.CopyFrom(state.pieceMask);
    if (before.count != state.pieceMask.count) return;

    PieceGroupList groups;
    if (piece < 0) {
        BreakBySphere(state, localPoint, groups, radiusSquared);
    } else {
        BreakAt(state, piece, localPoint, localDirection, groups, radiusSquared);
    }
    // The immediate return matters: the state belongs to the model and must not be used once the
    // model is removed.
    if (groups.count == 0) {
        host.RemoveModel(model);
        return;
    }
    void* drawParameters = host.DrawParameters(model);
    if (!quiet) SpawnDebrisModels(host, model, drawParameters, groups, point, direction, random);
    GeometryArray<int32_t> broken;
    NewlyBroken(before, *groups[0], broken);
    if (piece < 0 && !quiet) PlaceEffects(host, model, state, broken, root, point, random);

    // Puts the mask back in order after the split cleared it. Rebuild, the part masks and the
    // render part below all depend on this, so it has to come first.
    state.pieceMask.CopyFrom(groups[0]->mask);
    state.anchors.CopyFrom(groups[0]->anchors);
    state.Rebuild();
    SyncPartPieceMasks(host, model);
    host.RebuildBreakableRenderPart(model, drawParameters);
    // Needs the centre and half extents that Rebuild has just set, since they become the body's
    // box.
    if (state.anchors.count == 0) ConvertToPhysicsBody(host, model);
    RemoveUnsupportedObstacles(host, model, state, broken);
}

void SpawnDebrisModels(MotionWorldHost& host, void* model, void* drawParameters,
                       const PieceGroupList& groups, const Vector3d& point,
                       const Vector3d& direction, MtRandom& random) {
    const BreakableMeshState* source = host.BreakableState(model);
    if (source == nullptr) return;
    // Leaves out group 0, which stays in the hit model, and the last group, whose pieces are gone.
    // Of four groups, 1 and 2 become debris; with two groups there is none.
    for (int32_t g = 1; g + 1 < groups.count; ++g) {
        const PieceGroup& group = *groups[g];
        void* debris = host.CreateDebrisModel(model);
        if (debris == nullptr) continue;
        auto* state = new (std::nothrow) BreakableMeshState;
        if (state == nullptr || !state->Init(source->description)) {
            // The state is still owned here, and deleting null is harmless. The new model is
            // removed as well, so that none is left without a state.
            delete state;
            host.RemoveModel(debris);
            continue;
        }
        // Init has loaded the description's initial mask and anchors; the group's own replace them
        // before anything is derived from them.
        state->pieceMask.CopyFrom(group.mask);
        state->anchors.CopyFrom(group.anchors);
        host.SetBreakableState(debris, state);
        SyncPartPieceMasks(host, debris);
        state->Rebuild();
        host.RebuildBreakableRenderPart(debris, drawParameters);
        // A detached group that still holds an anchor stays fixed in place and gets neither body
        // nor impulse.
        if (group.anchors.count > 0) continue;
        ConvertToPhysicsBody(host, debris);
        Vector3d at = point;
        // Maps the fraction to a range of -0.2 to 0.2: a fraction of 0.75 shifts the point by 0.1.
        // Each axis has its own draw, so fragments of one hit are pushed at different points.
        at.x += kDebrisImpulseSpread * (2.0 * RandomFraction(random) - 1.0);
        at.y += kDebrisImpulseSpread * (2.0 * RandomFraction(random) - 1.0);
        at.z += kDebrisImpulseSpread * (2.0 * RandomFraction(random) - 1.0);
        host.ApplyImpulse(debris, at, direction, kDebrisImpulseStrength, kDebrisImpulseStrength);
    }
}

// ---------------------------------------------------------------------------
// The physics body

namespace {

// Where the body block puts the fields past its mesh and index.
constexpr int32_t kBodyBlockHeader = 204;
constexpr int32_t kBodyBlockPart = 184;
constexpr int32_t kBodyBlockJoint = 188;
// A count at 196 followed by a relative offset at 200, which brings the header to its 204 bytes.
constexpr int32_t kBodyBlockShapes = 196;
// Kind 4 bytes, rotation and centre 48, half extents 12, radius 4 and mass 4. The offsets 4, 52
// and 68 used in WriteBodyBlock follow from this order.
constexpr int32_t kBodyShapeSize = 72;
constexpr float kFragmentMass = 7.0f;
static_assert(sizeof(ShapeMeshBlock) == 124);

// The array fields of a ShapeMeshBlock, by offset.
constexpr int32_t kMeshBlockArrays[] = {0, 8, 16, 24, 32, 100, 108, 116};

// The end of a mesh block's last array, from its start.
uint64_t MeshBlockSize(const ShapeMeshBlock* block) {
    const auto* base = reinterpret_cast<const uint8_t*>(block);
    uint64_t end = sizeof(ShapeMeshBlock);
    // Element sizes in bytes, in the same order as kMeshBlockArrays; the two lists must change
    // together. An array of 10 elements of 12 bytes starting at 124 ends at 244.
    const size_t sizes[] = {12, 4, 4, 4, 16, 4, 8, 16};
    for (int i = 0; i < 8; ++i) {
        const auto* field = reinterpret_cast<const RelArray<uint8_t>*>(base + kMeshBlockArrays[i]);
        if (field->count == 0) continue;
        const uint64_t at = uint64_t(field->Items() - base) + field->count * sizes[i];
        if (at > end) end = at;
    }
    return end;
}

// The body block: the mesh block moved to the start of a BlobBuilder block
// whose fields from 124 on are the body definition's.
void* WriteBodyBlock(const ShapeMeshBlock* meshBlock, const BreakableMeshState& state) {
    const uint64_t size = MeshBlockSize(meshBlock);
    const uint64_t arrays = size - sizeof(ShapeMeshBlock);
    // Keeps header, arrays and shape together within int32_t, the type of the offsets worked out
    // below.
    if (size > uint64_t(INT32_MAX) - kBodyBlockHeader - kBodyShapeSize) return nullptr;
    BlobBuilder blob;
    if (!blob.Start(kBodyBlockHeader)) return nullptr;
    const int32_t at = blob.Append(int32_t(arrays));
    const int32_t shape = blob.Append(kBodyShapeSize);
    if (at < 0 || shape < 0) return nullptr;
    const auto* source = reinterpret_cast<const uint8_t*>(meshBlock);
    std::memcpy(blob.At(0), source, sizeof(ShapeMeshBlock));
    std::memcpy(blob.At(at), source + sizeof(ShapeMeshBlock), size_t(arrays));
    for (const int32_t field : kMeshBlockArrays) {
        int32_t count, rel;
        std::memcpy(&count, blob.At(field), 4);
        std::memcpy(&rel, blob.At(field + 4), 4);
        if (count == 0) continue;
        const int32_t oldTarget = field + 4 + rel;
        // Offsets count from their own field, at field + 4, and the arrays move as one piece from
        // 124 to at. For field 0 with offset 120 the old target is 124; if at is 204, the new
        // offset is 204 - 4 = 200.
        const int32_t newRel = at + (oldTarget - int32_t(sizeof(ShapeMeshBlock))) - (field + 4);
        std::memcpy(blob.At(field + 4), &newRel, 4);
    }
    const int32_t part = -1, joint = 0, one = 1;
    std::memcpy(blob.At(kBodyBlockPart), &part, 4);
    std::memcpy(blob.At(kBodyBlockJoint), &joint, 4);
    std::memcpy(blob.At(kBodyBlockShapes), &one, 4);
    // Counted from the offset field itself, at 200, like the mesh arrays.
    const int32_t shapeRel = shape - (kBodyBlockShapes + 4);
    std::memcpy(blob.At(kBodyBlockShapes + 4), &shapeRel, 4);
    // {kind 0 (box), identity rotation at the box centre, half extents,
    // radius 0, mass}.
    const float transform[12] = {
        1, 0, 0, 0, 1, 0, 0, 0, 1, state.centre.x, state.centre.y, state.centre.z};
    std::memcpy(blob.At(shape + 4), transform, sizeof(transform));
    const float extents[3] = {state.halfExtents.x, state.halfExtents.y, state.halfExtents.z};
    std::memcpy(blob.At(shape + 52), extents, sizeof(extents));
    std::memcpy(blob.At(shape + 68), &kFragmentMass, 4);
    const uint32_t vertexCount = meshBlock->mesh.vertices.count;
    void* block = blob.TakeBlock();
    // The builder keeps the size in the first word, which is the vertex
    // count here.
    if (block != nullptr) std::memcpy(block, &vertexCount, 4);
    return block;
}

}  // namespace

// Can run again on a model that already has a body, since it starts by dropping the old one. A
// failure after that point leaves the model without a body or, until the definition is written,
// without a definition.
bool ConvertToPhysicsBody(MotionWorldHost& host, void* model) {
    BreakableMeshState* state = host.BreakableState(model);
    if (state == nullptr) return false;
    // The bodies go before the definition they were made from.
    host.RemoveBodies(model);
    state->FreeBodyDefinition();

    GeometryArray<BoxF> pieces;
    for (int32_t p = 0; p < state->pieceMask.count; ++p) {
        if (!state->IsPresent(p)) continue;
        const BreakablePiece& piece = state->description.Piece(p);
        const BoxF box = {
            {piece.centre.x - piece.halfExtents.x, piece.centre.y - piece.halfExtents.y,
             piece.centre.z - piece.halfExtents.z},
            {piece.centre.x + piece.halfExtents.x, piece.centre.y + piece.halfExtents.y,
             piece.centre.z + piece.halfExtents.z}};
        if (pieces.AppendN(&box, 1) < 0) return false;
    }
    GeometryArray<BoxF> simplified;
    {
        // The scope frees the tree before the mesh is built; only the simplified boxes are needed
        // further on.
        BoxTree tree;
        if (!tree.Build(pieces.data, pieces.count, 0.027f, 0.8f, 0.2f, 0.333f, 0.1f, simplified)) {
            return false;
        }
    }
    TriMesh mesh;
    BoxesToMesh(mesh, simplified.data, simplified.count);
    mesh.BuildEdges();
    ShapeMeshBlock* meshBlock = nullptr;
    {
        ShapeMeshIndexBuilder builder;
        builder.Build(mesh, false);
        meshBlock = WriteShapeMeshBlock(mesh, builder, nullptr, nullptr);
    }
    if (meshBlock == nullptr) return false;
    state->bodyDefinition = WriteBodyBlock(meshBlock, *state);
    // WriteBodyBlock has copied what it needs, so the mesh block is freed whether or not that
    // succeeded.
    MemFree(meshBlock);
    if (state->bodyDefinition == nullptr) return false;

    // Reached only once the definition exists, so running out of memory earlier leaves the
    // collision flags as they were.
    for (int32_t i = 0; i < host.PartStateCount(model); ++i) {
        if (ModelPartState* part = host.PartState(model, i))
            part->collisionFlags &= ~kPartCollidesWithBodies;
    }
    // The state keeps ownership of the definition, which has to outlive the body made from it.
    return host.AddFragmentBody(model, state->bodyDefinition);
}

}  // namespace geometry
