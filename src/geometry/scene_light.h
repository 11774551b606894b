// The light record that lights, visibility, the renderer and the light
// sampling all read, and the parameter slots of effect editors with the
// area parameters a visibility zone may carry. The light code owns the
// behaviour behind a light's range: until it installs its hooks, every light
// counts fully at any distance.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"
#include "runtime/base/counted_string.h"

namespace runtime {
struct LightDefinition;
}  // namespace runtime

namespace geometry {

// Type codes of an effect parameter slot.
constexpr int32_t kEffectParamUnset = 0;
constexpr int32_t kEffectParamNumber = 2;
constexpr int32_t kEffectParamText = 4;
constexpr int32_t kEffectParamColour = 8;

// A parameter slot of an effect editor: a number in value[0], a colour in
// value[0..2] (red, green, blue); a text slot keeps its characters with the
// editor that owns it, not here.
struct EffectParam {
    int32_t type = kEffectParamUnset;
    float value[3] = {0.0f, 0.0f, 0.0f};

    bool IsNumber() const { return type == kEffectParamNumber; }
    bool IsColour() const { return type == kEffectParamColour; }
    float Number() const { return value[0]; }
    Vector3f Colour() const { return {value[0], value[1], value[2]}; }
    static EffectParam MakeNumber(float v) { return {kEffectParamNumber, {v, 0.0f, 0.0f}}; }
    static EffectParam MakeColour(const Vector3f& c) {
        return {kEffectParamColour, {c.x, c.y, c.z}};
    }
};

// The area parameters of a visibility zone. A key holds a value only when
// the value has the key's type (a colour for colour keys, a number for the
// others); anything else leaves the slot unset.
struct AreaLightParams {
    EffectParam fogColor;
    EffectParam fogColorIntensity;
    EffectParam fogStart;
    EffectParam fogEnd;
    EffectParam fogOpacity;
    EffectParam ambientColor;
    EffectParam ambientColorIntensity;
    EffectParam ambientOcclusion;
    EffectParam ambientType;
    EffectParam skyColor;
    EffectParam skyColorIntensity;
    EffectParam layerFogColor;
    EffectParam layerFogColorIntensity;
    EffectParam layerFogStart;
    EffectParam layerFogEnd;
    EffectParam layerFogOpacity;

