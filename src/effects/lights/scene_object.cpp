/*
 * Makes, drops and refreshes the device-bound resources of a scene. Create and
 * ReleaseDeviceResources mirror each other over the mesh sets and trail textures; OnDeviceRestored
 * then covers the instances' textures.
 */
#include "effects/lights/scene_object.h"

#include "effects/lights/scene_light_state.h"
#include "effects/passes/effect_passes.h"
#include "model/instance/model_instance.h"
#include "model/model_scene.h"
#include "render/mesh_resource.h"

namespace effects {

void SceneObject::Create() {
    for (MeshGpuBuffers* set : scene_->meshSets) set->Create();
    TheEffectPasses().trails.LoadTextures();
}

void SceneObject::ReleaseDeviceResources() {
    for (MeshGpuBuffers* set : scene_->meshSets) set->Release();
    TheEffectPasses().trails.ReleaseTextures();
    // The device releases the queries themselves.
    for (SceneLight& light : scene_->lights) light.occlusionQuery = nullptr;
}

// Instances sit in two lists, models and placed, and both may hold null entries. Without a model
// scene nothing is done.
void SceneObject::OnDeviceRestored() {
    ModelScene* scene = scene_->scene;
    if (scene == nullptr) return;
    for (int32_t i = 0; i < scene->models.count; ++i)
        if (ModelInstance* model = scene->models.items[i]) model->ReapplyTextures();
    for (ModelInstance* model : scene->placed)
        if (model != nullptr) model->ReapplyTextures();
}

}  // namespace effects
