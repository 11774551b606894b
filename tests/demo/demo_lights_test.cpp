// The stand-in scene's lights on the demo's data: the lamp's light plays the
// keys of its track at the lamp's placement, and the spot light takes the
// scene's shadow slot from the per-view light update.
#include <cmath>

#include <gtest/gtest.h>

#include "demo/demo_look.h"
#include "demo/stand_in_fixture.h"
#include "effects/lights/scene_lights.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// The bulb's keys in data/models/lamp.model: time, then colour; one run
// lasts 1.2 s and the bulb sits 1.7 up the lamp's post.
constexpr double kRun = 1.2;
constexpr double kKeys[][4] = {{0.0, 1.0, 0.8, 0.5},   {0.15, 0.35, 0.28, 0.18},
                               {0.3, 0.9, 0.72, 0.45}, {0.45, 0.15, 0.12, 0.08},
                               {0.6, 1.0, 0.82, 0.52}, {0.8, 0.6, 0.48, 0.3},
                               {1.0, 1.0, 0.8, 0.5}};

double Interpolated(double t, int channel) {
    for (size_t k = 1; k < std::size(kKeys); ++k) {
        if (t > kKeys[k][0]) continue;
        const double f = (t - kKeys[k - 1][0]) / (kKeys[k][0] - kKeys[k - 1][0]);
        return kKeys[k - 1][channel] + f * (kKeys[k][channel] - kKeys[k - 1][channel]);
    }
    return kKeys[std::size(kKeys) - 1][channel];
}

TEST_F(StandInSceneTest, LampFlickersFromItsLightTrack) {
    ASSERT_TRUE(scene.Load());
    const DemoInstance* lamp = scene.FindInstance(kLampModel);
    ASSERT_NE(lamp, nullptr);
    const SceneLight* bulb = nullptr;
    for (const SceneLight& light : scene.lightState.lights)
        if (effects::TrackOf(light) != nullptr) bulb = &light;
    ASSERT_NE(bulb, nullptr);
    const Transform3d& pose = lamp->Pose();
    double lowest = 1.0, highest = 0.0;
    for (int32_t frame = 1; frame <= 40; ++frame) {
        scene.Step();
        const double t = std::fmod(frame * kFrameTime / kRun, 1.0);
        EXPECT_NEAR(bulb->colour.x, Interpolated(t, 1), 1e-4) << frame;
        EXPECT_NEAR(bulb->colour.y, Interpolated(t, 2), 1e-4) << frame;
        EXPECT_NEAR(bulb->colour.z, Interpolated(t, 3), 1e-4) << frame;
        lowest = std::min(lowest, double(bulb->colour.x));
        highest = std::max(highest, double(bulb->colour.x));
        // 1.7 up the post, which stands along the placement's y axis.
        EXPECT_NEAR(bulb->position.x, pose.translation.x + 1.7 * pose.axes.axisY.x, 1e-4);
        EXPECT_NEAR(bulb->position.y, pose.translation.y + 1.7 * pose.axes.axisY.y, 1e-4);
        EXPECT_NEAR(bulb->position.z, pose.translation.z + 1.7 * pose.axes.axisY.z, 1e-4);
    }
    EXPECT_LT(lowest, 0.3);
    EXPECT_GT(highest, 0.9);
}

// The light update scores the visible lights per view: the spot light, the
// only one that casts, takes slot 0 alone (one cascade) and names its
// record; the lamp's light casts into none.
TEST_F(StandInSceneTest, SpotTakesTheShadowSlotFromTheLightUpdate) {
    ImageBuffer image;
    ASSERT_TRUE(DrawFrames(2, &image));
    image.Free();
    ASSERT_NE(scene.spotLight, nullptr);
    EXPECT_EQ(scene.shadowSlots[0].light, scene.spotLight);
    EXPECT_NE(scene.shadowSlots[0].definition, nullptr);
    EXPECT_EQ(scene.shadowSlots[1].definition, nullptr);
    EXPECT_EQ(scene.spotLight->shadowSlot, &scene.shadowSlots[0]);
    EXPECT_NE(scene.spotLight->visibleMask & effects::kMainViewBit, 0u);
    for (const SceneLight& light : scene.lightState.lights) {
        if (&light != scene.spotLight) {
            EXPECT_EQ(light.shadowSlot, nullptr);
        }
    }
}

#endif

}  // namespace
