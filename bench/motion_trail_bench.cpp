// Motion trails: 32 trails of 255 samples, each updated once (a new sample,
// so the full trail drops its oldest) and its strip written into the
// device's first batch, on a device that only takes the calls. The peer
// writes the same vertices of the same samples by linear interpolation,
// with no spline, no parameters and no split test. Prints vertices per ms
// and the time ratio (target <= 3).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "../tests/effects/support/recording_effect_device.h"
#include "../tests/effects/support/trail_support.h"
#include "effects/trails/motion_trail.h"
#include "peer_ratio.h"
#include "render/camera.h"
#include "render/view.h"

using namespace effects;

namespace {

constexpr int kTrails = 32;

// Trails whose blades circle the origin, one sample further each update.
struct TrailSet {
    TrailSet() {
        view.camera = &camera;
        camera.pose.Set(effects_test::TrailRig::Turned(0.0, 0.0, 0.0, 20.0));
        for (int t = 0; t < kTrails; ++t) {
            auto& rig = rigs.emplace_back(std::make_unique<effects_test::TrailRig>());
            rig->Blade({1.0f, 0.0f, 0.0f}, {2.0f + 0.1f * float(t % 4), 0.0f, 0.0f});
            rig->definition.frontDelay = EffectParam::MakeNumber(100.0f);
            rig->Start();
        }
        for (int n = 0; n < kTrailMaxSamples; ++n) Advance();
    }
    // One step of every model and of its trail.
    void Advance() {
        ++step;
        for (auto& rig : rigs) {
            rig->model.time.time = 0.01 * step;
            rig->model.evaluator->Joints()[0] =
                effects_test::TrailRig::Turned(0.3 * step, 0.0, 0.0, 0.01 * step);
            rig->trail->Update();
        }
    }

    std::vector<std::unique_ptr<effects_test::TrailRig>> rigs;
    render::Camera camera;
    render::View view;
    int64_t step = 0;
};

int64_t DrawnVertices(const effects_test::RecordingEffectDevice& device) {
    int64_t n = 0;
    for (const auto& draw : device.recorder.draws) n += 3 * int64_t(draw.count);
    return n;
}

void BM_TrailUpdateAndStrip(benchmark::State& state) {
    TrailSet set;
    effects_test::RecordingEffectDevice device;
    int64_t vertices = 0;
    for (auto _ : state) {
        device.recorder.draws.clear();
        set.Advance();
        for (auto& rig : set.rigs)
            DrawTrailStrip(device.owner, set.view, *rig->trail, kTrailColourPass, 1.0f);
        vertices += DrawnVertices(device);
    }
    state.counters["vertices/ms"] =
        benchmark::Counter(double(vertices) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrailUpdateAndStrip);

// The same quads between the same samples, each corner on the straight line
// between two slots.
void LinearStrip(render::dx9::Device& device, const MotionTrail& trail) {
    render::DrawBatch& batch = device.batches[0];
    const int32_t divisions = TrailDivisions(*trail.source);
    for (int32_t i = trail.firstLive; i + 1 < trail.count; ++i) {
        const int32_t steps = TrailSteps(trail.interval[i + 1]);
        const Vector3f &a0 = trail.pointA[i], &a1 = trail.pointA[i + 1];
        const Vector3f &b0 = trail.pointB[i], &b1 = trail.pointB[i + 1];
        for (int32_t step = 0; step < steps; ++step) {
            const float t[2] = {float(step) / float(steps), float(step + 1) / float(steps)};
            Vector3f a[2], b[2];
            for (int k = 0; k < 2; ++k) {
                a[k] = {a0.x + (a1.x - a0.x) * t[k], a0.y + (a1.y - a0.y) * t[k],
                        a0.z + (a1.z - a0.z) * t[k]};
                b[k] = {b0.x + (b1.x - b0.x) * t[k], b0.y + (b1.y - b0.y) * t[k],
                        b0.z + (b1.z - b0.z) * t[k]};
            }
            for (int32_t j = 0; j < divisions; ++j) {
                const float across[2] = {float(j) / float(divisions),
                                         float(j + 1) / float(divisions)};
                Vector3f p[4];
                for (int k = 0; k < 4; ++k) {
                    const Vector3f& from = a[k & 1];
                    const Vector3f& to = b[k & 1];
                    const float s = across[k >> 1];
                    p[k] = {from.x + (to.x - from.x) * s, from.y + (to.y - from.y) * s,
                            from.z + (to.z - from.z) * s};
                }
                render::BatchVertex* out = batch.ReserveVertices(6);
                if (out == nullptr) continue;
                const int order[6] = {1, 0, 2, 2, 3, 1};
                for (int n = 0; n < 6; ++n) {
                    const Vector3f& q = p[order[n]];
                    out[n].x = q.x;
                    out[n].y = q.y;
                    out[n].z = q.z;
                    out[n].colour = 0xFFFFFFFFu;
                    out[n].u = t[order[n] & 1];
                    out[n].v = across[order[n] >> 1];
                    out[n].u2 = t[order[n] & 1];
                    out[n].v2 = across[order[n] >> 1];
                }
            }
        }
    }
    batch.Flush();
}

void BM_LinearStrip(benchmark::State& state) {
    TrailSet set;
    effects_test::RecordingEffectDevice device;
    int64_t vertices = 0;
    for (auto _ : state) {
        device.recorder.draws.clear();
        set.Advance();
        for (auto& rig : set.rigs) LinearStrip(device.owner, *rig->trail);
        vertices += DrawnVertices(device);
    }
    state.counters["vertices/ms"] =
        benchmark::Counter(double(vertices) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinearStrip);

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv, {{"BM_TrailUpdateAndStrip", "BM_LinearStrip"}});
}
