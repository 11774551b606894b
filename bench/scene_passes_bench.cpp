// The scene pass list over 500 mesh parts of 4 subsets each (three opaque,
// one blended, so every part is also sorted and drawn back to front), on a
// device that only takes the calls. The peer issues the very calls one
// frame of the pass list made, recorded once, straight to the same device.
// Prints the device calls per frame and the time ratio (target <= 1.5),
// and the ratio to the renderer drawing the same subsets by itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "../tests/support/recording_device.h"
#include "peer_ratio.h"
#include "render/camera.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_instance.h"
#include "render/render_shaders.h"
#include "render/scene_passes.h"
#include "render/view.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// One frame covers 500 * 4 = 2000 subsets, which is the item count the benchmarks report per
// iteration.
constexpr int kParts = 500;
// The last subset of the mesh is the blended one. The constructor of PassScene and the stage loop
// of the renderer-only benchmark both rely on that position, so they have to change together.
constexpr int kSubsets = 4;

// One device call with its arguments; constants keep their floats in the
// tape's side store.
struct Call {
    // Replay has one case for each kind. A new kind needs an override that writes it and a case
    // that plays it, or the peer issues fewer calls than the frame did.
    enum Kind : uint8_t {
        kRenderState,
        kSamplerState,
        kTexture,
        kVertexShader,
        kPixelShader,
        kVertexConstant,
        kPixelConstant,
        kIndices,
        kDeclaration,
        kStream,
        kDrawIndexed,
        kRenderTarget,
        kDepthSurface,
        kViewport,
        kOther,
    } kind;
    // The meaning depends on the kind, and Replay has to read the fields in the order the
    // overrides fill them. For a stream a is the index, b the offset and c the stride; for
    // constants a is the first register, b the register count and c the offset into the floats.
    uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    // Borrowed from the caller and untyped. Replay casts it back to the interface type the
    // override took, so both sides must agree on the type for each kind.
    const void* pointer = nullptr;
};

// Takes every call; while taping, writes each down.
class TapeDevice : public render_test::RecordingDevice {
public:
    // The tape is only appended to, so a second taped frame would follow the first one instead of
    // replacing it.
    std::vector<Call> tape;
    // Constants refer to this store by offset and not by address, because the vector may move its
    // data as it grows.
    std::vector<float> floats;
    bool taping = false;

    void Add(Call call) {
        if (taping) tape.push_back(call);
    }
    // Copies the constants, four floats to a register, and returns where they begin. With 8 floats
    // stored, 3 registers return 8 and leave 20. When not taping nothing is copied, and the
    // returned offset goes into a call that Add then drops.
    uint32_t Store(const float* data, uint32_t registers) {
        const uint32_t at = uint32_t(floats.size());
        if (taping) floats.insert(floats.end(), data, data + 4 * registers);
        return at;
    }

