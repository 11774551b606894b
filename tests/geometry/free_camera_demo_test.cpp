#include "geometry/free_camera_demo.h"

#include <memory>
#include <string>

#include "shell/input/input_fixture.h"
#include "shell/input/player_mode.h"
#include "support/line_recorder.h"

using namespace geometry;
using namespace test_input;
using namespace test_support;

namespace {

constexpr uint32_t kF2 = uint32_t(kFreeCameraDeviceKey);
constexpr uint32_t kD = 0x20;

// The stand-in session's frames with the free camera installed, driven by
// injected keyboard and mouse input.
class FreeCameraDemoTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        SetGameSessionLink(nullptr);
        // As the game's start leaves it: the menu has the input.
        InputMode::MakeCurrent(&Menu());
        demo = std::make_unique<FreeCameraDemo>();
        SetFreeCameraLink(demo.get());
    }
    void TearDown() override {
        SetFreeCameraLink(nullptr);
        InputTest::TearDown();
    }
    // As the main loop runs them: the device's events, then the frame.
    static void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            g_inputSystem.keyboard.PollEvents();
            GameSession().Frame();
        }
    }
    static void Tap(uint32_t key) {
        platform::InjectKey(key, true);
        platform::InjectKey(key, false);
    }

    std::unique_ptr<FreeCameraDemo> demo;
};

TEST_F(FreeCameraDemoTest, DebugKeyFliesTheCameraWithKeysAndMouse) {
    Frames(2);
    EXPECT_FALSE(FreeCameraActive());
    EXPECT_EQ(demo->frames, 0);

    Tap(kF2);
    Frames(1);
    ASSERT_TRUE(FreeCameraActive());
    EXPECT_TRUE(g_inputSystem.mouse.wanted);
    EXPECT_EQ(demo->frames, 1);
    EXPECT_DOUBLE_EQ(demo->view.translation.z, 6.0);

    // Forward is the camera's -Z.
    platform::InjectKey(platform::kDikW, true);
    Frames(15);
    EXPECT_LT(demo->view.translation.z, 5.9);
    EXPECT_NEAR(demo->view.translation.x, 0.0, 1e-9);
    EXPECT_NEAR(demo->view.translation.y, 1.7, 1e-6);
    platform::InjectKey(platform::kDikW, false);

    // The mouse to the right turns the view to the right.
    platform::InjectMouseMotion(200, 0, 0);
    Frames(10);
    EXPECT_LT(demo->view.axes.axisZ.x, -0.3);
    EXPECT_NEAR(demo->view.axes.axisY.y, 1.0, 1e-9);

    // Strafing follows the turned right-hand axis.
    const Vector3d before = demo->view.translation;
    platform::InjectKey(kD, true);
    Frames(10);
    Vector3d moved;
    demo->view.translation.Subtract(before, moved);
    EXPECT_GT(moved.Dot(demo->view.axes.axisX), 0.05);
    platform::InjectKey(kD, false);

    // The key again: the menu has the input back and the camera logs
    // where it stopped.
    LogRecorder log;
    Tap(kF2);
    const int flown = demo->frames;
    Frames(2);
    EXPECT_FALSE(FreeCameraActive());
    EXPECT_TRUE(InputMode::IsCurrent(&Menu()));
    EXPECT_EQ(demo->frames, flown);
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_EQ(log.Texts()[0].rfind("free camera: stopped at", 0), 0u) << log.Texts()[0];
    EXPECT_NE(log.Texts()[0].find("facing 0."), std::string::npos) << log.Texts()[0];

    // A second flight goes on from there, facing the same way.
    const Transform3d stopped = demo->view;
    Tap(kF2);
    Frames(1);
    ASSERT_TRUE(FreeCameraActive());
    EXPECT_NEAR(demo->view.translation.x, stopped.translation.x, 1e-6);
    EXPECT_NEAR(demo->view.translation.z, stopped.translation.z, 1e-6);
    EXPECT_NEAR(demo->view.axes.axisZ.x, stopped.axes.axisZ.x, 1e-6);
}

TEST_F(FreeCameraDemoTest, KeysOfOneFrameAreTakenInOrder) {
    // On and off within one frame: the flight has no frame.
    Tap(kF2);
    Tap(kF2);
    Frames(1);
    EXPECT_FALSE(FreeCameraActive());
    EXPECT_TRUE(InputMode::IsCurrent(&Menu()));
    EXPECT_EQ(demo->frames, 0);

    // A key let go in the frame of the stop reaches the camera first.
    Tap(kF2);
    Frames(1);
    ASSERT_TRUE(FreeCameraActive());
    platform::InjectKey(platform::kDikW, true);
    Frames(5);
    const uint32_t held = demo->camera.flags;
    platform::InjectKey(platform::kDikW, false);
    Tap(kF2);
    Frames(1);
    EXPECT_FALSE(FreeCameraActive());
    EXPECT_NE(held & FreeCamera::kForwardKey, 0u);
    EXPECT_EQ(demo->camera.flags & FreeCamera::kForwardKey, 0u);
}

TEST_F(FreeCameraDemoTest, WithoutACameraTheKeyDoesNothing) {
    SetFreeCameraLink(nullptr);
    Tap(kF2);
    Frames(1);
    EXPECT_FALSE(FreeCameraActive());
    EXPECT_TRUE(InputMode::IsCurrent(&Menu()));
}

}  // namespace
