/*
 * Turns a zone's lights, its portal links and its area parameters into ambient, sky and fog
 * values, and casts the directional probe on top of them. SampleZoneLight runs first in a probe:
 * its ambient, sky and falloff are what SampleSceneLight gives to each ray, by whether the ray
 * hits or misses. One link weight, falling from 1 at the portal to 0 at the link's range, serves
 * the ambient sum, the fog blend and the zone weights. The probe reads the sampler's direction
 * list, which must be filled beforehand. Sums are held in doubles and rounded to float at the end.
 */
#include "geometry/light_sampler.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "geometry/geodesic_sphere.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

// Held in doubles so that many small weighted additions do not pile up float rounding; ToFloat
// rounds once, after its scale (such as 1 / count) is applied.
struct Colour {
    double r = 0.0, g = 0.0, b = 0.0;

    void Add(const Vector3f& c, double w) {
        r += c.x * w;
        g += c.y * w;
        b += c.z * w;
    }
    Vector3f ToFloat(double scale = 1.0) const {
        return {RoundToFloat(r * scale), RoundToFloat(g * scale), RoundToFloat(b * scale)};
    }
};

Vector3f Scaled(const Vector3f& c, float s) {
    return {c.x * s, c.y * s, c.z * s};
}

// The area ambient as a kind-1 light of colour "ambientColor" (times its
// intensity when set); false when "ambientColor" is unset.
bool AreaAmbientLight(const AreaLightParams& area, SceneLight& light) {
    // An intensity without a colour makes no light.
    if (!area.ambientColor.IsColour()) return false;
    // The remaining fields keep the defaults of the caller's fresh SceneLight, and Attenuation
    // works from those.
    light.kind = kLightKindAmbient;
    light.colour = area.ambientColor.Colour();
    if (area.ambientColorIntensity.IsNumber()) {
        light.colour = Scaled(light.colour, area.ambientColorIntensity.Number());
    }
    return true;
}

// The factor w is 1 for the point's own zone and the link weight for a linked one; it multiplies
// each light's own attenuation.
void AddZoneAmbient(const LightZone& zone, const Vector3f& p, double w, Colour& sum) {
    if (zone.area != nullptr) {
        SceneLight area;
        if (AreaAmbientLight(*zone.area, area)) sum.Add(area.colour, area.Attenuation(p) * w);
    }
    for (int32_t i = 0; i < zone.lightCount; ++i) {
        const SceneLight& light = zone.lights[i];
        if (light.kind == kLightKindAmbient) sum.Add(light.colour, light.Attenuation(p) * w);
    }
}

// The weight of a link at the point: false when the link passes no light
// there (no portal, no target, no range, or out of range).
bool LinkWeight(const LightZoneMap& zones, const LightZoneLink& link, const Vector3f& p,
                const LightZone** target, double& w) {
    // A zero range is refused here because the weight below divides by it.
    if (link.portal == nullptr || link.range == 0.0f) return false;
    *target = zones.Zone(link.target);
    if (*target == nullptr) return false;
    const double r = link.range;
    const double d2 = DistanceSquaredToMesh(p, *link.portal);
    // Comparing squares leaves the root to links in range. With range 10 and a squared distance of
    // 36, 100 < 36 fails and w = 1 - 6 / 10 = 0.4; a point exactly at the range passes with w = 0.
    if (r * r < d2) return false;
    w = 1.0 - std::sqrt(d2) / r;
    return true;
}

// Follows links one step only: the target's own links are not visited. A zone reached through two
// portals is added twice, once per link weight.
void AccumulateAmbient(const LightZoneMap& zones, const LightZone& zone, const Vector3f& p,
                       Colour& sum) {
    AddZoneAmbient(zone, p, 1.0, sum);
    for (int32_t i = 0; i < zone.linkCount; ++i) {
        const LightZone* target = nullptr;
        double w = 0.0;
        if (LinkWeight(zones, zone.links[i], p, &target, w)) AddZoneAmbient(*target, p, w, sum);
    }
}

struct FogValues {
    Vector3f colour;
    float start, end, opacity;
};

