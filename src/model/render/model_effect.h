// A model effect as the model instance plays it: a counted object of the
// effects library that the instance steps once per model step through one
// entry each, until it reports itself finished. The effects library
// implements it; the instance only holds, steps and releases it.
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/model_namespace.h"
#include "runtime/base/base_array.h"

namespace model {

class ModelInstance;
class ObjectLink;
struct ModelEffectEntry;

// ModelEffect flag: the effect has run out; its entry is dropped.
constexpr uint32_t kModelEffectFinished = 0x80000000u;

class ModelEffect {
public:
    virtual ~ModelEffect() = default;
    // One step of an entry playing this effect.
    virtual void UpdateEntry(ModelEffectEntry& entry, double dt) = 0;

    void AddReference() { ++references; }
    // Deletes the effect when the count reaches 0.
    void ReleaseReference() {
        if (--references <= 0) delete this;
    }

    int32_t references = 0;
    uint32_t flags = 0;
};

// A point an effect left in the world: where, which way and when.
struct EffectWorldItem {
    float point[3];
    float vector[3];
    double spawnTime;
};

// An effect playing on a model, at a link or at the model itself.
struct ModelEffectEntry {
    ModelInstance* instance = nullptr;  // the model playing it (not counted)
    ObjectLink* link = nullptr;         // counted; null: none
    Transform3d frame;                  // the link's local frame when it was inserted
    ModelEffect* effect = nullptr;      // counted
    baseArray<EffectWorldItem> world;

    // Drops the counts on the link and the effect.
    void Release();
};

}  // namespace model
