/*
 * Drives a frame from the device check to the present. RenderFrame runs BeginFrame, which decides
 * whether only the UI is shown, then the content, a cleared screen or the full scene with the UI
 * on top, and EndFrame, which serves captures and presents; RenderLoadingFrame is a shorter path
 * of its own. The steps share the settings and request flags in MainViewParams. RenderSceneFrame
 * lends its post chain to the exposure through g_exposure and a hook for the length of the call.
 */
#include "render/frame_flow.h"

#include <cmath>
#include <cstdio>

#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/frame_finish.h"
#include "render/post_chain.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_scene.h"
#include "render/render_targets.h"
#include "render/scene_effects.h"
#include "render/scene_passes.h"
#include "render/scene_resources.h"
#include "render/shadow_passes.h"
#include "render/ui_layer.h"
#include "render/view.h"

namespace render {

namespace gpu = platform::gpu;
using gpu::RenderState;

namespace {

constexpr char kDebugFont[] = "bigsys";

FrameScene g_standInScene;
// Never null, so TheFrameScene can return a reference before a scene is set.
FrameScene* g_frameScene = &g_standInScene;

// The chain the exposure reads while a frame with post effects is drawn.
struct ExposureSource {
    dx9::Device* device = nullptr;
    PostChain* chain = nullptr;
    bool probe = false;  // the probe target was drawn: reduce it first
};
ExposureSource g_exposure;

float MeasureFrameLuminance() {
    // The hook takes no arguments, so the device and chain come from g_exposure; the answer is 1
    // while no chain is lent.
    if (g_exposure.device == nullptr || g_exposure.chain == nullptr) return 1.0f;
    return g_exposure.probe ? g_exposure.chain->MeasureLuminance(*g_exposure.device)
                            : g_exposure.chain->ReadLuminance(*g_exposure.device);
}

// Points the exposure at the chain for one frame; the hook before comes
// back when it ends.
class ExposureScope {
public:
    ExposureScope(dx9::Device& device, PostChain* chain) {
        if (chain == nullptr) return;
        before_ = ExposureHooks::measureLuminance;
        installed_ = true;
        g_exposure = {&device, chain, false};
        ExposureHooks::measureLuminance = MeasureFrameLuminance;
    }
    ~ExposureScope() {
        if (!installed_) return;
        ExposureHooks::measureLuminance = before_;
        g_exposure = ExposureSource();
    }
    ExposureScope(const ExposureScope&) = delete;
    ExposureScope& operator=(const ExposureScope&) = delete;

private:
    float (*before_)() = nullptr;
    bool installed_ = false;
};

ViewParams& Params() {
    return MainViewParams;
}

uint32_t ClampChannel(float value) {
    const float scaled = value * 255.0f;
    if (!(scaled > 0.0f)) return 0;  // negative or NaN
    if (scaled >= 255.0f) return 255;
    return uint32_t(scaled);
}

// The rectangle truncated to integers; false when it has no area.
bool ScreenViewport(gpu::Viewport& out) {
    const float* r = Params().screenRect;
    // Written so that NaN fails as well.
    if (!(r[2] > r[0]) || !(r[3] > r[1])) return false;
    // The size is truncated from the difference, not from the corners: 0.5 to 1.2 is 0.7 wide,
    // which becomes 0 and fails. An origin of -0.5 becomes 0 and passes.
    const int32_t x0 = int32_t(r[0]), y0 = int32_t(r[1]);
    const int32_t w = int32_t(r[2] - r[0]), h = int32_t(r[3] - r[1]);
    if (x0 < 0 || y0 < 0 || w <= 0 || h <= 0) return false;
    out = {uint32_t(x0), uint32_t(y0), uint32_t(w), uint32_t(h), 0.0f, 1.0f};
    return true;
}

// Post effects run for the view: the "Bloom" setting is on and the frame
// filled the post block's defaults (its mode word is 2).
bool PostEffectsActive(const View& view) {
    return FrameOptions.postEffects != 0 && view.post.reserved == 2;
}

void Present(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    if (device.swapEffect == gpu::SwapEffect::Copy) {
        // Direct3D 9 accepts a source rectangle only with the Copy swap effect.
        const gpu::Rect source = {0, 0, int32_t(screenSize[0]), int32_t(screenSize[1])};
        d->Present(&source, nullptr, nullptr, nullptr);
    } else {
        d->Present(nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace

FrameScene& TheFrameScene() {
    return *g_frameScene;
}

FrameScene* SetFrameScene(FrameScene* scene) {
    FrameScene* before = g_frameScene == &g_standInScene ? nullptr : g_frameScene;
    g_frameScene = scene != nullptr ? scene : &g_standInScene;
    return before;
}

uint32_t FrameColour(const float (&rgb)[3], float alpha) {
    // Packed as ARGB with each channel truncated: red 1, green 0.5 (127.5, so 127), blue 0 and
    // alpha 1 give 0xFFFF7F00.
    return ClampChannel(alpha) << 24 | ClampChannel(rgb[0]) << 16 | ClampChannel(rgb[1]) << 8 |
           ClampChannel(rgb[2]);
}

bool RenderFrame() {
    return RenderFrame(dx9::TheDevice());
}

bool RenderFrame(dx9::Device& device) {
    if (!BeginFrame(device)) return false;
    RenderFrameContent(device);
    EndFrame(device);
    return true;
}

void RenderFrameContent(dx9::Device& device) {
    if (Params().uiOnly != 0) {
        ClearFrame(device);
    } else {
        RenderSceneFrame(device);
    }
    DrawUiLayer(device, false);
}

bool BeginFrame(dx9::Device& device) {
    if (!device.CheckAndRestore()) return false;
    device.GetDevice()->BeginScene();
    SetGammaRamp(device);
    // Decided anew for each frame, which also undoes the 1 that RenderLoadingFrame leaves behind.
    Params().uiOnly = TheUiLayer().QueryCurrentModeUiWindows() ? 1 : 0;
    return true;
}

void ClearFrame(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    d->SetRenderTarget(0, device.backBuffer.surface);
    d->SetDepthStencilSurface(device.depthStencil.surface);
    // With keepColour at 1 depth and stencil are kept too, whereas RenderSceneFrame leaves only
    // the colour out of its clear.
    if (Params().keepColour != 1) {
        d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer | gpu::kClearStencil,
                 FrameColour(backgroundColour), 1.0f, 0);
    }
    gpu::Viewport viewport;
    // Comes after the clear, which in Direct3D 9 is confined to the current viewport; set earlier,
    // the area outside the screen rectangle would keep its old pixels.
    if (ScreenViewport(viewport)) d->SetViewport(&viewport);
}

void RenderSceneFrame(dx9::Device& device) {
    ViewParams& params = Params();
    gpu::Viewport screen;
    // Without a usable rectangle the scene is left out of this frame; the UI drawn by
    // RenderFrameContent still follows.
    if (!ScreenViewport(screen)) return;
    gpu::Device* d = device.GetDevice();
    FrameScene& source = TheFrameScene();
    SceneResources* resources = source.Resources();

    // 2. The view of the active scene.
    View view;
    view.scene = source.ActiveScene();
    view.params = &params;
    view.options = &device.options;
    for (int k = 0; k < 3; ++k) view.clearColour[k] = backgroundColour[k];
    view.clearColour[3] = 0.0f;
    view.clearDepth = 1.0f;
    ViewSetup::Prepare(view);
    // The bright pass reads its defaults; the chain runs on a filled block.
    view.post.reserved = view.post.params.ResetDefaults();
    TheSceneEffects().UpdateViewLights(device, view);
    view.BuildDrawLists();
    const ViewTargetSet targets = MainViewTargets(device.targets);
    ResourcePair* colour = targets.colour != nullptr ? targets.colour : &device.backBuffer;
    ResourcePair* depth = targets.depth != nullptr ? targets.depth : &device.depthStencil;
    view.maskTarget = targets.mask;
    view.maskDepth = targets.maskDepth != nullptr ? targets.maskDepth : depth;
    const bool drawScene = (RenderFlags & kRenderSkipScenePasses) == 0 && view.camera != nullptr;
    const bool shadows = FrameOptions.shadows != 0;
    // The chain lives in the scene's resources, so post being true also means that chain is not
    // null; the probe in step 4 relies on that.
    const bool post = PostEffectsActive(view) && resources != nullptr;
    PostChain* chain = post ? &resources->postTargets : nullptr;
    // Lives to the end of the function, so any measurement through the hook from the probe to the
    // last pass reaches this chain.
    ExposureScope exposureScope(device, chain);

    // 3. Shadow maps.
    if (drawScene) RenderShadowPass(device, view);

    // 4. The exposure probe: the scene drawn small, measured at once.
    if (drawScene && post && DebugRender.exposureDebugMode != 2 && params.resetAdaptation != 0) {
        ResourcePair& probe = chain->targets[kPostProbe];
        view.colourTarget = &probe;
        view.depthTarget = &chain->targets[kPostProbeDepth];
        view.rect[0] = view.rect[1] = 0.0f;
        view.rect[2] = float(probe.width);
        view.rect[3] = float(probe.height);
        view.BuildShadowProjection();
        SetDefaultStates(d);
        if (shadows) {
            view.BindSceneTargets(*d, false);
            d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, 0, 1.0f, 0);
            view.ApplyViewport(*d);
            DrawShadowMaskPass(device, view);
        }
        // Starts from a factor of 1, so that an exposure left from earlier frames does not distort
        // the first measurement.
        params.exposureFactor = 1.0f;
        for (float& e : view.exposure) e = 1.0f;
        g_exposure.probe = true;
        // The passes know the probe by its flag (it draws no refraction).
        view.probe = 1;
        // Each round draws and then measures, so the second picture can use what the first one
        // measured; a single round would measure only the picture drawn with a factor of 1.
        for (int pass = 0; pass < 2; ++pass) {
            view.BindTargets(*d, false);
            d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer,
                     FrameColour(backgroundColour), 1.0f, 0);
            view.ApplyViewport(*d);
            RenderScenePasses(device, view);
            view.MeasureExposure();
        }
        // Both flags go back before the main picture: with g_exposure.probe still set, the hook
        // would call MeasureLuminance again instead of ReadLuminance.
        view.probe = 0;
        g_exposure.probe = false;
    }

    // 5. The main colour target with the screen's viewport.
    view.colourTarget = colour;
    view.depthTarget = depth;
    for (int k = 0; k < 4; ++k) view.rect[k] = params.screenRect[k];
    // The probe may have built this for its own target and rectangle, so it is built again for the
    // main ones.
    view.BuildShadowProjection();
    SetDefaultStates(d);

    // 6. The shadow mask and the depth-of-field factors.
    bool colourCleared = false;
    if (drawScene) {
        const bool dof = view.IsDepthOfFieldActive();
        if (dof || shadows) {
            // One bind and clear serves both the mask and the depth-of-field pass, and is left out
            // when neither runs.
            view.BindSceneTargets(*d, false);
            d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer | gpu::kClearStencil, 0,
                     1.0f, 0);
        }
        if (shadows) {
            view.ApplyViewport(*d);
            DrawShadowMaskPass(device, view);
            // When the mask shares the colour target, step 8 leaves depth and stencil as they are
            // after this step and clears at most the colour.
            colourCleared = view.colourTarget == view.maskTarget;
        }
        if (dof) {
            d->SetRenderTarget(0, DepthOfFieldTarget(device.targets).surface);
            d->SetDepthStencilSurface(view.depthTarget->surface);
            // White is what remains where the pass draws nothing. Only the colour is cleared,
            // because the depth buffer is the view's own and keeps its contents.
            d->Clear(0, nullptr, gpu::kClearTarget, 0xFFFFFFFFu, 1.0f, 0);
            view.ApplyViewport(*d);
            RenderDofDepthPass(device, view);
        }
    }

