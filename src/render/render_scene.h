// What the renderer reads of a scene: the camera, the visibility map's
// current zone, the effect editors, the lights, the models and the scene's
// light and fog sampling. The scene library implements it; every answer of
// the base is "nothing there", so a renderer test overrides only what it
// feeds.
#pragma once

#include <cstdint>

#include "geometry/effect_editor.h"
#include "geometry/light_sampler.h"
#include "geometry/matrix4f.h"
#include "geometry/scene_light.h"
#include "geometry/vector3.h"
#include "render/camera.h"
#include "render/render_handler.h"
#include "render/render_namespace.h"

namespace platform::gpu {
class BaseTexture;
}

namespace render {

class BloomEditor;
class DoFEditor;
struct Camera;
struct PostEffectParams;
struct RenderInstance;
struct RenderTargetSet;
struct View;

// What the shadow passes read of a light definition ("border_light",
// "filter_type", "mask_filter_type", "shadow_image").
struct ShadowDefinition {
    float borderLight = 1.0f;  // the strength outside every map
    int32_t filter64 = 0;      // "filter_type" is "x64"
    int32_t maskFilterType = 0;
    platform::gpu::BaseTexture* shadowImage = nullptr;  // null: none
};

constexpr int32_t kShadowSlotCount = 6;

// One shadow map of the frame. A light's cascades sit in slots that share
// its definition; the first empty slot ends the list.
struct ShadowSlot {
    const ShadowDefinition* definition = nullptr;  // null: empty
    int32_t cascade = 0;                           // only cascade 0 gets the second caster layer
    int32_t allParts = 0;                          // 0: only parts whose entry has flag bit 0 cast
    Matrix4f lightProjection = {};                 // shader layout ("mLightProj")
    const SceneLight* light = nullptr;
    uint32_t casterMask = 0;  // the light's: parts sharing a bit of it cast
    Camera camera;            // the light's, view-projection ready
    int32_t channel = 0;      // mask channel 0..3 (red, green, blue, alpha)
};

// The three images of an ambient volume.
struct AmbientVolumeTextures {
    platform::gpu::BaseTexture* textures[3] = {};
};

class RenderScene {
public:
    virtual ~RenderScene() = default;

    virtual Camera* GetCamera() { return nullptr; }

    // The visibility map's current zone: false when there is none or it has
    // no ambient record; else on is the record's ambient-volume switch.
    virtual bool CurrentZoneAmbientVolume(int32_t& on) { return false; }
    // The zone mask of the current zone (0: no zone, no static light).
    virtual uint32_t CurrentZoneMask() { return 0; }
    // The zone record of a point (visibility map lookup); null: none.
    virtual const void* FindZone(const Vector3d& point) { return nullptr; }
    // The zone record of an instance's zone index, or the first record when
    // the index names none.
    virtual const void* ZoneRecord(int32_t zone) { return nullptr; }

    // Bloom editors in blending order: the visibility map's global one, the
    // current zone's, then the scene's list.
    virtual const BloomEditor* MapBloomEditor() { return nullptr; }
    virtual const BloomEditor* ZoneBloomEditor() { return nullptr; }
    virtual int32_t BloomEditorCount() { return 0; }
    virtual const BloomEditor* BloomEditorAt(int32_t i) { return nullptr; }
    virtual int32_t DoFEditorCount() { return 0; }
    virtual const DoFEditor* DoFEditorAt(int32_t i) { return nullptr; }
    // The scene's editor of that name, else the global one; null: none.
    virtual const EffectEditor* FindEffectEditor(TextRef name) { return nullptr; }
    // The scene's active effects add their post parameters.
    virtual void DrawBloomEffects(PostEffectParams& post, View& view) {}

    // The fog at the view position into a fog record.
    virtual void SampleFog(const Vector3f& viewPosition, SceneLight& fog) {}
    // The warp flash: false when the scene has none; else it changes the
    // light and gives its current eased value.
    virtual bool HasWarpFlash() { return false; }
    virtual void ApplyWarpFlash(SceneLight& light) {}
    virtual float WarpFlashValue() { return 0.0f; }

    // Lights: the static array (light groups index it) and the dynamic list.
    virtual const SceneLight* StaticLights(int32_t& count) {
        count = 0;
        return nullptr;
    }
    virtual int32_t DynamicLightCount() { return 0; }
    virtual const SceneLight* DynamicLightAt(int32_t i) { return nullptr; }

    // Ambient volume i of the scene; null outside the array.
    virtual const AmbientVolumeTextures* AmbientVolume(int32_t index) { return nullptr; }

    // The light probe of the scene's light sampling.
    virtual void SampleLight(const LightProbeQuery& query, LightProbe& out) {}

    // Model instances in list order.
    virtual int32_t InstanceCount() { return 0; }
    virtual RenderInstance* InstanceAt(int32_t i) { return nullptr; }

    // The distortion map refracting parts draw into; null: none.
    virtual RenderTargetSet* DistortionTargets() { return nullptr; }

    // Filled by the light update each frame.
    ShadowSlot shadowSlots[kShadowSlotCount];

    // The render handlers the game flow attached; the scene's release
    // destroys them (HandlerArray::Release).
    HandlerArray handlers;
    // The sky models, drawn around the eye; the visibility map's sky
    // distance sizes them.
    int32_t skyModelCount = 0;
    RenderInstance* const* skyModels = nullptr;
    float skyDistance = 1.0f;
};

}  // namespace render
