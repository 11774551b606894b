/*
 * Draws the shadow maps of a view's lights, turns them into a per-channel shadow mask on the
 * visible parts, and draws the depth pass for depth of field. RenderShadowPass fills one map per
 * occupied slot and, for a filtered light, a blurred copy; DrawShadowMaskPass later reads those
 * maps, so it has to run after it. The part-drawing functions share one path: place the camera's
 * world on the part, walk its opaque subsets, choose how the vertices are processed, then bind a
 * program variant and draw. Render states persist on the device between draws, so code that
 * changes one for a subset or layer puts it back.
 */
#include "render/shadow_passes.h"

#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/frame_finish.h"
#include "render/mesh_drawing.h"
#include "render/mesh_instance_renderer.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_instance.h"
#include "render/render_scene.h"
#include "render/render_shaders.h"
#include "render/render_targets.h"
#include "render/sampler_presets.h"
#include "render/screen_filter.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/content/model_data.h"

namespace render {

namespace gpu = platform::gpu;
namespace rs = render_shaders;

namespace {

// Write masks hold one bit per channel: red 1, green 2, blue 4, alpha 8. Two shadow layers can
// therefore share one map without touching each other's channels.
constexpr uint32_t kWriteAll = 15;
constexpr uint32_t kWriteFirstLayer = 3;    // red and green
constexpr uint32_t kWriteSecondLayer = 12;  // blue and alpha
constexpr uint32_t kClearUnshadowed = 0xFFFFFFFFu;
// A filtered light's map starts with no coverage in alpha.
constexpr uint32_t kClearFiltered = 0xFFFFFF00u;
// The border colour is what a lookup outside a shadow map returns; the light's borderLight chooses
// between the two.
constexpr uint32_t kBorderLit = 0xFFFFFFFFu;
constexpr uint32_t kBorderShadowed = 0x00000000u;
constexpr float kFilterDeviations[2] = {3.0f, 3.0f};
constexpr uint32_t kGlobalTex0 = 0;
constexpr uint32_t kGlobalTex1 = 1;
constexpr uint32_t kGlobalShadowScatter = 11;

// Material flags the shadow passes read.
constexpr uint32_t kMaterialSecondLayer = 0x800;
constexpr uint32_t kMaterialShadowOnlyImage = 0x400;
// This is kMaterialNoReceiver (0x43000) plus the kMaterialShadowOnlyImage bit (0x400), so a
// material with just the latter casts nothing but still receives.
constexpr uint32_t kMaterialNoCaster = 0x43400;
constexpr uint32_t kMaterialNoReceiver = 0x43000;
constexpr uint32_t kMaterialDrawnCulled = 0x400000;
constexpr uint32_t kMaterialDoubleSided = 0x200;

// An instance flagged kInstanceNoCasting is left out of the casters yet still receives shadow,
// because kSkipReceiving lacks that flag.
constexpr uint32_t kSkipCasting = kInstanceNoLitPasses | kInstanceOverlay | kInstanceNoCasting;
constexpr uint32_t kSkipReceiving = kInstanceNoLitPasses | kInstanceOverlay;

// Bit 0 of the part mask decides drawing in the camera's passes; the caster pass tests the slot's
// casterMask instead.
bool IsVisible(const PartRenderData& part) {
    return (part.mask & 1) != 0;
}

// The bone that places the part's mesh, in the world; identity for a part
// without joints or with a bone it does not have.
Transform3d RootTransform(const PartRenderData& part) {
    // Identity is set first so that each way out below returns a usable transform.
    Transform3d t;
    t.SetScaledIdentity(1.0);
    if (part.mesh == nullptr || part.joints == nullptr) return t;
    const uint32_t bone = part.mesh->words[0];
    // The unsigned comparison also rejects an index stored as all ones, which then keeps the
    // identity.
    if (bone < uint32_t(part.jointCount)) t = part.joints[bone];
    return t;
}

void SetCull(gpu::Device* d, gpu::Cull cull) {
    d->SetRenderState(gpu::RenderState::CullMode, uint32_t(cull));
}

// How a subset's vertices are drawn: the vertex kind, whether the vertex
// program skins or morphs, and the morph target it blends toward.
struct VertexChoice {
    // gpuMorph and gpuSkin mean the vertex program does the work, while the kind bits describe
    // vertices prepared on the processor. The morph pointer is set together with gpuMorph, and the
    // weight stays 0 without it.
    bool gpuMorph = false;
    bool gpuSkin = false;
    int32_t kind = 0;
    const ModelMorph* morph = nullptr;
    float weight = 0.0f;

