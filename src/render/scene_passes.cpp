/*
 * Draws a view's scene as an ordered run of passes. RenderScenePasses drives it: the opaque pass
 * draws what it can, records in each part the first subset it put off and appends the part to the
 * view's flagged or blended list, from which the later passes work. Mesh parts other than the
 * sky's start with BeginPart, which sets the camera's world transform, the cull mode and a
 * renderer. The pass mode in the view tells DrawPartPassSubsets which class of subset to draw.
 * Device states carry over from one pass to the next, so the order of the calls matters.
 */
#include "render/scene_passes.h"

#include <algorithm>
#include <cstring>

#include "render/camera.h"
#include "render/draw_statistics.h"
#include "render/frame_finish.h"
#include "render/mesh_drawing.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_handler.h"
#include "render/render_instance.h"
#include "render/render_scene.h"
#include "render/render_shaders.h"
#include "render/render_targets.h"
#include "render/sampler_presets.h"
#include "render/scene_effects.h"
#include "render/texture_handle.h"
#include "runtime/content/model_catalog.h"

namespace render {

namespace {

namespace gpu = platform::gpu;
namespace rs = render_shaders;
using gpu::RenderState;

constexpr uint32_t kGlobalTex0 = 0;
constexpr uint32_t kGlobalTex1 = 1;
constexpr uint32_t kTextureStages = 12;
constexpr uint32_t kStageDecal = 0;
// Stages the mesh passes preset.
constexpr uint32_t kStageClampA = 10, kStageClampB = 11, kStageClampC = 12;
// Parts that only the instance's overlay (or nothing) draws.
constexpr uint32_t kInstanceNotOpaque = kInstanceOverlay | kInstanceNoLitPasses;

// A render state is a 32-bit word, so a float state such as the depth bias travels as its bit
// pattern: 1.0f becomes 0x3F800000. Copying the bytes avoids an aliasing cast.
uint32_t FloatBits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

void SetGlobal(dx9::Device& device, uint32_t stage, uint32_t image) {
    SetImageTexture(device, stage, device.globalImages[image]);
}

// Folds two failures into one null, no handle and a handle without a texture, so callers test a
// single pointer before they bind or stamp it.
TextureHandle* HandleOf(uint32_t word) {
    TextureHandle* handle = RunTimeRef<TextureHandle>{word}.Get();
    return handle != nullptr && handle->texture != nullptr ? handle : nullptr;
}

const runtime::TextureSlot* FirstSlot(const MaterialRecord& m) {
    return m.slots[0].Get<const runtime::TextureSlot>();
}

// Bit 0 alone decides: a mask of 3 is visible, a mask of 2 is not.
bool Visible(const PartRenderData& part) {
    return (part.mask & 1) != 0;
}

bool Translucent(const PartRenderData& part) {
    return part.drawParams != nullptr && (part.drawParams->flags & kDrawTranslucent) != 0;
}

// Refracting parts draw into the distortion map first.
bool Refracting(const PartRenderData& part) {
    // DrawPartRefraction treats the two cases differently: a translucent part refracts by its
    // opacity, a special material by its normal map.
    return (part.flags & kPartSpecialMaterials) != 0 || Translucent(part);
}

int32_t DebugMode() {
    return DebugRender.debugViewMode;
}

// The camera's object transform on the part's root bone, the cull mode by
// its handedness (a reflection camera mirrors, so the sense turns over) and
// the renderer prepared for the part; a mirroring transform marks the draws.
void BeginPart(dx9::Device& device, View& view, Camera& camera, PartRenderData& part,
               MeshInstanceRenderer& r, bool reflected = false) {
    gpu::Device* d = device.GetDevice();
    if (part.bones != nullptr) {
        // The root bone alone places the part here; without bones it is drawn at the origin in its
        // own size.
        camera.world.FromFloat(part.bones[0]);
    } else {
        camera.world.SetScaledIdentity(1.0);
    }
    // A right-handed part culls Cw in a normal view and Ccw in a reflected one; a left-handed part
    // does the opposite. Two mirrorings cancel, which is why the two flags are compared for
    // inequality.
    const bool rightHanded = camera.world.IsRightHanded();
    d->SetRenderState(RenderState::CullMode,
                      uint32_t(rightHanded != reflected ? gpu::Cull::Cw : gpu::Cull::Ccw));
    // Has to follow the change of world: the shaders are given worldMatrix and viewProjection, not
    // world itself.
    camera.UpdateMatrices();
    r.view = &view;
    r.camera = &camera;
    r.Prepare(device, part);
    // The mirror flag goes into baseFlags before the copy below, so that both words agree when the
    // first subset is set.
    if (!rightHanded) r.baseFlags |= kMeshMirrored;
    r.flags = r.baseFlags;
}

// The subset set on the renderer drawn once, or twice for a double-sided
// material: the back faces first with the cull mode turned over.
void DrawSided(dx9::Device& device, MeshInstanceRenderer& r) {
    gpu::Device* d = device.GetDevice();
    if ((r.material->flags & kMaterialDoubleSided) != 0) {
        // The mode is read back because BeginPart chose it for this part, and it is needed again
        // for the front faces. Cw turns into Ccw, and any other value into Cw.
        uint32_t cull = 0;
        d->GetRenderState(RenderState::CullMode, &cull);
        const uint32_t flipped =
            uint32_t(cull == uint32_t(gpu::Cull::Cw) ? gpu::Cull::Ccw : gpu::Cull::Cw);
        d->SetRenderState(RenderState::CullMode, flipped);
        // The flag goes into both words and comes out of both, so neither the front-face draw
        // below nor the next subset is taken for a back face.
        r.baseFlags |= kMeshBackFace;
        r.flags |= kMeshBackFace;
        r.DrawSubsets(device);
        r.baseFlags &= ~kMeshBackFace;
        r.flags &= ~kMeshBackFace;
        d->SetRenderState(RenderState::CullMode, cull);
    }
    r.DrawSubsets(device);
}

// The plain effect programs: the part's world and the camera's
// view-projection; ps0c in a flat colour, or the plain pixel program.
void BindFlatPrograms(dx9::Device& device, const Camera& camera, const float (*colour)[4]) {
    gpu::Device* d = device.GetDevice();
    ShaderSet& set = device.shaders;
    d->SetVertexShader(set.fx0.vertexShader);
    // The last argument counts registers of four floats: 4 for a matrix, 1 for a colour or an
    // offset.
    VertexConstant::Set(set.fx0.constants[rs::kFnWorld], d, &camera.worldMatrix.m[0][0], 4);
    VertexConstant::Set(set.fx0.constants[rs::kFnViewProj], d, &camera.viewProjection.m[0][0], 4);
    if (colour != nullptr) {
        d->SetPixelShader(set.ps0c.pixelShader);
        // In this program the constant at kFnTex0 takes the flat colour, not a texture.
        PixelConstant::Set(set.ps0c.constants[rs::kFnTex0], d, *colour, 1);
    } else {
        d->SetPixelShader(set.fx0.pixelShader);
    }
}

// An unlit material: the flat programs in half the clear colour on "tex1".
void DrawUnlit(dx9::Device& device, View& view, Camera& camera, PartRenderData& part,
               const MeshSubset& subset, bool flatPixels) {
    // Blending stays off, and the programs and stage 0 stay changed, after this call; a caller
    // that needs them otherwise has to set them again.
    device.GetDevice()->SetRenderState(RenderState::AlphaBlendEnable, 0);
    if (flatPixels) {
        float colour[4];
        // All four channels are halved, alpha included: 0.8 is drawn as 0.4.
        for (int k = 0; k < 4; ++k) colour[k] = view.clearColour[k] * 0.5f;
        BindFlatPrograms(device, camera, &colour);
    } else {
        BindFlatPrograms(device, camera, nullptr);
    }
    SetGlobal(device, 0, kGlobalTex1);
    DrawMeshSubset(device, *part.mesh, subset, &part);
}

// Opaque and overlay subsets; records the first flagged and blended ones.
// overlay: only the subsets the wireframe overlay repeats.
void DrawOpaqueSubsets(dx9::Device& device, View& view, Camera& camera, PartRenderData& part,
                       MeshInstanceRenderer& r, const RenderInstance* owner, bool overlay,
                       bool reflected) {
    const int32_t count = int32_t(part.mesh->subsets.count);
    for (int32_t i = 0; i < count; ++i) {
        const MeshSubset& subset = part.mesh->subsets[uint32_t(i)];
        const auto* m = subset.material.Get<MaterialRecord>();
        if (m == nullptr) continue;
        // The two modes go by different flags: the overlay looks at kMaterialOverlaySkip alone and
        // does not ask about kMaterialNotDrawn.
        if (overlay) {
            if ((m->flags & kMaterialOverlaySkip) != 0) continue;
        } else if ((m->flags & kMaterialNotDrawn) != 0) {
            continue;
        }
        if ((m->flags & kMaterialUnlit) != 0) {
            // A reflection gets the plain pixel program; the main view and the overlay get the
            // flat colour.
            DrawUnlit(device, view, camera, part, subset, !reflected);
            continue;
        }
        if (!r.SetSubset(subset, owner)) continue;
        // Has to come after SetSubset, which settles the subset's blend state. With blending
        // forced off, a subset that would have been put off for the blended pass is drawn at once,
        // and none is recorded as blended.
        if (DebugMode() == kDebugViewUnblended) {
            r.blend.alphaRef = BlendState::kNoAlphaTest;
            r.blend.blendKind = BlendState::kNoBlend;
        }
        // The overlay leaves the part's recorded indices alone, so what the opaque pass noted
        // there stays valid.
        if (overlay) {
            if (r.blend.blendKind == BlendState::kNoBlend) DrawSided(device, r);
            continue;
        }
        // The flag is tested before the blend kind, so a flagged subset that also blends counts as
        // flagged. Only the first index of each class is kept, since the later passes start there
        // and classify again. With subsets opaque, blended, opaque, blended, firstBlended becomes
        // 1, and the blended pass walks 1, 2 and 3 and passes over 2.
        if ((m->flags & kMaterialFlaggedStage) != 0) {
            if (part.firstFlagged < 0) part.firstFlagged = i;
        } else if (r.blend.blendKind == BlendState::kNoBlend) {
            DrawSided(device, r);
        } else if (part.firstBlended < 0) {
            part.firstBlended = i;
        }
    }
}

// Camera and cull for a part, and its renderer; false when the part is not
// drawn here.
bool Drawable(const PartRenderData& part) {
    // A part with meshBuffers is turned away even if it has a mesh as well. Once this holds,
    // callers may dereference part.mesh without a further test.
    return Visible(part) && part.meshBuffers == nullptr && part.mesh != nullptr;
}

// The subset's class in the flagged and blended stages.
int32_t SubsetPass(const MaterialRecord& m, const BlendState& blend) {
    // Must keep the order of tests in DrawOpaqueSubsets. If the two disagreed, a subset could be
    // put off for one pass and then refused by it.
    if ((m.flags & kMaterialFlaggedStage) != 0) return kPassFlagged;
    if (blend.blendKind != BlendState::kNoBlend) return kPassBlended;
    return kPassOpaque;
}

// A profiled stage waits for the GPU, so its time holds the GPU's work.
void FinishProfiledStage(dx9::Device& device, const View& view) {
    if (view.profiling != 0 && DebugRender.finishFrame != 0) FinishDeviceWork(device);
}

ViewRect RectOf(const View& view) {
    return {int32_t(view.rect[0]), int32_t(view.rect[1]), int32_t(view.rect[2]),
            int32_t(view.rect[3])};
}

void Handlers(dx9::Device& device, View& view, int32_t stage) {
    // Without a scene there are no handlers, and the stage passes with nothing drawn.
    if (view.scene != nullptr) view.scene->handlers.RenderAll(device, view, stage);
}

// Blending for the distortion map: ONE, INVSRCALPHA, alpha test above 0.
void DistortionBlend(gpu::Device* d) {
    // The map becomes source + (1 - alpha) * map: a source of 0.25 with alpha 0.5 over 0.5 gives
    // 0.25 + 0.25 = 0.5. The alpha test drops pixels of alpha 0, so those leave the map as it was.
    d->SetRenderState(RenderState::AlphaBlendEnable, 1);
    d->SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::One));
    d->SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    d->SetRenderState(RenderState::AlphaTestEnable, 1);
    d->SetRenderState(RenderState::AlphaRef, 0);
    d->SetRenderState(RenderState::AlphaFunc, uint32_t(gpu::Cmp::Greater));
}

