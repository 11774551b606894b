// The effects a material of the global table names (its name index, a
// stored part of the material set), looked up by name with every offset
// checked against the set's bytes first.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/content/material_set.h"

namespace runtime {

// The index of name among the material's effects; -1 when the material
// names none of that name, or its name index lies outside the set or is
// malformed.
int32_t FindMaterialEffect(const MaterialSet* set, const MaterialEntry* material, TextRef name);

}  // namespace runtime
