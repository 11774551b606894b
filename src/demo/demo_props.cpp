// The props of the scene's look: the translucent glass box, the bright,
// self-lit sign facing the camera's first view, left of the brick wall and
// the column, which would hide it, and the slatted fence in front of the
// crate, across the camera's first views, whose gaps show the floor.
#include <cmath>

#include "demo/demo_look.h"
#include "demo/stand_in_scene.h"

namespace demo {

namespace {

// The fence's place and turn about z (radians).
constexpr double kFenceX = -1.2, kFenceY = -2.6, kFenceTurn = -0.6;

Transform3d At(double x, double y, double z, double turn = 0.0) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    const double c = std::cos(turn), s = std::sin(turn);
    t.axes.axisX = {c, s, 0.0};
    t.axes.axisY = {-s, c, 0.0};
    t.translation = {x, y, z};
    return t;
}

}  // namespace

void AddProps(StandInScene& scene) {
    scene.AddInstance(kGlassModel, At(2.4, 1.6, 0.0));
    // The sign's board is self-lit: it shines as brightly in the adapted
    // exposure of a well-lit scene as in the dark.
    if (DemoInstance* sign = scene.AddInstance(kSignModel, At(-3.8, 3.4, 0.0))) {
        sign->SetCasting(false);
        sign->SetGlowUnscaled();
    }
    scene.AddInstance(kFenceModel, At(kFenceX, kFenceY, 0.0, kFenceTurn));
}

}  // namespace demo
