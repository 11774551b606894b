// The data of a script's effect object as the models play it: its image,
// its owned data (a flare for flare effects), its parameters, its clock
// and opacity fade, and the distance its ray found. Each model playing it
// steps it through its entry once per model step.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "effects/effects_namespace.h"
#include "geometry/transform3d.h"
#include "model/render/model_effect.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/ease_value.h"

namespace effects {

struct LightFlare;

// Flags of a model effect.
constexpr uint32_t kEffectEdge = 0x100;  // a beam along the link, or between an item's points
constexpr uint32_t kEffectFlash = 0x200;
constexpr uint32_t kEffectCastsRay = 0x400;  // "Ray"
constexpr uint32_t kEffectTrace = 0x800;     // a streak that runs along the item's segment
constexpr uint32_t kEffectFlare = 0x1000;
constexpr uint32_t kEffectWorldList = 0x2000;  // drawn from its world items, not the link
constexpr uint32_t kEffectAnimatedOpacity = 0x4000;
constexpr uint32_t kEffectStopped = 0x40000000u;
constexpr uint32_t kEffectFinished = model::kModelEffectFinished;
// The clock of an effect that is not playing.
constexpr double kEffectTimeStopped = 2e20;
constexpr float kEffectDefaultRayDistance = 2.0f;

class ModelEffect final : public model::ModelEffect {
public:
    // Stopped, fully opaque, the ray distance at its default.
    ModelEffect();
    ~ModelEffect() override;
    ModelEffect(const ModelEffect&) = delete;
    ModelEffect& operator=(const ModelEffect&) = delete;

    // One model step of an entry playing the effect (below).
    void UpdateEntry(model::ModelEffectEntry& entry, double dt) override;

    // The image of that name in the "graphics\main" package, or null.
    void SetImage(TextRef name);
    void Play();
    void Stop();
    void SetAnimated() { flags |= kEffectAnimatedOpacity; }
    void FreeData();
    // Drops a count; the last one frees the data and the effect.
    void Release() { ReleaseReference(); }

    void* image = nullptr;
    LightFlare* data = nullptr;  // owned
    float delay = 0.0f;          // "delay"
    float d = 0.0f;              // "d": the ray's length
    float r = 0.0f;              // "r"
    double time = kEffectTimeStopped;
    EaseValue opacity;
    float rayDistance = kEffectDefaultRayDistance;
};

// The effect when it is of this library's kind, else null. The class is
// final: its type is one comparison, where a cast would search the hierarchy.
inline ModelEffect* AsModelEffect(model::ModelEffect* effect) {
    return effect != nullptr && typeid(*effect) == typeid(ModelEffect)
               ? static_cast<ModelEffect*>(effect)
               : nullptr;
}

// The world transform of the joint the entry's link follows (the model's
// root when the link is no model's joint); null when there is none.
const Transform3d* EntryJoint(const model::ModelEffectEntry& entry);

// The entry's step: the effect's clock, its opacity fade onto the model
// (finished once the fade arrives), and with a ray the distance of the
// first thing in front of the entry's link within "d" ("d" when nothing
// is, or the link has no direction), the model's own shapes passed by.
void UpdateEffectEntry(ModelEffect& effect, model::ModelEffectEntry& entry, double dt);

}  // namespace effects