    // Gives the variant slot of the vertex program: 0 plain, 1 morphed, 2 skinned, 3 both.
    int32_t Key() const { return (gpuSkin ? 2 : 0) + (gpuMorph ? 1 : 0); }
};

// Decides morphing before skinning, because a morph the vertex program cannot take moves the whole
// subset to the processor. A morphed and skinned material with one placed morph gets key 3 if the
// mesh is not already a processor mesh; with two morph entries it gets key 0 and the morphed,
// skinned and processor kind bits.
VertexChoice ChooseVertices(const MeshInstanceRenderer& r, const MaterialRecord& material,
                            const PartRenderData& part) {
    VertexChoice c;
    // A local copy, so the fallback below applies to this subset and leaves the renderer's own
    // flags alone.
    uint32_t flags = r.flags;
    if ((material.flags & kMaterialMorphed) != 0 && (flags & kMeshMorphed) != 0) {
        const MorphList* list = part.morphList;
        // The vertex program blends toward a single target, so any other number of entries counts
        // as having none it can use.
        const MorphEntry* entry = list != nullptr && list->count == 1 ? list->Entries() : nullptr;
        const MeshPlacement* own =
            entry != nullptr && entry->morph != nullptr ? entry->morph->Placement() : nullptr;
        // A morph without a vertex buffer of its own (index -1) cannot be fed to the vertex
        // program.
        if (own != nullptr && own->bufferIndex != -1) {
            c.gpuMorph = true;
            c.morph = entry->morph;
            c.weight = entry->weight;
        } else {
            // Setting the flag here also sends the skinning below to the processor, so the program
            // never skins vertices that were morphed there.
            flags |= kMeshProcessorVertices;
            c.kind |= kVertexMorphed;
        }
    }
    if ((material.flags & kMaterialSkinned) != 0) {
        if ((flags & kMeshProcessorVertices) != 0)
            c.kind |= kVertexSkinned;
        else
            c.gpuSkin = true;
    }
    if ((flags & kMeshProcessorVertices) != 0) c.kind |= kVertexProcessor;
    return c;
}

// The vertex variant with the camera's view-projection, the world matrices
// and the morph weight.
void BindVertices(dx9::Device& device, shaderPackage::ShaderLink& program, int32_t viewProjIndex,
                  int32_t normalScaleIndex, WorldCaller caller, const Camera& camera,
                  const VertexChoice& c, const MeshSubset& subset, const PartRenderData& part) {
    gpu::Device* d = device.GetDevice();
    // Registers are taken from the chosen variant's own constants, since a constant may sit in a
    // different register in each variant.
    shaderPackage::ShaderLink* link = program.Variant(c.Key());
    BindVertexShader(*link, d);
    VertexConstant::Set(link->constants[viewProjIndex], d, &camera.viewProjection.m[0][0], 4);
    UploadWorldMatrices(camera, device, c.gpuSkin, c.kind, WorldConstant(*link, caller), subset,
                        &part);
    // The morph weight travels in the third component; it is 0 when the program does not morph,
    // and the first two scales stay at 1.
    const float normalScale[4] = {1.0f, 1.0f, c.weight, 0.0f};
    VertexConstant::Set(link->constants[normalScaleIndex], d, normalScale, 1);
}

// A morph target is drawn through its own call with the same subset and kind; without one the base
// mesh is drawn alone.
void DrawChosen(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset,
                const VertexChoice& c, const PartRenderData& part) {
    if (c.morph != nullptr)
        DrawSubsetWithFlag(device, *c.morph, subset, c.kind, &part);
    else
        DrawSubset(device, mesh, subset, c.kind, &part);
}

// The first texture of an alpha-tested subset on stage 0 under the fixed
// alpha test; without the test stage 0 is left empty, so the programs read
// full coverage there.
bool BindAlphaTest(dx9::Device& device, const MeshInstanceRenderer& r) {
    // Both branches set the alpha test state, so a subset never inherits it from the one before.
    // The result tells the receiver pass whether its program has to test alpha itself.
    gpu::Device* d = device.GetDevice();
    if (r.blend.alphaRef == BlendState::kNoAlphaTest) {
        d->SetRenderState(gpu::RenderState::AlphaTestEnable, 0);
        d->SetTexture(0, nullptr);
        return false;
    }
    BindMaterialTexture(device, 0, r.material->slots[0].Get<const runtime::TextureSlot>());
    d->SetRenderState(gpu::RenderState::AlphaRef, uint32_t(r.blend.alphaRef));
    // Greater means a pixel whose alpha equals the reference is rejected: with a reference of 127,
    // the lowest 8-bit alpha kept is 128.
    d->SetRenderState(gpu::RenderState::AlphaFunc, uint32_t(gpu::Cmp::Greater));
    d->SetRenderState(gpu::RenderState::AlphaTestEnable, 1);
    return true;
}

// A subset drawn as a caster is: opaque, with the alpha test of its
// material; layer 2 takes no alpha-tested subset.
template <typename Draw>
void ForCastingSubsets(dx9::Device& device, MeshInstanceRenderer& r, PartRenderData& part,
                       uint32_t skipFlags, bool secondLayerOnly, bool layer2, Draw draw) {
    const ModelMesh& mesh = *part.mesh;
    // Cheap material tests come first; SetSubset then prepares the renderer, and its blend state,
    // material and flags are read only after it has accepted the subset. A subset that fails a
    // test is skipped without ending the walk.
    for (uint32_t s = 0; s < mesh.subsets.count; ++s) {
        const MeshSubset& subset = mesh.subsets[s];
        const auto* material = subset.material.Get<MaterialRecord>();
        if (material == nullptr) continue;
        if (secondLayerOnly && (material->flags & kMaterialSecondLayer) == 0) continue;
        if ((material->flags & skipFlags) != 0) continue;
        if (!r.SetSubset(subset, nullptr)) continue;
        // Blended subsets are left out altogether, so what reaches the draw callback is opaque or
        // alpha-tested.
        if (r.blend.blendKind != BlendState::kNoBlend || r.blend.skip) continue;
        if (layer2 && r.blend.alphaRef != BlendState::kNoAlphaTest) continue;
        // The alpha test is set before the callback, which adds its own shader and cull state and
        // issues the draw.
        BindAlphaTest(device, r);
        draw(subset, *material, ChooseVertices(r, *material, part));
    }
}

// Moves the camera's world to the part and rebuilds its matrices, which BindVertices uploads
// afterwards, so this has to precede the part's draws. The camera keeps this world until another
// part replaces it. A mirrored transform reverses the winding of its triangles, hence the cull
// side follows the handedness.
void PartCameraCull(gpu::Device* d, Camera& camera, const PartRenderData& part) {
    camera.world = RootTransform(part);
    camera.UpdateMatrices();
    SetCull(d, camera.world.IsRightHanded() ? gpu::Cull::Cw : gpu::Cull::Ccw);
}

}  // namespace

// Packs the fields as digits, the first least significant: image counts 1, alphaTest 2, noLayer2
// 4, allParts 8, filter64 16, maskFilter 32 and cascades 64. With image and noLayer2 set and two
// cascades the index is 1 + 4 + 128 = 133. Flags must be 0 or 1 and cascades 0 to 3, or two keys
// could share an index or leave the range 0 to 255.
int32_t ShadowMergeKey::Index(const ShadowMergeKey& key) {
    const int32_t fields[] = {key.image,    key.alphaTest,  key.noLayer2, key.allParts,
                              key.filter64, key.maskFilter, key.cascades};
    constexpr int32_t radices[] = {2, 2, 2, 2, 2, 2, 4};
    int32_t index = 0;
    // Starts at the most significant field and multiplies before adding, so each field ends up
    // scaled by the radices of all fields before it.
    for (int32_t i = 6; i >= 0; --i) index = index * radices[i] + fields[i];
    return index;
}

// Returns 0 only when shadows are switched off in the options; a missing device or scene still
// gives 1 with nothing drawn.
int32_t RenderShadowPass(dx9::Device& device, View& view) {
    if (FrameOptions.shadows == 0) return 0;
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.scene == nullptr) return 1;
    // Empty slots are passed over here, so a gap between lights does not stop the maps after it
    // from being drawn.
    for (int32_t i = 0; i < kShadowSlotCount; ++i)
        if (view.scene->shadowSlots[i].definition != nullptr) RenderShadowSlot(device, view, i);
    // Shaders, vertex streams, indices and the last alpha-test texture on stage 0 are unbound, so
    // nothing drawn later picks them up by accident.
    d->SetPixelShader(nullptr);
    d->SetVertexShader(nullptr);
    d->SetStreamSource(0, nullptr, 0, 0);
    d->SetStreamSource(1, nullptr, 0, 0);
    d->SetIndices(nullptr);
    d->SetTexture(0, nullptr);
    if (DebugRender.finishFrame != 0) FinishDeviceWork(device);
    return 1;
}

