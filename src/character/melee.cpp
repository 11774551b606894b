/*
 * Turns the motion of a swinging blade or limb into hits on characters and scene geometry.
 * StartBlades opens a swing by seeding the previous position of the matching blades; Melee then
 * sweeps the area between the previous and the current edge against character capsules and casts
 * rays across it at scene shapes, until EndBlades closes the swing. MeleeLimbs covers body parts
 * instead, with sphere queries along their capsules. These paths share attackHits, which keeps a
 * model from taking a second blow until EndBlades empties it. Marks, blood, trails, sounds and
 * pushes go through a replaceable MeleeLink, and cutting or breaking bodies through optional
 * hooks.
 */
#include "character/melee.h"

#include <cmath>
#include <new>

#include "character/character.h"
#include "character/part_object.h"
#include "character/query_filters.h"
#include "effects/editors/effect_editors.h"
#include "effects/lights/scene_light_state.h"
#include "effects/surface_mark.h"
#include "effects/trails/motion_trail.h"
#include "geometry/closest_point.h"
#include "geometry/geometry_tree.h"
#include "geometry/mesh_damage.h"
#include "model/collision_volumes.h"
#include "model/instance/model_flags.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/script/model_script_host.h"
#include "render/camera.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/data_context.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/name_index.h"

namespace character {

namespace {

// Serves as the link while g_meleeLink is null, so callers of TheMeleeLink need no null check.
MeleeLink g_standInLink;
MeleeLink* g_meleeLink = nullptr;
KillFragmentHook g_killFragment = nullptr;
BreakPiecesByHitHook g_breakPieces = nullptr;

Vector3f JointPoint(const Transform3d& joint, const Vector3f& local) {
    Vector3f p = local;
    joint.TransformPoint(p);
    return p;
}

Vector3d Widen(const Vector3f& v) {
    Vector3d d;
    d.SetFromFloat(v);
    return d;
}

// Unit length in place; false (unchanged) for a zero or non-finite vector.
bool MakeUnit(Vector3d& v) {
    const double length = std::sqrt(v.LengthSquared());
    // The negated comparison also catches NaN, which would pass a plain test for length <= 0.
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    v.Scale(1.0 / length);
    return true;
}

Vector3f Lerp(const Vector3f& a, const Vector3f& b, float f) {
    return {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z)};
}

// A countdown of one blade's update: true (and restarted from `from`) when
// it has run out.
bool CountDown(int32_t& counter, int32_t from) {
    // With from = 3 and a counter of 0 the first call fires, the next three only count down and
    // the fifth fires again: one call in from + 1.
    if (counter > 0) {
        --counter;
        return false;
    }
    counter = from;
    return true;
}

// The pointer leads into the model's own root transform, so it must not outlive that; null when
// the model has no root.
const Vector3d* ForwardAxis(const ModelInstance& model) {
    const Transform3d* root = model.RootTransform();
    return root != nullptr ? &root->axes.axisZ : nullptr;
}

// The direction the blows of a swing push along: the camera's view.
Vector3f PushDirection(ModelScene* scene, const Vector3d& fallback) {
    Vector3d d = fallback;
    // The camera looks along its negated Z axis. The fallback, used without a scene or a camera,
    // is passed on as it is, so its length is the caller's business.
    if (const render::Camera* camera = scene != nullptr ? scene->SceneCamera() : nullptr) {
        d = camera->pose.current.axes.axisZ;
        d.Negate();
    }
    Vector3f out;
    d.ToFloat(out);
    return out;
}

// Surface mark, two blood sprays and the sound of a part object's effect
// entry named like the weapon's reaction.
void BodyHitEffects(Character& attacker, const runtime::MaterialEntry* material,
                    const WeaponDefinition& weapon, const Vector3d& point,
                    const Vector3d& direction, const Vector3d& towardsAttacker) {
    const int32_t effect = PartObjectEffect(material, weapon.reactionName.View());
    if (effect < 0) return;
    MeleeLink& link = TheMeleeLink();
    ModelScene* scene = attacker.scene;
    const float impact = attacker.model != nullptr ? attacker.model->impactLevel : 0.0f;
    link.SurfaceMark(scene, material, effect, point, towardsAttacker,
                     runtime::RandomRange(kMarkScaleLow, 1.0f) * impact);
    link.SprayBlood(scene, material, weapon.reactionName.View(), point, direction);
    Vector3d falling = direction;
    // The second spray keeps the horizontal heading and takes its height from the slope: with x =
    // 3 and z = 4 the horizontal length is 5 and y becomes 5 * kBloodFallSlope. A purely vertical
    // direction leaves a zero vector, which MakeUnit refuses, and the second spray is left out.
    falling.y = kBloodFallSlope * std::sqrt(direction.x * direction.x + direction.z * direction.z);
    if (MakeUnit(falling))
        link.SprayBlood(scene, material, weapon.reactionName.View(), point, falling);
    link.PlaySound(scene, material, effect, point);
}

// Adapts the hook's untyped payload to MeleeBodyHit. The pointer must be a WeaponDefinition, which
// is what MeleeLimbs stores in its body filter.
void MeleeBodyHitThunk(Character& attacker, Character& target, void* weapon) {
    attacker.MeleeBodyHit(target, static_cast<const WeaponDefinition*>(weapon));
}

}  // namespace