// False when neither "fogColor" nor "fogColorIntensity" is set.
bool ReadFog(const AreaLightParams* area, FogValues& fog) {
    if (area == nullptr) return false;
    if (!area->fogColor.IsColour() && !area->fogColorIntensity.IsNumber()) return false;
    // White stands in for a missing colour, so an intensity of 0.5 alone gives a mid-grey fog.
    fog.colour = area->fogColor.IsColour() ? area->fogColor.Colour() : Vector3f{1.0f, 1.0f, 1.0f};
    if (area->fogColorIntensity.IsNumber()) {
        fog.colour = Scaled(fog.colour, area->fogColorIntensity.Number());
    }
    fog.start = area->fogStart.IsNumber() ? area->fogStart.Number() : 0.0f;
    fog.end = area->fogEnd.IsNumber() ? area->fogEnd.Number() : 0.0f;
    // A missing opacity means full fog, whereas a missing start or end means 0.
    fog.opacity = area->fogOpacity.IsNumber() ? area->fogOpacity.Number() : 1.0f;
    return true;
}

// A w of 0 gives a, 1 gives b; for a = 2, b = 6 and w = 0.25 the result is 1.5 + 1.5 = 3.
float Blend(float a, float b, double w) {
    return RoundToFloat((1.0 - w) * a + w * b);
}

// The diffuse colour of a kind-3 light; false when it adds nothing.
bool DiffuseColour(const SceneLight& light, const void* scene, const Vector3f& point,
                   const Vector3f& normal, Vector3f& out) {
    if (light.kind != kLightKindPoint) return false;
    Vector3d toLight = {double(light.position.x) - point.x, double(light.position.y) - point.y,
                        double(light.position.z) - point.z};
    const double length = std::sqrt(toLight.LengthSquared());
    // Guards the division below; written as a negation so that a NaN length is refused too.
    if (!(length > 0.0)) return false;
    const double facing = toLight.Dot(normal) / length;
    // Surfaces edge-on to the light or turned away are dropped before IsPointLit is asked.
    if (facing <= 0.0) return false;
    if (!light.IsPointLit(scene, point, 0)) return false;
    const double s = light.Attenuation(point) * facing;
    out = {RoundToFloat(light.colour.x * s), RoundToFloat(light.colour.y * s),
           RoundToFloat(light.colour.z * s)};
    return true;
}

}  // namespace

LightSampler::~LightSampler() {
    directions.SetCount(0);
    secondDirections.SetCount(0);
    scratchColours.SetCount(0);
    scratchWeights.SetCount(0);
}

int LightSampler::BuildSphere(int n) {
    return BuildGeodesicSphere(directions, n);
}

// Exchanges counts and data pointers without copying elements. A second call restores the lists,
// which is how MeshDamage::Light borrows the second list for one probe.
void LightSampler::SwapDirections() {
    std::swap(directions.count, secondDirections.count);
    std::swap(directions.data, secondDirections.data);
}

void SampleZoneLight(const LightZoneMap* zones, ZoneLightSample& out, const Vector3f& point,
                     bool noLookup) {
    // Clears what an earlier sample left, so a point without a zone comes out black with null zone
    // and area.
    out = ZoneLightSample{};
    Colour ambient;
    if (zones != nullptr && !noLookup) {
        out.zone = zones->Zone(zones->FindZone(point));
        if (out.zone != nullptr) {
            out.area = out.zone->area;
            AccumulateAmbient(*zones, *out.zone, point, ambient);
        }
    }
    out.ambient = ambient.ToFloat();
    // The ambient doubles as the sky until an area supplies its own "skyColor"; a sky intensity
    // without that colour has no effect.
    out.sky = out.ambient;
    out.falloff = 1.0f;
    if (out.area != nullptr) {
        const AreaLightParams& area = *out.area;
        // An area without this number gets 0, which the probe takes as no fading, not the 1 used
        // when there is no area.
        out.falloff = area.ambientOcclusion.IsNumber() ? area.ambientOcclusion.Number() : 0.0f;
        if (area.skyColor.IsColour()) {
            out.sky = area.skyColor.Colour();
            if (area.skyColorIntensity.IsNumber()) {
                out.sky = Scaled(out.sky, area.skyColorIntensity.Number());
            }
        }
    }
    out.ambientLuminance = Luminance(out.ambient);
    out.skyLuminance = Luminance(out.sky);
}