void RenderShadowSlot(dx9::Device& device, View& view, int32_t slot) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.scene == nullptr || slot < 0 || slot >= kShadowSlotCount) return;
    const ShadowDefinition* definition = view.scene->shadowSlots[slot].definition;
    if (definition == nullptr) return;
    ResourcePair& map = device.targets.shadowMaps[slot];
    // The map and the shared depth surface are bound before the clear, which acts on whatever
    // target is current. Sharing one depth surface means it has to be cleared for each slot.
    d->SetRenderTarget(0, map.surface);
    d->SetDepthStencilSurface(device.targets.shadowDepth.surface);
    SetDefaultStates(d);
    // Set after the defaults so that they cannot override it.
    d->SetRenderState(gpu::RenderState::ZFunc, uint32_t(gpu::Cmp::LessEqual));
    SetSamplerDefaults(*d, 0, device.options.filterMode);
    SetSamplerClamp(*d, 1);
    SetSamplerClampMip(*d, 2);
    const bool filtered = definition->maskFilterType != 0;
    // A filtered map starts with full colour and zero alpha, so alpha can record where a caster
    // was drawn; an unfiltered one starts at full value in every channel.
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer,
             filtered ? kClearFiltered : kClearUnshadowed, 1.0f, 0);
    DrawShadowCasters(device, view, slot, kShadowLayerFirst);
    if (!filtered) return;

    ScreenFilter::SetPassStates(device);
    // The filter target is not chosen by slot: DrawShadowMaskPass reads the same one on stage 3,
    // so it holds the result of the filtered slot rendered last.
    ResourcePair& filter = ShadowFilterTarget(device.targets);
    ScreenFilter::Box2x2(device, map, filter);
    ScreenFilter::GaussPass(device, filter, ShadowFilterTemporary(device.targets), 1.0f,
                            kFilterDeviations);
    // Depth writing and the comparison are set again after the filter passes, so later drawing
    // does not depend on the states those leave behind.
    d->SetRenderState(gpu::RenderState::ZWriteEnable, 1);
    d->SetRenderState(gpu::RenderState::ZFunc, uint32_t(gpu::Cmp::LessEqual));
}

