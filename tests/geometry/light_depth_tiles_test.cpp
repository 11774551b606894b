/*
 * Checks how depth images become 64 by 64 blocks with a minimum, a maximum and a 16-bit near mask,
 * and how a point is then judged lit or shadowed. The first test runs random images through Setup,
 * BuildFace and BuildSubTile, in that order, and compares the stored bytes and 4000 lookups with a
 * numpy script. The other tests take hand-made cases: projection onto a face, the near threshold,
 * refinement by light size, the limit on sub-tile entries and a light without faces. Face
 * coordinates are 30-bit integers, u growing to the right and v downwards.
 */
#include "geometry/light_depth_tiles.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_recorder.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

constexpr int kImageSamples = kLightDepthImageSize * kLightDepthImageSize;

Transform3d ScaledLight(double size, const Vector3d& position) {
    Transform3d light;
    light.SetScaledIdentity(size);
    light.translation = position;
    return light;
}

// Blocks of every kind the threshold rule tells apart: all equal, spread
// wide, within 0.2 of each other, and a few near samples over a far floor.
std::vector<float> RandomDepthImage(std::mt19937& rng) {
    std::vector<float> image(kImageSamples);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) {
            // Kind 0 keeps 16 equal samples and so a full mask. Kind 2 spreads over 0.3, past the
            // 0.2 threshold, so some samples usually drop out. Kind 3 puts about 30% at the base
            // and the others 5 to 6 beyond, where the threshold of base + 1 picks out the near
            // group.
            const int kind = int(rng() % 4);
            const float base = 1.0f + 20.0f * unit(rng);
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    float d = base;
                    if (kind == 1) d = base + 10.0f * unit(rng);
                    if (kind == 2) d = base + 0.3f * unit(rng);
                    if (kind == 3) d = unit(rng) < 0.3f ? base : base + 5.0f + unit(rng);
                    // Block (r, c) starts at row 4r, column 4c: r = 1, c = 2, j = 3, i = 1 goes to
                    // 7 * 256 + 9 = 1801.
                    image[(4 * r + j) * kLightDepthImageSize + 4 * c + i] = d;
                }
            }
        }
    }
    return image;
}

// The process id keeps test processes running side by side from overwriting one another's files. A
// failed open records a test failure and still returns the path; removing the file is left to the
// caller.
std::string WriteTemp(const std::string& name, const void* data, size_t size) {
    const std::string path =
        ::testing::TempDir() + "light_depth_" + std::to_string(getpid()) + "_" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    return path;
}

// Block minima, maxima and masks of a face image in float32 throughout, the
// group counts of non-full masks, and the depth test of each point (u, v,
// depth) with the sub-tile image used where a group is refined.
constexpr const char* kBlocksScript = R"(
import sys
import numpy as np

def blocks(path):
    img = np.fromfile(path, dtype='<f4').reshape(64, 4, 64, 4).transpose(0, 2, 1, 3)
    patch = img.reshape(64, 64, 16)
    lo = patch.min(axis=2)
    hi = patch.max(axis=2)
    one = np.float32(1)
    t = np.where((hi + lo) * np.float32(0.5) > lo + one, lo + one, lo + np.float32(0.2))
    near = patch <= t[:, :, None]
    mask = (near * (1 << np.arange(16))).sum(axis=2).astype('<u2')
    return lo.astype('<f4'), hi.astype('<f4'), mask

def test(b, u, v, d):
    lo, hi, mask = b
    r, c = v >> 24, u >> 24
    if d < lo[r, c]:
        return 1
    if d > hi[r, c]:
        return 0
    bit = 4 * ((v >> 22) & 3) + ((u >> 22) & 3)
    return 0 if (int(mask[r, c]) >> bit) & 1 else 1

face = blocks(sys.argv[1])
sub = blocks(sys.argv[2])
refined = (face[2] != 0xFFFF).reshape(32, 2, 32, 2).any(axis=(1, 3))
print(b''.join(a.tobytes() for a in face).hex())
print(' '.join(str(g) for g in np.flatnonzero(refined.reshape(-1))))
pts = np.fromfile(sys.argv[3], dtype='<u4').reshape(-1, 3)
out = []
for u, v, dbits in pts:
    u, v = int(u), int(v)
    d = np.frombuffer(np.uint32(dbits).tobytes(), dtype='<f4')[0]
    g = (u >> 25) + 32 * (v >> 25)
    if refined.reshape(-1)[g]:
        m = (1 << 25) - 1
        out.append(test(sub, (u & m) << 5, (v & m) << 5, d))
    else:
        out.append(test(face, u, v, d))
