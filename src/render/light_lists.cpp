/*
 * Chooses the point lights and the ambient sample that draw records are shaded with. The scene's
 * lights go into one table with their distance-independent terms worked out; for a record they are
 * ranked at its point, and the heaviest are written into it as pointers to the scene's own lights.
 * The ambient sample stays in the record between calls, so a new one is blended into it.
 * BuildDrawLists drives this over the scene's instances and refreshes morph lists on the way.
 */
#include "render/light_lists.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/draw_statistics.h"
#include "render/render_instance.h"
#include "render/view.h"

namespace render {

// Steps past the entries that are not lighter, so an equal weight lands behind them: 3 put into
// {5, 3, 1} takes slot 2 and moves the 1 to slot 3.
int32_t LightCandidates::Insert(const SceneLight* light, float weight) {
    int32_t slot = 0;
    while (slot < count && !(weights[slot] < weight)) ++slot;
    if (slot == kMaxCandidates) return -1;
    if (count < kMaxCandidates) ++count;
    // Shifts from the tail, so that no entry is overwritten before it is copied. In a full list
    // the lightest one drops off.
    for (int32_t i = count - 1; i > slot; --i) {
        lights[i] = lights[i - 1];
        weights[i] = weights[i - 1];
    }
    lights[slot] = light;
    weights[slot] = weight;
    return slot;
}

namespace {

// A point light as the weighing reads it. The attenuation terms and the
// luminance depend on the light alone: a frame takes them once per light,
// not once per light and model.
struct WeighedLight {
    const SceneLight* light;
    float a;
    float b;
    float luminance;
};

WeighedLight Weighed(const SceneLight& light) {
    WeighedLight w = {&light, 1.0f, 0.0f, Luminance(light.colour)};
    light.AttenuationTerms(w.a, w.b);
    return w;
}

inline bool Weigh(LightCandidates& candidates, const WeighedLight& weighed, const Vector3f& point,
                  float radius) {
    const SceneLight& light = *weighed.light;
    // Every axis has its own scale, so a light with an ellipsoidal reach is measured like a round
    // one.
    const Vector3f scaled = {(point.x - light.position.x) * light.inverseRadii[0],
                             (point.y - light.position.y) * light.inverseRadii[1],
                             (point.z - light.position.z) * light.inverseRadii[2]};
    const float d = std::max(scaled.Length() - radius, 0.0f);
    // The weight falls linearly with distance: a = 2, b = 2 and d = 0.75 give 0.5, and from d = 1
    // on the light is left out. The cap at 1 keeps a near light from counting for more than its
    // luminance.
    float w = weighed.a - weighed.b * d;
    if (w <= 0.0f) return false;
    w = std::min(w, 1.0f);
    candidates.Insert(&light, w * weighed.luminance);
    return true;
}

// The scene's point lights for one frame: the static ones of the current
// zones first, then the dynamic ones (a record may take only those).
struct SceneLightTable {
    std::vector<WeighedLight> lights;
    size_t firstDynamic = 0;

