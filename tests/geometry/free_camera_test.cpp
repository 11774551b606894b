/*
 * Steps a `FreeCamera` on a game clock that the tests move by hand and compares its poses with
 * values worked out separately. The clock is the global `shell::g_gameTime`, which `Advance` moves
 * before it calls `Update`, and `PlaceAt` sets a known start pose with a step of zero seconds. The
 * tests read `desired`, the pose that input drives directly, where smoothing would blur the
 * numbers, and `output` where the smoothed result is the point. One blend is checked by a Python
 * script, and that test is skipped when Python is not available.
 */
#include "geometry/free_camera.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "geometry/quaterniond.h"
#include "geometry_scene.h"
#include "shell/app/app_clock.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

// Each speed level multiplies the speed by e, so the expected factors are powers of this.
constexpr double kE = 2.718281828459045;

// The clock is global and outlives a test, so it is set to zero on both sides of each one.
class FreeCameraTest : public ::testing::Test {
protected:
    void SetUp() override { shell::g_gameTime = 0.0; }
    void TearDown() override { shell::g_gameTime = 0.0; }

    // A world-mode camera level at p, looking along -z, stepped once.
    void PlaceAt(FreeCamera& camera, const Vector3d& p) {
        Transform3d t;
        // The unit axes make the camera level with its view along -Z, so forward motion shows up
        // in z alone.
        t.SetScaledIdentity(1.0);
        t.translation = p;
        // The third argument selects world mode, and false there makes the camera relative to its
        // anchor. The fourth asks for a held snapshot, which is not wanted here.
        camera.SetTarget(t, {0, 0, 0}, true, false);
        Advance(camera, 0.0);
    }
    void Advance(FreeCamera& camera, double seconds) {
        // `Update` takes no time argument, so the clock has to move first for the step to cover
        // these seconds.
        shell::g_gameTime += seconds;
        camera.Update();
    }
};

TEST_F(FreeCameraTest, HeldForwardGainsOneSpeedLevelEveryFourSeconds) {
    FreeCamera camera;
    camera.collision = 0;
    shell::g_gameTime = 1.0;
    PlaceAt(camera, {0, 0, 0});
    camera.SetMoveKey(FreeCamera::kForwardKey, true);
    // Sampled between the level changes: the ease time follows its target
    // at one unit per second, so a level is reached one second after it is
    // set, and e^3 is the ceiling.
    struct Sample {
        // Levels are set at 4, 8 and 12 seconds and reached at 5, 9 and 13, so 5.5, 9.5 and 13.5
        // fall where the factor is steady. At 20.5 a fourth level would have been reached had
        // there been no ceiling.
        double at, factor;
    } const samples[] = {
        {3.5, 1.0}, {5.5, kE}, {9.5, kE * kE}, {13.5, kE * kE * kE}, {20.5, kE * kE * kE}};
    double t = 0.0;
    for (const Sample& s : samples) {
        // 0.125 is exact in binary and the sample times are multiples of it, so `t` gathers no
        // error: 28 steps give exactly 3.5.
        while (t < s.at - 1e-9) {
            Advance(camera, 0.125);
            t += 0.125;
        }
        EXPECT_NEAR(camera.SpeedFactor(), s.factor, 1e-9 * s.factor) << s.at;
    }
    // Moving along -Z the whole time.
    EXPECT_LT(camera.output.translation.z, -100.0);
    EXPECT_NEAR(camera.output.translation.x, 0.0, 1e-9);
}

TEST_F(FreeCameraTest, BackwardWhileForwardIsHeldGoesForwardSlowly) {
    FreeCamera camera;
    camera.collision = 0;
    camera.baseSpeed = 2.0f;
    shell::g_gameTime = 1.0;
    PlaceAt(camera, {0, 0, 0});
    camera.SetMoveKey(FreeCamera::kForwardKey, true);
    Advance(camera, 0.05);
    // `desired` is read because it has no smoothing in it: 0.05 s at a base speed of 2 is 0.1
    // units along -Z.
    const double fast = camera.desired.translation.z;
    EXPECT_NEAR(fast, -0.05 * 2.0, 1e-12);

    // The second key does not cancel the first. It sets the slow flag and restarts the speed-up,
    // so both the target and the timer go back to zero.
    camera.SetMoveKey(FreeCamera::kBackwardKey, true);
    EXPECT_TRUE(camera.flags & FreeCamera::kSlow);
    EXPECT_EQ(camera.acceleration.target, 0.0);
    EXPECT_EQ(camera.accelerationTimer, 0.0);
    Advance(camera, 0.05);
    // A fifth of the speed still goes forward: 0.2 * 0.05 * 2 = 0.02, which takes z from -0.1 to
    // -0.12.
    EXPECT_NEAR(camera.desired.translation.z - fast, -0.2 * 0.05 * 2.0, 1e-12);
    // Forward released: backward alone drives.
    camera.SetMoveKey(FreeCamera::kForwardKey, false);
    const double slow = camera.desired.translation.z;
    Advance(camera, 0.05);
    EXPECT_GT(camera.desired.translation.z, slow);
}

