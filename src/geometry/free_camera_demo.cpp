#include "geometry/free_camera_demo.h"

#include <cstdio>

#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

constexpr uint32_t kMoveBits[] = {FreeCamera::kForwardKey, FreeCamera::kBackwardKey,
                                  FreeCamera::kLeftKey, FreeCamera::kRightKey};

}  // namespace

FreeCameraDemo::FreeCameraDemo() {
    // Eye height, a few steps back from the scene's middle, looking along -Z.
    start.SetScaledIdentity(1.0);
    start.translation = {0.0, 1.7, 6.0};
    view = start;
    camera.baseSpeed = 2.0f;
}

void FreeCameraDemo::Begin() {
    if (!started) camera.SetView(start, false);
    started = true;
    char line[96];
    std::snprintf(line, sizeof line, "free camera: flying from %.2f %.2f %.2f",
                  camera.target.translation.x, camera.target.translation.y,
                  camera.target.translation.z);
    LogLine(0, line);
}

void FreeCameraDemo::End() {
    for (const uint32_t bit : kMoveBits) camera.SetMoveKey(bit, false);
    // Stops where it is shown, not where the smoothing was heading.
    camera.SetView(view, false);
    // The camera looks along its -Z.
    const Vector3d& z = view.axes.axisZ;
    char line[160];
    std::snprintf(line, sizeof line,
                  "free camera: stopped at %.2f %.2f %.2f facing %.2f %.2f %.2f after %d frames",
                  view.translation.x, view.translation.y, view.translation.z, -z.x, -z.y, -z.z,
                  int(frames));
    LogLine(0, line);
}

void FreeCameraDemo::Move(shell::FreeCameraMove move, bool held) {
    camera.SetMoveKey(kMoveBits[int(move)], held);
}

void FreeCameraDemo::Frame() {
    camera.GetTransform(view);
    ++frames;
}

FreeCameraDemo& TheFreeCameraDemo() {
    static FreeCameraDemo demo;
    return demo;
}

}  // namespace geometry
