// The lamp: drawn as one of the scene's instances, and placed once more as
// a model instance of the scene's model side, whose light definition gives
// the light state its bulb. The bulb's light track plays its keys at the
// lamp's placement, so the light flickers; the physics step's light effects
// stage advances it with the rest of the scene's light effects every frame.
#include "demo/demo_look.h"
#include "demo/demo_physics.h"
#include "demo/stand_in_scene.h"
#include "effects/light_update.h"
#include "effects/lights/scene_lights.h"
#include "model/instance/model_instance.h"
#include "model/model_light_track.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"

namespace demo {

namespace {

// Where the lamp stands; its model's y axis points up.
constexpr double kLampX = -3.0, kLampY = -1.6;

}  // namespace

void AddLamp(StandInScene& scene) {
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.axes.axisX = {1.0, 0.0, 0.0};
    pose.axes.axisY = {0.0, 0.0, 1.0};
    pose.axes.axisZ = {0.0, -1.0, 0.0};
    pose.translation = {kLampX, kLampY, 0.0};
    if (scene.AddInstance(kLampModel, pose) == nullptr) return;
    ModelCatalog* catalog = g_dataContext.models;
    const int32_t index = catalog != nullptr ? catalog->FindOrAddName(TextRef(kLampModel)) : -1;
    ModelInstance* lamp = ModelInstance::Create(&scene.modelScene, index);
    if (lamp == nullptr) {
        LogLine(kLogError, "demo scene: the lamp's lights cannot be placed");
        return;
    }
    const int32_t first = scene.lightState.lights.count;
    scene.lightState.AddModelLights(*lamp);
    for (int32_t i = first; i < scene.lightState.lights.count; ++i)
        if (ModelLightTrack* track = TrackOf(scene.lightState.lights[i])) track->transform = pose;
    scene.Physics().lightEffects = [&scene](double seconds) {
        UpdateLightEffects(scene.lightState, seconds);
    };
}

}  // namespace demo
