// Per-model light lists and the lit passes' constants. BuildDrawLists runs
// over 200 models in a scene of 50 static and 10 dynamic point lights; its
// peer weighs the same lights for the same points in a plain loop. The light
// passes bind a material and set the constants of 4 passes for each of 4
// subsets of 500 parts on a device that only takes the calls; their peer
// issues the same device calls directly. Prints each time ratio (target
// <= 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../tests/render/recording_device.h"
#include "peer_ratio.h"
#include "render/camera.h"
#include "render/light_lists.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_instance.h"
#include "render/render_shaders.h"
#include "render/view.h"

using namespace render;

namespace {

constexpr int kModels = 200;
constexpr int kStaticLights = 50;
constexpr int kDynamicLights = 10;
constexpr int kParts = 500;
constexpr int kSubsets = 4;

// Takes every call and keeps nothing.
class NullDevice : public render_test::RecordingDevice {
public:
    platform::gpu::Result SetRenderState(platform::gpu::RenderState, uint32_t) override {
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetSamplerState(uint32_t, platform::gpu::SamplerState,
                                          uint32_t) override {
        return platform::gpu::kOk;
    }
};

SceneLight RandomLight(std::mt19937& random) {
    std::uniform_real_distribution<float> position(-50.0f, 50.0f), unit(0.2f, 1.0f);
    SceneLight light;
    light.kind = kLightKindPoint;
    light.position = {position(random), position(random), position(random)};
    const float r = 1.0f / (10.0f * unit(random));
    light.inverseRadii[0] = light.inverseRadii[1] = light.inverseRadii[2] = r;
    light.colour = {unit(random), unit(random), unit(random)};
    light.zoneMask = 1;
    return light;
}

void Terms(const SceneLight&, float& a, float& b) {
    a = 1.5f;
    b = 0.5f;
}

struct ListScene : RenderScene {
    std::vector<SceneLight> statics, dynamics;
    std::vector<RenderInstance> instances;
    std::vector<DrawParams> records;

    ListScene() {
        std::mt19937 random(5);
        for (int i = 0; i < kStaticLights; ++i) statics.push_back(RandomLight(random));
        for (int i = 0; i < kDynamicLights; ++i) dynamics.push_back(RandomLight(random));
        records.resize(kModels);
        instances.resize(kModels);
        std::uniform_real_distribution<float> position(-50.0f, 50.0f);
        for (int i = 0; i < kModels; ++i) {
            instances[i].lightRecord = &records[i];
            instances[i].referencePoint = {position(random), position(random), position(random)};
            records[i].flags = kDrawSampleValid | kDrawStatic;  // sampled once
        }
    }
    uint32_t CurrentZoneMask() override { return 1; }
    const SceneLight* StaticLights(int32_t& count) override {
        count = int32_t(statics.size());
        return statics.data();
    }
    int32_t DynamicLightCount() override { return int32_t(dynamics.size()); }
    const SceneLight* DynamicLightAt(int32_t i) override { return &dynamics[i]; }
    int32_t InstanceCount() override { return int32_t(instances.size()); }
    RenderInstance* InstanceAt(int32_t i) override { return &instances[i]; }
};

void BM_BuildDrawLists(benchmark::State& state) {
    SceneLightHooks::attenuationTerms = Terms;
    ListScene scene;
    View view;
    view.scene = &scene;
    for (auto _ : state) {
        view.BuildDrawLists();
        benchmark::DoNotOptimize(scene.records[0].lightCount);
    }
    state.SetItemsProcessed(state.iterations() * kModels);
    SceneLightHooks::attenuationTerms = nullptr;
}
BENCHMARK(BM_BuildDrawLists);

// The same weighing for the same points: the four heaviest of every light.
void BM_BuildDrawListsPeer(benchmark::State& state) {
    ListScene scene;
    for (auto _ : state) {
        for (int m = 0; m < kModels; ++m) {
            const Vector3f p = scene.instances[m].referencePoint;
            const SceneLight* best[4] = {};
            float weight[4] = {};
            int count = 0;
            const auto weigh = [&](const SceneLight& l) {
                const float dx = (p.x - l.position.x) * l.inverseRadii[0];
                const float dy = (p.y - l.position.y) * l.inverseRadii[1];
                const float dz = (p.z - l.position.z) * l.inverseRadii[2];
                float w = 1.5f - 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz);
                if (w <= 0.0f) return;
                w = std::min(w, 1.0f) *
                    (0.299f * l.colour.x + 0.587f * l.colour.y + 0.114f * l.colour.z);
                int slot = 0;
                while (slot < count && weight[slot] >= w) ++slot;
                if (slot == 4) return;
                count = std::min(count + 1, 4);
                for (int i = count - 1; i > slot; --i) {
                    best[i] = best[i - 1];
                    weight[i] = weight[i - 1];
                }
                best[slot] = &l;
                weight[slot] = w;
            };
            for (const SceneLight& l : scene.statics) weigh(l);
            for (const SceneLight& l : scene.dynamics) weigh(l);
            DrawParams& record = scene.records[m];
            record.lightCount = count;
            for (int i = 0; i < 4; ++i) record.lights[i] = best[i];
        }
        benchmark::DoNotOptimize(scene.records[0].lightCount);
    }
    state.SetItemsProcessed(state.iterations() * kModels);
}
BENCHMARK(BM_BuildDrawListsPeer);

struct PassScene {
    NullDevice gpu;
    dx9::Device device;
    std::vector<SceneLight> lights = std::vector<SceneLight>(4);
    DrawParams params;
    PartRenderData part;
    MaterialRecord material = {};
    MeshSubset subset = {};
    View view;
    Camera camera;

