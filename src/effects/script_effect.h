// The script type `effect`: screen and flare effects that scripts make and
// attach to models. The class record counts a `ModelEffect`; the thirteen
// natives that make and drive effects sit, in this order, inside the
// character library's table of the global module, which registers them.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"

namespace script {
struct NativeFunctionRecord;
}  // namespace script

namespace effects {

constexpr int32_t kScriptEffectType = 0x120000;

// ImageEffect, FlareEffect, InsertEffect, d, r, delay, Edge, Ray, Flash,
// Flare, Trace, Play, Stop.
constexpr int32_t kScriptEffectFunctionCount = 13;
extern const script::NativeFunctionRecord kScriptEffectFunctions[kScriptEffectFunctionCount];

// The class "effect": add reference, release through ModelEffect::Release.
void RegisterEffectClass();

}  // namespace effects