// Draws the slot's casters in up to two layers kept in one map: the first in red and green, the
// second in blue and alpha. Filtered lights and cascades after the first get one layer. The render
// target and its clear are the caller's job, as in RenderShadowSlot.
void DrawShadowCasters(dx9::Device& device, View& view, int32_t slot, int32_t layer) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.scene == nullptr || slot < 0 || slot >= kShadowSlotCount) return;
    RenderScene& scene = *view.scene;
    ShadowSlot& s = scene.shadowSlots[slot];
    if (s.definition == nullptr) return;
    const bool filtered = s.definition->maskFilterType != 0;
    // Layer 2 draws every part the light's mask selects; layer 1 also asks
    // for the slot's all-parts switch or the part entry's casting bit.
    const auto drawLayer = [&](int32_t drawn) {
        for (int32_t i = 0; i < scene.InstanceCount(); ++i) {
            RenderInstance* instance = scene.InstanceAt(i);
            if (instance == nullptr || instance->hidden || (instance->flags & kSkipCasting) != 0)
                continue;
            for (int32_t p = 0; p < instance->partCount && instance->parts != nullptr; ++p) {
                const RenderInstancePart& entry = instance->parts[p];
                PartRenderData* part = entry.part;
                // Parts that carry meshBuffers are not drawn by this pass.
                if (part == nullptr || part->meshBuffers != nullptr) continue;
                if ((part->mask & s.casterMask) == 0) continue;
                if (drawn == kShadowLayerFirst && s.allParts == 0 && (entry.flags & 1) == 0)
                    continue;
                DrawShadowCasterPart(device, *part, s.camera, drawn, filtered);
            }
        }
    };
    (void)layer;
    // A filtered light needs its coverage in alpha as well, so its single layer writes all
    // channels.
    d->SetRenderState(gpu::RenderState::ColorWriteEnable, filtered ? kWriteAll : kWriteFirstLayer);
    drawLayer(kShadowLayerFirst);
    // The full mask is restored before the early return, so it holds on both ways out.
    d->SetRenderState(gpu::RenderState::ColorWriteEnable, kWriteAll);
    if (s.cascade > 0 || filtered) return;
    // Clears depth alone: the first layer's colours stay, but its depths must not hide casters of
    // the second.
    d->Clear(0, nullptr, gpu::kClearZBuffer, 0, 1.0f, 0);
    d->SetRenderState(gpu::RenderState::ColorWriteEnable, kWriteSecondLayer);
    drawLayer(kShadowLayerSecond);
    d->SetRenderState(gpu::RenderState::ColorWriteEnable, kWriteAll);
}

