/*
 * Condenses depth images seen from a light into per-block summaries and answers from them whether
 * a world point is lit. Setup comes first, since it sizes the faces and stores the inverse
 * transform that queries use. BuildFace then summarises a face image and, for a large light,
 * appends sub-tiles that BuildSubTile must fill from zoomed images. A query runs from IsPointLit
 * through ProjectToFace to TestDepth, which moves on to a sub-tile when the point's group has one.
 * Until they are built, the zeroed blocks report positive depths as unlit.
 */
#include "geometry/light_depth_tiles.h"

#include <cmath>
#include <cstring>

#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

constexpr int32_t kCoordinateMax = (1 << 30) - 1;
constexpr uint16_t kAllNear = 0xFFFF;
// One letter per face axis X, Y, Z: lower case the light's axis, upper case
// its negation. Faces 0..2 look along +x, +y, +z, faces 3..5 along -x, -y, -z.
constexpr const char* kFaceAxes[6] = {"yZX", "zXY", "xYZ", "Yzx", "Zxy", "Xyz"};

// Maps -1 .. 1 to fixed point: -1 gives 0, 0 gives 2^29, and 1 would give 2^30, so it is clamped
// to keep u >> 24 at 63 or less.
int32_t ToFaceCoordinate(double a) {
    const double u = std::trunc((a + 1.0) * double(1 << 29));
    if (!(u >= 0.0)) return 0;  // also NaN
    if (u > kCoordinateMax) return kCoordinateMax;
    return int32_t(u);
}

// Nearer than the block's minimum is lit and deeper than its maximum is unlit. In between, the
// mask bit of the point's sample decides: a set bit means a near surface covers it, a clear bit
// counts as lit.
bool TestBlocks(const LightDepthBlocks& blocks, const int32_t uv[2], float depth) {
    const int32_t u = uv[0], v = uv[1];
    const int32_t block = (u >> 24) + kLightDepthBlocks * (v >> 24);
    if (depth < blocks.minimum[block]) return true;
    if (depth > blocks.maximum[block]) return false;
    const int bit = 4 * ((v >> 22) & 3) + ((u >> 22) & 3);
    return (blocks.nearMask[block] & (1u << bit)) == 0;
}

}  // namespace

void BuildLightDepthBlocks(LightDepthBlocks& blocks, const float* image, int16_t* groupCounts) {
    for (int r = 0; r < kLightDepthBlocks; ++r) {
        for (int c = 0; c < kLightDepthBlocks; ++c) {
            // Block (c, r) = (2, 1) starts at sample 4 * 256 + 8 = 1032.
            const float* patch = image + 4 * r * kLightDepthImageSize + 4 * c;
            float lo = 2e20f, hi = 0.0f;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const float d = patch[j * kLightDepthImageSize + i];
                    if (d < lo) lo = d;
                    if (d > hi) hi = d;
                }
            }
            // The near band is 1 deep when the midpoint lies beyond it, otherwise 0.2. Depths 10
            // to 14 have midpoint 12, so the threshold is 11; depths 10 to 11 have midpoint 10.5,
            // so it is 10.2. A flat block gets a full mask and needs no refinement.
            const float threshold = (hi + lo) * 0.5f > lo + 1.0f ? lo + 1.0f : lo + 0.2f;
            uint16_t mask = 0;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    if (patch[j * kLightDepthImageSize + i] <= threshold) mask |= 1u << (4 * j + i);
                }
            }
            const int block = c + kLightDepthBlocks * r;
            blocks.minimum[block] = lo;
            blocks.maximum[block] = hi;
            blocks.nearMask[block] = mask;
            if (groupCounts != nullptr && mask != kAllNear) {
                ++groupCounts[c / 2 + kLightDepthGroups * (r / 2)];
            }
        }
    }
}

bool LightDepthTiles::Setup(int32_t count, const Transform3d& lightTransform) {
    // Emptied before the checks, so a failed call leaves no faces and IsPointLit answers true.
    faces.clear();
    subTiles.clear();
    faceCount = 0;
    light = lightTransform;
    worldToLight.SetInverse(lightTransform);
    if (count != 1 && count != 6) return false;
    if (faces.Grow(count) < 0) return false;
    std::memset(static_cast<void*>(faces.data), 0, sizeof(LightDepthFace) * size_t(count));
    faceCount = count;
    return true;
}

bool LightDepthTiles::IsPointLit(const Vector3f& worldPoint) const {
    if (faceCount == 0) return true;
    Vector3f p = worldPoint;
    worldToLight.TransformPoint(p);
    int32_t uv[2];
    float depth;
    const int32_t face = ProjectToFace(p, uv, depth);
    // The depth is in light space, along the face's view axis rather than straight to the point,
    // so the images must hold depths of the same measure.
    return TestDepth(face, uv, depth);
}

