/*
 * Turns a rendered view into its final picture: bloom, light masks, levels, saturation, depth of
 * field and film grain, drawn as full-screen quads through the chain's own targets. PrepareFrame
 * has to run first in a frame, because Apply builds its bloom from the scaled copy made there.
 * Apply copies the view aside, adds to that copy, and draws the combined result back over the
 * view. MeasureLuminance and ReadLuminance share the luminance target with PrepareFrame and
 * average it on the CPU, so a reading shows whatever filled it last. Each path that draws puts the
 * depth states back at its end.
 */
#include "render/post_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_shaders.h"
#include "render/render_targets.h"
#include "render/scene_effects.h"
#include "render/screen_filter.h"
#include "render/screen_quad.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mt_random.h"

namespace render {

namespace gpu = platform::gpu;
using gpu::RenderState;
using gpu::SamplerState;

namespace {

// Slots of the device's global images.
constexpr uint32_t kGlobalNoise = 4;
constexpr uint32_t kGlobalShadowScatter = 11;
// The final pass's sampler stages.
constexpr uint32_t kStageFrame = 0, kStageBloom = 1, kStageDof = 2, kStageScatter = 3,
                   kStageNoise = 4;
constexpr float kBloomDeviation = 3.0f;
constexpr float kMinSaturation = 0.0f, kMaxSaturation = 1.0f;
constexpr float kMinExponent = 0.1f;
constexpr float kBrightenLevel = 0.3f, kBrightenGain = 3.5f;
constexpr double kRandomRange = 4294967295.0;

void Sampler(gpu::Device* d, uint32_t stage, gpu::TextureFilter minMag, gpu::TextureAddress address,
             gpu::TextureFilter mag) {
    d->SetSamplerState(stage, SamplerState::MinFilter, uint32_t(minMag));
    d->SetSamplerState(stage, SamplerState::MagFilter, uint32_t(mag));
    d->SetSamplerState(stage, SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    d->SetSamplerState(stage, SamplerState::AddressU, uint32_t(address));
    d->SetSamplerState(stage, SamplerState::AddressV, uint32_t(address));
}

void Sampler(gpu::Device* d, uint32_t stage, gpu::TextureFilter filter) {
    Sampler(d, stage, filter, gpu::TextureAddress::Clamp, filter);
}

// After the chain's passes: depth writes and the usual compare again.
void RestoreDepthStates(gpu::Device* d) {
    d->SetRenderState(RenderState::ZWriteEnable, 1);
    d->SetRenderState(RenderState::ZFunc, uint32_t(gpu::Cmp::LessEqual));
}

void LogProbe(const char* what, float kept) {
    char line[120];
    snprintf(line, sizeof(line), "luminance probe %s; keeping %g", what, double(kept));
    runtime::LogLine(runtime::kLogError, line);
}

// One unit-square quad of the colour through the bound programs.
void DrawQuad(dx9::Device& device, uint32_t colour) {
    const float xs[4] = {0.0f, 0.0f, 1.0f, 1.0f}, ys[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    DrawBatch& batch = device.batches[0];
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    if (ScreenQuad::Add(device, xs, ys, colour) == nullptr) return;
    batch.Flush();
}

gpu::Rect RectOfView(const View& view) {
    return {int32_t(view.rect[0]), int32_t(view.rect[1]), int32_t(view.rect[2]),
            int32_t(view.rect[3])};
}

// The size matters as much as the surface: ReadLuminance divides by the pixel count and Apply by
// width and height.
bool Usable(const ResourcePair& pair) {
    return pair.surface != nullptr && pair.width != 0 && pair.height != 0;
}

// Entry 0 of a group is skipped; the three components sit at 1 to 3.
float Component(const PostParam (&group)[kPostGroupSize], int32_t k) {
    return group[1 + k].value;
}

void Set4(float (&out)[4], const float (&rgb)[3], float w = 0.0f) {
    out[0] = rgb[0];
    out[1] = rgb[1];
    out[2] = rgb[2];
    out[3] = w;
}

}  // namespace

// Gamma1, gamma2 and saturation are stored as offsets from 1, so without brighten a block of zeros
// is neutral: black point 0, scale 1, exponent 1, saturation 1.
PostLevels ComputePostLevels(const PostEffectParams& params, bool brighten) {
    PostLevels levels;
    for (int32_t k = 0; k < 3; ++k) {
        const float g0 = Component(params.gamma0, k);
        const float g1 = Component(params.gamma1, k) + 1.0f;
        // The floor keeps the exponent positive: a base of 0 raised to 0 would give 1, and to a
        // negative power infinity.
        const float g2 = std::max(Component(params.gamma2, k) + 1.0f, kMinExponent);
        const float s =
            std::clamp(Component(params.saturation, k) + 1.0f, kMinSaturation, kMaxSaturation);
        // A white point on the black point would divide by zero.
        float range = g1 - g0;
        // Written as a negation so that a NaN range is replaced too; a small negative range keeps
        // its sign.
        if (!(std::fabs(range) >= kLevelsEpsilon))
            range = range < 0.0f ? -kLevelsEpsilon : kLevelsEpsilon;
        float scale = 1.0f / range;
        if (brighten) {
            // Below the black point the curve is 0, not the NaN of a
            // negative base.
            const float base = std::max(0.0f, (kBrightenLevel - g0) * scale);
            // Folds the power curve's value at the brighten level into the scale: with neutral
            // parameters 0.3 to the power 1, times 3.5, gives 1.05.
            scale *= kBrightenGain * std::pow(base, g2);
        }
        levels.g0[k] = g0;
        levels.scale[k] = scale;
        levels.g2[k] = g2;
        levels.saturation[k] = s;
    }
    return levels;
}

// Each option is one bit of an index from 0 to 7, which must match the order of the variants of
// ps_screen_final: depth of field with simple filters is 1 + 4 = 5.
int32_t PostFinalVariant(bool dof, bool grain, bool simpleFilters) {
    return (dof ? 1 : 0) + 2 * (grain ? 1 : 0) + 4 * (simpleFilters ? 1 : 0);
}

void PostChain::PrepareFrame(dx9::Device& device, View& view) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.colourTarget == nullptr || view.colourTarget->surface == nullptr)
        return;
    ResourcePair& scaled = targets[kPostScaled];
    if (!Usable(scaled)) return;
    const gpu::Rect source = RectOfView(view);
    d->StretchRect(view.colourTarget->surface, &source, scaled.surface, nullptr,
                   gpu::TextureFilter::Linear);
    ScreenFilter::SetPassStates(device);
    ScreenFilter::Box4x4(device, scaled, targets[kPostReduced], false);
    ScreenFilter::Box4x4(device, targets[kPostReduced], targets[kPostLuminance], true);
    view.BindTargets(*d, true);
    RestoreDepthStates(d);
}

float PostChain::MeasureLuminance(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    ResourcePair& grey = targets[kPostLuminance];
    if (d == nullptr || !Usable(grey) || targets[kPostProbe].texture == nullptr) {
        return lastLuminance;
    }
    ScreenFilter::SetPassStates(device);
    ScreenFilter::Box4x4(device, targets[kPostProbe], grey, true);
    RestoreDepthStates(d);
    return ReadLuminance(device);
}

// Every failure returns the last good value, and lastLuminance changes only after a finite mean,
// so one bad frame cannot spoil later readings.
float PostChain::ReadLuminance(dx9::Device& device) {
    ResourcePair& grey = targets[kPostLuminance];
    if (device.GetDevice() == nullptr || !Usable(grey)) return lastLuminance;
    gpu::LockedRect locked;
    if (!gpu::Succeeded(
            grey.surface->LockRect(&locked, nullptr, gpu::kLockReadOnly | gpu::kLockNoSysLock)) ||
        locked.bits == nullptr) {
        LogProbe("could not be read", lastLuminance);
        return lastLuminance;
    }
    double sum = 0.0;
    for (uint32_t row = 0; row < grey.height; ++row) {
        // Rows are stepped by the pitch in bytes, which can be larger than the width times four;
        // each texel is read as a single float.
        const float* values = reinterpret_cast<const float*>(
            static_cast<const uint8_t*>(locked.bits) + size_t(row) * locked.pitch);
        for (uint32_t x = 0; x < grey.width; ++x) sum += values[x];
    }
    // Unlocked before the mean is tested, so the early return below leaves no lock behind.
    grey.surface->UnlockRect();
    const double mean = sum / (double(grey.width) * grey.height);
    if (!std::isfinite(mean)) {
        LogProbe("is not finite", lastLuminance);
        return lastLuminance;
    }
    lastLuminance = float(mean);
    return lastLuminance;
}

// Returns 1 once the picture is drawn and 0 when a condition fails; all those tests come before
// the first change to the device.
int32_t PostChain::Apply(dx9::Device& device, View& view) {
    // 1. Only a filled post block, and never over wireframe.
    if (view.post.reserved != 2 || DebugRender.wireframe != 0) return 0;
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || view.colourTarget == nullptr || view.colourTarget->surface == nullptr)
        return 0;
    ResourcePair& frame = targets[kPostFrame];
    if (!Usable(frame)) return 0;
    const PostEffectParams& params = view.post.params;

