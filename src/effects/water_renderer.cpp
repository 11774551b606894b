/*
 * Keeps a scene's water parts and runs their passes in a fixed order. AttachWater pairs a mesh
 * part with a surface it allocates, and UpdateWater moves time forward. For a view, Prepare comes
 * first: it gives each shown surface a stencil number and a grid, and both drawing passes skip
 * surfaces numbered 0. RenderReflections then fills each surface's own target through a mirrored
 * camera. Draw runs last, in two rounds: the part meshes write the numbers, then the grids, which
 * sample the reflections, are drawn where the stencil matches.
 */
#include "effects/water_renderer.h"

#include <cmath>
#include <new>

#include "effects/editors/effect_registries.h"
#include "effects/lights/scene_light_state.h"
#include "effects/passes/effect_pass_states.h"
#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/image_package.h"
#include "render/mesh_drawing.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_instance.h"
#include "render/render_scene.h"
#include "render/render_shaders.h"
#include "render/scene_passes.h"
#include "render/view.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"

namespace effects {

namespace gpu = platform::gpu;
using gpu::RenderState;

namespace {

constexpr uint32_t kAllColourWrites = 15;
constexpr uint32_t kAllStencilBits = 0xFFFFFFFFu;
constexpr float kOutlineColour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
// With all four terms 0 the test reads 0 >= 0 for every point, so this plane cuts nothing even
// where it is still applied.
constexpr float kNoClipPlane[4] = {0.0f, 0.0f, 0.0f, 0.0f};

bool VisibleIn(const render::PartRenderData& part) {
    return (part.mask & 1) != 0;
}

// The world plane (a, b, c, d) (kept where a x + b y + c z + d >= 0) in the
// clip space of the camera's view-projection: the plane times the inverse
// of that (row-vector) matrix. False when the matrix has no inverse.
bool ClipSpacePlane(const Camera& camera, const float (&world)[4], float (&out)[4]) {
    Matrix4f viewProjection, inverse;
    camera.projection.MulTransform3d(camera.pose.inverse, viewProjection);
    const float det = inverse.Invert(viewProjection);
    if (det == 0.0f || !std::isfinite(det)) return false;
    // A point goes to clip space as q = p M, so p . plane equals q . (M^-1 plane): each output
    // term is a row of the inverse times the world plane. If M scales x, y and z by 2, the plane
    // (0, 1, 0, -3) becomes (0, 0.5, 0, -3); height 3 lands at 6, and 0.5 * 6 - 3 is again 0.
    for (int r = 0; r < 4; ++r) {
        double sum = 0.0;
        for (int c = 0; c < 4; ++c) sum += double(inverse.m[r][c]) * world[c];
        out[r] = float(sum);
    }
    return true;
}

}  // namespace

// The parts hold plain pointers, so the surfaces are deleted before the entries that lead to them
// are dropped.
void SceneWater::Clear() {
    for (WaterPart& p : parts) delete p.surface;
    parts.clear();
    time = 0.0;
}

bool AttachWater(SceneLightState& scene, SceneWater& water, render::PartRenderData& part,
                 const Transform3d& world, TextRef editorName) {
    const WaterEditor* editor = FindEffect<WaterEditor>(scene.registry, editorName);
    if (editor == nullptr) return false;
    WaterSurface* surface = new (std::nothrow) WaterSurface(editor);
    if (surface == nullptr) return false;
    Vector3d reference = {0.0, 0.0, 0.0};
    // Without a mesh, or with an empty one, the reference is the local origin and so ends up at
    // the transform's translation.
    if (part.mesh != nullptr && part.mesh->positions.count > 0) {
        const Float3& p = part.mesh->positions[0];
        reference = {p.x, p.y, p.z};
    }
    world.TransformPointDouble(reference);
    surface->reference = reference;
    // The array owns the surface once Add succeeds; on a negative result no entry holds it, so it
    // is freed here.
    if (water.parts.Add({&part, surface, world}) < 0) {
        delete surface;
        return false;
    }
    return true;
}

void WaterRenderer::LoadTextures() {
    normalMap = nullptr;
    const auto get = Content().getImagePackage;
    ImagePackageSet* set = g_dataContext.imagePackages;
    package = get != nullptr && set != nullptr
                  ? reinterpret_cast<imagePackage::Package*>(get(set, TextRef(kWaterPackage)))
                  : nullptr;
    if (package != nullptr) normalMap = package->FindImage(TextRef(kWaterNormalMap));
}

// The waves are rebuilt from the running total while the scroll adds up its own steps. Call it
// once per scene step, not per view: a second call would double the speed of both.
void UpdateWater(SceneWater& water, double dt) {
    water.time += dt;
    for (WaterPart& p : water.parts) p.surface->Scroll(dt);
}

void WaterRenderer::FindImages(WaterSurface& s) const {
    // The sky and fresnel images come from the water's own package.
    s.skyImage = nullptr;
    // Both are cleared before the early return, so no pointer from an earlier look-up lingers. A
    // null sky image later selects a program without sky; a null fresnel image falls back to a
    // global one.
    s.fresnelImage = nullptr;
    if (package == nullptr || s.editor == nullptr) return;
    if (s.editor->skyImage.IsSet()) s.skyImage = package->FindImage(s.editor->skyImage.text.View());
    if (s.editor->fresnelImage.IsSet())
        s.fresnelImage = package->FindImage(s.editor->fresnelImage.text.View());
}

int32_t WaterRenderer::Prepare(dx9::Device& device, View& view, SceneWater& water) {
    visible = 0;
    for (WaterPart& p : water.parts) {
        WaterSurface& s = *p.surface;
        if (p.part == nullptr || !VisibleIn(*p.part) || view.camera == nullptr) {
            s.stencil = 0;
            continue;
        }
        // Counting up before the assignment keeps 0 free as the mark for hidden: with the second
        // of three parts hidden the numbers are 1, 0, 2.
        s.stencil = ++visible;
        FindImages(s);
        // CreateDeviceResources stores the device in the surface, so later views skip this block.
        // It comes before the update because UploadVertices needs the vertex buffer.
        if (s.device == nullptr && device.GetDevice() != nullptr) {
            s.CreateDeviceResources(device);
            device.AddObject(&s);
        }
        if (s.Update(*view.camera, water.time)) s.UploadVertices();
    }
    return visible;
}

void WaterRenderer::RenderReflections(dx9::Device& device, View& view, SceneWater& water) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || visible == 0 || view.camera == nullptr) return;
    RenderScene* scene = view.scene;
    const int32_t instances = scene != nullptr ? scene->InstanceCount() : 0;
    d->SetRenderState(RenderState::SeparateAlphaBlendEnable, 1);
    d->SetRenderState(RenderState::SrcBlendAlpha, uint32_t(gpu::Blend::One));
    d->SetRenderState(RenderState::DestBlendAlpha, uint32_t(gpu::Blend::One));
    for (WaterPart& p : water.parts) {
        WaterSurface& s = *p.surface;
        if (s.stencil == 0 || s.reflection.surface == nullptr ||
            s.reflectionDepth.surface == nullptr)
            continue;
        // The clip plane and the drawn parts both use s.camera, so it is mirrored before either.
        s.MirrorCamera(*view.camera);
        d->SetRenderTarget(0, s.reflection.surface);
        d->SetDepthStencilSurface(s.reflectionDepth.surface);
        d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, 0, 1.0f, 0);
        const float offset = s.editor != nullptr ? s.editor->reflectClipping.Number() : 0.0f;
        // The plane reads y + offset - level >= 0: with level 10 and offset 0.5 it is (0, 1, 0,
        // -9.5) and keeps points from y = 9.5 up, so a strip just under the surface stays in the
        // reflection.
        const float plane[4] = {0.0f, 1.0f, 0.0f, offset - s.Level()};
        float clip[4];
        const bool clipped = ClipSpacePlane(s.camera, plane, clip);
        // Direct3D 9 tests user planes against the clip-space output of a vertex program, hence
        // the converted plane. If the matrix has no inverse, the reflection is drawn unclipped.
        if (clipped) {
            d->SetClipPlane(0, clip);
            d->SetRenderState(RenderState::ClipPlaneEnable, 1);
        }
        d->SetRenderState(RenderState::AlphaBlendEnable, 0);
        d->SetRenderState(RenderState::AlphaTestEnable, 0);
        const ReflectionPass pass{&s.camera, &s};
        for (int32_t i = 0; i < instances; ++i) {
            RenderInstance* instance = scene->InstanceAt(i);
            if (instance == nullptr || instance->hidden != 0) continue;
            for (int32_t k = 0; k < instance->partCount; ++k) {
                if (PartRenderData* part = instance->parts[k].part)
                    DrawReflectedInstance(device, view, *part, pass);
            }
        }
        // Turned off after each surface, so one whose plane cannot be converted is not cut by the
        // plane of the surface before it.
        d->SetRenderState(RenderState::ClipPlaneEnable, 0);
    }
    // The plane goes too: some drivers still cut by a plane that is set but
    // not enabled.
    d->SetClipPlane(0, kNoClipPlane);
    view.BindTargets(*d, true);
    d->SetRenderState(RenderState::SeparateAlphaBlendEnable, 0);
}

