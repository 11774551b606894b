// The character library's one way to the game rules: weapons, the AI
// drivers and the per-character game state. The program installs the
// rules' link at start; until then a stand-in answers as rules that know
// nothing, and tests install fakes.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "model/instance/damage_info.h"
#include "model/model_scene.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace script {
struct ScriptModule;
}  // namespace script

namespace character {

class Character;
class CharacterPackage;
class ItemList;
struct BonusUiNames;
// A running volume-weapon explosion of the game rules; opaque here.
class Explosion;
struct StateLink;
struct TransitionContext;

// Driver flag: the character is visible.
constexpr uint32_t kDriverVisible = 8;

// The brain of a non-player character.
class AiDriver {
public:
    virtual ~AiDriver() = default;
    // Lets go of the character: perception, goals, the generator link.
    virtual void Detach() = 0;
    virtual void SetFlag(uint32_t flag, bool on) = 0;
    // Frozen takes the driver off the rules' active list, not frozen puts it
    // back; nothing when the state does not change.
    virtual void SetActive(bool frozen) = 0;
    // Another character left the scene: forget it.
    virtual void ForgetCharacter(Character* character) = 0;
    // The least time-scale weight the character keeps.
    virtual float MinimumWeight() const = 0;

    // What the state machine asks of the driver. A detached driver counts
    // as none.
    virtual bool IsDetached() const { return false; }
    // The active goal (or the default one) fills the context before an
    // evaluation, in the mode form or the prefixed form.
    virtual void FillContext(Character& /*character*/, TransitionContext& /*context*/,
                             bool /*modeForm*/) {}
    // A link fired (text empty) or a notify action ran (its text).
    virtual void OnStateLink(const StateLink* /*link*/, TextRef /*text*/) {}
    // Forwarded to the active goal (1 aimed at, 2, 6 fired, 8).
    virtual void SendGoalEvent(int32_t /*code*/) {}
    // The driver's hit admission, which replaces the mode's; false when it
    // keeps none.
    virtual bool HitAdmission(float (&/*out*/)[4]) const { return false; }
    // The current goal's per-step update.
    virtual void UpdateGoal(double /*dt*/) {}
    // The offset of the formation slot the driver holds (from the slot to
    // the character); false when it holds none.
    virtual bool FormationOffset(Vector3f& /*out*/) const { return false; }
    // The current goal's arrival hook: asked when a path has just arrived;
    // true when the goal takes the arrival.
    virtual bool AcceptArrival() { return false; }
    // Lets go of a character that died.
    virtual void DetachDead() { Detach(); }
    // A hit on the character goes to the active goal; the damage it took
    // goes to the driver.
    virtual void OnGoalHit(DamageInfo& /*damage*/) {}
    virtual void OnHealthEvent(DamageInfo& /*damage*/) {}
    // The damage this driver's character dealt to a player-steered one.
    virtual void AddDamageDealt(float /*damage*/) {}

    // Shots. Another character fired within hearing; whether the driver
    // lets its character fire now (commit: the weapon then fires for
    // real); the point the driver aims at; the character it is after
    // (null: none).
    virtual void HearCharacter(Character* /*shooter*/) {}
    virtual bool TryFire(bool /*commit*/) { return false; }
    virtual Vector3f TargetPoint() const { return {0.0f, 0.0f, 0.0f}; }
    virtual Character* TargetCharacter() const { return nullptr; }