// The refraction stage of one call: the distortion map is begun at most
// once and composited exactly once.
struct Distortion {
    dx9::Device& device;
    View& view;
    RenderTargetSet* set;
    bool begun = false;
    bool composited = false;

    // The distortion map as render target 0.
    void Bind() {
        gpu::Device* d = device.GetDevice();
        if (set == nullptr) return;
        // BeginView waits for the first refracting part. Later parts only bind the surface again,
        // because Unbind took it away after the part before, and so their distortion gathers in
        // the same map.
        if (!begun) {
            set->BeginView(device, RectOf(view));
            begun = true;
        }
        d->SetRenderTarget(0, set->map.surface);
    }
    void Unbind() {
        if (set == nullptr) return;
        device.GetDevice()->SetRenderTarget(
            0, view.colourTarget != nullptr ? view.colourTarget->surface : nullptr);
    }
    void Composite() {
        if (composited) return;
        // The trails' share has to be in the map before Apply reads it. Raising the flag makes
        // each later call a no-op, so the frame is not displaced twice.
        composited = true;
        Handlers(device, view, kHandlerStageDistortion);
        TheSceneEffects().RenderTrailDistortion(device, view);
        if (set != nullptr) set->Apply(device, RectOf(view), view.post.params.dofBlurExtent.value);
    }
};

