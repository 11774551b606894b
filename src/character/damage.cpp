// A character's side of damage: its reactions to hits, the pushes of a hit,
// and death without fragments (the game state let go, bonuses dropped, the
// body handed to a physics copy or killed at the end of the frame).
#include <cmath>

#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "effects/game_settings.h"
#include "geometry/geometry_filter.h"
#include "geometry/model_part_state.h"
#include "model/instance/damage_info.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"
#include "script/vm/script_module.h"

namespace character {

namespace {

// Break body of a dying blow: a random bonus when blood is on and the blow
// is heavy enough.
void AddBloodyBreakBody(DamageInfo& damage) {
    // The test is inclusive, and the bonus is written into the damage record itself, so whatever
    // reads the record afterwards sees the raised value.
    if (effects::Settings().BloodEnabled() && damage.breakBody.value >= kBloodyBreakBody)
        damage.breakBody.value += RandomRange(0.0f, kBreakBodyBonus);
}

// The type a reaction falls back to when the mode has none for a type;
// 0 when there is none to fall back to.
int32_t FallbackHitType(int32_t type) {
    // Each result has to fall below the band it comes from (kHitTypeHard under 6, kHitTypeLight
    // under 3), or the lookup loop in ReactToHit would never end.
    if (type >= 6) return kHitTypeHard;
    if (type >= 3) return kHitTypeLight;
    return 0;
}

}  // namespace

// Returns true only when a reaction group was queued. False covers a hit that was refused, a mode
// out of range and a mode with no usable reaction.
bool Character::ReactToHit(const Vector3f& point, const Vector3f& direction, int32_t volumeCode,
                           int32_t joint, float power, int32_t hitType) {
    // The hit is stored before any test, so even a hit that causes no reaction decides the push
    // that HitImpulse builds later.
    lastHit.direction = direction;
    lastHit.directionTag = kHitVectorTag;
    lastHit.point = point;
    lastHit.pointTag = kHitVectorTag;
    lastHit.volumeCode = volumeCode;
    lastHit.joint = joint;

    int32_t type = hitType;
    // A bump is looked up as a light hit but skips the admission test, so it leaves no shot sample
    // behind.
    if (type == kHitTypeBump) {
        type = kHitTypeLight;
    } else {
        // The admission: a detached driver, another type or a blocking
        // character lets the hit through; light and middle hits must
        // otherwise add up within their window.
        const bool detached = driver != nullptr && driver->IsDetached();
        if (!detached && (type == kHitTypeLight || type == kHitTypeMiddle) &&
            state.blockType == 0) {
            // Light hits are sampled in row 0 and middle hits in row 1, so the two kinds are told
            // apart when they are added up.
            const int32_t row = type == kHitTypeLight ? 0 : 1;
            const double time = model != nullptr ? model->time.time : 0.0;
            if (Rules().RecordShotSample(state.hitAdmission, hitSamples, row, time, power) <= 0)
                return false;
        }
    }
    // Reactions belong to the current mode. The index is checked at both ends before it is used on
    // the package's modes.
    if (package == nullptr || currentMode < 0 || currentMode >= package->modes.count) return false;
    const baseArray<HitReaction>& reactions = package->modes[currentMode].hitReactions;
    // Tries the hit's own type first, then the types it falls back to, until a group is found or
    // the type reaches 0.
    while (type > 0) {
        for (const HitReaction& reaction : reactions) {
            if (reaction.impactClass != type) continue;
            if (reaction.group != nullptr) {
                EnqueueCommand(reaction.group, nullptr, nullptr, nullptr);
                return true;
            }
            break;  // the first entry of the type has no group
        }
        // Reached both when the mode has no entry of the type and when the first such entry has no
        // group; later entries of the same type are not tried.
        type = FallbackHitType(type);
    }
    return false;
}

// Builds one of two impulses: a push with an opposite spin at the joint last hit, or, when no hit
// was recorded, a plain lift at joint 0.
ImpulseRecord Character::HitImpulse() const {
    ImpulseRecord impulse = {};
    // The tag tells a recorded direction from an unset one. ReactToHit writes both tags together,
    // so testing one is enough.
    if (lastHit.directionTag == kHitVectorTag) {
        impulse.point = lastHit.point;
        impulse.pushDirection = lastHit.direction;
        impulse.pushStrength = kHitPushStrength;
        // The spin runs against the push: a hit along (1, 2, 3) gives the spin direction (-1, -2,
        // -3).
        impulse.spinDirection = {-lastHit.direction.x, -lastHit.direction.y, -lastHit.direction.z};
        impulse.spinStrength = kHitSpinStrength;
        impulse.lift = 0.0f;
        impulse.joint = lastHit.joint;
        return impulse;
    }
    const Transform3d* root = model != nullptr ? model->JointTransform(0) : nullptr;
    // Without a root transform the point keeps its initial value and the lift is still returned.
    if (root != nullptr) root->translation.ToFloat(impulse.point);
    impulse.lift = kHitLift;
    impulse.joint = 0;
    return impulse;
}

void Character::ApplyHitImpulse() {
    if (model == nullptr || model->bodies.count == 0) return;
    model->ApplyImpulse(HitImpulse());
}

// The order matters: DropBonuses reads the items, so FreeItems has to come after it. The driver is
// told of the death even when there is no game state.
void Character::ReleaseGameState() {
    if (driver != nullptr) driver->DetachDead();
    if (gameState == nullptr) return;
    gameState->DetachGenerator();
    DropBonuses();
    gameState->FreeItems();
}

void Character::DropBonuses() {
    if (gameState == nullptr) return;
    // A limit of 0 or less means no limit. Only accepted drops count: with a limit of 2 and the
    // first item refused, the second and third are dropped and the loop ends before the fourth.
    const int32_t limit = gameState->DropLimit();
    int32_t accepted = 0;
    for (int32_t i = 0; i < gameState->ItemCount(); ++i) {
        if (limit > 0 && accepted >= limit) return;
        if (Rules().DropBonus(*this, gameState->ItemAt(i))) ++accepted;
    }
}

// Places a bonus in one of two ways: one with bodies is released in front of the character, one
// without is set on the ground below. False means it was not placed.
bool Character::PlaceDroppedBonus(ModelInstance* bonus) {
    if (bonus == nullptr || model == nullptr) return false;
    if (bonus->bodies.count > 0) {
        const Transform3d* root = model->JointTransform(0);
        if (root == nullptr) return false;
        Transform3d at = *root;
        const Vector3d& forward = at.axes.axisZ;
        // Half a unit along the root's z axis, then up by half the root height: from (4, 1, 2)
        // facing (0, 0, 1) with a root height of 2 the bonus starts at (4, 2, 2.5).
        at.translation.Add(Vector3d{0.5 * forward.x, 0.5 * forward.y, 0.5 * forward.z});
        if (package != nullptr) at.translation.y += 0.5 * package->rootHeight;
        if (bonus->handler != nullptr) bonus->handler->SetTransform(at, false);
        bonus->SetPhysicsActive(true);
        return true;
    }
    const Transform3d* position = model->RootTransform();
    if (position == nullptr || scene == nullptr) return false;
    RayFilter_body filter;
    filter.origin = position->translation;
    // Shifting the ray's start by up to 1 on x and z spreads several drops around the character
    // instead of stacking them.
    filter.origin.x += RandomRange(-1.0f, 1.0f);
    filter.origin.z += RandomRange(-1.0f, 1.0f);
    filter.direction = {0.0, -1.0, 0.0};
    filter.maxDistance = kBonusDropReach;
    filter.object = this;
    // One filter goes through both groups, so what the first query found is still there during the
    // second.
    for (const int32_t group : {kTreeParts, kTreeStaticParts})
        if (GeometryTree::Group* tree = scene->GeometryGroup(group))
            GeometryTree::RayQuery(*tree, filter);
    // With no surface within kBonusDropReach the bonus is left where it is and the caller gets
    // false.
    if (filter.bestShape == nullptr) return false;
    Transform3d at;
    at.SetScaledIdentity(1.0);
    at.translation = filter.origin;
    // After the queries maxDistance is taken as the distance to the hit: a ray from height 5 that
    // stops after 1.5 puts the bonus at 3.5.
    at.translation.y -= filter.maxDistance;
    if (bonus->handler != nullptr)
        bonus->handler->SetTransform(at, true);
    else
        bonus->SetTransform(at, true);
    return true;
}

void Character::RagdollKill() {
    ReleaseGameState();
    // The game state is released before this test, so that happens even without a model or with
    // one that is already dead.
    if (model == nullptr || (model->flags & kModelDead) != 0) return;
    if (effects::Settings().RagdollsEnabled()) {
        // The push goes to the character's own model before the snapshot; a copy taken earlier
        // would miss it. If no copy can be made, the kill without a ragdoll follows.
        ApplyHitImpulse();
        if (ModelInstance* copy = CopyModelSnapshot()) {
            HandOverToCopy(copy);
            return;
        }
    }
    KillWithoutRagdoll();
}

void Character::HandOverToCopy(ModelInstance* copy) {
    // The trigger is taken out of the old handler rather than shared, so just one of the two
    // models carries it on.
    if (copy != nullptr && copy->handler != nullptr && model != nullptr &&
        model->handler != nullptr)
        copy->handler->SetTrigger(model->handler->TakeTrigger());
    if (mainModule != nullptr) {
        // The scene lets go of the module first, then the character drops its own hold. Clearing
        // the pointer keeps later code from releasing it again.
        if (scene != nullptr) scene->ReleaseModule(mainModule);
        mainModule->flags &= ~kModuleTemporary;
        mainModule->Release();
        mainModule = nullptr;
    }
    // Removal comes last because the steps above still use the character's model, scene and
    // module.
    Remove();
}

void Character::KillWithoutRagdoll() {
    if (model != nullptr) model->Kill(true);
}

void Character::SetBodyWeapon(const WeaponDefinition& weapon) {
    // The probe explosion gets the weapon as an argument, since bodyWeapon still holds the
    // previous one at this point.
    if (weapon.explosion != nullptr) Rules().StartProbeExplosion(*this, weapon);
    bodyWeapon = weapon;
    state.attackStart = 1;
}

void Character::ActivateGeomMask(const JointMask* mask, bool enable) {
    if (model == nullptr || package == nullptr) return;
    for (ModelBody* body : model->bodies) {
        // Bodies whose joint the mask does not cover keep their present state.
        if (body == nullptr || !package->MaskCoversJoint(mask, body->joint)) continue;
        if (enable) {
            // The same bit is kept on the body and on its shape. Both must change together, or the
            // two would disagree about whether the geometry is on.
            body->flags &= ~kBodyGeometryOff;
            if (body->shape != nullptr) body->shape->collisionFlags &= ~kBodyGeometryOff;
        } else {
            body->flags |= kBodyGeometryOff;
            if (body->shape != nullptr) body->shape->collisionFlags |= kBodyGeometryOff;
            body->candidate = 0;
        }
    }
    // One refresh after the loop serves the whole set of bodies, and only switching on asks for
    // it.
    if (enable) model->RefreshPartGeometry();
}

// The model's side.

void CharacterHandler::OnHit(DamageInfo& damage) {
    damage.outcome = character->state.blockType;
    const int32_t kind = damage.weapon != nullptr ? damage.weapon->kind : kWeaponNone;
    // A blocking stance does not stop shells.
    if (damage.outcome == kHitBlocked && kind == kWeaponShell) damage.outcome = kHitApplies;
    // The outcome is settled before this call, because the character, the base handler and the
    // driver are handed the same record in turn.
    character->OnHitTaken(damage);
    ModelHandler::OnHit(damage);
    if (character->driver != nullptr) character->driver->OnGoalHit(damage);
    Character* attacker = damage.attacker;
    // Damage is credited to the attacker's driver only when the character hit is a player.
    if ((character->characterFlags & kCharacterPlayer) != 0 && attacker != nullptr &&
        attacker->driver != nullptr)
        attacker->driver->AddDamageDealt(damage.damage.value);
}

// Ordinary damage is taken by the game state alone. The base handler sees only the blow that
// brings the health below 0, so a character without a game state stops before it.
void CharacterHandler::OnDamage(DamageInfo& damage) {
    CharacterGameState* game = character->gameState;
    if (game != nullptr) game->TakeDamage(damage.damage.value);
    // Stored before the blood bonus is added, so the trigger remembers the strength of the blow as
    // it came in.
    if (trigger_ != nullptr && damage.breakBody.value > 0.0f) {
        trigger_->lastHitTime = model_->time.time;
        trigger_->lastBreakBody = damage.breakBody.value;
    }
    if (character->driver != nullptr)
        character->driver->OnHealthEvent(damage);
    else if ((character->characterFlags & kCharacterPlayer) != 0 && model_->scene != nullptr)
        model_->scene->OnPlayerDamaged(character, damage);
    // Health of exactly 0 still counts as alive, and so does a NaN, because the comparison is
    // negated.
    if (game == nullptr || !(game->Health() < 0.0f)) return;
    character->ReleaseGameState();
    // The game state is already released here; a break body that is no number only keeps the base
    // handler from being called.
    if (!damage.breakBody.IsNumber()) return;
    AddBloodyBreakBody(damage);
    ModelHandler::OnDamage(damage);
}

// Change 0 on a model with slots empties them: held models with bodies are pushed off and the rest
// are removed. Other cases go to the base handler.
void CharacterHandler::OnPhysicsToggle(int32_t change) {
    if (change != 0 || model_->slots.count == 0) {
        ModelHandler::OnPhysicsToggle(change);
        return;
    }
    ModelScene* scene = model_->scene;
    for (int32_t slot = 0; slot < model_->slots.count; ++slot) {
        ModelInstance* held = model_->DetachSlot(slot);
        if (held == nullptr) continue;
        if (held->bodies.count == 0) {
            held->Remove();
            continue;
        }
        held->SetPhysicsActive(true);
        ImpulseRecord push = {};
        if (const Transform3d* root = held->JointTransform(0))
            root->translation.ToFloat(push.point);
        // The push is level and its direction is not normalised, so its strength varies with the
        // two random values.
        push.pushDirection = {RandomRange(-1.0f, 1.0f), 0.0f, RandomRange(-1.0f, 1.0f)};
        push.pushStrength = kDetachedPushStrength;
        push.joint = -1;
        held->ApplyImpulse(push);
        if (scene == nullptr) continue;
        // With blood on, the detached model gets a limited life in any case; with blood off, only
        // if the scene has no trigger for it.
        if (effects::Settings().BloodEnabled())
            scene->AddTimedInstance(held, kDetachedLifeWithBlood);
        else if (!scene->HasSceneTrigger(held))
            scene->AddTimedInstance(held, kDetachedLife);
    }
}

}  // namespace character