// Works in two passes over the directions: the first casts rays, stores a colour and weight for
// each and finds the dominant direction; the second splits the stored colours into front and back
// about that direction.
void SampleSceneLight(LightSampler& sampler, const LightProbeQuery& query, LightProbe& out) {
    Vector3f point;
    query.point.ToFloat(point);
    ZoneLightSample z;
    SampleZoneLight(sampler.zones, z, point, false);
    // Such an area gets a flat answer without rays. The valid field is not written, so a caller
    // that zeroed the record can tell this from a cast probe.
    if (z.area != nullptr &&
        !(z.area->ambientType.IsNumber() && z.area->ambientType.Number() == 1.0f)) {
        out.direction = {0.0f, 1.0f, 0.0f};
        out.front = z.ambient;
        out.back = {0.0f, 0.0f, 0.0f};
        return;
    }

    const int n = sampler.directions.count;
    Vector3f stackColours[kProbeStackDirections];
    float stackWeights[kProbeStackDirections];
    Vector3f* colours = stackColours;
    float* weights = stackWeights;
    // Up to 92 directions need no allocation. Beyond that the sampler's scratch is used, grown
    // when too short and not shrunk here, so probes on one sampler must not overlap.
    if (n > kProbeStackDirections) {
        if (sampler.scratchColours.count < n) {
            if (!sampler.scratchColours.SetCount(n) || !sampler.scratchWeights.SetCount(n)) {
                LogLine(kLogError, "SampleSceneLight: out of memory for the probe's samples");
                return;
            }
        }
        colours = sampler.scratchColours.data;
        weights = sampler.scratchWeights.data;
    }

    // A falloff of 0 (or below) makes every hit count fully: 1 - exp(-t / 0)
    // is not a number for a hit at t = 0.
    const double falloff = z.falloff;
    Colour sum;
    Vector3d directionSum = {0.0, 0.0, 0.0};
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const Vector3f& d = sampler.directions[i];
        // Without a tree every ray counts as a miss and takes the sky light.
        double t = kRayFilterMaxDistance;
        if (sampler.tree != nullptr) {
            RayFilter_light2 filter;
            filter.sideMask = kFrontSide;
            filter.ignoredObject = query.ignoredObject;
            filter.origin = query.point;
            filter.direction.SetFromFloat(d);
            GeometryTree::RayQuery(sampler.tree->groups[0], filter);
            // The query reports its hit by shortening maxDistance; a value still at the limit
            // means nothing was struck.
            t = filter.maxDistance;
        }
        // A ray blocked this close gets weight 0 and is not counted, so it does not darken the
        // average; the others share the whole weight.
        if (double(query.minClearDistance) > t) {
            colours[i] = {0.0f, 0.0f, 0.0f};
            weights[i] = 0.0f;
            continue;
        }
        if (t < kRayFilterMaxDistance) {
            // Near hits are dim and far ones approach the full ambient: with falloff 4, a hit at 4
            // gives 1 - exp(-1), about 0.63.
            const double k = falloff > 0.0 ? 1.0 - std::exp(-t / falloff) : 1.0;
            colours[i] = Scaled(z.ambient, RoundToFloat(k));
            sum.Add(z.ambient, k);
            // Weighting by luminance pulls the summed direction towards the brighter side.
            const double s = z.ambientLuminance * k;
            directionSum.Add(Vector3d{d.x * s, d.y * s, d.z * s});
        } else {
            colours[i] = z.sky;
            sum.Add(z.sky, 1.0);
            const double s = z.skyLuminance;
            directionSum.Add(Vector3d{d.x * s, d.y * s, d.z * s});
        }
        weights[i] = 1.0f;
        ++count;
    }

    Vector3f average = {0.0f, 0.0f, 0.0f};
    Vector3f direction = {0.0f, 0.0f, 0.0f};
    if (count > 0) {
        average = sum.ToFloat(1.0 / count);
        const double length2 = directionSum.LengthSquared();
        // A sum shorter than 0.1 means the light comes almost evenly from all sides; normalising
        // it would magnify noise, so straight up is used.
        if (length2 > 0.01) {
            directionSum.Scale(1.0 / std::sqrt(length2));
            directionSum.ToFloat(direction);
        } else {
            direction = {0.0f, 1.0f, 0.0f};
        }
    }

    Colour front, back;
    double frontWeight = 0.0, backWeight = 0.0;
    for (int i = 0; i < n; ++i) {
        const Vector3f& d = sampler.directions[i];
        const double c =
            double(d.x) * direction.x + double(d.y) * direction.y + double(d.z) * direction.z;
        // A direction with cosine 0.6 adds 0.6 to the front and nothing to the back; with -0.6 it
        // is the reverse. Blocked rays have weight 0 in both.
        const double fw = std::max(c, 0.0) * weights[i];
        const double bw = std::max(-c, 0.0) * weights[i];
        front.Add(colours[i], fw);
        back.Add(colours[i], bw);
        frontWeight += fw;
        backWeight += bw;
    }
    out.average = average;
    // Dividing by the summed weights makes this a weighted mean. With no weight the sum is black,
    // and a scale of 1 avoids dividing by zero.
    out.front = front.ToFloat(frontWeight > 0.0 ? 1.0 / frontWeight : 1.0);
    out.back = back.ToFloat(backWeight > 0.0 ? 1.0 / backWeight : 1.0);
    out.direction = direction;
    out.valid = 1;
}

