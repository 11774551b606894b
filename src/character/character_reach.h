// Whether a character reaches a sphere: the reach test of the melee sweep,
// the explosions and the motion counters.
#pragma once

#include "character/character_namespace.h"
#include "geometry/vector3.h"

namespace model {
class ModelInstance;
}  // namespace model

namespace character {

class CharacterPackage;

// The package's sphere records, each centred on its joint of the model,
// reach when closer to the centre than the record's radius + radius. A
// package without sphere records is reached through the model's capsules
// instead: their five axis samples, each closer than capsule radius +
// radius. A sphere or capsule whose joint the model does not have reaches
// nothing.
bool CharacterReach(const CharacterPackage& package, const ModelInstance& model,
                    const Vector3d& centre, double radius);

}  // namespace character
