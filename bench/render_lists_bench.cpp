// Per-model light lists and the lit passes. BuildDrawLists runs over 200
// models in a scene of 50 static and 10 dynamic point lights; its peer
// weighs the same lights for the same points in a plain loop. DrawSubsets
// draws 4 subsets of 500 parts with 4 lights each (4 passes) from the
// shared buffers on a device that only takes the calls; its peer issues
// the same device calls directly (their counts by kind are printed first).
// Prints each time ratio (target <= 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/recording_device.h"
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
    // Only these two calls are overridden here; the others still reach RecordingDevice unless
    // CountingDevice below replaces them.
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

// The fall-off a - b * distance, with distance in light radii: full weight up to 1, 0.5 at 2,
// nothing from 3 on. BM_BuildDrawListsPeer has the same 1.5 and 0.5 written out, so a change here
// must be made there too.
void Terms(const SceneLight&, float& a, float& b) {
    a = 1.5f;
    b = 0.5f;
}

struct ListScene : RenderScene {
    std::vector<SceneLight> statics, dynamics;
    std::vector<RenderInstance> instances;
    std::vector<DrawParams> records;

    ListScene() {
        // The fixed seed gives each ListScene the same lights and points, so the renderer and its
        // peer work on equal input. Adding or reordering draws changes the scene for both.
        std::mt19937 random(5);
        for (int i = 0; i < kStaticLights; ++i) statics.push_back(RandomLight(random));
        for (int i = 0; i < kDynamicLights; ++i) dynamics.push_back(RandomLight(random));
        // Both vectors get their final size before the loop stores pointers to the records in the
        // instances; a later resize of records would leave those pointers dangling.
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
    // The hook is a static shared by the whole program. It is set before the lists are built and
    // reset after the loop, so no later benchmark sees it.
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
            // The lights kept so far, heaviest first, with their weights at the same positions;
            // only the first count entries are in use, and the rest stay null and 0.
            const SceneLight* best[4] = {};
            float weight[4] = {};
            int count = 0;
            const auto weigh = [&](const SceneLight& l) {
                // Scaling each offset by the inverse radius turns the length below into a distance
                // in light radii.
                const float dx = (p.x - l.position.x) * l.inverseRadii[0];
                const float dy = (p.y - l.position.y) * l.inverseRadii[1];
                const float dz = (p.z - l.position.z) * l.inverseRadii[2];
                float w = 1.5f - 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz);
                if (w <= 0.0f) return;
                // The fall-off is capped at 1 and multiplied by the luma of the colour, so a
                // bright light beats an equally near dim one. At distance 2 the fall-off is 0.5,
                // and a grey of 0.5 makes the weight 0.25.
                w = std::min(w, 1.0f) *
                    (0.299f * l.colour.x + 0.587f * l.colour.y + 0.114f * l.colour.z);
                // Finds the place behind all weights that are at least as large, so of two equal
                // lights the earlier one stays ahead. Static lights are weighed first and
                // therefore win ties against dynamic ones.
                int slot = 0;
                while (slot < count && weight[slot] >= w) ++slot;
                // Four heavier or equal lights are already kept, so this one is dropped.
                if (slot == 4) return;
                count = std::min(count + 1, 4);
                // Shifts from the back so that no entry is overwritten before it has moved; with a
                // full list the lightest falls off. Weights 0.8, 0.5, 0.3, 0.1 and a new 0.4 give
                // slot 2 and end as 0.8, 0.5, 0.4, 0.3.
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
            // Writes all four slots, so a record with fewer lights holds null in the rest and no
            // pointer from an earlier pass.
            for (int i = 0; i < 4; ++i) record.lights[i] = best[i];
        }
        benchmark::DoNotOptimize(scene.records[0].lightCount);
    }
    state.SetItemsProcessed(state.iterations() * kModels);
}
BENCHMARK(BM_BuildDrawListsPeer);

// Counts the calls it takes, by kind, and keeps nothing.
class CountingDevice : public NullDevice {
public:
    std::map<std::string, int64_t> calls;
    // Off during the timed runs, where Count then costs one test and builds no string key;
    // PrintCallCounts turns it on for its own scene.
    bool counting = false;