// Draws one part into the bound map with the slot's camera, whose view-projection is used as it
// stands; only the world matrix is replaced. The layer picks the pixel program and which subsets
// take part.
void DrawShadowCasterPart(dx9::Device& device, PartRenderData& part, Camera& camera, int32_t layer,
                          bool filtered) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || part.mesh == nullptr) return;
    camera.world = RootTransform(part);
    camera.world.ToMatrix4f(camera.worldMatrix);
    // Both faces cast by default; the callback below relies on finding culling off for each
    // subset.
    SetCull(d, gpu::Cull::None);
    const bool layer2 = layer == kShadowLayerSecond;
    rs::FN_SHADOW& pixel = layer2 ? device.shaders.ps_occlusion1 : device.shaders.ps_occlusion;
    BindPixelShader(pixel, d);
    MeshInstanceRenderer r;
    r.camera = &camera;
    r.Init(device, part);
    // The second layer and filtered lights take only subsets whose material has
    // kMaterialSecondLayer; the first layer of an unfiltered light takes the others too.
    ForCastingSubsets(
        device, r, part, kMaterialNoCaster, layer2 || filtered, layer2,
        [&](const MeshSubset& subset, const MaterialRecord& material, const VertexChoice& c) {
            BindVertices(device, device.shaders.vs_occlusion, rs::kShadowViewProj,
                         rs::kShadowNormalScale, WorldCaller::Occlusion, camera, c, subset, part);
            const bool culled = (material.flags & kMaterialDrawnCulled) != 0;
            // Materials with this flag are culled by handedness for their own draw, then culling
            // goes off again for the next subset.
            if (culled) SetCull(d, camera.world.IsRightHanded() ? gpu::Cull::Cw : gpu::Cull::Ccw);
            DrawChosen(device, *part.mesh, subset, c, part);
            if (culled) SetCull(d, gpu::Cull::None);
        });
}

// Cascades of one light are neighbouring slots that share a definition pointer. For slots A, A, B
// the count is 2 at the first slot but 1 at the second, so callers have to start at the first slot
// of a light. An empty or invalid slot gives 0.
int32_t ShadowCascadeCount(const View& view, int32_t slot) {
    if (view.scene == nullptr || slot < 0 || slot >= kShadowSlotCount) return 0;
    const ShadowSlot* slots = view.scene->shadowSlots;
    const ShadowDefinition* definition = slots[slot].definition;
    if (definition == nullptr) return 0;
    // Only the slots right after it: a light met again further on starts a
    // group of its own, and no slot past the last is read.
    int32_t n = 1;
    while (n < kMaxCascades && slot + n < kShadowSlotCount &&
           slots[slot + n].definition == definition)
        ++n;
    return n;
}

