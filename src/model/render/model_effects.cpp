// The effects a model plays: one entry per inserted effect, stepped with
// the model until the effect reports that it finished.
#include <new>

#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/render/model_effect.h"

namespace model {

void ModelEffectEntry::Release() {
    if (link != nullptr) link->ReleaseReference();
    link = nullptr;
    if (effect != nullptr) effect->ReleaseReference();
    effect = nullptr;
    world.clear();
}

void ModelInstance::InsertEffect(ModelEffect* effect, ObjectLink* link) {
    if (effect == nullptr) return;
    auto* entry = new (std::nothrow) ModelEffectEntry;
    if (entry == nullptr) return;
    entry->instance = this;
    if (link != nullptr) {
        link->AddReference();
        entry->link = link;
        entry->frame = link->local;
    } else {
        entry->frame.SetScaledIdentity(1.0);
    }
    effect->AddReference();
    entry->effect = effect;
    if (effects.Add(entry) < 0) {
        entry->Release();
        delete entry;
    }
}

void ModelInstance::UpdateEffects(double dt) {
    // An update may insert effects; those wait for the next step.
    const int32_t stepped = effects.count;
    for (int32_t i = 0; i < stepped; ++i) effects[i]->effect->UpdateEntry(*effects[i], dt);
    int32_t kept = 0;
    for (int32_t i = 0; i < effects.count; ++i) {
        ModelEffectEntry* entry = effects[i];
        if ((entry->effect->flags & kModelEffectFinished) != 0) {
            entry->Release();
            delete entry;
            continue;
        }
        effects[kept++] = entry;
    }
    effects.count = kept;
}

void ModelInstance::ReleaseEffects() {
    for (ModelEffectEntry* entry : effects) {
        entry->Release();
        delete entry;
    }
    effects.clear();
}

}  // namespace model
