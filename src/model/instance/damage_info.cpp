/*
 * Builds the record of one hit from a weapon definition: the damage is rolled once here, and the
 * record points to the weapon instead of copying it.
 */
#include "model/instance/damage_info.h"

#include "runtime/base/mt_random.h"

namespace model {

float WeaponDefinition::RollDamage() const {
    return RandomRange(minimumDamage, maximumDamage);
}

DamageInfo DamageInfo::FromWeapon(const WeaponDefinition& weapon) {
    DamageInfo info;
    info.weapon = &weapon;
    info.damage.value = weapon.RollDamage();
    info.breakBody.value = weapon.breakBody;
    info.hitType = weapon.hitType;
    return info;
}

}  // namespace model
