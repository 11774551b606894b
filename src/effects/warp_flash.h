// The scene's warp flash: five eased weights that tint the fog and light
// the one who warps, driven by a warp-flash editor. The flash starts at a
// source, lights the scene's first effect light for its duration less a
// second, then lets it go (telling the game's "warp_end" when the source is
// the player) while the fog clears.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/scene_light.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/ease_value.h"

namespace effects {

class EffectSource;
class WarpFlashEditor;
struct SceneLightState;

constexpr float kWarpFlashDuration = 10.0f;
// The flash's light stands this far above its source.
constexpr float kWarpLightRise = 3.0f;
constexpr uint32_t kWarpSoundFlags = 0x200;
constexpr char kWarpEndProgram[] = "warp_end";
constexpr char kWarpFlashEditor[] = "warpFlash\\flash";

// What a start gives: the flash's length in seconds and the sound it
// plays (empty: none).
struct WarpFlashStart {
    float duration = kWarpFlashDuration;
    TextRef sound;
};

class WarpFlash {
public:
    explicit WarpFlash(SceneLightState* scene);
    ~WarpFlash() { ReleaseSource(); }
    WarpFlash(const WarpFlash&) = delete;
    WarpFlash& operator=(const WarpFlash&) = delete;

    // The step, while the flash has a definition.
    void Update(double dt);
    // The fog weight's share of the fog colour and attenuation in a light
    // record of a view (nothing while it is 0).
    void ApplyToLight(SceneLight& light) const;
    // The target light over the source, weighted by the light weight.
    void UpdateLight();
    void Start(EffectSource* source, const WarpFlashStart& start);
    // Drops the source and forgets the target light.
    void ReleaseSource();

    SceneLightState* owner;
    WarpFlashEditor* definition = nullptr;
    float fogColour[3] = {0.0f, 0.0f, 0.0f};
    float fogAttenuation[3] = {0.0f, 0.0f, 0.0f};
    float lightColour[3] = {0.0f, 0.0f, 0.0f};
    float lightAttenuation[2] = {0.0f, 0.0f};
    double startTime = 0.0;
    EaseValue fogWeight;
    EaseValue lightWeight;
    EaseValue spareWeight;
    EaseValue fadeWeights[2];
    EffectSource* source = nullptr;  // counted
    SceneLight* target = nullptr;
    float duration = kWarpFlashDuration;
    float elapsed = 0.0f;
};

// The scene's flash, made once, bound to "warpFlash\flash" of the scene's
// effects (none: the flash does nothing).
void CreateWarpFlash(SceneLightState& state);

}  // namespace effects