// Truncates to whole spacings and keeps the result between 1 and kMaxBladeRays: 3.7 spacings give
// 3 rays, 0.4 give 1. NaN also gives 1, and the upper limit is tested before the cast, so a huge
// length can't overflow the integer.
int32_t BladeRayCount(float length) {
    const float n = length / kBladeRaySpacing;
    if (!(n >= 1.0f)) return 1;
    if (n >= float(kMaxBladeRays)) return kMaxBladeRays;
    return int32_t(n);
}

float ReactionSizeScale(bool named, int32_t size) {
    if (!named) return 0.2f;
    switch (size) {
        case 1:
            return 0.2f;
        case 2:
            return 0.3f;
        case 3:
            return 0.5f;
        default:
            return 0.1f;
    }
}

void MeleeLink::SurfaceMark(ModelScene* scene, const runtime::MaterialEntry*, int32_t effect,
                            const Vector3d& point, const Vector3d& direction, float scale) {
    if (scene != nullptr)
        scene->SpawnSurfaceMark(effect, effects::kMarkHitOrdinary, point, direction, scale);
}

void MeleeLink::ApplyMark(geometry::MeshDamage& damage) {
    if (damage.definitions != nullptr) damage.Apply();
}

// The script host wants a table index, so the entry is searched for by address, not by content. An
// entry that doesn't belong to the current material set sprays nothing.
void MeleeLink::SprayBlood(ModelScene* scene, const runtime::MaterialEntry* material,
                           TextRef reaction, const Vector3d& point, const Vector3d& direction) {
    const runtime::MaterialSet* set = g_dataContext.materials;
    if (scene == nullptr || material == nullptr || set == nullptr) return;
    const runtime::MaterialTableView table(set);
    for (uint32_t i = 0; i < table.Count(); ++i)
        if (table.Entry(int32_t(i)) == material) {
            TheModelScriptHost().SprayBlood(scene, int32_t(i), reaction, point, direction);
            return;
        }
}

void MeleeLink::Push(ModelInstance& model, const ImpulseRecord& impulse) {
    model.ApplyImpulse(impulse);
}

