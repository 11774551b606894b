// Placement against Eigen: the root as given, the relative form that keeps
// joint 0's rest offset, and the reference point through its joint.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "geometry/eigen_reference.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "support/model_scene_fake.h"

using namespace model;

#ifdef GEOMETRY_HAVE_EIGEN

namespace {

// Joint 0 turned a quarter about z and raised; joint 1 beside it.
tools::ModelDesc OffsetArm() {
    tools::ModelDesc arm;
    // Both rest transforms are in model space, not relative to the parent: three axes, then the
    // translation. Joint 0 stands at (0, 1, 0) and joint 1 at (2, 1, 0.5), with the same quarter
    // turn.
    arm.joints = {{"root", -1, {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 1, 0}, 0},
                  {"tip", 0, {0, 1, 0, -1, 0, 0, 0, 0, 1, 2, 1, 0.5f}, 0}};
    arm.referencePoint = tools::ReferencePointDesc{1, {0.25f, -0.5f, 1}, 0.1f};
    return arm;
}

Eigen::Affine3d Placement() {
    Eigen::Affine3d t = Eigen::Affine3d::Identity();
    // AngleAxisd needs a unit axis, hence normalized(). The axis is oblique, so swapped axes or a
    // transposed rotation would show up in the comparison.
    t.linear() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    t.translation() = Eigen::Vector3d(3, -4, 5);
    return t;
}

Eigen::Affine3d Rest(const tools::Transform& r) {
    Eigen::Affine3d a = Eigen::Affine3d::Identity();
    // Each run of three floats is one axis and becomes a column: r[3] = -1 goes to row 0, column
    // 1.
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 3; ++k) a.linear()(k, axis) = r[size_t(3 * axis + k)];
    a.translation() = Eigen::Vector3d(r[9], r[10], r[11]);
    return a;
}

void ExpectNear(const Transform3d& got, const Eigen::Affine3d& want) {
    // Compares by the largest difference in any matrix element, so one wrong entry cannot be
    // averaged away.
    EXPECT_LT((ToEigen(got).matrix() - want.matrix()).cwiseAbs().maxCoeff(), 1e-6);
}

}  // namespace

class ModelPlacementTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        Install({{"arm", OffsetArm()}, {"pole", tools::ModelDesc{}}});
    }
    // Gives null when no element has the name, so callers check the result before using it.
    ModelInstance* Make(const std::string& name) {
        for (int32_t i = 0; i < Catalog()->ElementCount(); ++i) {
            const TextRef n = Catalog()->ElementName(i);
            if (std::string(n.data, size_t(n.length)) == name)
                return ModelInstance::Create(&scene_, i);
        }
        return nullptr;
    }
    void TearDown() override {
        for (ModelInstance* m : scene_.Models()) ModelInstance::Destroy(m);
        ModelFixture::TearDown();
    }

    test_support::FakeModelScene scene_;
};

TEST_F(ModelPlacementTest, RootAndRelativeFormMatchEigen) {
    const Eigen::Affine3d t = Placement();
    const Eigen::Affine3d rest0 = Rest(OffsetArm().joints[0].rest);
    const Eigen::Affine3d rest1 = Rest(OffsetArm().joints[1].rest);
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        ModelInstance* m = Make("arm");
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->handler->SetTransform(FromEigen(t), relative));
        // The rest transform is multiplied on the right, so joint 0's offset is turned along with
        // the placement before it is added.
        const Eigen::Affine3d root = relative ? t * rest0 : t;
        ExpectNear(*m->RootTransform(), root);
        ExpectNear(m->evaluator->Joints()[0], root);
        // The rest pose keeps joint 1 where it sits relative to joint 0.
        const Eigen::Affine3d tip = root * rest0.inverse() * rest1;
        // Seen from joint 0's turned axes, joint 1 lies at (0, -2, 0.5), and that offset is the
        // same in both passes.
        ExpectNear(m->evaluator->Joints()[1], tip);
        Vector3d point;
        m->GetReferencePoint(point);
        // The offset is given in joint 1's space, so it goes through the tip and not through the
        // root.
        const Eigen::Vector3d want = tip * Eigen::Vector3d(0.25, -0.5, 1);
        EXPECT_LT((Eigen::Vector3d(point.x, point.y, point.z) - want).norm(), 1e-6);
    }
}

TEST_F(ModelPlacementTest, WithoutSkeletonTheTransformIsTheRoot) {
    ModelInstance* m = Make("pole");
    ASSERT_NE(m, nullptr);
    // The relative form is asked for on purpose: with no joint 0 there is no rest offset to apply,
    // and the root must equal the placement.
    ASSERT_TRUE(m->handler->SetTransform(FromEigen(Placement()), true));
    ExpectNear(*m->RootTransform(), Placement());
    Vector3d point;
    m->GetReferencePoint(point);
    // With no joint to go through, the reference point is the root's own translation, so the
    // values are compared exactly.
    EXPECT_EQ(point.x, 3.0);
    EXPECT_EQ(point.y, -4.0);
    EXPECT_EQ(point.z, 5.0);
}

#endif  // GEOMETRY_HAVE_EIGEN
