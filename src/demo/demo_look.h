// The pieces of the stand-in scene that make its look: the sky and the fog
// in the distance, the glass box and the bright sign, the bending arm and
// the flickering lamp.
// Each is placed by one call from the scene's Load.
#pragma once

#include "demo/demo_namespace.h"

namespace demo {

class StandInScene;

// The scene's own effect table and the fog editor the views sample.
constexpr char kDemoEffectTable[] = "script\\scenes\\demo\\effect.table";
constexpr char kDemoAreaLight[] = "areaLight\\demo";
constexpr char kSkyModel[] = "models\\sky";
// How far out the sky dome is drawn.
constexpr float kSkyDistance = 100.0f;

constexpr char kGlassModel[] = "models\\glass";
constexpr char kSignModel[] = "models\\sign";
constexpr char kArmModel[] = "models\\arm";
constexpr char kLampModel[] = "models\\lamp";
constexpr char kFenceModel[] = "models\\fence";

// The sky dome around the eye, and the fog the views read from the demo's
// area light editor (no fog when the table or the editor is missing).
void AddSkyAndFog(StandInScene& scene);
// The translucent glass box, the self-lit sign and the slatted fence,
// drawn with alpha test.
void AddProps(StandInScene& scene);
// The three-joint arm, skinned on the GPU, bent from the scene's time.
void AddArm(StandInScene& scene);
// The lamp, whose bulb's light flickers from its light track; the physics
// step's light effects stage advances it every frame.
void AddLamp(StandInScene& scene);

}  // namespace demo
