// The editor kinds of this library and the rules by which a table value
// fills a parameter slot. A number slot takes a number, a colour slot a
// three-byte binary (each byte / 255, red first), a text slot a text; a
// value of another type clears the slot to unset, so an old value never
// survives a wrong one. A binary of another length marks a colour slot as a
// colour and leaves its floats alone.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/effect_editor.h"
#include "geometry/scene_light.h"
#include "runtime/base/counted_string.h"

namespace script {
struct TableNode;
}  // namespace script

namespace effects {

// A text slot: type 4 and the text, or unset.
struct TextParam {
    int32_t type = kEffectParamUnset;
    String text;

    bool IsSet() const { return type == kEffectParamText; }
};

EffectParam NumberParam(const script::TableNode& value);
void BindNumber(EffectParam& slot, const script::TableNode& value);
void BindColour(EffectParam& slot, const script::TableNode& value);
void BindText(TextParam& slot, const script::TableNode& value);
// A float truncated toward zero; NaN gives 0, values beyond the range the
// nearest end.
int32_t TruncateToInt(float value);

// A motion trail's look.
class TrailEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;

    String image;
    String imageEdge;  // not empty: the edge and normal images are image + "_edge", "_rn"
    String imageRn;
    EffectParam baseOpacity;
    EffectParam baseColor;
    EffectParam refractOpacity;
    EffectParam extent;
    EffectParam edgeExtent;
    EffectParam frontDelay;
    EffectParam backDelay;
    EffectParam fade;
    EffectParam fadeEdge;
};

class ExplosionEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;
    // Copies the slots set in other, and only those.
    void AssignSet(const ExplosionEditor& other);
    // "extent" and "distance" move toward other's where set there: (1 - w)
    // this + w other, then set.
    void Blend(const ExplosionEditor& other, float w);
    // "extent" 0 and "distance" the largest float, both set.
    void Preset();

    EffectParam extent;
    EffectParam distance;
    EffectParam noise;
    float scale = 1.0f;  // no key sets it
};

class WarpFlashEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;

    EffectParam fogColor;
    EffectParam fogAtt0;
    EffectParam fogAtt1;
    EffectParam fogAtt2;
    EffectParam lightColor;
    EffectParam lightAtt0;
    EffectParam lightAtt1;
    EffectParam contrastFactor1;
    EffectParam contrastFactor2;
};

class FlareEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;

    TextParam image0;
    TextParam image1;
    EffectParam color0;
    EffectParam blend0;
    EffectParam blend0Min;
    EffectParam color1;
    EffectParam blend1;
    EffectParam delay1;
    EffectParam size0Min;
    EffectParam noise;
};

// A water surface's look; its users read unset slots as 0.
class WaterEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;

    TextParam skyImage;
    TextParam fresnelImage;
    uint8_t flatWave = 0;  // the value's number was not 0, whatever its type
    EffectParam waveHeight;
    EffectParam waveScale;
    EffectParam waveFalloff;
    EffectParam waveSpeed;
    EffectParam reflrefrOffset;
    EffectParam reflectClipping;
    EffectParam bumpStrength;
    EffectParam bumpScale;
    EffectParam bumpSpeed;
    EffectParam bumpDirX;
    EffectParam bumpDirY;
    EffectParam bumpQuality;
    EffectParam deepWaterColor;
    EffectParam shallowWaterColor;
    EffectParam sunDirX;
    EffectParam sunDirY;
    EffectParam sunDirZ;
    EffectParam sunColor;
    EffectParam sunColorIntensity;
    EffectParam sunSpecularPower;
    float extraElevation = 0.0f;  // of the projector; no key sets it
};

// Fog, ambient and sky of an area.
class AreaLightEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;
    // The same values as the zones' area parameters (ambientType a number).
    void ToAreaParams(AreaLightParams& out) const;

    EffectParam fogColor;
    EffectParam fogColorIntensity;
    EffectParam fogStart;
    EffectParam fogEnd;
    EffectParam fogOpacity;
    EffectParam layerFogColor;
    EffectParam layerFogColorIntensity;
    EffectParam layerFogStart;
    EffectParam layerFogEnd;
    EffectParam layerFogOpacity;
    EffectParam ambientColor;
    EffectParam ambientColorIntensity;
    EffectParam ambientOcclusion;
    int32_t ambientType = 1;  // the value's number truncated, whatever its type
    EffectParam skyColor;
    EffectParam skyColorIntensity;
};

class LightSurfaceEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;

    EffectParam color;
    EffectParam colorIntensity;
};

}  // namespace effects
