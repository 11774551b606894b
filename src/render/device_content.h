// The game's content as the render device sees it: the meshes of the models
// loaded through the model catalog, the scene's lightmap packages and the
// UI's image packages. The device places the meshes in its shared buffers
// and makes (and drops) the textures of the rest with its default pool.
#pragma once

#include <vector>

#include "render/image_package.h"
#include "render/render_device.h"
#include "render/render_namespace.h"
#include "runtime/content/model_catalog.h"

namespace runtime {
class LightmapPackage;
}  // namespace runtime

namespace render {

class GameContent final : public DeviceContent {
public:
    void UploadPendingImages(dx9::Device& device) override;
    void ReleaseImageTextures(dx9::Device& device) override;
    void CreateLightmapTextures(dx9::Device& device) override;
    void ReleaseLightmapTextures(dx9::Device& device) override;
    // An empty list starts over: every model set's meshes and every loaded
    // element's, since the buffers they were placed in are gone.
    void GatherMeshes(RenderMeshList& list) override;

    // A lightmap package of the scene; its textures are made at once when
    // the device objects are live, else at the next restore.
    void AddLightmaps(dx9::Device& device, LightmapPackage* package);
    // Drops its textures; the package itself stays with its owner.
    void RemoveLightmaps(LightmapPackage* package);

    // The catalog the meshes come from; null: the current data context's.
    ModelCatalog* catalog = nullptr;
    // The loaded image packages; their owner adds and removes them.
    imagePackage::ImagePackageRegistry images;

private:
    std::vector<LightmapPackage*> lightmaps_;
    // What the catalog's walk has gathered since the list last started over.
    runtime::RenderMeshList gathered_;
};

// The program's content, which the entry point gives its device.
GameContent& TheGameContent();

}  // namespace render
