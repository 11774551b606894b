#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "model/clip/animation_clip.h"
#include "model/clip/curve_cursor.h"
#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"

using namespace model;

namespace {

#ifdef DEMO_DATA_FOLDER

class DemoModelsTest : public ModelFixture {};

// The demo's models, written from data/models by model_writer at build
// time, load through the real catalog with what their table text says.
TEST_F(DemoModelsTest, LoadThroughTheCatalog) {
    g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
    LoadGameContent();

    const LoadedElement* arm = Element("models\\arm");
    ASSERT_NE(arm, nullptr);
    const SkeletonView armSkeleton = SkeletonView::Of(arm);
    ASSERT_EQ(armSkeleton.JointCount(), 3);
    EXPECT_EQ(armSkeleton.FindJoint(TextRef("hand")), 2);
    EXPECT_EQ(armSkeleton.Parent(2), 1);
    EXPECT_EQ(armSkeleton.Parent(1), 0);
    // Rest transforms are in model space: the hand's row is 1 past the
    // elbow's, which is 1 past the shoulder.
    EXPECT_EQ(armSkeleton.Joint(1)->rest[10], 1.0f);
    EXPECT_EQ(armSkeleton.Joint(2)->rest[10], 2.0f);
    EXPECT_EQ(armSkeleton.SphereCount(), 3);
    // Its looping swing clip, packed into "models\arm_clips.s000": the
    // elbow turns 0.6 about z at a quarter, and the clip ends where it
    // starts.
    const AnimationClip swing(arm->block, armSkeleton.FindClip(TextRef("swing")));
    ASSERT_TRUE(swing.IsValid());
    EXPECT_TRUE(swing.Loops());
    EXPECT_EQ(swing.Length(), 2.0f);
    ASSERT_NE(swing.Curves(), nullptr);
    EXPECT_EQ(swing.Curves()->trackCount, 3);
    CurveCursor cursor;
    ASSERT_TRUE(cursor.Init(swing.Curves()));
    Quaternion elbow[3];
    Vector3f hand[3];
    const double phases[3] = {0.0, 0.25, 1.0};
    for (int i = 0; i < 3; ++i) {
        cursor.time = phases[i];
        cursor.Update();
        ASSERT_TRUE(cursor.GetRotation(swing.JointTrack(1), elbow[i]));
        ASSERT_EQ(cursor.GetPosition(swing.JointTrack(2), hand[i]), 7);
        EXPECT_NEAR(hand[i].y, 1.0f, 1e-6);
    }
    EXPECT_NEAR(elbow[0].w, 1.0f, 1e-3);
    EXPECT_NEAR(elbow[2].w, 1.0f, 1e-3);
    EXPECT_NEAR(std::fabs(elbow[1].z), std::sin(0.3), 2e-3);
    EXPECT_NEAR(std::fabs(elbow[1].w), std::cos(0.3), 2e-3);

    const LoadedElement* lamp = Element("models\\lamp");
    ASSERT_NE(lamp, nullptr);
    const SkeletonView lampSkeleton = SkeletonView::Of(lamp);
    // Its two spheres are bodies 0 and 1; the boxes follow.
    ASSERT_EQ(lampSkeleton.SphereCount(), 2);
    ASSERT_EQ(lampSkeleton.BodyCount(), 4);
    EXPECT_EQ(lampSkeleton.Body(0)->shapes.count, 0u);
    ASSERT_EQ(lampSkeleton.BodyJointCount(), 1);
    const BodyJoint* hinge = lampSkeleton.BodyJointAt(0);
    EXPECT_EQ(hinge->firstBody, 2);
    EXPECT_EQ(hinge->secondBody, 3);
    EXPECT_EQ(hinge->anchor[1], 2.0f);
    EXPECT_FLOAT_EQ(hinge->highStop, 0.785398f);
    EXPECT_EQ(lampSkeleton.Body(3)->joint, lampSkeleton.FindJoint(TextRef("head")));
    EXPECT_EQ(ModelView::Of(lamp).MaterialName(1).length, 5);

    const LoadedElement* crate = Element("models\\crate");
    ASSERT_NE(crate, nullptr);
    const BodyShape* box = SkeletonView::Of(crate).Shape(1, 0);
    ASSERT_NE(box, nullptr);
    // A box hull's contact caches: its corners and edges.
    EXPECT_EQ(SkeletonView::Of(crate).Body(1)->motionCount, 8);
    EXPECT_EQ(SkeletonView::Of(crate).Body(1)->secondMotionCount, 18);
    EXPECT_EQ(box->mass, 20.0f);
    EXPECT_EQ(box->edges[2], 1.0f);
    EXPECT_EQ(ModelView::Of(crate).PartName(0).length, 5);
    // Its [script] row: a type record whose element table is the demo's.
    ASSERT_NE(crate->type, nullptr);
    ASSERT_GE(crate->type->scriptTable, 0);
    const TextRef table = Catalog()->scriptTables[uint32_t(crate->type->scriptTable)].View();
    EXPECT_EQ(std::string(table.data, size_t(table.length)), "elements\\demo");

    // The barrel's [slot] row: the fire source on its lid, with its reach.
    const LoadedElement* barrel = Element("models\\barrel");
    ASSERT_NE(barrel, nullptr);
    const SkeletonView barrelSkeleton = SkeletonView::Of(barrel);
    const AttachmentSlot* torch = barrelSkeleton.Slot(barrelSkeleton.FindSlot(TextRef("torch")));
    ASSERT_NE(torch, nullptr);
    EXPECT_EQ(torch->joint, barrelSkeleton.FindJoint(TextRef("lid")));
    float reach = 0.0f;
    memcpy(&reach, &torch->words[0], sizeof(reach));
    EXPECT_EQ(reach, 0.5f);
    // Its [smoke] row: 16 puffs baked into its looping render part on the
    // lid, born evenly over the 4 s period (40 keys of 0.1 s), each drawn
    // for 3 s (31 keys), fading in from nothing and out to nothing, over a
    // textured material.
    const RenderPartDefinition* plume = barrelSkeleton.RenderPart(0);
    ASSERT_NE(plume, nullptr);
    EXPECT_EQ(plume->loop, 1);
    EXPECT_EQ(plume->period, 4.0f);
    EXPECT_EQ(plume->joint, barrelSkeleton.FindJoint(TextRef("lid")));
    ASSERT_EQ(plume->particles.count, 1u);
    const ParticleEmitterDef& puffs = plume->particles[0];
    EXPECT_EQ(puffs.mesh, -1);
    EXPECT_EQ(puffs.keyDuration, 0.1f);
    ASSERT_EQ(puffs.particles.count, 32u);
    EXPECT_EQ(puffs.particles[2 * 5], 5 * 40 / 16);
    EXPECT_EQ(puffs.particles[2 * 5 + 1], 31);
    EXPECT_EQ(puffs.keyBase[5], 5 * 31);
    EXPECT_EQ(puffs.positions.count, 3u * 16 * 31);
    ASSERT_EQ(puffs.life.count, 31u);
    EXPECT_EQ(puffs.life[0], 0.0f);
    EXPECT_EQ(puffs.life[30], 0.0f);
    EXPECT_GT(puffs.life[6], 0.9f);
    const MaterialRecord* smoke = ModelView::Of(barrel).Material(puffs.material);
    ASSERT_NE(smoke, nullptr);
    EXPECT_NE(smoke->slots[0].Get<const TextureSlot>(), nullptr);
    // A scorch mark's [render] row: one render part on its root.
    const LoadedElement* scorch = Element("models\\scorch_a");
    ASSERT_NE(scorch, nullptr);
    EXPECT_EQ(SkeletonView::Of(scorch).RenderPartCount(), 1);
}

#endif

}  // namespace
