// The billboard pass: 2,000 attached effects (beams, rays and corner-standing
// images over 100 models) and 500 shots in flight with 4 trace images,
// drawn into the device's first batch on a device that only takes the
// calls. The peer writes the same vertices, already made, straight into the
// locked buffer with the same flushes. Prints vertices per ms, the draws
// (one per entry, one per trace image) and the time ratio (target <= 2).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/effects/support/recording_effect_device.h"
#include "effects/billboard_pass.h"
#include "effects/lights/scene_light_state.h"
#include "effects/model_effect.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/model_scene.h"
#include "peer_ratio.h"
#include "render/camera.h"
#include "render/image_package.h"
#include "render/view.h"

using namespace effects;

namespace {

constexpr int kModels = 100;
constexpr int kEffectsPerModel = 20;
constexpr int kShots = 500;
constexpr int kTraceImages = 4;

// SceneTime is constant and the shots do not change between passes, so each pass sees the same
// scene. ShotAt returns a pointer into the vector, which a later push_back may invalidate, and it
// does not check the index.
class ShotScene : public model::ModelScene {
public:
    int32_t ShotCount() override { return int32_t(shots.size()); }
    const model::ShotInFlight* ShotAt(int32_t i) override { return &shots[size_t(i)]; }
    double SceneTime() override { return 10.0; }
    std::vector<model::ShotInFlight> shots;
};

// Members point at one another: the view at the camera, the state at the scene, the shots at
// traces and those at traceEffects and images. A set must therefore stay where it was built and
// not be copied or moved. The set is built the same way each time, so the two benchmarks draw
// equal content.
struct BillboardSet {
    BillboardSet() {
        Transform3d pose;
        pose.SetScaledIdentity(1.0);
        pose.translation = {0.0, 0.0, 30.0};
        camera.pose.Set(pose);
        camera.UpdateProjection();
        camera.UpdateMatrices();
        view.camera = &camera;
        state.scene = &scene;
        // The kinds alternate with k % 3, so the 20 effects of a model are 7 with kEffectEdge, 7
        // with kEffectCastsRay and 6 with no flag.
        const uint32_t kinds[3] = {kEffectEdge, kEffectCastsRay, 0};
        for (int m = 0; m < kModels; ++m) {
            auto* model = new model::ModelInstance();
            Transform3d at;
            at.SetScaledIdentity(1.0);
            // The models form a 10 x 10 grid in the plane z = 0, with x and y from -5 to 4: model
            // 57 stands at (2, 0, 0). The camera is at z = 30.
            at.translation = {double(m % 10) - 5.0, double(m / 10) - 5.0, 0.0};
            model->SetTransform(at, false);
            models.emplace_back(model);
            // The scene gets a plain pointer, while the unique_ptr in models is the owner.
            scene.models.Add(model);
            for (int k = 0; k < kEffectsPerModel; ++k) {
                auto* effect = new effects::ModelEffect();
                effect->flags = kinds[k % 3];
                effect->d = 2.0f;
                effect->r = 0.2f;
                effect->rayDistance = 1.0f;
                effect->image = &images[k % kTraceImages];
                effect->Play();
                // This reference belongs to the set itself; the destructor gives it back through
                // effects after the models have released theirs.
                effect->AddReference();
                effects.push_back(effect);
                auto* link = new model::ObjectLink();
                link->active = 1;
                model->InsertEffect(effect, link);
                // The entry just inserted is the last one. Its frame is turned a quarter about y,
                // so that axisZ runs along world x, across the line from the camera to the grid.
                model::ModelEffectEntry& entry = *model->effects[model->effects.count - 1];
                entry.frame.SetScaledIdentity(1.0);
                entry.frame.axes.axisZ = {1.0, 0.0, 0.0};
                entry.frame.axes.axisX = {0.0, 0.0, -1.0};
            }
        }
        for (int t = 0; t < kTraceImages; ++t) {
            traceEffects[t].image = &images[t];
            traces[t] = {&traceEffects[t], 0.05f, 3.0f, 0.5f};
        }
        for (int s = 0; s < kShots; ++s) {
            model::ShotInFlight shot;
            shot.trace = &traces[s % kTraceImages];
            // The shots share 50 lanes with y from -5 to 4.8, 0.2 apart, so ten shots fly along
            // each lane.
            shot.start = {-10.0f, float(s % 50) * 0.2f - 5.0f, 0.0f};
            shot.end = {10.0f, float(s % 50) * 0.2f - 5.0f, -1.0f};
            shot.fireTime = 1.0;
            shot.time = 1.02;
            scene.shots.push_back(shot);
        }
    }
    // The models let go of their effects before the set drops its own references. The scene is
    // declared before models and so outlives them; the zero count keeps its list from naming
    // deleted models.
    ~BillboardSet() {
        for (auto& model : models) model->ReleaseEffects();
        for (effects::ModelEffect* e : effects) e->Release();
        scene.models.count = 0;
    }