void MeleeLink::StartTrail(Character& character, BladeLink& blade, const WeaponDefinition& weapon) {
    effects::SceneLightState* lights =
        character.scene != nullptr ? character.scene->LightState() : nullptr;
    const auto* definition = static_cast<const effects::TrailEditor*>(weapon.trailEffect);
    if (lights == nullptr || definition == nullptr || character.model == nullptr) return;
    // The source is made once per blade and kept for later swings; only its fields and the trail
    // inside are renewed.
    if (blade.trail == nullptr) {
        blade.trail = new (std::nothrow) effects::TrailSource();
        if (blade.trail == nullptr) return;
    }
    effects::TrailSource& source = *blade.trail;
    source.pointA = blade.position;
    source.pointB = blade.secondPoint;
    source.acrossA = blade.values[0];
    source.acrossB = blade.values[1];
    source.joint = blade.joint;
    // A trail left in another scene (or in one cleared since) goes.
    if (source.trail != nullptr && source.trail->scene != lights)
        effects::DeleteTrail(source.trail);
    // If creation fails the blade keeps a source without a trail, which is why AdvanceTrail and
    // FinishTrail test both pointers.
    if (source.trail == nullptr && effects::CreateTrail(*lights, source) == nullptr) return;
    effects::MotionTrail& trail = *source.trail;
    trail.model = character.model;
    trail.definition = definition;
    trail.opacityOverride = weapon.trailOpacity;
    // Init comes last, after the model, the definition and the opacity have been set on the trail.
    trail.Init();
}

void MeleeLink::AdvanceTrail(Character&, BladeLink& blade) {
    if (blade.trail != nullptr && blade.trail->trail != nullptr) blade.trail->trail->Update();
}

void MeleeLink::FinishTrail(Character&, BladeLink& blade) {
    if (blade.trail != nullptr && blade.trail->trail != nullptr) blade.trail->trail->Finish();
}

// The trail goes before the source, because the source holds the only pointer used to reach it
// here. Clearing link.trail makes a second call return at once.
void ReleaseBladeTrail(BladeLink& link) {
    if (link.trail == nullptr) return;
    effects::DeleteTrail(link.trail->trail);
    delete link.trail;
    link.trail = nullptr;
}

MeleeLink& TheMeleeLink() {
    return g_meleeLink != nullptr ? *g_meleeLink : g_standInLink;
}

MeleeLink* SetMeleeLink(MeleeLink* link) {
    MeleeLink* previous = g_meleeLink;
    g_meleeLink = link;
    return previous;
}

// Null switches cutting off, since the hook is tested before each use; the same holds for the
// break hook below.
void SetKillFragmentHook(KillFragmentHook hook) {
    g_killFragment = hook;
}

void SetBreakPiecesByHitHook(BreakPiecesByHitHook hook) {
    g_breakPieces = hook;
}

void InstallMeleeHooks() {
    SetMeleeBodyHitHook(&MeleeBodyHitThunk);
}

// A linear search by address. The lists stay as short as the number of models hit, and the callers
// ask before they append, so a model isn't entered twice.
bool Character::IsInAttackHits(const ModelInstance* victim) const {
    for (int32_t i = 0; i < attackHits.count; ++i)
        if (attackHits.models[i] == victim) return true;
    return false;
}

void Character::StartBlades() {
    // Reset even when there is no weapon or model and no blade starts.
    state.attackStart = 0;
    const WeaponDefinition* weapon = GetCurrentWeapon();
    if (weapon == nullptr || weapon->bladeName.IsEmpty() || model == nullptr) return;
    for (BladeLink& blade : bladeLinks) {
        if (!blade.name.Equals(weapon->bladeName.View())) continue;
        const Transform3d* joint = model->JointTransform(blade.joint);
        if (joint == nullptr) continue;
        blade.flag = 1;
        // Both previous points start at the current pose. Otherwise the first Melee call would
        // sweep from wherever the blade was at the end of an earlier swing and hit what lies
        // between.
        blade.previousBase = JointPoint(*joint, blade.position);
        blade.previousTip = JointPoint(*joint, blade.secondPoint);
        if (weapon->trailEffect != nullptr) TheMeleeLink().StartTrail(*this, blade, *weapon);
    }
}

void Character::EndBlades() {
    for (BladeLink& blade : bladeLinks) {
        if (blade.flag == 0) continue;
        if (blade.trail != nullptr) TheMeleeLink().FinishTrail(*this, blade);
        blade.flag = 0;
    }
    // Emptied even if no blade was active; from here on the same models can be hit again.
    FreeHitList(attackHits);
}

