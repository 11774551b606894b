/*
 * Runs SimpleSkeleton on a five-joint hierarchy and checks the joints, skinning matrices and root
 * it leaves behind. Each test binds a freshly built block with SetSkeleton before any stepping,
 * then compares transforms through their largest component difference. The tests cover one plain
 * step, many root steps in a row, and the clip calls when no clip starts.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model/skeleton/simple_skeleton.h"
#include "model/skeleton/skeleton_fixture.h"

using namespace model;

namespace {

// Axes and translation share one absolute measure, so a tolerance bounds the rotation error and
// the position error alike.
double Difference(const Transform3d& a, const Transform3d& b) {
    const Vector3d* x[4] = {&a.axes.axisX, &a.axes.axisY, &a.axes.axisZ, &a.translation};
    const Vector3d* y[4] = {&b.axes.axisX, &b.axes.axisY, &b.axes.axisZ, &b.translation};
    double most = 0.0;
    for (int i = 0; i < 4; ++i) {
        most = std::max({most, std::abs(x[i]->x - y[i]->x), std::abs(x[i]->y - y[i]->y),
                         std::abs(x[i]->z - y[i]->z)});
    }
    return most;
}

// The axis (0.6, 0, 0.8) has unit length, 0.36 + 0.64 = 1, so the axes come out rigid.
// SetAxisAngle replaces the axes only and leaves the translation set before it.
Transform3d Turn(double angle, double x, double y, double z) {
    Transform3d t = Translation(x, y, z);
    t.axes.SetAxisAngle(angle, 0.6, 0.0, 0.8);
    return t;
}

// 0 <- 1 <- 2, 0 <- 3 (detached), and a second root 4, at rigid rests.
SkeletonBlock RestBlock() {
    return SkeletonBlock({{Turn(0.5, 1, 2, 3), -1, 0},
                          {Turn(1.0, 1, 3, 3), 0, 0},
                          {Turn(1.5, 1, 3, 5), 1, 0},
                          {Turn(-0.7, 2, 2, 2), 0, kJointDetached},
                          {Turn(2.0, -4, 0, 1), -1, 0}},
                         {0, 1, 2, 3, 4});
}

TEST(SimpleSkeletonTest, StepGivesTheRestPoseAndIdentitySkins) {
    const SkeletonBlock block = RestBlock();
    SimpleSkeleton skeleton;
    ASSERT_TRUE(skeleton.SetSkeleton(block.data()));
    skeleton.Step();
    for (int j = 0; j < skeleton.JointCount(); ++j) {
        EXPECT_LT(Difference(skeleton.Joints()[j], skeleton.RestTransform(j)), 1e-6) << j;
        Transform3d skin;
        // A skinning matrix is the joint transform after the inverse rest, so a joint at rest
        // gives identity up to float rounding.
        skin.FromFloat(skeleton.SkinMatrices()[j]);
        EXPECT_LT(Difference(skin, IdentityTransform()), 1e-6) << j;
    }
    EXPECT_TRUE(skeleton.IsRootSet());
}

// The root follows the given transform: once StepRoot has taken joint 0's
// rest pose as its reference, the root stays where it is frame after frame,
// and the rest of the pose hangs from it.
TEST(SimpleSkeletonTest, RootStepsDoNotDrift) {
    const SkeletonBlock block = RestBlock();
    SimpleSkeleton skeleton;
    ASSERT_TRUE(skeleton.SetSkeleton(block.data()));
    const Transform3d placed = Turn(2.5, 10, 0, -3);
    skeleton.SetRootTransform(placed);
    // SetRootTransform leaves an override on joint 0; without this call the steps would keep the
    // stored transform instead of writing the joint.
    skeleton.ClearOverrides();
    skeleton.StepRoot();
    const Transform3d first = skeleton.RootTransform();
    for (int frame = 0; frame < 50; ++frame) {
        skeleton.StepRoot();
        skeleton.Step();
    }
    EXPECT_LT(Difference(skeleton.RootTransform(), first), 1e-5);
    EXPECT_LT(Difference(skeleton.Joints()[0], first), 1e-5);
    // Joint 1 keeps its rest offset from joint 0.
    Transform3d expected = skeleton.LocalRest(1);
    // ApplyTo works in place: the local rest of joint 1 becomes its transform under joint 0.
    skeleton.Joints()[0].ApplyTo(expected);
    EXPECT_LT(Difference(skeleton.Joints()[1], expected), 1e-5);
}

TEST(SimpleSkeletonTest, NoClipPlaysYet) {
    const SkeletonBlock block = RestBlock();
    SimpleSkeleton* skeleton = new SimpleSkeleton;
    ASSERT_TRUE(skeleton->SetSkeleton(block.data()));
    EXPECT_EQ(skeleton->PlayClip(0, 0.5), nullptr);
    // The sampler starts from joint 0's rest pose.
    EXPECT_EQ(Difference(skeleton->Sampler().Reference(), skeleton->RestTransform(0)), 0.0);
    EXPECT_EQ(Difference(skeleton->Sampler().Placement(), skeleton->RestTransform(0)), 0.0);
    // With no clip playing, moving time and phase must leave the next step at the rest pose.
    skeleton->AdvanceTime(1.0, 1.0);
    skeleton->AdvancePhase(0.25);
    skeleton->StopClip();
    skeleton->Step();
    EXPECT_LT(Difference(skeleton->Joints()[2], skeleton->RestTransform(2)), 1e-6);
    SkeletonEvaluator* base = skeleton;
    base->Release();
}

}  // namespace
