// The rules of the query filters whose decisions concern characters,
// bodies, weapons and views (the geometry library's RayFilter_body, _view,
// _melee, _aim, _aim_envelope and _blood, and DistanceFilter_body, _view,
// _envelope, _body_ch, _motion, _motion2, _body_melee, _explosion and
// _explosion2), installed as their FilterHooks at start-up.
//
// The filters carry characters and models as opaque pointers: the ray
// filters' object is the character (body, view, melee) or the model (aim,
// aim envelope) the query passes by; the distance filters' object is the
// querying character (body, view, envelope), the attacking character (body
// melee) or the ignored model (explosions).
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "geometry/geometry_filter.h"
#include "runtime/content/material_set.h"

namespace model {
class ModelInstance;
}  // namespace model

namespace character {

class Character;

// One body hit of a limb sweep (the melee code's, attacker, target, weapon);
// until it is set the sweep's filter hits nobody.
using MeleeBodyHitHook = void (*)(Character& attacker, Character& target, void* weapon);
void SetMeleeBodyHitHook(MeleeBodyHitHook hook);

// Sets the FilterHooks of every filter above.
void InstallQueryFilters();

// Material flags of the side rules: body and melee rays, and distance
// queries, ignore back (1) or front (2) faces; view and aim rays use 8 and
// 16.
constexpr uint32_t kMaterialNoBackBody = 1;
constexpr uint32_t kMaterialNoFrontBody = 2;
constexpr uint32_t kMaterialNoBackView = 8;
constexpr uint32_t kMaterialNoFrontView = 16;
// A collision flag of a part state besides kPartCollidesWithBodies: view
// queries look through the shape.
constexpr uint32_t kShapeSeeThrough = 0x8;
// A type record flag: blood rays pass the model by.
constexpr uint32_t kTypeNoBlood = 0x8;
// A view mask bit: with the aim filter's switch on, models it shows are
// passed by.
constexpr uint32_t kAimMaskedView = 32;
// Explosion result lists grow by this many entries.
constexpr int32_t kHitListStep = 16;

// The character a model's handler names, null for none.
Character* ModelCharacter(const ModelInstance& model);

// The body rule: the shape collides with bodies (collision flag 4); a shape of a
// model part counts only while that part is present (shown); and with a
// character, the shape's model is not of its party.
bool BodyRule(GeometryShape& shape, const Character* character);

// The material of a triangle: the index the shape's list gives it in the
// global material table; null when the list or the table has no entry.
const runtime::MaterialEntry* TriangleMaterial(const GeometryShape& shape, int32_t element);

// Whether a side (1 back, 2 front) of a triangle of that material is
// ignored: flag back on the back side, flag front on the front side.
inline bool SideIgnored(const runtime::MaterialEntry& material, int side, uint32_t back,
                        uint32_t front) {
    return ((material.flags & back) != 0 && side == kBackSide) ||
           ((material.flags & front) != 0 && side == kFrontSide);
}

// The material side rule (back, front) of a ray hit, then the base OnHit;
// a triangle without a material is rejected.
bool MaterialSideRule(RayFilter& filter, GeometryShape& shape, int32_t element, double t,
                      const Vector3d& normal, uint32_t back, uint32_t front);
// The same for distance candidates with the shape's facing side.
bool FacingRule(DistanceFilter& filter, GeometryShape& shape, int32_t element,
                const Vector3d& delta, const Vector3d& normal, uint32_t back, uint32_t front);

// Aim rays pass through translucent materials (a value below 1.0).
inline bool IsTranslucent(const runtime::MaterialEntry& material) {
    return material.opacity < 1.0f;
}

// The models an explosion filter collects: its payload.
struct ModelHitList {
    int32_t count = 0;
    int32_t capacity = 0;
    ModelInstance** models = nullptr;
};
// Appends a model, growing the list by kHitListStep entries on the heap;
// false (the list unchanged) when the size overflows or memory runs out.
bool AppendHit(ModelHitList& list, ModelInstance* model, Mspace* heap);
void FreeHitList(ModelHitList& list);

// The physics-body search of DistanceFilter_body_ch on one character: each
// of the first k bodies of its model (k = the package's sphere records, at
// most the body count) that participates, is not excluded and whose sphere
// record has the bounds flag is a sphere of that record's radius; the one
// whose surface lies nearest beyond the filter's radius, when nearer than
// the best clearance, becomes the best. skipped, when given, counts the
// bodies passed by without a square root.
void ProbeCharacterBodies(DistanceFilter_body_ch& filter, const Character& character,
                          int64_t* skipped);

}  // namespace character
