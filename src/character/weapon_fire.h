// The shooting side of a character: the aim ray from the scene's camera,
// the weapon in use and its model, the hand-over of a shot to the rules and
// the muzzle effects of a shot (Character::Aim, GetCurrentWeapon,
// GetWeaponModel, FireWeapon, Shoot and GetNodeTransform, declared with the
// character), with the small helpers they share.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "runtime/base/counted_string.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"

namespace model {
class ModelInstance;
}  // namespace model

namespace character {

// How far an aim ray looks for a character's capsule, and where it aims
// when it meets nothing.
constexpr double kAimEnvelopeReach = 2e32;
constexpr float kAimEmptyDistance = 20.0f;
// The aim ray starts this far past the character's root along the view.
constexpr double kAimStartPast = 1.0;
// A target behind the muzzle is replaced by the point this far ahead of it.
constexpr float kMuzzleFallbackDistance = 10.0f;

// The joints and name prefixes of a weapon model's muzzle effects.
constexpr char kMuzzleJoint[] = "fire";
constexpr char kFlashJoint[] = "flash";
constexpr char kFlashPrefix[] = "flash.";
constexpr char kShellPrefix[] = "shell.";
constexpr char kMuzzleLightPrefix[] = "flash_light.";
// The names GetNodeTransform knows besides the joints.
constexpr char kGunNode[] = "gun";
constexpr char kRootNode[] = "root";

// The most entries a prefix search collects.
constexpr int32_t kMaxPrefixParts = 32;

// The indices of the names that begin with prefix, in list order, at most
// kMaxPrefixParts; answers how many.
int32_t CollectPartsByPrefix(int32_t (&out)[kMaxPrefixParts], const ResourceNameTable& names,
                             TextRef prefix);
// The same over the model's light definitions by their names.
int32_t CollectLightsByPrefix(int32_t (&out)[kMaxPrefixParts], const SkeletonData* skeleton,
                              TextRef prefix);

// A struck capsule shows its damage parts: flag 0x2000 (hidden) is cleared
// on every material record of the model's block its damage list names. An
// entry outside the block's records is passed by.
void ClearDamagePartFlags(ModelInstance& model, const MeshCapsule& capsule);

}  // namespace character
