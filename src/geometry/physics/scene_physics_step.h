// The dynamics part of a scene's frame: the tree refresh, the models' and
// characters' updates, the motion world, the character resolution, the
// per-frame effects, the actions and the triggers, in a fixed order.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/physics/physics_scene.h"

namespace geometry {

// One frame's step of the scene.
void StepPhysics(PhysicsScene& scene);

}  // namespace geometry
