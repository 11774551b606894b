/*
 * Keeps the content that needs device resources and passes the device's create, release and gather
 * calls on to it. Lightmap packages are held as plain pointers, so each must be removed here
 * before its owner destroys it. Mesh gathering is incremental: gathered_ remembers what was
 * already handed over.
 */
#include "render/device_content.h"

#include <algorithm>

#include "render/lightmap_textures.h"
#include "runtime/content/data_context.h"
#include "runtime/content/lightmap_package.h"

namespace render {

void GameContent::UploadPendingImages(dx9::Device& device) {
    images.UploadPending(device);
}

void GameContent::ReleaseImageTextures(dx9::Device&) {
    images.ReleaseTextures();
}

void GameContent::CreateLightmapTextures(dx9::Device& device) {
    for (LightmapPackage* package : lightmaps_) render::CreateLightmapTextures(device, *package);
}

void GameContent::ReleaseLightmapTextures(dx9::Device&) {
    for (LightmapPackage* package : lightmaps_) render::ReleaseLightmapTextures(*package);
}

void GameContent::AddLightmaps(dx9::Device& device, LightmapPackage* package) {
    // A second entry would have the package's textures made twice at each restore.
    if (package == nullptr ||
        std::find(lightmaps_.begin(), lightmaps_.end(), package) != lightmaps_.end())
        return;
    lightmaps_.push_back(package);
    if (device.objectsLive) render::CreateLightmapTextures(device, *package);
}

void GameContent::RemoveLightmaps(LightmapPackage* package) {
    const auto it = std::find(lightmaps_.begin(), lightmaps_.end(), package);
    if (it == lightmaps_.end()) return;
    // Release comes first, since once erased the package gets no further release call from here.
    render::ReleaseLightmapTextures(*package);
    lightmaps_.erase(it);
}

void GameContent::GatherMeshes(RenderMeshList& list) {
    ModelCatalog* models = catalog != nullptr ? catalog : g_dataContext.models;
    ModelCatalogLists* lists = models != nullptr ? models->Lists() : nullptr;
    if (lists == nullptr) return;
    // An empty list with meshes already gathered means the device started over; on the first call
    // both are empty and nothing needs resetting.
    if (list.meshes.empty() && gathered_.meshes.count != 0) {
        // The elements' gathered marks would keep their meshes out of the
        // new buffers, leaving placements that name buffers that are gone.
        gathered_ = runtime::RenderMeshList();
        for (LoadedElement* element : lists->elements)
            if (element != nullptr) element->flags &= ~kElementGathered;
    }
    const int32_t before = gathered_.meshes.count;
    gathered_.Gather(models);
    // Only the new tail is handed over: growing from 10 to 13 appends entries 10 to 12.
    for (int32_t i = before; i < gathered_.meshes.count; ++i)
        list.meshes.push_back(gathered_.meshes[i]);
}

GameContent& TheGameContent() {
    static GameContent content;
    return content;
}

}  // namespace render
