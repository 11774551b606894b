/*
 * Binds a particle render part of the barrel model and hangs it on the barrel's instance, so that
 * the two are drawn together. The constructor folds the part's rest joints into one fixed
 * transform, and Step advances the plume's time and carries that transform along with the barrel's
 * current pose. AddDemoSmoke hands the object to the scene and registers Step once binding has
 * worked.
 */
#include "demo/demo_smoke.h"

#include <memory>

#include "demo/demo_objects.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/model_data.h"

namespace demo {

DemoSmoke::DemoSmoke(DemoInstance& barrel, int32_t renderPart) : barrel_(barrel) {
    joint_.SetScaledIdentity(1.0);
    const SkeletonData* skeleton = barrel.block->Skeleton();
    if (skeleton == nullptr || !part.Bind(skeleton, barrel.block, renderPart)) return;
    // The joint at rest: its offsets from the root, parents first.
    const int32_t joints = int32_t(skeleton->joints.count);
    int32_t j = part.definition->joint;
    // Climbs from the part's joint to the root, applying each rest transform on the way; the step
    // limit ends the walk even if the parent links form a loop.
    for (int32_t steps = 0; j >= 0 && j < joints && steps < joints; ++steps) {
        const SkeletonJoint& joint = skeleton->joints[uint32_t(j)];
        model::TransformFromRows(joint.rest).ApplyTo(joint_);
        j = joint.parent;
    }
    part.kind = 1;
    part.followsBone = 0;
    part.instance = &barrel.instance;
    drawn_[0] = &part;
    barrel.instance.renderParts = drawn_;
    barrel.instance.renderPartCount = 1;
    Step(0.0);
}

DemoSmoke::~DemoSmoke() {
    // Cleared only while the instance still points at this array, which dies with the object.
    if (barrel_.instance.renderParts == drawn_) {
        barrel_.instance.renderParts = nullptr;
        barrel_.instance.renderPartCount = 0;
    }
}

void DemoSmoke::Step(double seconds) {
    if (!Ready()) return;
    part.AdvanceTime(seconds);
    Transform3d at = joint_;
    barrel_.Pose().ApplyTo(at);
    part.local = at;
}

DemoSmoke* AddDemoSmoke(StandInScene& scene) {
    DemoInstance* barrel = scene.FindInstance(kBarrelModel);
    const SkeletonData* skeleton = barrel != nullptr ? barrel->block->Skeleton() : nullptr;
    if (skeleton == nullptr || uint32_t(kSmokeRenderPart) >= skeleton->renderParts.count) {
        LogLine(kLogError, "demo scene: the barrel's smoke is missing");
        return nullptr;
    }
    DemoSmoke* smoke = scene.Keep(std::make_unique<DemoSmoke>(*barrel, kSmokeRenderPart));
    if (!smoke->Ready()) {
        LogLine(kLogError, "demo scene: the barrel's smoke cannot be bound");
        return nullptr;
    }
    scene.AddUpdate([smoke](StandInScene&, double seconds) { smoke->Step(seconds); });
    return smoke;
}

}  // namespace demo
