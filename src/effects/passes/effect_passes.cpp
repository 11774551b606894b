#include "effects/passes/effect_passes.h"

#include <cstring>

#include "effects/lights/scene_light_state.h"
#include "render/view.h"

namespace effects {

bool EffectPasses::Attach(RenderScene* scene, SceneLightState* state) {
    for (int32_t i = 0; i < scenes_.count; ++i) {
        if (scenes_[i].scene != scene) continue;
        if (state != nullptr) {
            scenes_[i].state = state;
        } else {
            std::memmove(&scenes_[i], &scenes_[i + 1],
                         size_t(scenes_.count - i - 1) * sizeof(Attached));
            --scenes_.count;
        }
        return true;
    }
    return state == nullptr || scenes_.Add({scene, state}) >= 0;
}

SceneLightState* EffectPasses::StateOf(const View& view) const {
    for (const Attached& a : scenes_)
        if (a.scene == view.scene) return a.state;
    return nullptr;
}

void EffectPasses::DrawTrails(dx9::Device& device, View& view, float colourScale) {
    if (SceneLightState* state = StateOf(view)) trails.Draw(device, view, *state, colourScale);
}

void EffectPasses::RenderTrailDistortion(dx9::Device& device, View& view) {
    if (SceneLightState* state = StateOf(view)) trails.Render(device, view, *state);
}

EffectPasses& TheEffectPasses() {
    static EffectPasses passes;
    return passes;
}

void InstallEffectPasses() {
    InstallSceneEffects(&TheEffectPasses());
}

}  // namespace effects
