// This library's side of the renderer's effect passes: the implementation of
// render::SceneEffects, installed at start-up. A view's scene finds the
// light state (trails, flares, billboards, explosions and the water
// surfaces) it was attached with; the particles of particle parts need no
// state of the scene's.
//
// The renderer and this library name some passes differently:
//   DrawLightMasks                     = DrawLightFlares
//   WaterReflection::Prepare, Render,  = WaterRenderer::Prepare,
//     Apply (PrepareWaterReflections,      RenderReflections, Draw
//     RenderWaterReflections,
//     ApplyWaterReflections)
//   ParticleEmitterState::BindToPart,  = ModelParticles::BindToPart,
//     ModelParticles::DrawParts           DrawRefraction, Draw
//     (BindParticles,
//     DrawParticleDistortion,
//     DrawParticles)
//   DrawTrails, RenderTrailDistortion  = TrailRenderer::Draw, Render
//   DrawBloomEffects (RenderScene)     = ApplyBloomEffects
#pragma once

#include "effects/billboard_pass.h"
#include "effects/effects_namespace.h"
#include "effects/flare_pass.h"
#include "effects/model_particles.h"
#include "effects/trails/trail_renderer.h"
#include "effects/water_renderer.h"
#include "render/scene_effects.h"
#include "runtime/base/base_array.h"

namespace render {
class RenderScene;
}

namespace effects {

struct SceneLightState;

// The bit of the main view in the lights' visible masks.
constexpr uint32_t kMainViewBit = 1;

class EffectPasses : public SceneEffects {
public:
    // The views of the render scene draw the effects of this light state;
    // null forgets the scene. False when memory runs out.
    bool Attach(RenderScene* scene, SceneLightState* state);
    // The state attached to the view's scene, or null.
    SceneLightState* StateOf(const View& view) const;

    // UpdateLights for the view's scene (its main view bit), then the
    // slots handed to the scene's shadow records, which each shadowed
    // light names as its shadow slot from then on.
    void UpdateViewLights(dx9::Device& device, View& view) override;
    void DrawTrails(dx9::Device& device, View& view, float colourScale) override;
    void RenderTrailDistortion(dx9::Device& device, View& view) override;
    void DrawLightMasks(dx9::Device& device, View& view, float factor) override;
    void DrawFlares(dx9::Device& device, View& view) override;
    void DrawBillboards(dx9::Device& device, View& view) override;
    // The device's explosion renderer over the view's scene (when attached)
    // and its screen explosion.
    void DrawExplosions(dx9::Device& device, View& view) override;
    // The scene's water: surfaces numbered and updated, and their
    // reflections drawn, before the opaque passes (the normal map loaded on
    // first use); the surfaces drawn after them.
    void PrepareWaterReflections(dx9::Device& device, View& view) override;
    void RenderWaterReflections(dx9::Device& device, View& view) override;
    void ApplyWaterReflections(dx9::Device& device, View& view) override;
    // The particle parts: the draw context bound to one part at a time.
    void BindParticles(dx9::Device& device, const View& view, const Camera& camera,
                       render::ModelPart& part, const float (&colour)[4]) override;
    void DrawParticleDistortion(dx9::Device& device, render::ModelPart& part) override;
    void DrawParticles(dx9::Device& device, render::ModelPart& part) override;

    TrailRenderer trails;
    FlarePass flares;
    BillboardPass billboards;
    ModelParticles particles;
    WaterRenderer water;

private:
    struct Attached {
        RenderScene* scene;
        SceneLightState* state;
    };
    baseArray<Attached> scenes_;
};

// The program's one instance; InstallEffectPasses hands it to the renderer.
EffectPasses& TheEffectPasses();
void InstallEffectPasses();

}  // namespace effects