// What the particles of a part are placed by: what the part holds of its
// owner.
PartOwnerFrames FramesOf(const PartRenderData& part) {
    PartOwnerFrames frames;
    frames.joints = part.joints;
    frames.jointCount = part.jointCount;
    // The root is the first joint, or null when the count is 0, whatever the joints pointer holds.
    // The frames refer to the part's joints, so they must not outlive them.
    frames.root = part.jointCount > 0 ? part.joints : nullptr;
    frames.scale = part.scale;
    return frames;
}

double SquaredDistance(const Vector3d& a, const Vector3d& b) {
    // Squared distances sort in the same order as true ones and need no square root: an offset of
    // (3, 4, 0) gives 25. The differences are taken in doubles, and only the finished key is
    // narrowed to float.
    const double x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return x * x + y * y + z * z;
}

// The part's distance key: its first attach point (a mesh part) or its
// bounding sphere's centre (a particle part); a mesh part without attach
// points goes by its root bone.
float SortKeyOf(const PartRenderData& part, const Vector3d& eye) {
    // Starts at the origin so that the key is defined even for a mesh part with neither an attach
    // point nor bones.
    Vector3d at = {0.0, 0.0, 0.0};
    if (part.kind == 1) {
        double radius = 0.0;
        static_cast<const ModelPart&>(part).GetBoundingSphere(FramesOf(part), at, radius);
    } else if (!part.GetPointPosition(0, at) && part.bones != nullptr) {
        at = {double(part.bones[0].translation.x), double(part.bones[0].translation.y),
              double(part.bones[0].translation.z)};
    }
    return float(SquaredDistance(at, eye));
}

void ResetDrawState(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    d->SetRenderState(RenderState::AlphaBlendEnable, 0);
    d->SetPixelShader(nullptr);
    d->SetVertexShader(nullptr);
    SetSamplerDefaults(*d, 0, device.options.filterMode);
    // Covers stages 0 to 11, so that no texture bound there by this pass stays bound when a later
    // one renders into its surface.
    for (uint32_t stage = 0; stage < kTextureStages; ++stage) d->SetTexture(stage, nullptr);
}

// Sorts the nodes first..last (n of them) by moving their parts. Recurses
// into the smaller side of the pivot and loops on the larger, so the depth
// stays logarithmic whatever the order.
void SortRange(PartListNode* first, PartListNode* last, int32_t n) {
    while (n > 1) {
        // The pivot's part is held aside, which leaves a hole in the first node; each end in turn
        // fills the hole and leaves a new one. For keys 5, 2, 8, 1, the 1 moves to the first node,
        // the 8 to the last, and the 5 drops into the third: 1, 2, 5, 8. The links never change,
        // only the part pointers. A node embedded in one part may therefore end up holding
        // another, so after a sort go by node.part.
        PartRenderData* pivot = first->part;
        const float key = pivot->sortKey;
        PartListNode* left = first;
        PartListNode* right = last;
        int32_t leftIndex = 0;
        while (left != right) {
            // Must scan from the right first, as the hole is on the left at this point. When the
            // ends meet, they meet on the hole, where the pivot belongs.
            while (left != right && right->part->sortKey >= key) {
                right = right->previous;
            }
            if (left == right) break;
            left->part = right->part;
            left = left->next;
            ++leftIndex;
            while (left != right && left->part->sortKey <= key) {
                left = left->next;
                ++leftIndex;
            }
            if (left == right) break;
            right->part = left->part;
            right = right->previous;
        }
        left->part = pivot;
        // leftIndex counts the nodes before the pivot. With n = 10 and leftIndex = 2 there are 2
        // before and 7 after, so the call takes the 2 and the loop goes on with the 7.
        const int32_t before = leftIndex;
        const int32_t after = n - 1 - leftIndex;
        if (before < after) {
            if (before > 1) SortRange(first, left->previous, before);
            first = left->next;
            n = after;
        } else {
            // A side of 0 or 1 nodes is already sorted. The test also keeps a neighbour outside
            // the range, or a null one, from being used; if before is 0 too, n becomes 0 and the
            // loop ends before last is read.
            if (after > 1) SortRange(left->next, last, after);
            last = left->previous;
            n = before;
        }
    }
}

}  // namespace

// The nodes sit inside the parts, so nothing is allocated. The links are overwritten without
// unlinking, so a node must not be appended twice to a list in use; RenderScenePasses begins with
// empty lists for this reason.
void PartList::Append(PartListNode& node) {
    node.next = nullptr;
    node.previous = tail;
    if (tail != nullptr) {
        tail->next = &node;
    } else {
        head = &node;
    }
    tail = &node;
    ++count;
}

// Ascending by sortKey, which the caller must have filled in for every part. Parts with equal keys
// may change places.
void PartList::Sort() {
    if (count < 2 || head == nullptr || tail == nullptr) return;
    SortRange(head, tail, count);
}

void SetupSceneStages(dx9::Device& device, View& view) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return;
    SetSamplerDefaults(*d, 0, device.options.filterMode);
    SetSamplerWrapAniso(*d, kStageEnvironment);
    SetSamplerWrapAniso(*d, kStageSecond);
    SetSamplerClamp(*d, kStageClampA);
    SetSamplerClamp(*d, kStageClampB);
    SetSamplerClamp(*d, kStageClampC);
    SetSamplerClampMip(*d, kStageReflection);
    // With shadows off the stage gets a global image in place of the mask, so lit programs that
    // sample it do not read a texture left from earlier.
    if (FrameOptions.shadows != 0) {
        d->SetTexture(kStageShadowMask,
                      view.maskTarget != nullptr ? view.maskTarget->texture : nullptr);
        SetSamplerClamp(*d, kStageShadowMask);
    } else {
        SetGlobal(device, kStageShadowMask, kGlobalTex1);
    }
}

