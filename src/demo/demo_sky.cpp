// The sky dome and the fog: the dome is one of the scene's sky models, and
// the fog is the area light editor of the demo's effect table turned into
// the area record of a single visibility zone, which the views sample at
// the eye.
#include <memory>

#include "demo/demo_look.h"
#include "demo/stand_in_scene.h"
#include "effects/editors/effect_editor_registry.h"
#include "effects/editors/effect_editors.h"
#include "runtime/base/log_hook.h"

namespace demo {

namespace {

struct SkyAndFog : DemoPiece {
    EffectEditorRegistry registry;
    AreaLightParams area;
    LightZone zone;
    LightZoneMap zones;
};

}  // namespace

void AddSkyAndFog(StandInScene& scene) {
    scene.skyDistance = kSkyDistance;
    if (DemoInstance* sky = scene.AddSkyModel(kSkyModel)) sky->SetCasting(false);

    auto piece = std::make_unique<SkyAndFog>();
    RegisterEffectEditors(piece->registry);
    piece->registry.LoadEffectTable(TextRef(kDemoEffectTable));
    const auto* editor = piece->registry.Find<AreaLightEditor>(TextRef(kDemoAreaLight));
    if (editor == nullptr) {
        LogLine(kLogError, "demo scene: no fog editor areaLight\\demo");
        return;
    }
    editor->ToAreaParams(piece->area);
    piece->zone.area = &piece->area;
    piece->zones.zones = &piece->zone;
    piece->zones.zoneCount = 1;
    piece->zones.eyeZone = 0;
    scene.fogZones = &scene.Keep(std::move(piece))->zones;
}

}  // namespace demo
