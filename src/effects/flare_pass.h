// The two screen-space flare passes: the flares of the scene's lights and
// the flares scripts attach to models. How much of a flare's source shows
// is measured by drawing a small disc at the source's depth, colour writes
// off, inside an occlusion query: the pixels that pass, divided by the
// disc's area, scale the flare's colours (and a model flare's first image).
// Both draw in pixels through the camera's screen projection, depth writes
// off.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/scene_light.h"
#include "geometry/vector3.h"

namespace platform::gpu {
class Query;
}

namespace render {
struct BatchVertex;
struct Camera;
struct View;
namespace dx9 {
class Device;
}
}  // namespace render

namespace effects {

class ModelEffect;
struct SceneLightState;

// Disc half sizes per pixel of view width: a light's, a model flare's.
constexpr float kLightFlareDiscSize = 0.02f;
constexpr float kModelFlareDiscSize = 0.01f;
// A model flare pointing more than 60 degrees away from the camera, nearer
// than this in front of it, or seen from further off its axis than the
// square root of kFlareAxisRadiusSquared, is not drawn.
constexpr double kFlareFacingMinimum = 0.5;
constexpr double kFlareNearestDepth = -0.1;
constexpr double kFlareAxisRadiusSquared = 0.04;
// A model flare less visible than this is not drawn.
constexpr float kModelFlareMinimumVisible = 0.1f;
// The disc's pixels count where the "shadow" image's alpha is above this.
constexpr uint32_t kOcclusionAlphaReference = 3;
// A query that has not answered after this long never will (a device lost
// in the middle of the frame): the last fraction stands.
constexpr uint32_t kOcclusionWaitMilliseconds = 2000;
constexpr uint32_t kQuadVertices = 6;

// The disc: six vertices centred on (x, y) with half size h at depth z,
// texture coordinates -1..1 (the "shadow" image is mirrored into a disc).
void EmitDiscQuad(render::BatchVertex* v, float x, float y, float z, float h);
// The flare quad at depth 0: image 0's coordinates from t to 1 - t (a t
// below 0 shrinks it within the quad), image 1's from 0 to 1.
void EmitFlareQuad(render::BatchVertex* v, float x, float y, float h, float t);

class FlarePass {
public:
    // Every light of the scene's main array that has a flare. brightness
    // scales the colours' red, green and blue (0.5 from the post chain).
    void DrawLightFlares(dx9::Device& device, View& view, SceneLightState& scene, float brightness);
    void DrawLightFlare(dx9::Device& device, View& view, SceneLight& light, float brightness);
    // Every flare effect of every model of the scene: at its link, or at
    // each of its world items (those older than "delay" are removed).
    void DrawFlares(dx9::Device& device, View& view, SceneLightState& scene);
    void DrawOccludedFlare(dx9::Device& device, View& view, ModelEffect& effect,
                           const Vector3d& position, const Vector3d& direction);

    // The visible fraction of a disc of half size h at (x, y, z) in pixels:
    // passed pixels / (pi h^2), not limited to 1. The query's last answer
    // (last) when it has none to give in time or fails; 0 without a query.
    // The light pass also tests depth less-or-equal.
    float OcclusionTest(dx9::Device& device, const Camera& camera, platform::gpu::Query* query,
                        float x, float y, float z, float h, float last, bool lightPass);

    uint32_t waitMilliseconds = kOcclusionWaitMilliseconds;
    // The renderer's query's last fraction (model flares share it).
    float lastModelFraction = 0.0f;
};

}  // namespace effects