void DrawOpaquePart(dx9::Device& device, View& view, PartRenderData& part,
                    const RenderInstance* owner) {
    if (!Drawable(part) || view.camera == nullptr) return;
    // The indices live in the part and outlast the frame, so they are reset before the loop; -1
    // means that no subset was put off.
    part.firstFlagged = part.firstBlended = -1;
    MeshInstanceRenderer r;
    BeginPart(device, view, *view.camera, part, r);
    RenderStats.parts += 1;
    DrawOpaqueSubsets(device, view, *view.camera, part, r, owner, false, false);
    // Other pass modes draw the opaque subsets but queue nothing, so the lists hold only what the
    // scene's opaque pass found.
    if (view.passMode != kPassOpaque) return;
    // A translucent part refracts with all its subsets, so its blended pass starts at 0 even if
    // the loop recorded 2 or nothing.
    if (Translucent(part)) part.firstBlended = 0;
    // The decal pass walks the flagged list too, so decals alone are enough to join it;
    // firstFlagged may still be -1 there. A part can be in both lists at once, which is why it has
    // a node for each.
    if (part.firstFlagged >= 0 || part.decals != nullptr) {
        part.flaggedNode.part = &part;
        view.flaggedList.Append(part.flaggedNode);
    }
    if (part.firstBlended >= 0) {
        part.blendedNode.part = &part;
        view.blendedList.Append(part.blendedNode);
    }
}

void DrawPartPassSubsets(dx9::Device& device, View& view, PartRenderData& part, int32_t first,
                         const RenderInstance* owner) {
    // first is the index the opaque pass recorded, and a negative one means there is nothing to
    // draw.
    if (!Drawable(part) || view.camera == nullptr || first < 0) return;
    gpu::Device* d = device.GetDevice();
    MeshInstanceRenderer r;
    BeginPart(device, view, *view.camera, part, r);
    const int32_t count = int32_t(part.mesh->subsets.count);
    for (int32_t i = first; i < count; ++i) {
        const MeshSubset& subset = part.mesh->subsets[uint32_t(i)];
        const auto* m = subset.material.Get<MaterialRecord>();
        if (m == nullptr || (m->flags & kMaterialNotDrawn) != 0) continue;
        // A special material without a first texture has nothing to draw in this pass; its
        // refraction does not depend on that slot.
        if ((m->flags & kMaterialSpecial) != 0 && FirstSlot(*m) == nullptr) continue;
        if (!r.SetSubset(subset, owner) || r.blend.skip != 0) continue;
        const int32_t pass = SubsetPass(*m, r.blend);
        // Goes into flags only, for this subset. DrawReflectedInstance puts the same flag into
        // baseFlags, for a whole part.
        if (pass == kPassBlended) r.flags |= kMeshNoShadowMask;
        if (pass != view.passMode) continue;
        // Depth writing differs from material to material here and stays as the last subset left
        // it, so the blended loop sets it again before each refraction or particle draw.
        if (view.passMode == kPassBlended)
            d->SetRenderState(RenderState::ZWriteEnable, r.blend.depthWrite);
        DrawSided(device, r);
    }
}

void DrawPartDecals(dx9::Device& device, View& view, PartRenderData& part) {
    const DecalSet* set = part.decals;
    if (set == nullptr || !Drawable(part) || view.camera == nullptr) return;
    gpu::Device* d = device.GetDevice();
    Camera& camera = *view.camera;
    MeshInstanceRenderer r;
    BeginPart(device, view, camera, part, r);
    // Decals lie on the surface they mark, and the bias keeps the two from competing for the same
    // depth. The state is a float passed as bits.
    d->SetRenderState(RenderState::DepthBias, FloatBits(kDecalDepthBias));
    SetSamplerDefaults(*d, kStageDecal, device.options.filterMode);
    // The defaults wrap, which would let the opposite edge of the texture show at a decal's
    // border. The defaults are put back at the end.
    d->SetSamplerState(kStageDecal, gpu::SamplerState::AddressU,
                       uint32_t(gpu::TextureAddress::Clamp));
    d->SetSamplerState(kStageDecal, gpu::SamplerState::AddressV,
                       uint32_t(gpu::TextureAddress::Clamp));
    // Read once, after BeginPart has set it; each two-sided record turns this value over and then
    // restores it.
    uint32_t cull = 0;
    d->GetRenderState(RenderState::CullMode, &cull);
    const int32_t records = set->records.count;
    int32_t i = 0;
    // Steps by runs, not by records: one pass of the loop covers runDecalCount records, so a count
    // of 3 at record 0 goes on at record 3.
    while (i < records) {
        const DecalRecord& decal = set->records[i];
        // Replaces the root bone's transform that BeginPart chose, so the matrices are rebuilt for
        // each run.
        if (decal.partTransform != nullptr) {
            camera.world.FromFloat(*decal.partTransform);
        } else {
            camera.world.SetScaledIdentity(1.0);
        }
        camera.UpdateMatrices();
        if (decal.model != nullptr && decal.model->block != nullptr)
            ModelData::ResolveLinks(decal.model->block);
        r.decal = &decal;
        const bool twoSided = (decal.flags & kDecalMaterialFlag) != 0;
        if (twoSided) {
            const uint32_t flipped =
                uint32_t(cull == uint32_t(gpu::Cull::Cw) ? gpu::Cull::Ccw : gpu::Cull::Cw);
            d->SetRenderState(RenderState::CullMode, flipped);
            r.baseFlags |= kMeshBackFace;
            r.DrawDecal(device);
            r.baseFlags &= ~kMeshBackFace;
            d->SetRenderState(RenderState::CullMode, cull);
        }
        r.DrawDecal(device);
        // A run that claims no decals would never end: step one record.
        i += std::max(decal.runDecalCount, 1);
    }
    // The bits of 0.0f are all zero, so a plain 0 needs no conversion.
    d->SetRenderState(RenderState::DepthBias, 0);
    SetSamplerDefaults(*d, kStageDecal, device.options.filterMode);
}

