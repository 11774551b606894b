// How much light reaches a point and from where: the ambient and sky light of
// the point's visibility zone and its linked zones, weighted by distance
// through the portals; a directional probe that casts one ray per direction
// of a geodesic sphere through the scene's geometry tree; and the fog at the
// view position. Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/light_zone_map.h"
#include "geometry/scene_light.h"

namespace geometry {

class GeometryTree;

// Directions of the probe kept on the stack; longer lists use the
// sampler's scratch.
constexpr int kProbeStackDirections = 92;

class LightSampler {
public:
    GeometryTree* tree = nullptr;         // rays go through its group 0
    const LightZoneMap* zones = nullptr;  // null: no visibility data
    Vector3fArray directions;             // the probe's directions
    Vector3fArray secondDirections;       // swapped in by the decal lighting

    LightSampler() = default;
    ~LightSampler();
    LightSampler(const LightSampler&) = delete;
    LightSampler& operator=(const LightSampler&) = delete;

    // The direction list becomes the geodesic sphere of subdivision n; the
    // number of directions.
    int BuildSphere(int n);
    // Exchanges the two direction lists.
    void SwapDirections();

    // Per-direction colours and weights of probes with more directions than
    // fit on the stack, kept between probes.
    GeometryArray<Vector3f> scratchColours;
    GeometryArray<float> scratchWeights;
};

struct LightProbeQuery {
    Vector3d point = {};                  // world
    const void* ignoredObject = nullptr;  // its parts do not block rays
    float minClearDistance = 0.0f;        // a ray blocked nearer adds nothing
};

// The caller zeroes the record before the probe.
struct LightProbe {
    Vector3f average;
    Vector3f front;
    Vector3f back;
    Vector3f direction;  // unit, or (0, 1, 0)
    uint8_t valid;       // 1 when the rays were cast
};

struct ZoneLightSample {
    const LightZone* zone = nullptr;
    const AreaLightParams* area = nullptr;
    Vector3f ambient = {0.0f, 0.0f, 0.0f};
    Vector3f sky = {0.0f, 0.0f, 0.0f};
    float ambientLuminance = 0.0f;
    float skyLuminance = 0.0f;
    float falloff = 1.0f;  // distance over which a hit's ambient fades in
};

// The ambient and sky light at the point; with noLookup set the point's
// zone is not looked up (the sample then has none).
void SampleZoneLight(const LightZoneMap* zones, ZoneLightSample& out, const Vector3f& point,
                     bool noLookup);

// The probe at the query's point. Rays are cast only when the point's zone
// asks for them (no area parameters, or "ambientType" 1).
void SampleSceneLight(LightSampler& sampler, const LightProbeQuery& query, LightProbe& out);

// The fog at the view position into a light used as a fog record: colour
// (fog colour times intensity), start, end and opacity, blended from the eye
// zone towards its linked zones by distance.
void SampleFog(const LightZoneMap* zones, const Vector3f& viewPosition, SceneLight& fog);

// The diffuse light of a kind-3 light at a point with a normal: colour x
// attenuation x max(0, normal . unit vector to the light), when the light
// sees the point. Adds it to sum.
void AddDiffuseLight(const SceneLight& light, const void* scene, const Vector3f& point,
                     const Vector3f& normal, Vector3f& sum);

struct DiffuseLightEntry {
    const SceneLight* light;
    Vector3f colour;
};
// The same contribution as a list entry; a full list has its last entry
// overwritten. count is updated.
void AddDiffuseLightToList(const SceneLight& light, const void* scene, const Vector3f& point,
                           const Vector3f& normal, DiffuseLightEntry* list, int32_t& count,
                           int32_t capacity);

struct ZoneWeight {
    int32_t zone;
    float weight;
};
// The zones whose light reaches the point: its own zone with weight 1, then
// each linked zone within range with 1 - distance / range. At most capacity
// entries; the number written.
int32_t GatherZoneWeights(const LightZoneMap* zones, const Vector3f& point, ZoneWeight* out,
                          int32_t capacity);

}  // namespace geometry
