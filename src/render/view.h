// One rendering of a scene: its camera, viewport, targets, the post-effect
// parameters blended for this frame, the fog sets, the exposure scale and
// the part lists the scene passes fill. A view lives on its builder's stack;
// the builder sets scene, params, rect, targets and colours, then
// ViewSetup::Prepare, BuildDrawLists and the passes run. The frame-wide
// settings and the eye adaptation carried from frame to frame live in a
// ViewParams record (one global instance for the main view).
#pragma once

#include <cstdint>

#include "geometry/matrix4f.h"
#include "geometry/scene_light.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_namespace.h"
#include "render/render_scene.h"
#include "render/view_effects.h"

namespace runtime {
struct MaterialSet;
}  // namespace runtime

namespace render {

struct Camera;
struct ImageBuffer;

constexpr float kLargestFloat = 3.402823466e38f;
// The luminance the exposure never goes below.
constexpr float kMinLuminance = 0.001f;
// The exposure target when the "exposure" parameter is not set.
constexpr float kDefaultExposure = 0.25f;
// Fog ranges below this are widened to it.
constexpr float kMinFogRange = 0.1f;

struct ViewParams {
    float scale = 1.0f;  // 2.0 at the highest display quality
    float inverseScale = 1.0f;
    uint8_t enabled = 1;
    float screenRect[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float adaptedLuminance = 1.0f;
    float exposureFactor = 1.0f;
    float measuredLuminance = 1.0f;
    float appliedExposure = 1.0f;
    uint8_t resetAdaptation = 0;
    float dofFocal = 0.0f;
    float dofSharp = kLargestFloat;
    PostParam baseFocal;
    PostParam baseSharp;
    uint8_t uiOnly = 0;
    uint8_t uiHideFlag = 0;
    uint8_t captureRequest = 0;
    uint8_t screenshotRequest = 0;
    ImageBuffer* captureImage = nullptr;
    int32_t keepColour = -1;
    int32_t screenshotCounter = 0;
    PostParam exposureOverride;
    PostParam focalOverride;
    PostParam sharpOverride;
    struct LightList {
        void* head = nullptr;
        void* tail = nullptr;
        int32_t count = 0;
    } frameLights;

    void Init() { *this = ViewParams(); }
    // Only the display-quality factors; the display start then applies the
    // quality.
    void ResetFactors() {
        scale = 1.0f;
        inverseScale = 1.0f;
        enabled = 1;
    }
};

inline ViewParams MainViewParams;

// The probe luminance of the post chain, which the exposure reads. Until a
// post chain installs its reader the probe measures 1.
struct ExposureHooks {
    static inline float (*measureLuminance)() = nullptr;
    static float Measure() { return measureLuminance != nullptr ? measureLuminance() : 1.0f; }
};

// A view's list of parts (blended or flagged), linked through the parts.
struct PartList {
    PartListNode* head = nullptr;
    PartListNode* tail = nullptr;
    int32_t count = 0;

    // At the tail (scene_passes.cpp).
    void Append(PartListNode& node);
    // By the parts' sort keys, ascending from head to tail; the nodes stay
    // where they are and their parts move.
    void Sort();
};

constexpr int32_t kMaxViewLights = 4;

struct View {
    float fogRamp[2][4] = {};    // (-start/d, 1/d, amount, 0)
    float fogColour[2][4] = {};  // (r, g, b, 0)
    int32_t ambientVolumeOn = 1;
    float warpFlash = 0.0f;
    BloomEditor post;
    GlobalEffectEditor global;
    float exposure[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float clearColour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float clearDepth = 1.0f;
    int32_t passMode = 0;
    // 1: the view draws with the second set of screen noise ("shadow_scatter"
    // has an image for each mode).
    int32_t targetMode = 0;
    uint8_t probe = 0;
    uint8_t profiling = 0;
    Matrix4f shadowProjection = {};  // shader layout ("mShadowProj")
    PartList blendedList;
    PartList flaggedList;
    ResourcePair* colourTarget = nullptr;
    ResourcePair* depthTarget = nullptr;
    ResourcePair* maskTarget = nullptr;
    ResourcePair* maskDepth = nullptr;
    int32_t listsBuilt = 0;
    float rect[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // x0, y0, x1, y1 in pixels
    Camera* camera = nullptr;
    RenderScene* scene = nullptr;
    ViewParams* params = nullptr;
    const MaterialSet* materialTable = nullptr;
    int32_t maxLights = kMaxViewLights;
    // The device's detail options (shadow detail, shader options); null
    // reads the defaults.
    const RenderOptions* options = nullptr;

    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    void ApplyViewport(platform::gpu::Device& device) const;
    void BindTargets(platform::gpu::Device& device, bool withViewport) const;
    void BindSceneTargets(platform::gpu::Device& device, bool withViewport) const;
    // World to shadow-mask texture coordinates of this view's rectangle;
    // false (and a matrix that maps everything to the mask's corner) without
    // a mask target of some size.
    bool BuildShadowProjection();

    // Fog set 0 or 1 from a light used as a fog record.
    void SetFogFromLight(int32_t set, const SceneLight& light);
    void ClearFogSet(int32_t set);
    // Both sets, and the exposure scale back to 1.
    void ResetFog();

    bool IsExposureActive() const;
    bool IsDepthOfFieldActive() const;
    bool IsFilmGrainActive() const;
    // After a probe rendering: the exposure taken at once from the probe.
    void MeasureExposure();
    // The per-frame adaptation; dt is the frame time in seconds.
    void UpdateExposure(double dt);

    // Light lists, ambient samples and morph lists of every model.
    void BuildDrawLists();
    // The record's lights for a point (at most maxLights of them).
    void CollectLights(DrawParams& record, const Vector3f& point, float radius) const;
    // Refreshes the record's ambient sample when it moved far enough.
    void UpdateAmbientSample(DrawParams& record, const Vector3f& point, float radius) const;

    const RenderOptions& Options() const;

private:
    void SetExposure(float f);
};

struct ViewSetup {
    // Camera, material table, light limit, ambient-volume switch, blended
    // post parameters, depth of field, global effect and both fog sets.
    static void Prepare(View& view);
};

}  // namespace render
