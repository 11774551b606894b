// A light track: the keys of a model's light definition played onto a scene
// light. Each step the track's time advances over one run of the
// definition's length and the interpolated position and colour are written
// into the light. A track whose last colour is black plays once and then
// switches its light off (kind -1), which lets the light update free it.
#pragma once

#include <cstdint>

#include "geometry/scene_light.h"
#include "geometry/transform3d.h"
#include "model/model_namespace.h"

namespace runtime {
struct LightDefinition;
}  // namespace runtime

namespace model {

class ModelInstance;

// A light whose track ended gets this kind.
constexpr int32_t kLightKindFinished = -1;

struct ModelLightTrack {
    ModelLightTrack() { transform.SetScaledIdentity(1.0); }

    // Plays light definition n of the instance from the start, looping
    // unless its last colour is black; false (nothing bound) when the
    // instance has no definition n.
    bool Bind(const ModelInstance& instance, int32_t n);
    // Moves the time on by dt over one run of the definition's length. A
    // length that is not positive ends the track at once.
    void Advance(double dt);
    // Writes the position (through the transform), colour and, once ended,
    // the finished kind into the light; a track that is off blacks it out.
    void Apply(SceneLight& light) const;

    const LightDefinition* definition = nullptr;
    Transform3d transform;  // where the key positions are placed
    double time = 0.0;      // 0 .. 1 over one run
    uint8_t loop = 1;
    uint8_t on = 1;
    uint8_t ended = 0;
};

// The segment of ascending key times that holds t, and the fraction of t
// along it: t is clamped to the first and last time first, and equal times
// give 0. With fewer than two keys: segment 0, fraction 0.
void FindKeySegment(const float* times, int32_t count, double t, int32_t& segment, double& f);

}  // namespace model
