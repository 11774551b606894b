// The character library's one way to the game rules: weapons, the AI
// drivers and the per-character game state. The program installs the
// rules' link at start; until then a stand-in answers as rules that know
// nothing, and tests install fakes.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "model/model_scene.h"
#include "runtime/base/counted_string.h"

namespace character {

class Character;
class CharacterPackage;
struct StateLink;
struct TransitionContext;
// A weapon definition of the game rules; opaque here.
struct WeaponDefinition;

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
    // The current goal's arrival hook: asked when a path has just arrived;
    // true when the goal takes the arrival.
    virtual bool AcceptArrival() { return false; }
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
    // Below zero the character is dead.
    virtual float Health() const { return 1.0f; }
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
};

// The installed link, or the stand-in.
RulesLink& Rules();
// Installs link (null: the stand-in again); returns the previous one, null
// when it was the stand-in.
RulesLink* SetRulesLink(RulesLink* link);

}  // namespace character
