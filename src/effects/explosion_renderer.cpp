/*
 * Distorts a view around its explosions and feeds bloom items into its post parameters. Draw takes
 * one copy of the view's picture, then covers the view with a blended quad per explosion, each
 * with constants worked out from its editor, screen position and distance. The copy texture comes
 * from RestoreDeviceResources and goes with ReleaseDeviceResources. ApplyBloomEffects runs apart
 * from the renderer and shares only the effect list and DistanceWeight with it.
 */
#include "effects/explosion_renderer.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "effects/editors/effect_editors.h"
#include "effects/lights/scene_light_state.h"
#include "effects/passes/effect_pass_states.h"
#include "effects/scene_effect.h"
#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/draw_batch.h"
#include "render/global_textures.h"
#include "render/image_package.h"
#include "render/render_shaders.h"
#include "render/sampler_presets.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "render/view_effects.h"

namespace effects {

namespace gpu = platform::gpu;
using gpu::RenderState;
using gpu::SamplerState;

namespace {

double Dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

float NumberOr(const EffectParam& p, float unset) {
    return p.IsNumber() ? p.Number() : unset;
}

// The horizontal extent and noise are multiplied by height over width, so that as fractions of the
// view they span as many pixels across as down. In a view of 1600 by 900 the aspect is 0.5625: an
// extent of 0.01 is 9 pixels of the height, and 0.005625 is 9 pixels of the width.
ExplosionConstants Constants(float cx, float cy, float i, float e, float n, float aspect) {
    return {{cx + 0.5f, cy + 0.5f, 0.0f, i}, {aspect * e, e, aspect * n, n}};
}

}  // namespace

float DistanceWeight(float D, double distance) {
    // The negated test gives full strength for zero and for NaN, and keeps zero out of the
    // division. With D 2, a distance of 1 gives min(1, 2) = 1 and a distance of 8 gives 0.25.
    if (!(distance > 0.0)) return 1.0f;
    return float(std::min(1.0, double(D) / distance));
}

ExplosionConstants ExplosionItemConstants(const Camera& camera, const SceneEffectBlock& item,
                                          float aspect) {
    const ExplosionEditor& editor = *item.explosion;
    float e = NumberOr(editor.extent, kExplosionDefaultExtent);
    const float n = NumberOr(editor.noise, kExplosionDefaultNoise);
    float i = editor.scale;
    // A screen-space item brings its own screen point and weight. The weight touches the intensity
    // alone; the extent stays as the editor has it.
    if (item.screenSpace != 0)
        return Constants(item.screenX, item.screenY, i * item.explosionWeight, e, n, aspect);
    const Transform3d& pose = camera.pose.base;
    const Vector3d& C = pose.translation;
    const Vector3d P = {item.position.x, item.position.y, item.position.z};
    const Vector3d q = {P.x - C.x, P.y - C.y, P.z - C.z};
    Vector3d at = P;
    // View depth is negative in front of the camera. A point too near or behind keeps its sideways
    // and upward offsets and only its depth is replaced, which keeps the projection away from
    // depth zero and from the mirrored image of points behind. View offsets (0.3, 0, 2) become
    // (0.3, 0, -0.1).
    if (Dot(q, pose.axes.axisZ) > kExplosionNearestDepth) {
        const double x = Dot(q, pose.axes.axisX), y = Dot(q, pose.axes.axisY);
        const Vector3d& X = pose.axes.axisX;
        const Vector3d& Y = pose.axes.axisY;
        const Vector3d& Z = pose.axes.axisZ;
        const double z = kExplosionNearestDepth;
        at = {C.x + X.x * x + Y.x * y + Z.x * z, C.y + X.y * x + Y.y * y + Z.y * z,
              C.z + X.z * x + Y.z * y + Z.z * z};
    }
    const FloatPoint centre = camera.ProjectPoint(at);
    // The distance is measured to the item's true position, not to the moved point, so an
    // explosion far behind the camera is still weak.
    const float f =
        DistanceWeight(NumberOr(editor.distance, kExplosionDefaultDistance), std::sqrt(Dot(q, q)));
    // Intensity and extent both fade, the noise does not. With scale 2, extent 0.01, D 1 and a
    // distance of 4, f is 0.25, the intensity 0.5 and the extent 0.0025.
    i *= f;
    e *= f;
    return Constants(centre.x, centre.y, i, e, n, aspect);
}

// The editor's scale and distance are not read here: the intensity is fixed at 1 and the centre
// becomes (0.5, 0.5).
ExplosionConstants ScreenExplosionConstants(const ExplosionEditor& editor, float aspect) {
    return Constants(0.0f, 0.0f, 1.0f, NumberOr(editor.extent, kExplosionDefaultExtent),
                     NumberOr(editor.noise, kExplosionDefaultNoise), aspect);
}

ExplosionRenderer* ExplosionRenderer::Of(dx9::Device& device) {
    if (device.explosionRenderer != nullptr)
        return static_cast<ExplosionRenderer*>(device.explosionRenderer);
    ExplosionRenderer* renderer = new (std::nothrow) ExplosionRenderer(device);
    if (renderer == nullptr) return nullptr;
    device.explosionRenderer = renderer;
    device.AddObject(renderer);
    return renderer;
}

void ExplosionRenderer::RestoreDeviceResources() {
    gpu::Device* d = device_.GetDevice();
    // An existing texture is kept, so a second call neither leaks it nor makes another.
    if (d == nullptr || copy.texture != nullptr) return;
    // Halving a back buffer one pixel wide or high gives 0 in whole numbers, and a texture needs
    // at least one pixel each way.
    copy.width = std::max(1u, device_.backBuffer.width / 2);
    copy.height = std::max(1u, device_.backBuffer.height / 2);
    // A render target has to live in the default pool, whose contents do not survive a device
    // reset; hence the release and restore pair. The surface is fetched only after success, and
    // Draw tests it before copying.
    if (gpu::Succeeded(d->CreateTexture(copy.width, copy.height, 1, gpu::kUsageRenderTarget,
                                        gpu::Format::A8R8G8B8, gpu::Pool::Default, &copy.texture)))
        copy.AcquireSurface();
}

namespace {

void SetSampler(gpu::Device& d, uint32_t stage, gpu::TextureFilter filter,
                gpu::TextureAddress address) {
    d.SetSamplerState(stage, SamplerState::MagFilter, uint32_t(filter));
    d.SetSamplerState(stage, SamplerState::MinFilter, uint32_t(filter));
    d.SetSamplerState(stage, SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    d.SetSamplerState(stage, SamplerState::AddressU, uint32_t(address));
    d.SetSamplerState(stage, SamplerState::AddressV, uint32_t(address));
}

TextureHandle* GlobalImage(dx9::Device& device, uint32_t slot) {
    const imagePackage::ImageRecord* image = device.globalImages[slot];
    return image != nullptr ? image->handle : nullptr;
}

void SetConstants(gpu::Device& d, const render_shaders::FN_EXPLOSION& program,
                  const ExplosionConstants& k) {
    SetEffectConstant(d, ConstantStage::Pixel,
                      program.constants[render_shaders::kExplosionCenter].pixelRegister, k.c0, 1);
    SetEffectConstant(d, ConstantStage::Pixel,
                      program.constants[render_shaders::kExplosionExtent].pixelRegister, k.c1, 1);
}

}  // namespace

void ExplosionRenderer::DrawQuad(float width, float height) {
    DrawBatch& batch = device_.batches[0];
    BatchVertex* v = batch.ReserveVertices(6);
    if (v == nullptr) return;
    // Two triangles with the same winding, which matters because Draw culls one side. Positions
    // are pixels from the view's corner, while texture coordinates run from 0 to 1 over the whole
    // view.
    const float corners[6][4] = {{0, 0, 0, 0},          {0, height, 0, 1}, {width, height, 1, 1},
                                 {width, height, 1, 1}, {width, 0, 1, 0},  {0, 0, 0, 0}};
    for (int i = 0; i < 6; ++i)
        v[i] = {corners[i][0], corners[i][1], 0.0f, 0xFFFFFFFFu,
                corners[i][2], corners[i][3], 0.0f, 0.0f};
    batch.Flush();
}

void ExplosionRenderer::Draw(View& view, const SceneLightState* scene) {
    // Looked up before any device state changes, so a view without explosions costs only this walk
    // through the list.
    bool any = screenExplosion != nullptr;
    if (scene != nullptr) {
        for (const SceneEffectBlock* item : scene->effectBlocks)
            any = any || (item != nullptr && item->explosion != nullptr);
    }
    gpu::Device* d = device_.GetDevice();
    if (!any || d == nullptr || view.camera == nullptr) return;
    Camera& camera = *view.camera;

    camera.BuildScreenProjection();
    const render_shaders::FN_SCREEN& screen = device_.shaders.screen;
    d->SetVertexShader(screen.vertexShader);
    SetEffectConstant(*d, ConstantStage::Vertex,
                      screen.constants[render_shaders::kScreenProj].vertexRegister,
                      &camera.screenProjection.m[0][0], 4);

    if (view.colourTarget != nullptr && view.colourTarget->surface != nullptr &&
        copy.surface != nullptr) {
        const gpu::Rect source = {int32_t(view.rect[0]), int32_t(view.rect[1]),
                                  int32_t(view.rect[2]), int32_t(view.rect[3])};
        // A program cannot read the target it draws into, hence the copy. The view's rectangle
        // fills the whole copy, so coordinates 0 to 1 match the quad wherever the view lies. It is
        // taken once: overlapping explosions all distort the original picture and blend over each
        // other.
        d->StretchRect(view.colourTarget->surface, &source, copy.surface, nullptr,
                       gpu::TextureFilter::Linear);
    }

    d->SetTexture(kExplosionFrameStage, copy.texture);
    // The noise image has two neighbouring slots; target mode 1 takes the second.
    const uint32_t noise = kGlobalImageShadowScatter + (view.targetMode == 1 ? 1 : 0);
    SetTexture(device_, kExplosionNoiseStage, GlobalImage(device_, noise));
    SetTexture(device_, kExplosionMaskStage, GlobalImage(device_, kGlobalImageMaskRage));

    d->SetRenderState(RenderState::CullMode, uint32_t(gpu::Cull::Cw));
    d->SetRenderState(RenderState::AlphaBlendEnable, 1);
    // The program's alpha decides how much of the distorted picture replaces what is already in
    // the target.
    d->SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::SrcAlpha));
    d->SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    // Clamping repeats the border pixels when a distorted coordinate leaves the picture, instead
    // of bringing in the opposite edge. The noise wraps so that it can tile, and is read
    // unfiltered.
    SetSampler(*d, kExplosionFrameStage, gpu::TextureFilter::Linear, gpu::TextureAddress::Clamp);
    SetSampler(*d, kExplosionNoiseStage, gpu::TextureFilter::Point, gpu::TextureAddress::Wrap);
    SetSampler(*d, kExplosionMaskStage, gpu::TextureFilter::Linear, gpu::TextureAddress::Clamp);

