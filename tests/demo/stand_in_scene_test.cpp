// The stand-in scene drawn headless through the whole frame on the demo's
// data: what the frame shows where the camera sees the crate, its shadow,
// the lit floor and the empty background.
#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "demo/stand_in_scene.h"
#include "render/device_content.h"
#include "render/frame_flow.h"
#include "render/image_buffer.h"
#include "render/render_device_link.h"
#include "render/render_device_test_support.h"
#include "render/render_targets.h"
#include "render/view.h"
#include "runtime/content/data_context.h"
#include "runtime/files/project_folders.h"

using namespace runtime;
using namespace render;
using namespace demo;

namespace {

#ifdef DEMO_DATA_FOLDER

constexpr double kFrameTime = 1.0 / 30.0;

class StandInSceneTest : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
        device.content = &TheGameContent();
        device.OpenShaderPackage((std::string("C:") + DEMO_DATA_FOLDER + "/shader.x000").c_str());
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        screenSize[0] = float(device.backBuffer.width);
        screenSize[1] = float(device.backBuffer.height);
        MainViewParams.Init();
        const float rect[4] = {0.0f, 0.0f, screenSize[0], screenSize[1]};
        for (int k = 0; k < 4; ++k) MainViewParams.screenRect[k] = rect[k];
        scene.fixedFrameTime = kFrameTime;
        SetFrameScene(&scene);
    }
    void TearDown() override { SetFrameScene(nullptr); }

    // Frames until the given one, the last read back.
    bool DrawFrames(int32_t count, ImageBuffer* image) {
        for (int32_t i = 0; i + 1 < count; ++i) {
            scene.Step();
            if (!RenderFrame(device)) return false;
        }
        // The last one read before it is presented.
        scene.Step();
        if (!BeginFrame(device)) return false;
        RenderFrameContent(device);
        const bool read = ReadBackBuffer(device, image);
        EndFrame(device);
        return read;
    }

    // The frame's pixel where a world point projects (B, G, R).
    static void PixelAt(ImageBuffer& image, Camera& camera, const Vector3d& point, int (&bgr)[3]) {
        const FloatPoint p = camera.ProjectToScreen(point);
        const uint8_t* px = image.Pixel(int32_t(p.x), int32_t(p.y));
        for (int k = 0; k < 3; ++k) bgr[k] = px[k];
    }

    StandInScene scene{device};
};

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
    const uint32_t background = kClearColor;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sky[k], int(background >> (8 * k) & 0xFF)) << k;
        EXPECT_GT(lit[k], shadowed[k] + 40) << k;
    }
    // The wood is redder than it is blue.
    EXPECT_GT(crate[2], crate[0] + 40);
    image.Free();
}

#endif

}  // namespace
