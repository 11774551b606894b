// The three-joint arm: its skeleton evaluator places the joints from the
// rest pose, with the elbow and the hand turned through rotation overrides
// that follow the scene's time (the swing of the arm's clip, until clip
// playback drives it). The skinning matrices go to the instance, whose mesh
// is skinned on the GPU.
#include <cmath>
#include <memory>

#include "demo/demo_look.h"
#include "demo/stand_in_scene.h"
#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/log_hook.h"

namespace demo {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Where the arm stands; its model's y axis points up.
constexpr double kArmX = 2.6, kArmY = -1.8;
// The swing: each joint turns about the model's z axis by its amplitude
// (radians) times sin(2 pi t / period).
constexpr double kSwingPeriod = 4.0;
constexpr int32_t kElbow = 1;
constexpr int32_t kHand = 2;
constexpr double kElbowAmplitude = 0.6;
constexpr double kHandAmplitude = 0.4;

struct BendingArm : DemoPiece {
    DemoInstance* instance = nullptr;
    Transform3d pose;
    SkeletonEvaluator evaluator;
    RestPoseSampler sampler{&evaluator};
};

Basis3d TurnAboutZ(double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    Basis3d b;
    b.axisX = {c, s, 0.0};
    b.axisY = {-s, c, 0.0};
    b.axisZ = {0.0, 0.0, 1.0};
    return b;
}

void Bend(BendingArm& arm, double seconds) {
    const double phase = std::sin(kTwoPi * seconds / kSwingPeriod);
    SkeletonEvaluator& e = arm.evaluator;
    e.SetRootTransform(arm.pose);
    Basis3d elbow, hand;
    arm.pose.axes.MultiplyBasis(TurnAboutZ(kElbowAmplitude * phase), elbow);
    arm.pose.axes.MultiplyBasis(TurnAboutZ((kElbowAmplitude + kHandAmplitude) * phase), hand);
    e.SetJointRotation(kElbow, elbow);
    e.SetJointRotation(kHand, hand);
    e.Evaluate(arm.sampler);
    e.ClearOverrides();
    for (int32_t j = 0; j < e.JointCount() && j < arm.instance->JointCount(); ++j)
        arm.instance->SetJoint(j, e.SkinMatrices()[j]);
}

}  // namespace

void AddArm(StandInScene& scene) {
    auto arm = std::make_unique<BendingArm>();
    arm->pose.SetScaledIdentity(1.0);
    arm->pose.axes.axisX = {1.0, 0.0, 0.0};
    arm->pose.axes.axisY = {0.0, 0.0, 1.0};
    arm->pose.axes.axisZ = {0.0, -1.0, 0.0};
    arm->pose.translation = {kArmX, kArmY, 0.0};
    arm->instance = scene.AddInstance(kArmModel, arm->pose);
    if (arm->instance == nullptr) return;
    if (!arm->evaluator.SetSkeleton(arm->instance->block->Skeleton()) ||
        arm->evaluator.JointCount() <= kHand) {
        LogLine(kLogError, "demo scene: the arm has no three-joint skeleton");
        return;
    }
    BendingArm* kept = scene.Keep(std::move(arm));
    Bend(*kept, scene.Time());
    scene.AddUpdate([kept](StandInScene& s, double) { Bend(*kept, s.Time()); });
}

}  // namespace demo
