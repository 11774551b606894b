// The deckhand, the demo's character, standing in its rest pose beside the
// column: a character of its package made in the scene's physics (its model
// and skeleton evaluator are the character's), drawn by a scene instance at
// its model's origin.
#pragma once

#include "demo/demo_namespace.h"
#include "geometry/vector3.h"

namespace demo {

class StandInScene;

// Where the deckhand's root joint (its hips) stands: its root height above
// the floor. Its skeleton has y up and z forward; it faces -y.
constexpr Vector3d kDeckhandRoot = {-3.2, -0.5, 0.95};

void AddDemoDeckhand(StandInScene& scene);

}  // namespace demo
