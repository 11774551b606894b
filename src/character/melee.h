// Melee: a weapon's edge is a pair of points on a joint (a "blade:" link),
// and every attack update sweeps the space the edge passed through since
// the last one. The blade sweep (Character::Melee) tests two swept
// triangles against the capsules of other characters and casts rays
// between the old and new edge through the scene's geometry; the limb sweep
// (Character::MeleeLimbs) strikes with spheres along the character's own
// capsules that the active body mask selects. A victim is struck at most
// once per attack: the character keeps the struck models in its hit list
// until the attack's item phase ends.
//
// What a blow leaves in the scene (trails, surface marks, decals, blood,
// sounds, pushes) goes through one MeleeLink; the dismembering of a killed
// victim and the breaking of struck pieces go through two hooks that do
// nothing until their owners install them.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "geometry/vector3.h"
#include "model/body/impulse_record.h"
#include "model/instance/damage_info.h"
#include "runtime/base/counted_string.h"
#include "runtime/content/material_set.h"

namespace geometry {
struct GeometryShape;
struct MeshDamage;
}  // namespace geometry

namespace model {
class ModelHandler;
class ModelInstance;
class ModelScene;
}  // namespace model

namespace runtime {
struct MeshCapsule;
}  // namespace runtime

namespace character {

class Character;
struct BladeLink;

// The rays of a moving blade lie this far apart along it; a blade whose
// ends both moved less than kBladeRestDistance casts none, and a ray
// shorter than kMinBladeRay is skipped.
constexpr float kBladeRaySpacing = 0.05f;
constexpr float kBladeRestDistance = 0.1f;
constexpr float kMinBladeRay = 0.1f;
// The ray count comes from the blade's length in the model data: a blade
// longer than kMaxBladeRays x kBladeRaySpacing casts no more rays than this.
constexpr int32_t kMaxBladeRays = 256;
// A swept triangle with a smaller squared (doubled) area hits nobody.
constexpr float kMinSweepArea2 = 0.00001f;
// The capsules a swept triangle touched in one victim, in order; later
// touches are not recorded.
constexpr int32_t kMaxTouchedCapsules = 32;
// The countdowns of one blade in one update: debris at most every sixth
// ray hit, marks every fifth, sword sounds every sixth.
constexpr int32_t kDebrisCountdown = 5;
constexpr int32_t kMarkCountdown = 4;
constexpr int32_t kSoundCountdown = 5;
// A struck model's push: the camera's view direction at strength 4 from a
// point jittered by up to kPushJitter on each axis, and the hit normal at
// strength 0.5.
constexpr float kBladePushStrength = 4.0f;
constexpr float kBladeNormalStrength = 0.5f;
constexpr float kPushJitter = 0.2f;
// Marks and debris are scaled by a draw in [kMarkScaleLow, 1) times the
// attacker's impact level.
constexpr float kMarkScaleLow = 0.5f;
// The second blood spray falls: its height is this times its horizontal
// length.
constexpr float kBloodFallSlope = -6.0f;
// Dismembering: a damage record's break body from kBreakBodyAlways on cuts
// the body always, from kBreakBodyChance on when a unit draw exceeds
// kBreakChanceFloor.
constexpr float kBreakBodyAlways = 5.0f;
constexpr float kBreakBodyChance = 3.0f;
constexpr float kBreakChanceFloor = 0.2f;
// A parried blow shakes the attacker with this power and hit type.
constexpr float kParryPower = -1.0f;
constexpr int32_t kParryHitType = 1;
// Weapon mark types.
constexpr int32_t kMarkNone = 0;
constexpr int32_t kMarkBullet = 1;
constexpr int32_t kMarkSword = 2;

// The rays of a blade of that length (joint space): one per
// kBladeRaySpacing, at least 1 and at most kMaxBladeRays.
int32_t BladeRayCount(float length);

// The size scale of a reaction block's size: 1 gives 0.2, 2 gives 0.3, 3
// gives 0.5, any other 0.1; a block that names no size gives 0.2.
float ReactionSizeScale(bool named, int32_t size);

// What blades leave in the scene. This base places surface marks through
// the scene, lays decals, sprays blood through the model scripts' host,
// pushes bodies and keeps the blades' trails in the scene's light state; it
// plays no sounds (see PlaySound). Tests install a recording fake.
class MeleeLink {
public:
    virtual ~MeleeLink() = default;
    // The blade's trail, made in the light state of the character's scene
    // when missing (or made anew when the blade has moved to another
    // scene), bound to the character's model, given the weapon's trail
    // effect ("effect", a TrailEditor) and opacity, and started. Nothing
    // without a light state or a model.
    virtual void StartTrail(Character& character, BladeLink& blade, const WeaponDefinition& weapon);
    // The trail samples the blade's ends where the sweep sees them.
    virtual void AdvanceTrail(Character& character, BladeLink& blade);
    // The trail fades out from its newest sample.
    virtual void FinishTrail(Character& character, BladeLink& blade);
    // A surface mark of the material's effect entry at a point facing along
    // a direction.
    virtual void SurfaceMark(ModelScene* scene, const runtime::MaterialEntry* material,
                             int32_t effect, const Vector3d& point, const Vector3d& direction,
                             float scale);
    // A decal on the struck mesh (the record filled but for the builder's
    // fields).
    virtual void ApplyMark(geometry::MeshDamage& damage);
    virtual void SprayBlood(ModelScene* scene, const runtime::MaterialEntry* material,
                            TextRef reaction, const Vector3d& point, const Vector3d& direction);
    // The sound of a material's effect entry at the point. A material record
    // names its effects but keeps no sound with them: the sounds of a
    // surface's reactions come with the scene's own data, which only the
    // scene library reads. Until it hands them over, blows are silent.
    virtual void PlaySound(ModelScene* /*scene*/, const runtime::MaterialEntry* /*material*/,
                           int32_t /*effect*/, const Vector3d& /*point*/) {}
    virtual void Push(ModelInstance& model, const ImpulseRecord& impulse);
};

// The installed link, or the stand-in.
MeleeLink& TheMeleeLink();
// Installs link (null: the stand-in again); returns the previous one.
MeleeLink* SetMeleeLink(MeleeLink* link);

// Cuts a killed victim at the fragment group of a capsule it was struck on;
// true when the body was cut. Nothing is cut until the hook is set.
using KillFragmentHook = bool (*)(Character& victim, const MeshCapsule& capsule);
void SetKillFragmentHook(KillFragmentHook hook);
// Breaks the piece of a breakable mesh a blade ray struck (the shape and
// its triangle) within the squared radius around the hit point. Nothing
// breaks until the hook is set.
using BreakPiecesByHitHook = void (*)(ModelInstance& model, GeometryShape& shape, int32_t element,
                                      const Vector3d& point, const Vector3d& normal,
                                      double radiusSquared);
void SetBreakPiecesByHitHook(BreakPiecesByHitHook hook);

// Makes the body hit hook of DistanceFilter_body_melee strike through
// Character::MeleeBodyHit.
void InstallMeleeHooks();

}  // namespace character
