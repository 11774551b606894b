// The damage record every hit hands to the struck model's handler, and the
// part of a weapon definition the hit code reads. The game rules own the
// weapon definitions; the models, effects and characters only read them.
#pragma once

#include <cstdint>

#include "model/model_namespace.h"
#include "runtime/base/counted_string.h"
#include "script/vm/script_value.h"

namespace character {
class Character;
}  // namespace character

namespace model {

// A weapon's kind; the kind's bit is what a health trigger's mask tests.
enum WeaponKind : int32_t {
    kWeaponNone = 0,
    kWeaponShell = 1,
    kWeaponMelee = 2,
    kWeaponVolume = 3,
};

// An explosion a weapon defines (the game rules' record; opaque here).
struct ExplosionDefinition;
// A sound definition of the sound catalog (intro, loop and end segments);
// opaque here.
struct SoundDefinition;

struct WeaponDefinition {
    String name;
    int32_t kind = kWeaponNone;
    float minimumDamage = 0.0f;
    float maximumDamage = 0.0f;
    float breakArmor = 0.0f;
    float breakBody = 0.0f;
    int32_t hitType = 0;
    float hitPower = 1.0f;
    int32_t forceBlock = 0;  // 1 for every weapon of the volume kind
    const ExplosionDefinition* explosion = nullptr;

    // Firing. The automatic-fire switch with the seconds between shots
    // and the looping sound it plays; the sounds of one shot and of an
    // empty weapon (catalog names, empty: none); the accuracy angles in
    // radians (lower, upper: the shot deviates at most by the upper one).
    uint8_t autoFire = 0;
    float fireInterval = 0.0f;
    const SoundDefinition* autoFireSound = nullptr;
    String fireSound;
    String emptySound;
    float accuracy[2] = {0.0f, 0.0f};
    // Upgrades: the item whose count picks the level, and the level group
    // (level 0 first; the rules own the definitions).
    String upgradeItem;
    const WeaponDefinition* const* levels = nullptr;
    int32_t levelCount = 0;

    // Uniform between the minimum and the maximum damage, from the game's
    // generator.
    float RollDamage() const;

    // The blade: which blade links swing ("blade"), the trail they leave
    // ("effect", the effects library's TrailEditor, and "opacity") and what
    // its hits leave behind (the reaction block).
    String bladeName;
    const void* trailEffect = nullptr;
    float trailOpacity = 0.0f;
    int32_t markType = 0;  // 1 bullet, 2 sword, 0 none
    float sizeScale = 0.2f;
    String reactionName;
    uint8_t markOn = 1;
    uint8_t soundOn = 1;
    uint8_t debrisOn = 1;
};

// How a hit counts, as OnHit leaves it.
enum HitOutcome : int32_t {
    kHitApplies = 0,  // OnDamage follows
    kHitIgnored = 1,
    kHitBlocked = 2,
    kHitParried = 3,
    kHitImmune = 4,  // the health trigger refused the weapon
};

// A script-value-style pair; the hit code always writes numbers.
struct TypedNumber {
    int32_t type = script::kScriptNumber;
    float value = 0.0f;

    bool IsNumber() const { return type == script::kScriptNumber; }
};

// Built on the attacker's stack for one hit; nobody keeps it.
struct DamageInfo {
    const WeaponDefinition* weapon = nullptr;
    int32_t outcome = kHitApplies;
    int32_t hitType = 0;
    int32_t volumeCode = -1;  // the struck volume's part code, -1 none
    TypedNumber damage;
    TypedNumber breakBody;
    character::Character* attacker = nullptr;  // null: no attacker

    // Weapon, rolled damage, break body and hit type from the weapon; the
    // caller sets the outcome, volume code and attacker.
    static DamageInfo FromWeapon(const WeaponDefinition& weapon);
};

}  // namespace model
