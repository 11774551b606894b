// What the water pixel tests share: the eye on the z axis pitched toward the
// water, the camera as numpy's ray scripts take it (projection, axes, eye as
// JSON arrays); coverage_raster.h unpacks the masks those scripts answer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "geometry/transform3d.h"
#include "render/camera.h"

namespace effects_test {

inline std::string JsonNumbers(const double* v, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        char number[40];
        snprintf(number, sizeof number, "%s%.17g", i ? "," : "", v[i]);
        s += number;
    }
    return s + "]";
}

// The eye at (0, y, 10) looking along -z, pitched down by the angle.
inline void LookAlongZ(render::Camera& camera, double y, double pitchDegrees) {
    const double a = pitchDegrees * 3.14159265358979323846 / 180.0;
    geometry::Transform3d pose;
    pose.axes.axisX = {1.0, 0.0, 0.0};
    pose.axes.axisY = {0.0, std::cos(a), -std::sin(a)};
    pose.axes.axisZ = {0.0, std::sin(a), std::cos(a)};
    pose.translation = {0.0, y, 10.0};
    camera.pose.Set(pose);
    camera.farDistance = 60.0f;
    camera.UpdateProjection();
    camera.UpdateMatrices();
}

// The target's size, then the camera's projection, axes (rows X, Y, Z) and
// eye, as the ray scripts take them.
inline std::vector<std::string> CameraArguments(const render::Camera& camera, uint32_t w,
                                                uint32_t h) {
    double p[16], axes[9], eye[3];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) p[r * 4 + c] = camera.projection.m[r][c];
    const geometry::Transform3d& pose = camera.pose.current;
    const geometry::Vector3d* rows[3] = {&pose.axes.axisX, &pose.axes.axisY, &pose.axes.axisZ};
    for (int r = 0; r < 3; ++r) {
        axes[r * 3] = rows[r]->x;
        axes[r * 3 + 1] = rows[r]->y;
        axes[r * 3 + 2] = rows[r]->z;
    }
    eye[0] = pose.translation.x;
    eye[1] = pose.translation.y;
    eye[2] = pose.translation.z;
    return {std::to_string(w), std::to_string(h), JsonNumbers(p, 16), JsonNumbers(axes, 9),
            JsonNumbers(eye, 3)};
}

}  // namespace effects_test