    // 2. The frame's rectangle aside.
    const gpu::Rect rect = RectOfView(view);
    // The final pass cannot sample the target it draws to, so it reads this copy. The same
    // rectangle on both sides keeps every pixel in place, which is why no filter is needed.
    d->StretchRect(view.colourTarget->surface, &rect, frame.surface, &rect,
                   gpu::TextureFilter::None);

    // 3.-8. The bloom pyramid.
    ScreenFilter::SetPassStates(device);
    float deviations[2] = {kBloomDeviation, kBloomDeviation};
    // The second deviation is stretched by the aspect: 4 to 3 gives 3 and 4. Without a camera, or
    // with a zero aspectY, both stay at 3.
    if (view.camera != nullptr && view.camera->aspectY != 0.0f)
        deviations[1] = kBloomDeviation * view.camera->aspectX / view.camera->aspectY;
    ScreenFilter::BrightPass(device, targets[kPostScaled], targets[kPostBright],
                             params.brightFactor.value, params.glowFilter.value);
    ScreenFilter::Gauss5x5(device, targets[kPostBright], targets[kPostBrightBlur]);
    ScreenFilter::Box2x2(device, targets[kPostBrightBlur], targets[kPostHalf]);
    ScreenFilter::Box2x2(device, targets[kPostHalf], targets[kPostQuarter]);
    ScreenFilter::Gauss5x5(device, targets[kPostHalf], targets[kPostBloom1]);
    // kPostHalf is handed to this pass as well, so the steps that read it, into kPostQuarter and
    // kPostBloom1, come before.
    ScreenFilter::GaussPass(device, targets[kPostBloom1], targets[kPostHalf], kBloomStrength,
                            deviations);
    ScreenFilter::Gauss5x5(device, targets[kPostQuarter], targets[kPostBloom2]);
    ScreenFilter::GaussPass(device, targets[kPostBloom2], targets[kPostQuarter], kBloomStrength,
                            deviations);