TEST_F(FreeCameraTest, GroundProbeKeepsOneHeightAboveNearFloors) {
    // With a height of 2 and the camera at y = 10, the first floor is at 7.6 and the camera sinks
    // by 0.4 to 9.6. The second is at 8.4 and lifts it to 10.4. The third, at 6, is beyond the
    // probe's reach and leaves the camera where it was.
    struct Case {
        double floorHeights, expectedMove;  // in heights, the move upwards
    } const cases[] = {{1.2, -0.2}, {0.8, 0.2}, {2.0, 0.0}};
    const float height = 2.0f;
    for (const Case& c : cases) {
        const float floorY = float(10.0 - c.floorHeights * height);
        TriMesh mesh;
        const Vector3f corners[4] = {
            {-50, floorY, -50}, {50, floorY, -50}, {50, floorY, 50}, {-50, floorY, 50}};
        mesh.vertices.AddRange(4, corners);
        // Both triangles are wound so that their right-hand normals point up, towards the camera.
        const uint32_t indices[6] = {0, 2, 1, 0, 3, 2};
        mesh.indices.AddRange(6, indices);
        GeometryTree tree;
        auto floor = MakeTestShape(mesh, nullptr);
        GeometryTree::Insert(tree.groups[0], floor->shape);

        FreeCamera camera;
        camera.groundHeight = height;
        camera.tree = &tree;
        shell::g_gameTime = 1.0;
        PlaceAt(camera, {3, 10, 4});
        // No time has passed since the camera was placed, so the whole correction has to come from
        // that first step.
        const double y = camera.desired.translation.y;
        // The floor height was rounded to float, hence a wider tolerance than in the tests that
        // use doubles throughout.
        EXPECT_NEAR(y - 10.0, c.expectedMove * height, 1e-5) << c.floorHeights;
        // The shape leaves the tree while both still exist, as each is destroyed at the end of
        // this pass.
        floor->shape.Unlink();
    }
}

// The blend of one smoothed step, checked against scipy's rotations; then
// a second without input snaps to the desired pose.
constexpr const char* kBlendScript = R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
v = np.array([float(x) for x in sys.argv[1].split(',')])
cur, des, out = v[0:9].reshape(3, 3).T, v[9:18].reshape(3, 3).T, v[18:27].reshape(3, 3).T
w = v[27]
a = Rotation.from_matrix(cur).as_quat()
b = Rotation.from_matrix(des).as_quat()
if np.dot(a, b) < 0:
    b = -b
q = (1 - w) * a + w * b
q /= np.linalg.norm(q)
print('%.3g' % np.abs(Rotation.from_quat(q).as_matrix() - out).max())
)";

TEST_F(FreeCameraTest, SmoothedOrientationIsANormalisedQuaternionBlend) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    FreeCamera camera;
    camera.collision = 0;
    shell::g_gameTime = 10.0;
    PlaceAt(camera, {1, 2, 3});
    // Copied before the step, because `Update` moves `current` and the script needs the
    // orientation the blend started from.
    const Basis3d before = camera.current.axes;
    camera.AddLookInput(40.0f, -25.0f);
    camera.AddDollyInput(100.0f);
    Advance(camera, 0.02);
    // The weight closes the gap exponentially with a time constant of 0.03 s: a step of 0.02 s
    // gives 1 - exp(-0.667), about 0.487.
    const double w = 1.0 - std::exp(-0.02 / 0.03);

    std::string values;
    char text[64];
    // The script expects this order: nine numbers each for the start, desired and output axes,
    // then the weight. It transposes each group, since the axes are written one after another but
    // are the columns of the matrix.
    for (const Basis3d* b : {&before, static_cast<const Basis3d*>(&camera.desired.axes),
                             static_cast<const Basis3d*>(&camera.output.axes)}) {
        for (const Vector3d* axis : {&b->axisX, &b->axisY, &b->axisZ}) {
            for (double c : {axis->x, axis->y, axis->z}) {
                // Seventeen significant digits carry a double through text without loss.
                std::snprintf(text, sizeof(text), "%.17g,", c);
                values += text;
            }
        }
    }
    std::snprintf(text, sizeof(text), "%.17g", w);
    values += text;
    bool ok = false;
    const std::string output = RunPython(kBlendScript, {values}, &ok);
    ASSERT_TRUE(ok) << output;
    EXPECT_LT(std::stod(output), 1e-6) << output;
    // The dolly moves the desired position back along Z; the output follows
    // from the next step on.
    EXPECT_NEAR(camera.output.translation.z, 3.0, 1e-6);
    EXPECT_GT(camera.desired.translation.z, 3.5);

    // More than a second without input: no smoothing.
    Advance(camera, 1.5);
    EXPECT_EQ(camera.output.translation.x, camera.desired.translation.x);
    EXPECT_EQ(camera.output.translation.y, camera.desired.translation.y);
    EXPECT_EQ(camera.output.translation.z, camera.desired.translation.z);
    const Vector3d* got[3] = {&camera.output.axes.axisX, &camera.output.axes.axisY,
                              &camera.output.axes.axisZ};
    const Vector3d* want[3] = {&camera.desired.axes.axisX, &camera.desired.axes.axisY,
                               &camera.desired.axes.axisZ};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i]->x, want[i]->x, 1e-6);
        EXPECT_NEAR(got[i]->y, want[i]->y, 1e-6);
        EXPECT_NEAR(got[i]->z, want[i]->z, 1e-6);
    }
}