print(''.join(str(x) for x in out))
)";

TEST(LightDepthTilesTest, BlocksSubTilesAndDepthTestsMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(20261217);
    const std::vector<float> faceImage = RandomDepthImage(rng);
    const std::vector<float> subImage = RandomDepthImage(rng);

    LightDepthTiles tiles;
    ASSERT_TRUE(tiles.Setup(6, ScaledLight(40.0, {1, 2, 3})));
    tiles.BuildFace(4, faceImage.data());
    // A group is two by two blocks. BuildFace has to come first because it fills in these entries;
    // 0 marks a group that is not refined, which cannot clash with a sub-tile because their
    // entries start at the face count, here 6.
    for (int group = 0; group < 1024; ++group) {
        const int entry = tiles.faces[4].subTiles[group];
        if (entry != 0) tiles.BuildSubTile(entry, subImage.data());
    }

    struct Point {
        uint32_t u, v, depthBits;
    };
    std::vector<Point> points(4000);
    // Bits 24 to 29 pick the block, bits 22 and 23 the sample in it, and bits 25 to 29 the group.
    // The low 25 bits shifted left by 5 are the coordinate inside a sub-tile.
    std::uniform_int_distribution<uint32_t> coordinate(0, (1u << 30) - 1);
    // Block depths lie between 1 and 31, so this range also gives points nearer than a block's
    // minimum and farther than its maximum.
    std::uniform_real_distribution<float> depth(0.5f, 40.0f);
    for (Point& p : points) {
        p.u = coordinate(rng);
        p.v = coordinate(rng);
        const float d = depth(rng);
        std::memcpy(&p.depthBits, &d, 4);
    }
    const std::string facePath = WriteTemp("face", faceImage.data(), faceImage.size() * 4);
    const std::string subPath = WriteTemp("sub", subImage.data(), subImage.size() * 4);
    const std::string pointPath = WriteTemp("points", points.data(), points.size() * 12);
    bool ok = false;
    const std::string output = RunPython(kBlocksScript, {facePath, subPath, pointPath}, &ok);
    // Removal comes before the assertion, which leaves the test on failure and would otherwise
    // leave the files behind.
    std::remove(facePath.c_str());
    std::remove(subPath.c_str());
    std::remove(pointPath.c_str());
    ASSERT_TRUE(ok) << output;

    std::istringstream lines(output);
    std::string blocksHex, groupsLine, results;
    ASSERT_TRUE(std::getline(lines, blocksHex));
    ASSERT_TRUE(std::getline(lines, groupsLine));
    ASSERT_TRUE(std::getline(lines, results));
    const LightDepthBlocks& face = tiles.faces[4];
    // Comparing raw memory also pins the layout: 4096 float minima, 4096 float maxima, then 4096
    // 16-bit masks, 40960 bytes with nothing between or after them.
    EXPECT_EQ(HexBytes(reinterpret_cast<const char*>(&face), sizeof(LightDepthBlocks)), blocksHex);

    // Sub-tiles in group order, each recording its face and group.
    std::istringstream groups(groupsLine);
    int group = 0, index = 0;
    while (groups >> group) {
        ASSERT_LT(index, tiles.subTiles.count);
        EXPECT_EQ(tiles.faces[4].subTiles[group], 6 + index);
        EXPECT_EQ(tiles.subTiles[index].face, 4);
        EXPECT_EQ(tiles.subTiles[index].x, group % 32);
        EXPECT_EQ(tiles.subTiles[index].y, group / 32);
        ++index;
    }
    EXPECT_EQ(index, tiles.subTiles.count);
    // With no refined group, or with nothing but refined ones, one branch of the lookup would go
    // untested. A group stays unrefined when its four blocks have full masks, roughly 1 in 4^4 =
    // 256, so about four of the 1024 do.
    EXPECT_GT(index, 0);
    EXPECT_LT(index, 1024);

    ASSERT_EQ(results.size(), points.size());
    int mismatches = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const int32_t uv[2] = {int32_t(points[i].u), int32_t(points[i].v)};
        float d;
        std::memcpy(&d, &points[i].depthBits, 4);
        mismatches += tiles.TestDepth(4, uv, d) != (results[i] == '1');
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(LightDepthTilesTest, AxisPointsMapToTheFaceCentre) {
    // Half of the 2^30 range. 2^29 >> 24 = 32 is the first block past the middle of 64, and its
    // sample bits are 0.
    constexpr int32_t kCentre = 1 << 29;
    struct Case {
        // With six faces, 0 to 2 look along +x, +y, +z and 3 to 5 along the negative axes; a
        // single face looks along -z.
        int faces;
        Vector3f point;
        int32_t face;
        float depth;
    } const cases[] = {
        {6, {5, 0, 0}, 0, 5},  {6, {0, 2, 0}, 1, 2},  {6, {0, 0, 7}, 2, 7},  {6, {-5, 0, 0}, 3, 5},
        {6, {0, -2, 0}, 4, 2}, {6, {0, 0, -7}, 5, 7}, {1, {0, 0, -3}, 0, 3},
    };
    for (const Case& c : cases) {
        LightDepthTiles tiles;
        ASSERT_TRUE(tiles.Setup(c.faces, ScaledLight(1.0, {0, 0, 0})));
        int32_t uv[2];
        float depth;
        EXPECT_EQ(tiles.ProjectToFace(c.point, uv, depth), c.face);
        EXPECT_EQ(uv[0], kCentre);
        EXPECT_EQ(uv[1], kCentre);
        EXPECT_EQ(uv[0] >> 24, 32);
        EXPECT_EQ((uv[0] >> 22) & 3, 0);
        EXPECT_EQ(depth, c.depth);
    }
    // Outside the face: clamped to the border.
    LightDepthTiles ortho;
    ASSERT_TRUE(ortho.Setup(1, ScaledLight(1.0, {0, 0, 0})));
    int32_t uv[2];
    float depth;
    // x = -3 falls off the left edge and gives 0; y = -3 falls off the bottom and gives the
    // highest v. The cap of 2^30 - 1 keeps v >> 24 at 63, the last block.
    ortho.ProjectToFace({-3, -3, -1}, uv, depth);
    EXPECT_EQ(uv[0], 0);
    EXPECT_EQ(uv[1], (1 << 30) - 1);
}

// Block (0, 0) of face 0 from the rows given, other blocks at depth 50.
void BuildOneBlock(LightDepthTiles& tiles, const float rows[4][4]) {
    std::vector<float> image(kImageSamples, 50.0f);
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) image[j * kLightDepthImageSize + i] = rows[j][i];
    }
    tiles.BuildFace(0, image.data());
}

