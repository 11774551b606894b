// Blood splats on model meshes. A blood ray's hit lays a splat mesh (a small
// model chosen among the part's splat variants) on the hit normal with a
// random roll; the part of the hit mesh that it covers along the normal is
// cut out by the mesh projection, textured from the splat mesh, lit once and
// stored as a decal in the part's decal set, as hit decals are.
#pragma once

#include "geometry/geometry_namespace.h"

namespace geometry {

struct MeshDamage;

class MeshSplat {
public:
    // Adds one splat decal to the hit part of the work record (filled as
    // for MeshDamage::Apply; its aimed fields are not used), or nothing:
    // when the part's definition has no splat variant, when the spot is
    // covered enough by earlier decals, or when the projection is empty.
    static void Build(MeshDamage& work);
};

}  // namespace geometry