TEST_F(FreeCameraTest, FirstFrameKeepsTheTargetsHeadingAndPitch) {
    struct Case {
        double yaw, pitch;
    } const cases[] = {{0.3, 0.4}, {-2.0, -0.7}, {1.0, 0.0}, {0.0, 1.5707963267948966}};
    for (const Case& c : cases) {
        Transform3d t;
        Basis3d yaw, pitch;
        // Pitch is applied first and yaw about the vertical second. The X axis therefore stays
        // level, and the target has no roll that the camera would have to drop.
        yaw.SetAxisAngle(c.yaw, 0, 1, 0);
        pitch.SetAxisAngle(-c.pitch, 1, 0, 0);
        t.translation = {1, 2, 3};
        yaw.MultiplyVector(pitch.axisX, t.axes.axisX);
        yaw.MultiplyVector(pitch.axisY, t.axes.axisY);
        yaw.MultiplyVector(pitch.axisZ, t.axes.axisZ);
        FreeCamera camera;
        camera.collision = 0;
        shell::g_gameTime = 5.0;
        camera.SetTarget(t, {0, 0, 0}, true, false);
        Transform3d out;
        // `Update` has not been called, so this is the very first pose the camera gives for the
        // target.
        camera.GetTransform(out);
        EXPECT_NEAR(camera.pitch, c.pitch, 1e-9);
        const Vector3d* got[3] = {&out.axes.axisX, &out.axes.axisY, &out.axes.axisZ};
        const Vector3d* want[3] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ};
        for (int i = 0; i < 3; ++i) {
            // Straight up or down the heading comes from the level X axis.
            if (std::fabs(c.pitch) > 1.5 && i != 0) continue;
            EXPECT_NEAR(got[i]->x, want[i]->x, 1e-6) << c.yaw << " " << i;
            EXPECT_NEAR(got[i]->y, want[i]->y, 1e-6) << c.yaw << " " << i;
            EXPECT_NEAR(got[i]->z, want[i]->z, 1e-6) << c.yaw << " " << i;
        }
        // This matters for the last case, where the Z axis is practically vertical and has almost
        // no level part to give a heading.
        EXPECT_TRUE(std::isfinite(out.axes.axisZ.x) && std::isfinite(out.axes.axisZ.z));
        EXPECT_EQ(out.translation.x, 1.0);
        EXPECT_EQ(out.translation.z, 3.0);
    }
}

TEST_F(FreeCameraTest, RelativeModeKeepsTheOffsetFromTheAnchor) {
    FreeCamera camera;
    camera.collision = 0;
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation = {0, 0, 5};
    // The anchor at x = 10 and the target's offset of 5 along Z should add up to (10, 0, 5).
    camera.SetAnchor({10, 0, 0});
    camera.SetTarget(t, {0, 0, 0}, false, false);
    EXPECT_TRUE(camera.IsRelative());
    EXPECT_EQ(camera.relativeStart.z, 5.0);
    shell::g_gameTime = 2.0;
    Transform3d out;
    camera.GetTransform(out);
    EXPECT_NEAR(out.translation.x, 10.0, 1e-12);
    EXPECT_NEAR(out.translation.z, 5.0, 1e-12);

    // A singular target leaves the start alone.
    Transform3d flat;
    // Zero scale leaves a matrix without an inverse. The call must change nothing, so the offset
    // keeps z = 5 and x does not take the 1 passed below.
    flat.SetScaledIdentity(0.0);
    camera.SetTarget(flat, {1, 2, 3}, false, false);
    EXPECT_EQ(camera.relativeStart.z, 5.0);
    EXPECT_EQ(camera.relativeStart.x, 0.0);
}

TEST_F(FreeCameraTest, SnapshotIsHeldForTwoTenthsOfASecond) {
    FreeCamera camera;
    camera.collision = 0;
    shell::g_gameTime = 1.0;
    PlaceAt(camera, {1, 0, 0});
    Transform3d away;
    away.SetScaledIdentity(1.0);
    away.translation = {50, 0, 0};
    // The hold starts at 1.0 s. The step to 1.1 s still shows the target at x = 50, the one to
    // 1.25 s runs past the 0.2 s limit, and by 1.35 s the camera is back at x = 1.
    camera.SetTarget(away, {0, 0, 0}, true, true);
    EXPECT_TRUE(camera.hold);
    Advance(camera, 0.1);
    EXPECT_EQ(camera.output.translation.x, 50.0);
    Advance(camera, 0.15);  // past the hold: back at the snapshot
    Advance(camera, 0.1);
    EXPECT_FALSE(camera.hold);
    EXPECT_EQ(camera.output.translation.x, 1.0);
}

}  // namespace
