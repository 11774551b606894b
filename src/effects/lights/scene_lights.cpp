/*
 * Gives scene lights their values and answers how strongly, and whether, they reach a point.
 * AttachToModel copies a model's light definition into the light and turns a directional light
 * into a very distant point light, so the falloff functions need no case for it. SetParameter lays
 * script values over these, and UpdateColor works the colour out again from definition and
 * parameters together. A light holds one counted reference to its instance and owns its track and
 * plane list, which Detach and Release give up. Code in other libraries reaches the same distance
 * and lit-point rules through the hooks that InstallSceneLightHooks sets.
 */
#include "effects/lights/scene_lights.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/lights/light_flare.h"
#include "effects/lights/part_lighting.h"
#include "effects/lights/scene_light_state.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/model_light_track.h"
#include "model/model_scene.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_data.h"
#include "script/table/table_node.h"

namespace effects {

namespace {

Vector3f Vec(const float (&v)[3]) {
    return {v[0], v[1], v[2]};
}

// Compares lengths first, since the key is counted and not taken to end in a zero. Two empty texts
// match without memcmp, so a null data pointer is never handed to it.
bool KeyIs(TextRef key, const char* name) {
    const size_t n = std::strlen(name);
    return key.length == int32_t(n) && (n == 0 || std::memcmp(key.data, name, n) == 0);
}

ModelInstance* InstanceOf(const SceneLight& light) {
    return static_cast<ModelInstance*>(light.instance);
}

// The pointer is cleared before the reference goes, so the light no longer points at the instance
// should that release destroy it.
void DropInstance(SceneLight& light) {
    if (ModelInstance* instance = InstanceOf(light)) {
        light.instance = nullptr;
        instance->ReleaseReference();
    }
}

// Deletes through TrackOf, so the object is destroyed as the ModelLightTrack that BindSceneLight
// made. Without a track the delete does nothing.
void FreeAnimation(SceneLight& light) {
    delete TrackOf(light);
    light.animation = nullptr;
}

// The plane array goes first because its only pointer here lives in the list record.
void FreePlanes(SceneLight& light) {
    if (light.planes == nullptr) return;
    delete[] light.planes->planes;
    delete light.planes;
    light.planes = nullptr;
}

// The image of that name in the engine's shadow package; null without one.
void* ShadowImage(TextRef name) {
    const GraphicsPackageSet* graphics = g_dataContext.graphics;
    if (graphics == nullptr || graphics->shadow == nullptr || Content().findItem == nullptr)
        return nullptr;
    return Content().findItem(graphics->shadow, name);
}

// A number value's number; anything else gives the fallback.
float NumberOr(const script::TableNode& value, float fallback) {
    return value.value.type == kScriptNumber ? value.value.number : fallback;
}

// The hook has no radius, so the point counts as a sphere of radius 0.
float SceneLightAttenuationHook(const SceneLight& light, const Vector3f& point) {
    return Attenuation(light, point, 0.0f);
}

// The hook carries the scene as an untyped const pointer; both casts are needed because IsPointLit
// takes a mutable ModelScene.
bool SceneLightIsPointLitHook(const SceneLight& light, const void* scene, const Vector3f& point,
                              int32_t mode) {
    return IsPointLit(light, static_cast<ModelScene*>(const_cast<void*>(scene)), point, mode);
}

// Set at the first bad extent, so one message is logged for the whole process however many lights
// follow.
bool g_extentLogged = false;

}  // namespace

bool AttachToModel(SceneLight& light, ModelInstance& instance, int32_t n) {
    const LightDefinition* def = SkeletonView(instance.Skeleton()).Light(n);
    if (def == nullptr) return false;
    // The new reference is taken before the old one is dropped: attaching again to the same
    // instance could otherwise bring its count to zero in between.
    instance.AddReference();
    DropInstance(light);
    light.instance = &instance;

    light.definition = def;
    light.kind = def->kind;
    light.colour = Vec(def->colour);
    light.specularFactor = 1.0f;
    light.position = Vec(def->position);
    light.direction = Vec(def->direction);
    light.up = Vec(def->up);
    light.extents = Vec(def->extents);
    light.flareSize = def->flareSize;
    light.fogOpacity = def->fogOpacity;
    light.coneAngle = def->coneAngle;
    light.fogStart = def->nearRange;
    light.fogEnd = def->farRange;
    light.enabled = def->enabled;
    light.flags = def->flags;

    // The definition in world space, kept with the light: the definition
    // is the model's, shared by all its instances and reloads.
    light.worldPosition = light.position;
    light.worldDirection = light.direction;
    if (const Transform3d* t = instance.RootTransform()) {
        // Only the world copies change here, position and direction keep the definition's values.
        // This has to run before the directional case below rewrites kind, or a directional light
        // would have its position moved instead of its direction turned.
        if (light.kind == kLightKindDirectional) {
            t->RotateVector(light.worldDirection);
        } else if (light.kind == 1 || light.kind == kLightKindPoint || light.kind == 4) {
            t->TransformPoint(light.worldPosition);
        }
    }

    for (int i = 0; i < 3; ++i) {
        float extent = (&light.extents.x)[i];
        // Written as a negated test so that NaN is caught too. Only the inverse takes the 1;
        // light.extents keeps the definition's value. An extent of 4 gives an inverse of 0.25.
        if (!(extent > 0.0f)) {
            // A flat or negative extent would make the falloff infinite.
            if (!g_extentLogged) {
                char line[160];
                std::snprintf(line, sizeof line, "light \"%.*s\": extent %g taken as 1",
                              int(std::min<uint32_t>(def->name.length, 64)),
                              def->name.Data() != nullptr ? def->name.Data() : "", double(extent));
                LogLine(kLogError, line);
                g_extentLogged = true;
            }
            extent = 1.0f;
        }
        light.inverseRadii[i] = 1.0f / extent;
    }
    if (light.kind == kLightKindPoint) light.sourcePosition = light.position;
    // The original direction and position are saved before position is overwritten. At 100000
    // units the far ranges give start 200000 / 50000 + 1 = 5 and scale 1 / 50000, so the weight is
    // 5 - 2 = 3, clamped to 1: full strength around the origin when the extents are 1.
    if (light.kind == kLightKindDirectional) {
        light.sourceDirection = light.direction;
        light.sourcePosition = light.position;
        light.directional = 1;
        light.kind = kLightKindPoint;
        light.position = {light.direction.x * -kDirectionalDistance,
                          light.direction.y * -kDirectionalDistance,
                          light.direction.z * -kDirectionalDistance};
        light.fogStart = kFarLightNear;
        light.fogEnd = kFarLightFar;
        light.flags |= kLightRangeFalloff;
    }
    // No falloff is expressed as a very far one, so a light leaves here with kLightRangeFalloff
    // set whatever its definition said.
    if ((light.flags & kLightRangeFalloff) == 0) {
        light.fogStart = kFarLightNear;
        light.fogEnd = kFarLightFar;
        light.flags |= kLightRangeFalloff;
    }
    return true;
}

// The light joins the list before it is filled in, and is deleted here only if the list refuses
// it. After that the state owns it and the caller must not free it.
SceneLight* AddLight(SceneLightState& state) {
    auto* light = new (std::nothrow) SceneLight();
    if (light == nullptr) return nullptr;
    if (!state.AddRuntimeLight(light)) {
        delete light;
        return nullptr;
    }
    light->kind = 0;
    light->colour = {1.0f, 1.0f, 1.0f};
    light->fogStart = 1.0f;
    light->fogEnd = 2.0f;
    light->enabled = 1;
    light->flags = kLightRangeFalloff;
    return light;
}

// Keys are tried in turn and the first match ends the search. The colour and intensity keys
// recompute the light's colour at once, so they may come in either order.
void SetParameter(SceneLight& light, SceneLightState& state, const script::TableNode& value,
                  TextRef key) {
    const float number = value.value.number;
    if (KeyIs(key, "shadow_priority")) {
        light.shadowPriority = number;
    } else if (KeyIs(key, "shadow_ranges")) {
        // -1 leaves the number of shadow ranges to ShadowCascadeCount; a number replaces its
        // choice, up to a cap.
        light.shadowRanges = value.value.type == kScriptNumber ? TruncateToInt(number) : -1;
    } else if (KeyIs(key, "border_light")) {
        light.borderLight = NumberOr(value, 1.0f);
    } else if (KeyIs(key, "filter_type")) {
        if (value.value.type == kScriptString && value.value.text.Equals(TextRef("x64")))
            light.x64Filter = 1;
    } else if (KeyIs(key, "mask_filter_type")) {
        if (value.value.type == kScriptNumber) light.maskFilterType = TruncateToInt(number);
    } else if (KeyIs(key, "shadow_image")) {
        light.shadowImage = ShadowImage(value.value.text.View());
    } else if (KeyIs(key, "reflection")) {
        light.specularFactor = NumberOr(value, 1.0f);
    } else if (KeyIs(key, "color")) {
        BindColour(light.colorParam, value);
        UpdateColor(light);
    } else if (KeyIs(key, "colorIntensity")) {
        BindNumber(light.intensityParam, value);
        UpdateColor(light);
    } else if (KeyIs(key, "combine_surface")) {
        if (number != 0.0f)
            light.flags |= kLightSurfaceCombined;
        else
            light.flags &= ~kLightSurfaceCombined;
    } else if (KeyIs(key, "flareExposure")) {
        BindNumber(light.flareExposureParam, value);
    } else if (KeyIs(key, "flareScale")) {
        BindNumber(light.flareScaleParam, value);
    } else if (KeyIs(key, "flare")) {
        // A flare named by the definition wins over the table. Otherwise the old flare is freed
        // before the lookup, so a name that finds no editor leaves the light without one.
        if (DefinitionFlareName(light).length > 0) return;
        FreeLightFlare(light);
        auto* editor = FindEffect<FlareEditor>(state.registry, value.value.text.View());
        if (editor != nullptr) BindLightFlare(light, editor);
    }
}

// Starts from the definition's colour, or black without one, so a light with neither definition
// nor colour parameter stays black at any finite intensity.
void UpdateColor(SceneLight& light) {
    Vector3f colour =
        light.definition != nullptr ? Vec(light.definition->colour) : Vector3f{0.0f, 0.0f, 0.0f};
    if (light.colorParam.IsColour()) {
        // Without an intensity the parameter's colour is scaled by the luminance of the
        // definition's, keeping its brightness. With one, that number alone sets the scale: colour
        // (0.5, 0.25, 1) and intensity 2 give (1, 0.5, 2).
        const float factor = light.intensityParam.IsNumber() ? 1.0f : Luminance(colour);
        const Vector3f c = light.colorParam.Colour();
        colour = {c.x * factor, c.y * factor, c.z * factor};
    }
    if (light.intensityParam.IsNumber()) {
        const float k = light.intensityParam.Number();
        colour = {colour.x * k, colour.y * k, colour.z * k};
    }
    light.colour = colour;
}

// Makes the weight 1 at fogStart and 0 one range further on. Near 1 and far 2 give start 2 and
// scale 1, so distance 1.5 weighs 0.5.
void AttenuationTerms(const SceneLight& light, float& start, float& scale) {
    float range = light.fogEnd - light.fogStart;
    // Equal or swapped ranges would divide by zero or turn the falloff round.
    if (range < 0.1f) range = 0.1f;
    start = (light.flags & kLightRangeFalloff) != 0 ? light.fogStart / range + 1.0f : FLT_MAX;
    scale = 1.0f / range;
}

float Falloff(const SceneLight& light, float distance) {
    float result = 1.0f;
    if ((light.flags & kLightRangeFalloff) != 0) {
        float start = 0.0f;
        float scale = 0.0f;
        AttenuationTerms(light, start, scale);
        result = std::clamp(start - distance * scale, 0.0f, 1.0f);
    }
    // A second, inverse-square factor that never brightens: distance 2 gives 0.25, while below 1
    // the minimum holds it at 1, also for the infinity that distance 0 yields.
    if ((light.flags & kLightSurfaceCombined) != 0)
        result *= std::min(1.0f, 1.0f / (distance * distance));
    return result;
}

// Each axis is divided by its extent before the length is taken, which makes the falloff an
// ellipsoid: with extents (2, 1, 1) a point 4 units along x is at distance 2. The radius is
// subtracted after that, so it counts in the same scaled units.
float Attenuation(const SceneLight& light, const Vector3f& point, float radius) {
    if ((light.flags & (kLightRangeFalloff | kLightSurfaceCombined)) == 0) return 1.0f;
    const float x = (point.x - light.position.x) * light.inverseRadii[0];
    const float y = (point.y - light.position.y) * light.inverseRadii[1];
    const float z = (point.z - light.position.z) * light.inverseRadii[2];
    return Falloff(light, std::sqrt(x * x + y * y + z * z) - radius);
}

// Mode 2 casts a ray from the light through two geometry groups, in doubles; a null scene or group
// blocks nothing. Other modes ignore the scene and test the planes.
bool IsPointLit(const SceneLight& light, ModelScene* scene, const Vector3f& point, int32_t mode) {
    if (mode == 2) {
        if (scene == nullptr) return true;
        const Vector3d from = {light.position.x, light.position.y, light.position.z};
        Vector3d d = {double(point.x) - from.x, double(point.y) - from.y, double(point.z) - from.z};
        const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // Too short to have a direction; the point counts as lit. The negated test sends NaN the
        // same way.
        if (!(length > 0.001)) return true;
        for (const int32_t group : {kTreeParts, kTreeStaticParts}) {
            GeometryTree::Group* tree = scene->GeometryGroup(group);
            if (tree == nullptr) continue;
            RayFilter filter;
            filter.origin = from;
            filter.direction = {d.x / length, d.y / length, d.z / length};
            // Stops just before the point, so the surface it lies on does not shadow it.
            filter.maxDistance = length - 0.001;
            if (GeometryTree::RayQuery(*tree, filter)) return false;
        }
        return true;
    }
    const LightPlaneList* list = light.planes;
    if (list == nullptr) return true;
    for (int32_t i = 0; i < list->count; ++i) {
        const LightPlane& p = list->planes[i];
        // Plane points are stored relative to the light's position, so that is subtracted too. A
        // point exactly on a plane gives 0 and passes.
        const float dx = point.x - light.position.x - p.point.x;
        const float dy = point.y - light.position.y - p.point.y;
        const float dz = point.z - light.position.z - p.point.z;
        if (p.normal.x * dx + p.normal.y * dy + p.normal.z * dz < 0.0f) return false;
    }
    return true;
}

TextRef DefinitionName(const SceneLight& light) {
    return light.definition != nullptr ? light.definition->name.View() : TextRef();
}

TextRef DefinitionFlareName(const SceneLight& light) {
    return light.definition != nullptr ? light.definition->flare.View() : TextRef();
}

// Copies the bytes only once a separator turns up, then replaces from there on: "a:b.c" becomes
// "a_b_c".
String ObjectName(const SceneLight& light) {
    const TextRef name = DefinitionName(light);
    String out(name.data, name.length);
    for (int32_t i = 0; i < name.length; ++i) {
        if (name.data[i] != ':' && name.data[i] != '.') continue;
        // A text of its own, edited in a copy of the bytes.
        baseArray<char> bytes;
        // If the copy cannot be made, the name is returned with its separators unchanged.
        if (bytes.AddRange(name.length, name.data) < 0) return out;
        for (int32_t k = i; k < name.length; ++k)
            if (bytes[k] == ':' || bytes[k] == '.') bytes[k] = '_';
        return String(bytes.data, name.length);
    }
    return out;
}

// The new track is bound completely before the old one is freed, so a failed allocation or Bind
// leaves the light playing what it played before.
void BindSceneLight(ModelInstance& instance, SceneLight& light, int32_t n) {
    const LightDefinition* def = SkeletonView(instance.Skeleton()).Light(n);
    if (def == nullptr || def->keyTimes.count < 2) return;
    auto* track = new (std::nothrow) ModelLightTrack();
    if (track == nullptr) return;
    if (!track->Bind(instance, n)) {
        delete track;
        return;
    }
    FreeAnimation(light);
    light.animation = track;
}

// Leaves the plane list and the flare with the light; Release is the one that frees them.
void Detach(SceneLight& light) {
    DropInstance(light);
    FreeAnimation(light);
}

// Frees what the light holds but not the light itself. Each step clears or skips a null pointer.
void Release(SceneLight& light) {
    FreeAnimation(light);
    FreePlanes(light);
    FreeLightFlare(light);
    DropInstance(light);
}

// AttenuationTerms already has the hook's signature; the other two need the small adapters above.
void InstallSceneLightHooks() {
    SceneLightHooks::attenuation = &SceneLightAttenuationHook;
    SceneLightHooks::attenuationTerms = &AttenuationTerms;
    SceneLightHooks::isPointLit = &SceneLightIsPointLitHook;
    InstallPartLightingHooks();
}

}  // namespace effects