    const float W = view.rect[2] - view.rect[0];
    const float H = view.rect[3] - view.rect[1];
    // A view without width has no aspect: nothing is drawn over it.
    const float aspect = W > 0.0f ? H / W : 0.0f;
    const render_shaders::FN_EXPLOSION& main = device_.shaders.ps_explosion;
    if (scene != nullptr) {
        for (const SceneEffectBlock* item : scene->effectBlocks) {
            if (item == nullptr || item->explosion == nullptr) continue;
            const render_shaders::FN_EXPLOSION& program =
                item->alternativeShader != 0 ? device_.shaders.ps_explosion_alt : main;
            d->SetPixelShader(program.pixelShader);
            // The registers are looked up in the chosen program, so program and constants must
            // change together for each item.
            SetConstants(*d, program, ExplosionItemConstants(camera, *item, aspect));
            DrawQuad(W, H);
        }
    }
    // Drawn last, over the scene's items, and with the main program in every case.
    if (screenExplosion != nullptr) {
        d->SetPixelShader(main.pixelShader);
        SetConstants(*d, main, ScreenExplosionConstants(*screenExplosion, aspect));
        DrawQuad(W, H);
    }
    ResetEffectPass(*d, kExplosionStages);
}

void ApplyBloomEffects(PostEffectParams& post, const View& view, const SceneLightState& scene) {
    for (const SceneEffectBlock* item : scene.effectBlocks) {
        if (item == nullptr || item->bloom == nullptr) continue;
        const BloomEditor& bloom = *item->bloom;
        // The item's own weight counts only in screen space; a world item overwrites it below.
        // With D 1, a camera 4 away and an editor weight of 0.8, the blend gets 0.25 * 0.8 = 0.2.
        float weight = item->bloomWeight;
        if (item->screenSpace == 0) {
            // Without a camera there is no distance to weigh a world item by.
            if (view.camera == nullptr) continue;
            const Vector3d& C = view.camera->pose.base.translation;
            const double dx = item->position.x - C.x, dy = item->position.y - C.y,
                         dz = item->position.z - C.z;
            const float D = bloom.params.distance.IsSet() ? bloom.params.distance.value
                                                          : kExplosionDefaultDistance;
            weight = DistanceWeight(D, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        post.Blend(bloom.params, weight * bloom.weight);
    }
}

}  // namespace effects
