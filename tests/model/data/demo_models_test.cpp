#include <gtest/gtest.h>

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
    EXPECT_EQ(armSkeleton.Joint(2)->rest[10], 1.0f);
    EXPECT_EQ(armSkeleton.SphereCount(), 3);

    const LoadedElement* lamp = Element("models\\lamp");
    ASSERT_NE(lamp, nullptr);
    const SkeletonView lampSkeleton = SkeletonView::Of(lamp);
    ASSERT_EQ(lampSkeleton.BodyCount(), 2);
    ASSERT_EQ(lampSkeleton.BodyJointCount(), 1);
    const BodyJoint* hinge = lampSkeleton.BodyJointAt(0);
    EXPECT_EQ(hinge->firstBody, 0);
    EXPECT_EQ(hinge->secondBody, 1);
    EXPECT_EQ(hinge->anchor[1], 2.0f);
    EXPECT_FLOAT_EQ(hinge->highStop, 0.785398f);
    EXPECT_EQ(lampSkeleton.Body(1)->joint, lampSkeleton.FindJoint(TextRef("head")));
    EXPECT_EQ(ModelView::Of(lamp).MaterialName(1).length, 5);

    const LoadedElement* crate = Element("models\\crate");
    ASSERT_NE(crate, nullptr);
    const BodyShape* box = SkeletonView::Of(crate).Shape(0, 0);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->mass, 20.0f);
    EXPECT_EQ(box->edges[2], 1.0f);
    EXPECT_EQ(ModelView::Of(crate).PartName(0).length, 5);
}

#endif

}  // namespace