// Returns the number of rays that struck a shape with a material. Blows landed by the swept
// triangles on character capsules are not counted.
int32_t Character::Melee() {
    bool active = false;
    for (const BladeLink& blade : bladeLinks) active = active || blade.flag != 0;
    if (!active || model == nullptr) return 0;
    if (model->evaluator != nullptr) model->evaluator->Step();
    const WeaponDefinition* weapon = GetCurrentWeapon();
    MeleeLink& link = TheMeleeLink();
    // A missing group stops only the rays; the swept triangles further down still reach
    // characters.
    GeometryTree::Group* group = scene != nullptr ? scene->GeometryGroup(kTreeParts) : nullptr;
    const float impact = model->impactLevel;
    int32_t rayHits = 0;
    for (BladeLink& blade : bladeLinks) {
        if (blade.trail != nullptr) link.AdvanceTrail(*this, blade);
        if (blade.flag == 0) continue;
        const Transform3d* joint = model->JointTransform(blade.joint);
        if (joint == nullptr) continue;
        const Vector3f a = JointPoint(*joint, blade.position);
        const Vector3f b = JointPoint(*joint, blade.secondPoint);
        const Vector3f previousBase = blade.previousBase;
        const Vector3f previousTip = blade.previousTip;
        // Stored before the early exits below, so that a call that skips the hit tests still moves
        // the start of the next sweep forward. Only a missing joint leaves the old points in
        // place.
        blade.previousBase = a;
        blade.previousTip = b;
        // A weapon whose maximum damage is 0 still has its trail advanced and its points updated,
        // but strikes nothing. Having no weapon at all doesn't stop the rays.
        const bool sweeps = weapon == nullptr || weapon->maximumDamage != 0.0f;
        if (blade.blade == 0 || !sweeps) continue;

        Vector3f edge = blade.secondPoint;
        edge.Sub(blade.position);
        Vector3f side;
        side.Cross(edge, blade.thirdPoint);
        // When edge and thirdPoint are parallel the cross product is zero and stays so, which
        // avoids a division by zero. The result is turned from joint space to world space and
        // later aims sword marks.
        if (side.LengthSquared() > 0.0f) side.Normalize();
        joint->RotateVector(side);

        // The quad from the old edge to the new one is split along the diagonal from previousBase
        // to b. A character struck by the first triangle is then in attackHits, so the second
        // passes over it.
        MeleeSweepTriangle(previousBase, previousTip, b, weapon);
        MeleeSweepTriangle(previousBase, b, a, weapon);

        // A resting blade casts no rays.
        if (!(previousBase.Distance(a) >= kBladeRestDistance) &&
            !(previousTip.Distance(b) >= kBladeRestDistance))
            continue;
        if (group == nullptr) continue;
        const int32_t n = BladeRayCount(edge.Length());
        // Starting at 0 makes the first hit of each blade in this call produce its effect; later
        // hits along the same blade are thinned out by the countdowns.
        int32_t debris = 0, marks = 0, sounds = 0;
        const TextRef reaction = weapon != nullptr ? weapon->reactionName.View() : TextRef();
        for (int32_t k = 0; k < n; ++k) {
            // Rays sit in the middle of equal sections, not on the ends: n = 4 gives f = 0.125,
            // 0.375, 0.625 and 0.875. The same f is used on the old and the new edge, so a ray
            // follows one point of the blade.
            const float f = (float(k) + 0.5f) / float(n);
            const Vector3f start = Lerp(previousBase, previousTip, f);
            Vector3f direction = Lerp(a, b, f);
            direction.Sub(start);
            if (!(direction.Length() >= kMinBladeRay)) continue;
            RayFilter_melee ray;
            ray.origin = Widen(start);
            ray.direction = Widen(direction);
            // The direction keeps its full length, so distance is measured as a fraction of the
            // step and 1.0 ends the ray exactly on the new edge.
            ray.maxDistance = 1.0;
            ray.object = this;
            GeometryTree::RayQuery(*group, ray);
            if (ray.bestShape == nullptr) continue;
            GeometryShape& shape = *ray.bestShape;
            const int32_t element = ray.bestElement;
            const runtime::MaterialEntry* material = TriangleMaterial(shape, element);
            if (material == nullptr) continue;
            ++rayHits;

            ModelInstance* struck = ShapeOwner(shape);
            // Taken before the model is appended, because the sound and the push below also need
            // to know whether this is its first hit of the swing. Shapes without an owner are
            // never known and take no damage, but still get marks.
            const bool known = struck != nullptr && IsInAttackHits(struck);
            if (struck != nullptr && !known) {
                struck->RaiseImpact(impact, 0.0f);
                AppendHit(attackHits, struck, nullptr);
                if (weapon != nullptr && struck->handler != nullptr) {
                    DamageInfo damage = DamageInfo::FromWeapon(*weapon);
                    // The handler's OnHit may change the outcome; damage follows only if it still
                    // says kHitApplies. The volume code -1 stands for no particular capsule.
                    damage.outcome = kHitApplies;
                    damage.volumeCode = -1;
                    damage.attacker = this;
                    struck->handler->OnHit(damage);
                    if (damage.outcome == kHitApplies) struck->handler->OnDamage(damage);
                }
            }

            // After the query maxDistance is the fraction at which the shape was met: with a step
            // of length 0.4 and a value of 0.25 the point lies 0.1 from the origin.
            Vector3d point = ray.direction;
            point.Scale(ray.maxDistance);
            point.Add(ray.origin);
            Vector3d normal = ray.hitNormal;
            MakeUnit(normal);
            const int32_t effect = PartObjectEffect(material, reaction);

            // CountDown comes first in the condition so that it runs on every hit; a turn is used
            // up even when the weapon or the material gives no mark.
            if (CountDown(debris, kDebrisCountdown) && weapon != nullptr && weapon->debrisOn != 0 &&
                effect >= 0)
                link.SurfaceMark(scene, material, effect, point, normal,
                                 runtime::RandomRange(kMarkScaleLow, 1.0f) * impact);
            if (CountDown(marks, kMarkCountdown) && weapon != nullptr &&
                weapon->markType != kMarkNone && weapon->markOn != 0) {
                geometry::MeshDamage mark;
                mark.shape = ModelPartState::FromShape(&shape);
                point.ToFloat(mark.hitPoint);
                normal.ToFloat(mark.hitNormal);
                mark.triangle = element;
                mark.definition = effect;
                if (weapon->markType == kMarkSword) {
                    mark.aimed = 1;
                    mark.aimedDirection = side;
                }
                link.ApplyMark(mark);
            }
            // The scale is squared, so a sizeScale of 0.5 passes 0.25. Shapes without a triangle
            // mesh or without pieces are left alone.
            if (weapon != nullptr && weapon->markType != kMarkNone && struck != nullptr &&
                g_breakPieces != nullptr && shape.triangleMesh != nullptr &&
                shape.triangleMesh->pieces.count > 0)
                g_breakPieces(*struck, shape, element, point, normal,
                              double(weapon->sizeScale) * double(weapon->sizeScale));
            if (weapon != nullptr && weapon->soundOn != 0) {
                if (weapon->markType == kMarkBullet) {
                    if (effect >= 0) link.PlaySound(scene, material, effect, point);
                } else if (weapon->markType == kMarkSword) {
                    // Going straight to the next ray loses nothing, since a model hit before gets
                    // no push either. A sword thus sounds only on new models or on shapes without
                    // an owner, while a bullet sounds on each hit with an effect.
                    if (known) continue;
                    if (CountDown(sounds, kSoundCountdown) && effect >= 0)
                        link.PlaySound(scene, material, effect, point);
                }
            }
            // One push per model and swing; without this test each further ray that meets the same
            // model would add to the impulse.
            if (struck == nullptr || known || struck->bodies.count == 0) continue;
            ImpulseRecord push = {};
            push.point = {float(point.x) + runtime::RandomRange(-kPushJitter, kPushJitter),
                          float(point.y) + runtime::RandomRange(-kPushJitter, kPushJitter),
                          float(point.z) + runtime::RandomRange(-kPushJitter, kPushJitter)};
            // Only the fallback direction for a scene without a camera; with one, the push follows
            // the view, not the blade.
            Vector3d unitRay = ray.direction;
            MakeUnit(unitRay);
            push.pushDirection = PushDirection(scene, unitRay);
            normal.ToFloat(push.spinDirection);
            push.pushStrength = kBladePushStrength;
            push.spinStrength = kBladeNormalStrength;
            push.lift = 0.0f;
            push.joint = -1;
            link.Push(*struck, push);
        }
    }
    return rayHits;
}

