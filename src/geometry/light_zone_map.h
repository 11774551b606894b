// What the light sampling reads of a scene's visibility zones: each zone's
// lights, its links to neighbouring zones through portal meshes, and its
// optional area parameters. The visibility code owns the zones and fills
// this record; it also decides which zone holds a point (FindZone).
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/scene_light.h"
#include "geometry/tri_mesh.h"

namespace geometry {

struct LightZoneLink {
    const TriMesh* portal = nullptr;  // may be null
    int32_t target = -1;              // zone on the other side, -1 for none
    float range = 0.0f;               // 0: the link passes no light
};

struct LightZone {
    const SceneLight* lights = nullptr;
    int32_t lightCount = 0;
    const LightZoneLink* links = nullptr;
    int32_t linkCount = 0;
    const AreaLightParams* area = nullptr;  // null: none
};

class LightZoneMap {
public:
    const LightZone* zones = nullptr;
    int32_t zoneCount = 0;
    int32_t eyeZone = -1;  // the zone holding the eye, -1 for none

    LightZoneMap() = default;
    virtual ~LightZoneMap() = default;
    LightZoneMap(const LightZoneMap&) = delete;
    LightZoneMap& operator=(const LightZoneMap&) = delete;

    // The zone that contains the point; the first zone when none does, -1
    // when there are no zones.
    virtual int32_t FindZone(const Vector3f& point) const;

    // Null for an index outside the zone array.
    const LightZone* Zone(int32_t index) const {
        return index >= 0 && index < zoneCount ? &zones[index] : nullptr;
    }
};

// The smallest squared distance from the point to the mesh's triangles;
// 2e20 for a mesh without triangles. Indices outside the vertex array leave
// their triangle out.
double DistanceSquaredToMesh(const Vector3f& point, const TriMesh& mesh);

}  // namespace geometry
