// Keeping a scene's lights current: once per view the lights the view can
// see, scored and given shadow slots; once per scene step the flares and
// light tracks advanced and finished run-time lights freed; at load the
// lights bound to the visibility sets and the shadow slots' views made.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/scene_light.h"
#include "geometry/vector3.h"

namespace model {
struct SceneView;
}  // namespace model

namespace effects {

struct SceneLightState;

// Lights farther than their mid range plus this margin are culled at the
// low detail level (the smaller margin for combined surface lights).
constexpr float kLowDetailCullMargin = 30.0f;
constexpr float kLowDetailCullMarginCombined = 10.0f;
// The eye sphere a light's shadow score is attenuated over.
constexpr float kShadowScoreRadius = 5.0f;
// How far out the view's corners are put for the spot test.
constexpr double kSpotCornerDistance = 10000.0;

// The visible point lights of the last UpdateLights, linked through the
// lights' list words: each node's listSelf is the light it holds, which
// after sorting need not be the node's own light. Shared by every scene
// and view; valid until the next UpdateLights.
struct VisibleLightList {
    SceneLight* head = nullptr;
    SceneLight* tail = nullptr;
    int32_t count = 0;

    void Clear() {
        head = tail = nullptr;
        count = 0;
    }
    void Append(SceneLight& light);
    // Highest shadow score first (an in-place quick sort of the held
    // lights over the nodes).
    void SortByScore();
};
const VisibleLightList& VisibleLights();

// The view's pass: which lights of the main array it sees (its bit in
// each light's visible mask), their strengths and shadow scores, the
// visible list sorted, and, with shadows on, the shadow slots assigned.
// Detail level 0 culls far lights early.
void UpdateLights(SceneLightState& state, const model::SceneView& view, int32_t detailLevel,
                  bool shadows);
// The eye the scores are measured from: the player's eye while play steers
// the player, else the view's position.
Vector3d LightUpdateEye(SceneLightState& state, const model::SceneView& view);
// L x attenuation at the eye, plus L x max(1, distance) for lights that
// fall off with range; 0 for lights that cast no shadow.
float ShadowScore(const SceneLight& light, const Vector3f& eye);

// The scene step's part: the water's waves and scroll, flares and tracks
// of the main lights, then the run-time lights, of which those switched
// off (kind -1) are freed unless they are one of the two effect lights.
void UpdateLightEffects(SceneLightState& state, double dt);

// The lights bound to their zones, the views synced, and one view copy per
// shadow slot with its mask bit.
void InitVisibility(SceneLightState& state);

}  // namespace effects
