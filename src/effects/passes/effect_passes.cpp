/*
 * Routes the renderer's effect calls to the trail, flare, billboard, explosion, water and particle
 * drawers. Most calls first look up the light state attached to the view's scene and do nothing
 * when there is none. Particles instead rely on BindParticles having bound the part before it is
 * drawn. One shared instance holds the drawers and the list of attached scenes.
 */
#include "effects/passes/effect_passes.h"

#include <cstring>

#include "effects/explosion_renderer.h"
#include "effects/light_update.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/shadow_slots.h"
#include "model/model_scene.h"
#include "render/view.h"

namespace effects {

// A scene has at most one entry: attaching it again replaces the state in place. The states are
// not owned, so a scene has to be detached before its state goes away.
bool EffectPasses::Attach(RenderScene* scene, SceneLightState* state) {
    for (int32_t i = 0; i < scenes_.count; ++i) {
        if (scenes_[i].scene != scene) continue;
        if (state != nullptr) {
            scenes_[i].state = state;
        } else {
            // Closes the gap and keeps the order: removing entry 1 of 4 moves the last two down.
            // Plain memmove will do because an entry is just two pointers.
            std::memmove(&scenes_[i], &scenes_[i + 1],
                         size_t(scenes_.count - i - 1) * sizeof(Attached));
            --scenes_.count;
        }
        return true;
    }
    // Forgetting a scene that was not attached counts as success; otherwise a negative index from
    // Add reports the failure.
    return state == nullptr || scenes_.Add({scene, state}) >= 0;
}

SceneLightState* EffectPasses::StateOf(const View& view) const {
    for (const Attached& a : scenes_)
        if (a.scene == view.scene) return a.state;
    return nullptr;
}

void EffectPasses::UpdateViewLights(dx9::Device& device, View& view) {
    (void)device;
    SceneLightState* state = StateOf(view);
    if (state == nullptr || view.scene == nullptr || view.camera == nullptr) return;
    model::SceneView sceneView;
    sceneView.bit = kMainViewBit;
    sceneView.camera = view.camera;
    sceneView.position = view.camera->pose.base.translation;
    UpdateLights(*state, sceneView, view.Options().shadowDetail, ShadowsSwitchedOn());
    // A reference to the scene's own array, so FillShadowSlots writes straight into it and the
    // pointers given to the lights below stay valid as long as the scene does.
    ShadowSlot(&records)[kShadowSlots] = view.scene->shadowSlots;
    FillShadowSlots(state->shadows, records);
    // The renderer reads a light's shadow slot as the record of its first
    // slot, not the allocation's own entry.
    for (int32_t i = 0; i < kShadowSlots; ++i) {
        SceneLight* light = state->shadows.slots[i].light;
        // A light that holds slots 2 and 3 gets the record of slot 2; slot 3 is passed over
        // because the slot before it has the same light.
        if (light != nullptr && (i == 0 || state->shadows.slots[i - 1].light != light))
            light->shadowSlot = &records[i];
    }
}

void EffectPasses::DrawTrails(dx9::Device& device, View& view, float colourScale) {
    if (SceneLightState* state = StateOf(view)) trails.Draw(device, view, *state, colourScale);
}

void EffectPasses::RenderTrailDistortion(dx9::Device& device, View& view) {
    if (SceneLightState* state = StateOf(view)) trails.Render(device, view, *state);
}

void EffectPasses::DrawLightMasks(dx9::Device& device, View& view, float factor) {
    if (SceneLightState* state = StateOf(view))
        flares.DrawLightFlares(device, view, *state, factor);
}

void EffectPasses::DrawFlares(dx9::Device& device, View& view) {
    if (SceneLightState* state = StateOf(view)) flares.DrawFlares(device, view, *state);
}

void EffectPasses::DrawBillboards(dx9::Device& device, View& view) {
    if (SceneLightState* state = StateOf(view)) billboards.DrawBillboards(device, view, *state);
}

void EffectPasses::DrawExplosions(dx9::Device& device, View& view) {
    // Explosions are drawn even without an attached state; the renderer is then handed null.
    if (ExplosionRenderer* explosions = ExplosionRenderer::Of(device))
        explosions->Draw(view, StateOf(view));
}

void EffectPasses::PrepareWaterReflections(dx9::Device& device, View& view) {
    SceneLightState* state = StateOf(view);
    if (state == nullptr || state->water.parts.count == 0) {
        // Clears the count a previous view may have left behind.
        water.visible = 0;
        return;
    }
    if (water.package == nullptr) water.LoadTextures();
    water.Prepare(device, view, state->water);
}

void EffectPasses::RenderWaterReflections(dx9::Device& device, View& view) {
    if (SceneLightState* state = StateOf(view)) water.RenderReflections(device, view, state->water);
}

void EffectPasses::ApplyWaterReflections(dx9::Device& device, View& view) {
    if (SceneLightState* state = StateOf(view)) water.Draw(device, view, state->water);
}

void EffectPasses::BindParticles(dx9::Device& device, const View& view, const Camera& camera,
                                 render::ModelPart& part, const float (&colour)[4]) {
    (void)device;
    particles.BindToPart(view, camera, part, colour);
}

void EffectPasses::DrawParticleDistortion(dx9::Device& device, render::ModelPart& part) {
    // Only the part bound last is drawn, as the draw context holds the transform and colours of
    // that one alone.
    if (particles.part == &part) particles.DrawRefraction(device);
}

void EffectPasses::DrawParticles(dx9::Device& device, render::ModelPart& part) {
    if (particles.part == &part) particles.Draw(device);
}

EffectPasses& TheEffectPasses() {
    // Constructed on the first call and kept until the program ends.
    static EffectPasses passes;
    return passes;
}

void InstallEffectPasses() {
    InstallSceneEffects(&TheEffectPasses());
}

}  // namespace effects
