// The light state a scene keeps: the lights made from its models' light
// definitions (the main array, and a second one for definitions of kinds 1
// and 4), the lights made at run time, the two effect lights, the light
// surfaces with their editors, the scene's effect registry and what the
// scene registers with the render device. The scene owns one; until the
// scene library exists, tests and the demo hold it beside a model scene.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "effects/lights/shadow_slots.h"
#include "effects/water_renderer.h"
#include "geometry/scene_light.h"
#include "runtime/base/base_array.h"
#include "runtime/base/string_array.h"

namespace model {
class ModelInstance;
class ModelScene;
}  // namespace model

namespace runtime {
class LightmapPackage;
}  // namespace runtime

namespace render {
class MeshGpuBuffers;
namespace dx9 {
class Device;
}  // namespace dx9
}  // namespace render

namespace effects {

class EffectEditorRegistry;
class LightSurfaceEditor;
class MotionTrail;
class SceneEffect;
class SceneObject;
class WarpFlash;
struct SceneEffectBlock;

constexpr char kLightWaypointPrefix[] = "[light]";
constexpr int32_t kLightWaypointPrefixLength = 7;
constexpr char kLightChannel[] = "light";

struct SceneLightState {
    static constexpr int32_t kRuntimeGrowStep = 32;

    SceneLightState() = default;
    // Clear, then the render object, the warp flash, the scene effect and
    // the lightmaps go.
    ~SceneLightState();
    SceneLightState(const SceneLightState&) = delete;
    SceneLightState& operator=(const SceneLightState&) = delete;

    // Appends a run-time light (the list grows 32 at a time); false when
    // memory runs out.
    bool AddRuntimeLight(SceneLight* light);
    // One light per light definition of the instance, attached to it and
    // to a light track when the definition has keys: kinds 1 and 4 in the
    // second array, all others in the main one.
    void AddModelLights(ModelInstance& instance);
    // The scene is cleared: lights of the two arrays detached and dropped,
    // run-time lights released and freed, the surfaces forgotten, the warp
    // flash's source dropped, the scene effect detached and the trails let
    // go of (off and no longer listed; their owners still free them).
    void Clear();
    // The scene's effect list (its owners keep the items); false when
    // memory runs out. Removing an item not listed does nothing.
    bool AddEffectBlock(SceneEffectBlock* block);
    void RemoveEffectBlock(const SceneEffectBlock* block);

    ModelScene* scene = nullptr;
    EffectEditorRegistry* registry = nullptr;  // the scene's own; null: none
    baseArray<SceneLight> lights;              // the main array
    baseArray<SceneLight> secondLights;        // kinds 1 and 4
    SceneLight** runtimeLights = nullptr;
    int32_t runtimeCount = 0;
    int32_t runtimeCapacity = 0;
    // The muzzle-flash and warp-flash target, and a spare one; never freed
    // by the run-time light cleanup.
    SceneLight* effectLights[2] = {nullptr, nullptr};
    WarpFlash* warpFlash = nullptr;  // owned, made with the light table
    SceneEffect* sceneEffect = nullptr;
    baseArray<SceneEffectBlock*> effectBlocks;
    runtime::LightmapPackage* lightmaps = nullptr;  // owned, opened once
    // The scene data's light surfaces and their editors (null: none).
    StringArray surfaceNames;
    baseArray<LightSurfaceEditor*> surfaceEditors;
    // The buffers of the scene's mesh sets, made and released with the
    // device's resources.
    baseArray<MeshGpuBuffers*> meshSets;
    SceneObject* renderObject = nullptr;
    // The frame's six shadow slots.
    ShadowSlotSet shadows;
    // The motion trails (grown by one; their owners free them) and how many
    // are not off, counted by UpdateTrails. A trail points back here until
    // it is removed or the state is cleared, so either side may go first.
    baseArray<MotionTrail*> trails;
    int32_t liveTrails = 0;
    // The water parts with their surfaces (owned) and the waves' time.
    SceneWater water;
};

// Once per scene: the scene's registration with the device (nothing when it
// has one).
void CreateRenderObject(SceneLightState& state, dx9::Device& device);

}  // namespace effects
