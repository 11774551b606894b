/*
 * Gives the per-scene render targets their surfaces on restore and takes them back on release,
 * driven through the device's object list that creation joins.
 */
#include "render/scene_resources.h"

#include "render/render_device.h"

namespace render {

void SceneResources::ReleaseDeviceResources() {
    targetSet.Release();
    targetSet.drawn = 0;
    postTargets.Release();
    halfSizeTarget.Release();
}

void SceneResources::RestoreDeviceResources() {
    targetSet.Create(device_);
    postTargets.Create(device_);
    halfSizeTarget.Create(device_);
}

SceneResources* CreateSceneResources(dx9::Device& device) {
    auto* resources = new SceneResources(device);
    device.AddObject(resources);
    return resources;
}

void ReleaseSceneResources(SceneResources* resources) {
    if (resources == nullptr) return;
    // The scene's models go with it.
    resources->Owner().ForgetMeshes();
    // Comes last, because the owner is reached through the object being destroyed.
    resources->Destroy();
}

}  // namespace render
