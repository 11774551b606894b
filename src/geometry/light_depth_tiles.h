// Depth summary of what one light sees, kept on the processor so that the
// visibility of a world point from the light can be tested without the GPU.
// A light has one orthographic face or six cube faces; each face holds 64 x 64
// blocks of 4 x 4 depth samples (minimum, maximum and a mask of the samples
// near the minimum). Large lights refine the blocks that mix near and far
// samples with zoomed sub-tiles, one per 2 x 2 block group.
//
// Face coordinates are 30-bit fixed point per axis: the block is u >> 24, the
// sample within it (u >> 22) & 3, the group u >> 25, and (u & (2^25 - 1)) << 5
// is the same point in the coordinates of the group's sub-tile.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"
#include "runtime/base/base_array.h"

namespace geometry {

constexpr int kLightDepthBlocks = 64;           // blocks per side of a face
constexpr int kLightDepthGroups = 32;           // 2 x 2 block groups per side
constexpr int kLightDepthImageSize = 256;       // samples per side of a depth image
constexpr float kLightDepthLargeSize = 32.0f;   // larger lights get sub-tiles
constexpr int kLightDepthMaxEntry = INT16_MAX;  // sub-tile entries are int16

// The first three arrays of a face; a sub-tile has the same.
struct LightDepthBlocks {
    float minimum[kLightDepthBlocks * kLightDepthBlocks];  // block (c, r) at c + 64 r
    float maximum[kLightDepthBlocks * kLightDepthBlocks];
    // Bit 4 j + i: the sample in row j, column i of the block is near.
    uint16_t nearMask[kLightDepthBlocks * kLightDepthBlocks];
};

struct LightDepthFace : LightDepthBlocks {
    // Group (gc, gr) at gc + 32 gr: 0 = none, else face count + sub-tile index.
    int16_t subTiles[kLightDepthGroups * kLightDepthGroups];
};
static_assert(sizeof(LightDepthFace) == 43008);

struct LightDepthSubTile : LightDepthBlocks {
    int32_t face;
    int32_t x;  // group column refined, 0 .. 31
    int32_t y;  // group row refined, 0 .. 31
};
static_assert(sizeof(LightDepthSubTile) == 40972);

struct LightDepthTiles {
    int32_t faceCount = 0;  // 0 (none yet), 1 (orthographic) or 6 (cube)
    baseArray<LightDepthFace> faces;
    baseArray<LightDepthSubTile> subTiles;
    Transform3d light;         // axes and position; |X| is the light's size
    Transform3d worldToLight;  // the inverse of light

    // One or six zeroed faces for the light; drops earlier faces and
    // sub-tiles. False (left empty) for another count or without memory.
    bool Setup(int32_t count, const Transform3d& lightTransform);

    // True when there are no faces.
    bool IsPointLit(const Vector3f& worldPoint) const;
    // Face index; u, v clamped to [0, 2^30 - 1].
    int32_t ProjectToFace(const Vector3f& lightPoint, int32_t uv[2], float& depth) const;
    bool TestDepth(int32_t face, const int32_t uv[2], float depth) const;
    bool TestSubTileDepth(int32_t subTile, const int32_t uv[2], float depth) const;

    // image: 256 x 256 depths, rows of 256, top row first.
    void BuildFace(int32_t face, const float* image);
    // entry: face count + sub-tile index, as a face's group entry holds it.
    void BuildSubTile(int32_t entry, const float* image);
    void FaceTransform(int32_t face, Transform3d& out) const;
    // Appends one zeroed sub-tile; its index, or -1 without memory.
    int32_t AppendSubTile();
};

// Whether a sub-tile of this index still gets an int16 entry.
constexpr bool LightDepthSubTileFits(int32_t index, int32_t faceCount) {
    return index <= kLightDepthMaxEntry - faceCount;
}

// Fills the blocks from a 256 x 256 image; when groupCounts is given, every
// block whose mask is not full adds 1 to its group's count.
void BuildLightDepthBlocks(LightDepthBlocks& blocks, const float* image, int16_t* groupCounts);

}  // namespace geometry
