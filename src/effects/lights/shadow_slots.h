// The scene's six shadow slots: which shadow-casting lights get shadow maps
// this frame (up to three distance ranges, cascades, each), and for each
// slot the light's camera, cropped to the part of the eye's view it covers,
// its frustum and the texture matrix the mask shader looks the map up with.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/matrix4f.h"
#include "geometry/scene_light.h"
#include "render/camera.h"
#include "render/frustum.h"
#include "render/render_scene.h"

namespace effects {

constexpr int32_t kShadowSlots = render::kShadowSlotCount;
constexpr int32_t kMaxShadowedLights = 4;
// A crop of 1.984 rather than 2 keeps a border of 0.8 percent of the map.
constexpr float kShadowCropScale = 1.984f;
// Lights farther than this along their direction shift the depth back.
constexpr float kShadowDepthShiftStart = 128.0f;

// Eye distance ranges of the cascades: detail level 2, then levels 0 and 1.
struct CascadeRange {
    float nearDistance;
    float farDistance;
};
const CascadeRange& ShadowCascadeRange(int32_t detailLevel, int32_t cascade);

// One shadow slot. The shadow passes read it as render::ShadowSlot (Fill):
//   ordinal         the mask channel
//   textureMatrix   the light projection
//   detailLevel     the all-parts word
//   viewMask        (the light's first slot) the caster mask
struct VisibleLight {
    SceneLight* light = nullptr;  // null: free
    int32_t cascade = 0;
    int32_t detailLevel = 0;
    // World to shadow-map texture coordinates and depth, in shader layout
    // (row r is the register dotted with the position for output r).
    Matrix4f textureMatrix = {};
    void* view = nullptr;  // slot i uses the scene's visibility view i
    render::Camera camera;
    render::Frustum frustum;
    uint32_t viewMask = 0;  // the light's first slot: its slots' view bits
    int32_t ordinal = -1;   // shadowed lights placed before this one
    // What the shadow passes read of the light; the light's later slots
    // point at its first slot's.
    render::ShadowDefinition definition;

    VisibleLight() { Reset(); }

    void Reset();
    // The camera, frustum and texture matrix for the slice of the eye's view
    // the cascade covers; false when the light cannot see it.
    bool SetupShadowSlot(const render::Camera& eye);
    // The whole cone of a spot light, uncropped.
    void SetupSpotShadow();
};

// The visibility sets' walk for a slot, done by the scene; the base does
// nothing.
class ShadowVisibility {
public:
    virtual ~ShadowVisibility() = default;
    // The slot's view takes the camera and a copy of the frustum, and the
    // light's zone as its eye zone.
    virtual void SetViewCamera(void* view, const render::Camera& camera,
                               const render::Frustum& frustum) {}
    virtual void SetEyeZone(void* view, const SceneLight& light) {}
    virtual void UpdateVisibleZones(void* view) {}
    virtual void UpdateLightVisibility(void* view) {}
    virtual void MarkZoneObjects(void* view) {}
};

struct ShadowSlotSet {
    VisibleLight slots[kShadowSlots];
    void* views[kShadowSlots] = {};  // the visibility views, one per slot
    // The mask bit of each slot's view.
    uint32_t viewBits[kShadowSlots] = {2u, 4u, 8u, 16u, 32u, 64u};
    int32_t ordinal = 0;                     // shadowed lights this frame
    ShadowVisibility* visibility = nullptr;  // null: no walk
};

// The cascades a light asks for at the detail level.
int32_t ShadowCascadeCount(const SceneLight& light, int32_t detailLevel);

// The frame's allocation, over the visible lights best first: shadow-casting
// lights take their cascades while slots and the four-light budget last; a
// light left without one is drawn at its border light strength, or hidden
// in this view (viewBit) when that is 0. Then every used slot's view walks
// the visibility sets from the light.
void AssignShadowSlots(ShadowSlotSet& set, const render::Camera& eye, uint32_t viewBit,
                       SceneLight* const* sortedLights, int32_t count, int32_t detailLevel);

// Copies the slots into the records the shadow passes read.
void FillShadowSlots(const ShadowSlotSet& set, render::ShadowSlot (&out)[kShadowSlots]);

// Whether the settings ask for shadows.
bool ShadowsSwitchedOn();

}  // namespace effects
