// Breaking pieces of breakable models: which pieces a hit breaks, the
// groups the rest falls into, the debris models made of the loose groups
// and the physics body a model becomes when its last anchor goes. The model
// side is reached through the motion world's host.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/physics/breakable_mesh.h"
#include "geometry/vector3.h"

namespace runtime {
class MtRandom;
}  // namespace runtime

namespace geometry {

class MotionWorldHost;

// The unit of a break result: a piece mask over the description's pieces
// and the anchors among them.
struct PieceGroup {
    GeometryArray<uint8_t> mask;
    GeometryArray<int32_t> anchors;
};

inline void ReleaseArrayItem(PieceGroup*& group) {
    delete group;
    group = nullptr;
}

// Group 0 stays in the hit model (the anchored group, else some remaining
// one), groups 1 to n-2 are detached, the last holds the pieces this hit
// broke. Empty when nothing of the model remains.
struct PieceGroupList : baseArray<PieceGroup*> {
    // A new group with a cleared mask of pieces bytes; null when memory
    // runs out.
    PieceGroup* Append(int32_t pieces);
    void Swap(int32_t a, int32_t b) {
        PieceGroup* g = data[a];
        data[a] = data[b];
        data[b] = g;
    }
};

// A hit direction within this |cosine| of a side face's plane breaks
// through that face to the piece behind it.
constexpr double kSideFaceCosine = 0.707;
// Debris impulses start this far around the hit point, on each axis.
constexpr double kDebrisImpulseSpread = 0.2;
constexpr float kDebrisImpulseStrength = 2.0f;
// Area hits place the "bullet" effect at about this many broken pieces.
constexpr int32_t kBreakEffectTarget = 5;
constexpr char kBreakEffectName[] = "bullet";

// A fraction in [0, 1): a draw over 2^32.
double RandomFraction(MtRandom& random);

// The pieces one hit breaks, in model space. Each fills groups as above.
// Hitting an anchor (or no piece of the model) breaks nothing.
void BreakAt(BreakableMeshState& state, int32_t piece, const Vector3d& point,
             const Vector3d& direction, PieceGroupList& groups, double radiusSquared);
void BreakPiece(BreakableMeshState& state, int32_t piece, const Vector3d& point,
                const Vector3d& direction, PieceGroupList& groups, double radiusSquared);
void BreakBySphere(BreakableMeshState& state, const Vector3d& point, PieceGroupList& groups,
                   double radiusSquared);
// Moves every present piece into a group of the pieces it hangs together
// with; the anchored group goes first and the group that was first (the
// broken pieces) last.
void SplitIntoGroups(BreakableMeshState& state, PieceGroupList& groups);

// The whole hit on a model: piece -1 asks for an area hit; point and
// direction are in world space. quiet leaves out debris models and effects.
void BreakPiecesByHit(MotionWorldHost& host, void* model, int32_t piece, const Vector3d& point,
                      const Vector3d& direction, double radiusSquared, bool quiet,
                      MtRandom& random);
// One new model for each detached group.
void SpawnDebrisModels(MotionWorldHost& host, void* model, void* drawParameters,
                       const PieceGroupList& groups, const Vector3d& point,
                       const Vector3d& direction, MtRandom& random);
// Turns the model into one physics body whose hull is made of the boxes of
// its present pieces. False when memory runs out or the host takes no
// body.
bool ConvertToPhysicsBody(MotionWorldHost& host, void* model);

}  // namespace geometry