    // What scripts configure. A driver that keeps none of these ignores
    // them.
    // Whether the character's model is frozen (model flag 0x80000).
    virtual void SetFrozen(bool /*frozen*/) {}
    // A text for the active goal.
    virtual void Notify(TextRef /*text*/) {}
    virtual void SetRelation(int32_t /*society*/, float /*value*/) {}
    // The go-to goal's target waypoint, mode and pace.
    virtual void SetGoTo(const Vector3f& /*target*/, int32_t /*mode*/, int32_t /*pace*/) {}
    // The console goal from a script call's texts and number.
    virtual void SetConsole(TextRef /*console*/, float /*number*/, TextRef /*action*/,
                            const TextRef (&/*extra*/)[3]) {}
    virtual void SetGoalPriority(TextRef /*entry*/, float /*priority*/) {}
    // A perception record at the point; its count rises by one.
    virtual void AddFirePoint(const Vector3f& /*point*/) {}
    virtual void SetAttackMode(int32_t /*mode*/) {}
    virtual void SetPerceptionRange(float /*range*/) {}
    virtual void SetHearRadius(float /*radius*/) {}
    virtual void SetBackVision(float /*range*/) {}
    // The goal's parameter set from a one-element value; -1: no such goal,
    // 0: the goal refused the parameter, 1: set.
    virtual int32_t SetGoalParameter(TextRef /*goal*/, TextRef /*parameter*/,
                                     const void* /*value*/) {
        return -1;
    }
    // Cancels a pending reload action.
    virtual void CancelReload() {}
};

// Driver flag: the driver has a goal to follow.
constexpr uint32_t kDriverHasGoal = 2;

// One hit of a watched type: when it came and how hard it was.
struct HitSample {
    double time = 0.0;
    float power = 0.0f;
};

// An item offered to a game state, as a package's item record or a pending
// record gives it.
struct InventoryOffer {
    String name;
    int32_t itemId = -1;
    int32_t count = 0;
};

inline void ReleaseArrayItem(InventoryOffer& offer) {
    offer.name.Release();
}

// Melee: the probe explosion a limb sweep strikes with.
struct ModelHitList;
class ProbeExplosion {
public:
    virtual ~ProbeExplosion() = default;
    // Damages the model once, unless it is among the victims already.
    virtual void AddTarget(ModelInstance* model) = 0;
};

// The game rules' per-character state: health, society, items.
class CharacterGameState {
public:
    virtual ~CharacterGameState() = default;
    // Regeneration over a frame.
    virtual void Regenerate(double dt) = 0;
    // The item intake: true when the state took the item.
    virtual bool TakeItem(const InventoryOffer& item, uint32_t flags) = 0;
    // Clears the given flag bits of every item.
    virtual void ClearItemFlags(uint32_t bits) = 0;
    // Ends any automatic fire of the current weapon.
    virtual void EndAutomaticFire() = 0;
    // The inventory items in order; null when the rules keep none. The
    // health and the two further words a save keeps.
    virtual ItemList* Items() { return nullptr; }
    virtual void SaveWords(float& health, uint32_t (&words)[2]) const {
        health = Health();
        words[0] = words[1] = 0;
    }
    virtual void RestoreWords(float /*health*/, const uint32_t (&/*words*/)[2]) {}
    // Below zero the character is dead.
    virtual float Health() const { return 1.0f; }
    virtual void TakeDamage(float /*damage*/) {}
    // How many items a dead character drops at most; 0: no limit.
    virtual int32_t DropLimit() const { return 0; }
    // The items, in order, as the rules' bonus drop takes them (opaque).
    virtual int32_t ItemCount() const { return 0; }
    virtual const void* ItemAt(int32_t /*index*/) const { return nullptr; }
    virtual void FreeItems() {}
    // Drops the link to the generator that spawned the character.
    virtual void DetachGenerator() {}

    // What scripts read and write.
    virtual void SetHealth(float /*value*/) {}
    virtual float MaxHealth() const { return 0.0f; }
    virtual void SetMaxHealth(float /*value*/) {}
    virtual void SetArmor(float /*value*/) {}
    virtual void SetHealthRefill(float /*value*/) {}
    virtual void SetDropLimit(int32_t /*limit*/) {}
    // -1: none.
    virtual void SetSociety(int32_t /*society*/) {}
    // Appends a bonus of the rules to the state's bonus list.
    virtual void AddBonus(int32_t /*bonus*/) {}
};

// Goal events a driver is sent (SendGoalEvent).
constexpr int32_t kGoalEventAimedAt = 1;
constexpr int32_t kGoalEventFired = 6;

// WeaponState flags the firing code reads.
constexpr uint32_t kWeaponReloadPending = 0x20;
constexpr uint32_t kWeaponEmpty = 0x40;

// An inventory item's weapon: its definition first, then what the rules
// keep of it (ammunition, last shot, reload); the flags above are the part
// the characters read and clear.
struct WeaponState {
    const WeaponDefinition* definition = nullptr;
    uint32_t flags = 0;
    double lastShot = 0.0;
    float ammunition = 0.0f;
};

class RulesLink {
public:
    virtual ~RulesLink() = default;
    // The weapon of that name, loaded on first use; null when there is none.
    virtual const WeaponDefinition* LoadWeapon(TextRef name) = 0;
    // The name a weapon definition was loaded by.
    virtual TextRef WeaponName(const WeaponDefinition* /*weapon*/) { return TextRef(); }
    // The running game's weapon list, asked when a package has none of that
    // name; null when none.
    virtual const WeaponDefinition* FindWeapon(TextRef /*name*/, uint32_t /*flags*/) {
        return nullptr;
    }
    // Every driver of the rules' list forgets the character.
    virtual void ForgetCharacter(Character* /*character*/) {}
    // A new game state for a character of the package; null when the rules
    // keep none.
    virtual CharacterGameState* CreateGameState(const CharacterPackage& /*package*/) {
        return nullptr;
    }
    // Tests the scene's triggers against the character and starts the
    // triggered ones; once per fixed step.
    virtual void TestTriggers(ModelScene* /*scene*/, Character* /*character*/) {}

