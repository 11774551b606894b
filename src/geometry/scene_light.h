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
// attenuation terms (1, 0), every point lit.
struct SceneLightHooks {
    static inline float (*attenuation)(const SceneLight& light, const Vector3f& point) = nullptr;
    static inline void (*attenuationTerms)(const SceneLight& light, float& a, float& b) = nullptr;
    static inline bool (*isPointLit)(const SceneLight& light, const void* scene,
                                     const Vector3f& point, int32_t flag) = nullptr;
};

// A light; the fog sampling writes a fog record into the same fields
// (colour, fogStart, fogEnd, fogOpacity).
struct SceneLight {
    int32_t kind = 0;
    uint32_t flags = 0;  // 0x10 specular, 0x80 baked into ambient volumes
    Vector3f colour = {1.0f, 1.0f, 1.0f};
    float intensity = 1.0f;
    float specularFactor = 1.0f;
    Vector3f position = {0.0f, 0.0f, 0.0f};
    Vector3f direction = {0.0f, 0.0f, -1.0f};
    float coneAngle = 90.0f;                     // degrees
    float inverseRadii[3] = {0.0f, 0.0f, 0.0f};  // per axis
    uint32_t rangeFlags = 0;                     // none: full strength at any distance
    uint32_t zoneMask = 0;
    uint8_t enabled = 1;
    uint8_t noFog = 0;
    float attenuationTerm3 = 0.0f;
    void* shadowSlot = nullptr;  // null: casts no shadow
    int32_t shadowChannel = 0;   // its channel of the shadow mask, 0..3
    void* flare = nullptr;
    uint8_t flareVisible = 0;
    float flareExposure = 0.0f;
    float fogStart = 0.0f;
    float fogEnd = 0.0f;
    float fogOpacity = 0.0f;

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