    ShotScene scene;
    effects::SceneLightState state;
    render::Camera camera;
    render::View view;
    std::vector<std::unique_ptr<model::ModelInstance>> models;
    std::vector<effects::ModelEffect*> effects;
    render::imagePackage::ImageRecord images[kTraceImages];
    effects::ModelEffect traceEffects[kTraceImages];
    model::ShotTrace traces[kTraceImages];
};

int64_t DrawnVertices(const effects_test::RecordingEffectDevice& device) {
    int64_t n = 0;
    // A draw's count is in triangles, so a quad counts as 2 triangles and 6 vertices.
    for (const auto& draw : device.recorder.draws) n += 3 * int64_t(draw.count);
    return n;
}

void BM_DrawBillboards(benchmark::State& state) {
    BillboardSet set;
    effects_test::RecordingEffectDevice device;
    BillboardPass pass;
    int64_t vertices = 0;
    size_t draws = 0;
    for (auto _ : state) {
        // The recorder adds to these lists, so they are emptied for each pass; otherwise
        // DrawnVertices would count earlier passes again.
        device.recorder.draws.clear();
        device.recorder.renderStates.clear();
        device.recorder.samplerStates.clear();
        device.buffer.lockFlags.clear();
        pass.DrawBillboards(device.owner, set.view, set.state);
        vertices += DrawnVertices(device);
        draws = device.recorder.draws.size();
    }
    // kIsRate divides by seconds, so vertices / 1000 per second is vertices per millisecond:
    // 12,000 vertices in 2 ms give 12 / 0.002 = 6000.
    state.counters["vertices/ms"] =
        benchmark::Counter(double(vertices) / 1000.0, benchmark::Counter::kIsRate);
    state.counters["draws"] = double(draws);
    // What remains after the 2,000 draws of the attached effects are the draws of the shot traces.
    state.counters["trace binds"] = double(draws) - kModels * kEffectsPerModel;
}
BENCHMARK(BM_DrawBillboards);

// The vertices of one pass, made once, then copied quad by quad into the
// batch with a flush where the pass flushes.
void BM_StraightIntoTheBuffer(benchmark::State& state) {
    BillboardSet set;
    effects_test::RecordingEffectDevice made;
    // One real pass, outside the timed loop, supplies both the vertices and the places of the
    // flushes.
    BillboardPass().DrawBillboards(made.owner, set.view, set.state);
    const std::vector<render::BatchVertex> vertices = made.DrawnVertices();
    std::vector<uint32_t> flushes;  // vertices per flush
    for (const auto& draw : made.recorder.draws) flushes.push_back(3 * draw.count);
    effects_test::RecordingEffectDevice device;
    render::DrawBatch& batch = device.owner.batches[0];
    int64_t written = 0;
    for (auto _ : state) {
        device.recorder.draws.clear();
        device.buffer.lockFlags.clear();
        size_t at = 0;
        for (const uint32_t n : flushes) {
            // The source offset depends on at and q alone, so a refused reservation skips one quad
            // and leaves the later ones aligned.
            for (uint32_t q = 0; q < n; q += 6) {
                render::BatchVertex* out = batch.ReserveVertices(6);
                if (out != nullptr) std::memcpy(out, &vertices[at + q], 6 * sizeof(*out));
            }
            at += n;
            // One flush for each recorded draw keeps the peer's draw count equal to that of the
            // pass.
            batch.Flush();
        }
        written += DrawnVertices(device);
    }
    state.counters["vertices/ms"] =
        benchmark::Counter(double(written) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StraightIntoTheBuffer);

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv, {{"BM_DrawBillboards", "BM_StraightIntoTheBuffer"}});
}
