// A pile of wooden crates dropped beside the stand-in scene's crate: model
// instances with box bodies in the scene's physics, which fall, tumble onto
// each other and come to rest on the floor; each is drawn by a scene
// instance that follows its root.
#pragma once

#include "demo/demo_namespace.h"

namespace demo {

class StandInScene;

void AddDemoCrates(StandInScene& scene);

}  // namespace demo
