// Explosions as the screen sees them: the distortion each explosion item of
// the scene's effect list (or the renderer's screen explosion) hands its
// program, centred on its screen point and weakened with distance, and the
// weights with which the items' bloom editors join a view's post
// parameters.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/vector3.h"

namespace render {
struct Camera;
struct PostEffectParams;
struct View;
}  // namespace render

namespace effects {

class ExplosionEditor;
struct SceneEffectBlock;
struct SceneLightState;

// Unset parameters of an explosion editor.
constexpr float kExplosionDefaultExtent = 0.01f;
constexpr float kExplosionDefaultDistance = 1.0f;
constexpr float kExplosionDefaultNoise = 0.001f;
// A world explosion nearer than this in front of the camera (or behind it)
// is moved out to this view depth before it is projected.
constexpr double kExplosionNearestDepth = -0.1;

// A world effect's strength at a distance: full within D, then D over the
// distance. An effect at the camera is at full strength; with D 0 any
// other is at none.
float DistanceWeight(float D, double distance);

// The explosion program's two constants: c0 = (centre x + 0.5, centre y +
// 0.5, 0, intensity), c1 = (aspect extent, extent, aspect noise, noise),
// the centre in centred screen coordinates.
struct ExplosionConstants {
    float c0[4];
    float c1[4];
};

// An item of the scene's effect list with an explosion editor, seen by the
// camera; aspect is the view's height over its width.
ExplosionConstants ExplosionItemConstants(const Camera& camera, const SceneEffectBlock& item,
                                          float aspect);
// The renderer's screen explosion: at the centre at full intensity.
ExplosionConstants ScreenExplosionConstants(const ExplosionEditor& editor, float aspect);

// Every item of the scene's effect list that has a bloom editor joins the
// post parameters: a screen-space item with its bloom weight, a world item
// with its distance weight ("distance" of the editor, 1 when unset), each
// times the editor's strength.
void ApplyBloomEffects(PostEffectParams& post, const View& view, const SceneLightState& scene);

}  // namespace effects
