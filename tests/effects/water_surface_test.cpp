/*
 * Checks the water surface's grid, normal map scroll and sun direction against cameras and editor
 * settings built by hand. Two helpers turn an eye and a target into an updated camera, which is
 * handed to the view input or to the surface's update. The surface keeps its state between calls,
 * so later steps in a test compare against what earlier ones left behind, such as the last built
 * grid or the accumulated scroll.
 */
#include "effects/water_surface.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "render/camera.h"

using namespace effects;

namespace {

// Camera to world for an eye looking at a target: X right, Y up, Z back.
Transform3d LookAtPose(const Vector3d& eye, const Vector3d& target) {
    // The view direction must not be vertical: the cross product with the up axis would then be
    // zero and its normalisation would divide by zero. The last cross product needs no scaling, as
    // its two inputs are perpendicular unit vectors.
    Vector3d back;
    eye.Subtract(target, back);
    back.Scale(1.0 / std::sqrt(back.LengthSquared()));
    Vector3d right;
    right.SetCross({0.0, 1.0, 0.0}, back);
    right.Scale(1.0 / std::sqrt(right.LengthSquared()));
    Vector3d y;
    y.SetCross(back, right);
    Transform3d t;
    t.axes.axisX = right;
    t.axes.axisY = y;
    t.axes.axisZ = back;
    t.translation = eye;
    return t;
}

render::Camera MakeCamera(const Vector3d& eye, const Vector3d& target) {
    render::Camera camera;
    camera.pose.Set(LookAtPose(eye, target));
    camera.unitWidth = 1.6f;
    camera.unitHeight = 1.2f;
    camera.nearDistance = 0.5f;
    camera.farDistance = 300.0f;
    camera.UpdateProjection();
    camera.UpdateMatrices();
    return camera;
}

TEST(WaterSurface, ViewInputIsTheCamerasViewProjection) {
    // The eye at height 7 looks at a target at height 0, hence the negative forward y below.
    const render::Camera camera = MakeCamera({1, 7, -3}, {6, 0, 20});
    const WaterViewInput in = ViewInputOf(camera);
    // The camera's own view-projection is kept in shader layout: the
    // column form.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(in.viewProjection[r][c], camera.viewProjection.m[r][c],
                        1e-5 * (1.0 + std::fabs(in.viewProjection[r][c])))
                << r << c;
    EXPECT_DOUBLE_EQ(in.eye[1], 7.0);
    EXPECT_LT(in.forward[1], 0.0);
}

TEST(WaterSurface, UpdateBuildsFromAboveAtAndBelowTheLevelAndKeepsTheOldGridOutOfView) {
    WaterEditor editor;
    editor.waveHeight = EffectParam::MakeNumber(0.3f);
    editor.waveScale = EffectParam::MakeNumber(0.2f);
    editor.waveSpeed = EffectParam::MakeNumber(1.5f);
    auto surface = std::make_unique<WaterSurface>(&editor);
    surface->reference = {0.0, 1.0, 0.0};
    struct Case {
        const char* what;
        Vector3d eye, target;
        bool flat;
    };
    const Case cases[] = {
        {"above", {0, 9, 0}, {3, 0, 25}, false},
        {"at the level, flat", {0, 1, 0}, {0, 0.5, 20}, true},
        {"below, looking up", {2, -4, 0}, {5, 3, 30}, false},
    };
    for (const Case& c : cases) {
        // All cases share one editor and one surface, so the flag is set anew each time.
        editor.flatWave = c.flat ? 1 : 0;
        ASSERT_TRUE(surface->Update(MakeCamera(c.eye, c.target), 2.0)) << c.what;
        for (const WaterVertex& v : surface->vertices) {
            ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << c.what;
            ASSERT_TRUE(std::isfinite(v.nx) && std::isfinite(v.ny) && std::isfinite(v.nz));
            if (c.flat) {
                EXPECT_EQ(v.y, 1.0f) << c.what;
            } else {
                // Waves may move a vertex by 0.3 * 1.4 = 0.42 around level 1, so y stays between
                // 0.58 and 1.42.
                EXPECT_NEAR(v.y, 1.0f, 0.3f * 1.4f + 1e-4f) << c.what;
            }
            EXPECT_FLOAT_EQ(v.u, float(v.x / 1024.0));
        }
    }
    // Far above, looking at the sky: the grid of the last view stays.
    const WaterVertex before = surface->vertices[100];
    EXPECT_FALSE(surface->Update(MakeCamera({0, 500, 0}, {0, 520, 10}), 3.0));
    EXPECT_EQ(surface->vertices[100].x, before.x);
    EXPECT_EQ(surface->vertices[100].y, before.y);
    EXPECT_TRUE(surface->built);
}

TEST(WaterSurface, ScrollAndSunDirection) {
    WaterEditor editor;
    editor.bumpSpeed = EffectParam::MakeNumber(500.0f);
    editor.bumpDirX = EffectParam::MakeNumber(3.0f);
    editor.bumpDirY = EffectParam::MakeNumber(4.0f);
    auto surface = std::make_unique<WaterSurface>(&editor);
    // The direction (3, 4) normalises to (0.6, 0.8); speed 500 over time 2 gives 1000, and the
    // expected offsets are that distance over 1000 along each axis.
    surface->Scroll(2.0);
    EXPECT_FLOAT_EQ(surface->scroll[0], 0.6f);
    EXPECT_FLOAT_EQ(surface->scroll[1], 0.8f);
    // No direction: the offset never changes.
    editor.bumpDirX = EffectParam();
    editor.bumpDirY = EffectParam();
    // The speed is still 500, so only the missing direction holds the offset.
    surface->Scroll(5.0);
    EXPECT_FLOAT_EQ(surface->scroll[0], 0.6f);
    EXPECT_FLOAT_EQ(surface->scroll[1], 0.8f);

    // With no sun direction set, the result falls back to straight up.
    const Vector3f up = SunDirection(editor);
    EXPECT_EQ(up.x, 0.0f);
    EXPECT_EQ(up.y, 1.0f);
    EXPECT_EQ(up.z, 0.0f);
    // (0, 3, -4) has length 5, with the unset x counting as zero.
    editor.sunDirY = EffectParam::MakeNumber(3.0f);
    editor.sunDirZ = EffectParam::MakeNumber(-4.0f);
    const Vector3f sun = SunDirection(editor);
    EXPECT_FLOAT_EQ(sun.y, 0.6f);
    EXPECT_FLOAT_EQ(sun.z, -0.8f);
}

}  // namespace
