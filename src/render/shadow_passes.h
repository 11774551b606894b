// Shadows in two steps: every occupied shadow slot of the scene renders its
// casters into its own map from the light's camera, then the receivers are
// drawn once more into the view's shadow-mask target, each light into its
// own colour channel (the lit passes sample the mask on stage 4). A third
// pass of the same shape writes a depth-of-field factor per pixel for the
// post chain.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"

namespace render {

namespace dx9 {
class Device;
}
struct Camera;
struct PartRenderData;
struct View;

// Caster layers: 1 the depth of every caster (red and green), 2 the depth
// of the materials flagged 0x800 (blue and alpha).
constexpr int32_t kShadowLayerFirst = 1;
constexpr int32_t kShadowLayerSecond = 2;

// The first sampler stage of the cascades in the shadow-merge programs.
constexpr uint32_t kStageCascade = 6;
constexpr int32_t kMaxCascades = 3;

// The variant of ps_merge_shadow_split3: a mixed-radix index (radices 2, 2,
// 2, 2, 2, 2, 4), first field least significant.
struct ShadowMergeKey {
    int32_t image = 0;       // the light has a shadow image
    int32_t alphaTest = 0;   // the subset is alpha-tested (texture on stage 0)
    int32_t noLayer2 = 0;    // the material lacks kMaterialSecondLayer
    int32_t allParts = 0;    // the slot casts every part
    int32_t filter64 = 0;    // "filter_type" is "x64"
    int32_t maskFilter = 0;  // "mask_filter_type" 1 without the second layer
    int32_t cascades = 1;    // 1..3

    static int32_t Index(const ShadowMergeKey& key);
};
constexpr int32_t kShadowMergeVariants = 256;

// 0 when the "Shadows" setting is off, else 1.
int32_t RenderShadowPass(dx9::Device& device, View& view);
// One shadow map: clears, the casters, and the filtered copy of a light
// with "mask_filter_type".
void RenderShadowSlot(dx9::Device& device, View& view, int32_t slot);
// Every caster of the slot for one layer.
void DrawShadowCasters(dx9::Device& device, View& view, int32_t slot, int32_t layer);
// One part into the bound map; filtered is the slot's light's
// "mask_filter_type" being set.
void DrawShadowCasterPart(dx9::Device& device, PartRenderData& part, Camera& camera, int32_t layer,
                          bool filtered = false);

// The number of slots from slot that hold its definition (1..3); 0 for an
// empty slot or one outside the six.
int32_t ShadowCascadeCount(const View& view, int32_t slot);
// The shadow mask; the caller binds the view's mask targets.
void DrawShadowMaskPass(dx9::Device& device, View& view);
// One part into the mask for the group of cascades starting at slot.
void DrawShadowReceiverPart(dx9::Device& device, View& view, PartRenderData& part, int32_t slot,
                            int32_t cascades);

// The caller binds the depth-of-field target, clears it to white and
// applies the viewport.
void RenderDofDepthPass(dx9::Device& device, View& view);
void DrawDofDepthModels(dx9::Device& device, View& view);
void DrawDofDepthPart(dx9::Device& device, View& view, PartRenderData& part);

}  // namespace render
