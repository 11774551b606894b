// A scene light state on the light scene fake, with lights added straight
// to its main array, and an eye camera looking along a direction.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "effects/light_scene_fake.h"
#include "effects/lights/scene_light_state.h"
#include "render/camera.h"

// A camera at the point whose -Z axis looks along the direction.
inline render::Camera EyeLooking(const geometry::Vector3d& at, geometry::Vector3d forward,
                                 geometry::Vector3d up) {
    using geometry::Vector3d;
    const auto unit = [](Vector3d v) {
        const double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        return Vector3d{v.x / l, v.y / l, v.z / l};
    };
    const auto cross = [](const Vector3d& a, const Vector3d& b) {
        return Vector3d{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    };
    forward = unit(forward);
    const Vector3d z = {-forward.x, -forward.y, -forward.z};
    const Vector3d x = unit(cross(up, z));
    const Vector3d y = cross(z, x);
    geometry::Transform3d pose;
    pose.axes.axisX = x;
    pose.axes.axisY = y;
    pose.axes.axisZ = z;
    pose.translation = at;
    render::Camera eye;
    eye.pose.Set(pose);
    eye.unitWidth = 1.2f;
    eye.unitHeight = 0.9f;
    return eye;
}

class LightStateFixture : public ::testing::Test {
protected:
    void SetUp() override { state_.scene = &scene_; }
    void TearDown() override { state_.Clear(); }

    // A default light appended to the main array.
    geometry::SceneLight& AddMainLight() {
        const int at = state_.lights.Grow(1);
        EXPECT_GE(at, 0);
        return *new (&state_.lights[at]) geometry::SceneLight();
    }
    void Reset() {
        state_.Clear();
        state_.scene = &scene_;
    }

    test_support::LightSceneFake scene_;
    effects::SceneLightState state_;
};
