// The stand-in scene's free camera: a `FreeCamera` in world mode behind the
// shell's debug key (shell/app/free_camera_mode.h). The game installs it;
// each frame while it flies it steps the camera and keeps the view.
#pragma once

#include <cstdint>

#include "geometry/free_camera.h"
#include "geometry/geometry_namespace.h"
#include "geometry/transform3d.h"
#include "shell/app/free_camera_mode.h"

namespace geometry {

class FreeCameraDemo final : public shell::FreeCameraLink {
public:
    FreeCameraDemo();

    // The first flight starts at the scene's viewpoint, later ones where
    // the last one stopped; logs where that is.
    void Begin() override;
    // Lets go of the keys, holds the camera where it is shown and logs
    // where that is and which way it faces.
    void End() override;
    void Look(float x, float y) override { camera.AddLookInput(x, y); }
    void Move(shell::FreeCameraMove move, bool held) override;
    void Frame() override;

    FreeCamera camera;
    Transform3d start;
    Transform3d view;  // the camera after the last frame
    int32_t frames = 0;
    bool started = false;
};

FreeCameraDemo& TheFreeCameraDemo();

}  // namespace geometry