void DrawPartRefraction(dx9::Device& device, View& view, PartRenderData& part, int32_t first,
                        const RenderInstance* owner) {
    if (!Drawable(part) || view.camera == nullptr || first < 0) return;
    gpu::Device* d = device.GetDevice();
    Camera& camera = *view.camera;
    ShaderSet& set = device.shaders;
    MeshInstanceRenderer r;
    BeginPart(device, view, camera, part, r);
    const bool translucent = Translucent(part);
    const MaterialTableView table(view.materialTable);
    const int32_t count = int32_t(part.mesh->subsets.count);
    for (int32_t i = first; i < count; ++i) {
        const MeshSubset& subset = part.mesh->subsets[uint32_t(i)];
        auto* m = subset.material.Get<MaterialRecord>();
        if (m == nullptr || (m->flags & kMaterialHidden) != 0) continue;
        // In a translucent part each subset that is not hidden refracts; in other parts only the
        // special materials do.
        if ((m->flags & kMaterialSpecial) == 0 && !translucent) continue;
        if (!r.SetSubset(subset, owner) || r.blend.skip != 0) continue;
        uint32_t cull = 0;
        const bool twoSided = (m->flags & kMaterialDoubleSided) != 0;
        // One draw without culling covers both sides, where DrawSided makes two. The old mode is
        // read first and put back after the draw, so the next subset starts from the part's own.
        if (twoSided) {
            d->GetRenderState(RenderState::CullMode, &cull);
            d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::None));
        }
        // The vertex kind as the lit passes choose it.
        const bool processor = (r.flags & kMeshProcessorVertices) != 0;
        const bool skinned = (m->flags & kMaterialSkinned) != 0;
        // Skinning happens in one place only. With processor vertices, kind carries kVertexSkinned
        // and the unskinned program, variant 0, is used; otherwise kind is 0 and variant 1 skins
        // in the shader.
        const int32_t kind = processor ? kVertexProcessor | (skinned ? kVertexSkinned : 0) : 0;
        const bool gpuSkin = skinned && !processor;
        shaderPackage::ShaderLink* vertex = set.vs_refract.Variant(gpuSkin ? 1 : 0);
        d->SetVertexShader(vertex->vertexShader);
        // The constant locations belong to the variant chosen above, so everything is uploaded
        // after that choice and again for each subset.
        UploadWorldMatrices(camera, device, gpuSkin, kind,
                            WorldConstant(*vertex, WorldCaller::Refraction), subset, &part);
        VertexConstant::Set(vertex->constants[rs::kFnViewProj], d, &camera.viewProjection.m[0][0],
                            4);
        VertexConstant::Set(vertex->constants[rs::kRefractViewPos], d, &camera.eyePosition.x, 1);
        VertexConstant::Set(vertex->constants[rs::kRefractTex0Offset], d, r.state.atlasOffsets, 1);
        const float falloff = view.global.refractionFalloffStart.value;
        const float scale = view.global.refractionScale.value;
        float lightParam[4] = {0.0f, 0.0f, falloff, 0.0f};
        if (translucent) {
            const runtime::TextureSlot* slot = FirstSlot(*m);
            TextureHandle* texture = slot != nullptr ? HandleOf(slot->texture) : nullptr;
            if (texture != nullptr) {
                SetTexture(device, 0, texture);
            } else {
                // Cleared so that the previous subset's texture is not sampled in its place.
                d->SetTexture(0, nullptr);
            }
            rs::FN_FX& pixel = r.blend.blendKind == BlendState::kNoBlend ? set.ps_phantom_refract
                                                                         : set.ps_phantom_refract_a;
            d->SetPixelShader(pixel.pixelShader);
            // The clearer the part, the stronger the bend: opacity 0.75 with a scale of 2 gives
            // 0.5, and opacity 1 gives none. Translucent has already made sure that drawParams is
            // not null.
            lightParam[3] = (1.0f - part.drawParams->opacity) * scale;
            VertexConstant::Set(vertex->constants[rs::kRefractLightParam], d, lightParam, 1);
        } else {
            BindMaterialNormalMap(device, kStageSecond,
                                  m->slots[2].Get<const runtime::TextureSlot>());
            SetSamplerWrapAniso(*d, kStageSecond);
            const bool twoFrames = (r.state.flags & kMeshBlendFrames) != 0;
            rs::FN_FX& pixel = twoFrames ? set.ps_p_i2_refract : set.ps_p_i1_refract;
            d->SetPixelShader(pixel.pixelShader);
            if (twoFrames) {
                const float blend[4] = {r.state.frameBlend * 4.0f, r.state.frameBlend * 4.0f,
                                        r.state.frameBlend * 4.0f, r.state.frameBlend * 4.0f};
                PixelConstant::Set(pixel.constants[rs::kFnTex0], d, blend, 1);
            }
            const MaterialEntry* entry = table.Entry(MaterialFields::TableIndex(*m));
            // The material's own factor multiplies the view's scale: 0.5 with an entry of 0.4
            // gives 0.2. Without a table entry the factor is 1.
            lightParam[3] = scale * (entry != nullptr ? entry->refractionScale : 1.0f);
            VertexConstant::Set(vertex->constants[rs::kRefractLightParam], d, lightParam, 1);
        }
        DrawSubset(device, *part.mesh, subset, kind, &part);
        // Stamped for special materials as well, whose branch does not bind this texture, so that
        // its last use still follows the part being drawn.
        if (const runtime::TextureSlot* slot = FirstSlot(*m)) {
            if (TextureHandle* handle = HandleOf(slot->texture)) handle->lastUse = float(UseTime());
        }
        if (twoSided) d->SetRenderState(RenderState::CullMode, cull);
    }
}