    gpu::Result SetRenderState(gpu::RenderState s, uint32_t v) override {
        Add({Call::kRenderState, uint32_t(s), v});
        return gpu::kOk;
    }
    // Every state reads as 0, and reads are not put on the tape, so they are missing from the
    // printed call count too.
    gpu::Result GetRenderState(gpu::RenderState, uint32_t* value) override {
        *value = 0;
        return gpu::kOk;
    }
    gpu::Result SetSamplerState(uint32_t stage, gpu::SamplerState s, uint32_t v) override {
        Add({Call::kSamplerState, stage, uint32_t(s), v});
        return gpu::kOk;
    }
    gpu::Result SetTexture(uint32_t stage, gpu::BaseTexture* t) override {
        Add({Call::kTexture, stage, 0, 0, 0, 0, t});
        return gpu::kOk;
    }
    gpu::Result SetVertexShader(gpu::VertexShader* s) override {
        Add({Call::kVertexShader, 0, 0, 0, 0, 0, s});
        return gpu::kOk;
    }
    gpu::Result SetPixelShader(gpu::PixelShader* s) override {
        Add({Call::kPixelShader, 0, 0, 0, 0, 0, s});
        return gpu::kOk;
    }
    gpu::Result SetVertexShaderConstantF(uint32_t r, const float* data, uint32_t n) override {
        Add({Call::kVertexConstant, r, n, Store(data, n)});
        return gpu::kOk;
    }
    gpu::Result SetPixelShaderConstantF(uint32_t r, const float* data, uint32_t n) override {
        Add({Call::kPixelConstant, r, n, Store(data, n)});
        return gpu::kOk;
    }
    gpu::Result SetIndices(gpu::IndexBuffer* b) override {
        Add({Call::kIndices, 0, 0, 0, 0, 0, b});
        return gpu::kOk;
    }
    gpu::Result SetVertexDeclaration(gpu::VertexDeclaration* v) override {
        Add({Call::kDeclaration, 0, 0, 0, 0, 0, v});
        return gpu::kOk;
    }
    gpu::Result SetStreamSource(uint32_t i, gpu::VertexBuffer* b, uint32_t offset,
                                uint32_t stride) override {
        Add({Call::kStream, i, offset, stride, 0, 0, b});
        return gpu::kOk;
    }
    // The primitive type and the base vertex are not kept; Replay passes a triangle list and 0 in
    // their place. The other four arguments go to a, b, c and d.
    gpu::Result DrawIndexedPrimitive(gpu::PrimitiveType, int32_t, uint32_t minIndex,
                                     uint32_t vertices, uint32_t start,
                                     uint32_t primitives) override {
        Add({Call::kDrawIndexed, minIndex, vertices, start, primitives});
        return gpu::kOk;
    }
    gpu::Result SetRenderTarget(uint32_t i, gpu::Surface* s) override {
        Add({Call::kRenderTarget, i, 0, 0, 0, 0, s});
        return gpu::kOk;
    }
    gpu::Result SetDepthStencilSurface(gpu::Surface* s) override {
        Add({Call::kDepthSurface, 0, 0, 0, 0, 0, s});
        return gpu::kOk;
    }
    // Only the fact of the call is kept. Replay passes a zeroed viewport, which makes no
    // difference to this device because it never reads it.
    gpu::Result SetViewport(const gpu::Viewport*) override {
        Add({Call::kViewport});
        return gpu::kOk;
    }
    // DrawPrimitive and SetTransform share kOther, and Replay plays both as an empty
    // DrawPrimitive. That keeps the number of calls equal, though not which method is called.
    // PrintCallCounts does not include them in its draws.
    gpu::Result DrawPrimitive(gpu::PrimitiveType, uint32_t, uint32_t) override {
        Add({Call::kOther});
        return gpu::kOk;
    }
    gpu::Result SetTransform(gpu::TransformState, const gpu::Matrix*) override {
        Add({Call::kOther});
        return gpu::kOk;
    }
};

// The tape played straight to the device; out of line, so that a profile
// counts it per frame as it counts RenderScenePasses.
[[gnu::noinline]] void Replay(gpu::Device* d, const std::vector<Call>& tape,
                              const std::vector<float>& floats) {
    // Through the interface, as the renderer calls it: the compiler must
    // not see which device this is and turn the calls into inline code.
    benchmark::DoNotOptimize(d);
    const gpu::Viewport viewport = {};
    for (const Call& c : tape) {
        switch (c.kind) {
            case Call::kRenderState:
                d->SetRenderState(gpu::RenderState(c.a), c.b);
                break;
            case Call::kSamplerState:
                d->SetSamplerState(c.a, gpu::SamplerState(c.b), c.c);
                break;
            case Call::kTexture:
                d->SetTexture(c.a, static_cast<gpu::BaseTexture*>(const_cast<void*>(c.pointer)));
                break;
            case Call::kVertexShader:
                d->SetVertexShader(static_cast<gpu::VertexShader*>(const_cast<void*>(c.pointer)));
                break;
            case Call::kPixelShader:
                d->SetPixelShader(static_cast<gpu::PixelShader*>(const_cast<void*>(c.pointer)));
                break;
            case Call::kVertexConstant:
                // c.c is the offset Store returned and c.b the register count, so the device gets
                // 4 * c.b floats from that place.
                d->SetVertexShaderConstantF(c.a, &floats[c.c], c.b);
                break;
            case Call::kPixelConstant:
                d->SetPixelShaderConstantF(c.a, &floats[c.c], c.b);
                break;
            case Call::kIndices:
                d->SetIndices(static_cast<gpu::IndexBuffer*>(const_cast<void*>(c.pointer)));
                break;
            case Call::kDeclaration:
                d->SetVertexDeclaration(
                    static_cast<gpu::VertexDeclaration*>(const_cast<void*>(c.pointer)));
                break;
            case Call::kStream:
                d->SetStreamSource(
                    c.a, static_cast<gpu::VertexBuffer*>(const_cast<void*>(c.pointer)), c.b, c.c);
                break;
            case Call::kDrawIndexed:
                d->DrawIndexedPrimitive(gpu::PrimitiveType::TriangleList, 0, c.a, c.b, c.c, c.d);
                break;
            case Call::kRenderTarget:
                d->SetRenderTarget(c.a, static_cast<gpu::Surface*>(const_cast<void*>(c.pointer)));
                break;
            case Call::kDepthSurface:
                d->SetDepthStencilSurface(static_cast<gpu::Surface*>(const_cast<void*>(c.pointer)));
                break;
            case Call::kViewport:
                d->SetViewport(&viewport);
                break;
            case Call::kOther:
                d->DrawPrimitive(gpu::PrimitiveType::TriangleList, 0, 0);
                break;
        }
    }
}

