/*
 * Completes a scene's light state at load, in a fixed order of steps. Lights are first tied to
 * waypoints that already exist by name, and only point lights still without one get a new
 * waypoint. Flares and the table's keys follow, and then the visibility, the effect lights and the
 * surface editors are set up. Without a scene the waypoint and table steps are skipped and the
 * rest still runs.
 */
#include "effects/lights/light_table.h"

#include <cmath>
#include <cstring>
#include <new>

#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/instance_lighting.h"
#include "effects/light_update.h"
#include "effects/lights/light_flare.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "effects/scene_effect.h"
#include "effects/warp_flash.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "model/model_scene.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_data.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

namespace effects {

namespace {

bool IsLightWaypoint(TextRef name) {
    // The length is tested first so that the compare does not read past the end of a shorter name.
    return name.length >= kLightWaypointPrefixLength &&
           std::memcmp(name.data, kLightWaypointPrefix, kLightWaypointPrefixLength) == 0;
}

// The scene is given the address of the light's index, not its value, so the index has to be set
// through this field and the light must not move carelessly afterwards.
void BindWaypoint(SceneLightState& state, SceneLight& light, int32_t index) {
    light.waypoint = index;
    state.scene->RegisterWaypointIndex(&light.waypoint);
}

// Step 2: waypoints named "[light]" and an object name bind the lights of
// that object name.
void BindFoundWaypoints(SceneLightState& state) {
    ModelScene& scene = *state.scene;
    const int32_t count = scene.WaypointCount();
    for (int32_t w = 0; w < count; ++w) {
        const SceneWaypoint* waypoint = scene.Waypoint(w);
        if (waypoint == nullptr || !IsLightWaypoint(waypoint->name.View())) continue;
        const TextRef rest(waypoint->name.Data() + kLightWaypointPrefixLength,
                           waypoint->name.Length() - kLightWaypointPrefixLength);
        // The loop does not stop at a match: "[light]lamp" binds every light whose object name is
        // "lamp". If two waypoints carry the same name, the later one's index stays in the light.
        for (SceneLight& light : state.lights) {
            if (light.definition == nullptr) continue;
            if (ObjectName(light).Equals(rest)) BindWaypoint(state, light, w);
        }
    }
}

// The direction from the nearest surface within 1 of the point towards the
// point; false when no surface is that near, or the point lies on one.
bool SurfaceDirection(ModelScene& scene, const Vector3f& point, Vector3f& out) {
    DistanceFilter best;
    bool found = false;
    for (const int32_t group : {kTreeParts, kTreeStaticParts}) {
        GeometryTree::Group* tree = scene.GeometryGroup(group);
        if (tree == nullptr) continue;
        DistanceFilter filter;
        filter.point = {point.x, point.y, point.z};
        // The second group starts from the best distance of the first, so it has to find something
        // at least as near. The starting 1.0 is a squared distance, which is also a distance of 1.
        filter.bestSquared = found ? best.bestSquared : 1.0;
        if (!GeometryTree::DistanceQuery(*tree, filter)) continue;
        if (found && filter.bestSquared > best.bestSquared) continue;
        best.bestSquared = filter.bestSquared;
        best.delta = filter.delta;
        found = true;
    }
    if (!found) return false;
    const Vector3d& d = best.delta;  // the point to the surface
    const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // Written as a negated test so that a length that is not a number is refused along with 0. The
    // output is untouched on every false return, which MakeWaypoints relies on.
    if (!(length > 0.0)) return false;
    // The sign turns the vector round: a point 0.5 above a floor has delta (0, -0.5, 0) and gets
    // the direction (0, 1, 0).
    out = {float(-d.x / length), float(-d.y / length), float(-d.z / length)};
    return true;
}

// Step 5: a waypoint for every point light that has none.
void MakeWaypoints(SceneLightState& state, int32_t channel) {
    ModelScene& scene = *state.scene;
    for (SceneLight& light : state.lights) {
        // An index of 0 or more means BindFoundWaypoints already tied this light, so that step has
        // to run first or such lights would get a second waypoint.
        if (light.kind != kLightKindPoint || light.definition == nullptr || light.waypoint >= 0)
            continue;
        SceneWaypoint waypoint;
        waypoint.name = String::Concat(TextRef(kLightWaypointPrefix), ObjectName(light).View());
        waypoint.secondName = String::FromRef(DefinitionName(light));
        waypoint.position = light.position;
        // Straight up is the fallback; SurfaceDirection replaces it only when it finds a surface
        // near enough.
        waypoint.direction = {0.0f, 1.0f, 0.0f};
        waypoint.channel = channel;
        const Vector3f& p = light.position;
        waypoint.zone = scene.FindZone(Vector3d{p.x, p.y, p.z});
        SurfaceDirection(scene, p, waypoint.direction);
        const int32_t index = scene.AddWaypoint(waypoint);
        // A negative index means the waypoint was not added, and the light simply stays without
        // one.
        if (index >= 0) BindWaypoint(state, light, index);
    }
}

// The first top-level entry of that exact name; null when none.
const script::TableNode* FindEntry(const script::TableNode& root, TextRef name) {
    for (int i = 0; i < root.Count(); ++i)
        if (root.NameAt(i).Equals(name)) return &root.ChildAt(i);
    return nullptr;
}

}  // namespace

void LoadLightTable(SceneLightState& state) {
    // 1: shadow casters that keep planes start with an empty list.
    for (SceneLight& light : state.lights) {
        // Both bits must be set, so the masked value is compared with the whole mask; a plain
        // non-zero test would also take lights with just one of them. A list that already exists
        // is kept.
        const uint32_t both = kLightCastsShadow | kLightKeepsPlanes;
        if ((light.flags & both) == both && light.planes == nullptr)
            light.planes = new (std::nothrow) LightPlaneList();
    }
    ModelScene* scene = state.scene;
    if (scene != nullptr) {
        BindFoundWaypoints(state);  // 2
    }
    // A step of zero time runs the per-step update once without advancing the clocks, before
    // MakeWaypoints copies the lights' positions.
    UpdateLightEffects(state, 0.0);  // 3
    if (scene != nullptr) {
        // A negative index means the channel does not exist yet; it is then added, so that the new
        // waypoints have one to belong to.
        int32_t channel = scene->FindChannel(TextRef(kLightChannel));  // 4
        if (channel < 0) channel = scene->AddChannel(TextRef(kLightChannel));
        MakeWaypoints(state, channel);  // 5
    }

    // 6: the scene's light table; a missing one reads as empty.
    const script::TableNode* root = nullptr;
    if (scene != nullptr && g_dataContext.tableCache != nullptr) {
        // A data folder named "yard" gives "script\scenes\yard\light.table".
        const String path =
            String::Concat(String::Concat(TextRef("script\\scenes\\"), scene->DataFolder()).View(),
                           TextRef("\\light.table"));
        if (script::DataTable* table = g_dataContext.tableCache->GetTable(path.View(), true, false))
            root = &table->root;
    }
    // 7: flares named by the definitions, then the table's keys.
    for (SceneLight& light : state.lights) {
        // The definition's flare is bound before the table's keys are applied, so the keys meet a
        // light that already has its flare. A name with no editor binds nothing.
        const TextRef flare = DefinitionFlareName(light);
        if (flare.length > 0) {
            if (auto* editor = FindEffect<FlareEditor>(state.registry, flare))
                BindLightFlare(light, editor);
        }
        if (root == nullptr || light.definition == nullptr) continue;
        // Entries are matched by definition name, so lights that share that name all receive the
        // same keys, in table order.
        const script::TableNode* entry = FindEntry(*root, DefinitionName(light));
        if (entry == nullptr) continue;
        for (int k = 0; k < entry->Count(); ++k)
            SetParameter(light, state, entry->ChildAt(k), entry->NameAt(k).View());
    }
    // Runs after the loop above, so visibility is set up from lights that already carry their
    // table values.
    InitVisibility(state);  // 8
    LinkInstanceLighting(state);
    // 9: the two effect lights.
    for (SceneLight*& effectLight : state.effectLights)
        if (effectLight == nullptr) effectLight = AddLight(state);
    CreateWarpFlash(state);    // 10
    CreateSceneEffect(state);  // 11
    // 12: the light surfaces' editors.
    state.surfaceEditors.clear();
    // A name without an editor still adds its null, which keeps index i of surfaceEditors in step
    // with index i of surfaceNames. If an add fails the loop stops, because going on would shift
    // the later entries.
    for (int i = 0; i < state.surfaceNames.count; ++i) {
        LightSurfaceEditor* editor =
            FindEffect<LightSurfaceEditor>(state.registry, state.surfaceNames[i].View());
        if (state.surfaceEditors.Add(editor) < 0) break;
    }
}

}  // namespace effects