void DrawSky(dx9::Device& device, View& view) {
    RenderScene* scene = view.scene;
    gpu::Device* d = device.GetDevice();
    if (DebugRender.wireframe != 0 || DebugMode() == kDebugViewNoSkyA ||
        DebugMode() == kDebugViewNoSkyB || (RenderFlags & kRenderNoSky) != 0 || scene == nullptr ||
        scene->skyModelCount <= 0 || scene->skyModels == nullptr || view.camera == nullptr ||
        d == nullptr)
        return;
    // The sky around the eye: no translation, the axes shrunk to the sky
    // distance.
    Camera sky;
    // Works on a copy, so the view's own camera is unchanged for the passes that follow.
    sky.CopyFrom(*view.camera);
    Transform3d pose = view.camera->pose.base;
    // A sky distance that is not above 0 would make the matrices infinite:
    // such a sky keeps its own size.
    const double distance = scene->skyDistance > 0.0f ? double(scene->skyDistance) : 1.0;
    // The shrink goes by the inverse of the distance, so doubling skyDistance halves the axes.
    const double shrink = 1.0 / (double(kSkyDistanceShare) * distance);
    for (Vector3d* axis : {&pose.axes.axisX, &pose.axes.axisY, &pose.axes.axisZ})
        *axis = {axis->x * shrink, axis->y * shrink, axis->z * shrink};
    // Without a translation the sky stays centred on the eye however far the camera travels.
    pose.translation = {0.0, 0.0, 0.0};
    sky.pose.Set(pose);
    sky.world.SetScaledIdentity(1.0);
    sky.UpdateMatrices();

    // Without depth writes the sky cannot hide the water and the blended parts drawn after it.
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    SetSamplerClamp(*d, 0);
    SetSamplerClamp(*d, 1);
    rs::FN_SKY& link = device.shaders.sky;
    // The first exposure channel scales red, green and blue alike, so exposure does not tint the
    // sky.
    const float x = view.exposure[0] * view.post.params.exposureSky.value;
    const float colour[4] = {x, x, x, 1.0f};
    const float offset[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float fog[4] = {1.0f, -0.5f, view.warpFlash, 0.0f};
    for (int32_t k = 0; k < scene->skyModelCount; ++k) {
        const RenderInstance* model = scene->skyModels[k];
        if (model == nullptr) continue;
        for (int32_t p = 0; p < model->partCount; ++p) {
            PartRenderData* part = model->parts[p].part;
            if (part == nullptr || !Visible(*part) || part->mesh == nullptr) continue;
            // The eye is inside the sky, so faces are drawn whichever way they are wound.
            d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::None));
            for (const MeshSubset& subset : part->mesh->subsets) {
                d->SetVertexShader(link.vertexShader);
                d->SetPixelShader(link.pixelShader);
                VertexConstant::Set(link.constants[rs::kFnViewProj], d, &sky.viewProjection.m[0][0],
                                    4);
                VertexConstant::Set(link.constants[rs::kSkyTex1Offset], d, offset, 1);
                VertexConstant::Set(link.constants[rs::kSkyFogAttn], d, fog, 1);
                PixelConstant::Set(link.constants[rs::kSkyFogColor], d, view.fogColour[0], 1);
                PixelConstant::Set(link.constants[rs::kFnTex0], d, colour, 1);
                const auto* m = subset.material.Get<const MaterialRecord>();
                const runtime::TextureSlot* slot = m != nullptr ? FirstSlot(*m) : nullptr;
                TextureHandle* first = slot != nullptr ? HandleOf(slot->texture) : nullptr;
                TextureHandle* second = slot != nullptr ? HandleOf(slot->linkedTexture) : nullptr;
                // Both stages are filled for every subset, with a global image where a texture is
                // absent, so no subset samples what the one before it left bound.
                if (first != nullptr) {
                    SetTexture(device, 0, first);
                } else {
                    SetGlobal(device, 0, kGlobalTex0);
                }
                if (second != nullptr) {
                    SetTexture(device, 1, second);
                } else {
                    SetGlobal(device, 1, kGlobalTex0);
                }
                DrawMeshSubset(device, *part->mesh, subset, part);
            }
        }
    }
    // The particles in the view's axes, still around the eye.
    Camera around;
    around.CopyFrom(*view.camera);
    // Taken afresh because the axes in pose were shrunk for the sky meshes; the particles keep the
    // view's full-length axes and lose only the translation.
    pose = view.camera->pose.base;
    pose.translation = {0.0, 0.0, 0.0};
    around.pose.Set(pose);
    around.UpdateMatrices();
    const float particleColour[4] = {x, x, x, 1.0f};
    SceneEffects& effects = TheSceneEffects();
    for (int32_t k = 0; k < scene->skyModelCount; ++k) {
        const RenderInstance* model = scene->skyModels[k];
        if (model == nullptr) continue;
        for (int32_t p = 0; p < model->renderPartCount; ++p) {
            ModelPart* part = model->renderParts[p];
            if (part == nullptr || part->kind != 1 || (part->visible & 1) == 0) continue;
            effects.BindParticles(device, view, around, *part, particleColour);
            effects.DrawParticles(device, *part);
        }
    }
    d->SetRenderState(RenderState::ZWriteEnable, 1);
    SetSamplerDefaults(*d, 0, device.options.filterMode);
}

// The caller sets the wireframe fill and turns depth writes off; here only the choice of subsets
// differs from the opaque pass.
void DrawPartOverlay(dx9::Device& device, View& view, PartRenderData& part,
                     const RenderInstance* owner) {
    if (!Drawable(part) || view.camera == nullptr) return;
    MeshInstanceRenderer r;
    BeginPart(device, view, *view.camera, part, r);
    DrawOpaqueSubsets(device, view, *view.camera, part, r, owner, true, false);
}

void DrawReflectedInstance(dx9::Device& device, View& view, PartRenderData& part,
                           const ReflectionPass& reflection) {
    // Does not ask Visible, so a part that the main view leaves out can still be reflected.
    if (part.meshBuffers != nullptr || part.mesh == nullptr || reflection.camera == nullptr) return;
    // The loop records into these fields here as well, but no list is filled from them;
    // DrawOpaquePart resets both before it uses them.
    part.firstFlagged = part.firstBlended = -1;
    MeshInstanceRenderer r;
    r.reflection = reflection.record;
    BeginPart(device, view, *reflection.camera, part, r, true);
    // The shadow mask holds the main view's pixels, which do not match those of the reflection
    // camera. BeginPart has already copied baseFlags, so the copy is made again.
    r.baseFlags |= kMeshNoShadowMask;
    r.flags = r.baseFlags;
    DrawOpaqueSubsets(device, view, *reflection.camera, part, r, nullptr, false, true);
}

void DrawEffectsPass(dx9::Device& device, View& view) {
    if ((RenderFlags & kRenderSkipScenePasses) != 0 || device.GetDevice() == nullptr) return;
    SceneEffects& effects = TheSceneEffects();
    const bool exposure = view.IsExposureActive();
    // Under active exposure the trails are drawn at half strength. The light masks are then left
    // out altogether, so the scale they get is 1.
    const float scale = exposure ? 0.5f : 1.0f;
    effects.DrawTrails(device, view, scale);
    // This flag removes masks, flares and billboards; trails and explosions are drawn regardless.
    if ((RenderFlags & kRenderNoEffects) == 0) {
        if (DebugRender.wireframe == 0) {
            if (!exposure) effects.DrawLightMasks(device, view, scale);
            effects.DrawFlares(device, view);
        }
        effects.DrawBillboards(device, view);
    }
    effects.DrawExplosions(device, view);
    ResetDrawState(device);
}

