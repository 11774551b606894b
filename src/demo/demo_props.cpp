// The props of the scene's look: the translucent glass box and the bright,
// self-lit sign facing the camera's first view, left of the brick wall and
// the column, which would hide it.
#include "demo/demo_look.h"
#include "demo/stand_in_scene.h"

namespace demo {

namespace {

Transform3d At(double x, double y, double z) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation = {x, y, z};
    return t;
}

}  // namespace

void AddProps(StandInScene& scene) {
    scene.AddInstance(kGlassModel, At(2.4, 1.6, 0.0));
    if (DemoInstance* sign = scene.AddInstance(kSignModel, At(-3.8, 3.4, 0.0)))
        sign->SetCasting(false);
}

}  // namespace demo