void SampleFog(const LightZoneMap* zones, const Vector3f& viewPosition, SceneLight& fog) {
    // Cleared first, so the early returns below leave a fog of opacity 0.
    fog.colour = {0.0f, 0.0f, 0.0f};
    fog.fogStart = 0.0f;
    fog.fogEnd = 0.0f;
    fog.fogOpacity = 0.0f;
    if (zones == nullptr) return;
    const LightZone* eye = zones->Zone(zones->eyeZone);
    if (eye == nullptr) return;
    FogValues current = {{0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 0.0f};
    // The result may be ignored: without fog in the eye zone, current stays at zero and the links
    // blend from there.
    ReadFog(eye->area, current);
    for (int32_t i = 0; i < eye->linkCount; ++i) {
        const LightZone* target = nullptr;
        double w = 0.0;
        if (!LinkWeight(*zones, eye->links[i], viewPosition, &target, w)) continue;
        FogValues other;
        // Each link blends from the result of the one before, so link order matters. From opacity
        // 0, two links of opacity 1 at w = 0.5 give 0.5, then 0.75.
        if (ReadFog(target->area, other)) {
            current.colour = {Blend(current.colour.x, other.colour.x, w),
                              Blend(current.colour.y, other.colour.y, w),
                              Blend(current.colour.z, other.colour.z, w)};
            current.start = Blend(current.start, other.start, w);
            current.end = Blend(current.end, other.end, w);
            current.opacity = Blend(current.opacity, other.opacity, w);
        } else {
            // A neighbour without fog fades the opacity alone; it has no colour or distances to
            // blend towards.
            current.opacity = Blend(current.opacity, 0.0f, w);
        }
    }
    fog.colour = current.colour;
    fog.fogStart = current.start;
    fog.fogEnd = current.end;
    fog.fogOpacity = current.opacity;
}

void AddDiffuseLight(const SceneLight& light, const void* scene, const Vector3f& point,
                     const Vector3f& normal, Vector3f& sum) {
    Vector3f c;
    if (DiffuseColour(light, scene, point, normal, c)) sum.Add(c);
}

void AddDiffuseLightToList(const SceneLight& light, const void* scene, const Vector3f& point,
                           const Vector3f& normal, DiffuseLightEntry* list, int32_t& count,
                           int32_t capacity) {
    Vector3f c;
    // The capacity test keeps the index below from becoming -1.
    if (capacity <= 0 || !DiffuseColour(light, scene, point, normal, c)) return;
    // With capacity 4 and count 4 the entry goes to index 3 and count stays 4.
    const int32_t at = count < capacity ? count++ : capacity - 1;
    // The entry points at the light itself, so the light must outlive the list.
    list[at] = {&light, c};
}

int32_t GatherZoneWeights(const LightZoneMap* zones, const Vector3f& point, ZoneWeight* out,
                          int32_t capacity) {
    if (zones == nullptr || capacity <= 0) return 0;
    const int32_t index = zones->FindZone(point);
    const LightZone* zone = zones->Zone(index);
    if (zone == nullptr) return 0;
    int32_t n = 0;
    out[n++] = {index, 1.0f};
    // When the array fills up, the remaining links are dropped in link order, not by weight. Two
    // links to one zone give two entries.
    for (int32_t i = 0; i < zone->linkCount && n < capacity; ++i) {
        const LightZone* target = nullptr;
        double w = 0.0;
        if (LinkWeight(*zones, zone->links[i], point, &target, w)) {
            out[n++] = {zone->links[i].target, RoundToFloat(w)};
        }
    }
    return n;
}

}  // namespace geometry
