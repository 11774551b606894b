/*
 * Runs the screen effect a source starts: a block with bloom and explosion settings whose weights
 * follow an eased intensity and whose centre follows the source's model on screen. StartRage takes
 * a reference on the source and registers the block with the owning light state, Update refreshes
 * the block, and Detach undoes both.
 */
#include "effects/scene_effect.h"

#include <new>

#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/effect_source.h"
#include "effects/lights/scene_light_state.h"
#include "model/instance/model_instance.h"
#include "model/model_scene.h"
#include "render/camera.h"
#include "render/view_effects.h"

namespace effects {

namespace {

constexpr double kRageRate = 0.25;
constexpr double kRageStart = -1.0;

}  // namespace

void CreateSceneEffect(SceneLightState& state) {
    // A failed allocation leaves the pointer null, so a later call tries again.
    if (state.sceneEffect == nullptr) state.sceneEffect = new (std::nothrow) SceneEffect(&state);
}

void SceneEffect::Update(double dt) {
    if (source == nullptr) return;
    intensity.Advance(dt);
    const float value = intensity.Value();
    if (block != nullptr) {
        block->bloomWeight = value;
        // The explosion gets half the bloom's weight: an intensity of 0.6 gives 0.3.
        block->explosionWeight = value / 2.0f;
    }
    const ModelInstance* model = source->SourceModel();
    const Transform3d* root = model != nullptr ? model->RootTransform() : nullptr;
    model::ModelScene* scene = owner != nullptr ? owner->scene : nullptr;
    const render::Camera* camera = scene != nullptr ? scene->SceneCamera() : nullptr;
    // The weights are already updated here; without a model root or camera only the screen
    // position keeps its last value.
    if (root == nullptr || camera == nullptr || block == nullptr) return;
    Vector3d anchor = root->translation;
    // Into view space; behind or too near, out to the nearest depth along
    // the view axis, and back.
    const Transform3d& pose = camera->pose.base;
    const Vector3d d = {anchor.x - pose.translation.x, anchor.y - pose.translation.y,
                        anchor.z - pose.translation.z};
    const Vector3d& z = pose.axes.axisZ;
    const double depth = d.x * z.x + d.y * z.y + d.z * z.z;
    if (depth > kSceneEffectNearestDepth) {
        // At a depth 4 above the limit the shift is -4, which brings the anchor exactly to the
        // limit along the camera's z axis.
        const double shift = kSceneEffectNearestDepth - depth;
        anchor = {anchor.x + z.x * shift, anchor.y + z.y * shift, anchor.z + z.z * shift};
    }
    const FloatPoint at = camera->ProjectPoint(anchor);
    block->screenX = at.x;
    block->screenY = at.y;
}

void SceneEffect::Detach() {
    if (source != nullptr) {
        EffectSource* dropped = source;
        // The member is cleared before the release, so nothing that runs during it finds the
        // dropped source here.
        source = nullptr;
        dropped->ReleaseSourceReference();
    }
    if (block == nullptr) return;
    // The owner must let go of the block before it is deleted, or it would keep a dangling
    // pointer.
    if (owner != nullptr) owner->RemoveEffectBlock(block);
    delete block;
    block = nullptr;
}

void SceneEffect::StartRage(EffectSource* from) {
    Detach();
    if (from == nullptr) return;
    from->AddSourceReference();
    source = from;
    block = new (std::nothrow) SceneEffectBlock();
    // The source stays referenced without a block; Update allows for that and Detach still
    // releases it.
    if (block == nullptr) return;
    block->bloomWeight = 1.0f;
    block->explosionWeight = 1.0f;
    const EffectEditorRegistry* registry = owner != nullptr ? owner->registry : nullptr;
    block->explosion = FindEffect<ExplosionEditor>(registry, TextRef(kRageExplosion));
    block->bloom = FindEffect<render::BloomEditor>(registry, TextRef(kRageBloom));
    block->alternativeShader = 1;
    if (owner != nullptr) owner->AddEffectBlock(block);
    block->screenSpace = 1;
    block->screenX = 0.0f;
    block->screenY = 0.0f;
    intensity = EaseValue();
    intensity.rate = kRageRate;
    intensity.time = kRageStart;
    intensity.target = 1.0;
}

}  // namespace effects