// Scene, device and view in one object. The members point at each other (the device at gpu, the
// view at the scene and camera, the parts at params and joints), so an object must stay where it
// was built and must not be copied.
struct PassScene : RenderScene {
    TapeDevice gpu;
    dx9::Device device;
    // Backing store for the mesh and all it refers to. Everything New hands out has to fit in
    // these 65536 bytes, and the vector must not be resized, since the mesh keeps addresses inside
    // it.
    std::vector<uint8_t> block = std::vector<uint8_t>(1 << 16);
    size_t used = 0;
    ModelMesh* mesh = nullptr;
    std::vector<PartRenderData> parts = std::vector<PartRenderData>(kParts);
    std::vector<DrawParams> params = std::vector<DrawParams>(kParts);
    std::vector<RenderInstance> instances = std::vector<RenderInstance>(kParts);
    std::vector<RenderInstancePart> instanceParts = std::vector<RenderInstancePart>(kParts);
    View view;
    Camera camera;

    // Takes the next piece of the block, with the start rounded up to a multiple of 8: used = 13
    // gives (13 + 7) & ~7 = 16. The memory is zeroed but no constructor runs, and no destructor
    // later, so T must be a type for which all zero bytes are a usable start. Fields the
    // constructor below does not set stay zero.
    template <typename T>
    T* New(size_t n = 1) {
        used = (used + 7) & ~size_t(7);
        T* p = reinterpret_cast<T*>(&block[used]);
        memset(static_cast<void*>(p), 0, sizeof(T) * n);
        used += sizeof(T) * n;
        return p;
    }

    PassScene() {
        device.device = &gpu;
        // Gives each declared constant a register in its own stage, 8 apart (0, 8, 16 and so on),
        // and -1 in the other stage. The spacing leaves each constant room for 8 registers before
        // it would run into the next.
        for (shaderPackage::ShaderLink* link :
             {static_cast<shaderPackage::ShaderLink*>(&device.shaders.vs_ref),
              static_cast<shaderPackage::ShaderLink*>(&device.shaders.ps_ref)}) {
            // Comes before the loop, which reads the constants and their count.
            link->DeclareConstants();
            for (int32_t i = 0; i < link->constantCount; ++i) {
                link->constants[i].vertexRegister = link == &device.shaders.vs_ref ? 8 * i : -1;
                link->constants[i].pixelRegister = link == &device.shaders.ps_ref ? 8 * i : -1;
            }
        }
        // The two buffer pointers are made-up addresses. TapeDevice only writes them down or
        // ignores them, so nothing may be called through them; the destructor takes them out
        // again.
        device.sharedBuffers.sharedBuffers = {{1, reinterpret_cast<gpu::VertexBuffer*>(0x2000),
                                               reinterpret_cast<gpu::IndexBuffer*>(0x3000), 1000,
                                               1000}};
        mesh = New<ModelMesh>();
        Float3* positions = New<Float3>(12);
        mesh->positions.Set(12, positions);
        uint32_t* indices = New<uint32_t>(48);
        // The 48 indices are 4 runs of 12, and each run names the vertices 0 to 11 once, so every
        // subset draws 4 triangles from the same 12 vertices.
        for (uint32_t i = 0; i < 48; ++i) indices[i] = i % 12;
        mesh->indices.Set(48, indices);
        MeshSubset* subsets = New<MeshSubset>(kSubsets);
        for (int k = 0; k < kSubsets; ++k) {
            auto* material = New<MaterialRecord>();
            material->words[0] = uint32_t(-1);
            material->name = -1;
            // Subsets 0 to 2 are opaque and subset 3 has opacity 0.5, which puts it among the
            // blended ones.
            MaterialFields::SetOpacity(*material, k == kSubsets - 1 ? 0.5f : 1.0f);
            // The subsets start at indices 0, 12, 24 and 36, matching the 48 written above.
            subsets[k].firstIndex = 12 * k;
            subsets[k].indexCount = 12;
            subsets[k].vertexCount = 12;
            subsets[k].material.Set(material);
        }
        mesh->subsets.Set(kSubsets, subsets);
        auto* placement = New<MeshPlacement>();
        *placement = {0, 0, 0};
        mesh->placement.Set(placement);
        auto* point = New<MeshAttachPoint>();
        point->joint = 0;
        mesh->attachPoints.Set(1, point);
        // Sized before the loop takes the address of each element; growing the vector afterwards
        // would leave the parts with dangling joints.
        joints.resize(kParts);
        for (int i = 0; i < kParts; ++i) {
            joints[i].SetScaledIdentity(1.0);
            // Spreads the parts out, with z from -1 to -23. Part 40 lands at (6, 0, -18). As 17, 5
            // and 23 share no factor, a position would first repeat after 1955 parts, so no two of
            // the 500 coincide.
            joints[i].translation = {double(i % 17), double(i % 5), -double(i % 23) - 1.0};
            PartRenderData& part = parts[i];
            part.mesh = mesh;
            part.mask = 1;
            part.drawParams = &params[i];
            part.joints = &joints[i];
            part.jointCount = 1;
            // Each instance has exactly one part, so instance i, part i and joint i belong
            // together.
            instanceParts[i] = {&part, 0};
            instances[i].partCount = 1;
            instances[i].parts = &instanceParts[i];
        }
        camera.pose.Set(Transform3d());
        view.scene = this;
        view.camera = &camera;
        view.listsBuilt = 1;
    }
    // Runs before the members are destroyed, so the device no longer holds the made-up buffer
    // addresses when its own destructor runs.
    ~PassScene() override { device.sharedBuffers.sharedBuffers.clear(); }

