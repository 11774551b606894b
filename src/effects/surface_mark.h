// A mark model placed on a hit surface (a bullet hole, a cut, a scorch): its
// model is picked at random from the mark set's list for the surface the
// normal points out of (floor, wall or ceiling) or from the special list,
// turned by the normal with a little jitter, and its first render part is
// lit once where it lies.
#pragma once

#include <cstdint>

#include "effects/blood_spray.h"
#include "effects/effects_namespace.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"
#include "model/model_scene.h"
#include "render/model_part.h"

namespace effects {

// Hit kinds: an ordinary hit, and the two special kinds (3 falls back to
// the wall list).
constexpr int32_t kMarkHitOrdinary = 0;
constexpr int32_t kMarkHitSpecial = 2;
constexpr int32_t kMarkHitSpecialOrWall = 3;

// The surface a normal points out of: ceiling below n.y -0.5, wall below
// 0.5, floor from 0.5 up.
enum SurfaceClass : int32_t {
    kSurfaceFloor = 0,
    kSurfaceWall = 1,
    kSurfaceCeiling = 2,
    kSurfaceSpecial = 3,
};
constexpr float kSurfaceClassLimit = 0.5f;
// Jitter of a wall mark's and a special mark's facing.
constexpr float kWallJitter = 0.6f;
constexpr float kSpecialJitter = 0.1f;
// The mark is lit this far out along the (unnormalised) surface normal.
constexpr float kMarkLightOffset = 0.1f;

struct SurfaceHitRecord {
    HitMarkDefinition definition;
    int32_t markSet = -1;
    int32_t hitKind = kMarkHitOrdinary;
    Vector3f point = {};
    Vector3f normal = {};
    float life = 0.0f;  // copied into the mark model
};

SurfaceClass ClassifySurface(const Vector3d& unitNormal);

// The frame (axes a, b, c) of a wall mark (b up, c the normal plus jitter)
// or a special mark (b the normal plus jitter, c up); false when a cross
// product or a sum vanishes, and the mark takes the floor frame instead.
bool MarkFrame(SurfaceClass surface, const Vector3d& normal, const Vector3d& jitter, Basis3d& out);
// Floor and ceiling marks: a turn about y.
void FloorFrame(double angle, Basis3d& out);

// Places a mark for the hit and returns its render part; null when the
// kind or the lists give no model, or the model has no render parts (the
// model then stays in the scene). Draws: the list pick, then the frame's.
render::ModelPart* SpawnSurfaceMark(ModelScene* scene, const SurfaceHitRecord& hit);

}  // namespace effects
