/*
 * Fills effect editors from table values, one key at a time. Each kind has a constant table that
 * maps key names to parameter slots and a binding rule; Bind handles the keys that need special
 * treatment itself and passes the rest to BindSlot, which searches that table. A key found in
 * neither place is ignored without a message. The remaining methods copy, blend or preset
 * explosion parameters and export area lighting to the form the zones use.
 */
#include "effects/editors/effect_editors.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "script/table/table_node.h"

namespace effects {

namespace {

bool KeyIs(TextRef key, const char* name) {
    const size_t n = std::strlen(name);
    // The length is compared first, so memcmp stays within the key, which needs no terminator. The
    // match is exact, including case: "Extent" is not "extent".
    return key.length == int32_t(n) && (n == 0 || std::memcmp(key.data, name, n) == 0);
}

// Selects the binder for a slot: BindNumber or BindColour.
enum class Rule : uint8_t { kNumber, kColour };

// One row of a kind's key table. The slot is a pointer to member, so a single constant table
// serves every editor of the kind.
template <class T>
struct SlotKey {
    const char* key;
    EffectParam T::*slot;
    Rule rule;
};

// Applies the key when the table names it; false for a key it does not.
template <class T, size_t N>
bool BindSlot(T& editor, const SlotKey<T> (&keys)[N], const script::TableNode& value, TextRef key) {
    // A linear search in which the first matching row wins. The Bind methods below discard the
    // result, so an unknown key changes nothing.
    for (const SlotKey<T>& k : keys) {
        if (!KeyIs(key, k.key)) continue;
        if (k.rule == Rule::kNumber)
            BindNumber(editor.*k.slot, value);
        else
            BindColour(editor.*k.slot, value);
        return true;
    }
    return false;
}

constexpr Rule N = Rule::kNumber;
constexpr Rule C = Rule::kColour;

// The strings are the names used in the effect tables, so changing one stops existing tables from
// filling that slot. The three image keys are absent because Bind takes them first.
constexpr SlotKey<TrailEditor> kTrailKeys[] = {
    {"baseOpacity", &TrailEditor::baseOpacity, N},
    {"baseColor", &TrailEditor::baseColor, C},
    {"refractOpacity", &TrailEditor::refractOpacity, N},
    {"extent", &TrailEditor::extent, N},
    {"edge_extent", &TrailEditor::edgeExtent, N},
    {"front_delay", &TrailEditor::frontDelay, N},
    {"back_delay", &TrailEditor::backDelay, N},
    {"fade", &TrailEditor::fade, N},
    {"fade_edge", &TrailEditor::fadeEdge, N},
};

// AssignSet walks this table too, so a row added here is also copied between explosion editors.
constexpr SlotKey<ExplosionEditor> kExplosionKeys[] = {
    {"extent", &ExplosionEditor::extent, N},
    {"distance", &ExplosionEditor::distance, N},
    {"noise", &ExplosionEditor::noise, N},
};

constexpr SlotKey<WarpFlashEditor> kWarpFlashKeys[] = {
    {"fogColor", &WarpFlashEditor::fogColor, C},
    {"fogAtt0", &WarpFlashEditor::fogAtt0, N},
    {"fogAtt1", &WarpFlashEditor::fogAtt1, N},
    {"fogAtt2", &WarpFlashEditor::fogAtt2, N},
    {"lightColor", &WarpFlashEditor::lightColor, C},
    {"lightAtt0", &WarpFlashEditor::lightAtt0, N},
    {"lightAtt1", &WarpFlashEditor::lightAtt1, N},
    {"contrastFactor1", &WarpFlashEditor::contrastFactor1, N},
    {"contrastFactor2", &WarpFlashEditor::contrastFactor2, N},
};

// The keys image0 and image1 fill TextParam slots, which this table's EffectParam pointers cannot
// name; Bind handles them.
constexpr SlotKey<FlareEditor> kFlareKeys[] = {
    {"color0", &FlareEditor::color0, C},        {"blend0", &FlareEditor::blend0, N},
    {"blend0_min", &FlareEditor::blend0Min, N}, {"color1", &FlareEditor::color1, C},
    {"blend1", &FlareEditor::blend1, N},        {"delay1", &FlareEditor::delay1, N},
    {"size0_min", &FlareEditor::size0Min, N},   {"noise", &FlareEditor::noise, N},
};

// Holds the number and colour keys only; sky_image, fresnel_image and flat_wave are handled in
// Bind.
constexpr SlotKey<WaterEditor> kWaterKeys[] = {
    {"waveHeight", &WaterEditor::waveHeight, N},
    {"waveScale", &WaterEditor::waveScale, N},
    {"waveFalloff", &WaterEditor::waveFalloff, N},
    {"waveSpeed", &WaterEditor::waveSpeed, N},
    {"reflrefrOffset", &WaterEditor::reflrefrOffset, N},
    {"reflectClipping", &WaterEditor::reflectClipping, N},
    {"bumpStrength", &WaterEditor::bumpStrength, N},
    {"bumpScale", &WaterEditor::bumpScale, N},
    {"bumpSpeed", &WaterEditor::bumpSpeed, N},
    {"bumpDirX", &WaterEditor::bumpDirX, N},
    {"bumpDirY", &WaterEditor::bumpDirY, N},
    {"bumpQuality", &WaterEditor::bumpQuality, N},
    {"deepWaterColor", &WaterEditor::deepWaterColor, C},
    {"shallowWaterColor", &WaterEditor::shallowWaterColor, C},
    {"sunDirX", &WaterEditor::sunDirX, N},
    {"sunDirY", &WaterEditor::sunDirY, N},
    {"sunDirZ", &WaterEditor::sunDirZ, N},
    {"sunColor", &WaterEditor::sunColor, C},
    {"sunColorIntensity", &WaterEditor::sunColorIntensity, N},
    {"sunSpecularPower", &WaterEditor::sunSpecularPower, N},
};

// The key ambientType is left to Bind, since its field is a plain integer and not an EffectParam.
constexpr SlotKey<AreaLightEditor> kAreaLightKeys[] = {
    {"fogColor", &AreaLightEditor::fogColor, C},
    {"fogColorIntensity", &AreaLightEditor::fogColorIntensity, N},
    {"fogStart", &AreaLightEditor::fogStart, N},
    {"fogEnd", &AreaLightEditor::fogEnd, N},
    {"fogOpacity", &AreaLightEditor::fogOpacity, N},
    {"layerFogColor", &AreaLightEditor::layerFogColor, C},
    {"layerFogColorIntensity", &AreaLightEditor::layerFogColorIntensity, N},
    {"layerFogStart", &AreaLightEditor::layerFogStart, N},
    {"layerFogEnd", &AreaLightEditor::layerFogEnd, N},
    {"layerFogOpacity", &AreaLightEditor::layerFogOpacity, N},
    {"ambientColor", &AreaLightEditor::ambientColor, C},
    {"ambientColorIntensity", &AreaLightEditor::ambientColorIntensity, N},
    {"ambientOcclusion", &AreaLightEditor::ambientOcclusion, N},
    {"skyColor", &AreaLightEditor::skyColor, C},
    {"skyColorIntensity", &AreaLightEditor::skyColorIntensity, N},
};

constexpr SlotKey<LightSurfaceEditor> kLightSurfaceKeys[] = {
    {"color", &LightSurfaceEditor::color, C},
    {"colorIntensity", &LightSurfaceEditor::colorIntensity, N},
};

}  // namespace

EffectParam NumberParam(const script::TableNode& value) {
    return EffectEditor::NumberOf(value);
}

void BindNumber(EffectParam& slot, const script::TableNode& value) {
    // The whole parameter is replaced, type included, so nothing of the earlier value remains.
    slot = NumberParam(value);
}

void BindColour(EffectParam& slot, const script::TableNode& value) {
    if (value.value.type != kScriptBinary) {
        slot = EffectParam();
        return;
    }
    // The type is set before the length test, so a four-byte binary still marks the slot as a
    // colour while its earlier floats stay.
    slot.type = kEffectParamColour;
    const String& bytes = value.value.text;
    if (bytes.Length() != 3) return;
    for (int i = 0; i < 3; ++i) {
        // As a double first: the float nearest to byte / 255.
        slot.value[i] = float(double(uint8_t(bytes.Data()[i])) / 255.0);
    }
}

void BindText(TextParam& slot, const script::TableNode& value) {
    if (value.value.type == kScriptString) {
        slot.type = kEffectParamText;
        // Skips the assignment when the slot already refers to the same character buffer.
        if (slot.text.Data() != value.value.text.Data()) slot.text = value.value.text;
    } else {
        slot.type = kEffectParamUnset;
        slot.text = String();
    }
}

int32_t TruncateToInt(float value) {
    if (std::isnan(value)) return 0;
    // INT32_MAX has no exact float and would round up to 2147483648, so the test uses that value
    // with >=. Out-of-range values must be caught before the cast, which is undefined for them.
    // 2.9 gives 2 and -2.9 gives -2.
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return int32_t(value);
}

void TrailEditor::Bind(const script::TableNode& value, TextRef key) {
    // The image names are taken as they stand, whatever the value's type.
    String* image = KeyIs(key, "image")        ? &this->image
                    : KeyIs(key, "image_edge") ? &imageEdge
                    : KeyIs(key, "image_rn")   ? &imageRn
                                               : nullptr;
    // An image key ends here and never reaches BindSlot. Because KeyIs compares whole names,
    // "image" does not also catch "image_edge".
    if (image != nullptr) {
        if (image->Data() != value.value.text.Data()) *image = value.value.text;
        return;
    }
    BindSlot(*this, kTrailKeys, value, key);
}

void ExplosionEditor::Bind(const script::TableNode& value, TextRef key) {
    BindSlot(*this, kExplosionKeys, value, key);
}

void ExplosionEditor::AssignSet(const ExplosionEditor& other) {
    // If other has only noise set, only noise changes here. The scale field has no row in the
    // table and is therefore not copied.
    for (const auto& key : kExplosionKeys)
        if ((other.*key.slot).type != kEffectParamUnset) this->*key.slot = other.*key.slot;
}

void ExplosionEditor::Blend(const ExplosionEditor& other, float w) {
    for (EffectParam ExplosionEditor::*slot :
         {&ExplosionEditor::extent, &ExplosionEditor::distance}) {
        if (!(other.*slot).IsNumber()) continue;
        // With 10 here, 20 in other and w = 0.25 the result is 12.5. The value here is read
        // without a check of its type, so an unset slot contributes whatever float it holds, and w
        // is not clamped. After Preset the distance stays enormous for any w between 0 and 1, and
        // at w = 1 it becomes exactly other's value.
        this->*slot = EffectParam::MakeNumber((1.0f - w) * (this->*slot).value[0] +
                                              w * (other.*slot).Number());
    }
}

void ExplosionEditor::Preset() {
    // Both are stored as set numbers, so AssignSet from a preset editor copies them. The noise and
    // scale fields keep their values.
    extent = EffectParam::MakeNumber(0.0f);
    distance = EffectParam::MakeNumber(FLT_MAX);
}

void WarpFlashEditor::Bind(const script::TableNode& value, TextRef key) {
    BindSlot(*this, kWarpFlashKeys, value, key);
}

void FlareEditor::Bind(const script::TableNode& value, TextRef key) {
    // A value that is not a text clears the image through BindText, unlike the trail's image
    // names, which are taken from any type.
    if (KeyIs(key, "image0")) {
        BindText(image0, value);
    } else if (KeyIs(key, "image1")) {
        BindText(image1, value);
    } else {
        BindSlot(*this, kFlareKeys, value, key);
    }
}

void WaterEditor::Bind(const script::TableNode& value, TextRef key) {
    if (KeyIs(key, "sky_image")) {
        BindText(skyImage, value);
    } else if (KeyIs(key, "fresnel_image")) {
        BindText(fresnelImage, value);
    } else if (KeyIs(key, "flat_wave")) {
        // Any number other than 0 turns the flag on, negative ones included. Without the key it
        // stays 0.
        flatWave = value.value.number != 0.0f ? 1 : 0;
    } else {
        BindSlot(*this, kWaterKeys, value, key);
    }
}

void AreaLightEditor::Bind(const script::TableNode& value, TextRef key) {
    if (KeyIs(key, "ambientType")) {
        // A value of 1.9 gives 1; without the key the default of 1 stays.
        ambientType = TruncateToInt(value.value.number);
        return;
    }
    BindSlot(*this, kAreaLightKeys, value, key);
}

void AreaLightEditor::ToAreaParams(AreaLightParams& out) const {
    // Parameters are copied whole, so a slot no key has filled arrives in out as unset and
    // replaces what was there. A new slot of this class has to be added here as well to reach the
    // zones.
    out.fogColor = fogColor;
    out.fogColorIntensity = fogColorIntensity;
    out.fogStart = fogStart;
    out.fogEnd = fogEnd;
    out.fogOpacity = fogOpacity;
    out.ambientColor = ambientColor;
    out.ambientColorIntensity = ambientColorIntensity;
    out.ambientOcclusion = ambientOcclusion;
    // Unlike the other fields this one arrives as a set number even if no key named it: the
    // default 1 becomes 1.0.
    out.ambientType = EffectParam::MakeNumber(float(ambientType));
    out.skyColor = skyColor;
    out.skyColorIntensity = skyColorIntensity;
    out.layerFogColor = layerFogColor;
    out.layerFogColorIntensity = layerFogColorIntensity;
    out.layerFogStart = layerFogStart;
    out.layerFogEnd = layerFogEnd;
    out.layerFogOpacity = layerFogOpacity;
}

void LightSurfaceEditor::Bind(const script::TableNode& value, TextRef key) {
    BindSlot(*this, kLightSurfaceKeys, value, key);
}

}  // namespace effects
