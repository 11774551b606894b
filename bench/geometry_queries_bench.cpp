// Ray and distance queries of the geometry tree on a scene of 100k
// triangles (100 placed closed meshes of 1000 triangles), with Embree's
// single-ray rtcIntersect1 on the same world triangles and the same rays
// in the same run. Prints rays and distance queries per second and how
// many times slower (>1) the tree's rays are than Embree's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/shape_mesh_block.h"
#include "sphere_field.h"

using namespace geometry;

namespace {

constexpr int kShapes = 100;
constexpr int kQueries = 4096;
// Full extent of the scene. Ray targets and query points lie within half of it, -30 to 30, and ray
// origins within 0.6 of it, -36 to 36, so some rays start outside the box that the targets fill.
constexpr double kSceneSize = 60.0;

struct Scene {
    // Has to stay above field: members are initialised in the order they are declared, and field's
    // initialiser is handed this engine. The constructor then goes on drawing from it.
    std::mt19937 random{17};
    bench::SphereField field{random, kShapes, kSceneSize};
    std::vector<Vector3d> origins, directions, points;

    Scene() {
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        const std::vector<Vector3d>& centres = field.centres;
        // Half the rays aim at a shape, half go anywhere.
        for (int i = 0; i < kQueries; ++i) {
            const Vector3d o = {0.6 * kSceneSize * value(random), 0.6 * kSceneSize * value(random),
                                0.6 * kSceneSize * value(random)};
            Vector3d target = {0.5 * kSceneSize * value(random), 0.5 * kSceneSize * value(random),
                               0.5 * kSceneSize * value(random)};
            // Even indices swap the random target for the centre of a randomly picked shape, so
            // aimed and free rays alternate through the list.
            if (i % 2 == 0) target = centres[random() % centres.size()];
            Vector3d d;
            // The difference is stored without normalising, so a direction's length varies with
            // the distance between origin and target. The tree and Embree both get it
            // unnormalised.
            target.Subtract(o, d);
            origins.push_back(o);
            directions.push_back(d);
            points.push_back({0.5 * kSceneSize * value(random), 0.5 * kSceneSize * value(random),
                              0.5 * kSceneSize * value(random)});
        }
    }
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so setting up the
// scene isn't measured.
Scene& SharedScene() {
    static Scene scene;
    return scene;
}

void BM_GeometryTreeRay(benchmark::State& state) {
    Scene& scene = SharedScene();
    int i = 0, hits = 0;
    double visits = 0.0, tested = 0.0;
    for (auto _ : state) {
        // A fresh filter for each ray, since the counts read back below belong to one query. Its
        // construction is part of the timed work.
        RayFilter filter;
        filter.origin = scene.origins[i];
        filter.direction = scene.directions[i];
        hits += GeometryTree::RayQuery(scene.field.tree.groups[0], filter) ? 1 : 0;
        visits += filter.visits;
        tested += filter.elementsTested;
        // One iteration is one ray, and the index goes from 4095 back to 0. A run of fewer than
        // 4096 iterations sees only the first rays of the list.
        i = (i + 1) % kQueries;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["triangles"] = scene.field.triangles;
    // Averages per ray: 40960 visits over 4096 iterations show as 10.
    state.counters["visits"] = visits / double(state.iterations());
    state.counters["tested"] = tested / double(state.iterations());
    // Bytes per shape of the stored block and of the copy that rays walk.
    state.counters["block_bytes"] = scene.field.blockBytes / kShapes;
    state.counters["copy_bytes"] = scene.field.copyBytes / kShapes;
}
BENCHMARK(BM_GeometryTreeRay);

void BM_GeometryTreeDistance(benchmark::State& state) {
    Scene& scene = SharedScene();
    int i = 0;
    double sum = 0.0;
    for (auto _ : state) {
        DistanceFilter filter;
        filter.point = scene.points[i];
        GeometryTree::DistanceQuery(scene.field.tree.groups[0], filter);
        // The sum only gives each result a use, so that the compiler can't discard the query; it
        // isn't reported.
        sum += filter.bestSquared;
        i = (i + 1) % kQueries;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeometryTreeDistance);

#if BENCH_EMBREE

void BM_EmbreeIntersect1(benchmark::State& state) {
    Scene& source = SharedScene();
    // Static because the library may call this function several times while it settles on an
    // iteration count, and the Embree scene should be built just once.
    static bench::EmbreeField embree(source.field);
    int i = 0, hits = 0;
    for (auto _ : state) {
        const Vector3d &o = source.origins[size_t(i)], &d = source.directions[size_t(i)];
        // The scene keeps doubles, so the narrowing to float is done for each ray inside the timed
        // loop.
        const float origin[3] = {float(o.x), float(o.y), float(o.z)};
        const float direction[3] = {float(d.x), float(d.y), float(d.z)};
        hits += embree.Hits(origin, direction) ? 1 : 0;
        i = (i + 1) % kQueries;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbreeIntersect1);

#endif

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                // One iteration is one query, and these benchmarks keep the default unit of
                // nanoseconds, so dividing by 1e9 gives seconds per query. Choosing another unit
                // for a benchmark would make PrintRate wrong.
                times_[run.run_name.str()] = run.GetAdjustedCPUTime() / 1e9;  // ns per query
            }
        }
    }
    // The rate is the inverse of the stored time: 500 ns is 5e-7 s, printed as 2000000 per second.
    // A name without a time prints nothing.
    void PrintRate(const char* label, const std::string& name) const {
        auto a = times_.find(name);
        if (a != times_.end() && a->second > 0.0) {
            std::printf("%s per second: %.0f\n", label, 1.0 / a->second);
        }
    }
    void PrintRatio(const char* label, const std::string& ours, const std::string& theirs) const {
        auto a = times_.find(ours), b = times_.find(theirs);
        if (a != times_.end() && b != times_.end() && b->second > 0.0) {
            std::printf("%s time ratio: %.2f\n", label, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRate("GeometryTree::RayQuery rays", "BM_GeometryTreeRay");
    reporter.PrintRate("GeometryTree::DistanceQuery queries", "BM_GeometryTreeDistance");
    // When BENCH_EMBREE is off, the Embree benchmark isn't registered, so this line and the ratio
    // below print nothing.
    reporter.PrintRate("Embree rtcIntersect1 rays", "BM_EmbreeIntersect1");
    reporter.PrintRatio("GeometryTree::RayQuery / Embree rtcIntersect1", "BM_GeometryTreeRay",
                        "BM_EmbreeIntersect1");
    benchmark::Shutdown();
    return 0;
}
