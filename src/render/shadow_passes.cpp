#include "render/shadow_passes.h"

#include "render/render_flags.h"
#include "render/render_scene.h"
#include "render/view.h"

namespace render {

int32_t ShadowMergeKey::Index(const ShadowMergeKey& key) {
    const int32_t fields[] = {key.image,    key.alphaTest,  key.noLayer2, key.allParts,
                              key.filter64, key.maskFilter, key.cascades};
    constexpr int32_t radices[] = {2, 2, 2, 2, 2, 2, 4};
    int32_t index = 0;
    for (int32_t i = 6; i >= 0; --i) index = index * radices[i] + fields[i];
    return index;
}

int32_t RenderShadowPass(dx9::Device& device, View& view) {
    if (FrameOptions.shadows == 0) return 0;
    return 1;
}

void RenderShadowSlot(dx9::Device& device, View& view, int32_t slot) {}

void DrawShadowCasters(dx9::Device& device, View& view, int32_t slot, int32_t layer) {}

void DrawShadowCasterPart(dx9::Device& device, PartRenderData& part, Camera& camera, int32_t layer,
                          bool filtered) {}

int32_t ShadowCascadeCount(const View& view, int32_t slot) {
    return 0;
}

void DrawShadowMaskPass(dx9::Device& device, View& view) {}

void DrawShadowReceiverPart(dx9::Device& device, View& view, PartRenderData& part, int32_t slot,
                            int32_t cascades) {}

void RenderDofDepthPass(dx9::Device& device, View& view) {}

void DrawDofDepthModels(dx9::Device& device, View& view) {}

void DrawDofDepthPart(dx9::Device& device, View& view, PartRenderData& part) {}

}  // namespace render