void Character::MeleeSweepTriangle(const Vector3f& p1, const Vector3f& p2, const Vector3f& p3,
                                   const WeaponDefinition* weapon) {
    Vector3f e1 = p2, e2 = p3;
    e1.Sub(p1);
    e2.Sub(p1);
    Vector3f cross;
    cross.Cross(e1, e2);
    // The cross product is twice the area, so this compares four times the squared area: legs of
    // 0.2 and 0.1 at a right angle give 0.02 squared, or 0.0004. A blade that didn't move gives 0
    // and ends here. Negated, the test drops NaN as well.
    if (!(cross.LengthSquared() >= kMinSweepArea2)) return;
    if (scene == nullptr || model == nullptr || weapon == nullptr) return;
    const float impact = model->impactLevel;
    // One victim: its capsules against the triangle, then the hit.
    const auto strike = [&](Character* victim) {
        if (victim == nullptr || victim == this || victim->IsRemoved()) return;
        ModelInstance* body = victim->model;
        if (body == nullptr || body->flags2 != 0 || body->handler == nullptr) return;
        // A model already in the list is passed over before the costly capsule tests.
        if (IsInAttackHits(body) || !Rules().CanDamage(this, body, weapon)) return;

        const MeshCapsule* touched[kMaxTouchedCapsules];
        int32_t touchCount = 0;
        double best = 0.0;
        Vector3f bestPoint = {};
        int32_t bestJoint = -1, bestCode = -1;
        for (const model::ModelPart* part : body->parts) {
            if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
            for (const MeshCapsule& capsule : part->mesh->capsules) {
                Vector3f a, b;
                if (!PlaceCapsule(*body, capsule, a, b)) continue;
                const double reach = double(capsule.radius) * double(capsule.radius);
                for (int32_t k = 0; k < kCapsuleSamples; ++k) {
                    const Vector3f sample = CapsuleSample(a, b, k);
                    Vector3d delta, normal;
                    ClosestPointOnTriangle(Widen(sample), p1, p2, p3, delta, normal);
                    const double squared = delta.LengthSquared();
                    // A sample counts if it is within the capsule's radius and no farther than the
                    // best so far. Squared distances of 0.04, 0.01 and 0.02, all within reach,
                    // accept the first two and refuse the third, so touched lists capsules that
                    // improved the result, not all that were in reach.
                    if (!(squared <= reach) || (touchCount > 0 && !(squared <= best))) continue;
                    best = squared;
                    bestPoint = sample;
                    bestJoint = capsule.joint;
                    bestCode = capsule.partCode;
                    // Several samples of one capsule can improve the result in a row. As they are
                    // tested one after another, comparing with the last entry is enough to list
                    // the capsule once.
                    const bool again = touchCount > 0 && touched[touchCount - 1] == &capsule;
                    if (!again && touchCount < kMaxTouchedCapsules)
                        touched[touchCount++] = &capsule;
                }
            }
        }
        // A miss isn't recorded, so the other triangle or a later step of the swing can still hit
        // this character.
        if (touchCount == 0) return;

        ModelHandler* handler = body->handler;
        DamageInfo damage = DamageInfo::FromWeapon(*weapon);
        damage.outcome = kHitApplies;
        damage.volumeCode = bestCode;
        damage.attacker = this;
        handler->OnHit(damage);
        // Recorded before the outcome is looked at: a blow that the handler ignores is used up too
        // and isn't offered again in this swing.
        AppendHit(attackHits, body, nullptr);
        if (damage.outcome == kHitIgnored) return;
        body->RaiseImpact(impact, 0.0f);
        if (damage.outcome == kHitApplies) handler->OnDamage(damage);

        // Where blade and body meet the direction vanishes: the swept
        // triangle's normal stands in.
        const Vector3d at = Widen(bestPoint);
        // The blow points from p1, the blade's base before the step, to the nearest capsule
        // sample.
        Vector3d direction = at;
        direction.Subtract(p1);
        if (!MakeUnit(direction)) {
            // The area test at the top guarantees a cross product that isn't zero, so this
            // direction can be made unit length.
            direction = Widen(cross);
            MakeUnit(direction);
        }
        Vector3d towards = direction;
        towards.Negate();
        // OnDamage may have removed the victim, and then there is nobody left to react or bleed.
        // For other outcomes OnDamage wasn't called and the reaction runs regardless.
        if (damage.outcome != kHitApplies || !victim->IsRemoved()) {
            Vector3f along;
            direction.ToFloat(along);
            victim->ReactToHit(bestPoint, along, bestCode, bestJoint, weapon->hitPower,
                               weapon->hitType);
            BodyHitEffects(*this, PartObject(*handler, bestCode, damage.outcome), *weapon, at,
                           direction, towards);
        }
        if (victim->IsDead() && (body->flags & kModelDead) == 0 && g_killFragment != nullptr) {
            const float breakBody = damage.breakBody.value;
            // From kBreakBodyAlways up the body is cut for certain, from kBreakBodyChance up only
            // if the random number exceeds the floor, and below that not at all. The number is
            // drawn in the middle range alone.
            const bool cut = breakBody >= kBreakBodyAlways ||
                             (breakBody >= kBreakBodyChance &&
                              runtime::RandomRange(0.0f, 1.0f) > kBreakChanceFloor);
            // The capsules are offered in the order they were touched until the hook accepts one,
            // so at most one cut is made per blow.
            for (int32_t t = 0; cut && t < touchCount; ++t)
                if (g_killFragment(*victim, *touched[t])) break;
        }
        // A parried blow makes the attacker react too, unless the weapon's forceBlock is set.
        if (damage.outcome == kHitParried && weapon->forceBlock == 0) {
            Vector3f away;
            direction.ToFloat(away);
            ReactToHit(bestPoint, away, -1, 0, kParryPower, kParryHitType);
        }
    };
    for (int32_t i = 0; i < scene->characters.count;) {
        Character* victim = scene->characters[i];
        strike(victim);
        // A blow can take the victim out of the list (a death, a cut): the
        // next character then stands at its index.
        if (i < scene->characters.count && scene->characters[i] == victim) ++i;
    }
}

