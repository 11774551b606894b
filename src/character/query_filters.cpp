/*
 * Decides, for each kind of ray and distance query, which shapes count and which triangle hits
 * stand. InstallQueryFilters stores the functions in per-filter-type hooks, and the queries reach
 * them through these. One group answers true from its accept hook and, where a hit hook is set as
 * well, judges each triangle by its material before the base filter records it. The other group
 * does its whole work in the accept hook, on the shape's owner model, writes its findings into the
 * filter or hands them on, and answers false, so the shape itself is never the result.
 */
#include "character/query_filters.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "character/character.h"
#include "character/character_package.h"
#include "character/character_reach.h"
#include "character/melee.h"
#include "geometry/physics/model_body.h"
#include "geometry/shape_triangle_mesh.h"
#include "model/collision_volumes.h"
#include "model/data/model_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/content/data_context.h"

namespace character {

namespace {

// Shared by all limb sweeps. It stays null until SetMeleeBodyHitHook is called, so BodyMeleeAccept
// tests it before each call.
MeleeBodyHitHook g_meleeBodyHit = nullptr;

bool IsPlayerSteered(const Character& character) {
    return (character.characterFlags & kCharacterPlayer) != 0;
}
bool IsSameParty(const Character& character, const ModelInstance& model) {
    return character.IsSameParty(&model);
}

// The model part a shape belongs to, null for a shape of no part.
const model::ModelPart* ShapePart(GeometryShape& shape) {
    // The part state is read before the owner is tested, so each shape handed to these rules needs
    // a ModelPartState behind it, level geometry included. A part index outside the owner's list
    // means no part: with 3 parts, index 2 gives parts[2], while -1 and 3 give null. The entry
    // itself may be null too, so callers test the result.
    const ModelInstance* owner = ShapeOwner(shape);
    const int32_t part = ModelPartState::FromShape(&shape)->part;
    if (owner == nullptr || part < 0 || part >= owner->parts.count) return nullptr;
    return owner->parts[part];
}

// Whether the owner is the model or follows it.
bool IsModelOrLinked(const ModelInstance& owner, const void* model) {
    // The opaque pointer must have been stored as a ModelInstance pointer, since the cast can't
    // check it. Null matches no model, so a query without an ignored model excludes nobody.
    return model != nullptr && owner.IsSelfOrLinked(static_cast<const ModelInstance*>(model));
}

// Character reach of a model's character, through the character's model
// (the owner when the character names none).
bool CharacterOfReaches(const Character& character, const ModelInstance& owner,
                        const Vector3d& centre, double radius) {
    // CharacterReach takes the package by reference, so a character without one is answered here
    // and never reached.
    if (character.package == nullptr) return false;
    const ModelInstance* model = character.model;
    return CharacterReach(*character.package, model != nullptr ? *model : owner, centre, radius);
}

// The tests run from cheap to costly: a trigger on the handler, live bodies or a breakable object,
// and only then a lookup in the model's data block for a breakable description. That last test
// takes in a model whose data can break though it has no breakable object yet. The size is only an
// output the call demands; its value isn't used.
bool IsDamageable(const ModelInstance& model) {
    if (model.handler != nullptr && model.handler->Trigger() != nullptr) return true;
    if (model.bodies.count > 0 || model.breakable != nullptr) return true;
    uint64_t size = 0;
    return ModelView(model.block).BreakableDescription(&size) != nullptr;
}

// The payload must be a ModelHitList, or null when the caller wants no list. Nothing here looks
// for a model already entered, so a model offered through several shapes can appear more than
// once.
void AppendPayload(DistanceFilter_explosion& filter, ModelInstance* model) {
    if (filter.payload != nullptr)
        AppendHit(*static_cast<ModelHitList*>(filter.payload), model, filter.heap);
}

// RayFilter_body: the body rule; level geometry takes the side rule 1/2.
bool BodyRayAccept(RayFilter_body& f, GeometryShape& shape) {
    return BodyRule(shape, static_cast<const Character*>(f.object));
}
// A hit on a model part goes straight to the base filter, so both faces of its triangles stop the
// ray and no material is needed. Level geometry must have a material and pass the side rule. The
// qualified name picks the base class's OnHit rather than an override.
bool BodyRayHit(RayFilter_body& f, GeometryShape& shape, int32_t element, double t,
                const Vector3d& normal) {
    if (ShapePart(shape) != nullptr) return f.RayFilter::OnHit(shape, element, t, normal);
    return MaterialSideRule(f, shape, element, t, normal, kMaterialNoBackBody,
                            kMaterialNoFrontBody);
}

// RayFilter_view: the body rule on shapes that are not see-through, side
// rule 8/16.
bool ViewRayAccept(RayFilter_view& f, GeometryShape& shape) {
    return BodyRule(shape, static_cast<const Character*>(f.object)) &&
           (ModelPartState::FromShape(&shape)->collisionFlags & kShapeSeeThrough) == 0;
}
// Unlike the body ray, this applies the material rule to model parts too: a part's triangle
// without a material stops a body ray but not a view ray.
bool ViewRayHit(RayFilter_view& f, GeometryShape& shape, int32_t element, double t,
                const Vector3d& normal) {
    return MaterialSideRule(f, shape, element, t, normal, kMaterialNoBackView,
                            kMaterialNoFrontView);
}

// RayFilter_melee: everything but the attacker's party, side rule 1/2.
bool MeleeRayAccept(RayFilter_melee& f, GeometryShape& shape) {
    // Neither the collision flag nor the part's state is tested here, unlike in BodyRule, so a
    // shape bodies pass through can still stop a melee ray. Without an attacker, or for a shape
    // without an owner, there is no party to compare and the shape is accepted.
    const auto* attacker = static_cast<const Character*>(f.object);
    const ModelInstance* owner = ShapeOwner(shape);
    return attacker == nullptr || owner == nullptr || !IsSameParty(*attacker, *owner);
}
bool MeleeRayHit(RayFilter_melee& f, GeometryShape& shape, int32_t element, double t,
                 const Vector3d& normal) {
    return MaterialSideRule(f, shape, element, t, normal, kMaterialNoBackBody,
                            kMaterialNoFrontBody);
}

// RayFilter_aim: passes the aiming model and what follows it (and, with the
// switch, models shown in the masked view); through translucent
// materials, side rule 8/16.
bool AimRayAccept(RayFilter_aim& f, GeometryShape& shape) {
    // Level geometry has no owner and is accepted at once. The view mask matters only while the
    // filter's switch is on, and a model without a mask is then still hit.
    const ModelInstance* owner = ShapeOwner(shape);
    if (owner == nullptr) return true;
    if (IsModelOrLinked(*owner, f.object)) return false;
    return !(f.maskSwitch && owner->viewMask != nullptr &&
             (owner->viewMask->views & kAimMaskedView) != 0);
}
bool AimRayHit(RayFilter_aim& f, GeometryShape& shape, int32_t element, double t,
               const Vector3d& normal) {
    // The material is fetched here instead of through MaterialSideRule because the opacity is
    // needed as well. An opacity of 0.5 lets the ray through whichever face it meets; 1.0 goes on
    // to the side test.
    const runtime::MaterialEntry* material = TriangleMaterial(shape, element);
    if (material == nullptr || IsTranslucent(*material)) return false;
    if (SideIgnored(*material, f.HitSide(normal), kMaterialNoBackView, kMaterialNoFrontView))
        return false;
    return f.RayFilter::OnHit(shape, element, t, normal);
}

// RayFilter_aim_envelope: the nearest capsule of another model.
bool AimEnvelopeAccept(RayFilter_aim_envelope& f, GeometryShape& shape) {
    ModelInstance* owner = ShapeOwner(shape);
    if (owner == nullptr || IsModelOrLinked(*owner, f.object)) return false;
    float radius = 0.0f;
    const MeshCapsule* capsule = nullptr;
    // The ray is tested against the owner's capsules, not against the shape's triangles, within
    // the filter's current maxDistance. A true result must come with a capsule, as it is
    // dereferenced at once. A later success replaces all four fields together, so owner, part
    // code, capsule and radius belong to the same hit.
    if (owner->IntersectRayWithVolumes(f.maxDistance, f.origin, f.direction, radius, capsule)) {
        f.hitOwner = owner;
        f.partCode = capsule->partCode;
        f.capsule = capsule;
        f.hitRadius = radius;
    }
    return false;
}

// RayFilter_blood: models whose type passes blood by are not hit.
bool BloodRayAccept(RayFilter_blood&, GeometryShape& shape) {
    // The flag can only exclude a model: a shape with no owner, or an owner without a type record,
    // is hit like level geometry.
    const ModelInstance* owner = ShapeOwner(shape);
    return owner == nullptr || owner->type == nullptr || (owner->type->flags & kTypeNoBlood) == 0;
}

// DistanceFilter_body and _view: as the body and view rays, with the facing
// rule 1/2 on level geometry.
bool BodyDistanceAccept(DistanceFilter_body& f, GeometryShape& shape) {
    return BodyRule(shape, static_cast<const Character*>(f.object));
}
// Works as BodyRayHit does, but a distance query has no ray direction, so FacingRule finds the
// side from the vector to the candidate.
bool BodyDistanceCandidate(DistanceFilter_body& f, GeometryShape& shape, int32_t element,
                           const Vector3d& delta, const Vector3d& normal) {
    if (ShapePart(shape) != nullptr)
        return f.DistanceFilter::OnCandidate(shape, element, delta, normal);
    return FacingRule(f, shape, element, delta, normal, kMaterialNoBackBody, kMaterialNoFrontBody);
}
bool ViewDistanceAccept(DistanceFilter_view& f, GeometryShape& shape) {
    return BodyRule(shape, static_cast<const Character*>(f.object)) &&
           (ModelPartState::FromShape(&shape)->collisionFlags & kShapeSeeThrough) == 0;
}

// DistanceFilter_envelope: the nearest capsule surface of another,
// computer-steered character whose package blocks the view.
bool EnvelopeAccept(DistanceFilter_envelope& f, GeometryShape& shape) {
    // The guards narrow the owner down to another character, not steered by a player, whose
    // package has the view-blocking flag. The handler must exist before the loop, which asks it
    // for a damage zone for each capsule.
    ModelInstance* owner = ShapeOwner(shape);
    if (owner == nullptr || owner->handler == nullptr) return false;
    const Character* character = ModelCharacter(*owner);
    if (character == nullptr || character == f.object || IsPlayerSteered(*character)) return false;
    const CharacterPackage* package = character->package;
    if (package == nullptr || (package->dynamics.flags & kDynamicsBlockView) == 0) return false;
    // The best distance is kept squared in the filter but compared unsquared here, because a
    // radius can be added to a distance but not to its square.
    double d = std::sqrt(f.bestSquared);
    // All parts of the owner are searched, whichever of its shapes led here. A part with state
    // flags set or without a mesh has no capsules that count.
    for (const model::ModelPart* part : owner->parts) {
        if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
        for (const MeshCapsule& capsule : part->mesh->capsules) {
            // The package flag alone isn't enough: the capsule's own zone must block the view too,
            // so a character may block with some capsules and not with others.
            const DamageZone* zone = owner->handler->Zone(capsule.partCode);
            if (zone == nullptr || (zone->flags & kZoneBlocksView) == 0) continue;
            Vector3f a, b;
            if (!PlaceCapsule(*owner, capsule, a, b)) continue;
            // The capsule is treated as a row of spheres of its radius, one at each sample point.
            // The negated comparison also drops a sample whose distance is not a number.
            for (int32_t k = 0; k < kCapsuleSamples; ++k) {
                const Vector3f p = CapsuleSample(a, b, k);
                const Vector3d v = {p.x - f.point.x, p.y - f.point.y, p.z - f.point.z};
                const double s = std::sqrt(v.LengthSquared());
                if (!(s < d + capsule.radius)) continue;
                // The vector to the sample is shortened to end on the sphere's surface. For v =
                // (3, 0, 4) and radius 0.5, s is 5, d becomes 4.5 and the factor 0.9, so delta is
                // (2.7, 0, 3.6) and bestSquared 20.25. The next sample must then beat 4.5.
                d = s - capsule.radius;
                f.bestSquared = d * d;
                // A sample at the centre has no direction: the vector is zero.
                const double k2 = s > 0.0 ? d / s : 0.0;
                f.delta = {v.x * k2, v.y * k2, v.z * k2};
                f.bestShape = &shape;
            }
        }
    }
    return false;
}

// DistanceFilter_body_ch: the nearest body sphere of another party's
// character.
bool BodyProbeAccept(DistanceFilter_body_ch& f, GeometryShape& shape) {
    const ModelInstance* owner = ShapeOwner(shape);
    if (owner == nullptr) return false;
    // Without a querying character the party test is skipped and each owner's character is probed.
    // The best so far lives in the filter, so successive shapes compete through
    // ProbeCharacterBodies.
    const auto* querying = static_cast<const Character*>(f.character);
    if (querying != nullptr && IsSameParty(*querying, *owner)) return false;
    if (const Character* character = ModelCharacter(*owner))
        ProbeCharacterBodies(f, *character, nullptr);
    return false;
}

// The motion family.
bool MotionAccept(DistanceFilter_motion& f, GeometryShape& shape) {
    // hitCount counts shapes, not models: a moving model in reach adds one for each of its shapes
    // offered here.
    const ModelInstance* owner = ShapeOwner(shape);
    if (owner != nullptr && SphereReach(*owner, f.point, f.radius) && IsModelMoving(*owner))
        ++f.hitCount;
    return false;
}
bool Motion2Accept(DistanceFilter_motion2& f, GeometryShape& shape) {
    // Unlike MotionAccept, this counts characters only, measures the reach through the package and
    // doesn't ask whether the model moves.
    const ModelInstance* owner = ShapeOwner(shape);
    const Character* character = owner != nullptr ? ModelCharacter(*owner) : nullptr;
    if (character != nullptr && CharacterOfReaches(*character, *owner, f.point, f.radius))
        ++f.hitCount;
    return false;
}
bool BodyMeleeAccept(DistanceFilter_body_melee& f, GeometryShape& shape) {
    const ModelInstance* owner = ShapeOwner(shape);
    // The attacker is kept non-const because the hook may change both characters. Only the
    // attacker itself is excluded; party membership isn't tested here, so a hook that cares must
    // test it.
    auto* attacker = static_cast<Character*>(f.object);
    Character* target = owner != nullptr ? ModelCharacter(*owner) : nullptr;
    if (attacker == nullptr || target == nullptr || target == attacker) return false;
    const CharacterPackage* package = target->package;
    if (package == nullptr || package->stateLinks.count == 0) return false;
    // The hook runs inside the query, once for each shape that passes, so it must cope with the
    // same target being reported again. The filter's payload is handed on untouched as the weapon.
    if (CharacterOfReaches(*target, *owner, f.point, f.radius) && g_meleeBodyHit != nullptr)
        g_meleeBodyHit(*attacker, *target, f.payload);
    return false;
}
bool ExplosionAccept(DistanceFilter_explosion& f, GeometryShape& shape) {
    ModelInstance* owner = ShapeOwner(shape);
    // The ignored model and what follows it are dropped first, then models that can't be damaged,
    // so the reach is only measured for real candidates.
    if (owner == nullptr || IsModelOrLinked(*owner, f.object) || !IsDamageable(*owner))
        return false;
    if (SphereReach(*owner, f.point, f.radius)) AppendPayload(f, owner);
    return false;
}
bool Explosion2Accept(DistanceFilter_explosion2& f, GeometryShape& shape) {
    ModelInstance* owner = ShapeOwner(shape);
    // Only the ignored model itself is left out here; a model linked to it is still collected if
    // it has a character in reach. ExplosionAccept drops linked models as well.
    if (owner == nullptr || owner == f.object) return false;
    const Character* character = ModelCharacter(*owner);
    if (character != nullptr && CharacterOfReaches(*character, *owner, f.point, f.radius))
        AppendPayload(f, owner);
    return false;
}

}  // namespace

void SetMeleeBodyHitHook(MeleeBodyHitHook hook) {
    g_meleeBodyHit = hook;
}

Character* ModelCharacter(const ModelInstance& model) {
    return model.handler != nullptr ? model.handler->GetCharacter() : nullptr;
}

// The tests are ordered so that the collision flag settles most cheaply. Level geometry has no
// part and no owner, so it passes on the flag alone. A null character switches off the party test
// only; flag and part state still count.
bool BodyRule(GeometryShape& shape, const Character* character) {
    const ModelPartState& state = *ModelPartState::FromShape(&shape);
    if ((state.collisionFlags & kPartCollidesWithBodies) == 0) return false;
    if (const model::ModelPart* part = ShapePart(shape); part != nullptr && part->stateFlags != 0)
        return false;
    const ModelInstance* owner = ShapeOwner(shape);
    return character == nullptr || owner == nullptr || !IsSameParty(*character, *owner);
}

// Null comes back for a shape without a triangle mesh, for a triangle with a negative index and
// for an index without a table entry. The side rules treat all three as no hit. The table view is
// built anew at each call, so it follows whatever table the data context holds.
const runtime::MaterialEntry* TriangleMaterial(const GeometryShape& shape, int32_t element) {
    if (shape.triangleMesh == nullptr) return nullptr;
    const int32_t index = shape.triangleMesh->MaterialOf(element);
    if (index < 0) return nullptr;
    return MaterialTableView(g_dataContext.materials).Entry(index);
}

// False leaves the base filter untouched, so the ray can still hit something behind. With back 1
// and front 2, a material with flags 1 is passed through from behind but hit from the front; flags
// 3 let both sides through, flags 0 neither.
bool MaterialSideRule(RayFilter& filter, GeometryShape& shape, int32_t element, double t,
                      const Vector3d& normal, uint32_t back, uint32_t front) {
    const runtime::MaterialEntry* material = TriangleMaterial(shape, element);
    if (material == nullptr || SideIgnored(*material, filter.HitSide(normal), back, front))
        return false;
    return filter.RayFilter::OnHit(shape, element, t, normal);
}

// The side comes from delta and the triangle's normal. A rejected candidate never reaches the base
// filter, so it can't displace a farther one that counts.
bool FacingRule(DistanceFilter& filter, GeometryShape& shape, int32_t element,
                const Vector3d& delta, const Vector3d& normal, uint32_t back, uint32_t front) {
    const runtime::MaterialEntry* material = TriangleMaterial(shape, element);
    if (material == nullptr || SideIgnored(*material, shape.FacingSide(delta, normal), back, front))
        return false;
    return filter.DistanceFilter::OnCandidate(shape, element, delta, normal);
}

bool AppendHit(ModelHitList& list, ModelInstance* model, Mspace* heap) {
    // A count outside 0 to capacity would make the write below land outside the array, so such a
    // list is refused.
    if (list.count < 0 || list.count > list.capacity) return false;
    if (list.count == list.capacity) {
        // Tested before the addition, because signed overflow would already be undefined. The next
        // test does the same for the byte count where size_t is narrow.
        if (list.capacity > INT32_MAX - kHitListStep) return false;
        const int32_t capacity = list.capacity + kHitListStep;
        if (size_t(capacity) > SIZE_MAX / sizeof(ModelInstance*)) return false;
        // The scope must be in place before MemResize, so that the growth takes place on the
        // chosen heap. Use the same heap for each append to one list.
        HeapScope scope(heap != nullptr ? heap : CurrentHeap());
        // The result is kept apart from list.models until it is known to be good; on failure the
        // list still owns its old array. Growth is linear: 40 models take three steps, to
        // capacities 16, 32 and 48.
        void* grown = MemResize(list.models, size_t(capacity) * sizeof(ModelInstance*));
        if (grown == nullptr) return false;
        list.models = static_cast<ModelInstance**>(grown);
        list.capacity = capacity;
    }
    list.models[list.count++] = model;
    return true;
}

void FreeHitList(ModelHitList& list) {
    // Frees the array of pointers only; the models belong to others. The reset list has no array
    // and capacity 0, so AppendHit can fill it again.
    MemFree(list.models);
    list = {};
}

void ProbeCharacterBodies(DistanceFilter_body_ch& f, const Character& character, int64_t* skipped) {
    const ModelInstance* model = character.model;
    const CharacterPackage* package = character.package;
    if (model == nullptr || package == nullptr || package->spheres.records == nullptr) return;
    // Sphere record i describes body i, so the loop stops at the shorter of the two lists: 12
    // records and 10 bodies give 10 probes.
    int32_t k = package->spheres.count;
    if (k > model->bodies.count) k = model->bodies.count;
    for (int32_t i = 0; i < k; ++i) {
        const ModelBody* body = model->bodies[i];
        const SphereRecord& sphere = package->spheres.records[i];
        if (body == nullptr || body->participation == 0 || (sphere.flags & kSphereBounds) == 0 ||
            (body->flags & kBodyExcluded) != 0)
            continue;
        const Vector3f& p = body->worldTransform.translation;
        // A body whose position has gone non-finite would spoil the comparisons and delta, so it
        // is passed over.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
        const Vector3d v = {p.x - f.point.x, p.y - f.point.y, p.z - f.point.z};
        const double d2 = v.LengthSquared();
        // s - a - radius < best needs s < best + a + radius.
        const double reach = f.bestClearance + sphere.radius + f.radius;
        // Compares squares to save the root. With a best clearance of 1, a sphere of 0.5 and a
        // filter radius of 0.2, reach is 1.7: a body 2 away is skipped (4 against 2.89), one 1.5
        // away gives a clearance of 0.8. The sign is tested first because a negative reach,
        // possible once the best is an overlap, would square to a positive number.
        if (!(reach > 0.0) || d2 >= reach * reach) {
            if (skipped != nullptr) ++*skipped;
            continue;
        }
        const double clearance = std::sqrt(d2) - sphere.radius - f.radius;
        // Repeats the test on the real clearance, since rounding in the squared form can let an
        // equal one through. On a tie the earlier body stays.
        if (!(clearance < f.bestClearance)) continue;
        f.bestClearance = clearance;
        // delta runs from the filter's point to the body's centre; unlike in EnvelopeAccept, it
        // isn't shortened to the surface.
        f.delta = v;
        f.foundCharacter = const_cast<Character*>(&character);
        f.foundBody = i;
    }
}

// The hooks are static per filter type, so one call serves every later query of those types and
// must come before the first. Filters that always answer false from acceptShape get no hit hook,
// as no triangle of theirs is to be judged. Limb sweeps also need SetMeleeBodyHitHook.
void InstallQueryFilters() {
    FilterHooks<RayFilter_body>::acceptShape = &BodyRayAccept;
    FilterHooks<RayFilter_body>::onHit = &BodyRayHit;
    FilterHooks<RayFilter_view>::acceptShape = &ViewRayAccept;
    FilterHooks<RayFilter_view>::onHit = &ViewRayHit;
    FilterHooks<RayFilter_melee>::acceptShape = &MeleeRayAccept;
    FilterHooks<RayFilter_melee>::onHit = &MeleeRayHit;
    FilterHooks<RayFilter_aim>::acceptShape = &AimRayAccept;
    FilterHooks<RayFilter_aim>::onHit = &AimRayHit;
    FilterHooks<RayFilter_aim_envelope>::acceptShape = &AimEnvelopeAccept;
    FilterHooks<RayFilter_blood>::acceptShape = &BloodRayAccept;
    FilterHooks<DistanceFilter_body>::acceptShape = &BodyDistanceAccept;
    FilterHooks<DistanceFilter_body>::onCandidate = &BodyDistanceCandidate;
    FilterHooks<DistanceFilter_view>::acceptShape = &ViewDistanceAccept;
    FilterHooks<DistanceFilter_envelope>::acceptShape = &EnvelopeAccept;
    FilterHooks<DistanceFilter_body_ch>::acceptShape = &BodyProbeAccept;
    FilterHooks<DistanceFilter_motion>::acceptShape = &MotionAccept;
    FilterHooks<DistanceFilter_motion2>::acceptShape = &Motion2Accept;
    FilterHooks<DistanceFilter_body_melee>::acceptShape = &BodyMeleeAccept;
    InstallMeleeHooks();
    FilterHooks<DistanceFilter_explosion>::acceptShape = &ExplosionAccept;
    FilterHooks<DistanceFilter_explosion2>::acceptShape = &Explosion2Accept;
}

}  // namespace character
