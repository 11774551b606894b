// The pile of crates in the stand-in scene's physics: dropped from above,
// they come to rest on the floor or on each other, never sunk into it, and
// their drawn instances follow them.
#include <algorithm>
#include <string>
#include <vector>

#include "demo/demo_physics.h"
#include "demo/stand_in_fixture.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_catalog.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// The crates' models in the scene's physics.
std::vector<model::ModelInstance*> Crates(DemoPhysics& physics) {
    std::vector<model::ModelInstance*> out;
    for (int32_t i = 0; i < physics.models.count; ++i) {
        model::ModelInstance* m = physics.models.items[i];
        if (m == nullptr || m->element == nullptr) continue;
        const TextRef name = g_dataContext.models->ElementName(m->element->index);
        if (std::string(name.data, size_t(name.length)) == "models\\crate") out.push_back(m);
    }
    return out;
}

// The lowest of the crate's eight corners (unit boxes about the root).
double LowestCorner(const Transform3d& t) {
    double lowest = 1e30;
    for (int k = 0; k < 8; ++k) {
        const double x = (k & 1) != 0 ? 0.5 : -0.5, y = (k & 2) != 0 ? 0.5 : -0.5,
                     z = (k & 4) != 0 ? 0.5 : -0.5;
        lowest = std::min(
            lowest, t.translation.z + x * t.axes.axisX.z + y * t.axes.axisY.z + z * t.axes.axisZ.z);
    }
    return lowest;
}

// Whether a drawn instance stands at the point.
bool Drawn(StandInScene& scene, const Vector3d& at) {
    for (int32_t i = 0; i < scene.InstanceCount(); ++i) {
        const Vector3f& p = scene.InstanceAt(i)->referencePoint;
        if (std::fabs(p.x - at.x) + std::fabs(p.y - at.y) + std::fabs(p.z - at.z) < 1e-5)
            return true;
    }
    return false;
}

TEST_F(StandInSceneTest, CratesFallAndComeToRest) {
    scene.Step();
    ASSERT_TRUE(scene.Loaded());
    DemoPhysics& physics = scene.Physics();
    const std::vector<model::ModelInstance*> crates = Crates(physics);
    ASSERT_EQ(crates.size(), 4u);
    std::vector<double> start;
    for (model::ModelInstance* m : crates) start.push_back(m->RootTransform()->translation.z);

    // Six seconds of fixed frames, then one more second to see them still.
    for (int i = 0; i < 180; ++i) scene.Step();
    std::vector<Transform3d> settled;
    for (model::ModelInstance* m : crates) settled.push_back(*m->RootTransform());
    for (int i = 0; i < 30; ++i) scene.Step();
    EXPECT_EQ(physics.Frames(), 211);

    int onFloor = 0;
    for (size_t c = 0; c < crates.size(); ++c) {
        const Transform3d& t = *crates[c]->RootTransform();
        SCOPED_TRACE(c);
        EXPECT_GT(start[c] - t.translation.z, 0.25);
        // On the floor or on another crate, never into the floor.
        const double lowest = LowestCorner(t);
        EXPECT_GT(lowest, -0.03);
        onFloor += lowest < 0.03;
        // Still for the last second.
        EXPECT_NEAR(t.translation.x, settled[c].translation.x, 1e-3);
        EXPECT_NEAR(t.translation.y, settled[c].translation.y, 1e-3);
        EXPECT_NEAR(t.translation.z, settled[c].translation.z, 1e-3);
        // A drawn crate follows it.
        EXPECT_TRUE(Drawn(scene, t.translation));
    }
    // The two lower ones stand on the floor, the others on them.
    EXPECT_EQ(onFloor, 2);
}

#endif

}  // namespace
