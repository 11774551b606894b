// The stand-in scene's water wall on the demo's data: the scene marks the
// panel as water with its own editor, the renderer draws the grid inside
// the panel's outline with the wave normal map the scene made, and the
// water shows the scene mirrored in its plane.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "demo/demo_water.h"
#include "demo/stand_in_fixture.h"
#include "platform/gpu_test_support.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// Points of the wall's face, just in front of it (its panel spans x
// kWaterX +- 0.6 and z 0 .. 3.2 in the plane y = kWaterLevel), over a z
// range.
std::vector<Vector3d> FacePoints(double z0, double z1) {
    std::vector<Vector3d> points;
    for (double x = kWaterX - 0.4; x <= kWaterX + 0.4 + 1e-9; x += 0.2)
        for (double z = z0; z <= z1 + 1e-9; z += 0.25) points.push_back({x, kWaterLevel - 0.05, z});
    return points;
}

class DemoWater : public StandInSceneTest {
protected:
    // The median over the points of the largest channel difference between
    // two frames.
    static int MedianDifference(ImageBuffer& a, ImageBuffer& b, Camera& camera,
                                const std::vector<Vector3d>& points) {
        std::vector<int> differences;
        for (const Vector3d& p : points) {
            int pa[3], pb[3];
            PixelAt(a, camera, p, pa);
            PixelAt(b, camera, p, pb);
            int d = 0;
            for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(pa[k] - pb[k]));
            differences.push_back(d);
        }
        std::sort(differences.begin(), differences.end());
        return differences.empty() ? 0 : differences[differences.size() / 2];
    }

    // The current frame drawn again (the scene not stepped) and read back.
    bool Redraw(ImageBuffer* image) {
        if (!BeginFrame(device)) return false;
        RenderFrameContent(device);
        const bool read = ReadBackBuffer(device, image);
        EndFrame(device);
        return read;
    }
};

// After a second of the orbit, at a fixed exposure: the wall is the scene's
// one water surface,
// visible, with its editor's look and the scene's normal map. Its
// reflection target holds the crate and the column where the mirrored
// camera sees them. On the screen the water covers the wall (the frame
// differs there from one without it), and its lower part, where the floor
// is mirrored, changes when the scene's models are hidden while the sky
// above the wall does not.
TEST_F(DemoWater, WallDrawsTheWaterAndReflectsTheScene) {
    MainViewParams.exposureOverride.Set(0.15f);
    ImageBuffer withWater;
    ASSERT_TRUE(DrawFrames(30, &withWater));
    Camera& camera = *scene.GetCamera();
    ASSERT_EQ(scene.lightState.water.parts.count, 1);
    effects::WaterSurface& surface = *scene.lightState.water.parts[0].surface;
    ASSERT_NE(surface.editor, nullptr);
    EXPECT_FLOAT_EQ(surface.Level(), float(kWaterLevel));
    EXPECT_EQ(surface.stencil, 1);
    const effects::WaterRenderer& renderer = effects::TheEffectPasses().water;
    ASSERT_NE(renderer.normalMap, nullptr);
    ASSERT_NE(renderer.normalMap->handle, nullptr);
    EXPECT_NE(renderer.normalMap->handle->texture, nullptr);
    EXPECT_NE(surface.skyImage, nullptr);
    EXPECT_GT(surface.scroll[0], 0.0f);

    // The reflection target: the mirrored camera's picture, 512 x 512 over
    // the camera's screen rectangle.
    ASSERT_NE(surface.reflection.surface, nullptr);
    const std::vector<uint32_t> mirror =
        gpu_test::ReadTarget(device.GetDevice(), surface.reflection.surface);
    ASSERT_EQ(mirror.size(), size_t(effects::kWaterReflectionSize) * effects::kWaterReflectionSize);
    size_t drawn = 0;
    for (uint32_t texel : mirror) drawn += (texel & 0xFFFFFFu) != 0;
    EXPECT_GT(drawn, mirror.size() / 10);
    for (const Vector3d& p : {Vector3d{0.0, 0.0, 0.5}, Vector3d{-2.2, 1.4, 1.5}}) {
        const FloatPoint s = surface.camera.ProjectToScreen(p);
        const float x = s.x / float(screenSize[0]) * effects::kWaterReflectionSize;
        const float y = s.y / float(screenSize[1]) * effects::kWaterReflectionSize;
        ASSERT_TRUE(x >= 0.0f && y >= 0.0f && x < 512.0f && y < 512.0f) << p.x << " " << p.y;
        const uint32_t texel = mirror[size_t(y) * effects::kWaterReflectionSize + size_t(x)];
        EXPECT_NE(texel & 0xFFFFFFu, 0u) << p.x << " " << p.y;
    }

    // Without the water: the wall's face shows what lies behind it.
    PartRenderData& panel = *scene.lightState.water.parts[0].part;
    const uint32_t mask = panel.mask;
    panel.mask = 0;
    ImageBuffer without;
    ASSERT_TRUE(Redraw(&without));
    panel.mask = mask;
    const std::vector<Vector3d> face = FacePoints(0.3, 2.9);
    EXPECT_GT(MedianDifference(withWater, without, camera, face), 8);

    // The models hidden (the water's own panel draws nothing anyway): the
    // mirrored floor leaves the wall's lower part; the sky just above the
    // wall stays as it was.
    for (int32_t i = 0; i < scene.DemoInstanceCount(); ++i)
        scene.DemoInstanceAt(i)->instance.hidden = 1;
    ImageBuffer hidden;
    ASSERT_TRUE(Redraw(&hidden));
    for (int32_t i = 0; i < scene.DemoInstanceCount(); ++i)
        scene.DemoInstanceAt(i)->instance.hidden = 0;
    // The frames are repeatable: the sky's pixels are equal, and the
    // mirrored floor (a fifth of it and more, through the levels) shows.
    EXPECT_GT(MedianDifference(withWater, hidden, camera, FacePoints(0.3, 1.5)), 2);
    EXPECT_EQ(MedianDifference(withWater, hidden, camera, FacePoints(3.45, 3.45)), 0);
    withWater.Free();
    without.Free();
    hidden.Free();
}

#endif

}  // namespace
