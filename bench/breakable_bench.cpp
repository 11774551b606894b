// Breaking a 200-piece wall with one hit, and the search index that the
// physics hull of a broken model gets, against CGAL's AABB tree built on
// the same triangles.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "geometry/model_part_state.h"
#include "geometry/physics/box_tree.h"
#include "geometry/physics/breakable_mesh.h"
#include "geometry/physics/breaking.h"
#include "geometry/physics/motion_world_host.h"
#include "geometry/shape_mesh_index.h"
#include "geometry/tri_mesh.h"
#include "model_block_writer/breakable_writer.h"
#include "peer_ratio.h"
#include "runtime/base/mt_random.h"

#if BENCH_CGAL
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#endif

using namespace geometry;

namespace {

// One wall model: its description and state, no part shapes.
class WallHost : public MotionWorldHost {
public:
    std::vector<uint8_t> description;
    // The host owns the state: SetBreakableState deletes the old one when it is replaced, and the
    // destructor deletes the last.
    BreakableMeshState* state = nullptr;
    uint32_t flags = 0;

    ~WallHost() override { delete state; }
    void SetPhysicsActive(void*, bool) override {}
    void SyncFromPhysics(void*) override {}
    uint32_t& InstanceFlags(void*) override { return flags; }
    int32_t BodyCount(void*) override { return 0; }
    ModelBody* Body(void*, int32_t) override { return nullptr; }
    bool HoldsRagdollJoints(void*) override { return false; }
    bool DriverOrder(void*, double&) override { return false; }
    const void* BreakableDescription(void*, uint64_t* size) override {
        *size = description.size();
        // The pointer leads straight into the vector, so description must not be changed while a
        // caller still reads it.
        return description.data();
    }
    BreakableMeshState* BreakableState(void*) override { return state; }
    void SetBreakableState(void*, BreakableMeshState* s) override {
        // Setting the same pointer again must not delete the state that is about to be kept. Null
        // drops the state and leaves the wall without one.
        if (s != state) delete state;
        state = s;
    }
};

// A 20 x 10 wall; an area hit in its middle breaks about 20 pieces.
void BM_BreakPiecesByHit(benchmark::State& run) {
    // The host ignores its instance argument, so its own address serves as the handle below.
    WallHost host;
    host.description =
        tools::BreakableDescriptionBytes(tools::BreakableWall(20, 10, 0.5f, 0.5f, 0.3f));
    MtRandom random;
    // The seed is set once, so every run draws the same sequence, but successive iterations
    // continue it and may break different pieces.
    random.Seed(1);
    for (auto _ : run) {
        run.PauseTiming();
        // Dropping the state makes each hit meet an unbroken wall. It happens with the clock
        // stopped, so freeing the old state is not measured.
        host.SetBreakableState(&host, nullptr);
        run.ResumeTiming();
        BreakPiecesByHit(host, &host, -1, {5.0, 2.5, 0.0}, {0.0, 0.0, 1.0}, 1.0, false, random);
        // The state was null before the hit, so this read relies on the hit having stored a new
        // one through SetBreakableState.
        benchmark::DoNotOptimize(host.state->indices.count);
    }
}
BENCHMARK(BM_BreakPiecesByHit);

// About n triangles of box hulls scattered like a broken wall's.
const TriMesh& Hull(int n) {
    // Meshes are made once per n and kept until the process ends. The vector holds pointers, so
    // references handed out earlier survive its growth, and both index builders get the very same
    // mesh for one n.
    static std::vector<std::pair<int, TriMesh*>> made;
    for (auto& m : made)
        if (m.first == n) return *m.second;
    std::mt19937 random{uint32_t(n)};
    std::uniform_real_distribution<float> at(0.0f, 20.0f), size(0.3f, 1.0f);
    std::vector<BoxF> boxes;
    // With 12 triangles to a box the count is rounded up: 100 asks for 9 boxes (108 triangles),
    // 1000 for 84 (1008).
    for (int i = 0; i < (n + 11) / 12; ++i) {
        // The boxes start within a 20 x 10 x 1 slab. Braces evaluate from left to right, which
        // fixes the order of the random draws; plain function arguments would not.
        const Vector3f lo = {at(random), at(random) / 2, at(random) / 20};
        boxes.push_back({lo, {lo.x + size(random), lo.y + size(random), lo.z + size(random)}});
    }
    auto* mesh = new TriMesh;
    BoxesToMesh(*mesh, boxes.data(), int32_t(boxes.size()));
    made.emplace_back(n, mesh);
    return *mesh;
}

void BM_HullIndexBuild(benchmark::State& run) {
    const TriMesh& mesh = Hull(int(run.range(0)));
    for (auto _ : run) {
        // A new builder each time means every iteration builds from nothing, and its clean-up is
        // timed too.
        ShapeMeshIndexBuilder builder;
        builder.Build(mesh, false);
        benchmark::DoNotOptimize(builder.cells.count);
    }
    // The rate uses the real triangle count, not the requested n, which is a little smaller.
    run.SetItemsProcessed(run.iterations() * mesh.TriangleCount());
}
BENCHMARK(BM_HullIndexBuild)->Arg(100)->Arg(1000)->Arg(10000);

#if BENCH_CGAL
using Kernel = CGAL::Simple_cartesian<double>;
using Triangle = Kernel::Triangle_3;
using Iterator = std::vector<Triangle>::const_iterator;
using Tree =
    CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_triangle_primitive<Kernel, Iterator>>>;

void BM_CgalAabbTreeBuild(benchmark::State& run) {
    const TriMesh& mesh = Hull(int(run.range(0)));
    // The conversion to CGAL's double triangles is done before the timing. The trees keep
    // iterators into this vector, so it must stay unchanged while they live.
    std::vector<Triangle> triangles;
    for (int t = 0; t < mesh.TriangleCount(); ++t) {
        Kernel::Point_3 p[3];
        for (int k = 0; k < 3; ++k) {
            const Vector3f& v = mesh.vertices[int(mesh.indices[3 * t + k])];
            p[k] = {v.x, v.y, v.z};
        }
        triangles.emplace_back(p[0], p[1], p[2]);
    }
    for (auto _ : run) {
        Tree tree(triangles.cbegin(), triangles.cend());
        // CGAL may put the building off until the first query, and no query is made here, so the
        // explicit call makes sure the work is timed.
        tree.build();
        benchmark::DoNotOptimize(tree.size());
    }
    run.SetItemsProcessed(run.iterations() * mesh.TriangleCount());
}
BENCHMARK(BM_CgalAabbTreeBuild)->Arg(100)->Arg(1000)->Arg(10000);
#endif

}  // namespace

// BM_BreakPiecesByHit has no peer and stands in no pair. The peers named here are registered only
// when BENCH_CGAL is set.
int main(int argc, char** argv) {
    // Target: ours at most 3x the peer.
    return RunWithPeerRatios(argc, argv,
                             {{"BM_HullIndexBuild/100", "BM_CgalAabbTreeBuild/100"},
                              {"BM_HullIndexBuild/1000", "BM_CgalAabbTreeBuild/1000"},
                              {"BM_HullIndexBuild/10000", "BM_CgalAabbTreeBuild/10000"}});
}