    // Without a scene the table stays empty. The zone mask filters the static lights; dynamic
    // point lights are taken whatever their zone.
    explicit SceneLightTable(RenderScene* scene) {
        if (scene == nullptr) return;
        const uint32_t zoneMask = scene->CurrentZoneMask();
        int32_t count = 0;
        const SceneLight* statics = scene->StaticLights(count);
        const int32_t dynamics = scene->DynamicLightCount();
        lights.reserve(size_t(std::max(count, 0)) + size_t(std::max(dynamics, 0)));
        for (int32_t i = 0; i < count; ++i) {
            if ((statics[i].zoneMask & zoneMask) != 0 && statics[i].kind == kLightKindPoint) {
                lights.push_back(Weighed(statics[i]));
            }
        }
        // Must be set between the two loops, as it is the number of static lights kept: 3 of them
        // put the first dynamic light at index 3.
        firstDynamic = lights.size();
        for (int32_t i = 0; i < dynamics; ++i) {
            const SceneLight* light = scene->DynamicLightAt(i);
            if (light != nullptr && light->kind == kLightKindPoint) {
                lights.push_back(Weighed(*light));
            }
        }
    }
};

void CollectFrom(const SceneLightTable& table, int32_t maxLights, DrawParams& record,
                 const Vector3f& point, float radius) {
    LightCandidates candidates;
    const size_t first = (record.flags & kDrawDynamicLightsOnly) == 0 ? 0 : table.firstDynamic;
    for (size_t i = first; i < table.lights.size(); ++i) {
        Weigh(candidates, table.lights[i], point, radius);
    }
    const int32_t n = std::min(candidates.count, std::min(maxLights, kDrawMaxLights));
    record.lightCount = n;
    // Runs over the whole array, so that slots past n are cleared and no light from an earlier
    // call is left in the record.
    for (int32_t i = 0; i < kDrawMaxLights; ++i) {
        record.lights[i] = i < n ? candidates.lights[i] : nullptr;
    }
}

}  // namespace

bool PointLight::Weight(LightCandidates& candidates, const SceneLight& light, const Vector3f& point,
                        float radius) {
    if (light.kind != kLightKindPoint) return false;
    return Weigh(candidates, Weighed(light), point, radius);
}

// Weighs the scene's lights anew for this one record, where BuildDrawLists shares a table among
// many. The temporary table may go afterwards, because the record points to the scene's lights and
// not into the table.
void View::CollectLights(DrawParams& record, const Vector3f& point, float radius) const {
    CollectFrom(SceneLightTable(scene), maxLights, record, point, radius);
}

// Keeps the present sample while the record is static or lies less than about 0.45 (the root of
// 0.2) from where the sample was taken. The stored position changes only with a new sample, so
// slow movement adds up until it passes the limit.
void View::UpdateAmbientSample(DrawParams& record, const Vector3f& point, float radius) const {
    const bool valid = (record.flags & kDrawSampleValid) != 0;
    if (valid) {
        const float dx = record.samplePosition[0] - point.x;
        const float dy = record.samplePosition[1] - point.y;
        const float dz = record.samplePosition[2] - point.z;
        const bool fixed = (record.flags & kDrawStatic) != 0;
        if (fixed || dx * dx + dy * dy + dz * dz < kResampleDistanceSquared) return;
    }
    ++RenderStats.ambientSamples;
    LightProbeQuery query;
    query.point = {double(point.x), double(point.y), double(point.z)};
    query.ignoredObject = &record;
    query.minClearDistance = radius;
    // Stays zero without a scene: a first sample is then zero, and a kept one fades towards it.
    LightProbe probe = {};
    if (scene != nullptr) scene->SampleLight(query, probe);
    record.samplePosition[0] = point.x;
    record.samplePosition[1] = point.y;
    record.samplePosition[2] = point.z;
    // The vectors are read as arrays of three floats, which needs x, y and z to lie one after
    // another.
    const float* front = &probe.front.x;
    const float* back = &probe.back.x;
    const float* direction = &probe.direction.x;
    if (valid) {
        Vector3f d = {record.sampleDirection[0] + kSampleBlend * direction[0],
                      record.sampleDirection[1] + kSampleBlend * direction[1],
                      record.sampleDirection[2] + kSampleBlend * direction[2]};
        // The direction needs no kSampleRenormalise, since it is brought to unit length here. A
        // zero sum cannot be normalised and is stored as it is.
        if (d.LengthSquared() > 0.0f) d.Normalize();
        record.sampleDirection[0] = d.x;
        record.sampleDirection[1] = d.y;
        record.sampleDirection[2] = d.z;
        for (int32_t k = 0; k < 3; ++k) {
            // A kept 0.6 and a new 1.2 give (0.6 + 0.24) * 0.8333333 = 0.7, one sixth of the way.
            record.sampleColour0[k] =
                (record.sampleColour0[k] + kSampleBlend * front[k]) * kSampleRenormalise;
            record.sampleColour1[k] =
                (record.sampleColour1[k] + kSampleBlend * back[k]) * kSampleRenormalise;
        }
    } else {
        for (int32_t k = 0; k < 3; ++k) {
            record.sampleColour0[k] = front[k];
            record.sampleColour1[k] = back[k];
            record.sampleDirection[k] = direction[k];
        }
        record.flags |= kDrawSampleValid;
    }
}

namespace {

// The part's morph list from the instance's weights: every target of the
// mesh with a weight that is not 0, as far as the list holds.
void RebuildMorphList(PartRenderData& part, const RenderInstance& instance) {
    auto* list = static_cast<MorphList*>(part.morphList);
    // Emptied before the mesh test, so that a part without a mesh keeps no old entries.
    list->count = 0;
    if (part.mesh == nullptr) return;
    const RelArray<uint8_t>& indices = part.mesh->array16;
    const auto* targets =
        indices.count != 0 ? indices.items.GetUnchecked<const int32_t>() : nullptr;
    for (uint32_t k = 0; k < indices.count && list->count < list->capacity; ++k) {
        const int32_t index = targets[k];
        // The mesh's indices are checked against this instance's target count, as a larger one
        // would read past its weights and targets.
        if (index < 0 || index >= instance.morphTargetCount) continue;
        const float w = instance.morphWeights[index];
        if (w == 0.0f) continue;
        list->Entries()[list->count++] = {&instance.morphTargets[index], w};
    }
}

bool IsVisible(const PartRenderData& part) {
    return (part.mask & 1) != 0;
}

}  // namespace

void View::BuildDrawLists() {
    const int32_t n = scene != nullptr ? scene->InstanceCount() : 0;
    // Built once and shared by all the records below; with no instances the scene's lights are not
    // read at all.
    const SceneLightTable lights(n > 0 ? scene : nullptr);
    for (int32_t i = 0; i < n; ++i) {
        RenderInstance* instance = scene->InstanceAt(i);
        if (instance == nullptr || instance->hidden != 0) continue;
        if (instance->morphWeights != nullptr) {
            for (int32_t p = 0; p < instance->partCount; ++p) {
                PartRenderData* part = instance->parts[p].part;
                if (part != nullptr && IsVisible(*part) && part->morphList != nullptr) {
                    RebuildMorphList(*part, *instance);
                }
            }
        }
        // Comes after the morph work, because an unlit instance still needs its morph lists.
        if (instance->unlit != 0) continue;
        const void* zone = scene->ZoneRecord(instance->zone);
        if (ModelPartLighting::update != nullptr) {
            for (int32_t p = 0; p < instance->renderPartCount; ++p) {
                if (ModelPart* part = instance->renderParts[p]) {
                    ModelPartLighting::update(*part, zone, *this);
                }
            }
        }
        // A static record finds its zone once; the others follow the model.
        const auto assignZone = [&](DrawParams& record, const Vector3f& point) {
            if ((record.flags & kDrawStatic) == 0) {
                record.zone = zone;
            } else if (record.zone == nullptr) {
                // Null stands for not found yet: if the search gives null, it runs again on the
                // next call.
                record.zone = scene->FindZone({double(point.x), double(point.y), double(point.z)});
            }
        };
        // One record lights the whole instance from a single point of radius 0, so the records of
        // its parts are not visited.
        if (DrawParams* record = instance->lightRecord) {
            const Vector3f point = instance->referencePoint;
            assignZone(*record, point);
            CollectFrom(lights, maxLights, *record, point, 0.0f);
            UpdateAmbientSample(*record, point, 0.0f);
            continue;
        }
        for (int32_t p = 0; p < instance->partCount; ++p) {
            PartRenderData* part = instance->parts[p].part;
            if (part == nullptr || (part->flags & kPartOwnsDrawParams) == 0 || !IsVisible(*part) ||
                part->meshBuffers != nullptr || part->drawParams == nullptr) {
                continue;
            }
            Vector3d position;
            double radius = 0.0;
            // Parts with their own record are lit at their own attach point and radius; one that
            // yields no point keeps its earlier lights and sample.
            if (!part->GetAttachPoint(0, instance->scale, position, radius)) continue;
            const Vector3f point = {RoundToFloat(position.x), RoundToFloat(position.y),
                                    RoundToFloat(position.z)};
            assignZone(*part->drawParams, point);
            CollectFrom(lights, maxLights, *part->drawParams, point, RoundToFloat(radius));
            UpdateAmbientSample(*part->drawParams, point, RoundToFloat(radius));
        }
    }
    listsBuilt = 1;
}

}  // namespace render
