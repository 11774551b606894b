// The damage state of a plain model, owned by its handler: how much health
// is left, which weapons may hurt it and what runs when it dies.
#pragma once

#include <cstdint>

#include "model/model_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace model {

struct WeaponAnswer {
    uint8_t answer = 0;
    String weapon;
};
inline void ReleaseArrayItem(WeaponAnswer& item) {
    item.weapon = String();
}

struct DamageInfo;
struct WeaponDefinition;

class HealthTrigger {
public:
    HealthTrigger() = default;
    virtual ~HealthTrigger() = default;
    HealthTrigger(const HealthTrigger&) = delete;
    HealthTrigger& operator=(const HealthTrigger&) = delete;

    // Health drops by the damage only while the model is alive and the hit
    // breaks both the armour and the body minimums.
    virtual void ApplyDamage(const DamageInfo& damage);
    // With an empty list the mask decides (0: every kind); with a list, the
    // answer of the last entry of the weapon's name, false when none.
    // A null weapon counts as a nameless weapon of no kind.
    virtual bool Accepts(const WeaponDefinition* weapon) const;

    float factor = 1.0f;
    uint32_t weaponMask = 0;          // bit n: weapons of kind n may damage; 0: every kind
    baseArray<WeaponAnswer> weapons;  // when not empty it replaces the mask
    float minimumBreakArmor = 0.0f;
    float minimumBreakBody = 0.0f;
    String action;  // the scene-script function run when the model dies
    float health = 0.0f;
    double lastHitTime = 0.0;
    float lastBreakBody = 0.0f;
};

}  // namespace model