void Character::MeleeLimbs() {
    const WeaponDefinition* weapon = GetCurrentWeapon();
    if (weapon == nullptr || model == nullptr || scene == nullptr) return;
    const JointMask* mask = activeBodyMask;
    if (mask == nullptr || mask->weights == nullptr) return;
    GeometryTree::Group* group = scene->GeometryGroup(kTreeBounds);
    if (group == nullptr) return;
    const Vector3d* forward = ForwardAxis(*model);
    Vector3f facing = {0.0f, 0.0f, 1.0f};
    if (forward != nullptr) forward->ToFloat(facing);
    for (const model::ModelPart* part : model->parts) {
        if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
        for (const MeshCapsule& capsule : part->mesh->capsules) {
            const int32_t joint = capsule.joint;
            // The mask picks the striking limbs: only a joint with a positive weight takes part.
            // The range test guards the weights array against capsules whose joint lies outside
            // it.
            if (joint < 0 || joint >= mask->count || !(mask->weights[joint] > 0.0f)) continue;
            Vector3f a, b;
            if (!PlaceCapsule(*model, capsule, a, b)) continue;
            // A capsule is covered by kCapsuleSamples spheres of its own radius, and each of them
            // runs the queries below anew.
            for (int32_t k = 0; k < kCapsuleSamples; ++k) {
                const Vector3d centre = Widen(CapsuleSample(a, b, k));
                ProbeExplosion* probe =
                    Rules().CreateProbeExplosion(*this, *weapon, facing, &attackHits);
                // The rules may decline to make a probe; the body query further down runs either
                // way.
                if (probe != nullptr) {
                    ModelHitList found;
                    DistanceFilter_explosion explosion;
                    explosion.SetSphere(centre, capsule.radius);
                    explosion.object = model;
                    explosion.payload = &found;
                    GeometryTree::DistanceQuery(*group, explosion);
                    // The query only collects models; they are handed to the probe afterwards, and
                    // the list is freed here in each round.
                    for (int32_t i = 0; i < found.count; ++i) probe->AddTarget(found.models[i]);
                    FreeHitList(found);
                }
                DistanceFilter_body_melee limb;
                limb.SetSphere(centre, capsule.radius);
                limb.object = this;
                // The payload field takes a plain void pointer, hence the cast. MeleeBodyHit takes
                // the weapon as const again, so it isn't changed there.
                limb.payload = const_cast<WeaponDefinition*>(weapon);
                GeometryTree::DistanceQuery(*group, limb);
                // The probe is kept alive until the body query is done, then destroyed within the
                // same round, so none outlives its sphere.
                if (probe != nullptr) Rules().DestroyProbeExplosion(probe);
            }
        }
    }
}

