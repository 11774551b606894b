// Skeleton evaluation: ns per joint of a simple skeleton's step (index order,
// rest-pose sampler, skinning matrices) for 20, 60 and 120 joints. The peer
// is the same forward kinematics and skinning with Eigen's Affine3d over the
// same hierarchy, with the inverse rest transforms cached as ours are.
// Beside it, "models stepped per ms": the model step of 1,000 models
// without a clip (the counter is a rate of thousands, so its "/s" reads
// as per ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/instance/model_instance.h"
#include "model/skeleton/simple_skeleton.h"
#include "model_block_writer/model_block_writer.h"
#include "peer_ratio.h"

#if __has_include(<Eigen/Geometry>)
#include <Eigen/Geometry>
#define SKELETON_BENCH_EIGEN 1
#endif

using namespace model;

namespace {

struct Joint {
    Transform3d rest;  // model space
    int32_t parent;
};

// A random tree, parents before children, at rigid rests.
std::vector<Joint> RandomSkeleton(int n) {
    std::mt19937 random(66 + n);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<Joint> joints(n);
    for (int j = 0; j < n; ++j) {
        Vector3d axis = {value(random), value(random), value(random) + 2.0};
        axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
        Transform3d& t = joints[j].rest;
        t.axes.SetAxisAngleVector(3.0 * value(random), axis);
        t.translation = {value(random), value(random) + 2.0 * j, value(random)};
        joints[j].parent = j == 0 ? -1 : std::uniform_int_distribution<int>(0, j - 1)(random);
    }
    return joints;
}

// A model block from the model block writer with these joints.
std::vector<uint8_t> ModelBlock(const std::vector<Joint>& joints) {
    tools::ModelDesc model;
    for (size_t j = 0; j < joints.size(); ++j) {
        const Transform3d& t = joints[j].rest;
        tools::JointDesc joint;
        joint.name = "joint" + std::to_string(j);
        joint.parent = joints[j].parent;
        joint.rest = {float(t.axes.axisX.x),  float(t.axes.axisX.y),  float(t.axes.axisX.z),
                      float(t.axes.axisY.x),  float(t.axes.axisY.y),  float(t.axes.axisY.z),
                      float(t.axes.axisZ.x),  float(t.axes.axisZ.y),  float(t.axes.axisZ.z),
                      float(t.translation.x), float(t.translation.y), float(t.translation.z)};
        model.joints.push_back(joint);
    }
    return tools::ModelBlockBytes(model);
}

void SetJointsPerSecond(benchmark::State& state, int joints) {
    state.counters["per_joint"] =
        benchmark::Counter(double(joints), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

void BM_SimpleSkeletonStep(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<uint8_t> block = ModelBlock(RandomSkeleton(n));
    SimpleSkeleton skeleton;
    if (!skeleton.SetSkeleton(reinterpret_cast<const ModelData*>(block.data())->Skeleton())) {
        state.SkipWithError("binding failed");
        return;
    }
    Transform3d placed;
    placed.axes.SetAxisAngle(0.5, 0.0, 1.0, 0.0);
    placed.translation = {3.0, 0.0, -2.0};
    skeleton.SetRootTransform(placed);
    skeleton.ClearOverrides();
    for (auto _ : state) {
        skeleton.Step();
        benchmark::DoNotOptimize(skeleton.SkinMatrices());
        benchmark::ClobberMemory();
    }
    SetJointsPerSecond(state, n);
}
BENCHMARK(BM_SimpleSkeletonStep)->Arg(20)->Arg(60)->Arg(120);

// The per-model cost of the step itself: 1,000 placed, visible, moving
// models of 20 joints with no clip, action or handler, stepped once each.
void BM_ModelStep(benchmark::State& state) {
    constexpr int kModels = 1000;
    const std::vector<uint8_t> block = ModelBlock(RandomSkeleton(20));
    const SkeletonData* data = reinterpret_cast<const ModelData*>(block.data())->Skeleton();
    std::vector<std::unique_ptr<ModelInstance>> models;
    for (int i = 0; i < kModels; ++i) {
        auto m = std::make_unique<ModelInstance>();
        auto* skeleton = new SimpleSkeleton;
        if (!skeleton->SetSkeleton(data)) {
            skeleton->Release();
            state.SkipWithError("binding failed");
            return;
        }
        m->evaluator = skeleton;
        m->flags = 0;
        models.push_back(std::move(m));
    }
    for (auto _ : state) {
        for (const auto& m : models) m->Step(1.0 / 60);
        benchmark::ClobberMemory();
    }
    state.counters["models stepped per ms"] =
        benchmark::Counter(double(kModels) / 1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ModelStep);

#ifdef SKELETON_BENCH_EIGEN
Eigen::Affine3d ToEigen(const Transform3d& t) {
    Eigen::Affine3d a = Eigen::Affine3d::Identity();
    a.linear().col(0) << t.axes.axisX.x, t.axes.axisX.y, t.axes.axisX.z;
    a.linear().col(1) << t.axes.axisY.x, t.axes.axisY.y, t.axes.axisY.z;
    a.linear().col(2) << t.axes.axisZ.x, t.axes.axisZ.y, t.axes.axisZ.z;
    a.translation() << t.translation.x, t.translation.y, t.translation.z;
    return a;
}

void BM_EigenSkeleton(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<Joint> joints = RandomSkeleton(n);
    std::vector<Eigen::Affine3d> local(n), inverseRest(n), world(n);
    std::vector<Eigen::Matrix<float, 3, 4>> skin(n);
    std::vector<int> parent(n);
    for (int j = 0; j < n; ++j) {
        parent[j] = joints[j].parent;
        const Eigen::Affine3d rest = ToEigen(joints[j].rest);
        inverseRest[j] = rest.inverse();
        local[j] = parent[j] < 0 ? rest : inverseRest[parent[j]] * rest;
    }
    Eigen::Affine3d root = Eigen::Affine3d::Identity();
    root.linear() = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()).toRotationMatrix();
    root.translation() << 3.0, 0.0, -2.0;
    for (auto _ : state) {
        for (int j = 0; j < n; ++j) {
            world[j] = (parent[j] < 0 ? root : world[parent[j]]) * local[j];
            skin[j] = (world[j] * inverseRest[j]).matrix().topRows<3>().cast<float>();
        }
        benchmark::DoNotOptimize(skin.data());
        benchmark::ClobberMemory();
    }
    SetJointsPerSecond(state, n);
}
BENCHMARK(BM_EigenSkeleton)->Arg(20)->Arg(60)->Arg(120);
#endif

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv,
                             {{"BM_SimpleSkeletonStep/20", "BM_EigenSkeleton/20"},
                              {"BM_SimpleSkeletonStep/60", "BM_EigenSkeleton/60"},
                              {"BM_SimpleSkeletonStep/120", "BM_EigenSkeleton/120"}});
}
