// The barrel's smoke: the plume the model writer baked into the barrel's
// render part, drawn by the stand-in scene in its blended stage, covers the
// screen above the barrel and nothing else.
#include <algorithm>
#include <cstdlib>

#include "demo/demo_objects.h"
#include "demo/stand_in_fixture.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// The same frame drawn again, without stepping the scene.
bool RedrawFrame(dx9::Device& device, ImageBuffer* image) {
    if (!BeginFrame(device)) return false;
    RenderFrameContent(device);
    const bool read = ReadBackBuffer(device, image);
    EndFrame(device);
    return read;
}

TEST_F(StandInSceneTest, SmokeRisesOverTheBarrel) {
    ASSERT_TRUE(scene.Load());
    DemoInstance* barrel = scene.FindInstance(kBarrelModel);
    ASSERT_NE(barrel, nullptr);
    ASSERT_EQ(barrel->instance.renderPartCount, 1);
    render::ModelPart* smoke = barrel->instance.renderParts[0];
    ASSERT_NE(smoke, nullptr);
    ASSERT_NE(smoke->definition, nullptr);
    EXPECT_EQ(smoke->kind, 1);

    ImageBuffer with, without;
    ASSERT_TRUE(DrawFrames(8, &with));
    ASSERT_TRUE(RedrawFrame(device, &with));
    smoke->visible = 0;
    ASSERT_TRUE(RedrawFrame(device, &without));
    smoke->visible = 1;
    ASSERT_EQ(with.width, without.width);
    ASSERT_EQ(with.height, without.height);

    // The plume's box on the screen: from the lid up to the top of its
    // rise, as wide as it spreads and leans (the model's [smoke] row), and
    // a margin.
    Camera& camera = *scene.GetCamera();
    const Vector3d lid = {barrel->Pose().translation.x, barrel->Pose().translation.y,
                          barrel->Pose().translation.z + 0.45};
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const double dz : {0.0, 2.4})
        for (const double dx : {-1.2, 2.2})
            for (const double dy : {-1.2, 1.4}) {
                const FloatPoint p = camera.ProjectToScreen({lid.x + dx, lid.y + dy, lid.z + dz});
                x0 = std::min(x0, p.x);
                y0 = std::min(y0, p.y);
                x1 = std::max(x1, p.x);
                y1 = std::max(y1, p.y);
            }
    ASSERT_LT(x0, x1);
    int32_t inside = 0, outside = 0;
    for (int32_t y = 0; y < with.height; ++y)
        for (int32_t x = 0; x < with.width; ++x) {
            const uint8_t* a = with.Pixel(x, y);
            const uint8_t* b = without.Pixel(x, y);
            int most = 0;
            for (int k = 0; k < 3; ++k) most = std::max(most, std::abs(int(a[k]) - int(b[k])));
            if (most <= 6) continue;
            const bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
            ++(in ? inside : outside);
        }
    EXPECT_GT(inside, 300) << "box " << x0 << "," << y0 << " - " << x1 << "," << y1;
    EXPECT_EQ(outside, 0);
}

#endif

}  // namespace
