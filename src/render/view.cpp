/*
 * Fills in a view's per-frame state and derives its fog ramps, shadow-mask mapping and exposure.
 * ViewSetup::Prepare has to run first, because the exposure, depth-of-field and film-grain tests
 * read the parameters it blends. Exposure is a feedback loop between frames: the probe's luminance
 * is divided by the factor stored last time, and the new factor goes back into ViewParams. Views
 * with null params use MainViewParams and so share one adaptation state.
 */
#include "render/view.h"

#include <algorithm>
#include <cmath>

#include "render/camera.h"
#include "render/render_flags.h"
#include "runtime/content/data_context.h"

namespace render {

namespace {

constexpr char kGlobalEffectName[] = "globalEffect\\default";

// a * b for row-vector matrices (a applied first).
Matrix4f Multiply(const Matrix4f& a, const Matrix4f& b) {
    Matrix4f out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Each sum is kept in double and rounded to float once, when it is stored.
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += double(a.m[r][k]) * b.m[k][c];
            out.m[r][c] = float(sum);
        }
    }
    return out;
}

void SetFour(float (&out)[4], float x, float y, float z, float w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

// The luminance limits of the post block.
float ApplyLimits(float l, const PostEffectParams& post) {
    // The bright limit is applied last, so it wins if the two cross. With limits 0.2 and 2, a
    // luminance of 0.05 becomes 0.2.
    if (post.darkLimit.IsSet()) l = std::max(l, post.darkLimit.value);
    if (post.brightLimit.IsSet()) l = std::min(l, post.brightLimit.value);
    return l;
}

float ExposureTarget(const PostEffectParams& post) {
    return post.exposure.IsSet() ? post.exposure.value : kDefaultExposure;
}

const RenderOptions kDefaultOptions;

}  // namespace

const RenderOptions& View::Options() const {
    return options != nullptr ? *options : kDefaultOptions;
}

void View::ApplyViewport(platform::gpu::Device& device) const {
    platform::gpu::Viewport vp;
    // The cast through int32_t truncates towards zero. Width and height are truncated from the
    // differences, not from the rounded corners: x from 0.5 to 10.25 gives a width of 9.
    vp.x = uint32_t(int32_t(rect[0]));
    vp.y = uint32_t(int32_t(rect[1]));
    vp.width = uint32_t(int32_t(rect[2] - rect[0]));
    vp.height = uint32_t(int32_t(rect[3] - rect[1]));
    vp.minZ = 0.0f;
    vp.maxZ = 1.0f;
    device.SetViewport(&vp);
}

// The viewport comes last because Direct3D 9 resets it to the whole surface when render target 0
// is set.
void View::BindTargets(platform::gpu::Device& device, bool withViewport) const {
    device.SetRenderTarget(0, colourTarget != nullptr ? colourTarget->surface : nullptr);
    device.SetDepthStencilSurface(depthTarget != nullptr ? depthTarget->surface : nullptr);
    if (withViewport) ApplyViewport(device);
}

void View::BindSceneTargets(platform::gpu::Device& device, bool withViewport) const {
    device.SetRenderTarget(0, maskTarget != nullptr ? maskTarget->surface : nullptr);
    device.SetDepthStencilSurface(maskDepth != nullptr ? maskDepth->surface : nullptr);
    if (withViewport) ApplyViewport(device);
}

bool View::BuildShadowProjection() {
    const float w = maskTarget != nullptr ? float(maskTarget->width) : 0.0f;
    const float h = maskTarget != nullptr ? float(maskTarget->height) : 0.0f;
    if (w <= 0.0f || h <= 0.0f || camera == nullptr) {
        // No mask: every point lands on the corner texel, w kept.
        Matrix4f none = {};
        // Only w survives, so every point becomes (0, 0, 0, 1). The matrix is its own transpose
        // and needs no conversion to the shader layout.
        none.m[3][3] = 1.0f;
        shadowProjection = none;
        return false;
    }
    const double sx = double(rect[2] - rect[0]) / w;
    const double sy = double(rect[3] - rect[1]) / h;
    // Clip space to the view's rectangle of the mask; the rectangle's origin
    // matters for views that do not start at the target's corner.
    Matrix4f toMask = {};
    // Clip x from -1 to 1 maps to the rectangle's share of the mask, and y is negated because
    // texture rows run downwards. For a rectangle from 0 to 512 on a mask 1024 wide, sx is 0.5,
    // the scale 0.25 and the offset 0.25 plus half a texel, so x = -1 lands on the centre of the
    // first texel.
    toMask.m[0][0] = float(sx / 2.0);
    toMask.m[1][1] = float(-sy / 2.0);
    toMask.m[2][2] = 1.0f;
    toMask.m[3][0] = float(sx / 2.0 + (rect[0] + 0.5) / w);
    toMask.m[3][1] = float(sy / 2.0 + (rect[1] + 0.5) / h);
    toMask.m[3][3] = 1.0f;
    Matrix4f viewProj;
    camera->projection.MulTransform3d(camera->pose.inverse, viewProj);
    Multiply(viewProj, toMask).Transpose(shadowProjection);
    return true;
}

