/*
 * Builds the camera for one image of a light's depth map. A face takes its pose from the tiles and
 * a projection chosen by the face count; a sub-tile takes its face's camera, then has the x and y
 * columns of the projection rewritten.
 */
#include "render/light_depth_camera.h"

#include <cstring>

namespace render {

namespace {

constexpr float kZoom = 32.0f;

void SetupFace(const LightDepthTiles& tiles, int32_t face, Camera& camera) {
    Transform3d transform;
    tiles.FaceTransform(face, transform);
    camera.pose.Set(transform);
    float(&m)[4][4] = camera.projection.m;
    std::memset(m, 0, sizeof(m));
    m[0][0] = 1.0f;
    m[1][1] = 1.0f;
    if (tiles.faceCount == 1) {
        m[2][2] = -0.001f;
        m[3][3] = 1.0f;
        camera.orthographic = 1;
    } else {
        // Depth is 0 at z = -0.1 (0.100001 - 0.100001) and reaches 1 near z = -10000.
        m[2][2] = -1.00001f;
        m[2][3] = -1.0f;
        m[3][2] = -0.100001f;
        camera.orthographic = 0;
    }
    camera.unitWidth = 2.0f;
    camera.unitHeight = 2.0f;
}

}  // namespace

void SetupRenderCamera(const LightDepthTiles& tiles, int32_t faceOrEntry, Camera& camera) {
    if (faceOrEntry < 0) return;
    if (faceOrEntry < tiles.faceCount) {
        SetupFace(tiles, faceOrEntry, camera);
        return;
    }
    const int32_t index = faceOrEntry - tiles.faceCount;
    if (index >= tiles.subTiles.count) return;
    const LightDepthSubTile& tile = tiles.subTiles[index];
    SetupFace(tiles, tile.face, camera);
    // P becomes P Z (row vectors: the zoom applies after the projection),
    // centring the tile's group: Z = diag(32, 32, 1, 1) with
    // m30 = -2 (x + 0.5 - 16), m31 = 2 (y + 0.5 - 16).
    const double zx = -2.0 * (tile.x + 0.5 - 16.0);
    // x = y = 0 gives zx = 31 and zy = -31, which bring the group centred at (-0.96875, 0.96875)
    // to the middle. Scaling by w keeps the shift constant after the divide.
    const double zy = 2.0 * (tile.y + 0.5 - 16.0);
    float(&m)[4][4] = camera.projection.m;
    for (int r = 0; r < 4; ++r) {
        const double w = m[r][3];
        m[r][0] = RoundToFloat(kZoom * double(m[r][0]) + zx * w);
        m[r][1] = RoundToFloat(kZoom * double(m[r][1]) + zy * w);
    }
}

}  // namespace render
