// A light's lens flare: the state the flare passes keep per frame, bound to
// the flare editor that gives its look: its fade and noise over time, its
// place and size on screen, and its colours for the visible fraction the
// occlusion test found. The drawing is the flare passes'.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/scene_light.h"

namespace render {
struct Camera;
}  // namespace render

namespace effects {

class FlareEditor;

// A seen flare's noise changes this often (seconds).
constexpr double kFlareNoisePeriod = 0.1;
// Above this visible fraction a flare counts as seen.
constexpr float kFlareSeenFraction = 0.1f;
// A sun flare's half size at the centre of a full view, per pixel of width
// (before its edge factor).
constexpr float kSunFlareSize = 0.4f;
constexpr int32_t kLightKindSun = 6;

struct LightFlare {
    SceneLight* owner = nullptr;  // null for a script's flare
    FlareEditor* definition = nullptr;
    void* image0 = nullptr;  // images of the "graphics\main" package
    void* image1 = nullptr;
    double noiseTimer = 0.0;
    float noiseValue = 0.0f;
    double fade = 0.0;
    float visibility = 0.0f;
    uint8_t seen = 0;
    uint8_t active = 0;
    float screenX = 0.0f;
    float screenY = 0.0f;
    float depth = 0.0f;
    float halfSize = 0.0f;
    float edgeDistanceSquared = 0.0f;
    float textureOffset = 0.0f;
    float colour0[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float colour1[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    // Keeps the editor and looks both its images up by name (null when a
    // name is unset or names no image).
    void SetDefinition(FlareEditor* editor);
    // The step: an unseen flare fades out over "delay1" seconds (at once
    // without one), a seen one draws a new noise value every 0.1 s.
    void Update(double dt);
    // The source on the camera's screen: position and half size in pixels,
    // depth value and the squared distance from the centre (0.5 at the
    // edges' midpoints). False, with the flare unseen, when the source is
    // behind the camera or the flare has no light.
    bool Project(const render::Camera& camera);
    // The visible fraction the occlusion test found: the fade, the two
    // colours and the texture offset; true when the flare is to be drawn.
    bool SetVisibility(float visible);
};

// A new flare owned by the light, bound to the editor; the light keeps its
// old flare when memory runs out.
void BindLightFlare(SceneLight& light, FlareEditor* editor);
void FreeLightFlare(SceneLight& light);
inline LightFlare* FlareOf(const SceneLight& light) {
    return static_cast<LightFlare*>(light.flare);
}

}  // namespace effects
