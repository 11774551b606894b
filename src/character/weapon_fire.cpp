/*
 * Turns a character's shot into a muzzle point, a target point, a projectile and its effects.
 * Shoot drives the rest: it finds the weapon model, reads the muzzle from a freshly updated pose,
 * takes the target from Aim for a player or from the driver otherwise, then hands both points to
 * FireWeapon. Sound, muzzle effects and the events for the drivers follow only after that, so a
 * shot that lacks a muzzle or a target leaves none of them. The weapon in use comes from the
 * character's body weapon or its automatic-fire state, which weapon_state.cpp shares.
 */
#include "character/weapon_fire.h"

#include <cstring>
#include <new>

#include "character/character.h"
#include "character/query_filters.h"
#include "character/rules_link.h"
#include "character/sound_link.h"
#include "effects/game_settings.h"
#include "effects/lights/scene_lights.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/scene_light.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/model_light_track.h"
#include "runtime/base/mt_random.h"
#include "script/vm/script_module.h"

namespace character {

namespace {

// The length test comes first so the comparison stays inside name. An empty prefix matches without
// calling memcmp, whose pointers must be valid even for zero bytes.
bool BeginsWith(TextRef name, TextRef prefix) {
    return name.length >= prefix.length &&
           (prefix.length == 0 || std::memcmp(name.data, prefix.data, size_t(prefix.length)) == 0);
}

// With equal lengths the prefix covers the whole name, so the prefix test becomes equality.
bool SameName(TextRef name, TextRef other) {
    return name.length == other.length && BeginsWith(name, other);
}

Vector3f ToFloat(const Vector3d& v) {
    Vector3f f;
    v.ToFloat(f);
    return f;
}

// Gives back the reference PlayMuzzleEffects takes for the flash part; the untyped parameter fits
// the part's releaseLink callback.
void DropLink(void* link) {
    static_cast<ObjectLink*>(link)->ReleaseReference();
}

// One random render part of the prefix added to the weapon model; null when
// it has none.
render::ModelPart* AddRandomPart(ModelInstance& weapon, TextRef prefix) {
    int32_t found[kMaxPrefixParts];
    const int32_t n =
        CollectPartsByPrefix(found, SkeletonView::Of(weapon.element).EffectNames(), prefix);
    // Leaves before the draw, so RandomIndex is not asked to choose among zero entries.
    if (n == 0) return nullptr;
    return weapon.AddRenderPart(found[RandomIndex(n)], 0);
}

// The muzzle flash: a random "flash." part on the "flash" joint (following
// it through a link source of its own), a random "shell." part left where
// the weapon's root is now, and with the setting on a random
// "flash_light." definition on the scene's muzzle light.
void PlayMuzzleEffects(ModelInstance& weapon, ModelScene* scene) {
    const SkeletonView skeleton = SkeletonView::Of(weapon.element);
    if (render::ModelPart* flash = AddRandomPart(weapon, TextRef(kFlashPrefix))) {
        const int32_t joint = skeleton.FindJoint(TextRef(kFlashJoint));
        if (joint >= 0 && weapon.JointTransform(joint) != nullptr) {
            // The joint's matrix reaches the flash through the link's world
            // frame; the part's own transform stays the identity, or the
            // joint would place it twice.
            flash->local.SetScaledIdentity(1.0);
            if (ModelBase::LinkSource* source = weapon.NewLinkSource(joint)) {
                // This reference belongs to the flash part, and DropLink returns it when the part
                // lets go of its link. Link and callback must be set together.
                source->AddReference();
                flash->link = source;
                flash->releaseLink = DropLink;
            }
        }
    }
    const Transform3d* root = weapon.JointTransform(0);
    if (render::ModelPart* shell = AddRandomPart(weapon, TextRef(kShellPrefix))) {
        // A copy of the root's transform, so later movement of the weapon does not reach the
        // shell.
        if (root != nullptr) shell->local = *root;
        // The case flies off on its own: it stays where it left the gun.
        shell->followsBone = 0;
    }
    // The light is optional: returning from here on leaves the flash and shell already added in
    // place.
    if (scene == nullptr || !effects::Settings().MuzzleLightsEnabled()) return;
    SceneLight* light = scene->MuzzleLight();
    if (light == nullptr) return;
    int32_t found[kMaxPrefixParts];
    const int32_t n = CollectLightsByPrefix(found, skeleton.Data(), TextRef(kMuzzleLightPrefix));
    if (n == 0) return;
    const int32_t definition = found[RandomIndex(n)];
    if (!effects::AttachToModel(*light, weapon, definition)) return;
    light->enabled = 1;
    ModelLightTrack* track = effects::TrackOf(*light);
    // The track is kept in light->animation, so later shots can bind it again instead of
    // allocating another.
    if (track == nullptr) {
        track = new (std::nothrow) ModelLightTrack();
        if (track == nullptr) return;
        light->animation = track;
    }
    track->Bind(weapon, definition);
    if (root != nullptr) track->transform = *root;
}

}  // namespace

// With the names "flash.a", "shell.a" and "flash.b", the prefix "flash." fills out with 0 and 2
// and answers 2. Entries of out past the answered count are not written.
int32_t CollectPartsByPrefix(int32_t (&out)[kMaxPrefixParts], const ResourceNameTable& names,
                             TextRef prefix) {
    int32_t count = 0;
    for (int32_t i = 0; i < names.Count() && count < kMaxPrefixParts; ++i)
        if (BeginsWith(names.Name(i), prefix)) out[count++] = i;
    return count;
}

// The collected values index the skeleton's own light list, which is what PlayMuzzleEffects passes
// on as the definition.
int32_t CollectLightsByPrefix(int32_t (&out)[kMaxPrefixParts], const SkeletonData* skeleton,
                              TextRef prefix) {
    const SkeletonView view(skeleton);
    int32_t count = 0;
    for (int32_t i = 0; i < view.LightCount() && count < kMaxPrefixParts; ++i)
        if (BeginsWith(view.Light(i)->name.View(), prefix)) out[count++] = i;
    return count;
}

void ClearDamagePartFlags(ModelInstance& model, const MeshCapsule& capsule) {
    ModelData* block = model.block;
    const auto* damage = capsule.damage.Get<const CapsuleDamage>();
    if (block == nullptr || damage == nullptr) return;
    const int32_t materials = ModelView(block).MaterialCount();
    for (uint32_t i = 0; i < damage->materials.count; ++i) {
        // Read as signed so that a negative entry fails the range test before the cast to unsigned
        // could turn it into a huge index.
        const int32_t record = damage->materials[i];
        if (record >= 0 && record < materials)
            block->materials[uint32_t(record)].flags &= ~kMaterialHidden;
    }
}

// A body weapon takes precedence over the bound one. The result may be null even with a bound
// weapon state, since its definition can be missing.
const WeaponDefinition* Character::GetCurrentWeapon() {
    if (bodyWeapon.kind != kWeaponNone) return &bodyWeapon;
    return state.autoFire.currentWeapon != nullptr ? state.autoFire.currentWeapon->definition
                                                   : nullptr;
}

void Character::FireWeapon(const Vector3f& muzzle, const Vector3f& target) {
    // Without a bound weapon state the rules would have nothing to fire.
    WeaponState* weapon = state.autoFire.currentWeapon;
    // This asks for the bound weapon state, not GetCurrentWeapon: a character with only a body
    // weapon launches nothing here, though Shoot still goes on to its sound and effects.
    if (weapon == nullptr || weapon->definition == nullptr) return;
    Rules().FireProjectile(weapon, *this, muzzle, target, weapon->definition->accuracy[1], 0);
}

// A model already in the pair is kept; otherwise the weapon's name is looked up as a global of the
// main script module. The answer is true even when nothing was found, so callers must test
// pair.model.
bool Character::GetWeaponModel(WeaponModelPair& pair) {
    if (pair.model != nullptr) return true;
    const WeaponDefinition* weapon = GetCurrentWeapon();
    if (weapon == nullptr || mainModule == nullptr || weapon->name.Length() == 0) return true;
    pair.model = static_cast<ModelInstance*>(
        mainModule->FindGlobalObject(weapon->name.View(), kScriptModelType));
    return true;
}

bool Character::Aim(Vector3f& out) {
    Transform3d camera;
    if (scene == nullptr || model == nullptr || !scene->CameraTransform(camera)) return false;
    const Vector3d origin = camera.translation;
    Vector3d direction = camera.axes.axisZ;
    // The view runs along the camera's negative z axis.
    direction.Negate();

    // The ray starts just past the character, so nothing behind it counts.
    const Transform3d* root = model->JointTransform(0);
    // Projecting the root onto the view gives the start. With the root 4 ahead of the camera, t is
    // 4 + 1 = 5. Without a root the offset is zero, and the ray starts 1 ahead of the camera.
    Vector3d toRoot = root != nullptr ? root->translation : origin;
    toRoot.Subtract(origin);
    const double t = direction.Dot(toRoot) + kAimStartPast;
    Vector3d start = direction;
    start.Scale(t);
    start.Add(origin);

    RayFilter_aim_envelope envelope;
    envelope.object = model;
    envelope.origin = start;
    envelope.direction = direction;
    envelope.maxDistance = kAimEnvelopeReach;
    envelope.sideMask = kAllSides;
    if (GeometryTree::Group* group = scene->GeometryGroup(kTreeBounds))
        GeometryTree::RayQuery(*group, envelope);

    RayFilter_aim geometry;
    geometry.object = model;
    geometry.origin = start;
    geometry.direction = direction;
    // The second ray reaches only as far as the first one got, so a hit on the parts means
    // something stands before the character. With an envelope hit at 12 and a part at 7, the shot
    // aims at 7 and target stays null.
    geometry.maxDistance = envelope.maxDistance;
    bool blocked = false;
    if (GeometryTree::Group* group = scene->GeometryGroup(kTreeParts))
        blocked = GeometryTree::RayQuery(*group, geometry);

    double distance = kAimEmptyDistance;
    Character* target = nullptr;
    if (blocked) {
        distance = geometry.maxDistance;
    } else if (envelope.hitOwner != nullptr) {
        distance = envelope.maxDistance;
        target = ModelCharacter(*static_cast<ModelInstance*>(envelope.hitOwner));
    }
    Vector3d point = direction;
    point.Scale(distance);
    point.Add(start);
    out = ToFloat(point);

    // Runs for an unblocked character alone, so one behind cover is not told it was aimed at.
    if (target != nullptr && target->driver != nullptr &&
        Rules().CanDamage(this, target->model, nullptr))
        target->driver->SendGoalEvent(kGoalEventAimedAt);
    return true;
}

bool Character::Shoot(WeaponModelPair pair) {
    // Stamped before the checks below, so an attempt that fails further down also counts as the
    // last shot's time.
    if (scene != nullptr) state.autoFire.lastShotTime = scene->SceneTime();
    if (!GetWeaponModel(pair)) return false;

    Vector3f muzzle, direction;
    ModelInstance* weapon = pair.model;
    if (weapon != nullptr) {
        // The order matters: the character's pose is brought up to date, then the weapon follows
        // its links, and only then is the muzzle joint read. Reading earlier would give the muzzle
        // of an older pose.
        RefreshSkeleton(true);
        weapon->FollowLinks();
        int32_t joint = SkeletonView::Of(weapon->element).FindJoint(TextRef(kMuzzleJoint));
        if (joint < 0) joint = 0;
        const Transform3d* at = weapon->JointTransform(joint);
        if (at == nullptr) return false;
        muzzle = ToFloat(at->translation);
        direction = ToFloat(at->axes.axisZ);
    } else if (pair.link != nullptr) {
        // Without a weapon model the muzzle is the pair's offset carried into the link's world
        // frame.
        Transform3d frame = pair.offset;
        pair.link->WorldFrame().ApplyTo(frame);
        muzzle = ToFloat(frame.translation);
        direction = ToFloat(frame.axes.axisZ);
    } else {
        return false;
    }

    Vector3f target;
    if ((characterFlags & kCharacterPlayer) != 0) {
        if (!Aim(target)) return false;
    } else if (driver != nullptr) {
        target = driver->TargetPoint();
    } else {
        return false;
    }
    Vector3f ahead = target;
    ahead.Subtract(muzzle);
    // A negative dot product means the target lies behind the muzzle. With the muzzle at the
    // origin facing (0,0,1) and a target at (0,0,-3), the product is -3 and the target becomes
    // (0,0,10).
    if (ahead.Dot(direction) < 0.0f) {
        direction.Scaled(kMuzzleFallbackDistance, target);
        target.Add(muzzle);
    }

    FireWeapon(muzzle, target);

    // While the automatic fire's loop sounds, single shots are silent.
    const bool silent = state.autoFire.loopingVoice != nullptr;
    const WeaponDefinition* definition = GetCurrentWeapon();
    if (!silent && definition != nullptr && definition->fireSound.Length() > 0)
        Sounds().PlaySoundAtModel(model, definition->fireSound.View());

    if (weapon != nullptr) PlayMuzzleEffects(*weapon, scene);

    if (driver != nullptr) {
        driver->SendGoalEvent(kGoalEventFired);
        // The target's driver is told here for shots of a driven character; for a player's shot
        // Aim has its own notice.
        Character* aimedAt = driver->TargetCharacter();
        if (aimedAt != nullptr && aimedAt->driver != nullptr)
            aimedAt->driver->SendGoalEvent(kGoalEventAimedAt);
    }
    if ((characterFlags & kCharacterPlayer) != 0 && scene != nullptr)
        for (Character* other : scene->characters)
            if (other != nullptr && !other->IsRemoved() && other->driver != nullptr)
                other->driver->HearCharacter(this);
    return true;
}

bool Character::GetNodeTransform(Transform3d& out, TextRef name) {
    if (model == nullptr) return false;
    if (SameName(name, TextRef(kGunNode)) && GetCurrentWeapon() != nullptr) {
        WeaponModelPair pair;
        // The answer is not needed, because pair.model alone tells whether a model was found.
        GetWeaponModel(pair);
        if (const Transform3d* root =
                pair.model != nullptr ? pair.model->JointTransform(0) : nullptr) {
            out = *root;
            return true;
        }
    }
    // "gun" without a usable weapon model falls through to here and is searched as a joint. A name
    // the skeleton lacks ends at joint 0, so a caller gets the root's transform rather than a
    // failure.
    int32_t joint = 0;
    if (!SameName(name, TextRef(kRootNode))) {
        joint = SkeletonView::Of(model->element).FindJoint(name);
        if (joint < 0) joint = 0;
    }
    const Transform3d* at = model->JointTransform(joint);
    if (at == nullptr) return false;
    out = *at;
    return true;
}

}  // namespace character
