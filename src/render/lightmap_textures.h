// The scene's lightmap textures: three default-pool textures per lightmap
// (intensity L16, mask A8L8, colour A8R8G8B8), made again at every restore
// and filled from the 8-byte texels of the lightmap package's file.
#pragma once

#include <vector>

#include "platform/gpu/gpu.h"
#include "render/render_namespace.h"
#include "runtime/content/lightmap_package.h"

namespace render {

namespace dx9 {
class Device;
}

constexpr uint32_t kLightmapTexelBytes = 8;

class LightmapTextures : public LightmapRendererData {
public:
    struct Slots {
        platform::gpu::Texture* color = nullptr;
        platform::gpu::Texture* intensity = nullptr;
        platform::gpu::Texture* mask = nullptr;
        platform::gpu::Texture* fourth = nullptr;
    };
    ~LightmapTextures() override;
    void Release(Slots& slots);

    std::vector<Slots> entries;
};

// The package's texture record, made when missing.
LightmapTextures* LightmapTexturesOf(LightmapPackage& package);
void CreateLightmapTextures(dx9::Device& device, LightmapPackage& package);
void ReleaseLightmapTextures(LightmapPackage& package);

}  // namespace render
