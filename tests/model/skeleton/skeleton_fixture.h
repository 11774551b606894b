// Skeleton blocks and samplers for the evaluator tests: a block written from a
// list of joints, a sampler that hands out given local transforms and logs
// its calls, and Eigen's side of the comparisons.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/transform3d.h"
#include "model/skeleton/joint_sampler.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model_block_writer/model_block_writer.h"
#include "runtime/content/model_data.h"

using namespace model;

struct TestJoint {
    Transform3d rest;  // model space; stored as floats
    int32_t parent = -1;
    uint32_t flags = 0;
};

// A model block from the model block writer with these joints and this
// order list; its skeleton is what evaluators bind.
class SkeletonBlock {
public:
    SkeletonBlock(const std::vector<TestJoint>& joints, const std::vector<int32_t>& order) {
        tools::ModelDesc model;
        for (size_t j = 0; j < joints.size(); ++j) {
            const Transform3d& r = joints[j].rest;
            tools::JointDesc joint;
            joint.name = "joint" + std::to_string(j);
            joint.parent = joints[j].parent;
            joint.flags = joints[j].flags;
            joint.rest = {float(r.axes.axisX.x),  float(r.axes.axisX.y),  float(r.axes.axisX.z),
                          float(r.axes.axisY.x),  float(r.axes.axisY.y),  float(r.axes.axisY.z),
                          float(r.axes.axisZ.x),  float(r.axes.axisZ.y),  float(r.axes.axisZ.z),
                          float(r.translation.x), float(r.translation.y), float(r.translation.z)};
            model.joints.push_back(joint);
        }
        model.order = order;
        bytes_ = tools::ModelBlockBytes(model);
    }

    const SkeletonData* data() const {
        return reinterpret_cast<const ModelData*>(bytes_.data())->Skeleton();
    }
    // Whether the load check accepts the block.
    bool Passes() const { return ModelData::Check(bytes_.data(), uint32_t(bytes_.size())); }

private:
    std::vector<uint8_t> bytes_;
};

inline Transform3d IdentityTransform() {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

inline Transform3d Translation(double x, double y, double z) {
    Transform3d t = IdentityTransform();
    t.translation = {x, y, z};
    return t;
}

// Hands out one given transform per joint and logs its calls: "R" IsReady,
// "B" Begin (with "-" for a null root), "S<j>", "A<j>", "E".
class ScriptedSampler : public JointSampler {
public:
    explicit ScriptedSampler(std::vector<Transform3d> locals) : locals_(std::move(locals)) {}

    bool IsReady() override {
        log += "R ";
        return ready;
    }
    void Begin(const Transform3d* root) override { log += root != nullptr ? "B " : "B- "; }
    void End() override { log += "E "; }
    void SampleJoint(int joint, Transform3d*, Transform3d* out) override {
        log += "S" + std::to_string(joint) + " ";
        *out = locals_[joint];
    }
    void AfterJoint(int joint, Transform3d* joints) override {
        log += "A" + std::to_string(joint) + " ";
        seenAfter.push_back(joints[joint]);
    }

    bool ready = true;
    std::string log;
    std::vector<Transform3d> seenAfter;

private:
    std::vector<Transform3d> locals_;
};