    // 7. This frame's exposure.
    view.UpdateExposure(source.FrameTime());
    view.BindTargets(*d, false);

    // 8. The clear.
    uint32_t flags = colourCleared ? 0u : gpu::kClearZBuffer | gpu::kClearStencil;
    if (params.keepColour != 1) flags |= gpu::kClearTarget;
    if (flags != 0) {
        d->Clear(0, nullptr, flags, FrameColour(backgroundColour, view.clearColour[3]), 1.0f, 0);
    }
    view.ApplyViewport(*d);

    // 9. The scene passes and the effects.
    if (drawScene) {
        if (DebugRender.wireframe != 0) {
            // Lasts until step 10 sets solid fill again, so the UI is not drawn as wires.
            d->SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Wireframe));
        }
        RenderScenePasses(device, view);
        if (chain != nullptr) chain->PrepareFrame(device, view);
        DrawEffectsPass(device, view);
        // Comes after the effects, so that they go through the post chain together with the scene.
        if (chain != nullptr) chain->Apply(device, view);
        // The result is ignored: a timeout costs the wait and a log line, and the frame goes on.
        if (finishFrame != 0) FinishDeviceWork(device);
    }

    // 10. Nothing of the scene stays bound.
    d->SetVertexShader(nullptr);
    d->SetPixelShader(nullptr);
    for (uint32_t stage = 0; stage < 4; ++stage) d->SetTexture(stage, nullptr);
    d->SetRenderState(RenderState::FillMode, uint32_t(gpu::Fill::Solid));
    SetStageDefaults(d);
    d->SetRenderState(RenderState::AlphaBlendEnable, 0);
}

