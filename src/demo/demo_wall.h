// A brick wall that breaks: a model with a breakable mesh in the scene's
// physics, struck once at a fixed frame. The hit knocks bricks out, and
// the groups left hanging loose fall as debris models with box-hull
// bodies. The wall is drawn brick by brick: each piece by a scene
// instance placed where the model holding the piece (the wall or a
// debris model) puts it, hidden once no model holds it.
#pragma once

#include <cstdint>

#include "demo/demo_namespace.h"
#include "geometry/vector3.h"

namespace demo {

class StandInScene;

// The frame whose step strikes the wall (counted from the first step).
constexpr int64_t kWallHitFrame = 60;
// The hit, in the wall model's frame: an area hit (no one piece) on its
// front face, in the middle of the second row, breaking every piece but
// the anchors that comes within the radius.
constexpr Vector3f kWallHitPoint = {1.0f, 0.75f, 0.15f};
constexpr double kWallHitRadius = 0.7;

class DemoInstance;

void AddDemoWall(StandInScene& scene);
// The scene instance that draws the wall's piece (a brick); null before
// AddDemoWall or for a piece the wall lacks.
DemoInstance* DemoWallBrick(StandInScene& scene, int32_t piece);

}  // namespace demo