    PassScene() {
        device.device = &gpu;
        device.shaders.vs_ref.DeclareConstants();
        device.shaders.ps_ref.DeclareConstants();
        for (auto* link : {static_cast<shaderPackage::ShaderLink*>(&device.shaders.vs_ref),
                           static_cast<shaderPackage::ShaderLink*>(&device.shaders.ps_ref)}) {
            for (int32_t i = 0; i < link->constantCount; ++i) {
                link->constants[i].vertexRegister = 8 * i;
                link->constants[i].pixelRegister = 8 * i;
            }
        }
        for (int i = 0; i < 4; ++i) {
            lights[i].kind = kLightKindPoint;
            params.lights[i] = &lights[i];
        }
        params.lightCount = 4;
        part.drawParams = &params;
        material.words[0] = uint32_t(-1);
        material.name = -1;
        MaterialFields::SetOpacity(material, 1.0f);
        subset.material.Set(&material);
        view.camera = &camera;
    }
};

void BM_LightPasses(benchmark::State& state) {
    PassScene s;
    for (auto _ : state) {
        for (int p = 0; p < kParts; ++p) {
            MeshInstanceRenderer r;
            r.view = &s.view;
            r.camera = &s.camera;
            r.Prepare(s.device, s.part);
            for (int k = 0; k < kSubsets; ++k) {
                r.SetSubset(s.subset, nullptr);
                r.BindMaterial(s.device);
                r.BindVertexProgram(s.device, r.VertexKey(false, false));
                for (int32_t pass = 0; pass < r.PassCount(); ++pass) r.DrawMaterial(s.device, pass);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kParts * kSubsets * 4);
}
BENCHMARK(BM_LightPasses)->Unit(benchmark::kMillisecond);

// The calls the light passes make, straight to the device: textures of
// the stages, samplers, blend states, the two programs and the constants.
void BM_LightPassesPeer(benchmark::State& state) {
    PassScene s;
    platform::gpu::Device* gpu = &s.gpu;
    float values[4] = {1.0f, 0.5f, 0.25f, 0.0f};
    float matrix[16] = {};
    for (auto _ : state) {
        for (int p = 0; p < kParts; ++p) {
            for (int k = 0; k < kSubsets; ++k) {
                for (uint32_t stage : {0u, 1u, 6u, 2u, 10u, 11u, 12u})
                    gpu->SetTexture(stage, nullptr);
                for (int i = 0; i < 3; ++i) {
                    gpu->SetSamplerState(2, platform::gpu::SamplerState(i + 1), 1);
                }
                for (int i = 0; i < 5; ++i) gpu->SetRenderState(platform::gpu::RenderState(i), 0);
                gpu->SetVertexShader(nullptr);
                gpu->SetVertexShaderConstantF(0, matrix, 4);
                gpu->SetVertexShaderConstantF(8, matrix, 4);
                for (int i = 0; i < 5; ++i) gpu->SetVertexShaderConstantF(16 + 8 * i, values, 1);
                for (int pass = 0; pass < 4; ++pass) {
                    gpu->SetPixelShader(nullptr);
                    for (int i = 0; i < 3; ++i) gpu->SetPixelShaderConstantF(8 * i, values, 1);
                    const int constants = pass == 0 ? 15 : 13;
                    for (int i = 0; i < constants; ++i) {
                        gpu->SetPixelShaderConstantF(24 + 8 * i, values, 1);
                        values[3] += 1e-7f;
                    }
                    for (int i = 0; i < 3; ++i)
                        gpu->SetRenderState(platform::gpu::RenderState(i), 1);
                }
            }
        }
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations() * kParts * kSubsets * 4);
}
BENCHMARK(BM_LightPassesPeer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeerRatioReporter reporter(
        {{"BM_BuildDrawLists", "BM_BuildDrawListsPeer"}, {"BM_LightPasses", "BM_LightPassesPeer"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    std::printf("target: each ratio <= 1.5\n");
    benchmark::Shutdown();
    return 0;
}
