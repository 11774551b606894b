// Forward kinematics of random hierarchies against Eigen: world transforms,
// skinning matrices (Eigen's inverse of the rest transforms), the sign of
// their determinants, and the pose a snapshot keeps.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/eigen_reference.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model/skeleton/skeleton_fixture.h"
#include "model/skeleton/snapshot_pose.h"

using namespace model;

#ifdef GEOMETRY_HAVE_EIGEN

namespace {

// Float-representable, so the block's rest transforms are exact.
Eigen::Affine3d RandomRigid(std::mt19937& random, bool mirrored) {
    std::uniform_real_distribution<double> angle(-3.1, 3.1), offset(-1.0, 1.0);
    Eigen::Affine3d a = Eigen::Affine3d::Identity();
    a.linear() = Eigen::AngleAxisd(angle(random), RandomUnitAxis(random)).toRotationMatrix();
    if (mirrored) a.linear().col(2) *= -1.0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a.linear()(r, c) = float(a.linear()(r, c));
        a.translation()(r) = float(offset(random));
    }
    return a;
}

struct Hierarchy {
    std::vector<TestJoint> joints;
    std::vector<int32_t> order;
    std::vector<Transform3d> locals;  // what the sampler gives
    std::vector<int> depth;
};

// Joint 0 is a root and comes first; a few more roots and detached joints.
// With indexOrder every parent has a lower index and the order list is
// 0 .. n-1; otherwise the order list is shuffled, parents first.
Hierarchy RandomHierarchy(int n, bool indexOrder, std::mt19937& random) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    Hierarchy h;
    h.order.resize(n);
    for (int j = 0; j < n; ++j) h.order[j] = j;
    if (!indexOrder) std::shuffle(h.order.begin() + 1, h.order.end(), random);
    h.joints.resize(n);
    h.locals.resize(n);
    h.depth.assign(n, 0);
    for (int k = 0; k < n; ++k) {
        const int j = h.order[k];
        TestJoint& joint = h.joints[j];
        joint.rest = FromEigen(RandomAffine(random));
        if (k > 0 && chance(random) > 0.08) {
            joint.parent = h.order[std::uniform_int_distribution<int>(0, k - 1)(random)];
            if (chance(random) < 0.15) joint.flags = kJointDetached;
            h.depth[j] = h.depth[joint.parent] + 1;
        }
        // Roots are sheared, scaled or mirrored: the evaluator makes them rigid.
        h.locals[j] = FromEigen(joint.parent < 0 ? RandomAffine(random)
                                                 : RandomRigid(random, chance(random) < 0.1));
    }
    return h;
}

// The root rule: x keeps its direction, y stays in the plane of x and y,
// the handedness is kept, every axis has length s.
Eigen::Matrix3d RigidRoot(const Eigen::Matrix3d& m, double s) {
    const Eigen::Vector3d x = m.col(0).normalized();
    const Eigen::Vector3d z = x.cross(m.col(1)).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d r;
    r << x, y, (m.determinant() < 0 ? -z : z);
    return s * r;
}

double MaxAbs(const Eigen::Affine3d& a) {
    return std::max(a.linear().cwiseAbs().maxCoeff(), a.translation().cwiseAbs().maxCoeff());
}

void ExpectNear(const Eigen::Affine3d& ours, const Eigen::Affine3d& reference, double tolerance,
                const char* what, int joint) {
    const double error =
        std::max((ours.linear() - reference.linear()).cwiseAbs().maxCoeff(),
                 (ours.translation() - reference.translation()).cwiseAbs().maxCoeff());
    EXPECT_LE(error, tolerance) << what << " of joint " << joint;
    EXPECT_EQ(ours.linear().determinant() > 0, reference.linear().determinant() > 0)
        << what << " of joint " << joint;
}

enum class Loop { Ordered, IndexOrder, Flat };

struct FkCase {
    int joints;
    Loop loop;
};

class SkeletonForwardKinematics : public ::testing::TestWithParam<FkCase> {};

