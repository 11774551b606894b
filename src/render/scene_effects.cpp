/*
 * Holds one pointer to the current effects, never null, so callers use the result unchecked.
 */
#include "render/scene_effects.h"

namespace render {

namespace {

SceneEffects standIn;
SceneEffects* installed = &standIn;

}  // namespace

SceneEffects& TheSceneEffects() {
    return *installed;
}

void InstallSceneEffects(SceneEffects* effects) {
    installed = effects != nullptr ? effects : &standIn;
}

}  // namespace render
