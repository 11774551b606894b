// The scene pass list on a recording device: the handlers' stages, the
// order of the blended parts, translucent models and the distortion
// composite, the debug switches, and the part list's sort against numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/decal_set.h"
#include "model_block_support.h"
#include "render/camera.h"
#include "render/mesh_drawing.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_handler.h"
#include "render/render_instance.h"
#include "render/render_scene.h"
#include "render/render_targets.h"
#include "render/scene_effects.h"
#include "render/scene_passes.h"
#include "render/view.h"
#include "support/python_reference.h"
#include "support/recording_device.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render_test::ModelBlock;

template <typename T>
T* Fake(uintptr_t value) {
    return reinterpret_cast<T*>(value);
}

constexpr uintptr_t kMapSurface = 0x5100;
constexpr uintptr_t kMapTexture = 0x5200;
constexpr uintptr_t kColourSurface = 0x5300;
constexpr uintptr_t kPhantomShader = 0x5400;
// Part n's subset j draws from index 100 n + 3 j.
constexpr int32_t kPartIndexStride = 100;

// One log for the device, the handlers and the effects, in call order.
struct CallLog {
    std::vector<std::string> lines;

    void Add(const std::string& line) { lines.push_back(line); }
    int32_t Count(const std::string& line) const {
        return int32_t(std::count(lines.begin(), lines.end(), line));
    }
    // The first line at or after from that matches; -1: none.
    int32_t Find(const std::string& line, int32_t from = 0) const {
        for (size_t i = size_t(std::max(from, 0)); i < lines.size(); ++i)
            if (lines[i] == line) return int32_t(i);
        return -1;
    }
    // The lines that begin with prefix, in order.
    std::vector<std::string> With(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
};

std::string DrawOf(int32_t part, int32_t subset) {
    return "draw " + std::to_string(kPartIndexStride * part + 3 * subset);
}

class PassRecorder : public render_test::RecordingDevice {
public:
    explicit PassRecorder(CallLog& log) : log(log) {}
    CallLog& log;

    gpu::Result DrawIndexedPrimitive(gpu::PrimitiveType, int32_t, uint32_t, uint32_t,
                                     uint32_t start, uint32_t) override {
        log.Add("draw " + std::to_string(start));
        return gpu::kOk;
    }
    gpu::Result DrawPrimitive(gpu::PrimitiveType type, uint32_t start, uint32_t count) override {
        log.Add("batch " + std::to_string(count));
        return RecordingDevice::DrawPrimitive(type, start, count);
    }
    gpu::Result SetRenderTarget(uint32_t, gpu::Surface* s) override {
        const auto p = reinterpret_cast<uintptr_t>(s);
        log.Add(p == kMapSurface ? "target map" : p == kColourSurface ? "target colour" : "target");
        return gpu::kOk;
    }
    gpu::Result ColorFill(gpu::Surface* s, const gpu::Rect*, uint32_t) override {
        if (reinterpret_cast<uintptr_t>(s) == kMapSurface) log.Add("begin distortion");
        return gpu::kOk;
    }
    gpu::Result SetTexture(uint32_t stage, gpu::BaseTexture* t) override {
        if (stage == 0 && reinterpret_cast<uintptr_t>(t) == kMapTexture) log.Add("composite");
        return gpu::kOk;
    }
    gpu::Result SetPixelShader(gpu::PixelShader* s) override {
        if (reinterpret_cast<uintptr_t>(s) == kPhantomShader) log.Add("phantom");
        return gpu::kOk;
    }
};

class StageHandler : public Handler {
public:
    explicit StageHandler(CallLog& log) : log(log) {}
    void Render(dx9::Device&, View&, int32_t stage) override {
        log.Add("stage " + std::to_string(stage));
    }
    CallLog& log;
};

class RecordingEffects : public SceneEffects {
public:
    explicit RecordingEffects(CallLog& log) : log(log) {}
    CallLog& log;