int32_t RenderScenePasses(dx9::Device& device, View& view) {
    if ((RenderFlags & kRenderSkipScenePasses) != 0) return 0;
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.camera == nullptr) return 0;
    // Builds the lists only if the view does not have them yet, so a caller that needs them
    // earlier can build them itself.
    if (view.listsBuilt == 0) view.BuildDrawLists();
    RenderScene* scene = view.scene;
    SceneEffects& effects = TheSceneEffects();
    Camera& camera = *view.camera;

    SetupSceneStages(device, view);
    effects.PrepareWaterReflections(device, view);
    effects.RenderWaterReflections(device, view);

    // The nodes in the parts still carry the links of the last frame, so both lists start empty
    // and Append writes the links anew.
    view.blendedList = PartList();
    view.flaggedList = PartList();
    // Comes after the reflections, which draw into targets of their own, so that the scene goes
    // into the view's.
    view.BindTargets(*d, true);
    d->SetRenderState(RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    camera.world.SetScaledIdentity(1.0);
    camera.UpdateMatrices();
    view.passMode = kPassOpaque;

    // Opaque stage.
    Handlers(device, view, kHandlerStageOpaque);
    // Repeated because the handlers that have just run may have changed any of these stages.
    SetupSceneStages(device, view);
    // Stays 0 without a scene, which keeps both instance loops below from dereferencing it.
    const int32_t instances = scene != nullptr ? scene->InstanceCount() : 0;
    const bool queueParticles =
        (RenderFlags & kRenderNoEffects) == 0 && DebugMode() != kDebugViewUnblended;
    for (int32_t i = 0; i < instances; ++i) {
        RenderInstance* instance = scene->InstanceAt(i);
        if (instance == nullptr || instance->hidden != 0 ||
            (instance->flags & kInstanceNotOpaque) != 0)
            continue;
        for (int32_t p = 0; p < instance->partCount; ++p) {
            if (PartRenderData* part = instance->parts[p].part)
                DrawOpaquePart(device, view, *part, instance);
        }
        if (!queueParticles) continue;
        for (int32_t p = 0; p < instance->renderPartCount; ++p) {
            ModelPart* part = instance->renderParts[p];
            // Kind 1 marks a particle part. It joins the same list as the blended meshes, so that
            // both kinds are sorted together by distance.
            if (part == nullptr || part->kind != 1 || (part->visible & 1) == 0) continue;
            part->blendedNode.part = part;
            view.blendedList.Append(part->blendedNode);
        }
    }
    FinishProfiledStage(device, view);

    d->SetRenderState(RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    // Follows the opaque parts and precedes whatever blends, since blending needs the finished
    // colour behind it.
    DrawSky(device, view);
    FinishProfiledStage(device, view);

    // Wireframe overlay of the overlay instances.
    if (DebugRender.wireframe == 0 && DebugRender.wireframeOverlay != 0) {
        // The lines must not write depth, or they would hide what is drawn later. Both states are
        // put back after the loop, as the passes below expect a solid fill.
        d->SetRenderState(RenderState::ZWriteEnable, 0);
        d->SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Wireframe));
        for (int32_t i = 0; i < instances; ++i) {
            RenderInstance* instance = scene->InstanceAt(i);
            if (instance == nullptr || instance->hidden != 0 ||
                (instance->flags & kInstanceOverlay) == 0)
                continue;
            for (int32_t p = 0; p < instance->partCount; ++p) {
                if (PartRenderData* part = instance->parts[p].part)
                    DrawPartOverlay(device, view, *part, instance);
            }
        }
        d->SetRenderState(RenderState::ZWriteEnable, 1);
        d->SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Solid));
    }

    effects.ApplyWaterReflections(device, view);

    // Blended stage set-up: distance keys, far parts first.
    Handlers(device, view, kHandlerStageBlendedSetup);
    const Vector3d eye = camera.pose.base.translation;
    // Every key has to be in place before the sort. The nearest part ends up at the head, so
    // drawing far parts first means walking from the tail.
    for (PartListNode* n = view.blendedList.head; n != nullptr; n = n->next)
        n->part->sortKey = SortKeyOf(*n->part, eye);
    view.blendedList.Sort();

    // The source is added whole, and the frame behind it is kept by 1 - alpha. DistortionBlend
    // sets the same factors, so a refracting part leaves them right for the parts after it.
    d->SetRenderState(RenderState::AlphaBlendEnable, 1);
    d->SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::One));
    d->SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    // Must be set before the walk, because DrawPartPassSubsets refuses each subset whose class
    // differs from it.
    view.passMode = kPassFlagged;
    for (PartListNode* n = view.flaggedList.head; n != nullptr; n = n->next) {
        if (n->part->firstFlagged >= 0)
            DrawPartPassSubsets(device, view, *n->part, n->part->firstFlagged);
    }
    d->SetRenderState(RenderState::ZWriteEnable, 0);

    if ((RenderFlags & kRenderNoEffects) == 0) {
        view.passMode = kPassDecals;
        for (PartListNode* n = view.flaggedList.head; n != nullptr; n = n->next) {
            if (n->part->decals != nullptr) DrawPartDecals(device, view, *n->part);
        }
    }

    const bool refraction = FrameOptions.refraction != 0 && view.probe == 0;
    view.passMode = kPassBlended;
    PartRenderData* nearest = nullptr;
    // The first refracting part from the head is the last one the walk from the tail reaches. From
    // far to near, take glass, plain smoke, glass, plain sparks: the composite happens at the
    // second glass, so the smoke is displaced and the sparks, drawn afterwards, stay sharp.
    if (refraction) {
        for (PartListNode* n = view.blendedList.head; n != nullptr; n = n->next) {
            if (Refracting(*n->part)) {
                nearest = n->part;
                break;
            }
        }
    }
    Handlers(device, view, kHandlerStageBlended);

    Distortion distortion{device, view, scene != nullptr ? scene->DistortionTargets() : nullptr};
    for (PartListNode* n = view.blendedList.tail; n != nullptr; n = n->previous) {
        PartRenderData& part = *n->part;
        const bool refracts = refraction && Refracting(part);
        if (part.kind == 1) {
            ModelPart& particles = static_cast<ModelPart&>(part);
            Camera copy;
            copy.CopyFrom(camera);
            effects.BindParticles(device, view, copy, particles, view.exposure);
            // Set for each particle part, since mesh parts drawn in between change both states.
            d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::None));
            d->SetRenderState(RenderState::ZWriteEnable, 0);
            if (refracts) {
                DistortionBlend(d);
                distortion.Bind();
                effects.DrawParticleDistortion(device, particles);
                distortion.Unbind();
                if (&part == nearest) distortion.Composite();
            }
            // DistortionBlend turned the alpha test on; the ordinary particles are drawn without
            // it.
            d->SetRenderState(RenderState::AlphaTestEnable, 0);
            effects.DrawParticles(device, particles);
            d->SetRenderState(RenderState::ZWriteEnable, 1);
        } else if (part.firstBlended >= 0) {
            if (refracts) {
                d->SetRenderState(RenderState::ZWriteEnable, 0);
                DistortionBlend(d);
                distortion.Bind();
                DrawPartRefraction(device, view, part, part.firstBlended);
                distortion.Unbind();
                if (&part == nearest) distortion.Composite();
            }
            // The part's own subsets come after the composite, so the nearest refracting part lies
            // over the displaced picture and is not displaced itself.
            DrawPartPassSubsets(device, view, part, part.firstBlended);
        }
    }
    // Does nothing if the nearest part has already composited. In a view without refracting parts
    // this is the one call that gives the distortion handlers and the trails their turn.
    if (refraction) distortion.Composite();

    // The end-stage handlers and later passes should not inherit a wireframe fill or an alpha
    // reference from the parts.
    d->SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Solid));
    d->SetRenderState(RenderState::AlphaRef, 0);
    ResetDrawState(device);
    FinishProfiledStage(device, view);
    Handlers(device, view, kHandlerStageEnd);
    return 1;
}