TEST(LightDepthTilesTest, ThresholdRules) {
    LightDepthTiles tiles;
    ASSERT_TRUE(tiles.Setup(1, ScaledLight(1.0, {0, 0, 0})));
    // Sample (column i, row j) of block (0, 0).
    auto at = [](int i, int j) {
        // The array is static, so a new call overwrites the last result; use the pointer before
        // calling again.
        static int32_t uv[2];
        uv[0] = i << 22;
        uv[1] = j << 22;
        return uv;
    };

    const float equal[4][4] = {{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}};
    BuildOneBlock(tiles, equal);
    // Minimum and maximum are both 3, so the threshold is 3.2 and the 16 bits are set. Depth 3.0
    // lies within the block's range and its set bit makes it shadowed; 2.9 is below the minimum
    // and lit.
    EXPECT_EQ(tiles.faces[0].nearMask[0], 0xFFFF);
    EXPECT_FALSE(tiles.TestDepth(0, at(2, 2), 3.0f));
    EXPECT_TRUE(tiles.TestDepth(0, at(2, 2), 2.9f));

    // 0 to 10: threshold min + 1, so only the 0 and 0.5 samples are near.
    const float spread[4][4] = {
        {0, 10, 10, 10}, {10, 0.5f, 10, 10}, {10, 10, 1.5f, 10}, {10, 10, 10, 10}};
    BuildOneBlock(tiles, spread);
    EXPECT_EQ(tiles.faces[0].minimum[0], 0.0f);
    EXPECT_EQ(tiles.faces[0].maximum[0], 10.0f);
    EXPECT_EQ(tiles.faces[0].nearMask[0], (1 << 0) | (1 << 5));
    // Between minimum and maximum the mask bit decides, not the sample's own depth: sample (2, 2)
    // holds 1.5, above the threshold of 1, so its bit is clear and depth 5 is lit.
    EXPECT_TRUE(tiles.TestDepth(0, at(2, 2), 5.0f));
    EXPECT_TRUE(tiles.TestDepth(0, at(3, 0), 5.0f));
    EXPECT_FALSE(tiles.TestDepth(0, at(1, 1), 5.0f));
    EXPECT_FALSE(tiles.TestDepth(0, at(0, 0), 10.5f));

    // Within 0.2 of each other: threshold min + 0.2.
    const float close[4][4] = {{2, 2.1f, 2.3f, 2}, {2, 2, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 2}};
    BuildOneBlock(tiles, close);
    // The middle of 2 and 2.3 is below 2 + 1, so the threshold is 2.2; 2.1 stays near, while 2.3
    // in column 2 of row 0 clears bit 2.
    EXPECT_EQ(tiles.faces[0].nearMask[0], 0xFFFF & ~(1 << 2));
}