void Character::MeleeBodyHit(Character& target, const WeaponDefinition* weapon) {
    ModelInstance* body = target.model;
    if (weapon == nullptr || body == nullptr || body->handler == nullptr || model == nullptr)
        return;
    // Neighbouring spheres and limbs can reach the same target in a single step, and this test
    // lets only the first of them through.
    if (IsInAttackHits(body) || !Rules().CanDamage(this, body, weapon)) return;
    ModelHandler* handler = body->handler;
    DamageInfo damage = DamageInfo::FromWeapon(*weapon);
    // Unlike a blade hit, which starts from kHitApplies, the outcome starts from the target's
    // current block state; the handler can still change it in OnHit.
    damage.outcome = target.state.blockType;
    damage.volumeCode = -1;
    damage.attacker = this;
    handler->OnHit(damage);
    AppendHit(attackHits, body, nullptr);
    if (damage.outcome == kHitIgnored) return;
    body->RaiseImpact(model->impactLevel, 0.0f);
    if (damage.outcome == kHitApplies) handler->OnDamage(damage);

    Vector3f point = {0.0f, 0.0f, 0.0f};
    // No contact point is known here, so joint 0 of the target stands in for it, or the world
    // origin if that joint is missing.
    if (const Transform3d* root = body->JointTransform(0)) root->translation.ToFloat(point);
    Vector3d forward = {0.0, 0.0, 1.0};
    if (const Vector3d* axis = ForwardAxis(*model)) forward = *axis;
    Vector3f along;
    forward.ToFloat(along);
    // Code and joint are both -1, because the blow isn't tied to a capsule.
    target.ReactToHit(point, along, -1, -1, weapon->hitPower, weapon->hitType);

    // A part table without parts gives no random part.
    if (handler->ZoneCount() > 0) {
        const int32_t part = runtime::RandomIndex(handler->ZoneCount());
        Vector3d towards = forward;
        towards.Negate();
        BodyHitEffects(*this, PartObject(*handler, part, damage.outcome), *weapon, Widen(point),
                       forward, towards);
    }
    if (damage.outcome == kHitParried && weapon->forceBlock == 0) {
        Vector3f away = along;
        // The attacker is thrown back against its own facing.
        away.Scale(-1.0f);
        ReactToHit(point, away, -1, 0, kParryPower, kParryHitType);
    }
}

}  // namespace character
