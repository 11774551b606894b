/*
 * Owns a scene's lights and the objects made for them. Model lights live by value in two arrays,
 * while run-time lights are separate allocations held in a growing pointer list. Clear empties the
 * state but keeps the warp flash, scene effect, render object and lightmaps, which the destructor
 * deletes afterwards.
 */
#include "effects/lights/scene_light_state.h"

#include <new>

#include "effects/lights/scene_lights.h"
#include "effects/lights/scene_object.h"
#include "effects/scene_effect.h"
#include "effects/trails/motion_trail.h"
#include "effects/warp_flash.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "render/render_device.h"
#include "runtime/content/lightmap_package.h"
#include "runtime/content/model_data.h"

namespace effects {

SceneLightState::~SceneLightState() {
    // Has to come first, because Clear still calls into the warp flash and the scene effect that
    // are deleted below.
    Clear();
    delete renderObject;
    renderObject = nullptr;
    delete warpFlash;
    warpFlash = nullptr;
    delete sceneEffect;
    sceneEffect = nullptr;
    delete lightmaps;
    lightmaps = nullptr;
}

bool SceneLightState::AddEffectBlock(SceneEffectBlock* block) {
    return effectBlocks.Add(block) >= 0;
}

void SceneLightState::RemoveEffectBlock(const SceneEffectBlock* block) {
    for (int32_t i = 0; i < effectBlocks.count; ++i) {
        if (effectBlocks[i] != block) continue;
        // Closes the gap by shifting, which keeps the order: removing b from a, b, c leaves a, c.
        // A block that is not listed changes nothing.
        for (int32_t k = i + 1; k < effectBlocks.count; ++k) effectBlocks[k - 1] = effectBlocks[k];
        --effectBlocks.count;
        return;
    }
}

// On success the list owns the light and Clear deletes it, so it must come from new. On false
// nothing was stored and the light is still the caller's.
bool SceneLightState::AddRuntimeLight(SceneLight* light) {
    if (runtimeCount == runtimeCapacity) {
        // Tested by subtraction, since adding the step first could overflow the 32-bit count.
        if (runtimeCapacity > INT32_MAX - kRuntimeGrowStep) return false;
        const int32_t capacity = runtimeCapacity + kRuntimeGrowStep;
        if (ResizeBlock(&runtimeLights, sizeof(SceneLight*) * size_t(capacity)) == nullptr)
            return false;
        runtimeCapacity = capacity;
    }
    runtimeLights[runtimeCount++] = light;
    return true;
}

void SceneLightState::AddModelLights(ModelInstance& instance) {
    const SkeletonView skeleton(instance.Skeleton());
    for (int32_t n = 0; n < skeleton.LightCount(); ++n) {
        const LightDefinition* def = skeleton.Light(n);
        // Definitions of kind 1 and 4 go to the second array and the rest to the main one, the
        // array that static part lighting walks.
        const bool second = def->kind == 1 || def->kind == 4;
        baseArray<SceneLight>& array = second ? secondLights : lights;
        const int at = array.Grow(1);
        // When an array cannot grow, the instance's remaining lights are left out and those
        // already added stay.
        if (at < 0) return;
        SceneLight* light = new (&array[at]) SceneLight();
        // A light that fails to attach keeps its slot in the array but is not bound to the
        // instance.
        if (AttachToModel(*light, instance, n)) BindSceneLight(instance, *light, n);
    }
}

void SceneLightState::Clear() {
    for (baseArray<SceneLight>* array : {&lights, &secondLights}) {
        for (SceneLight& light : *array) Release(light);
        array->clear();
    }
    for (int32_t i = 0; i < runtimeCount; ++i) {
        // Run-time lights are released and then deleted, unlike the array lights above, whose
        // storage belongs to their array.
        Release(*runtimeLights[i]);
        delete runtimeLights[i];
    }
    MemFree(runtimeLights);
    runtimeLights = nullptr;
    runtimeCount = 0;
    runtimeCapacity = 0;
    // The effect lights are run-time lights, so the loop above has already deleted them; these
    // pointers must not outlive it.
    effectLights[0] = nullptr;
    effectLights[1] = nullptr;
    if (warpFlash != nullptr) warpFlash->ReleaseSource();
    if (sceneEffect != nullptr) sceneEffect->Release();
    surfaceNames.Clear();
    surfaceEditors.clear();
    // The blades that own the trails may outlive the scene: they must find
    // no way back into it.
    for (MotionTrail* trail : trails) {
        trail->scene = nullptr;
        trail->state = kTrailOff;
    }
    trails.clear();
    liveTrails = 0;
}

void CreateRenderObject(SceneLightState& state, dx9::Device& device) {
    // A state has at most one render object, so a repeated call neither makes nor registers a
    // second.
    if (state.renderObject != nullptr) return;
    state.renderObject = new (std::nothrow) SceneObject(&state);
    if (state.renderObject != nullptr) device.AddObject(state.renderObject);
}

}  // namespace effects
