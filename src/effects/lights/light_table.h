// The loading of a scene's "light.table", with everything it sets up once
// the scene's model lights exist: plane lists, the light waypoints, flares,
// the table's keys, the two effect lights and the light surfaces' editors.
#pragma once

#include "effects/effects_namespace.h"

namespace effects {

struct SceneLightState;

// The steps the per-frame light update fills: the flares reading their
// images, the visibility and instance lighting, the warp flash and the
// scene effect. Nothing happens in them yet.
void UpdateLightEffects(SceneLightState& state, double dt);
void InitVisibility(SceneLightState& state);
void CreateWarpFlash(SceneLightState& state);
void CreateSceneEffect(SceneLightState& state);

void LoadLightTable(SceneLightState& state);

}  // namespace effects
