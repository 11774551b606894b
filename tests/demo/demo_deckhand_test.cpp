// The deckhand in the stand-in scene: a character of its package in the
// scene's physics, standing in its rest pose with its hips at its root
// height, every joint where its chain of parent offsets (the model's joint
// rows) puts it, and drawn from its model's origin.
#include <string>

#include "character/character.h"
#include "demo/demo_deckhand.h"
#include "demo/demo_physics.h"
#include "demo/stand_in_fixture.h"
#include "model/instance/model_instance.h"

namespace {

#ifdef DEMO_DATA_FOLDER

TEST_F(StandInSceneTest, TheDeckhandStandsInItsRestPose) {
    scene.Step();
    DemoPhysics& physics = scene.Physics();
    ASSERT_EQ(physics.characters.count, 1);
    character::Character* deckhand = physics.characters[0];
    ASSERT_NE(deckhand->model, nullptr);
    // The joint rows of data/models/deckhand.model, chained from the hips
    // (y up, turned so that it is z up in the scene and faces -y).
    struct Joint {
        int32_t index;
        const char* name;
        double x, y, z;  // from the hips, in the skeleton's frame
    };
    const Joint joints[] = {
        {0, "hips", 0.0, 0.0, 0.0},    {1, "spine", 0.0, 0.3, 0.0},   {2, "head", 0.0, 0.75, 0.05},
        {3, "arm_l", 0.2, 0.65, 0.0},  {4, "arm_r", -0.2, 0.65, 0.0}, {5, "leg_l", 0.1, -0.5, 0.0},
        {6, "leg_r", -0.1, -0.5, 0.0},
    };
    for (const Joint& j : joints) {
        SCOPED_TRACE(j.name);
        const Transform3d* t = deckhand->model->JointTransform(j.index);
        ASSERT_NE(t, nullptr);
        EXPECT_NEAR(t->translation.x, kDeckhandRoot.x + j.x, 1e-6);
        EXPECT_NEAR(t->translation.y, kDeckhandRoot.y - j.z, 1e-6);
        EXPECT_NEAR(t->translation.z, kDeckhandRoot.z + j.y, 1e-6);
    }
    // The head joint stands 1.7 above the floor.
    EXPECT_NEAR(deckhand->model->JointTransform(2)->translation.z, 1.7, 1e-6);
    // It is drawn from its model's origin, the top of its head.
    DemoInstance* drawn = scene.FindInstance("models\\deckhand");
    ASSERT_NE(drawn, nullptr);
    EXPECT_NEAR(drawn->Pose().translation.z, 1.9, 1e-6);
    EXPECT_NEAR(drawn->Pose().axes.axisY.z, 1.0, 1e-9);
}

#endif

}  // namespace
