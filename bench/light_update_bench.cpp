// The per-view light update: 500 point lights seen from two views (zone
// and sphere tests, shadow scores, the sorted visible list), lights per
// millisecond. Peer: a plain loop of the same sphere tests and scores into
// a vector, then std::sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "effects/light_update.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "model/model_scene.h"
#include "peer_ratio.h"

using namespace effects;

namespace {

constexpr int kLights = 500;

// Lights scattered over a 200-unit square, some without shadows, at
// ranges that keep a few far ones out of the low-detail reach.
void Fill(SceneLightState& state) {
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, which a
        // float holds exactly.
        return float(seed >> 8) / 16777216.0f;
    };
    for (int i = 0; i < kLights; ++i) {
        const int at = state.lights.Grow(1);
        // The light is constructed in place, in the slot that Grow has just added.
        SceneLight* l = new (&state.lights[at]) SceneLight();
        l->kind = 3;
        // Values inside braces are evaluated from left to right, so the draws reach the fields in
        // a fixed order and both benchmarks get the same lights.
        l->position = {next() * 200.0f - 100.0f, next() * 10.0f, next() * 200.0f - 100.0f};
        l->colour = {next(), next(), next()};
        // Every fifth light, 100 of the 500, goes without the shadow flag.
        l->flags = kLightRangeFalloff | (i % 5 == 0 ? 0u : kLightCastsShadow);
        l->fogStart = 5.0f + next() * 20.0f;
        // The end lies at least 10 beyond the start, which gives ranges from 15 to just under 75.
        l->fogEnd = l->fogStart + 10.0f + next() * 40.0f;
        // With all bits set, each light passes the zone mask for both view bits, 1 and 2.
        l->zoneMask = ~0u;
    }
}

model::SceneView View(int i) {
    model::SceneView view;
    view.bit = 1u << i;
    view.position = {i == 0 ? -20.0 : 30.0, 2.0, i == 0 ? 10.0 : -15.0};
    return view;
}

void BM_UpdateLights(benchmark::State& state) {
    model::ModelScene scene;
    SceneLightState lights;
    lights.scene = &scene;
    Fill(lights);
    const model::SceneView views[2] = {View(0), View(1)};
    int64_t done = 0;
    for (auto _ : state) {
        for (const model::SceneView& view : views) {
            UpdateLights(lights, view, 2, false);
            benchmark::DoNotOptimize(VisibleLights().head);
            done += kLights;
        }
    }
    // Two views of 500 lights add 1000 per iteration. The factor turns a rate per second into one
    // per millisecond: 2,000,000 lights per second show as 2000.
    state.counters["lights_per_ms"] =
        benchmark::Counter(double(done) * 1e-3, benchmark::Counter::kIsRate);
    lights.Clear();
}
BENCHMARK(BM_UpdateLights);

void BM_PlainLoopAndSort(benchmark::State& state) {
    model::ModelScene scene;
    SceneLightState lights;
    lights.scene = &scene;
    Fill(lights);
    const model::SceneView views[2] = {View(0), View(1)};
    std::vector<SceneLight*> visible;
    // Room for all lights up front, which clear() keeps, so push_back does not allocate inside the
    // timed loop.
    visible.reserve(kLights);
    int64_t done = 0;
    for (auto _ : state) {
        for (const model::SceneView& view : views) {
            visible.clear();
            const Vector3f eye = {float(view.position.x), float(view.position.y),
                                  float(view.position.z)};
            model::ModelScene* s = lights.scene;
            for (SceneLight& l : lights.lights) {
                const Vector3d centre = {l.position.x, l.position.y, l.position.z};
                // The mask is tested first, so a light outside the view's zone skips the costlier
                // sphere test.
                const bool seen = (l.zoneMask & view.bit) != 0 &&
                                  s->IsLightSphereVisible(view, l, centre, l.fogEnd);
                // The score is computed for unseen lights as well and stored in the light, where
                // the sort below reads it; the highest comes first.
                l.shadowScore = ShadowScore(l, eye);
                if (seen) visible.push_back(&l);
            }
            std::sort(visible.begin(), visible.end(), [](const SceneLight* a, const SceneLight* b) {
                return a->shadowScore > b->shadowScore;
            });
            benchmark::DoNotOptimize(visible.data());
            done += kLights;
        }
    }
    state.counters["lights_per_ms"] =
        benchmark::Counter(double(done) * 1e-3, benchmark::Counter::kIsRate);
    lights.Clear();
}
BENCHMARK(BM_PlainLoopAndSort);

}  // namespace

int main(int argc, char** argv) {
    // The hooks are installed once, before any light update runs.
    InstallSceneLightHooks();
    benchmark::Initialize(&argc, argv);
    // The names must match the registered functions: the measured code first, its peer second.
    PeerRatioReporter reporter(std::vector<PeerPair>{{"BM_UpdateLights", "BM_PlainLoopAndSort"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
