// The renderer's off-screen surfaces: the device's fixed default-pool
// targets, the distortion map, the post chain's targets, the half-size
// target, the default states, the gamma ramp and copies of the back buffer
// into images. All of them live in the default pool and are made again after
// every release of the device objects.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu_types.h"
#include "render/render_device.h"
#include "render/render_namespace.h"

namespace render {

struct ImageBuffer;
struct View;

constexpr uint32_t kShadowMapSize = 1024;
constexpr uint32_t kHalfTargetSize = 512;
constexpr uint32_t kSmallTargetSize = 256;
constexpr uint32_t kTargetSamples = 4;
constexpr uint32_t kPostTargetCount = 12;
constexpr uint32_t kDistortionFill = 0x808080;
constexpr int32_t kThumbnailWidth = 512;
constexpr int32_t kThumbnailHeight = 384;
// SetGammaRamp's flag that asks for the monitor's calibration.
constexpr uint32_t kGammaCalibrate = 1;
// Shader layout of the row-vector matrix taking the unit square to clip
// space (x to 2x - 1, y to 1 - 2y).
constexpr float kUnitSquareToClip[16] = {2.0f, 0.0f, 0.0f, -1.0f, 0.0f, -2.0f, 0.0f, 1.0f,
                                         0.0f, 0.0f, 1.0f, 0.0f,  0.0f, 0.0f,  0.0f, 1.0f};
// The palettized format, which the device layer cannot create; a pair may
// still name it, and its memory counts one byte per texel.
constexpr platform::gpu::Format kFormatP8 = platform::gpu::Format(41);

// A view's rectangle on the screen, in pixels.
struct ViewRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// The device targets a view's four targets name. Colour and depth are the
// multisampled pair when antialiasing made one; otherwise they stay null
// and the frame puts its back-buffer pair there. The shadow mask is drawn
// into sceneColor2, with sceneDepth2 when the back buffer is multisampled
// (else with the view's own depth surface).
struct ViewTargetSet {
    ResourcePair* colour = nullptr;
    ResourcePair* depth = nullptr;
    ResourcePair* mask = nullptr;
    ResourcePair* maskDepth = nullptr;
};

inline ViewTargetSet MainViewTargets(DeviceTargets& targets) {
    ViewTargetSet set;
    if (targets.multisampleColor.surface != nullptr) {
        set.colour = &targets.multisampleColor;
        set.depth = &targets.multisampleDepth;
    }
    set.mask = &targets.sceneColor2;
    set.maskDepth = targets.sceneDepth2.surface != nullptr ? &targets.sceneDepth2 : set.depth;
    return set;
}

// Targets that serve two uses. The 2 x 2 box of a filtered light's
// 1024 x 1024 map fills a half-size target exactly, and the shadow maps are
// drawn before anything else of the frame uses those; the depth-of-field
// factor is screen-sized and lives until the post chain reads it.
inline ResourcePair& ShadowFilterTarget(DeviceTargets& targets) {
    return targets.half512A;
}
inline ResourcePair& ShadowFilterTemporary(DeviceTargets& targets) {
    return targets.half512B;
}
inline ResourcePair& DepthOfFieldTarget(DeviceTargets& targets) {
    return targets.sceneColor3;
}

// The screen-space distortion map.
struct RenderTargetSet {
    uint8_t drawn = 0;
    ResourcePair map;
    ResourcePair resolve;

    void Create(dx9::Device& device);
    void Release();
    void BeginView(dx9::Device& device, const ViewRect& view);
    // The distortion composite into the current render target: the view's
    // rectangle of it is copied aside and drawn back displaced by the map,
    // a full displacement moving blurExtent pixels of a 1280-pixel-wide
    // frame (the view's "dof_blurExtent"). False (nothing done) when no view
    // drew into the map since the last one.
    bool Apply(dx9::Device& device, const ViewRect& view, float blurExtent);

private:
    void DrawComposite(dx9::Device& device, const ViewRect& view, float blurExtent) const;
};

// The post-processing chain's targets and passes (post_chain.cpp).
struct PostChain {
    ResourcePair targets[kPostTargetCount];
    // The last luminance the probe measured; a failed read keeps it.
    float lastLuminance = 1.0f;

    void Create(dx9::Device& device);
    void Release();

    // After the scene passes: the frame reduced into the bloom source and
    // the grey reduction of it.
    void PrepareFrame(dx9::Device& device, View& view);
    // The mean luminance of the probe colour (its grey reduction read back).
    float MeasureLuminance(dx9::Device& device);
    // The mean of the grey reduction as it stands: after PrepareFrame, the
    // luminance of that frame as drawn (exposed).
    float ReadLuminance(dx9::Device& device);
    // The bloom and the final pass into the view's targets; 0 (nothing done)
    // unless the view's post block is filled (mode 2) and wireframe is off.
    int32_t Apply(dx9::Device& device, View& view);
};

struct HalfSizeTarget {
    ResourcePair pair;

    void Create(dx9::Device& device);
    void Release() { pair.Release(); }
};

void SetDefaultStates(platform::gpu::Device* device);
void SetStageDefaults(platform::gpu::Device* device);
void SetGammaRamp(dx9::Device& device);

// Copies of the back buffer (or a target) into a new 8-bit BGRA image; false
// when any step failed (the image is then left empty).
bool ReadBackBuffer(dx9::Device& device, ImageBuffer* image);
bool ReadPairToImage(dx9::Device& device, const ResourcePair& pair, ImageBuffer* image);
bool CaptureThumbnail(dx9::Device& device, ImageBuffer* image);
// The largest centred rectangle of the screen with the thumbnail's ratio.
platform::gpu::Rect ThumbnailSourceRect(uint32_t width, uint32_t height);

}  // namespace render
