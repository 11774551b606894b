/*
 * Draws a scene's motion trails in two passes that share one setup of states, programs and
 * constants: Draw blends the strips over the picture, Render lays refraction normals into the
 * distortion map. LoadTextures has to run first, since both passes look up their images in the
 * package it stores. Both leave at once when the scene counts no live trails, so the count must be
 * current by then. Afterwards each turns blending off and depth writes on again.
 */
#include "effects/trails/trail_renderer.h"

#include "effects/lights/scene_light_state.h"
#include "effects/passes/effect_pass_states.h"
#include "effects/trails/motion_trail.h"
#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_scene.h"
#include "render/render_targets.h"
#include "render/sampler_presets.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"

namespace effects {

namespace gpu = platform::gpu;
using gpu::RenderState;

namespace {

// The renderer's default texture: the global image "tex0".
constexpr uint32_t kDefaultImage = 0;
constexpr uint32_t kTrailStages = 2;

const imagePackage::ImageRecord* ImageAt(imagePackage::Package* package, int32_t index) {
    // A trail without an image carries -1, and the package is null when it could not be had. Both
    // end as null here, so callers may pass an index unchecked and then choose a fallback or skip
    // the trail.
    if (package == nullptr || index < 0 || uint32_t(index) >= package->ImageCount()) return nullptr;
    return package->Image(uint32_t(index));
}

void BindImage(dx9::Device& device, uint32_t stage, const imagePackage::ImageRecord* image) {
    SetTexture(device, stage, image != nullptr ? image->handle : nullptr);
}

// States, programs, constants and samplers both passes share.
void BeginTrailPass(dx9::Device& device, const View& view,
                    const shaderPackage::ShaderLink& pixelProgram) {
    gpu::Device& d = *device.GetDevice();
    d.SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::None));
    d.SetRenderState(RenderState::AlphaBlendEnable, 1);
    // The source factor is One, so colours must arrive already multiplied by their alpha: 0.4 at
    // alpha 0.5 over 0.6 gives 0.4 + 0.6 * 0.5 = 0.7.
    d.SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::One));
    d.SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    // Strips are see-through; if they wrote depth, one trail could hide another drawn after it.
    d.SetRenderState(RenderState::ZWriteEnable, 0);
    // Both passes run this vertex program, so its registers come from this link. The fog colour's
    // register is read from the pixel program actually bound, as the two may place it differently.
    const render_shaders::FN_FX& trail = device.shaders.trail;
    d.SetVertexShader(trail.vertexShader);
    d.SetPixelShader(pixelProgram.pixelShader);
    using namespace render_shaders;
    const Camera& camera = *view.camera;
    SetEffectConstant(d, ConstantStage::Vertex, trail.constants[kFnViewProj].vertexRegister,
                      &camera.viewProjection.m[0][0], 4);
    const Vector3d& at = camera.pose.current.translation;
    const float eye[4] = {float(at.x), float(at.y), float(at.z), 0.0f};
    SetEffectConstant(d, ConstantStage::Vertex, trail.constants[kFxViewPos].vertexRegister, eye, 1);
    SetEffectConstant(d, ConstantStage::Vertex, trail.constants[kFxFogAttn].vertexRegister,
                      view.fogRamp[0], 1);
    SetEffectConstant(d, ConstantStage::Pixel, pixelProgram.constants[kFxFogColor].pixelRegister,
                      view.fogColour[0], 1);
    for (uint32_t stage = 0; stage < kTrailStages; ++stage) SetSamplerClampMip(d, stage);
}

bool HasLiveTrails(const SceneLightState& scene, const View& view, dx9::Device& device) {
    return scene.liveTrails > 0 && view.camera != nullptr && device.GetDevice() != nullptr;
}

}  // namespace

imagePackage::Package* MotionTrailPackage() {
    const auto get = Content().getImagePackage;
    ImagePackageSet* set = g_dataContext.imagePackages;
    if (get == nullptr || set == nullptr) return nullptr;
    return reinterpret_cast<imagePackage::Package*>(get(set, TextRef(kMotionTrailPackage)));
}