    // Stores the value under the key; false (nothing stored) for an unknown
    // key or a value of the wrong type.
    bool SetParameter(TextRef key, const EffectParam& value);
};

// Kinds of lights this library tells apart.
constexpr int32_t kLightKindAmbient = 1;
constexpr int32_t kLightKindPoint = 3;

struct SceneLight;

// The light code's rules. A null hook keeps the default: attenuation 1,
// attenuation terms (1, 0), every point lit. The scene is the one the light
// belongs to, as its owner passes it.
struct SceneLightHooks {
    static inline float (*attenuation)(const SceneLight& light, const Vector3f& point) = nullptr;
    static inline void (*attenuationTerms)(const SceneLight& light, float& a, float& b) = nullptr;
    static inline bool (*isPointLit)(const SceneLight& light, const void* scene,
                                     const Vector3f& point, int32_t flag) = nullptr;
};

// Flag bits of a light; all others come from its definition and are kept.
constexpr uint32_t kLightOcclusionFlare = 0x01;  // its flare is occlusion-tested
constexpr uint32_t kLightRangeFalloff = 0x02;    // falls off between near and far
constexpr uint32_t kLightCastsShadow = 0x04;
constexpr uint32_t kLightKeepsPlanes = 0x20;      // with 0x04: a plane list
constexpr uint32_t kLightSurfaceCombined = 0x80;  // inverse-square factor

// A plane of a light's plane list: a point on it, then its normal.
struct LightPlane {
    Vector3f point;
    Vector3f normal;
};

struct LightPlaneList {
    int32_t count = 0;
    LightPlane* planes = nullptr;
};

// A light. Lights come from the light definitions of a scene's models, or
// are made at run time (definition null). Several fields carry the names
// the renderer and the light sampling read them by:
//   fogStart, fogEnd   the near and far range
//   fogOpacity         the float copied from the definition (word 21)
//   enabled            the integer copied from the definition (word 24)
//   specularFactor     the reflection
//   inverseRadii       the inverse extents
//   zoneMask           the zone record the visibility sets give
//   shadowSlot         the first shadow slot
// The fog sampling writes a fog record into colour and the three fog
// fields. Owned and counted objects of the libraries above (flare, light
// track, model instance, occlusion query) are opaque here.
struct SceneLight {
    // Links of the per-frame list of visible lights.
    SceneLight* listSelf = nullptr;
    SceneLight* listPrevious = nullptr;
    SceneLight* listNext = nullptr;
    const runtime::LightDefinition* definition = nullptr;
    // 0 made at run time, -1 finished, else the definition's kind.
    int32_t kind = 0;
    EffectParam colorParam;      // "color"
    EffectParam intensityParam;  // "colorIntensity"
    EffectParam flareExposureParam;
    EffectParam flareScaleParam;
    Vector3f colour = {1.0f, 1.0f, 1.0f};
    float specularFactor = 1.0f;
    float borderLight = 1.0f;  // the strength without a shadow
    float shadowPriority = 0.0f;
    int32_t shadowRanges = -1;  // cascades asked for; -1 automatic
    int32_t x64Filter = 0;
    int32_t maskFilterType = 0;
    Vector3f position = {0.0f, 0.0f, 0.0f};
    Vector3f direction = {0.0f, 0.0f, -1.0f};
    Vector3f extents = {1.0f, 1.0f, 1.0f};
    float flareSize = 1.0f;
    float coneAngle = 180.0f;  // degrees; below 180 a spot light
    float fogStart = 1.0f;
    float fogEnd = 0.0f;
    float fogOpacity = 0.0f;
    int32_t enabled = 1;
    uint32_t flags = 0;       // kLight... bits; 0x10 specular
    uint8_t directional = 0;  // a directional definition made a far point light
    Vector3f sourceDirection = {0.0f, 0.0f, 0.0f};
    Vector3f up = {0.0f, 0.0f, 0.0f};
    Vector3f sourcePosition = {0.0f, 0.0f, 0.0f};
    float inverseRadii[3] = {1.0f, 1.0f, 1.0f};
    void* shadowImage = nullptr;
    LightPlaneList* planes = nullptr;  // owned
    void* flare = nullptr;             // owned
    void* animation = nullptr;         // owned: the light's track
    void* instance = nullptr;          // counted: the model it was attached to
    int32_t waypoint = -1;             // the scene waypoint standing for the light
    const void* zoneIds = nullptr;
    uint32_t zoneMask = 0;
    uint32_t visibleMask = 0;    // a bit per view
    void* shadowSlot = nullptr;  // null: casts no shadow
    void* occlusionQuery = nullptr;
    uint32_t occlusionQueryGeneration = 0;  // the device's query generation it was made in
    float strength = 1.0f;
    float shadowScore = 0.0f;
    // Where the definition's position and direction lie in the world once
    // attached (the definition itself is shared and never written).
    Vector3f worldPosition = {0.0f, 0.0f, 0.0f};
    Vector3f worldDirection = {0.0f, 0.0f, 0.0f};
    // What the renderer reads each frame.
    float intensity = 1.0f;
    uint8_t noFog = 0;
    float attenuationTerm3 = 0.0f;
    int32_t shadowChannel = 0;  // its channel of the shadow mask, 0..3
    uint8_t flareVisible = 0;
    float flareExposure = 0.0f;

    float Attenuation(const Vector3f& point) const {
        const auto hook = SceneLightHooks::attenuation;
        return hook != nullptr ? hook(*this, point) : 1.0f;
    }
    // A point light's weight at distance d beyond its radius is a - b d.
    void AttenuationTerms(float& a, float& b) const {
        const auto hook = SceneLightHooks::attenuationTerms;
        if (hook != nullptr) {
            hook(*this, a, b);
        } else {
            a = 1.0f;
            b = 0.0f;
        }
    }
    bool IsPointLit(const void* scene, const Vector3f& point, int32_t flag) const {
        const auto hook = SceneLightHooks::isPointLit;
        return hook != nullptr ? hook(*this, scene, point, flag) : true;
    }
};

// 0.299 r + 0.587 g + 0.114 b.
inline float Luminance(const Vector3f& c) {
    return RoundToFloat(0.299 * c.x + 0.587 * c.y + 0.114 * c.z);
}

}  // namespace geometry