// Goes through the lights in groups of cascades, binds each group's maps and matrices once, then
// draws all receiving parts into the light's own channels. The shadow maps must already be filled
// and the mask target bound.
void DrawShadowMaskPass(dx9::Device& device, View& view) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.scene == nullptr) return;
    RenderScene& scene = *view.scene;
    SetImageTexture(device, 2, device.globalImages[kGlobalShadowScatter]);
    d->SetSamplerState(2, gpu::SamplerState::AddressU, uint32_t(gpu::TextureAddress::Wrap));
    d->SetSamplerState(2, gpu::SamplerState::AddressV, uint32_t(gpu::TextureAddress::Wrap));
    d->SetSamplerState(2, gpu::SamplerState::MinFilter, uint32_t(gpu::TextureFilter::Linear));
    d->SetSamplerState(2, gpu::SamplerState::MagFilter, uint32_t(gpu::TextureFilter::Linear));
    d->SetSamplerState(2, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    for (uint32_t stage : {0u, 1u, 3u}) d->SetTexture(stage, nullptr);
    SetSamplerDefaults(*d, 0, device.options.filterMode);
    // With blending off, the colour write mask alone keeps one light's result from overwriting
    // another's.
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(gpu::RenderState::AlphaTestEnable, 0);
    view.passMode = 6;

    int32_t cascades = 0;
    // Steps by whole groups, so each light is merged once with all its cascades.
    for (int32_t first = 0; first < kShadowSlotCount; first += cascades) {
        cascades = ShadowCascadeCount(view, first);
        // The first empty slot ends the pass, which also keeps the loop from stepping by zero;
        // lights therefore have to fill the slots from the front without gaps.
        if (cascades == 0) break;
        const ShadowDefinition& definition = *scene.shadowSlots[first].definition;
        uint32_t writeMask = 0;
        for (int32_t i = 0; i < cascades; ++i) {
            const ShadowSlot& s = scene.shadowSlots[first + i];
            const uint32_t stage = kStageCascade + uint32_t(i);
            d->SetTexture(stage, device.targets.shadowMaps[first + i].texture);
            SetSamplerBorderPoint(*d, stage);
            // A light with a nonzero borderLight counts points outside its map as lit, any other
            // as shadowed.
            d->SetSamplerState(stage, gpu::SamplerState::BorderColor,
                               definition.borderLight != 0.0f ? kBorderLit : kBorderShadowed);
            // Works on a copy, so shifting the register leaves the link's own entry intact. It
            // comes from the program itself rather than a variant, so the register has to be one
            // the variants share.
            shaderPackage::ShaderConstant projection =
                device.shaders.vs_merge_shadow.constants[rs::kMergeLightProj];
            // Each matrix fills four registers, so cascade 2 starts 8 past the base. An unused
            // constant has register -1 and must stay negative: shifted for cascade 1 it would
            // become 3 and overwrite something else.
            if (projection.vertexRegister >= 0) projection.vertexRegister += 4 * i;
            VertexConstant::Set(projection, d, &s.lightProjection.m[0][0], 4);
            // The slot's channel selects the bit: channel 2 gives 4, which is blue. Cascades on
            // the same channel add the same bit once.
            writeMask |= 1u << (uint32_t(s.channel) & 3);
        }
        if (definition.maskFilterType != 0) {
            d->SetTexture(3, ShadowFilterTarget(device.targets).texture);
            d->SetSamplerState(3, gpu::SamplerState::AddressU,
                               uint32_t(gpu::TextureAddress::Border));
            d->SetSamplerState(3, gpu::SamplerState::AddressV,
                               uint32_t(gpu::TextureAddress::Border));
            // Outside the blurred map lookups return zero, the same alpha an uncovered texel was
            // cleared to.
            d->SetSamplerState(3, gpu::SamplerState::BorderColor, 0);
            d->SetSamplerState(3, gpu::SamplerState::MinFilter,
                               uint32_t(gpu::TextureFilter::Linear));
            d->SetSamplerState(3, gpu::SamplerState::MagFilter,
                               uint32_t(gpu::TextureFilter::Linear));
            d->SetSamplerState(3, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
        }
        // Stage 1 always gets an image, so a light without its own does not read the previous
        // light's.
        if (definition.shadowImage == nullptr)
            SetImageTexture(device, 1, device.globalImages[kGlobalTex0]);
        else
            d->SetTexture(1, definition.shadowImage);
        d->SetRenderState(gpu::RenderState::ColorWriteEnable, writeMask);
        for (int32_t i = 0; i < scene.InstanceCount(); ++i) {
            RenderInstance* instance = scene.InstanceAt(i);
            if (instance == nullptr || instance->hidden || (instance->flags & kSkipReceiving) != 0)
                continue;
            for (int32_t p = 0; p < instance->partCount && instance->parts != nullptr; ++p) {
                PartRenderData* part = instance->parts[p].part;
                if (part != nullptr) DrawShadowReceiverPart(device, view, *part, first, cascades);
            }
        }
    }

    // Later passes expect to write all channels, and the light loop leaves the last light's mask
    // set.
    d->SetRenderState(gpu::RenderState::ColorWriteEnable, kWriteAll);
    d->SetPixelShader(nullptr);
    d->SetVertexShader(nullptr);
    for (uint32_t stage = 0; stage < 4; ++stage) d->SetTexture(stage, nullptr);
    if (view.listsBuilt == 0) view.BuildDrawLists();
    if (view.profiling != 0 && DebugRender.finishFrame != 0) FinishDeviceWork(device);
}

// Draws one visible part into the mask for one light. The pixel variant is chosen per subset from
// the light's settings and the material, while the cascade maps are chosen per part.
void DrawShadowReceiverPart(dx9::Device& device, View& view, PartRenderData& part, int32_t slot,
                            int32_t cascades) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.scene == nullptr || view.camera == nullptr || part.mesh == nullptr ||
        part.meshBuffers != nullptr || !IsVisible(part))
        return;
    if (slot < 0 || slot >= kShadowSlotCount || cascades < 1) return;
    // The count is cut to the cascade limit and to the slots left from this one, so the reads
    // below stay inside the slot array: at the last slot it becomes 1.
    if (cascades > kMaxCascades) cascades = kMaxCascades;
    if (cascades > kShadowSlotCount - slot) cascades = kShadowSlotCount - slot;
    const ShadowSlot* slots = view.scene->shadowSlots + slot;
    const ShadowDefinition* definition = slots[0].definition;
    if (definition == nullptr) return;
    Camera& camera = *view.camera;
    PartCameraCull(d, camera, part);
    const gpu::Cull handed = camera.world.IsRightHanded() ? gpu::Cull::Cw : gpu::Cull::Ccw;
    for (int32_t i = 0; i < cascades; ++i) {
        const uint32_t stage = kStageCascade + uint32_t(i);
        // The caster mask also decides receiving: a part it leaves out gets a fixed image in place
        // of that cascade's map. The map is bound again for each part because the part before may
        // have replaced it.
        if ((part.mask & slots[i].casterMask) != 0)
            d->SetTexture(stage, device.targets.shadowMaps[slot + i].texture);
        else
            SetImageTexture(device, stage, device.globalImages[kGlobalTex1]);
    }
    MeshInstanceRenderer r;
    r.view = &view;
    r.camera = &camera;
    r.Init(device, part);
    const ModelMesh& mesh = *part.mesh;
    for (uint32_t s = 0; s < mesh.subsets.count; ++s) {
        const MeshSubset& subset = mesh.subsets[s];
        const auto* material = subset.material.Get<MaterialRecord>();
        if (material == nullptr || (material->flags & kMaterialNoReceiver) != 0) continue;
        if (!r.SetSubset(subset, nullptr)) continue;
        if (r.blend.blendKind != BlendState::kNoBlend || r.blend.skip) continue;
        const bool alphaTest = BindAlphaTest(device, r);
        // BindAlphaTest is still needed for the texture it puts on stage 0 and for its result;
        // only the fixed test is turned off.
        d->SetRenderState(gpu::RenderState::AlphaTestEnable, 0);  // the program tests
        ShadowMergeKey key;
        key.image = definition->shadowImage != nullptr;
        key.alphaTest = alphaTest;
        key.cascades = cascades;
        // A material with this flag keeps only the image, alpha test and cascade fields, so the
        // layer and filter choices below do not apply to it.
        if ((material->flags & kMaterialShadowOnlyImage) == 0) {
            const bool secondLayer = (material->flags & kMaterialSecondLayer) != 0;
            key.noLayer2 = !secondLayer;
            key.allParts = slots[0].allParts != 0;
            // The filter choices exclude each other and the layer fields, and the mask filter is
            // tested last so it wins. For one cascade, no image and an opaque material without a
            // second layer, the index is 68 when allParts is 0, 80 with filter64 and 96 with the
            // mask filter.
            if (definition->filter64 != 0) {
                key.filter64 = 1;
                key.noLayer2 = key.allParts = 0;
            }
            if (definition->maskFilterType == 1 && !secondLayer) {
                key.maskFilter = 1;
                key.filter64 = key.noLayer2 = key.allParts = 0;
            }
        }
        shaderPackage::ShaderLink* pixel =
            device.shaders.ps_merge_shadow_split3.Variant(ShadowMergeKey::Index(key));
        BindPixelShader(*pixel, d);
        // The fixed test passes alpha above the reference, so the lowest passing 8-bit value is
        // one higher: a reference of 127 becomes 128 / 255, about 0.502. Without an alpha test it
        // is 0.
        const float reference = alphaTest ? float(r.blend.alphaRef + 1) / 255.0f : 0.0f;
        const float alphaRef[4] = {1.0f - definition->borderLight, 0.0f, 0.0f, reference};
        PixelConstant::Set(pixel->constants[0], d, alphaRef, 1);
        const VertexChoice c = ChooseVertices(r, *material, part);
        BindVertices(device, device.shaders.vs_merge_shadow, rs::kMergeViewProj,
                     rs::kMergeNormalScale, WorldCaller::ShadowMask, camera, c, subset, part);
        const bool doubleSided = (material->flags & kMaterialDoubleSided) != 0;
        // Culling is lifted for this draw only and then returned to the side chosen for the part,
        // which later subsets rely on.
        if (doubleSided) SetCull(d, gpu::Cull::None);
        DrawChosen(device, mesh, subset, c, part);
        if (doubleSided) SetCull(d, handed);
    }
}

