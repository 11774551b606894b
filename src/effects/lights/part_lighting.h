// How a model's render parts are lit: once from the scene's static lights
// (a shadow ray per shadow-casting light and a sampled ambient term), and
// every frame from the run-time lights; and the hit rule of the light rays
// (RayFilter_light), which only opaque, light-blocking materials stop.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/geometry_filter.h"
#include "geometry/light_sampler.h"
#include "render/model_part.h"

namespace effects {

struct SceneLightState;

// Material record bits the light rays read.
constexpr uint32_t kMaterialLightPassing = 0x802400;  // never stops a light ray
constexpr uint32_t kMaterialTwoSided = 0x200;         // met as a front face from both sides
constexpr uint32_t kMaterialNoBackShadow = 0x1000000;
// The kind word (before the flags) of a material that lets light through.
constexpr uint32_t kMaterialKindLightPassing = 1;

// What lighting a part reads of its scene. The lights come from the light
// state's main array (static) and its run-time list; rays go through the
// scene's geometry tree.
struct PartLightingScene {
    SceneLightState* lights = nullptr;
    LightSampler* sampler = nullptr;  // null: no ambient sample
    uint32_t viewBit = 1;             // the current view's bit of the visible masks
};

// The parts' light-ray rule: a triangle stops the ray unless it has no
// material record, its record lets light through, or the side it is met
// from is masked (or is the back of a material without back shadows).
bool LightRayOnHit(RayFilter_light& filter, GeometryShape& shape, int32_t element, double t,
                   const Vector3d& normal);

// The static lighting at the point: the lit-once byte; nothing more when
// no subset needs lighting. A lightmapped part keeps the (up to four)
// strongest visible lights as its list; another sums the colour of each
// visible light that reaches the point, a shadow-casting one only when its
// ray is free. Sets the lit flag and keeps a valid ambient sample.
void ComputeLighting(render::ModelPart& part, PartLightingScene& scene, const Vector3f& point);
// Total colour = static colour + the run-time lights at the point.
void AddDynamicLights(render::ModelPart& part, PartLightingScene& scene, const Vector3f& point);
// Lit once at the light point, then the run-time lights every frame.
void UpdateLighting(render::ModelPart& part, PartLightingScene& scene,
                    const render::PartOwnerFrames& owner);

// The scene whose parts the renderer's part lighting lights (null: none).
void BindPartLightingScene(PartLightingScene* scene);
PartLightingScene* BoundPartLightingScene();
// The light-ray rule and the renderer's part lighting.
void InstallPartLightingHooks();

}  // namespace effects