    // 9. Level 2 added onto level 1 at half intensity.
    Sampler(d, 0, gpu::TextureFilter::Linear);
    d->SetRenderState(RenderState::AlphaBlendEnable, 1);
    d->SetRenderState(RenderState::SrcBlend, uint32_t(gpu::Blend::One));
    d->SetRenderState(RenderState::DestBlend, uint32_t(gpu::Blend::One));
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    d->SetPixelShader(device.shaders.screen.pixelShader);
    if (Usable(targets[kPostBloom1])) {
        d->SetRenderTarget(0, targets[kPostBloom1].surface);
        d->SetTexture(0, targets[kPostBloom2].texture);
        DrawQuad(device, kBloomLevelColour);
    }
    d->SetRenderState(RenderState::AlphaBlendEnable, 0);

    // 10. The light masks into the frame copy.
    d->SetRenderTarget(0, frame.surface);
    // The view's depth accompanies the copy so that the masks can be tested against the scene.
    // They go into the copy because the final pass draws that over the view.
    d->SetDepthStencilSurface(view.depthTarget != nullptr ? view.depthTarget->surface : nullptr);
    view.ApplyViewport(*d);
    TheSceneEffects().DrawLightMasks(device, view, kPostLightMaskFactor);

    // 11. Back to the view's targets.
    view.BindTargets(*d, true);
    // The view's depth buffer is bound again, so the quad must neither fail against it nor write
    // to it.
    d->SetRenderState(RenderState::ZWriteEnable, 0);
    d->SetRenderState(RenderState::ZFunc, uint32_t(gpu::Cmp::Always));
    render_shaders::FN_SCREEN& screen = device.shaders.screen;
    d->SetVertexShader(screen.vertexShader);
    VertexConstant::Set(screen.constants[render_shaders::kScreenProj], d, kUnitSquareToClip, 4);
    d->SetTexture(kStageFrame, frame.texture);
    d->SetTexture(kStageBloom, targets[kPostBloom1].texture);
    Sampler(d, kStageFrame, gpu::TextureFilter::Point);
    Sampler(d, kStageBloom, gpu::TextureFilter::Linear);

