// The scene's screen-space effect anchored at a model (the rage effect): an
// item of the scene's effect list whose bloom and explosion weights follow
// an eased intensity and whose screen position follows the source's model.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"
#include "geometry/vector3.h"
#include "runtime/base/ease_value.h"

namespace render {
class BloomEditor;
}  // namespace render

namespace effects {

class EffectSource;
class ExplosionEditor;
struct SceneLightState;

// An item of the scene's effect list; the explosion pass and the bloom
// weights read every item. Screen positions are centred: 0 at the view's
// centre, -0.5 and 0.5 at its edges.
struct SceneEffectBlock {
    render::BloomEditor* bloom = nullptr;  // the registries' editors
    ExplosionEditor* explosion = nullptr;
    Vector3f position = {0.0f, 0.0f, 0.0f};
    float screenX = 0.0f;
    float screenY = 0.0f;
    float bloomWeight = 0.0f;
    float explosionWeight = 0.0f;
    uint8_t screenSpace = 0;  // the screen position and weights apply, not the position
    uint8_t alternativeShader = 0;
};

// An anchor nearer than this in front of the camera (or behind it) is
// pulled out to this view depth.
constexpr double kSceneEffectNearestDepth = -0.1;
constexpr char kRageExplosion[] = "explosion\\rage";
constexpr char kRageBloom[] = "bloom\\rage";

class SceneEffect {
public:
    explicit SceneEffect(SceneLightState* scene) : owner(scene) {}
    ~SceneEffect() { Release(); }
    SceneEffect(const SceneEffect&) = delete;
    SceneEffect& operator=(const SceneEffect&) = delete;

    // The step, while there is a source: the weights from the intensity,
    // the screen position from the source's model.
    void Update(double dt);
    // Drops the source, and the block with its place in the effect list.
    void Detach();
    void Release() { Detach(); }
    // The rage effect at the source: a new block in the effect list whose
    // weights rise from 0 after a quarter second to full after half.
    void StartRage(EffectSource* source);

    SceneLightState* owner;
    SceneEffectBlock* block = nullptr;  // owned
    EffectSource* source = nullptr;     // counted
    EaseValue intensity;
};

// The scene's effect record, made once.
void CreateSceneEffect(SceneLightState& state);

}  // namespace effects