    void PrepareWaterReflections(dx9::Device&, View&) override { log.Add("water prepare"); }
    void RenderWaterReflections(dx9::Device&, View&) override { log.Add("water render"); }
    void ApplyWaterReflections(dx9::Device&, View&) override { log.Add("water apply"); }
    void DrawTrails(dx9::Device&, View&, float) override { log.Add("trails"); }
    void RenderTrailDistortion(dx9::Device&, View&) override { log.Add("trail distortion"); }
    void DrawLightMasks(dx9::Device&, View&, float) override { log.Add("light masks"); }
    void DrawFlares(dx9::Device&, View&) override { log.Add("flares"); }
    void DrawBillboards(dx9::Device&, View&) override { log.Add("billboards"); }
    void DrawExplosions(dx9::Device&, View&) override { log.Add("explosions"); }
    void BindParticles(dx9::Device&, const View&, const Camera&, ModelPart&,
                       const float (&)[4]) override {
        log.Add("particles bind");
    }
    void DrawParticleDistortion(dx9::Device&, ModelPart&) override {
        log.Add("particles distortion");
    }
    void DrawParticles(dx9::Device&, ModelPart&) override { log.Add("particles draw"); }
};

// An event query that answers "done" at once and counts its waits.
class CountingQuery : public gpu::Query {
public:
    int32_t issued = 0;
    gpu::QueryType GetType() override { return gpu::QueryType::Event; }
    uint32_t GetDataSize() override { return 4; }
    gpu::Result Issue(uint32_t) override {
        ++issued;
        return gpu::kOk;
    }
    gpu::Result GetData(void*, uint32_t, uint32_t) override { return gpu::kOk; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

struct Scene : RenderScene {
    std::vector<RenderInstance*> instances;
    RenderTargetSet* targets = nullptr;

    int32_t InstanceCount() override { return int32_t(instances.size()); }
    RenderInstance* InstanceAt(int32_t i) override { return instances[size_t(i)]; }
    RenderTargetSet* DistortionTargets() override { return targets; }
};

// A material's flags and opacity.
struct SubsetLook {
    uint32_t flags = 0;
    float opacity = 1.0f;
};
constexpr SubsetLook kOpaque = {0, 1.0f};
constexpr SubsetLook kBlended = {0, 0.5f};
// Refracting: blended, and drawn into the distortion map.
constexpr SubsetLook kRefracting = {kMaterialSpecial, 1.0f};

// A camera at the origin looking down -Z over a scene of mesh parts, each
// on an instance of its own and placed in the shared buffers so that every
// subset draw names its part and subset.
class ScenePasses : public ::testing::Test {
protected:
    ScenePasses() : recorder(log), effects(log) {
        device.device = &recorder;
        device.sharedBuffers.sharedBuffers = {
            {1, Fake<gpu::VertexBuffer>(0x2000), Fake<gpu::IndexBuffer>(0x3000), 100, 1u << 20}};
        device.shaders.ps_phantom_refract.pixelShader = Fake<gpu::PixelShader>(kPhantomShader);
        colour.surface = Fake<gpu::Surface>(kColourSurface);
        targets.map.surface = Fake<gpu::Surface>(kMapSurface);
        targets.map.texture = Fake<gpu::Texture>(kMapTexture);
        scene.targets = &targets;
        view.scene = &scene;
        view.camera = &camera;
        view.colourTarget = &colour;
        view.listsBuilt = 1;
        camera.pose.Set(Transform3d());
        camera.world.SetScaledIdentity(1.0);
        InstallSceneEffects(&effects);
        RenderFlags = 0;
        DebugRender.Reset();
        FrameOptions = FrameSettings();
    }
    ~ScenePasses() override {
        InstallSceneEffects(nullptr);
        scene.handlers.Release();
        device.sharedBuffers.sharedBuffers.clear();
        device.shaders.ps_phantom_refract.pixelShader = nullptr;
        device.device = nullptr;
        colour = ResourcePair();
        targets.map = ResourcePair();
        RenderFlags = 0;
        DebugRender.Reset();
        FrameOptions = FrameSettings();
    }

    // A visible part whose attach point lies distance ahead of the camera;
    // its number (1, 2, ...) is its place in the scene.
    PartRenderData& AddPart(const std::vector<SubsetLook>& looks, float distance = 1.0f) {
        const int32_t number = int32_t(parts.size()) + 1;
        ModelMesh* mesh = block.Mesh({12}, uint32_t(number));
        auto* subsets = block.New<MeshSubset>(looks.size());
        for (size_t j = 0; j < looks.size(); ++j) {
            MeshSubset& s = subsets[j];
            memset(static_cast<void*>(&s), 0, sizeof s);
            s.firstIndex = int32_t(3 * j);
            s.indexCount = 3;
            s.vertexCount = 12;
            auto* m = block.New<MaterialRecord>();
            memset(static_cast<void*>(m), 0, sizeof *m);
            m->words[0] = uint32_t(-1);
            m->name = -1;
            m->flags = looks[j].flags;
            MaterialFields::SetOpacity(*m, looks[j].opacity);
            s.material.Set(m);
        }
        mesh->subsets.Set(uint32_t(looks.size()), subsets);
        *mesh->Placement() = {0, kPartIndexStride * number, 0};
        auto* point = block.New<MeshAttachPoint>();
        memset(static_cast<void*>(point), 0, sizeof *point);
        point->joint = -1;
        point->position[2] = -distance;
        mesh->attachPoints.Set(1, point);

        PartRenderData& part = parts.emplace_back();
        part.mesh = mesh;
        part.mask = 1;
        part.drawParams = &params.emplace_back();
        for (const SubsetLook& s : looks)
            if ((s.flags & kMaterialSpecial) != 0) part.flags |= kPartSpecialMaterials;
        RenderInstance& instance = instances.emplace_back();
        partLists.emplace_back(1, RenderInstancePart{&part, 0});
        instance.partCount = 1;
        instance.parts = partLists.back().data();
        scene.instances.push_back(&instance);
        return part;
    }
    // A visible particle part attached to the last instance.
    ModelPart& AddParticles() {
        ModelPart& p = particles.emplace_back();
        p.kind = 1;
        p.visible = 1;
        particlePointers.push_back(&p);
        RenderInstance& instance = instances.back();
        instance.renderPartCount = int32_t(particlePointers.size());
        instance.renderParts = particlePointers.data();
        return p;
    }
    void AddHandlers(int32_t n) {
        for (int32_t i = 0; i < n; ++i) scene.handlers.Append(new StageHandler(log));
    }
    // One run of the pass list, logged afresh.
    int32_t Run() {
        log.lines.clear();
        return RenderScenePasses(device, view);
    }

    CallLog log;
    PassRecorder recorder;
    RecordingEffects effects;
    dx9::Device device;
    ModelBlock block{1 << 18};
    Scene scene;
    View view;
    Camera camera;
    ResourcePair colour;
    RenderTargetSet targets;
    std::deque<PartRenderData> parts;
    std::deque<DrawParams> params;
    std::deque<RenderInstance> instances;
    std::deque<std::vector<RenderInstancePart>> partLists;
    std::deque<ModelPart> particles;
    std::vector<ModelPart*> particlePointers;
};

// Stages 0, 2, 3 and 16 once per call; stage 8, the trails' distortion and
// the composite once per call while refraction is on, at the nearest
// refracting part or after the loop.
TEST_F(ScenePasses, HandlersGetTheirStagesOncePerCall) {
    struct Case {
        const char* name;
        bool refraction;
        bool probe;
        int32_t refractingParts;
        std::vector<std::string> stages;
        int32_t composites;  // distortion map begun and composited
    };
    const std::vector<std::string> plain = {"stage 0", "stage 2", "stage 3", "stage 16"};
    const std::vector<std::string> withDistortion = {"stage 0", "stage 2", "stage 3", "stage 8",
                                                     "stage 16"};
    const Case cases[] = {
        {"refraction off", false, false, 2, plain, 0},
        {"exposure probe", true, true, 2, plain, 0},
        {"refraction on, nothing refracts", true, false, 0, withDistortion, 0},
        {"refraction on, two refracting parts", true, false, 2, withDistortion, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parts.clear();
        instances.clear();
        partLists.clear();
        scene.instances.clear();
        scene.handlers.Release();
        AddHandlers(1);
        AddPart({kOpaque, kBlended}, 3.0f);
        for (int32_t i = 0; i < c.refractingParts; ++i) AddPart({kRefracting}, 5.0f + 5.0f * i);
        FrameOptions.refraction = c.refraction ? 1 : 0;
        view.probe = c.probe ? 1 : 0;

        EXPECT_EQ(Run(), 1);
        EXPECT_EQ(log.With("stage "), c.stages);
        const int32_t distortion = c.refraction && !c.probe ? 1 : 0;
        EXPECT_EQ(log.Count("trail distortion"), distortion);
        EXPECT_EQ(log.Count("begin distortion"), c.composites);
        EXPECT_EQ(log.Count("composite"), c.composites);
        if (c.composites != 0) {
            // At the nearest refracting part (part 2, 5 ahead): after its
            // offsets, before the nearer blended part 1.
            const int32_t composite = log.Find("composite");
            EXPECT_LT(log.Find("stage 8"), composite);
            EXPECT_LT(log.Find(DrawOf(2, 0), log.Find("stage 3")), composite);
            EXPECT_GT(log.Find(DrawOf(1, 1), log.Find("stage 3")), composite);
            EXPECT_EQ(log.Count("target map"), 2);
        }
    }
    view.probe = 0;
}

// Base-class handlers change nothing the device sees.
TEST_F(ScenePasses, BaseHandlersDrawAsNoHandlers) {
    AddPart({kOpaque, kBlended, kRefracting}, 4.0f);
    AddPart({kBlended}, 8.0f);
    Run();
    const std::vector<std::string> bare = log.lines;
    const auto states = recorder.renderStates;
    recorder.renderStates.clear();
    scene.handlers.Append(new Handler);
    scene.handlers.Append(new Handler);
    Run();
    EXPECT_EQ(log.lines, bare);
    EXPECT_EQ(recorder.renderStates, states);
}

// Blended parts are drawn far to near; their sort keys are the squared
// distances of their first attach points.
TEST_F(ScenePasses, BlendedPartsAreDrawnFarToNear) {
    AddPart({kBlended}, 5.0f);
    AddPart({kBlended}, 10.0f);
    AddPart({kBlended}, 7.0f);
    AddHandlers(1);
    Run();
    const int32_t blended = log.Find("stage 3");
    ASSERT_GE(blended, 0);
    const int32_t far = log.Find(DrawOf(2, 0), blended);
    const int32_t middle = log.Find(DrawOf(3, 0), blended);
    const int32_t near = log.Find(DrawOf(1, 0), blended);
    ASSERT_GE(far, 0);
    EXPECT_LT(far, middle);
    EXPECT_LT(middle, near);
    EXPECT_FLOAT_EQ(parts[0].sortKey, 25.0f);
    EXPECT_FLOAT_EQ(parts[1].sortKey, 100.0f);
    // Blended subsets are not drawn in the opaque stage.
    EXPECT_EQ(log.Find(DrawOf(1, 0)), near);
    EXPECT_EQ(view.passMode, kPassBlended);
}

// A translucent model's subsets, opaque ones too, are drawn from index 0
// in the blended stage (into the distortion map, with the translucent
// program), after their opaque draw.
TEST_F(ScenePasses, TranslucentModelDrawsEverySubsetInTheBlendedStage) {
    PartRenderData& part = AddPart({kOpaque, kOpaque, kOpaque}, 6.0f);
    part.drawParams->SetOpacity(0.5f);
    AddHandlers(1);
    Run();
    const int32_t blended = log.Find("stage 3");
    ASSERT_GE(blended, 0);
    for (int32_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        EXPECT_LT(log.Find(DrawOf(1, j)), blended);
        EXPECT_GT(log.Find(DrawOf(1, j), blended), blended);
    }
    EXPECT_EQ(log.Count("phantom"), 3);
    EXPECT_EQ(log.Count("composite"), 1);
    EXPECT_EQ(part.firstBlended, 0);
}

// Debug view mode 4 draws every unflagged subset unblended in the opaque
// stage and queues no particles; render flags bit 0 switches the passes
// and the effects off.
TEST_F(ScenePasses, DebugModeFourAndRenderFlagsBitZero) {
    AddPart({kOpaque, kBlended}, 4.0f);
    AddParticles();
    AddHandlers(1);
    struct Case {
        int32_t mode;
        bool blendedInOpaqueStage;
        int32_t particleLines;
    };
    for (const Case c : {Case{0, false, 2}, Case{4, true, 0}}) {
        SCOPED_TRACE(c.mode);
        DebugRender.debugViewMode = c.mode;
        Run();
        const int32_t opaqueEnd = log.Find("stage 2");
        EXPECT_LT(log.Find(DrawOf(1, 0)), opaqueEnd);
        EXPECT_EQ(log.Find(DrawOf(1, 1)) < opaqueEnd, c.blendedInOpaqueStage);
        EXPECT_EQ(int32_t(log.With("particles").size()), c.particleLines);
    }

    DebugRender.debugViewMode = 0;
    RenderFlags = kRenderSkipScenePasses;
    recorder.renderStates.clear();
    EXPECT_EQ(Run(), 0);
    DrawEffectsPass(device, view);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(recorder.renderStates.empty());

    RenderFlags = 0;
    log.lines.clear();
    DrawEffectsPass(device, view);
    const std::vector<std::string> effectsPass = {"trails", "light masks", "flares", "billboards",
                                                  "explosions"};
    EXPECT_EQ(log.lines, effectsPass);
}

// A profiled view waits for the GPU after the opaque stage, the sky and
// the end of the list, while the finish switch is on.
TEST_F(ScenePasses, ProfiledViewWaitsForTheDeviceThreeTimes) {
    AddPart({kOpaque, kBlended});
    CountingQuery query;
    device.eventQuery = &query;
    struct Case {
        uint8_t profiling, finish;
        int32_t waits;
    };
    for (const Case c : {Case{1, 1, 3}, Case{1, 0, 0}, Case{0, 1, 0}}) {
        view.profiling = c.profiling;
        DebugRender.finishFrame = c.finish;
        query.issued = 0;
        Run();
        EXPECT_EQ(query.issued, c.waits) << int(c.profiling) << int(c.finish);
    }
    device.eventQuery = nullptr;
}

// The variants outside the list: the shadow background draws once per
// shadowing light, the flat pass draws blended subsets too (a lit pass per
// light), the atlas pass
// only subsets whose first texture slot names the atlas.
TEST_F(ScenePasses, VariantsOutsideTheListDrawWhatTheyName) {
    PartRenderData& part = AddPart({kOpaque, kBlended, kOpaque});
    ShadowSlot slot;
    slot.channel = 2;
    SceneLight lights[2];
    lights[1].shadowSlot = &slot;
    part.drawParams->lightCount = 2;
    part.drawParams->lights[0] = &lights[0];
    part.drawParams->lights[1] = &lights[1];
    auto* texture = block.New<runtime::TextureSlot>();
    memset(static_cast<void*>(texture), 0, sizeof *texture);
    texture->textureRef = 7;
    for (uint32_t j : {0u, 1u})
        part.mesh->subsets[j].material.Get<MaterialRecord>()->slots[0].Set(texture);

    struct Case {
        const char* name;
        void (*draw)(dx9::Device&, View&, PartRenderData&);
        std::vector<std::string> draws;
    };
    const Case cases[] = {
        {"shadow background", DrawPartShadowBackground, {DrawOf(1, 0), DrawOf(1, 1), DrawOf(1, 2)}},
        // One lit pass per light.
        {"flat",
         DrawPartFlat,
         {DrawOf(1, 0), DrawOf(1, 0), DrawOf(1, 1), DrawOf(1, 1), DrawOf(1, 2), DrawOf(1, 2)}},
        {"atlas 7",
         [](dx9::Device& d, View& v, PartRenderData& p) { DrawPartAtlasIndex(d, v, p, 7); },
         {DrawOf(1, 0), DrawOf(1, 1)}},
        {"atlas 8",
         [](dx9::Device& d, View& v, PartRenderData& p) { DrawPartAtlasIndex(d, v, p, 8); },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        c.draw(device, view, part);
        EXPECT_EQ(log.With("draw "), c.draws);
    }
}

// Decals: one mesh-batch draw per run of the set (a run's later records
// are drawn with its first), pulled toward the eye by a float depth bias
// that is taken back afterwards.
TEST_F(ScenePasses, DecalsDrawOneBatchPerRunWithADepthBias) {
    render_test::MemoryVertexBuffer buffer(4096 * 60);
    MeshBatch& batch = MeshBatchOf(device);
    batch.device = &device;
    batch.capacity = 4096;
    batch.vertexSize = 60;
    batch.fvf = kMeshBatchFvf;
    batch.vertexBuffer = &buffer;
    PartRenderData& part = AddPart({kOpaque});
    part.decals = new DecalSet;
    MaterialRecord materials[2] = {};
    for (MaterialRecord& m : materials) {
        m.words[0] = uint32_t(-1);
        m.name = -1;
        MaterialFields::SetOpacity(m, 1.0f);
    }
    // Two decals of one material form a run, a third of another its own.
    for (const MaterialRecord* m : {&materials[0], &materials[0], &materials[1]}) {
        DecalRecord record = {};
        record.material = m;
        record.subset = -1;
        record.lightGroup = -1;
        record.firstVertex = part.decals->vertexCount;
        record.vertexCount = 3;
        ASSERT_TRUE(part.decals->Reserve(3));
        ASSERT_NE(part.decals->AppendVertices(3), nullptr);
        ASSERT_TRUE(part.decals->Append(record));
    }
    ASSERT_EQ(part.decals->records[0].runDecalCount, 2);

    AddHandlers(1);
    Run();
    EXPECT_EQ(log.With("batch "), (std::vector<std::string>{"batch 2", "batch 1"}));
    std::vector<uint32_t> biases;
    for (const auto& [state, value] : recorder.renderStates)
        if (state == gpu::RenderState::DepthBias) biases.push_back(value);
    float bias = 0.0f;
    ASSERT_EQ(biases.size(), 2u);
    memcpy(&bias, &biases[0], sizeof bias);
    EXPECT_EQ(bias, -0.0001f);
    EXPECT_EQ(biases[1], 0u);

    // With render flags bit 1 no decal is drawn.
    RenderFlags = kRenderNoEffects;
    Run();
    EXPECT_TRUE(log.With("batch ").empty());
    batch.vertexBuffer = nullptr;
    batch.device = nullptr;
    delete part.decals;
    part.decals = nullptr;
}

// The list's sort against numpy's argsort over distinct keys (random,
// descending, ascending), and equal keys left in order of their keys.
TEST_F(ScenePasses, PartListSortMatchesNumpyArgsort) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 random(73);
    struct Case {
        const char* name;
        std::vector<float> keys;
    };
    std::vector<Case> cases;
    std::vector<float> shuffled(1500);
    for (size_t i = 0; i < shuffled.size(); ++i) shuffled[i] = float(i) * 0.75f - 300.0f;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    cases.push_back({"random", shuffled});
    std::vector<float> descending(3000), ascending(3000);
    for (size_t i = 0; i < descending.size(); ++i) {
        descending[i] = float(descending.size() - i);
        ascending[i] = float(i);
    }
    cases.push_back({"descending", descending});
    cases.push_back({"ascending", ascending});
    cases.push_back({"two", {2.0f, 1.0f}});
    cases.push_back({"one", {1.0f}});

    // numpy's order of every case, one line each.
    std::ostringstream text;
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.keys.size(); ++i) text << (i != 0 ? "," : "") << c.keys[i];
        text << ";";
    }
    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
for case in sys.argv[1].split(";")[:-1]:
    keys = np.array([float(k) for k in case.split(",")], dtype=np.float32)
    print(" ".join(str(i) for i in np.argsort(keys, kind="stable")))
)PY",
                                      {text.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PartRenderData> data(c.keys.size());
        PartList list;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            data[i].sortKey = c.keys[i];
            data[i].blendedNode.part = &data[i];
            list.Append(data[i].blendedNode);
        }
        list.Sort();
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream expected(line);
        int32_t count = 0;
        for (PartListNode* n = list.head; n != nullptr; n = n->next, ++count) {
            size_t index = 0;
            ASSERT_TRUE(expected >> index);
            ASSERT_EQ(n->part, &data[index]) << "at " << count;
        }
        EXPECT_EQ(count, int32_t(c.keys.size()));
        EXPECT_EQ(list.tail->next, nullptr);
    }

    // Equal keys among others: ascending keys, every part still there once.
    std::vector<PartRenderData> data(200);
    PartList list;
    for (size_t i = 0; i < data.size(); ++i) {
        data[i].sortKey = float(random() % 7);
        data[i].blendedNode.part = &data[i];
        list.Append(data[i].blendedNode);
    }
    list.Sort();
    std::vector<PartRenderData*> seen;
    for (PartListNode* n = list.head; n != nullptr; n = n->next) {
        if (n->next != nullptr) {
            EXPECT_LE(n->part->sortKey, n->next->part->sortKey);
        }
        seen.push_back(n->part);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), data.size());
}

}  // namespace