void View::SetFogFromLight(int32_t set, const SceneLight& light) {
    if (light.fogOpacity > 0.0f) {
        // The ramp is linear in distance: distance / d - start / d. Start 100 and end 300 give
        // -0.5 and 0.005, so a distance of 200 yields 0.5. The minimum range also covers an end at
        // or before the start, keeping d positive.
        const float d = std::max(light.fogEnd - light.fogStart, kMinFogRange);
        SetFour(fogRamp[set], -light.fogStart / d, 1.0f / d, light.fogOpacity, 0.0f);
        SetFour(fogColour[set], light.colour.x, light.colour.y, light.colour.z, 0.0f);
    } else {
        ClearFogSet(set);
    }
}

void View::ClearFogSet(int32_t set) {
    SetFour(fogRamp[set], 0.0f, 0.0f, 0.0f, 0.0f);
    SetFour(fogColour[set], 0.0f, 0.0f, 0.0f, 0.0f);
}

void View::ResetFog() {
    ClearFogSet(0);
    ClearFogSet(1);
    SetFour(exposure, 1.0f, 1.0f, 1.0f, 1.0f);
}

bool View::IsExposureActive() const {
    return FrameOptions.postEffects != 0 && post.params.exposure.IsSet();
}

// Needs an active exposure, a focal or sharp value moved off its default, and a non-zero blur
// extent. The exact comparison with kLargestFloat works because Prepare starts from that same
// constant.
bool View::IsDepthOfFieldActive() const {
    const ViewParams& p = params != nullptr ? *params : MainViewParams;
    return Options().shaderOptions[0] != 0 && FrameOptions.depthOfField != 0 &&
           IsExposureActive() && (p.dofFocal != 0.0f || p.dofSharp != kLargestFloat) &&
           post.params.dofBlurExtent.value != 0.0f;
}

bool View::IsFilmGrainActive() const {
    return Options().shaderOptions[1] != 0 && global.filmGrain.value != 0.0f;
}

void View::SetExposure(float f) {
    SetFour(exposure, f, f, f, 1.0f);
}

void View::MeasureExposure() {
    ViewParams& p = params != nullptr ? *params : MainViewParams;
    const PostEffectParams& pp = post.params;
    // Dividing by the previous factor takes the exposure already in the image back out. A probe of
    // 0.5 under factor 2 means a luminance of 0.25, which at the default target gives a new factor
    // of 1.
    float l = std::max(ExposureHooks::Measure() / p.exposureFactor, kMinLuminance);
    p.measuredLuminance = l;
    l = ApplyLimits(l, pp);
    const float f = ExposureTarget(pp) / l;
    // Debug mode 2 halves only the stored factor; the exposure applied to this view keeps the full
    // f.
    p.exposureFactor = DebugRender.exposureDebugMode == 2 ? f / 2.0f : f;
    p.resetAdaptation = 0;
    p.adaptedLuminance = l;
    p.appliedExposure = f;
    SetExposure(f);
}

void View::UpdateExposure(double dt) {
    ViewParams& p = params != nullptr ? *params : MainViewParams;
    const PostEffectParams& pp = post.params;
    // Leaves the stored factor, adapted luminance and reset flag alone, so adaptation later
    // resumes from where it stopped.
    if (!IsExposureActive() || p.exposureOverride.IsSet()) {
        const float f = p.exposureOverride.IsSet() ? p.exposureOverride.value : 1.0f;
        p.appliedExposure = f;
        SetExposure(f);
        return;
    }
    // Works on the view's own clear colour in place, so a second call on the same view would halve
    // it again.
    const auto dimClear = [this] {
        for (float& c : clearColour) c *= 0.5f;
        clearDepth = 0.5f;
    };
    if (DebugRender.wireframe != 0) {
        SetExposure(2.0f * p.exposureFactor);
        dimClear();
        return;
    }
    // A pending reset starts from the stored adapted luminance instead of the probe, and further
    // down it also skips the gradual approach.
    float l =
        p.resetAdaptation != 0 ? p.adaptedLuminance : ExposureHooks::Measure() / p.exposureFactor;
    if (scene != nullptr) {
        // A visible flare acts as a floor under the luminance, so a bright one lowers the exposure
        // even when the probe reads dark.
        const auto flare = [&l](const SceneLight& light) {
            if (light.flareVisible != 0) l = std::max(l, light.flareExposure);
        };
        int32_t count = 0;
        const SceneLight* lights = scene->StaticLights(count);
        for (int32_t i = 0; i < count; ++i) flare(lights[i]);
        for (int32_t i = 0, n = scene->DynamicLightCount(); i < n; ++i) {
            if (const SceneLight* light = scene->DynamicLightAt(i)) flare(*light);
        }
    }
    l = std::max(l, kMinLuminance);
    p.measuredLuminance = l;
    l = ApplyLimits(l, pp);
    if (p.resetAdaptation == 0) {
        // Brightening and darkening have separate time constants, and a delay of zero, as when
        // unset, jumps straight to the new value. With delay and dt both 0.5, k is about 0.63, so
        // going from 1 towards 2 gives about 1.63.
        const float delay = l > p.adaptedLuminance ? pp.brightDelay.value : pp.darkDelay.value;
        if (delay > 0.0f) {
            const double k = 1.0 - std::exp(-dt / delay);
            l = float(p.adaptedLuminance + (double(l) - p.adaptedLuminance) * k);
        }
    }
    // Half of what MeasureExposure computes for the same luminance: with target 0.25 and l 0.5
    // this is 0.25, not 0.5.
    const float f = ExposureTarget(pp) * 0.5f / l;
    p.exposureFactor = DebugRender.exposureDebugMode == 2 ? f / 2.0f : f;
    p.resetAdaptation = 0;
    p.adaptedLuminance = l;
    p.appliedExposure = f;
    SetExposure(f);
    dimClear();
}