    // 12. The final program.
    const uint8_t* options = device.options.shaderOptions;
    const bool dof = view.IsDepthOfFieldActive();
    const bool grain = options[1] != 0 && view.global.filmGrain.value != 0.0f;
    shaderPackage::ShaderLink& link =
        *device.shaders.ps_screen_final.Variant(PostFinalVariant(dof, grain, options[2] == 0));
    d->SetRenderState(RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    d->SetPixelShader(link.pixelShader);

    // 13.-14. Levels and saturation.
    const PostLevels levels = ComputePostLevels(params, options[2] != 0);
    const float w = float(frame.width), h = float(frame.height);
    // One texel and half a texel in texture coordinates; a frame 1280 wide gives 1/1280 and
    // 1/2560.
    const float viewport[4] = {1.0f / w, 1.0f / h, 0.5f / w, 0.5f / h};
    float reg[4];
    PixelConstant::Set(link.constants[render_shaders::kFinalViewport], d, viewport, 1);
    Set4(reg, levels.saturation);
    PixelConstant::Set(link.constants[render_shaders::kFinalSaturation], d, reg, 1);
    Set4(reg, levels.g0);
    PixelConstant::Set(link.constants[render_shaders::kGamma0], d, reg, 1);
    Set4(reg, levels.scale);
    PixelConstant::Set(link.constants[render_shaders::kGamma1], d, reg, 1);
    Set4(reg, levels.g2);
    PixelConstant::Set(link.constants[render_shaders::kGamma2], d, reg, 1);

    // 15. Depth of field.
    if (dof) {
        d->SetTexture(kStageDof, DepthOfFieldTarget(device.targets).texture);
        Sampler(d, kStageDof, gpu::TextureFilter::Point);
        SetImageTexture(device, kStageScatter, device.globalImages[kGlobalShadowScatter]);
        Sampler(d, kStageScatter, gpu::TextureFilter::Point, gpu::TextureAddress::Wrap,
                gpu::TextureFilter::Point);
        const float e = params.dofBlurExtent.value / kBlurExtentWidth;
        // Scaling y by w / h makes the blur equally wide in pixels: at 1280x720 an e of 0.01 is
        // 12.8 pixels both ways.
        const float extent[4] = {e, e * w / h, 0.0f, 0.0f};
        PixelConstant::Set(link.constants[render_shaders::kFinalBlurExtent], d, extent, 1);
    }

    // 16. Film grain at a new place each frame.
    if (grain) {
        SetImageTexture(device, kStageNoise, device.globalImages[kGlobalNoise]);
        Sampler(d, kStageNoise, gpu::TextureFilter::Point, gpu::TextureAddress::Wrap,
                gpu::TextureFilter::Linear);
        // Two separate draws move the noise independently in x and y, up to the frame's width and
        // height. They advance the shared generator, so grain also shifts the sequence other users
        // of it see.
        const double r1 = runtime::g_random.Next() / kRandomRange;
        const double r2 = runtime::g_random.Next() / kRandomRange;
        const float grainParams[4] = {view.global.filmGrain.value, float(r1 * w), float(r2 * h),
                                      0.0f};
        PixelConstant::Set(link.constants[render_shaders::kFilmGrainParams], d, grainParams, 1);
    }

    // 17. The frame.
    DrawQuad(device, 0xFFFFFFFFu);
    // The bloom and depth of field textures are render targets too, and must not stay bound as
    // inputs when they are next drawn to.
    for (uint32_t stage = kStageBloom; stage <= kStageNoise; ++stage) d->SetTexture(stage, nullptr);
    RestoreDepthStates(d);
    return 1;
}

}  // namespace render
