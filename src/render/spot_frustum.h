// The cone test of spot lights. Lights and visibility sit above the
// renderer; the test needs the renderer's camera frustum, so it lives here.
#pragma once

#include <cstdint>

#include "geometry/scene_light.h"
#include "render/render_namespace.h"

namespace render {

// Whether any of the points may lie inside the light's cone: the test of a
// square frustum from the light's position along its direction whose half
// angle is half the cone angle (degrees). The frustum holds the cone, so
// every point inside the cone passes; an empty point list does not.
bool SpotFrustumContains(const SceneLight& light, const Vector3f* points, int32_t count);

}  // namespace render
