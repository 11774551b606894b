// The rules behind a scene light: attaching it to a light definition of a
// model instance, the light table's keys, its colour, its falloff with
// distance and whether it reaches a point.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/scene_light.h"
#include "runtime/base/counted_string.h"

namespace script {
struct TableNode;
}  // namespace script

namespace model {
class ModelInstance;
class ModelScene;
struct ModelLightTrack;
}  // namespace model

namespace effects {

struct SceneLightState;

// The kinds of definition this code tells apart.
constexpr int32_t kLightKindDirectional = 2;

// The ranges of a light that reaches everywhere (directional ones, and lights
// whose definition asks for no falloff).
constexpr float kFarLightNear = 200000.0f;
constexpr float kFarLightFar = 250000.0f;
// How far against its direction a directional light is put.
constexpr float kDirectionalDistance = 100000.0f;

// Binds the light to light definition n of the instance (a reference to the
// instance is taken, one to a previous instance dropped). The definition is
// shared by every instance of the model and is only read. False (the light
// untouched) when the instance has no definition n.
bool AttachToModel(SceneLight& light, ModelInstance& instance, int32_t n);

// A light of the scene's run-time list: kind 0, white, near 1, far 2,
// falling off. Null when memory runs out.
SceneLight* AddLight(SceneLightState& state);

// Applies one key of the light table; unknown keys are ignored.
void SetParameter(SceneLight& light, SceneLightState& state, const script::TableNode& value,
                  TextRef key);

// The colour from the definition's and the parameters.
void UpdateColor(SceneLight& light);

// The light's weight at distance d is start - d * scale, clamped to 0..1.
void AttenuationTerms(const SceneLight& light, float& start, float& scale);
float Falloff(const SceneLight& light, float distance);
// The falloff over the distance from the light to a sphere, measured in the
// light's extents.
float Attenuation(const SceneLight& light, const Vector3f& point, float radius);

// Mode 2: nothing of the scene's geometry between the light and the point.
// Other modes: the point lies on the inner side of every plane of the
// light's plane list (no list: every point).
bool IsPointLit(const SceneLight& light, ModelScene* scene, const Vector3f& point, int32_t mode);

// The definition's name with ':' and '.' made '_'; empty without one.
String ObjectName(const SceneLight& light);
// The definition's name and the name of its flare; empty without them.
TextRef DefinitionName(const SceneLight& light);
TextRef DefinitionFlareName(const SceneLight& light);

// The light plays the keys of definition n of the instance when it has two
// or more (a track owned by the light, replacing one it had); otherwise the
// light keeps its definition's values.
void BindSceneLight(ModelInstance& instance, SceneLight& light, int32_t n);
inline ModelLightTrack* TrackOf(const SceneLight& light) {
    return static_cast<ModelLightTrack*>(light.animation);
}

// Drops the instance and frees the light track (a cleared scene).
void Detach(SceneLight& light);
// Frees the light track, the plane list and the flare, and drops the
// instance.
void Release(SceneLight& light);

// The light record's rules for the libraries below: attenuation, its terms
// and the lit-point test; with them the part lighting's hooks.
void InstallSceneLightHooks();

}  // namespace effects
