// Explosions as the screen sees them: the distortion each explosion item of
// the scene's effect list (or the renderer's screen explosion) hands its
// program, centred on its screen point and weakened with distance, and the
// weights with which the items' bloom editors join a view's post
// parameters.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/vector3.h"
#include "render/alloc_object.h"
#include "render/render_device.h"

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

// Texture stages of the explosion programs: the copy of the view, the
// screen noise and the mask.
constexpr uint32_t kExplosionFrameStage = 0;
constexpr uint32_t kExplosionNoiseStage = 1;
constexpr uint32_t kExplosionMaskStage = 2;
constexpr uint32_t kExplosionStages = 3;

// Draws the explosions of a view: the view's rectangle of the current
// colour target is copied (half the back buffer's size, filtered) and drawn
// back over the whole view once per explosion through an explosion
// program. The device's own object: its copy texture lives with the
// device's resources.
class ExplosionRenderer : public AllocObject {
public:
    // The device's explosion renderer, made and listed with its objects on
    // first use; null when memory runs out.
    static ExplosionRenderer* Of(dx9::Device& device);

    explicit ExplosionRenderer(dx9::Device& device) : device_(device) {}

    // Every item of the scene's effect list (scene may be null) that has an
    // explosion editor, in list order, then the screen explosion; nothing,
    // not even the copy, without any.
    void Draw(View& view, const SceneLightState* scene);

    void ReleaseDeviceResources() override { copy.Release(); }
    void RestoreDeviceResources() override;

    ResourcePair copy;  // the copy texture and its top surface
    // Drawn at the view's centre at full intensity until cleared (null).
    const ExplosionEditor* screenExplosion = nullptr;

private:
    void DrawQuad(float width, float height);

    dx9::Device& device_;
};

// Every item of the scene's effect list that has a bloom editor joins the
// post parameters: a screen-space item with its bloom weight, a world item
// with its distance weight ("distance" of the editor, 1 when unset), each
// times the editor's strength.
void ApplyBloomEffects(PostEffectParams& post, const View& view, const SceneLightState& scene);

}  // namespace effects
