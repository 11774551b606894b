/*
 * Steps a warp effect through its life by easing a set of weights, and applies them to the fog and
 * to one borrowed light. Start takes a source reference, turns the weights toward their active
 * targets and resets the clock. Update advances them and, as the duration runs out, turns them
 * back, lets the light go and at last drops the source. ApplyToLight and UpdateLight only read the
 * weights, so they show what the latest Update left.
 */
#include "effects/warp_flash.h"

#include <new>

#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/effect_source.h"
#include "effects/lights/scene_light_state.h"
#include "model/model_light_track.h"
#include "model/model_scene.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_module.h"

namespace effects {

namespace {

// Rates of the weights (time units of a weight per second are 1 / rate).
constexpr double kLightRiseRate = 0.05;
// By this rule the light takes about 0.05 seconds to rise from 0 to 1 and 2 seconds to fall back.
constexpr double kLightFallRate = 2.0;
constexpr double kFogRiseRate = 0.3;
constexpr double kFogFallRate = 3.0;
constexpr double kFadeRate = 0.3;
constexpr double kFadeBackRate = 3.0;
constexpr double kSpareRate = 2.0;
constexpr double kSecondFadeTarget = 0.4;

void CopyColour(const EffectParam& p, float (&out)[3]) {
    for (int k = 0; k < 3; ++k) out[k] = p.value[k];
}

float Blend(float x, float target, float a) {
    return x * (1.0f - a) + target * a;
}

model::ModelScene* SceneOf(const SceneLightState* state) {
    return state != nullptr ? state->scene : nullptr;
}

}  // namespace

WarpFlash::WarpFlash(SceneLightState* scene) : owner(scene) {
    for (EaseValue& fade : fadeWeights) fade.target = 1.0;
}

void WarpFlash::Update(double dt) {
    if (definition == nullptr) return;
    elapsed = float(elapsed + dt);
    fogWeight.Advance(dt);
    lightWeight.Advance(dt);
    fadeWeights[0].Advance(dt);
    fadeWeights[1].Advance(dt);
    spareWeight.Advance(dt);

    // Set or not, the definition's values are taken as they stand.
    const WarpFlashEditor& d = *definition;
    // Copied on every step, so a change to the definition shows in a flash already under way.
    CopyColour(d.fogColor, fogColour);
    fogAttenuation[0] = d.fogAtt0.value[0];
    fogAttenuation[1] = d.fogAtt1.value[0];
    fogAttenuation[2] = d.fogAtt2.value[0];
    CopyColour(d.lightColor, lightColour);
    lightAttenuation[0] = d.lightAtt0.value[0];
    lightAttenuation[1] = d.lightAtt1.value[0];

    // With a duration of 10 the light starts to fall just after 9 seconds and is let go near 11;
    // the source follows near 13, when the first fade is back at 1.
    if (elapsed > duration - 1.0f) {
        lightWeight.rate = kLightFallRate;
        lightWeight.target = 0.0;
        // Clearing target makes this run once per flash, so the end program cannot start twice. A
        // flash that never had a target light does not start it at all.
        if (target != nullptr && lightWeight.time == 0.0) {
            target->kind = model::kLightKindFinished;
            target = nullptr;
            model::ModelScene* scene = SceneOf(owner);
            if (scene != nullptr && source != nullptr && scene->IsPlayerObject(source)) {
                ScriptModule* module = scene->GlobalModule();
                ProgramInstance* program =
                    module != nullptr ? module->StartProgram(TextRef(kWarpEndProgram)) : nullptr;
                if (program != nullptr) {
                    if (ScriptElementSlot* t = program->FindVariable(TextRef("t")))
                        program->SetNumber(t, duration);
                    program->Resume();
                }
            }
        }
    }
    if (elapsed > duration) {
        fogWeight.rate = kFogFallRate;
        fogWeight.target = 0.0;
        for (EaseValue& fade : fadeWeights) {
            fade.rate = kFadeBackRate;
            fade.target = 1.0;
        }
        if (fadeWeights[0].time == 1.0 && source != nullptr) {
            // The member is cleared before the reference is given up, so nothing that runs during
            // the release finds a pointer to a source that may be gone.
            EffectSource* dropped = source;
            source = nullptr;
            dropped->ReleaseSourceReference();
        }
    }
}

void WarpFlash::ApplyToLight(SceneLight& light) const {
    const float a = fogWeight.Value();
    if (!(a > 0.0f)) return;
    light.colour = {Blend(light.colour.x, fogColour[0], a), Blend(light.colour.y, fogColour[1], a),
                    Blend(light.colour.z, fogColour[2], a)};
    // At a weight of 0.25 a fog end of 100 blended toward 20 becomes 75 + 5 = 80.
    light.fogStart = Blend(light.fogStart, fogAttenuation[0], a);
    light.fogEnd = Blend(light.fogEnd, fogAttenuation[1], a);
    light.fogOpacity = Blend(light.fogOpacity, fogAttenuation[2], a);
}

void WarpFlash::UpdateLight() {
    if (target == nullptr) return;
    const float w = lightWeight.Value();
    if (source != nullptr) {
        const Vector3d at = source->SourcePosition();
        target->position = {float(at.x), float(at.y) + kWarpLightRise, float(at.z)};
    }
    target->kind = kLightKindPoint;
    // Rising brightens the colour at full reach; falling keeps the colour and shrinks the reach.
    // At w = 0.5, distances of 2 and 8 become 1 and 4.
    if (lightWeight.target > 0.0) {
        target->colour = {lightColour[0] * w, lightColour[1] * w, lightColour[2] * w};
        target->fogStart = lightAttenuation[0];
        target->fogEnd = lightAttenuation[1];
    } else {
        target->colour = {lightColour[0], lightColour[1], lightColour[2]};
        target->fogStart = lightAttenuation[0] * w;
        target->fogEnd = lightAttenuation[1] * w;
    }
}

void WarpFlash::Start(EffectSource* from, const WarpFlashStart& start) {
    // The new reference is taken before the old one is released, so restarting from the same
    // source cannot drop its last reference in between.
    if (from != nullptr) from->AddSourceReference();
    if (source != nullptr) source->ReleaseSourceReference();
    source = from;
    // The weights' times are left alone, so a flash started during another eases on from where
    // that one stood instead of jumping.
    lightWeight.rate = kLightRiseRate;
    lightWeight.target = 1.0;
    fogWeight.rate = kFogRiseRate;
    fogWeight.target = 1.0;
    model::ModelScene* scene = from != nullptr ? from->SourceScene() : nullptr;
    startTime = scene != nullptr ? scene->SceneTime() : 0.0;
    fadeWeights[0].rate = kFadeRate;
    fadeWeights[0].target = 0.0;
    spareWeight.from = 0.0f;
    spareWeight.to = 1.0f;
    spareWeight.windowStart = 0.0f;
    spareWeight.windowEnd = 1.0f;
    spareWeight.rate = kSpareRate;
    fadeWeights[1].rate = kFadeRate;
    fadeWeights[1].target = kSecondFadeTarget;
    elapsed = 0.0f;
    target = owner != nullptr ? owner->effectLights[0] : nullptr;
    duration = start.duration;
    if (scene != nullptr && start.sound.length > 0)
        scene->PlayEffectSound(start.sound, kWarpSoundFlags);
}

void CreateWarpFlash(SceneLightState& state) {
    if (state.warpFlash == nullptr) state.warpFlash = new (std::nothrow) WarpFlash(&state);
    if (state.warpFlash != nullptr)
        state.warpFlash->definition =
            FindEffect<WarpFlashEditor>(state.registry, TextRef(kWarpFlashEditor));
}

void WarpFlash::ReleaseSource() {
    if (source != nullptr) {
        EffectSource* dropped = source;
        source = nullptr;
        dropped->ReleaseSourceReference();
    }
    // The light is not owned here: it is only forgotten, with its kind left as it was.
    target = nullptr;
}

}  // namespace effects
