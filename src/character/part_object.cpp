#include "character/part_object.h"

#include "model/instance/damage_info.h"
#include "model/instance/model_handler.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_effects.h"

namespace character {

const runtime::MaterialEntry* PartObject(const ModelHandler& handler, int32_t partCode,
                                         int32_t outcome) {
    const DamageZone* zone = handler.Zone(partCode);
    if (zone == nullptr) return nullptr;
    // The zone keeps entries of the global material table under the
    // handler's opaque name for them.
    return reinterpret_cast<const runtime::MaterialEntry*>(
        outcome == kHitApplies ? zone->material : zone->secondMaterial);
}

int32_t PartObjectEffect(const runtime::MaterialEntry* part, TextRef name) {
    return FindMaterialEffect(g_dataContext.materials, part, name);
}

}  // namespace character