// Sets states and samplers for the first three stages and draws the models. It neither binds nor
// clears a target, so the caller has to do that first.
void RenderDofDepthPass(dx9::Device& device, View& view) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return;
    d->SetRenderState(gpu::RenderState::ZFunc, uint32_t(gpu::Cmp::LessEqual));
    SetDefaultStates(d);
    SetSamplerDefaults(*d, 0, device.options.filterMode);
    SetSamplerClamp(*d, 1);
    SetSamplerClampMip(*d, 2);
    DrawDofDepthModels(device, view);
}

// Takes the caster pass's instance filter but the camera's visibility bit, so an instance flagged
// as not casting is missing from this depth too.
void DrawDofDepthModels(dx9::Device& device, View& view) {
    if (view.scene == nullptr) return;
    RenderScene& scene = *view.scene;
    for (int32_t i = 0; i < scene.InstanceCount(); ++i) {
        RenderInstance* instance = scene.InstanceAt(i);
        if (instance == nullptr || instance->hidden || (instance->flags & kSkipCasting) != 0)
            continue;
        for (int32_t p = 0; p < instance->partCount && instance->parts != nullptr; ++p) {
            PartRenderData* part = instance->parts[p].part;
            if (part != nullptr && part->meshBuffers == nullptr && IsVisible(*part))
                DrawDofDepthPart(device, view, *part);
        }
    }
}

