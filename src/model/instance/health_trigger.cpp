/*
 * Keeps a model's health and decides which weapons may hurt it.
 */
#include "model/instance/health_trigger.h"

#include "model/instance/damage_info.h"

namespace model {

void HealthTrigger::ApplyDamage(const DamageInfo& damage) {
    // Health of exactly 0 is still alive; only a value below it ends the damage.
    if (health < 0.0f) return;
    const float breakArmor = damage.weapon != nullptr ? damage.weapon->breakArmor : 0.0f;
    if (breakArmor < minimumBreakArmor) return;
    if (damage.breakBody.value < minimumBreakBody) return;
    health -= damage.damage.value;
}

bool HealthTrigger::Accepts(const WeaponDefinition* weapon) const {
    const int32_t kind = weapon != nullptr ? weapon->kind : kWeaponNone;
    // Kind n tests bit n: a mask of 4 accepts kind 2 (1 << 2) and refuses kind 1.
    if (weapons.count == 0) return weaponMask == 0 || (weaponMask & (1u << (kind & 31))) != 0;
    const TextRef name = weapon != nullptr ? weapon->name.View() : TextRef();
    bool answer = false;
    for (const WeaponAnswer& entry : weapons)
        if (entry.weapon.Equals(name)) answer = entry.answer != 0;
    return answer;
}

}  // namespace model
