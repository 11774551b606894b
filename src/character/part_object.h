// The part object of a hit: what a struck part of a model shows and sounds
// like. A model handler's part table holds two material records of the
// global table per zone; a hit that applies (outcome 0) takes the first,
// any other outcome the second. The part object's effect names are that
// material's effects.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "runtime/base/counted_string.h"

namespace runtime {
struct MaterialEntry;
}  // namespace runtime

namespace model {
class ModelHandler;
}  // namespace model

namespace character {

// The part object for (part code, outcome); null for a part code outside
// the handler's part table or a zone without that material.
const runtime::MaterialEntry* PartObject(const ModelHandler& handler, int32_t partCode,
                                         int32_t outcome);

// The index of name among the part object's effect names (the global
// material table's effect entries); -1 when it has none of that name.
int32_t PartObjectEffect(const runtime::MaterialEntry* part, TextRef name);

}  // namespace character