void DrawPartShadowBackground(dx9::Device& device, View& view, PartRenderData& part) {
    if (!Drawable(part) || view.camera == nullptr) return;
    gpu::Device* d = device.GetDevice();
    Camera& camera = *view.camera;
    shaderPackage::ShaderLink& pixel = device.shaders.ps_shadow_bg;
    MeshInstanceRenderer r;
    BeginPart(device, view, camera, part, r);
    float glow[4];
    for (int k = 0; k < 4; ++k) glow[k] = 0.5f * view.exposure[k];
    float offset[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const ResourcePair* mask = view.maskTarget;
    // One texel and half a texel of the mask: 1024 x 512 gives 1/1024, 1/512, 1/2048 and 1/1024. A
    // missing or empty mask keeps the zeros, which also avoids dividing by 0.
    if (mask != nullptr && mask->width != 0 && mask->height != 0) {
        const float w = float(mask->width), h = float(mask->height);
        offset[0] = 1.0f / w;
        offset[1] = 1.0f / h;
        offset[2] = 0.5f / w;
        offset[3] = 0.5f / h;
    }
    for (const MeshSubset& subset : part.mesh->subsets) {
        const auto* m = subset.material.Get<MaterialRecord>();
        if (m == nullptr || (m->flags & kMaterialNotDrawn) != 0) continue;
        if (!r.SetSubset(subset, nullptr) || r.blend.skip != 0) continue;
        r.BindMaterial(device);
        const bool processor = (r.flags & kMeshProcessorVertices) != 0;
        const bool skinned = (m->flags & kMaterialSkinned) != 0;
        const int32_t kind = processor ? kVertexProcessor | (skinned ? kVertexSkinned : 0) : 0;
        // The upload below reads r.vertexLink, which belongs to the program bound here, so these
        // two calls cannot change places.
        r.BindVertexProgram(device, r.VertexKey(false, skinned && !processor));
        UploadWorldMatrices(camera, device, skinned && !processor, kind,
                            WorldConstant(*r.vertexLink, WorldCaller::MeshInstance), subset, &part);
        d->SetPixelShader(pixel.pixelShader);
        PixelConstant::Set(pixel.constants[rs::kRefGlowColor], d, glow, 1);
        PixelConstant::Set(pixel.constants[rs::kRefShadowMaskOffset], d, offset, 1);
        // Draws the subset once for each light that has a usable shadow slot, picking that light's
        // channel of the mask. A subset whose lights have none is not drawn at all.
        for (int32_t i = 0; i < r.lightCount; ++i) {
            const auto* slot = r.lights[i] != nullptr
                                   ? static_cast<const ShadowSlot*>(r.lights[i]->shadowSlot)
                                   : nullptr;
            // The channel indexes a vector of four floats, so only 0 to 3 may pass. Channel 2
            // gives the selector 0, 0, 1, 0.
            if (slot == nullptr || slot->channel < 0 || slot->channel > 3) continue;
            float channel[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            channel[slot->channel] = 1.0f;
            PixelConstant::Set(pixel.constants[rs::kRefShadowMask], d, channel, 1);
            DrawSubset(device, *part.mesh, subset, kind, &part);
        }
    }
}

void DrawPartFlat(dx9::Device& device, View& view, PartRenderData& part) {
    if (!Drawable(part) || view.camera == nullptr) return;
    MeshInstanceRenderer r;
    BeginPart(device, view, *view.camera, part, r);
    for (const MeshSubset& subset : part.mesh->subsets) {
        const auto* m = subset.material.Get<MaterialRecord>();
        if (m == nullptr || (m->flags & kMaterialNotDrawn) != 0) continue;
        if (!r.SetSubset(subset, nullptr)) continue;
        // Overrides what SetSubset has just settled, so it must come after it; blended and flagged
        // subsets are then drawn like opaque ones.
        r.blend.alphaRef = BlendState::kNoAlphaTest;
        r.blend.blendKind = BlendState::kNoBlend;
        DrawSided(device, r);
    }
}

void DrawPartAtlasIndex(dx9::Device& device, View& view, PartRenderData& part, int32_t atlas) {
    if (!Drawable(part) || view.camera == nullptr) return;
    Camera& camera = *view.camera;
    MeshInstanceRenderer r;
    // Called for the camera's matrices and the cull mode; the renderer itself is not used after
    // this.
    BeginPart(device, view, camera, part, r);
    float colour[4] = {0.1f, 0.1f, 0.0f, 1.0f};
    // Scales alpha too: an exposure of 2 in every channel turns 0.1 into 0.2 and the alpha of 1
    // into 2.
    for (int k = 0; k < 4; ++k) colour[k] *= view.exposure[k];
    for (const MeshSubset& subset : part.mesh->subsets) {
        const auto* m = subset.material.Get<const MaterialRecord>();
        const runtime::TextureSlot* slot = m != nullptr ? FirstSlot(*m) : nullptr;
        if (slot == nullptr || slot->textureRef != atlas) continue;
        BindFlatPrograms(device, camera, &colour);
        DrawMeshSubset(device, *part.mesh, subset, &part);
    }
}

void DrawPartRefractionFlat(dx9::Device& device, View& view, PartRenderData& part, int32_t first) {
    if (!Drawable(part) || view.camera == nullptr || first < 0) return;
    Camera& camera = *view.camera;
    MeshInstanceRenderer r;
    BeginPart(device, view, camera, part, r);
    // Close to the shade of kDistortionFill, whose 0x80 in each channel is 128 / 255, about 0.502.
    const float grey[4] = {0.5f, 0.5f, 0.5f, 0.0f};
    const int32_t count = int32_t(part.mesh->subsets.count);
    for (int32_t i = first; i < count; ++i) {
        const MeshSubset& subset = part.mesh->subsets[uint32_t(i)];
        const auto* m = subset.material.Get<MaterialRecord>();
        if (m == nullptr || (m->flags & kMaterialHidden) != 0) continue;
        // SetSubset serves only as a filter here, as the flat programs replace what it chose.
        // Unlike DrawPartRefraction, this does not ask for a special material or a translucent
        // part.
        if (!r.SetSubset(subset, nullptr) || r.blend.skip != 0) continue;
        BindFlatPrograms(device, camera, &grey);
        DrawMeshSubset(device, *part.mesh, subset, &part);
    }
}

}  // namespace render
