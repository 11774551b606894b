#include "effects/water_surface.h"

#include <cmath>

#include "render/camera.h"

namespace effects {

WaterViewInput ViewInputOf(const render::Camera& camera) {
    WaterViewInput in{};
    // World to camera as a column matrix: p' = axes(inverse) p + T.
    const Transform3d& inverse = camera.pose.inverse;
    const Vector3d* axes[3] = {&inverse.axes.axisX, &inverse.axes.axisY, &inverse.axes.axisZ};
    double view[4][4] = {};
    for (int c = 0; c < 3; ++c) {
        view[0][c] = axes[c]->x;
        view[1][c] = axes[c]->y;
        view[2][c] = axes[c]->z;
    }
    view[0][3] = inverse.translation.x;
    view[1][3] = inverse.translation.y;
    view[2][3] = inverse.translation.z;
    view[3][3] = 1.0;
    // The projection is a row-vector matrix: its transpose acts on columns.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) in.projection[r][c] = camera.projection.m[c][r];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += in.projection[r][k] * view[k][c];
            in.viewProjection[r][c] = sum;
        }
    const Transform3d& pose = camera.pose.current;
    in.eye[0] = pose.translation.x;
    in.eye[1] = pose.translation.y;
    in.eye[2] = pose.translation.z;
    in.axisX[0] = pose.axes.axisX.x;
    in.axisX[1] = pose.axes.axisX.y;
    in.axisX[2] = pose.axes.axisX.z;
    in.forward[0] = -pose.axes.axisZ.x;
    in.forward[1] = -pose.axes.axisZ.y;
    in.forward[2] = -pose.axes.axisZ.z;
    return in;
}

bool WaterSurface::Update(const render::Camera& camera, double sceneTime) {
    if (editor == nullptr) return false;
    const float h = editor->waveHeight.Number();
    BuildWaveFields(h, double(editor->waveSpeed.Number()) * sceneTime, heights.a, heights.b);
    heights.scale = editor->waveScale.Number();
    WaterGridShape shape;
    shape.level = Level();
    shape.slab = editor->flatWave != 0 ? 0.0f : h;
    shape.extraElevation = editor->extraElevation;
    double corners[4][4];
    if (!ProjectWaterGrid(ViewInputOf(camera), shape, corners)) return false;
    BuildWaterVertices(corners, Level(), heights, editor->flatWave != 0, vertices);
    built = true;
    return true;
}

void WaterSurface::Scroll(double dt) {
    if (editor == nullptr) return;
    const double s = double(editor->bumpSpeed.Number()) / 1000.0 * dt;
    double dx = editor->bumpDirX.Number(), dy = editor->bumpDirY.Number();
    const double length = std::sqrt(dx * dx + dy * dy);
    if (!(length > 0.0) || !std::isfinite(length)) return;
    dx /= length;
    dy /= length;
    scroll[0] = float(scroll[0] + dx * s);
    scroll[1] = float(scroll[1] + dy * s);
}

Vector3f SunDirection(const WaterEditor& editor) {
    const double x = editor.sunDirX.Number(), y = editor.sunDirY.Number(),
                 z = editor.sunDirZ.Number();
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0) || !std::isfinite(length)) return {0.0f, 1.0f, 0.0f};
    return {float(x / length), float(y / length), float(z / length)};
}

}  // namespace effects
