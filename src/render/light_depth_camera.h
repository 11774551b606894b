// Camera set-up for rendering a light's depth faces and sub-tiles, whose
// images feed `LightDepthTiles::BuildFace` and `BuildSubTile`.
#pragma once

#include <cstdint>

#include "geometry/light_depth_tiles.h"
#include "render/camera.h"
#include "render/render_namespace.h"

namespace render {

// Pose, projection and unit size for face index faceOrEntry (below the face
// count) or for the sub-tile of that entry (face count + sub-tile index).
// The orthographic face keeps depth -z; cube faces are 90-degree
// perspectives with near 0.1. A sub-tile zooms its face 32 times onto its
// 2 x 2 block group. Other values leave the camera alone.
void SetupRenderCamera(const LightDepthTiles& tiles, int32_t faceOrEntry, Camera& camera);

}  // namespace render
