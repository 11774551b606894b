#include "effects/explosion_renderer.h"

#include <algorithm>
#include <cmath>

#include "effects/editors/effect_editors.h"
#include "effects/lights/scene_light_state.h"
#include "effects/scene_effect.h"
#include "render/camera.h"
#include "render/view.h"
#include "render/view_effects.h"

namespace effects {

namespace {

double Dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

float NumberOr(const EffectParam& p, float unset) {
    return p.IsNumber() ? p.Number() : unset;
}

ExplosionConstants Constants(float cx, float cy, float i, float e, float n, float aspect) {
    return {{cx + 0.5f, cy + 0.5f, 0.0f, i}, {aspect * e, e, aspect * n, n}};
}

}  // namespace

float DistanceWeight(float D, double distance) {
    if (!(distance > 0.0)) return 1.0f;
    return float(std::min(1.0, double(D) / distance));
}

ExplosionConstants ExplosionItemConstants(const Camera& camera, const SceneEffectBlock& item,
                                          float aspect) {
    const ExplosionEditor& editor = *item.explosion;
    float e = NumberOr(editor.extent, kExplosionDefaultExtent);
    const float n = NumberOr(editor.noise, kExplosionDefaultNoise);
    float i = editor.scale;
    if (item.screenSpace != 0)
        return Constants(item.screenX, item.screenY, i * item.explosionWeight, e, n, aspect);
    const Transform3d& pose = camera.pose.base;
    const Vector3d& C = pose.translation;
    const Vector3d P = {item.position.x, item.position.y, item.position.z};
    const Vector3d q = {P.x - C.x, P.y - C.y, P.z - C.z};
    Vector3d at = P;
    if (Dot(q, pose.axes.axisZ) > kExplosionNearestDepth) {
        const double x = Dot(q, pose.axes.axisX), y = Dot(q, pose.axes.axisY);
        const Vector3d& X = pose.axes.axisX;
        const Vector3d& Y = pose.axes.axisY;
        const Vector3d& Z = pose.axes.axisZ;
        const double z = kExplosionNearestDepth;
        at = {C.x + X.x * x + Y.x * y + Z.x * z, C.y + X.y * x + Y.y * y + Z.y * z,
              C.z + X.z * x + Y.z * y + Z.z * z};
    }
    const FloatPoint centre = camera.ProjectPoint(at);
    const float f =
        DistanceWeight(NumberOr(editor.distance, kExplosionDefaultDistance), std::sqrt(Dot(q, q)));
    i *= f;
    e *= f;
    return Constants(centre.x, centre.y, i, e, n, aspect);
}

ExplosionConstants ScreenExplosionConstants(const ExplosionEditor& editor, float aspect) {
    return Constants(0.0f, 0.0f, 1.0f, NumberOr(editor.extent, kExplosionDefaultExtent),
                     NumberOr(editor.noise, kExplosionDefaultNoise), aspect);
}

void ApplyBloomEffects(PostEffectParams& post, const View& view, const SceneLightState& scene) {
    for (const SceneEffectBlock* item : scene.effectBlocks) {
        if (item == nullptr || item->bloom == nullptr) continue;
        const BloomEditor& bloom = *item->bloom;
        float weight = item->bloomWeight;
        if (item->screenSpace == 0) {
            // Without a camera there is no distance to weigh a world item by.
            if (view.camera == nullptr) continue;
            const Vector3d& C = view.camera->pose.base.translation;
            const double dx = item->position.x - C.x, dy = item->position.y - C.y,
                         dz = item->position.z - C.z;
            const float D = bloom.params.distance.IsSet() ? bloom.params.distance.value
                                                          : kExplosionDefaultDistance;
            weight = DistanceWeight(D, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        post.Blend(bloom.params, weight * bloom.weight);
    }
}

}  // namespace effects
