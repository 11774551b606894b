// The loading of a scene's "light.table", with everything it sets up once
// the scene's model lights exist: plane lists, the light waypoints, flares,
// the table's keys, the two effect lights and the light surfaces' editors.
#pragma once

#include "effects/effects_namespace.h"

namespace effects {

struct SceneLightState;

void LoadLightTable(SceneLightState& state);

}  // namespace effects
