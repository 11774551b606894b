#include "runtime/content/material_effects.h"

#include "runtime/files/block_bounds.h"
#include "runtime/files/name_index.h"

namespace runtime {

int32_t FindMaterialEffect(const MaterialSet* set, const MaterialEntry* material, TextRef name) {
    if (set == nullptr || material == nullptr || name.length <= 0) return -1;
    // The record and its name index are stored data of the set: bounded
    // before they are read.
    const BlockBounds bounds(set, set->size);
    if (!bounds.Contains(material, sizeof(*material)) || material->effectNames.IsNull()) return -1;
    if (!bounds.CheckOffset(material->effectNames, sizeof(NameIndex), true)) return -1;
    const auto* names = material->effectNames.GetUnchecked<const NameIndex>();
    if (!bounds.CheckNameIndex(*names)) return -1;
    return names->Find(name);
}

}  // namespace runtime
