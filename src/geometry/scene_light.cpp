/*
 * Stores an area parameter by name, using a table that ties each key to its member and to the one
 * value type it accepts.
 */
#include "geometry/scene_light.h"

#include <cstring>

namespace geometry {

namespace {

// The slot is a pointer to member, so one constant table serves every AreaLightParams object. A
// new parameter needs a member and a row here.
struct AreaKey {
    const char* name;
    EffectParam AreaLightParams::*slot;
    int32_t type;
};

const AreaKey kAreaKeys[] = {
    {"fogColor", &AreaLightParams::fogColor, kEffectParamColour},
    {"fogColorIntensity", &AreaLightParams::fogColorIntensity, kEffectParamNumber},
    {"fogStart", &AreaLightParams::fogStart, kEffectParamNumber},
    {"fogEnd", &AreaLightParams::fogEnd, kEffectParamNumber},
    {"fogOpacity", &AreaLightParams::fogOpacity, kEffectParamNumber},
    {"ambientColor", &AreaLightParams::ambientColor, kEffectParamColour},
    {"ambientColorIntensity", &AreaLightParams::ambientColorIntensity, kEffectParamNumber},
    {"ambientOcclusion", &AreaLightParams::ambientOcclusion, kEffectParamNumber},
    {"ambientType", &AreaLightParams::ambientType, kEffectParamNumber},
    {"skyColor", &AreaLightParams::skyColor, kEffectParamColour},
    {"skyColorIntensity", &AreaLightParams::skyColorIntensity, kEffectParamNumber},
    {"layerFogColor", &AreaLightParams::layerFogColor, kEffectParamColour},
    {"layerFogColorIntensity", &AreaLightParams::layerFogColorIntensity, kEffectParamNumber},
    {"layerFogStart", &AreaLightParams::layerFogStart, kEffectParamNumber},
    {"layerFogEnd", &AreaLightParams::layerFogEnd, kEffectParamNumber},
    {"layerFogOpacity", &AreaLightParams::layerFogOpacity, kEffectParamNumber},
};

}  // namespace

bool AreaLightParams::SetParameter(TextRef key, const EffectParam& value) {
    for (const AreaKey& k : kAreaKeys) {
        const size_t n = strlen(k.name);
        // Lengths are compared first, so "fogColor" does not match "fogColorIntensity" and memcmp
        // stays within the key's characters. Case matters.
        if (key.length != int32_t(n) || memcmp(key.data, k.name, n) != 0) continue;
        // A wrong type ends the search and leaves an earlier value in place. An unset value is
        // refused too, so a slot cannot be cleared this way.
        if (value.type != k.type) return false;
        this->*k.slot = value;
        return true;
    }
    return false;
}

}  // namespace geometry
