// The stand-in scene drawn headless through the whole frame on the demo's
// data: what the frame shows where the camera sees the crate, its shadow,
// the lit floor and the sky.
#include "demo/stand_in_fixture.h"

namespace {

#ifdef DEMO_DATA_FOLDER

TEST_F(StandInSceneTest, DrawsTheFloorTheCrateAndItsShadow) {
    ImageBuffer image;
    ASSERT_TRUE(DrawFrames(2, &image));
    ASSERT_TRUE(scene.Loaded());
    ASSERT_EQ(image.width, int32_t(screenSize[0]));
    Camera& camera = *scene.GetCamera();
    int crate[3], lit[3], shadowed[3], sky[3];
    PixelAt(image, camera, {0.0, 0.0, 0.5}, crate);
    // The light shines from (3, -2.5, 7): the crate's shadow falls on the
    // other side, towards (-x, +y). Both floor points lie on dark tiles.
    PixelAt(image, camera, {-0.9, 0.8, 0.0}, shadowed);
    PixelAt(image, camera, {1.5, -2.0, 0.0}, lit);
    PixelAt(image, camera, {40.0, 40.0, 30.0}, sky);
    // The sky dome's vertex colour (0.53, 0.66, 0.8 of its material).
    const int skyColour[3] = {204, 168, 135};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(sky[k], skyColour[k], 2) << k;
        EXPECT_GT(lit[k], shadowed[k] + 40) << k;
    }
    // The wood is redder than it is blue.
    EXPECT_GT(crate[2], crate[0] + 40);
    image.Free();
}

#endif

}  // namespace