void DrawUiLayer(dx9::Device& device, bool loading) {
    gpu::Device* d = device.GetDevice();
    UiLayer& ui = TheUiLayer();
    const ViewParams& params = Params();
    SetDefaultStates(d);
    d->SetRenderState(RenderState::ZWriteEnable, 0);

    float rect[4];
    ui.ListRect(loading, rect);
    Camera camera;
    camera.screenRect = {rect[0], rect[1], rect[2], rect[3]};
    camera.ApplyScreenTransforms(*d);
    // Any one of these conditions is enough. The request flags are still set here because they are
    // cleared only after the UI has been drawn.
    const bool skip = ui.InputModeWantsCursor() != 1 || ui.MenuKeyFlag() == 0 ||
                      params.screenshotRequest != 0 || params.captureRequest != 0 ||
                      params.uiHideFlag != 0;
    ui.BeginRenderer(camera, skip);

    const int32_t count = ui.ScreenCount(loading);
    if (loading) {
        // Two loops, so that the textures of all screens are uploaded before the first one draws;
        // a single loop would mix uploads with draws.
        for (int32_t i = 0; i < count; ++i) ui.UploadScreenTextures(device, ui.ScreenAt(true, i));
        for (int32_t i = 0; i < count; ++i) ui.DrawScreen(device, ui.ScreenAt(true, i));
    } else {
        RenderScene* scene = TheFrameScene().UiScene();
        Camera* sceneCamera = scene != nullptr ? scene->GetCamera() : nullptr;
        HandlerUiContext context;
        context.device = &device;
        context.camera = sceneCamera;
        if (sceneCamera != nullptr) sceneCamera->BuildScreenProjection();
        if (scene != nullptr) scene->handlers.RenderUiAll(device, context, kHandlerUiStageBefore);
        if (ui.QueryCurrentModeOverlay()) {
            // Set again because the handlers that ran since the start may have changed the states.
            SetDefaultStates(d);
            d->SetRenderState(RenderState::ZWriteEnable, 0);
            for (int32_t i = 0; i < count; ++i) {
                ui.UploadScreenTextures(device, ui.ScreenAt(false, i));
            }
            for (int32_t i = 0; i < count; ++i) {
                UiScreen* screen = ui.ScreenAt(false, i);
                if (!ui.ScreenSkipped(screen)) ui.DrawScreen(device, screen);
            }
        }
        // Outside the overlay test, so both handler stages run even when the screens are not
        // drawn.
        if (scene != nullptr) scene->handlers.RenderUiAll(device, context, kHandlerUiStageAfter);
    }
    DrawDebugText(device);
    d->SetRenderState(RenderState::ZWriteEnable, 1);
    d->SetRenderState(RenderState::AlphaTestEnable, 0);
    d->SetRenderState(RenderState::AlphaBlendEnable, 0);
    ui.ResetPacker();
}