void ViewSetup::Prepare(View& view) {
    RenderScene* scene = view.scene;
    view.camera = scene != nullptr ? scene->GetCamera() : nullptr;
    view.materialTable = g_dataContext.materials;
    view.maxLights = view.Options().shadowDetail == 0 ? 1 : kMaxViewLights;

    view.ambientVolumeOn = 1;
    int32_t on = 1;
    if (scene != nullptr && scene->CurrentZoneAmbientVolume(on)) view.ambientVolumeOn = on;

    PostEffectParams& post = view.post.params;
    // Clears the previous blend first. The order below matters, since each editor blends over the
    // result so far and a later one with weight 1 replaces the values it sets.
    post.Reset();
    if (scene != nullptr) {
        const auto blend = [&post](const BloomEditor* editor) {
            if (editor != nullptr) post.Blend(editor->params, editor->weight);
        };
        blend(scene->MapBloomEditor());
        blend(scene->ZoneBloomEditor());
        for (int32_t i = 0, n = scene->BloomEditorCount(); i < n; ++i) {
            blend(scene->BloomEditorAt(i));
        }
        scene->DrawBloomEffects(post, view);
    }

    ViewParams& params = view.params != nullptr ? *view.params : MainViewParams;
    float focal = 0.0f;
    float sharp = kLargestFloat;
    if (params.baseFocal.IsSet()) focal = params.baseFocal.value;
    if (params.baseSharp.IsSet()) sharp = params.baseSharp.value;
    if (scene != nullptr) {
        for (int32_t i = 0, n = scene->DoFEditorCount(); i < n; ++i) {
            const DoFEditor* editor = scene->DoFEditorAt(i);
            if (editor == nullptr) continue;
            const float w = editor->weight;
            // Editors are applied in list order, each moving the running value by its weight:
            // focal 10 blended with 30 at weight 0.25 gives 15. The overrides below replace the
            // blended result entirely.
            if (editor->focal.IsSet()) focal = (1.0f - w) * focal + w * editor->focal.value;
            if (editor->sharp.IsSet()) sharp = (1.0f - w) * sharp + w * editor->sharp.value;
        }
    }
    params.dofFocal = params.focalOverride.IsSet() ? params.focalOverride.value : focal;
    params.dofSharp = params.sharpOverride.IsSet() ? params.sharpOverride.value : sharp;

    GlobalEffectEditor& global = view.global;
    // Both refraction values are set even without an editor, while film grain starts unset, which
    // reads as off. A missing editor, or one of another type, leaves these defaults.
    global.refractionScale.Set(1.0f);
    global.refractionFalloffStart.Set(1.0f);
    global.filmGrain = PostParam();
    if (scene != nullptr) {
        const auto* found =
            dynamic_cast<const GlobalEffectEditor*>(scene->FindEffectEditor(kGlobalEffectName));
        if (found != nullptr) {
            if (found->refractionScale.IsSet()) global.refractionScale = found->refractionScale;
            if (found->refractionFalloffStart.IsSet()) {
                global.refractionFalloffStart = found->refractionFalloffStart;
            }
            if (found->filmGrain.IsSet()) global.filmGrain = found->filmGrain;
        }
    }

    // Fog set 0 takes only the warp flash; set 1 takes the fog sampled at the camera, with the
    // flash applied on top. A true flash implies a scene, so the later calls need no null test.
    const bool flash = scene != nullptr && scene->HasWarpFlash();
    SceneLight fog0;
    if (flash) scene->ApplyWarpFlash(fog0);
    view.SetFogFromLight(0, fog0);

    SceneLight fog1;
    if (scene != nullptr) {
        Vector3f eye = {0.0f, 0.0f, 0.0f};
        if (view.camera != nullptr) {
            const Vector3d& e = view.camera->pose.base.translation;
            eye = {RoundToFloat(e.x), RoundToFloat(e.y), RoundToFloat(e.z)};
        }
        scene->SampleFog(eye, fog1);
    }
    view.warpFlash = 0.0f;
    if (flash) {
        scene->ApplyWarpFlash(fog1);
        view.warpFlash = scene->WarpFlashValue();
    }
    view.SetFogFromLight(1, fog1);
}

}  // namespace render
