/*
 * Stores script values into effect parameters by key and blends post-effect blocks by weight. Two
 * tables map key names to members, and both SetParameter and Blend walk them, so a new table entry
 * is parsed and blended without further code. Group bases are stored with their offset already
 * removed, which Blend relies on when it adds base and component.
 */
#include "render/view_effects.h"

#include <cstring>
#include <initializer_list>

namespace render {

namespace {

// Lengths are compared first, so memcmp stays inside the key, which need not end in a zero byte.
bool KeyIs(TextRef key, const char* name) {
    const size_t n = strlen(name);
    return size_t(key.length) == n && memcmp(key.data, name, n) == 0;
}

// {2, value} for a number, {0, 0} otherwise.
void Store(PostParam& param, const EffectParam& value, float offset = 0.0f) {
    if (value.IsNumber()) {
        param.Set(value.Number() - offset);
    } else {
        param = PostParam();
    }
}

// An unset target blends from its value of 0 and becomes set: 0.5 at weight 0.5 gives 0.25. Even
// weight 0 marks it as set.
void BlendSingle(PostParam& param, const PostParam& other, float w) {
    if (!other.IsSet()) return;
    param.Set((1.0f - w) * param.value + w * other.value);
}

void BlendGroup(PostParam (&group)[kPostGroupSize], const PostParam (&other)[kPostGroupSize],
                float w) {
    if (!other[0].IsSet()) return;
    for (int32_t k = 1; k < kPostGroupSize; ++k) {
        group[k].Set(w * (other[0].value + other[k].value) + (1.0f - w) * group[k].value);
    }
}

struct SingleKey {
    const char* name;
    PostParam PostEffectParams::*param;
};

constexpr SingleKey kSingleKeys[] = {
    {"brightFactor", &PostEffectParams::brightFactor},
    {"glowFilter", &PostEffectParams::glowFilter},
    {"exposure", &PostEffectParams::exposure},
    {"exposureSky", &PostEffectParams::exposureSky},
    {"darkDelay", &PostEffectParams::darkDelay},
    {"brightDelay", &PostEffectParams::brightDelay},
    {"darkLimit", &PostEffectParams::darkLimit},
    {"brightLimit", &PostEffectParams::brightLimit},
    {"dof_blurExtent", &PostEffectParams::dofBlurExtent},
    {"distance", &PostEffectParams::distance},
};

struct GroupKey {
    const char* name;
    PostParam (PostEffectParams::*group)[kPostGroupSize];
    float offset;
};

constexpr GroupKey kGroupKeys[] = {
    {"gamma0", &PostEffectParams::gamma0, 0.0f},
    {"gamma1", &PostEffectParams::gamma1, 1.0f},
    {"gamma2", &PostEffectParams::gamma2, 1.0f},
    {"saturation", &PostEffectParams::saturation, 1.0f},
};

}  // namespace

void PostEffectParams::Blend(const PostEffectParams& other, float w) {
    for (const SingleKey& key : kSingleKeys) {
        if (key.param == &PostEffectParams::distance) continue;
        BlendSingle(this->*key.param, other.*key.param, w);
    }
    for (const GroupKey& key : kGroupKeys) BlendGroup(this->*key.group, other.*key.group, w);
}

int32_t PostEffectParams::ResetDefaults() {
    // Tests the state rather than the value, so an explicit 0 is kept.
    for (PostParam* p : {&exposureSky, &glowFilter, &brightFactor}) {
        if (!p->IsSet()) p->Set(1.0f);
    }
    return 2;
}

void PostEffectParams::SetParameter(const EffectParam& value, TextRef key) {
    for (const SingleKey& k : kSingleKeys) {
        if (KeyIs(key, k.name)) {
            Store(this->*k.param, value);
            return;
        }
    }
    static const char* const kComponents[kPostGroupSize] = {"", ".r", ".g", ".b"};
    for (const GroupKey& k : kGroupKeys) {
        const size_t n = strlen(k.name);
        // The name is matched as a prefix and the rest picks the component. "gamma1" with 1.3
        // stores 0.3 in the base, while "gamma1.g" with 0.2 stores 0.2 unchanged in element 2. Any
        // other suffix is ignored.
        if (size_t(key.length) < n || memcmp(key.data, k.name, n) != 0) continue;
        const TextRef rest(key.data + n, key.length - int32_t(n));
        for (int32_t c = 0; c < kPostGroupSize; ++c) {
            if (KeyIs(rest, kComponents[c])) {
                Store((this->*k.group)[c], value, c == 0 ? k.offset : 0.0f);
                return;
            }
        }
    }
}

void GlobalEffectEditor::SetParameter(const EffectParam& value, TextRef key) {
    if (KeyIs(key, "refractionScale")) {
        Store(refractionScale, value);
    } else if (KeyIs(key, "refractionFalloffStart")) {
        Store(refractionFalloffStart, value);
    } else if (KeyIs(key, "film_grain")) {
        Store(filmGrain, value);
    }
}

// The weight has no key here, so binding a script value leaves it unchanged.
void DoFEditor::SetParameter(const EffectParam& value, TextRef key) {
    if (KeyIs(key, "dof_focal")) {
        Store(focal, value);
    } else if (KeyIs(key, "dof_sharp")) {
        Store(sharp, value);
    }
}

}  // namespace render
