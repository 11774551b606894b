// The baked lighting of a scene bound to its models at load: the scene
// data's per-instance light blocks linked into the instances' meshes, every
// instance lit once by sampling the scene's light, and the scene's lightmap
// package opened and bound mesh by mesh.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"

namespace model {
class ModelInstance;
}  // namespace model

namespace effects {

struct SceneLightState;

// Which instances SampleInstanceLighting lights (0: all).
constexpr uint32_t kSampleNone = 0x01;
constexpr uint32_t kSampleMarkedShown = 0x02;  // shown, with a material of flag bit 0
constexpr uint32_t kSamplePerPartDetail = 0x04;

// The light block of every instance that has one linked into its meshes
// (its mesh parts then sample the shadow mask), then every instance
// sampled.
void LinkInstanceLighting(SceneLightState& state);
// One probe of the scene's light per instance at its reference point (into
// its render state), or, without a render state, one per mesh part that
// owns its draw parameters at the part's first attach point.
void SampleInstanceLighting(SceneLightState& state, uint32_t filter);

// The scene's lightmap package, opened once from the scene's folder
// ("lightmaps.t001"; a missing file gives a package without records),
// bound to every instance, with its first group switched on.
void LoadLightmaps(SceneLightState& state);
// The lightmap slot of each mesh of the instance whose name the package's
// record of the instance lists; other meshes keep theirs. Instances made
// at run time (id -1, -1) have none.
void BindLightmaps(SceneLightState& state, model::ModelInstance& instance);

}  // namespace effects