void TrailRenderer::LoadTextures() {
    package = MotionTrailPackage();
    if (package == nullptr) return;
    const uint32_t images = package->ImageCount();
    for (uint32_t i = 0; i < images; ++i) package->UseImage(int32_t(i), 0);
}

void TrailRenderer::ReleaseTextures() {
    if (package != nullptr) package->ReleaseTextures();
}

void TrailRenderer::Draw(dx9::Device& device, View& view, SceneLightState& scene, float opacity) {
    if (!HasLiveTrails(scene, view, device)) return;
    gpu::Device& d = *device.GetDevice();
    const bool wireframe = DebugRender.wireframe != 0;
    d.SetRenderState(RenderState::AlphaTestEnable, 0);
    if (wireframe) d.SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Wireframe));
    BeginTrailPass(device, view, device.shaders.trail);
    const imagePackage::ImageRecord* fallback = device.globalImages[kDefaultImage];
    for (MotionTrail* trail : scene.trails) {
        if (trail->state == kTrailOff) continue;
        const imagePackage::ImageRecord* edge = ImageAt(package, trail->edgeImage);
        BindImage(device, 0, wireframe ? fallback : ImageAt(package, trail->image));
        BindImage(device, 1, wireframe || edge == nullptr ? fallback : edge);
        DrawTrailStrip(device, view, *trail, kTrailColourPass, opacity);
    }
    d.SetRenderState(RenderState::AlphaBlendEnable, 0);
    d.SetRenderState(RenderState::ZWriteEnable, 1);
    // Solid is set even when wireframe was off, so the state after the pass is the same either
    // way.
    d.SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Solid));
    ResetEffectPass(d, kTrailStages);
}

void TrailRenderer::Render(dx9::Device& device, View& view, SceneLightState& scene) {
    if (!HasLiveTrails(scene, view, device) || DebugRender.wireframe != 0 ||
        FrameOptions.refraction == 0 || view.scene == nullptr)
        return;
    RenderTargetSet* target = view.scene->DistortionTargets();
    if (target == nullptr) return;
    // The surface is made on first need. The second test catches a Create that failed: this pass
    // is dropped and the next call tries again.
    if (target->map.surface == nullptr) target->Create(device);
    if (target->map.surface == nullptr) return;
    gpu::Device& d = *device.GetDevice();
    // BeginView runs only while drawn is 0, so a map already drawn into is added to instead of
    // being begun anew.
    if (target->drawn == 0)
        target->BeginView(device, {int32_t(view.rect[0]), int32_t(view.rect[1]),
                                   int32_t(view.rect[2]), int32_t(view.rect[3])});
    d.SetRenderTarget(0, target->map.surface);
    BeginTrailPass(device, view, device.shaders.ps_trail_rn);
    const imagePackage::ImageRecord* fallback = device.globalImages[kDefaultImage];
    for (MotionTrail* trail : scene.trails) {
        // A trail without a normal image is left out rather than given the default texture, whose
        // colours would be read as normals.
        const imagePackage::ImageRecord* normals = ImageAt(package, trail->refractionImage);
        if (trail->state == kTrailOff || normals == nullptr) continue;
        const imagePackage::ImageRecord* edge = ImageAt(package, trail->edgeImage);
        BindImage(device, 0, normals);
        BindImage(device, 1, edge != nullptr ? edge : fallback);
        DrawTrailStrip(device, view, *trail, kTrailRefractionPass, 1.0f);
    }
    // Target 0 goes back to the view's colour surface, or whatever is drawn next would land in the
    // distortion map.
    d.SetRenderTarget(0, view.colourTarget != nullptr ? view.colourTarget->surface : nullptr);
    d.SetRenderState(RenderState::AlphaBlendEnable, 0);
    d.SetRenderState(RenderState::ZWriteEnable, 1);
    ResetEffectPass(d, kTrailStages);
}

}  // namespace effects
