// The effect editors whose parameters a view blends every frame: the bloom
// (post-effect) block, the global refraction and film-grain settings and the
// depth-of-field pair. Every parameter is a {state, value} pair; state 2
// means set, 0 not set (value 0).
#pragma once

#include <cstdint>

#include "geometry/effect_editor.h"
#include "render/render_namespace.h"

namespace render {

struct PostParam {
    int32_t state = kEffectParamUnset;
    float value = 0.0f;

    bool IsSet() const { return state == kEffectParamNumber; }
    void Set(float v) {
        state = kEffectParamNumber;
        value = v;
    }
};

// One colour-level group: a base parameter and its red, green and blue
// components.
constexpr int32_t kPostGroupSize = 4;

struct PostEffectParams {
    PostParam brightFactor;
    PostParam glowFilter;
    PostParam exposure;
    PostParam exposureSky;
    PostParam darkDelay;
    PostParam brightDelay;
    PostParam darkLimit;
    PostParam brightLimit;
    PostParam gamma0[kPostGroupSize];
    PostParam gamma1[kPostGroupSize];      // offsets from 1
    PostParam gamma2[kPostGroupSize];      // offsets from 1
    PostParam saturation[kPostGroupSize];  // offsets from 1
    PostParam dofBlurExtent;
    PostParam distance;

    void Reset() { *this = PostEffectParams(); }
    // Blends in the parameters set in other with weight w; a group is blended
    // when its base is set there, each component towards base + component.
    // "distance" is never blended.
    void Blend(const PostEffectParams& other, float w);
    // exposureSky, glowFilter and brightFactor become 1 where not set.
    int32_t ResetDefaults();
    // A key of the bloom block; a value that is not a number clears the
    // parameter. The base of gamma1, gamma2 and saturation is stored as its
    // offset from 1. Unknown keys are ignored.
    void SetParameter(const EffectParam& value, TextRef key);
};

// The bloom editor: a post-effect block with the weight the scene gives it.
// A new editor joins at full strength; no key changes the weight.
class BloomEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override {
        params.SetParameter(NumberOf(value), key);
    }

    PostEffectParams params;
    float weight = 1.0f;
    int32_t reserved = 0;
};

// Refraction and film grain of the whole view.
class GlobalEffectEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override {
        SetParameter(NumberOf(value), key);
    }
    void SetParameter(const EffectParam& value, TextRef key);

    PostParam refractionScale;
    PostParam refractionFalloffStart;
    PostParam filmGrain;
};

// A depth-of-field setting blended in with its weight.
class DoFEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override {
        SetParameter(NumberOf(value), key);
    }
    void SetParameter(const EffectParam& value, TextRef key);

    PostParam focal;
    PostParam sharp;
    float weight = 0.0f;
};

}  // namespace render