void DrawDofDepthPart(dx9::Device& device, View& view, PartRenderData& part) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.camera == nullptr || part.mesh == nullptr) return;
    Camera& camera = *view.camera;
    PartCameraCull(d, camera, part);
    const gpu::Cull handed = camera.world.IsRightHanded() ? gpu::Cull::Cw : gpu::Cull::Ccw;
    rs::FN_SHADOW& pixel = device.shaders.ps_dof_depth;
    BindPixelShader(pixel, d);
    // A view without parameters of its own uses those of the main view.
    const ViewParams* params = view.params != nullptr ? view.params : &MainViewParams;
    // The program gets the focal distance and the reciprocal of the sharp range: a dofSharp of 4
    // is sent as 0.25, so it has to be nonzero.
    const float range[4] = {params->dofFocal, 1.0f / params->dofSharp, 0.0f, 0.0f};
    PixelConstant::Set(pixel.constants[rs::kDofRange], d, range, 1);
    MeshInstanceRenderer r;
    r.view = &view;
    r.camera = &camera;
    r.Init(device, part);
    // Skips by kMaterialNoReceiver, so materials barred from casting only by the 0x400 bit still
    // write depth here. Neither layer restriction applies, and alpha-tested subsets keep the fixed
    // test.
    ForCastingSubsets(
        device, r, part, kMaterialNoReceiver, false, false,
        [&](const MeshSubset& subset, const MaterialRecord& material, const VertexChoice& c) {
            BindVertices(device, device.shaders.vs_occlusion, rs::kShadowViewProj,
                         rs::kShadowNormalScale, WorldCaller::Occlusion, camera, c, subset, part);
            // Read inside the callback, after SetSubset has run for this subset, and taken from
            // the renderer's flags rather than the material's.
            const bool doubleSided = (r.flags & kMeshBackFace) != 0;
            if (doubleSided) SetCull(d, gpu::Cull::None);
            DrawChosen(device, *part.mesh, subset, c, part);
            if (doubleSided) SetCull(d, handed);
            (void)material;
        });
}

}  // namespace render