void WaterRenderer::Draw(dx9::Device& device, View& view, SceneWater& water) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || visible == 0 || view.camera == nullptr) return;
    Camera& camera = *view.camera;
    const bool wireframe = DebugRender.wireframe != 0;
    // The outlines: every covered pixel takes the surface's number.
    d->SetRenderState(RenderState::StencilEnable, 1);
    // Always with Replace stamps the number on pixels that pass the depth test; Keep on a depth
    // failure leaves out those behind nearer geometry. Depth is not written, so where two unhidden
    // outlines overlap the later part's number stands.
    d->SetRenderState(RenderState::StencilFunc, uint32_t(gpu::Cmp::Always));
    d->SetRenderState(RenderState::StencilMask, kAllStencilBits);
    d->SetRenderState(RenderState::StencilWriteMask, kAllStencilBits);
    d->SetRenderState(RenderState::StencilFail, uint32_t(gpu::StencilOp::Keep));
    d->SetRenderState(RenderState::StencilZFail, uint32_t(gpu::StencilOp::Keep));
    d->SetRenderState(RenderState::StencilPass, uint32_t(gpu::StencilOp::Replace));
    d->SetRenderState(RenderState::ColorWriteEnable, 0);
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    // In wireframe the outline must still be filled, or the stencil would hold the number just
    // along the triangle edges and the grid would be cut to those lines.
    if (wireframe) d->SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Solid));
    ShaderSet& set = device.shaders;
    d->SetVertexShader(set.fx0.vertexShader);
    d->SetPixelShader(set.ps0c.pixelShader);
    using namespace render_shaders;
    SetEffectConstant(*d, ConstantStage::Pixel, set.ps0c.constants[kFnTex0].pixelRegister,
                      kOutlineColour, 1);
    for (WaterPart& p : water.parts) {
        if (p.surface->stencil == 0) continue;
        d->SetRenderState(RenderState::StencilRef, uint32_t(p.surface->stencil));
        camera.world = p.world;
        camera.UpdateMatrices();
        SetEffectConstant(*d, ConstantStage::Vertex, set.fx0.constants[kFnWorld].vertexRegister,
                          &camera.worldMatrix.m[0][0], 4);
        SetEffectConstant(*d, ConstantStage::Vertex, set.fx0.constants[kFnViewProj].vertexRegister,
                          &camera.viewProjection.m[0][0], 4);
        // A transform that mirrors the mesh reverses the winding of its triangles, so the culled
        // side swaps with the handedness.
        d->SetRenderState(RenderState::CullMode,
                          uint32_t(p.world.IsRightHanded() ? gpu::Cull::Cw : gpu::Cull::Ccw));
        if (p.part->mesh == nullptr) continue;
        for (const MeshSubset& subset : p.part->mesh->subsets)
            DrawMeshSubset(device, *p.part->mesh, subset, p.part);
    }
    // The grid's vertices are already in world space, so the last part's transform must not stay
    // in the camera.
    camera.world.SetScaledIdentity(1.0);
    camera.UpdateMatrices();
    // The second round reads the stencil without changing it, so drawing one surface cannot spoil
    // the match for the next.
    d->SetRenderState(RenderState::StencilWriteMask, 0);
    d->SetRenderState(RenderState::StencilFail, uint32_t(gpu::StencilOp::Keep));
    d->SetRenderState(RenderState::StencilZFail, uint32_t(gpu::StencilOp::Keep));
    d->SetRenderState(RenderState::StencilPass, uint32_t(gpu::StencilOp::Keep));
    d->SetRenderState(RenderState::ColorWriteEnable, kAllColourWrites);
    d->SetRenderState(RenderState::ZWriteEnable, 1);
    d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::Cw));
    if (wireframe) d->SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Wireframe));
    // Each surface where the stencil holds its number.
    for (WaterPart& p : water.parts) {
        if (p.surface->stencil == 0) continue;
        d->SetRenderState(RenderState::StencilEnable, 1);
        d->SetRenderState(RenderState::StencilFunc, uint32_t(gpu::Cmp::Equal));
        d->SetRenderState(RenderState::StencilRef, uint32_t(p.surface->stencil));
        p.surface->Draw(device, view, camera, normalMap);
    }
    d->SetRenderState(RenderState::StencilEnable, 0);
}

}  // namespace effects
