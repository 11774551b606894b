// The stand-in scene's blood queue: the physics step handles it a few
// commands at a time until it is empty, and every command lets its model go.
#include <string>
#include <vector>

#include "demo/demo_physics.h"
#include "demo/stand_in_fixture.h"
#include "effects/blood_spray.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "model/collision_volumes.h"
#include "model/instance/model_instance.h"

namespace {

#ifdef DEMO_DATA_FOLDER

TEST_F(StandInSceneTest, BloodCommandsDrainOverTheStepsAndLetTheirModelGo) {
    scene.Step();
    ASSERT_TRUE(scene.Loaded());
    DemoPhysics& physics = scene.Physics();
    model::ModelInstance* target = nullptr;
    for (int32_t i = 0; i < physics.models.count && target == nullptr; ++i)
        target = physics.models.items[i];
    ASSERT_NE(target, nullptr);
    const int32_t references = target->references;
    // Commands without a shape lay no splat; they only wait their turn.
    for (int i = 0; i < 7; ++i)
        physics.bloodQueue.Append(new effects::BloodSprayer::Command(target));
    EXPECT_EQ(target->references, references + 7);
    for (int frame = 0; frame < 3 && physics.bloodQueue.count > 0; ++frame) scene.Step();
    EXPECT_EQ(physics.bloodQueue.count, 0);
    EXPECT_EQ(target->references, references);
    // Left queued at teardown: the scene's clear deletes them.
    for (int i = 0; i < 4; ++i)
        physics.bloodQueue.Append(new effects::BloodSprayer::Command(target));
}

// Blood, hit and view rays take a hit shape's owner for the model it
// belongs to; the floor is level geometry and must name none.
TEST_F(StandInSceneTest, TheFloorBelongsToNoModel) {
    scene.Step();
    ASSERT_TRUE(scene.Loaded());
    geometry::RayFilter filter;
    filter.origin = {7.5, 7.5, 0.5};
    filter.direction = {0.0, 0.0, -1.0};
    filter.maxDistance = 1.0;
    GeometryTree::Group* parts = scene.Physics().GeometryGroup(model::kTreeParts);
    ASSERT_NE(parts, nullptr);
    GeometryTree::RayQuery(*parts, filter);
    ASSERT_NE(filter.bestShape, nullptr);
    EXPECT_NEAR(filter.maxDistance, 0.5, 1e-6);
    EXPECT_EQ(model::ShapeOwner(*filter.bestShape), nullptr);
}

#endif

}  // namespace
