/*
 * Works out the light colours of a render part at a single point. The renderer's hook passes each
 * part to UpdateLighting with the bound scene; the first call stores the static result in the
 * part, and later calls add just the run-time lights to it. Shadow rays go through the geometry
 * tree, which reaches LightRayOnHit by way of the filter's hook, so InstallPartLightingHooks has
 * to run before parts are lit. The bound scene is one pointer shared by all parts.
 */
#include "effects/lights/part_lighting.h"

#include <cstring>

#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "geometry/geometry_tree.h"
#include "geometry/model_part_state.h"
#include "model/data/model_view.h"
#include "model/instance/model_instance.h"
#include "model/model_scene.h"
#include "render/light_lists.h"
#include "render/render_instance.h"
#include "render/view.h"

namespace effects {

namespace {

// The radius of the point a part is lit at.
constexpr float kPartLightRadius = 0.5f;

// Not owned here. The hook reads through it for each part, so it must be set to null or to another
// scene before the bound one goes away.
PartLightingScene* g_boundScene = nullptr;

// The triangle's material record: the owner's records, indexed by the
// part's per-triangle list; null when the triangle or the index has none.
const MaterialRecord* TriangleMaterial(GeometryShape& shape, int32_t element) {
    // Assumes that the shape belongs to a ModelPartState; the result is used without a check, so
    // no other kind of shape may reach this rule.
    const ModelPartState& part = *ModelPartState::FromShape(&shape);
    const int32_t index = part.MaterialOf(element);
    if (index < 0 || part.owner == nullptr) return nullptr;
    const auto* owner = static_cast<const ModelInstance*>(part.owner);
    return ModelView(owner->Block()).Material(index);
}

bool RayBlocked(ModelScene* scene, const Vector3f& point, const Vector3f& target) {
    if (scene == nullptr) return false;
    // The direction is left unnormalised, so distances along the ray are fractions of the way to
    // the light. With the light 10 away, a wall at 4 is met at 0.4 and blocks, while one at 12
    // would be at 1.2, past the limit of 1.
    const Vector3d d = {double(target.x) - point.x, double(target.y) - point.y,
                        double(target.z) - point.z};
    // A light at the point itself has no ray to block.
    if (d.x == 0.0 && d.y == 0.0 && d.z == 0.0) return false;
    for (const int32_t group : {kTreeParts, kTreeStaticParts}) {
        GeometryTree::Group* tree = scene->GeometryGroup(group);
        if (tree == nullptr) continue;
        RayFilter_light filter;
        filter.origin = {point.x, point.y, point.z};
        filter.direction = d;
        filter.maxDistance = 1.0;  // in units of the direction: up to the light
        // One hit in either group is enough, since only whether the light is blocked matters, not
        // where.
        if (GeometryTree::RayQuery(*tree, filter)) return true;
    }
    return false;
}

Vector3f Scaled(const Vector3f& c, float k) {
    return {c.x * k, c.y * k, c.z * k};
}

void AddTo(float (&sum)[3], const Vector3f& c) {
    sum[0] += c.x;
    sum[1] += c.y;
    sum[2] += c.z;
}

void PartLightingHook(render::ModelPart& part, const void* /*zone*/, render::View& /*view*/) {
    if (g_boundScene == nullptr || part.instance == nullptr) return;
    const auto* owner = static_cast<const ModelInstance*>(part.instance);
    Transform3d linkFrame;
    UpdateLighting(part, *g_boundScene, owner->RenderPartFrames(part, linkFrame));
}

}  // namespace

bool LightRayOnHit(RayFilter_light& filter, GeometryShape& shape, int32_t element, double t,
                   const Vector3d& normal) {
    const MaterialRecord* material = TriangleMaterial(shape, element);
    if (material == nullptr) return false;
    // The mask holds several bits, and any one of them lets the ray pass.
    if ((material->flags & kMaterialLightPassing) != 0) return false;
    if (material->words[1] == kMaterialKindLightPassing) return false;
    // A two-sided material always counts as met from the front, so the back-shadow exception below
    // never applies to it.
    const int side =
        (material->flags & kMaterialTwoSided) != 0 ? kFrontSide : filter.HitSide(normal);
    if ((side & filter.sideMask) == 0) return false;
    if (side == kBackSide && (material->flags & kMaterialNoBackShadow) != 0) return false;
    filter.hitSide = side;
    // Shortening the ray to this hit means that a later triangle has to be nearer to count. The
    // filter is written only on acceptance, so a refused triangle leaves the earlier hit as it
    // was.
    filter.maxDistance = t;
    filter.hitNormal = normal;
    filter.bestShape = &shape;
    filter.bestElement = element;
    return true;
}

void ComputeLighting(render::ModelPart& part, PartLightingScene& scene, const Vector3f& point) {
    // Set before any early return, so a part with nothing to light is not examined again on every
    // frame.
    part.litOnce = 1;
    if (part.definition == nullptr) return;
    const ModelView model(part.resource);
    bool needsLighting = false;
    bool lightmapped = false;
    // One subset is enough to decide for the whole part: any that needs lighting has it lit, and
    // any with a lightmap slot switches it to the light list. Subsets without a record or with a
    // special material count for neither.
    for (const RenderPartSubset& subset : part.definition->subsets) {
        const MaterialRecord* material = model.Material(subset.material);
        if (material == nullptr || (material->flags & kMaterialSpecial) != 0) continue;
        // The word after the flags: 0 for a material lit by the scene.
        if (material->word36 == 0) needsLighting = true;
        if (subset.lightmapSlot != -1) lightmapped = true;
    }
    // Leaves without setting kPartLit, so UpdateLighting will not add run-time lights to such a
    // part either.
    if (!needsLighting) return;

    LightProbe probe;
    // Zeroing makes probe.valid 0, which is how the end of the function knows that no sample was
    // taken when there is no sampler.
    std::memset(&probe, 0, sizeof(probe));
    if (scene.sampler != nullptr) {
        LightProbeQuery query;
        query.point = {point.x, point.y, point.z};
        query.minClearDistance = kPartLightRadius;
        // The parts sample with the second direction list, as the decals.
        scene.sampler->SwapDirections();
        SampleSceneLight(*scene.sampler, query, probe);
        // The second swap restores the sampler's first list. A return added between the two would
        // leave the wrong list in place for the next user.
        scene.sampler->SwapDirections();
    }

    std::memset(part.staticColour, 0, sizeof(part.staticColour));
    part.lights.clear();
    LightCandidates list;
    SceneLightState* state = scene.lights;
    if (state != nullptr) {
        for (const SceneLight& light : state->lights) {
            // The result is kept, so the visible mask at the moment of this first lighting decides
            // which static lights count.
            if ((light.visibleMask & scene.viewBit) == 0) continue;
            if (lightmapped) {
                // Weight only gathers candidates. No shadow ray is cast and nothing is summed, so
                // a lightmapped part's static colour stays 0.
                PointLight::Weight(list, light, point, kPartLightRadius);
                continue;
            }
            if ((light.flags & kLightCastsShadow) != 0 &&
                RayBlocked(state->scene, point, light.position))
                continue;
            const float k = Attenuation(light, point, 0.0f);
            AddTo(part.staticColour, Scaled(light.colour, k));
        }
    }
    part.flags |= kPartLit;
    for (int32_t i = 0; i < list.count; ++i) part.lights.Add(list.lights[i]);
    // Without a valid sample the part's earlier sampledLight is left as it is.
    if (probe.valid != 0) {
        std::memcpy(part.sampledLight, &probe.average, sizeof(part.sampledLight));
    }
}

void AddDynamicLights(render::ModelPart& part, PartLightingScene& scene, const Vector3f& point) {
    // Starting again from the static colour keeps frames from adding up: static 0.2 and a run-time
    // 0.3 give 0.5 every frame, not 0.8 on the second. Run-time lights are added without a shadow
    // ray.
    std::memcpy(part.totalColour, part.staticColour, sizeof(part.totalColour));
    const SceneLightState* state = scene.lights;
    if (state == nullptr) return;
    for (int32_t i = 0; i < state->runtimeCount; ++i) {
        const SceneLight* light = state->runtimeLights[i];
        if (light == nullptr) continue;
        AddTo(part.totalColour, Scaled(light->colour, Attenuation(*light, point, 0.0f)));
    }
}

void UpdateLighting(render::ModelPart& part, PartLightingScene& scene,
                    const render::PartOwnerFrames& owner) {
    if (part.litOnce == 0) {
        const Vector3d p = part.GetLightPoint(owner);
        ComputeLighting(part, scene, {float(p.x), float(p.y), float(p.z)});
    }
    if ((part.flags & kPartLit) != 0) {
        // The point is taken afresh for the run-time lights, so a part that moves meets them where
        // it is now, while its static colour stays that of the first point.
        const Vector3d p = part.GetLightPoint(owner);
        AddDynamicLights(part, scene, {float(p.x), float(p.y), float(p.z)});
    }
}

void BindPartLightingScene(PartLightingScene* scene) {
    g_boundScene = scene;
}

PartLightingScene* BoundPartLightingScene() {
    return g_boundScene;
}

// Both hooks are static pointers shared by the whole program; installing them again just stores
// the same values.
void InstallPartLightingHooks() {
    FilterHooks<RayFilter_light>::onHit = &LightRayOnHit;
    ModelPartLighting::update = &PartLightingHook;
}

}  // namespace effects
