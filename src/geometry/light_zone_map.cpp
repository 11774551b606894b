/*
 * Gives the base zone lookup, which ignores the point, and the point-to-mesh distance from which
 * link weights are made.
 */
#include "geometry/light_zone_map.h"

#include "geometry/closest_point.h"
#include "geometry/geometry_filter.h"

namespace geometry {

int32_t LightZoneMap::FindZone(const Vector3f&) const {
    return zoneCount > 0 ? 0 : -1;
}

double DistanceSquaredToMesh(const Vector3f& point, const TriMesh& mesh) {
    // Stays the answer when no triangle is usable, so such a portal is out of any ordinary range.
    double best = kDistanceFilterStart;
    Vector3d p;
    p.SetFromFloat(point);
    const uint32_t vertexCount = uint32_t(mesh.vertices.count);
    for (int i = 0; i + 2 < mesh.indices.count; i += 3) {
        // Unsigned indices make one comparison enough to refuse bad ones.
        const uint32_t a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        if (a >= vertexCount || b >= vertexCount || c >= vertexCount) continue;
        Vector3d delta, normal;
        ClosestPointOnTriangle(p, mesh.vertices[int(a)], mesh.vertices[int(b)],
                               mesh.vertices[int(c)], delta, normal);
        const double d2 = delta.LengthSquared();
        if (d2 < best) best = d2;
    }
    return best;
}

}  // namespace geometry
