// The deckhand in the stand-in scene: a character of its package in its own
// y-up frame, dropped above the floor; it falls, lands (landed once the
// landing held 0.3 s) and stands with its hips at its root height, every
// joint where its chain of parent offsets (the model's joint rows) puts it,
// and is drawn from its model's origin in the z-up scene.
#include <algorithm>
#include <string>

#include "character/character.h"
#include "demo/demo_deckhand.h"
#include "demo/stand_in_fixture.h"
#include "model/instance/model_instance.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// A frame point in the scene.
Vector3d InScene(const Vector3d& p) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation = p;
    DeckhandFrame::ToScene().ApplyTo(t);
    return t.translation;
}

TEST_F(StandInSceneTest, TheDeckhandFallsLandsAndStands) {
    scene.Step();
    DeckhandFrame* frame = scene.deckhandFrame;
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->characters.count, 1);
    character::Character* deckhand = frame->deckhand;
    ASSERT_NE(deckhand, nullptr);
    ASSERT_NE(deckhand->model, nullptr);
    // Placed, and still in the air after the first frame.
    EXPECT_EQ(deckhand->model->flags & model::kModelNotPlaced, 0u);
    const double start = InScene(deckhand->anim.RootTransform().translation).z;
    EXPECT_GT(start, kDeckhandRoot.z + 0.5 * kDeckhandDrop);
    EXPECT_LE(start, kDeckhandRoot.z + kDeckhandDrop);
    DemoInstance* drawn = scene.FindInstance("models\\deckhand");
    ASSERT_NE(drawn, nullptr);
    EXPECT_GT(drawn->Pose().translation.z, 1.9 + 0.5 * kDeckhandDrop);

    double lowest = start;
    for (int i = 0; i < 60; ++i) {
        scene.Step();
        lowest = std::min(lowest, InScene(deckhand->anim.RootTransform().translation).z);
    }
    // It fell onto the floor, not through it, and landed once the landing
    // held for more than 0.3 s.
    ASSERT_GT(frame->touchdownTime, 0.0);
    ASSERT_GT(frame->landedTime, 0.0);
    EXPECT_GT(frame->landedTime - frame->touchdownTime, 0.3 - 1e-9);
    EXPECT_LT(frame->landedTime - frame->touchdownTime, 0.3 + 2.0 * kFrameTime);
    EXPECT_NEAR(lowest, kDeckhandRoot.z, 1e-5);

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
        const Vector3d at = InScene(t->translation);
        EXPECT_NEAR(at.x, kDeckhandRoot.x + j.x, 1e-5);
        EXPECT_NEAR(at.y, kDeckhandRoot.y - j.z, 1e-5);
        EXPECT_NEAR(at.z, kDeckhandRoot.z + j.y, 1e-5);
    }
    // It is drawn from its model's origin, the top of its head.
    EXPECT_NEAR(drawn->Pose().translation.z, 1.9, 1e-5);
    EXPECT_NEAR(drawn->Pose().axes.axisY.z, 1.0, 1e-9);
}

#endif

}  // namespace