    // Whether the attacker may damage the target with the weapon.
    virtual bool CanDamage(Character* /*attacker*/, ModelInstance* /*target*/,
                           const WeaponDefinition* /*weapon*/) {
        return true;
    }
    // The bonus drop: may place a bonus for the item through
    // Character::PlaceDroppedBonus; true when the item was taken.
    virtual bool DropBonus(Character& /*character*/, const void* /*item*/) { return false; }
    // Appends (time, value) to the row's samples and counts how often the
    // values within the row's window reach its threshold (admission: the
    // windows of rows 0 and 1, then their thresholds). The stand-in lets
    // every hit pass.
    virtual int32_t RecordShotSample(const float (&/*admission*/)[4],
                                     baseArray<HitSample> (&/*samples*/)[2], int32_t /*row*/,
                                     double /*time*/, float /*value*/) {
        return 1;
    }
    // The weapon's explosion as a probe bound to the character's model,
    // stepped once with time 0; kept among the running explosions when its
    // radius is then above 0.
    virtual void StartProbeExplosion(Character& /*character*/, const WeaponDefinition& /*weapon*/) {
    }

    // Melee: a probe explosion built from the weapon, bound to the
    // character's model and facing along direction; while it lives its
    // victim list is victims (the attack's hit list). Null when the rules
    // make none.
    virtual ProbeExplosion* CreateProbeExplosion(Character& /*character*/,
                                                 const WeaponDefinition& /*weapon*/,
                                                 const Vector3f& /*direction*/,
                                                 ModelHitList* /*victims*/) {
        return nullptr;
    }
    virtual void DestroyProbeExplosion(ProbeExplosion* /*probe*/) {}

    // Level objects. The id of an item name, which is also the catalog
    // index of its bonus model; -1 when the rules do not know it. And the
    // name of an id (empty when unknown).
    virtual int32_t FindItemId(TextRef /*name*/) { return -1; }
    virtual TextRef ItemName(int32_t /*id*/) { return TextRef(); }
    // The bonus UI-name list; null when the rules keep none.
    virtual BonusUiNames* UiNames() { return nullptr; }
    // The model's button record, found or made; false without a button
    // node.
    virtual bool FindOrCreateButton(ModelInstance* /*model*/) { return false; }
    // A running explosion of a volume weapon attached to the model's root,
    // following the attachment slot when slot >= 0; its first update has
    // run and it is on the rules' list. Null when none can be made.
    virtual Explosion* StartExplosion(const WeaponDefinition* /*weapon*/, ModelInstance* /*model*/,
                                      int32_t /*slot*/) {
        return nullptr;
    }
    // Clears the explosion and releases it.
    virtual void EndExplosion(Explosion* /*explosion*/) {}

    // Weapons in use. Bind: the state takes the definition afresh (flags
    // and last shot cleared). TryFire: whether a shot may leave at the
    // time (commit: it does, spending ammunition); false sets the state's
    // empty or reload flag as the case may be. Reload refills from the
    // carrier. The stand-in knows no ammunition: a bound state always
    // fires.
    virtual void BindWeapon(WeaponState& state, const WeaponDefinition* weapon) {
        state.definition = weapon;
        state.flags = 0;
        state.lastShot = 0.0;
    }
    virtual bool TryFire(WeaponState& state, CharacterGameState* /*carrier*/, double /*time*/,
                         bool /*commit*/) {
        return state.definition != nullptr;
    }
    virtual void Reload(WeaponState& state, CharacterGameState* /*carrier*/) {
        state.flags &= ~kWeaponReloadPending;
    }
    // One shot of the state's weapon from the muzzle toward the target,
    // deviating at most by the angle (radians); the rules trace it.
    virtual void FireProjectile(WeaponState* /*state*/, Character& /*character*/,
                                const Vector3f& /*muzzle*/, const Vector3f& /*target*/,
                                float /*maxDeviation*/, uint32_t /*flags*/) {}

    // The drivers catalog: a new driver for the character from the entry
    // of that name, attached to it; null when the catalog has none.
    virtual AiDriver* CreateDriver(TextRef /*name*/, Character& /*character*/) { return nullptr; }
    // The society of that name; -1 when the rules know none.
    virtual int32_t FindSociety(TextRef /*name*/) { return -1; }
    // The bonus of that name; -1 when the rules know none.
    virtual int32_t FindBonus(TextRef /*name*/) { return -1; }
    // The active drivers, for the rules-wide script calls.
    virtual int32_t ActiveDriverCount() { return 0; }
    virtual AiDriver* ActiveDriver(int32_t /*index*/) { return nullptr; }
    virtual Character* DriverCharacter(AiDriver* /*driver*/) { return nullptr; }
    // The game flow's player slots (0 and 1): the character each steers and
    // the script module of its player.
    virtual Character* PlayerCharacter(int32_t /*slot*/) { return nullptr; }
    virtual void SetPlayerCharacter(int32_t /*slot*/, Character* /*character*/) {}
    virtual script::ScriptModule* PlayerModule(int32_t /*slot*/) { return nullptr; }
};

// The game flow's two player slots.
constexpr int32_t kPlayerSlots = 2;

// The installed link, or the stand-in.
RulesLink& Rules();
// Installs link (null: the stand-in again); returns the previous one, null
// when it was the stand-in.
RulesLink* SetRulesLink(RulesLink* link);

}  // namespace character