TEST(LightDepthTilesTest, OnlyLightsLargerThan32GetSubTiles) {
    std::mt19937 rng(7);
    const std::vector<float> image = RandomDepthImage(rng);
    for (const double size : {1.0, 32.0, 32.001}) {
        LightDepthTiles tiles;
        ASSERT_TRUE(tiles.Setup(6, ScaledLight(size, {0, 0, 0})));
        tiles.BuildFace(0, image.data());
        EXPECT_EQ(tiles.subTiles.count > 0, size > 32.0) << size;
        // Rebuilding the same face refines it again from scratch.
        const int first = tiles.subTiles.count;
        tiles.BuildFace(0, image.data());
        // BuildFace appends its sub-tiles and does not take back those of the earlier build, so
        // the count doubles; for the two smaller sizes both sides are 0.
        EXPECT_EQ(tiles.subTiles.count, 2 * first);
    }
}

TEST(LightDepthTilesTest, SubTileEntriesStayWithinInt16) {
    struct Case {
        int32_t index, faceCount;
        bool fits;
    } const cases[] = {
        {0, 6, true}, {32761, 6, true}, {32762, 6, false}, {32766, 1, true}, {32767, 1, false},
    };
    for (const Case& c : cases) {
        // An entry is the face count plus the index and must not pass 32767: 32761 + 6 = 32767
        // fits, 32762 + 6 = 32768 does not.
        EXPECT_EQ(LightDepthSubTileFits(c.index, c.faceCount), c.fits) << c.index;
    }
}

TEST(LightDepthTilesTest, FacesLookAlongTheirAxesAndMatchTheProjection) {
    // A turned, scaled and moved light.
    Transform3d light;
    light.axes.SetAxisAngle(0.7, 1.0, 2.0, 3.0);
    light.axes.axisX.Scale(2.0);
    light.axes.axisY.Scale(2.0);
    light.axes.axisZ.Scale(2.0);
    light.translation = {4, -5, 6};
    LightDepthTiles tiles;
    ASSERT_TRUE(tiles.Setup(6, light));
    for (int face = 0; face < 6; ++face) {
        Transform3d t;
        tiles.FaceTransform(face, t);
        // Faces 3..5 mirror the light frame, as their order strings say.
        EXPECT_EQ(t.IsRightHanded(), face < 3) << face;
        // A point in front of the face, right of and below its centre.
        Vector3d p = {0.3, -0.2, -1.0};
        t.TransformPointDouble(p);
        Vector3f world;
        p.ToFloat(world);
        Vector3f local = world;
        tiles.worldToLight.TransformPoint(local);
        int32_t uv[2];
        float depth;
        EXPECT_EQ(tiles.ProjectToFace(local, uv, depth), face);
        // Depth is in the light's own units, so a point one unit ahead gives 1 although the light
        // is scaled by 2. Dividing by 2^29 and subtracting 1 maps the face to -1..1; y = -0.2
        // comes back as +0.2 because v grows downwards.
        EXPECT_NEAR(depth, 1.0f, 1e-5);
        EXPECT_NEAR(double(uv[0]) / (1 << 29) - 1.0, 0.3, 1e-5) << face;
        EXPECT_NEAR(double(uv[1]) / (1 << 29) - 1.0, 0.2, 1e-5) << face;
    }
}

TEST(LightDepthTilesTest, NoFacesLightsEverything) {
    LightDepthTiles tiles;
    EXPECT_TRUE(tiles.IsPointLit({1, 2, 3}));
    // Two is refused as a face count, and the light must then still behave as one without faces.
    EXPECT_FALSE(tiles.Setup(2, ScaledLight(1.0, {0, 0, 0})));
    EXPECT_TRUE(tiles.IsPointLit({1, 2, 3}));
}

}  // namespace
