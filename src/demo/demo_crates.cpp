#include "demo/demo_crates.h"

#include <cmath>

#include "demo/demo_physics.h"
#include "demo/stand_in_scene.h"
#include "model/instance/model_instance.h"

namespace demo {

namespace {

constexpr const char* kCrateModel = "models\\crate";

// Where each crate starts: position, turn about z and a tilt about x
// (radians); the upper ones land on the lower.
struct CrateStart {
    double x, y, z;
    double turn, tilt;
};
constexpr CrateStart kCrates[] = {
    {2.8, 2.4, 0.8, 0.2, 0.0},
    {3.95, 2.3, 0.9, -0.3, 0.0},
    {2.85, 2.35, 2.2, 0.35, 0.04},
    {3.9, 2.4, 2.3, -0.1, -0.03},
};

Transform3d StartPose(const CrateStart& c) {
    const double ct = std::cos(c.turn), st = std::sin(c.turn);
    const double cx = std::cos(c.tilt), sx = std::sin(c.tilt);
    // Turn about z after the tilt about x.
    Transform3d t;
    t.axes.axisX = {ct, st, 0.0};
    t.axes.axisY = {-st * cx, ct * cx, sx};
    t.axes.axisZ = {st * sx, -ct * sx, cx};
    t.translation = {c.x, c.y, c.z};
    return t;
}

}  // namespace

void AddDemoCrates(StandInScene& scene) {
    DemoPhysics& physics = scene.Physics();
    for (const CrateStart& start : kCrates) {
        const Transform3d pose = StartPose(start);
        ModelInstance* model = physics.AddModel(kCrateModel, pose, true);
        if (model == nullptr) return;
        DemoInstance* drawn = scene.AddInstance(kCrateModel, pose);
        if (drawn == nullptr) return;
        scene.AddUpdate([model, drawn](StandInScene&, double) {
            if (const Transform3d* root = model->RootTransform()) drawn->SetPose(*root);
        });
    }
}

}  // namespace demo
