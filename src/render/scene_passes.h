// The scene pass list: the models of one scene drawn into a prepared view
// in a fixed order. Planar reflections; the handlers' opaque stage and every
// opaque subset; the sky; the wireframe overlay; the water surfaces; the
// flagged subsets; the decals; then the blended subsets and particles of
// every model back to front. Refracting parts first draw screen offsets
// into the scene's distortion map, which is composited into the picture
// once per call: at the nearest refracting part, or after the loop when no
// part refracts. The effect passes (trails, light masks, flares,
// billboards, explosions) follow in DrawEffectsPass.
//
// The view's pass mode tells the part functions which subsets to draw:
// 0 opaque (parts are queued on the view's two lists), 1 flagged, 2 decals,
// 3 blended.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"
#include "render/view.h"

namespace render {

namespace dx9 {
class Device;
}
struct Camera;
struct RenderInstance;

// View pass modes.
constexpr int32_t kPassOpaque = 0;
constexpr int32_t kPassFlagged = 1;
constexpr int32_t kPassDecals = 2;
constexpr int32_t kPassBlended = 3;

// Material flags of the pass list.
constexpr uint32_t kMaterialNotDrawn = 0x4042000;  // never drawn by the passes
constexpr uint32_t kMaterialOverlaySkip = 0x42000;
constexpr uint32_t kMaterialDoubleSided = 0x200;
constexpr uint32_t kMaterialFlaggedStage = 0x1000;
constexpr uint32_t kMaterialUnlit = 0x400000;

// Decals draw pulled toward the eye by this much depth.
constexpr float kDecalDepthBias = -0.0001f;
// The sky camera's axes shrink by this share of the sky distance.
constexpr float kSkyDistanceShare = 0.85f;
// The debug view modes the passes read.
constexpr int32_t kDebugViewNoSkyA = 3;
constexpr int32_t kDebugViewUnblended = 4;
constexpr int32_t kDebugViewNoSkyB = 6;

// What a planar reflection hands the renderer for one model part: the
// mirrored camera and the reflection record of the lights-and-effects code.
struct ReflectionPass {
    Camera* camera = nullptr;
    const void* record = nullptr;
};

// 0 when the scene passes are switched off (render flags bit 0), else 1.
int32_t RenderScenePasses(dx9::Device& device, View& view);
// The sampler presets of the mesh stages, and the shadow mask (or "tex1")
// on stage 4.
void SetupSceneStages(dx9::Device& device, View& view);
// Opaque subsets of one part; in pass mode 0 the part joins the view's
// lists. owner gives the material animation slots (null: none).
void DrawOpaquePart(dx9::Device& device, View& view, PartRenderData& part,
                    const RenderInstance* owner = nullptr);
// The part's subsets from first on that belong to the pass mode (1 or 3).
void DrawPartPassSubsets(dx9::Device& device, View& view, PartRenderData& part, int32_t first,
                         const RenderInstance* owner = nullptr);
// The runs of the part's decal set.
void DrawPartDecals(dx9::Device& device, View& view, PartRenderData& part);
// Screen offsets of the part's refracting subsets into the current target
// (the distortion map).
void DrawPartRefraction(dx9::Device& device, View& view, PartRenderData& part, int32_t first,
                        const RenderInstance* owner = nullptr);
// The scene's sky models in the sky camera, and their particles.
void DrawSky(dx9::Device& device, View& view);
// The opaque subsets again (wireframe overlay).
void DrawPartOverlay(dx9::Device& device, View& view, PartRenderData& part,
                     const RenderInstance* owner = nullptr);
// A part drawn into a planar reflection.
void DrawReflectedInstance(dx9::Device& device, View& view, PartRenderData& part,
                           const ReflectionPass& reflection);
// Trails, light masks, flares, billboards and explosions.
void DrawEffectsPass(dx9::Device& device, View& view);

// Pass functions the pass list does not call.
// The lit pass over the background: each shadowing light's mask channel
// darkens the part through the shadow-background program.
void DrawPartShadowBackground(dx9::Device& device, View& view, PartRenderData& part);
// Every subset, none blended.
void DrawPartFlat(dx9::Device& device, View& view, PartRenderData& part);
// Only the subsets whose first texture slot names the atlas, in a flat
// colour (0.1, 0.1, 0, 1) x exposure.
void DrawPartAtlasIndex(dx9::Device& device, View& view, PartRenderData& part, int32_t atlas);
// The translucent refraction stage in a flat grey (0.5, 0.5, 0.5, 0).
void DrawPartRefractionFlat(dx9::Device& device, View& view, PartRenderData& part, int32_t first);

}  // namespace render