void DrawDebugText(dx9::Device& device) {
    const char* text = TheDebugTextSource().DebugText();
    if (text != nullptr) TheUiLayer().DrawText(device, kDebugFont, text);
}

void EndFrame(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    ViewParams& params = Params();
    SetDefaultStates(d);
    d->SetRenderState(RenderState::Lighting, 0);
    Camera camera;
    camera.screenRect = {params.screenRect[0], params.screenRect[1], params.screenRect[2],
                         params.screenRect[3]};
    camera.ApplyScreenTransforms(*d);
    if (params.captureRequest != 0 && params.captureImage != nullptr) {
        CaptureThumbnail(device, params.captureImage);
    }
    if (params.screenshotRequest != 0) {
        // Taken before the present, because afterwards the contents of the back buffer are not
        // guaranteed for every swap effect.
        SaveScreenshot(device);
        params.screenshotRequest = 0;
    }
    d->EndScene();
    if (params.captureRequest == 0) Present(device);
    if (finishFrame != 0) FinishDeviceWork(device);
    // Cleared only after the test above, which keeps a captured frame off the screen. The request
    // lasts one frame, and the image pointer is not kept beyond it.
    params.captureRequest = 0;
    params.captureImage = nullptr;
}

bool RenderLoadingFrame(dx9::Device& device) {
    if (!device.CheckAndRestore()) return false;
    gpu::Device* d = device.GetDevice();
    ViewParams& params = Params();
    params.uiOnly = 1;
    d->BeginScene();
    SetGammaRamp(device);
    SetDefaultStates(d);
    ClearFrame(device);
    DrawUiLayer(device, true);
    d->EndScene();
    if (params.screenshotRequest != 0) {
        SaveScreenshot(device);
        params.screenshotRequest = 0;
    }
    // Presents without looking at captureRequest, which stays set for the next full frame.
    Present(device);
    return true;
}

void ScreenRectFromSize(int32_t (&rect)[4]) {
    rect[0] = 0;
    rect[1] = 0;
    rect[2] = int32_t(screenSize[0]);
    rect[3] = int32_t(screenSize[1]);
}

}  // namespace render
