// A motion trail over a model whose one joint the test moves: the blade's
// source, the trail definition and the scene's light state holding the
// trail.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "effects/editors/effect_editors.h"
#include "effects/lights/scene_light_state.h"
#include "effects/trails/motion_trail.h"
#include "geometry/transform3d.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model_block_writer/model_block_writer.h"
#include "runtime/content/model_data.h"

namespace effects_test {

class TrailRig {
public:
    TrailRig() {
        tools::ModelDesc desc;
        tools::JointDesc joint;
        joint.name = "blade";
        desc.joints.push_back(joint);
        desc.order = {0};
        bytes_ = tools::ModelBlockBytes(desc);
        auto* evaluator = new model::SkeletonEvaluator();
        evaluator->SetSkeleton(
            reinterpret_cast<const runtime::ModelData*>(bytes_.data())->Skeleton());
        model.evaluator = evaluator;
        source.joint = 0;
        trail = effects::CreateTrail(scene, source);
    }
    ~TrailRig() {
        if (trail != nullptr) trail->Remove();
        delete trail;
    }
    TrailRig(const TrailRig&) = delete;
    TrailRig& operator=(const TrailRig&) = delete;

    // The blade from a to b in the joint's frame.
    void Blade(const geometry::Vector3f& a, const geometry::Vector3f& b) {
        source.pointA = a;
        source.pointB = b;
    }
    void Start(double time = 0.0) {
        model.time.time = time;
        trail->model = &model;
        trail->definition = &definition;
        trail->Init();
    }
    // The model's time and the joint's world transform, then the scene's
    // update.
    void Step(double time, const geometry::Transform3d& joint) {
        model.time.time = time;
        model.evaluator->Joints()[0] = joint;
        effects::UpdateTrails(scene);
    }
    // The joint turned by angle (radians) about Z, moved to (x, y, z).
    static geometry::Transform3d Turned(double angle, double x = 0.0, double y = 0.0,
                                        double z = 0.0) {
        geometry::Transform3d t;
        t.SetScaledIdentity(1.0);
        const double c = std::cos(angle), s = std::sin(angle);
        t.axes.axisX = {c, s, 0.0};
        t.axes.axisY = {-s, c, 0.0};
        t.translation = {x, y, z};
        return t;
    }

    effects::TrailEditor definition;
    effects::TrailSource source;
    effects::SceneLightState scene;
    effects::MotionTrail* trail = nullptr;

private:
    std::vector<uint8_t> bytes_;

public:
    model::ModelInstance model;  // after the block its skeleton lies in
};

}  // namespace effects_test
