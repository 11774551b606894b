#include "effects/passes/effect_passes.h"

#include <cstring>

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

EffectPasses& TheEffectPasses() {
    static EffectPasses passes;
    return passes;
}

void InstallEffectPasses() {
    InstallSceneEffects(&TheEffectPasses());
}

}  // namespace effects
