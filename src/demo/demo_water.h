// The scene's water: an upright wall of water beyond the brick wall's right
// end, left of the glass box (`models\water`, a panel facing -y; like the
// other pieces it keeps within five units of the middle and below 3.5, and
// it hides neither the floor round the crate nor what the glass box shows),
// which the scene marks as water with the editor "water\demo" of its effect
// table. Water lies in a
// plane of constant y and this scene is z up, so the wall stands; the camera
// sees it from its -y side and the scene mirrored in it.
//
// Until a package set hands out the global image packages, the scene makes
// the water's own one ("graphics\water") and gives it to the water
// renderer: the wave normal map "waves_nm" (ripples painted here) and the
// sky image "sky" in the dome's colour, which shows where the reflection
// holds nothing.
#pragma once

#include "demo/demo_namespace.h"
#include "geometry/transform3d.h"

namespace demo {

class StandInScene;

constexpr char kWaterModel[] = "models\\water";
constexpr char kWaterEditor[] = "water\\demo";
// The water's plane (y) and where its panel stands.
constexpr double kWaterLevel = 3.8;
constexpr double kWaterX = 2.1;

// The wall, its water surface and the renderer's images; nothing when the
// model or the editor is missing (logged).
void AddWater(StandInScene& scene);

}  // namespace demo
