// The snapshot skeleton of a kill copy: CopyPose keeps a pose as local
// matrices that Step composes back into the same world transforms; a moved
// root carries every joint rigidly but a detached one; a joint a body holds
// (override bits) is left alone.

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../model/animation/clip_fixture.h"
#include "character/snapshot_skeleton.h"

using namespace character;

namespace {

tools::ModelDesc Skeleton() {
    tools::ModelDesc m;
    m.joints = {{"root", -1, RestAt(0, 1, 0)},
                {"spine", 0, RestAt(0, 0.3f, 0)},
                {"head", 1, RestAt(0, 0.4f, 0)},
                {"prop", 1, RestAt(0.2f, 0, 0), kJointDetached},
                {"leg", 0, RestAt(0.1f, -0.5f, 0)}};
    return m;
}

Transform3d Random(std::mt19937& random) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vector3d axis = {u(random), u(random), u(random) + 1.5};
    axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
    Transform3d t;
    t.axes.SetAxisAngleVector(2.0 * u(random), axis);
    t.translation = {u(random), u(random), u(random)};
    return t;
}

}  // namespace

TEST(SnapshotSkeleton, CopiedPoseStepsBackAndFollowsItsRoot) {
    const std::vector<uint8_t> block = tools::ModelBlockBytes(Skeleton());
    const SkeletonData* data = reinterpret_cast<const ModelData*>(block.data())->Skeleton();
    SkeletonEvaluator source;
    ASSERT_TRUE(source.SetSkeleton(data));
    std::mt19937 random(5);
    source.SetRootTransform(Random(random));
    source.ClearOverrides();
    const int n = source.JointCount();
    for (int j = 0; j < n; ++j) source.Joints()[j] = Random(random);

    SnapshotSkeleton snapshot;
    EXPECT_FALSE(snapshot.CopyPose(source));  // not bound yet
    ASSERT_TRUE(snapshot.SetSkeleton(data));
    ASSERT_TRUE(snapshot.CopyPose(source));
    ASSERT_EQ(snapshot.LocalMatrices().count, n);
    for (int j = 0; j < n; ++j)
        EXPECT_EQ(Difference(snapshot.Joints()[j], source.Joints()[j]), 0.0);
    snapshot.Step();
    for (int j = 0; j < n; ++j)
        EXPECT_LT(Difference(snapshot.Joints()[j], source.Joints()[j]), 1e-5) << j;

    // A new root: every joint moves with it, but the detached one.
    const Transform3d moved = Random(random);
    Transform3d change;
    change.SetInverse(source.RootTransform());
    moved.ApplyTo(change);  // moved after the inverse of the old root
    snapshot.SetRootTransform(moved);
    snapshot.ClearOverrides();
    // Joint 4 is held by its body: its transform stays.
    const Transform3d held = Random(random);
    snapshot.SetJointTransform(4, held);
    snapshot.Step();
    for (int j = 0; j < n; ++j) {
        Transform3d expected = source.Joints()[j];
        if (j == 4) {
            expected = held;
        } else if (j != 3) {
            change.ApplyTo(expected);
        }
        EXPECT_LT(Difference(snapshot.Joints()[j], expected), 1e-5) << j;
    }
}