    void Count(const char* kind) {
        if (counting) ++calls[kind];
    }
    platform::gpu::Result SetRenderState(platform::gpu::RenderState, uint32_t) override {
        Count("render state");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetSamplerState(uint32_t, platform::gpu::SamplerState,
                                          uint32_t) override {
        Count("sampler state");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetTexture(uint32_t, platform::gpu::BaseTexture*) override {
        Count("texture");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetVertexShader(platform::gpu::VertexShader*) override {
        Count("vertex shader");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetPixelShader(platform::gpu::PixelShader*) override {
        Count("pixel shader");
        return platform::gpu::kOk;
    }
    // Counts calls, not registers: a matrix set as four registers in one call adds one.
    platform::gpu::Result SetVertexShaderConstantF(uint32_t, const float*, uint32_t n) override {
        Count("vertex constant");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetPixelShaderConstantF(uint32_t, const float*, uint32_t) override {
        Count("pixel constant");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetIndices(platform::gpu::IndexBuffer*) override {
        Count("indices");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetVertexDeclaration(platform::gpu::VertexDeclaration*) override {
        Count("declaration");
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetStreamSource(uint32_t, platform::gpu::VertexBuffer*, uint32_t,
                                          uint32_t) override {
        Count("stream");
        return platform::gpu::kOk;
    }
    platform::gpu::Result DrawIndexedPrimitive(platform::gpu::PrimitiveType, int32_t, uint32_t,
                                               uint32_t, uint32_t, uint32_t) override {
        Count("draw");
        return platform::gpu::kOk;
    }
};

// The vertex and pixel constants of the reference programs, as their
// sources declare them.
bool UsedByVertexProgram(const char* name) {
    // PassScene decides by this list which constants get a vertex register and which a pixel
    // register, so a name missing here ends up on the pixel side.
    for (const char* v : {"mViewProj", "mShadowProj", "viewPos", "normalScale", "tex0Offset",
                          "lightPos", "lightInvScale", "fogAttn", "fogLightAttn", "mWorld"}) {
        if (std::strcmp(v, name) == 0) return true;
    }
    return false;
}

// 500 mesh parts drawn from the shared buffers, each with 4 subsets of one
// 4-light material.
struct PassScene {
    // Declared before device, so it is destroyed after it and the device's pointer to it stays
    // valid throughout.
    CountingDevice gpu;
    dx9::Device device;
    std::vector<SceneLight> lights = std::vector<SceneLight>(4);
    DrawParams params;
    // Backing store for the mesh, its arrays, the material and the placement. It must not be
    // resized, because they are reached through raw pointers into it, and everything New hands out
    // has to fit in these 4096 bytes.
    std::vector<uint8_t> block = std::vector<uint8_t>(4096);
    ModelMesh* mesh = nullptr;
    MaterialRecord* material = nullptr;
    std::vector<PartRenderData> parts = std::vector<PartRenderData>(kParts);
    View view;
    Camera camera;

    // Hands out the next n objects from block and moves used past them. No constructor runs: the
    // bytes start at zero, so a field the constructor below does not set reads as zero bytes.
    // Nothing is freed singly; the storage goes with block.
    template <typename T>
    T* New(size_t& used, size_t n = 1) {
        // Rounds up to a multiple of 8 for alignment: 13 becomes 20 & ~7 = 16, while 16 stays 16.
        used = (used + 7) & ~size_t(7);
        T* p = reinterpret_cast<T*>(&block[used]);
        used += sizeof(T) * n;
        return p;
    }

    PassScene() {
        device.device = &gpu;
        device.shaders.vs_ref.DeclareConstants();
        device.shaders.ps_ref.DeclareConstants();
        // One index walks both constant tables. A constant gets register 8 * i in the program that
        // uses it and -1 in the other, so index 3 lands at 24, and constants of up to eight
        // registers cannot overlap. The exception is viewPos, which gets a register in both
        // programs.
        for (int32_t i = 0; i < device.shaders.vs_ref.constantCount; ++i) {
            auto& v = device.shaders.vs_ref.constants[i];
            v.vertexRegister = UsedByVertexProgram(v.name) ? 8 * i : -1;
            v.pixelRegister = -1;
            auto& p = device.shaders.ps_ref.constants[i];
            p.vertexRegister = -1;
            p.pixelRegister =
                UsedByVertexProgram(p.name) && std::strcmp(p.name, "viewPos") != 0 ? -1 : 8 * i;
        }
        // The buffer addresses are made up and must never be dereferenced. That works because the
        // device only takes the calls that bind them.
        device.sharedBuffers.sharedBuffers = {
            {1, reinterpret_cast<platform::gpu::VertexBuffer*>(0x2000),
             reinterpret_cast<platform::gpu::IndexBuffer*>(0x3000), 1000, 1000}};
        size_t used = 0;
        mesh = New<ModelMesh>(used);
        std::vector<Float3> positions(12, Float3{0.0f, 0.0f, 0.0f});
        Float3* p = New<Float3>(used, positions.size());
        mesh->positions.Set(uint32_t(positions.size()), p);
        uint32_t* indices = New<uint32_t>(used, 48);
        // The indices repeat 0 to 11 four times, so each run of 12 covers every vertex once and
        // forms 4 triangles.
        for (uint32_t i = 0; i < 48; ++i) indices[i] = i % 12;
        mesh->indices.Set(48, indices);
        material = New<MaterialRecord>(used);
        material->words[0] = uint32_t(-1);
        material->name = -1;
        MaterialFields::SetOpacity(*material, 1.0f);
        MeshSubset* subsets = New<MeshSubset>(used, kSubsets);
        for (int k = 0; k < kSubsets; ++k) {
            // Subset k takes its own run of 12 indices, so k = 2 covers 24 to 35. All four subsets
            // share one material.
            subsets[k].firstIndex = 12 * k;
            subsets[k].indexCount = 12;
            subsets[k].vertexCount = 12;
            subsets[k].material.Set(material);
        }
        mesh->subsets.Set(kSubsets, subsets);
        auto* placement = New<MeshPlacement>(used);
        *placement = {0, 0, 0};
        mesh->placement.Set(placement);
        // The lights differ in position and in green, which runs from 0.5 to 0.8, so their
        // constants are not all the same. The params point into lights, which must keep its size
        // from here on.
        for (int i = 0; i < 4; ++i) {
            SceneLight& l = lights[i];
            l.kind = kLightKindPoint;
            l.colour = {1.0f, 0.5f + 0.1f * float(i), 0.25f};
            l.intensity = 1.5f;
            l.position = {float(i), 2.0f, 3.0f};
            l.inverseRadii[0] = l.inverseRadii[1] = l.inverseRadii[2] = 0.1f;
            params.lights[i] = &l;
        }
        params.lightCount = 4;
        // All parts share one mesh and one set of draw parameters; the load comes from the number
        // of parts, not from varied data.
        for (PartRenderData& part : parts) {
            part.mesh = mesh;
            part.drawParams = &params;
        }
        view.camera = &camera;
    }
    // Empties the list before the device member is destroyed, so its destructor does not meet the
    // made-up buffer pointers.
    ~PassScene() { device.sharedBuffers.sharedBuffers.clear(); }

    // Makes a fresh renderer for each part, so the cost of Prepare is part of the measured time,
    // once for every four subsets. Each subset is then selected with SetSubset before DrawSubsets
    // issues its passes.
    void DrawParts() {
        for (PartRenderData& part : parts) {
            MeshInstanceRenderer r;
            r.view = &view;
            r.camera = &camera;
            r.Prepare(device, part);
            for (const MeshSubset& subset : mesh->subsets) {
                r.SetSubset(subset, nullptr);
                r.DrawSubsets(device);
            }
        }
    }
};

void BM_DrawSubsets(benchmark::State& state) {
    PassScene s;
    for (auto _ : state) s.DrawParts();
    // An item is one pass of one subset: 500 * 4 * 4 = 8000 per iteration. The peer uses the same
    // product, so the two item rates compare directly.
    state.SetItemsProcessed(state.iterations() * kParts * kSubsets * 4);
}
BENCHMARK(BM_DrawSubsets)->Unit(benchmark::kMillisecond);

// The calls DrawSubsets makes, straight to the device: the stages'
// textures and samplers, the blend states, the two programs, the
// constants, the buffers and the draw of each pass.
void PeerParts(platform::gpu::Device* gpu, float (&values)[4], const float (&matrix)[16]) {
    using platform::gpu::RenderState;
    using platform::gpu::SamplerState;
    // Through the interface, as the renderer calls it: the compiler must
    // not see which device this is and turn the calls into inline code.
    benchmark::DoNotOptimize(gpu);
    const auto blend = [gpu] {
        // The state numbers and values are placeholders: the device ignores them, and only the
        // number of calls matters.
        for (int i = 0; i < 4; ++i) gpu->SetRenderState(RenderState(i), 0);
    };
    for (int p = 0; p < kParts; ++p) {
        for (int k = 0; k < kSubsets; ++k) {
            // Set once per subset, ahead of its passes. With the passes included, a subset comes
            // to 3 texture, 5 sampler state, 17 render state, 19 vertex constant, 54 pixel
            // constant and 4 draw calls.
            for (uint32_t stage : {0u, 1u, 2u}) gpu->SetTexture(stage, nullptr);
            for (int i = 0; i < 5; ++i) gpu->SetSamplerState(2, SamplerState(i + 1), 1);
            blend();
            gpu->SetVertexShader(nullptr);
            gpu->SetVertexShaderConstantF(0, matrix, 4);
            gpu->SetVertexShaderConstantF(8, matrix, 4);
            for (int i = 0; i < 4; ++i) gpu->SetVertexShaderConstantF(16 + 8 * i, values, 1);
            gpu->SetVertexShaderConstantF(64, matrix, 3);
            for (int pass = 0; pass < 4; ++pass) {
                gpu->SetPixelShader(nullptr);
                for (int i = 0; i < 3; ++i) gpu->SetPixelShaderConstantF(8 * i, values, 1);
                // The first pass sets two more pixel constants than the others, so a subset makes
                // 12 + 3 * 10 = 42 calls in this loop.
                const int constants = pass == 0 ? 12 : 10;
                for (int i = 0; i < constants; ++i) {
                    gpu->SetPixelShaderConstantF(24 + 8 * i, values, 1);
                    // Changes the data between calls, so the constants passed are not one fixed
                    // array.
                    values[3] += 1e-7f;
                }
                for (int i = 0; i < 3; ++i) gpu->SetVertexShaderConstantF(100 + 8 * i, values, 1);
                // Buffers and vertex declaration are bound in the first pass only, since the later
                // ones draw the same geometry again. Those change just three render states.
                if (pass == 0) {
                    blend();
                    gpu->SetIndices(nullptr);
                    gpu->SetVertexDeclaration(nullptr);
                    gpu->SetStreamSource(0, nullptr, 0, 60);
                } else {
                    for (int i = 0; i < 3; ++i) gpu->SetRenderState(RenderState(i), 1);
                }
                // Starts at the subset's own first index and draws 4 triangles, the 12 indices
                // PassScene gives each subset.
                gpu->DrawIndexedPrimitive(platform::gpu::PrimitiveType::TriangleList, 0, 0, 12,
                                          12 * k, 4);
            }
        }
    }
}

void BM_DrawSubsetsPeer(benchmark::State& state) {
    // Only the device of this scene is used. It is the same class the renderer's run calls, so a
    // call costs the same on both sides.
    PassScene s;
    float values[4] = {1.0f, 0.5f, 0.25f, 0.0f};
    float matrix[16] = {};
    for (auto _ : state) {
        PeerParts(&s.gpu, values, matrix);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations() * kParts * kSubsets * 4);
}
BENCHMARK(BM_DrawSubsetsPeer)->Unit(benchmark::kMillisecond);

// The peer's calls by kind against the renderer's, once per run.
void PrintCallCounts() {
    PassScene s;
    s.gpu.counting = true;
    s.DrawParts();
    // Copied before the clear, because the same device then counts the peer's calls into the same
    // map.
    const std::map<std::string, int64_t> ours = s.gpu.calls;
    s.gpu.calls.clear();
    float values[4] = {};
    float matrix[16] = {};
    PeerParts(&s.gpu, values, matrix);
    std::printf("device calls per subset (renderer / peer):");
    // Goes through the renderer's kinds only; a kind that only the peer used would not be printed,
    // and one the peer lacks shows 0. The totals cover 2000 subsets, so 8000 draws print as 4.
    for (const auto& [kind, n] : ours) {
        std::printf(" %s %g/%g;", kind.c_str(), double(n) / (kParts * kSubsets),
                    double(s.gpu.calls[kind]) / (kParts * kSubsets));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeerRatioReporter reporter(
        {{"BM_BuildDrawLists", "BM_BuildDrawListsPeer"}, {"BM_DrawSubsets", "BM_DrawSubsetsPeer"}});
    // Runs ahead of the benchmarks on a scene of its own, so counting does not enter any timing.
    PrintCallCounts();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    std::printf("target: each ratio <= 1.5\n");
    benchmark::Shutdown();
    return 0;
}
