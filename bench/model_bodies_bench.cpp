// Reading physics poses back: bodies synced per ms by a model's
// SyncFromPhysics (joint transforms, skinning matrices, world transforms and
// part matrices, the root from the main body) for models of 8 and 32 box
// bodies on a chain, against a raw loop in the same run that reads
// dBodyGetPosition and dBodyGetRotation of the same bodies into float
// transforms.
#include <benchmark/benchmark.h>
#include <ode/ode.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/geometry_tree.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/ode_world.h"
#include "model/body/model_world_host.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/simple_skeleton.h"
#include "model_block_writer/model_block_writer.h"
#include "peer_ratio.h"

using namespace model;

namespace {

class BenchScene : public ModelScene {
public:
    MotionWorld* Physics() override { return &world; }
    GeometryTree tree;
    MotionWorld world;
};

// n joints in a row, a box body on each, hinged to the next.
std::vector<uint8_t> ChainBlock(int n) {
    tools::ModelDesc model;
    for (int k = 0; k < n; ++k) {
        const float x = float(k);
        model.joints.push_back(
            {"joint" + std::to_string(k), k - 1, {1, 0, 0, 0, 1, 0, 0, 0, 1, x, 0, 0}, 0});
        model.bodies.push_back({0,
                                0,
                                0,
                                -1,
                                k,
                                {{kBodyShapeBox,
                                  {1, 0, 0, 0, 1, 0, 0, 0, 1, x + 0.1f, 0.05f, 0},
                                  {0.8f, 0.3f, 0.4f},
                                  0,
                                  1.0f + 0.1f * x}}});
        if (k > 0) model.bodyJoints.push_back({k - 1, k, {1, 0, 0}, {0, 0, 1}, {x - 0.5f, 0, 0}});
    }
    return tools::ModelBlockBytes(model);
}

// A placed model of n bodies in physics, its rigid bodies moved to random
// poses as a physics step would leave them.
struct PhysicsModel {
    explicit PhysicsModel(int n) : block(ChainBlock(n)) {
        scene.world.Create(&scene.tree, &ModelHost());
        element.index = -1;
        element.block = reinterpret_cast<ModelData*>(block.data());
        model.element = &element;
        model.scene = &scene;
        auto* skeleton = new SimpleSkeleton;
        skeleton->SetSkeleton(model.Skeleton());
        model.evaluator = skeleton;
        model.flags = 0;
        model.BindBodyRecords();
        model.StartPhysicsBodies();
        model.SetPhysicsActive(true);
        std::mt19937 random(69);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (ModelBody* body : model.bodies) {
            if (body->odeBody == nullptr) continue;
            dBodyID id = body->odeBody->id;
            const dQuaternion q = {u(random), u(random), u(random), u(random)};
            dBodySetQuaternion(id, q);
            dBodySetPosition(id, 5 * u(random), 5 * u(random), 5 * u(random));
            ids.push_back(id);
        }
    }
    ~PhysicsModel() {
        model.RemoveBodies();
        model.element = nullptr;
    }
    bool Ready() const {
        return ids.size() == size_t(model.bodies.count) && (model.flags & kModelPhysicsActive) != 0;
    }

    std::vector<uint8_t> block;
    BenchScene scene;
    LoadedElement element;
    ModelInstance model;
    std::vector<dBodyID> ids;
};

void SetBodiesPerMs(benchmark::State& state, int bodies) {
    state.counters["bodies synced per ms"] =
        benchmark::Counter(double(bodies) / 1000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SyncFromPhysics(benchmark::State& state) {
    const int n = int(state.range(0));
    PhysicsModel m(n);
    if (!m.Ready()) {
        state.SkipWithError("no rigid bodies");
        return;
    }
    for (auto _ : state) {
        m.model.SyncFromPhysics();
        benchmark::DoNotOptimize(m.model.evaluator->SkinMatrices());
        benchmark::ClobberMemory();
    }
    SetBodiesPerMs(state, n);
}
BENCHMARK(BM_SyncFromPhysics)->Arg(8)->Arg(32);

// The peer: each body's position and rotation rows straight into a float
// transform.
void BM_RawOdeRead(benchmark::State& state) {
    const int n = int(state.range(0));
    PhysicsModel m(n);
    if (!m.Ready()) {
        state.SkipWithError("no rigid bodies");
        return;
    }
    std::vector<Transform34f> out(static_cast<size_t>(n));
    for (auto _ : state) {
        for (size_t i = 0; i < m.ids.size(); ++i) {
            const dReal* p = dBodyGetPosition(m.ids[i]);
            const dReal* r = dBodyGetRotation(m.ids[i]);
            Transform34f& t = out[i];
            t.axes.axisX = {float(r[0]), float(r[4]), float(r[8])};
            t.axes.axisY = {float(r[1]), float(r[5]), float(r[9])};
            t.axes.axisZ = {float(r[2]), float(r[6]), float(r[10])};
            t.translation = {float(p[0]), float(p[1]), float(p[2])};
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetBodiesPerMs(state, n);
}
BENCHMARK(BM_RawOdeRead)->Arg(8)->Arg(32);

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv,
                             {{"BM_SyncFromPhysics/8", "BM_RawOdeRead/8"},
                              {"BM_SyncFromPhysics/32", "BM_RawOdeRead/32"}});
}