int32_t LightDepthTiles::ProjectToFace(const Vector3f& p, int32_t uv[2], float& depth) const {
    double a, b;
    int32_t face;
    if (faceCount == 1) {
        a = p.x;
        // Image rows run from the top down, so v grows as y falls. The view looks along -z, hence
        // the negated depth.
        b = -double(p.y);
        depth = -p.z;
        face = 0;
    } else {
        const float v[3] = {p.x, p.y, p.z};
        // The axis of largest magnitude picks the cube face, with ties going to the earlier axis.
        // This keeps both quotients within -1 .. 1.
        int k = std::fabs(v[0]) < std::fabs(v[1]) ? 1 : 0;
        if (std::fabs(v[2]) > std::fabs(v[k])) k = 2;
        const float c = v[k];
        // Dividing by the signed c mirrors the coordinates on the negative faces, matching their
        // axes in kFaceAxes. For (-4, 2, 1), c is -4, giving a = -0.5, b = -0.25, face 3 and depth
        // 4; the block is then column 16, row 24.
        a = RoundToFloat(double(v[(k + 1) % 3]) / c);
        b = RoundToFloat(double(v[(k + 2) % 3]) / c);
        if (c > 0.0f) {
            face = k;
            depth = c;
        } else {
            face = k + 3;
            depth = -c;
        }
    }
    uv[0] = ToFaceCoordinate(a);
    uv[1] = ToFaceCoordinate(b);
    return face;
}

bool LightDepthTiles::TestDepth(int32_t face, const int32_t uv[2], float depth) const {
    // A face out of range counts as lit, as does a sub-tile index out of range in
    // TestSubTileDepth.
    if (face < 0 || face >= faceCount) return true;
    const LightDepthFace& f = faces[face];
    const int32_t entry = f.subTiles[(uv[0] >> 25) + kLightDepthGroups * (uv[1] >> 25)];
    if (entry != 0) {
        // The low 25 bits are the position inside the group, scaled back up to 30 bits. For u = 3
        // << 24 the group is 1 and the inner value 2^29, the middle of the sub-tile. Depth is not
        // rescaled.
        const int32_t inner[2] = {(uv[0] & ((1 << 25) - 1)) << 5, (uv[1] & ((1 << 25) - 1)) << 5};
        return TestSubTileDepth(entry - faceCount, inner, depth);
    }
    return TestBlocks(f, uv, depth);
}

bool LightDepthTiles::TestSubTileDepth(int32_t subTile, const int32_t uv[2], float depth) const {
    if (subTile < 0 || subTile >= subTiles.count) return true;
    return TestBlocks(subTiles[subTile], uv, depth);
}

void LightDepthTiles::BuildFace(int32_t face, const float* image) {
    if (face < 0 || face >= faceCount) return;
    LightDepthFace& f = faces[face];
    const bool large = light.axes.axisX.Length() > kLightDepthLargeSize;
    std::memset(f.subTiles, 0, sizeof(f.subTiles));
    // For a large light, subTiles first serves as scratch space for counts of 0 to 4 mixed blocks
    // per group; the loop below turns these into entries.
    BuildLightDepthBlocks(f, image, large ? f.subTiles : nullptr);
    if (!large) return;
    bool full = false;
    for (int group = 0; group < kLightDepthGroups * kLightDepthGroups; ++group) {
        if (faces[face].subTiles[group] == 0) continue;
        // Cleared before either early continue, because a leftover count would later be read as an
        // entry. The loop also runs on after full is set so that the remaining counts are cleared.
        faces[face].subTiles[group] = 0;
        // Entries are int16: past the last one that fits, groups stay coarse.
        if (full || !LightDepthSubTileFits(subTiles.count, faceCount)) {
            if (!full) LogLine(kLogError, "LightDepthTiles::BuildFace: sub-tile limit reached");
            full = true;
            continue;
        }
        const int32_t index = AppendSubTile();
        if (index < 0) {
            LogLine(kLogError, "LightDepthTiles::BuildFace: no memory for a sub-tile");
            full = true;
            continue;
        }
        LightDepthSubTile& tile = subTiles[index];
        tile.face = face;
        tile.x = group % kLightDepthGroups;
        tile.y = group / kLightDepthGroups;
        // Adding faceCount keeps entries apart from 0, which means no sub-tile: with six faces,
        // sub-tile 0 is stored as 6.
        faces[face].subTiles[group] = int16_t(faceCount + index);
    }
}

void LightDepthTiles::BuildSubTile(int32_t entry, const float* image) {
    const int32_t index = entry - faceCount;
    if (index < 0 || index >= subTiles.count) return;
    BuildLightDepthBlocks(subTiles[index], image, nullptr);
}

// Gives the view whose image BuildFace expects for this face, looking along its own -Z. A single
// face uses the light's transform unchanged; with six, an index out of range falls back to face 0.
void LightDepthTiles::FaceTransform(int32_t face, Transform3d& out) const {
    if (faceCount != 6) {
        out = light;
        return;
    }
    const char* letters = kFaceAxes[face < 0 || face > 5 ? 0 : face];
    Vector3d* axes[3] = {&out.axes.axisX, &out.axes.axisY, &out.axes.axisZ};
    const Vector3d* lightAxes[3] = {&light.axes.axisX, &light.axes.axisY, &light.axes.axisZ};
    for (int i = 0; i < 3; ++i) {
        const char letter = letters[i];
        // Upper case marks a negated axis: "Yzx" for face 3 yields X = -y, Y = z, Z = x, so the
        // view looks along -x.
        const bool negative = letter >= 'X' && letter <= 'Z';
        const Vector3d& axis = *lightAxes[negative ? letter - 'X' : letter - 'x'];
        *axes[i] = axis;
        if (negative) axes[i]->Negate();
    }
    out.translation = light.translation;
}

int32_t LightDepthTiles::AppendSubTile() {
    const int32_t index = subTiles.Grow(1);
    if (index < 0) return -1;
    std::memset(static_cast<void*>(&subTiles[index]), 0, sizeof(LightDepthSubTile));
    return index;
}

}  // namespace geometry