TEST_P(SkeletonForwardKinematics, MatchesEigen) {
    const FkCase param = GetParam();
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed * 66 + param.joints);
        const Hierarchy h = RandomHierarchy(param.joints, param.loop != Loop::Ordered, random);
        SkeletonBlock block(h.joints, h.order);
        ASSERT_TRUE(block.Passes());
        SkeletonEvaluator evaluator;
        ASSERT_TRUE(evaluator.SetSkeleton(block.data()));

        // A scaled, mirrored root sets the root scale.
        Eigen::Affine3d root = RandomRigid(random, true);
        root.linear() *= 1.75;
        evaluator.SetRootTransform(FromEigen(root));
        evaluator.ClearOverrides();
        const double s = evaluator.RootScale();
        EXPECT_NEAR(s, root.linear().colwise().norm().maxCoeff(), 1e-6);

        ScriptedSampler sampler(h.locals);
        switch (param.loop) {
            case Loop::Ordered:
                evaluator.Evaluate(sampler);
                break;
            case Loop::IndexOrder:
                evaluator.EvaluateInIndexOrder(sampler);
                break;
            case Loop::Flat:
                evaluator.EvaluateFlat(sampler);
                break;
        }

        std::vector<Eigen::Affine3d> world(param.joints);
        for (const int32_t j : h.order) {
            const TestJoint& joint = h.joints[j];
            const Eigen::Affine3d local = ToEigen(h.locals[j]);
            if (joint.parent < 0) {
                world[j] = local;
                world[j].linear() = RigidRoot(local.linear(), s);
            } else if (joint.flags & kJointDetached) {
                world[j] = local;
            } else {
                world[j] = world[joint.parent] * local;
            }
            // Each composition rounds two components per row to floats (2^-24).
            const double tolerance = 1e-7 * (h.depth[j] + 2) * (1.0 + MaxAbs(world[j]));
            ExpectNear(ToEigen(evaluator.Joints()[j]), world[j], tolerance, "world", j);
            const Eigen::Affine3d skin = world[j] * ToEigen(joint.rest).inverse();
            if (param.loop == Loop::Flat) {
                EXPECT_TRUE(
                    ToEigen(evaluator.SkinMatrices()[j]).isApprox(Eigen::Affine3d::Identity()));
            } else {
                const double skinTolerance =
                    tolerance *
                        (1.0 + ToEigen(joint.rest).inverse().linear().cwiseAbs().maxCoeff()) +
                    1e-7 * MaxAbs(skin);
                ExpectNear(ToEigen(evaluator.SkinMatrices()[j]), skin, skinTolerance, "skin", j);
                EXPECT_EQ(evaluator.SkinMatrices()[j].Determinant(),
                          skin.linear().determinant() > 0);
            }
        }
        EXPECT_TRUE(evaluator.IsRootSet());
    }
}

INSTANTIATE_TEST_SUITE_P(Hierarchies, SkeletonForwardKinematics,
                         ::testing::Values(FkCase{20, Loop::Ordered}, FkCase{60, Loop::Ordered},
                                           FkCase{20, Loop::IndexOrder},
                                           FkCase{60, Loop::IndexOrder}, FkCase{60, Loop::Flat}));

// The capture form: always right-handed and of unit length, x keeping its
// direction and y staying in the plane of x and y; the translation stays.
// A degenerate input is left as it is.
TEST(OrthonormalizeTest, CaptureFormIsRightHandedAndUnscaled) {
    std::mt19937 random(606);
    for (int i = 0; i < 50; ++i) {
        const Eigen::Affine3d input = RandomAffine(random);
        Transform3d t = FromEigen(input);
        ASSERT_TRUE(Orthonormalize(t));
        const Eigen::Affine3d ours = ToEigen(t);
        const Eigen::Vector3d x = input.linear().col(0).normalized();
        const Eigen::Vector3d z = x.cross(input.linear().col(1)).normalized();
        Eigen::Matrix3d expected;
        expected << x, z.cross(x), z;
        EXPECT_LE((ours.linear() - expected).cwiseAbs().maxCoeff(), 1e-6) << i;
        EXPECT_GT(ours.linear().determinant(), 0.0) << i;
        EXPECT_EQ(ours.translation(), input.translation()) << i;
    }
    Transform3d parallel = {{{1, 0, 0}, {-2, 0, 0}, {0, 0, 1}}, {1, 2, 3}};
    const Transform3d before = parallel;
    EXPECT_FALSE(Orthonormalize(parallel));
    EXPECT_TRUE(ToEigen(parallel).isApprox(ToEigen(before)));
}

// The kept pose recomposes to the same world transforms: a root joint under
// the root transform, a detached joint as it is, any other under its parent.
TEST(SnapshotPoseTest, LocalPoseRecomposesTheWorldTransforms) {
    std::mt19937 random(866);
    const Hierarchy h = RandomHierarchy(60, false, random);
    SkeletonBlock block(h.joints, h.order);
    SkeletonEvaluator evaluator;
    ASSERT_TRUE(evaluator.SetSkeleton(block.data()));
    evaluator.SetRootTransform(FromEigen(RandomRigid(random, false)));
    evaluator.ClearOverrides();
    ScriptedSampler sampler(h.locals);
    evaluator.Evaluate(sampler);

    baseArray<Transform34f> pose;
    ASSERT_TRUE(ConvertPoseToLocal(evaluator, pose));
    ASSERT_EQ(pose.count, 60);
    std::vector<Eigen::Affine3d> world(60);
    const Eigen::Affine3d root = ToEigen(evaluator.RootTransform());
    for (const int32_t j : h.order) {
        const int32_t parent = h.joints[j].parent;
        const Eigen::Affine3d local = ToEigen(pose[j]);
        if (parent < 0) {
            world[j] = root * local;
        } else if (h.joints[j].flags & kJointDetached) {
            world[j] = local;
        } else {
            world[j] = world[parent] * local;
        }
        const Eigen::Affine3d ours = ToEigen(evaluator.Joints()[j]);
        ExpectNear(world[j], ours, 2e-7 * (h.depth[j] + 2) * (1.0 + MaxAbs(ours)), "pose", j);
    }
}

}  // namespace

#endif