    int32_t InstanceCount() override { return kParts; }
    // Returns a pointer into the instances without a range check; i must be below InstanceCount().
    RenderInstance* InstanceAt(int32_t i) override { return &instances[size_t(i)]; }

    std::vector<Transform3d> joints;
};

void BM_ScenePasses(benchmark::State& state) {
    PassScene s;
    // The scene is built outside the timed loop, and taping stays off, so a device call costs
    // little more than the virtual call and one test.
    for (auto _ : state) benchmark::DoNotOptimize(RenderScenePasses(s.device, s.view));
    state.SetItemsProcessed(state.iterations() * kParts * kSubsets);
}
BENCHMARK(BM_ScenePasses)->Unit(benchmark::kMillisecond);

void BM_ScenePassesPeer(benchmark::State& state) {
    PassScene s;
    s.gpu.taping = true;
    // Records the first frame of a fresh scene. Each iteration then replays this same frame.
    RenderScenePasses(s.device, s.view);
    // Must be off before Replay. Otherwise each replayed call would be appended to the very tape
    // being walked, and a reallocation would invalidate the loop over it.
    s.gpu.taping = false;
    for (auto _ : state) Replay(&s.gpu, s.gpu.tape, s.gpu.floats);
    state.SetItemsProcessed(state.iterations() * kParts * kSubsets);
}
BENCHMARK(BM_ScenePassesPeer)->Unit(benchmark::kMillisecond);

// The same subsets through the mesh-instance renderer alone, in the order
// the pass list draws them: what the pass list adds on top of the renderer.
void BM_ScenePassesRendererOnly(benchmark::State& state) {
    PassScene s;
    for (auto _ : state) {
        // Stage 0 draws subsets 0 to 2 of every part and stage 1 subset 3 of every part, so that
        // all opaque subsets come first. A part is prepared once per stage, which makes 1000
        // Prepare calls for 2000 draws. The parts are taken in index order in both stages, without
        // a sort.
        for (int stage = 0; stage < 2; ++stage) {
            for (PartRenderData& part : s.parts) {
                MeshInstanceRenderer r;
                r.view = &s.view;
                r.camera = &s.camera;
                r.Prepare(s.device, part);
                for (int k = stage == 0 ? 0 : kSubsets - 1;
                     k < (stage == 0 ? kSubsets - 1 : kSubsets); ++k) {
                    r.SetSubset(s.mesh->subsets[uint32_t(k)], nullptr);
                    r.DrawSubsets(s.device);
                }
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kParts * kSubsets);
}
BENCHMARK(BM_ScenePassesRendererOnly)->Unit(benchmark::kMillisecond);

// Tapes one frame on a scene of its own, so the counts do not depend on which benchmarks are
// chosen to run.
void PrintCallCounts() {
    PassScene s;
    s.gpu.taping = true;
    RenderScenePasses(s.device, s.view);
    int64_t draws = 0;
    // The comparison adds 1 for each indexed draw and 0 for any other call.
    for (const Call& c : s.gpu.tape) draws += c.kind == Call::kDrawIndexed;
    std::printf("device calls per frame: %zu (%lld draws, %d parts x %d subsets)\n",
                s.gpu.tape.size(), static_cast<long long>(draws), kParts, kSubsets);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The strings are the names BENCHMARK derives from the function names, so renaming a benchmark
    // means changing them here as well.
    PeerRatioReporter reporter(
        std::vector<PeerPair>{{"BM_ScenePasses", "BM_ScenePassesPeer"},
                              {"BM_ScenePasses", "BM_ScenePassesRendererOnly"}});
    PrintCallCounts();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Comes after the run, since the reporter has no times to compare before that.
    reporter.PrintRatios();
    return 0;
}
