// The mesh-instance renderer's drawing on a recording device: which vertex
// program, how many light passes and which geometry calls a subset gets,
// light groups, decal runs through the mesh batch, the clip mask's state
// sequence and the statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "model_block_support.h"
#include "render/camera.h"
#include "render/draw_statistics.h"
#include "render/mesh_drawing.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_instance.h"
#include "render/render_shaders.h"
#include "render/view.h"
#include "support/recording_device.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render_test::ModelBlock;

// The vertex key is hidden in the fake pointer itself: variant k is bound as 0x1000 + k, and the
// recorder subtracts the base to get k back.
constexpr uintptr_t kVertexShaderBase = 0x1000;  // + vertex key
constexpr uintptr_t kClipShader = 0xC11;

// Turns a number into a pointer that is only compared or printed. It refers to no object, so it
// must never be dereferenced or released.
template <typename T>
T* Fake(uintptr_t value) {
    return reinterpret_cast<T*>(value);
}

// Records the calls the renderer makes: the vertex program keys, the
// constants by register, the geometry (with the batch bytes each batch
// draw covers) and an ordered log of the target and state calls.
class DrawRecorder : public render_test::RecordingDevice {
public:
    struct Indexed {
        uint32_t minIndex, vertices, start, primitives;
    };
    std::vector<int32_t> vertexKeys;
    std::vector<Indexed> indexed;
    // Each element is a copy made at the time of the draw, because later chunks may overwrite the
    // same part of the buffer.
    std::vector<std::vector<uint8_t>> batchDraws;  // bytes of each batch draw
    std::map<uint32_t, std::vector<float>> vertex, pixel;
    // Needed beside pixel because a later pass uploads the same constants again, and what the
    // first pass sent would be lost.
    std::map<uint32_t, std::vector<float>> firstPixel;  // the first upload of each
    std::vector<std::string> log;
    // While this is null, batch draws are still logged but their bytes are not captured. Assigning
    // a fresh recorder resets it, so it has to be set again afterwards.
    render_test::MemoryVertexBuffer* batchBuffer = nullptr;
    int32_t pixelShaderBinds = 0;

    gpu::Result SetVertexShader(gpu::VertexShader* s) override {
        vertexKeys.push_back(int32_t(reinterpret_cast<uintptr_t>(s) - kVertexShaderBase));
        return gpu::kOk;
    }
    gpu::Result SetPixelShader(gpu::PixelShader* s) override {
        ++pixelShaderBinds;
        // Every pixel program bind is counted, but only the clip program enters the log, which
        // keeps the expected sequence in the clip test short.
        if (reinterpret_cast<uintptr_t>(s) == kClipShader) log.push_back("clip program");
        return gpu::kOk;
    }
    gpu::Result SetVertexShaderConstantF(uint32_t r, const float* d, uint32_t n) override {
        vertex[r].assign(d, d + 4 * n);
        return gpu::kOk;
    }
    gpu::Result SetPixelShaderConstantF(uint32_t r, const float* d, uint32_t n) override {
        pixel[r].assign(d, d + 4 * n);
        // emplace does nothing when the register is already present, so the first upload survives
        // until the map is cleared.
        firstPixel.emplace(r, pixel[r]);
        return gpu::kOk;
    }
    gpu::Result DrawIndexedPrimitive(gpu::PrimitiveType, int32_t, uint32_t minIndex,
                                     uint32_t vertices, uint32_t start,
                                     uint32_t primitives) override {
        indexed.push_back({minIndex, vertices, start, primitives});
        log.push_back("draw");
        return gpu::kOk;
    }
    gpu::Result DrawPrimitive(gpu::PrimitiveType type, uint32_t start, uint32_t count) override {
        if (batchBuffer != nullptr) {
            // start is in vertices of 60 bytes and count in triangles, so one triangle is 180
            // bytes. A draw with start 3 and count 2 covers bytes 180 up to 540.
            const auto begin = batchBuffer->bytes.begin() + ptrdiff_t(start) * 60;
            batchDraws.emplace_back(begin, begin + ptrdiff_t(count) * 3 * 60);
        }
        log.push_back("draw");
        return RecordingDevice::DrawPrimitive(type, start, count);
    }
    gpu::Result SetRenderState(gpu::RenderState s, uint32_t v) override {
        // Only these two states are logged, though all are passed on to the base class. Logging
        // another one would change the sequences the clip test expects.
        if (s == gpu::RenderState::ColorWriteEnable || s == gpu::RenderState::AlphaBlendEnable)
            log.push_back((s == gpu::RenderState::ColorWriteEnable ? "write " : "blend ") +
                          std::to_string(v));
        return RecordingDevice::SetRenderState(s, v);
    }
    gpu::Result SetSamplerState(uint32_t stage, gpu::SamplerState s, uint32_t v) override {
        // Written as stage, state and value, so "s3.6=2" is state 6 of stage 3 set to 2. Other
        // stages are left out of the log.
        if (stage == 3 || stage == 9)
            log.push_back("s" + std::to_string(stage) + "." + std::to_string(uint32_t(s)) + "=" +
                          std::to_string(v));
        return RecordingDevice::SetSamplerState(stage, s, v);
    }
    gpu::Result SetTexture(uint32_t stage, gpu::BaseTexture* t) override {
        // The pointer is logged as a decimal number, so a fake texture made from 0x256 shows up as
        // 598.
        if (stage == 3 || stage == 9)
            log.push_back("t" + std::to_string(stage) + "=" +
                          std::to_string(reinterpret_cast<uintptr_t>(t)));
        return gpu::kOk;
    }
    gpu::Result SetRenderTarget(uint32_t, gpu::Surface* s) override {
        log.push_back("target " + std::to_string(reinterpret_cast<uintptr_t>(s)));
        return gpu::kOk;
    }
    gpu::Result SetDepthStencilSurface(gpu::Surface* s) override {
        log.push_back("depth " + std::to_string(reinterpret_cast<uintptr_t>(s)));
        return gpu::kOk;
    }
    gpu::Result SetViewport(const gpu::Viewport*) override {
        log.push_back("viewport");
        return gpu::kOk;
    }
};

// A device with the reference programs' constants laid out 8 registers
// apart, a vertex link per key, a mesh batch in memory and shared buffers.
class MeshInstanceDraw : public ::testing::Test {
protected:
    // Counted in vertices, not bytes; the buffer behind it is 60 times as large.
    static constexpr uint32_t kBatchCapacity = 4096;

    MeshInstanceDraw() : batchBuffer(kBatchCapacity * 60), scratch(dx9::kScratchSize) {
        device.device = &recorder;
        device.scratch = scratch.data();
        recorder.batchBuffer = &batchBuffer;
        MeshBatch& batch = MeshBatchOf(device);
        batch.device = &device;
        batch.capacity = kBatchCapacity;
        batch.vertexSize = 60;
        batch.fvf = kMeshBatchFvf;
        batch.vertexBuffer = &batchBuffer;
        ShaderSet& set = device.shaders;
        for (shaderPackage::ShaderLink* link :
             {static_cast<shaderPackage::ShaderLink*>(&set.vs_ref),
              static_cast<shaderPackage::ShaderLink*>(&set.ps_ref),
              static_cast<shaderPackage::ShaderLink*>(&set.ps_clip_fragment)}) {
            link->DeclareConstants();
            for (int32_t i = 0; i < link->constantCount; ++i) {
                link->constants[i].vertexRegister = 8 * i;
                link->constants[i].pixelRegister = 8 * i;
                // All three links write the same keys, so at equal indices the name from the later
                // link replaces the earlier one.
                names[8 * i] = link->constants[i].name;
            }
        }
        set.ps_clip_fragment.pixelShader = Fake<gpu::PixelShader>(kClipShader);
        // The copies are taken after the registers have been assigned, so each variant has the
        // same layout and differs only in its shader pointer.
        for (int32_t k = 0; k < kRefVertexVariants; ++k) {
            vertexLinks[k] = set.vs_ref;
            vertexLinks[k].vertexShader = Fake<gpu::VertexShader>(kVertexShaderBase + k);
            vertexPointers[k] = &vertexLinks[k];
        }
        // The set now points at an array owned by the fixture, which is why the destructor takes
        // it out again.
        set.vs_ref.variants = vertexPointers;
        set.vs_ref.variantCount = kRefVertexVariants;
        device.sharedBuffers.sharedBuffers = {
            {1, Fake<gpu::VertexBuffer>(0x2000), Fake<gpu::IndexBuffer>(0x3000), 100, 200},
            {6, Fake<gpu::VertexBuffer>(0x4000), nullptr, 100, 0}};

        // Drawn whole, this mesh uses 30 indices, the figure the processor-vertex count is checked
        // against.
        mesh = block.Mesh({12}, 1);  // 10 triangles
        subset = &mesh->subsets[0];
        subset->vertexCount = 12;
        material = block.New<MaterialRecord>();
        // No material entry, so the subset draws from the record alone. The clip test overrides
        // this with entry 0.
        material->words[0] = uint32_t(-1);
        material->name = -1;
        MaterialFields::SetOpacity(*material, 1.0f);
        subset->material.Set(material);
        for (SceneLight& l : lights) {
            l.kind = kLightKindPoint;
            l.colour = {1.0f, 1.0f, 1.0f};
            l.intensity = 1.0f;
            l.enabled = 1;
        }
        part.mesh = mesh;
        part.drawParams = &params;
        view.scene = &scene;
        view.camera = &camera;
        camera.pose.Set(Transform3d());
        camera.world.SetScaledIdentity(1.0);
        // The statistics and the processor index list are globals, so whatever an earlier test
        // left would be counted here.
        RenderStats.Reset();
        ProcessorVertexIndices.Clear();
    }
    // Detaches the fake pointers and those to fixture members. This body runs before the members
    // are destroyed, so no destructor finds a pointer it might try to release. RenderFlags is
    // global and is put back for the next test.
    ~MeshInstanceDraw() override {
        device.sharedBuffers.sharedBuffers.clear();
        device.shaders.vs_ref.variants = nullptr;
        device.shaders.vs_ref.variantCount = 0;
        device.shaders.ps_clip_fragment.pixelShader = nullptr;
        for (shaderPackage::ShaderLink& link : vertexLinks) link.vertexShader = nullptr;
        MeshBatchOf(device).vertexBuffer = nullptr;
        device.device = nullptr;
        device.scratch = nullptr;
        RenderFlags = 0;
    }

    // Asking for 5 gives as many as kDrawMaxLights allows. The pointers refer to the fixture's own
    // lights, so a later change to one of them is seen through params.
    void GiveLights(int32_t n) {
        params.lightCount = std::min(n, kDrawMaxLights);
        for (int32_t i = 0; i < params.lightCount; ++i) params.lights[i] = &lights[i];
    }
    // The renderer is prepared with the part as it stands, and it keeps pointers to the fixture's
    // view and camera. Tests therefore set lights, flags and view first and make a new renderer
    // after each change.
    MeshInstanceRenderer Renderer() {
        MeshInstanceRenderer r;
        r.view = &view;
        r.camera = &camera;
        r.Prepare(device, part);
        return r;
    }
    // A known constant that was never uploaded gives an empty vector, because operator[] inserts
    // one. Callers that use at() then get an exception and a failed test rather than a stray
    // value.
    const std::vector<float>& Constant(std::map<uint32_t, std::vector<float>>& stage,
                                       const char* name) {
        for (const auto& [reg, n] : names)
            if (n == name) return stage[reg];
        static const std::vector<float> none;
        return none;
    }

    // Four scene lights, so light groups may name 0 to 3; the group test uses index 7 as one that
    // names nothing.
    struct Scene : RenderScene {
        std::vector<SceneLight> statics = std::vector<SceneLight>(4);
        const SceneLight* StaticLights(int32_t& count) override {
            count = int32_t(statics.size());
            return statics.data();
        }
    } scene;

    DrawRecorder recorder;
    render_test::MemoryVertexBuffer batchBuffer;
    std::vector<uint8_t> scratch;
    dx9::Device device;
    shaderPackage::ShaderLink vertexLinks[kRefVertexVariants];
    shaderPackage::ShaderLink* vertexPointers[kRefVertexVariants] = {};
    std::map<uint32_t, std::string> names;
    ModelBlock block{1 << 16};
    ModelMesh* mesh = nullptr;
    MeshSubset* subset = nullptr;
    MaterialRecord* material = nullptr;
    SceneLight lights[5];
    DrawParams params;
    PartRenderData part;
    View view;
    Camera camera;
};

// Vertex key, passes and geometry by the subset's material and the part's
// buffers, morph list and lights.
TEST_F(MeshInstanceDraw, SubsetVertexKeysPassesAndGeometry) {
    // Only the first morph gets a placement here. One morph can then be drawn from buffers with
    // key 1, while the case with two is expected to go through processor vertices.
    ModelMorph* morphs[2] = {block.Morph(mesh, 2), block.Morph(mesh, 3)};
    *morphs[0]->Placement() = {1, 0, 10};
    // The list has its entries behind the header, so it is laid over raw bytes sized for two. The
    // bytes must outlive each renderer that is given the list.
    std::vector<uint8_t> listBytes(MorphList::Size(2));
    auto* list = reinterpret_cast<MorphList*>(listBytes.data());
    list->capacity = 2;
    list->Entries()[0] = {morphs[0], 0.25f};
    list->Entries()[1] = {morphs[1], 0.5f};

    struct Case {
        const char* name;
        int32_t lights;
        int32_t kind;
        uint32_t materialFlags;
        // Selects between a placement in the shared buffers, drawn with indexed calls from index
        // 30, and a fresh placement, drawn through the mesh batch.
        bool buffered;
        int32_t morphs;  // morph list entries
        // The expected vertex program: 0 plain, 1 for one buffered morph, 2 for skinning in the
        // program, 8 for material flag 0x4000. Skinning or morphing done on the processor falls
        // back to 0.
        int32_t key;
        int32_t passes;
        // One of the two is zero in each case, and the other equals the number of passes.
        size_t indexedDraws, batchDraws;
        // Third component of normalScale. It is the first entry's 0.25 when the program does the
        // morphing and 0 when the processor has already applied the weights.
        float morphWeight;
        bool processor;
    };
    const Case cases[] = {
        {"five lights, four passes", 5, 0, 0, true, 0, 0, 4, 4, 0, 0.0f, false},
        {"no light, one pass", 0, 0, 0, true, 0, 0, 1, 1, 0, 0.0f, false},
        {"self-lit, one pass", 2, 1, 0, true, 0, 0, 1, 1, 0, 0.0f, false},
        {"material 0x4000", 1, 0, 0x4000, true, 0, 8, 1, 1, 0, 0.0f, false},
        {"processor vertices", 2, 0, 0, false, 0, 0, 2, 0, 2, 0.0f, true},
        {"skinned by the program", 1, 0, 0x20000, true, 0, 2, 1, 1, 0, 0.0f, false},
        {"skinned on the processor", 1, 0, 0x20000, false, 0, 0, 1, 0, 1, 0.0f, true},
        {"one morph with buffers", 1, 0, 0x80000, true, 1, 1, 1, 1, 0, 0.25f, false},
        {"two morphs", 1, 0, 0x80000, true, 2, 0, 1, 0, 1, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The device keeps pointing at the same object, so assigning a new value empties every
        // record without binding again.
        recorder = DrawRecorder();
        recorder.batchBuffer = &batchBuffer;
        RenderStats.Reset();
        ProcessorVertexIndices.Clear();
        GiveLights(c.lights);
        material->words[1] = uint32_t(c.kind);
        material->flags = c.materialFlags;
        *mesh->Placement() = c.buffered ? MeshPlacement{0, 30, 40} : runtime::kNewPlacement;
        // Capacity and entries stay as they are; only the count decides how many morphs the
        // renderer sees.
        list->count = c.morphs;
        part.morphList = c.morphs > 0 ? list : nullptr;

        MeshInstanceRenderer r = Renderer();
        ASSERT_TRUE(r.SetSubset(*subset, nullptr));
        r.DrawSubsets(device);
        ASSERT_FALSE(recorder.vertexKeys.empty());
        EXPECT_EQ(recorder.vertexKeys.back(), c.key);
        EXPECT_EQ(recorder.pixelShaderBinds, c.passes);
        EXPECT_EQ(recorder.indexed.size(), c.indexedDraws);
        EXPECT_EQ(recorder.batchDraws.size(), c.batchDraws);
        // Checks the morph weight in all cases, so a program that does not morph must still be
        // given an explicit 0.
        EXPECT_EQ(Constant(recorder.vertex, "normalScale").at(2), c.morphWeight);
        for (const auto& d : recorder.indexed) {
            EXPECT_EQ(d.start, 30u);
            EXPECT_EQ(d.primitives, 10u);
        }
        // Statistics count the subset once, not once per pass: five lights cause four indexed
        // draws but still one draw and 10 triangles.
        EXPECT_EQ(RenderStats.draws, 1u);
        EXPECT_EQ(RenderStats.triangles, 10u);
        EXPECT_EQ(RenderStats.litTriangles, 0u);
        // 10 triangles give 30 indices. With two lights the total is still 30, so the processor
        // vertices are built once and drawn in both passes.
        EXPECT_EQ(ProcessorVertexIndices.total, c.processor ? 30 : 0);
    }

    // In the light pass mode the subset counts as lit.
    view.passMode = 3;
    RenderStats.Reset();
    MeshInstanceRenderer r = Renderer();
    ASSERT_TRUE(r.SetSubset(*subset, nullptr));
    r.DrawSubsets(device);
    EXPECT_EQ(RenderStats.litTriangles, 10u);
}

// Light groups: each group's lights (scene lights first, then the part's),
// one draw of its triangles per pass; a group outside the subset draws
// nothing, and the render switch keeps the draws but not the state.
TEST_F(MeshInstanceDraw, LightGroupsDrawTheirTrianglesPerLight) {
    *mesh->Placement() = {0, 30, 40};
    // Neither the first index nor the lowest vertex is zero, so a draw that ignores the subset's
    // own offsets gives wrong numbers. The 27 indices are 9 triangles.
    subset->firstIndex = 3;
    subset->indexCount = 27;
    subset->lowestVertex = 1;
    subset->vertexCount = 11;
    const std::vector<int32_t> twoLights = {0, 1}, badAndOne = {7, 2}, shadowed = {3};
    std::vector<MeshLightGroup> groups(4);
    // The fields are first triangle, triangle count, light count and light list. The triangles
    // count from the start of the subset, not of the mesh.
    groups[0] = {1, 2, 2, {}};
    groups[1] = {3, 4, 2, {}};
    groups[2] = {8, 2, 2, {}};  // ends past the subset's 9 triangles
    groups[3] = {0, 1, 1, {}};
    block.Fill(subset->groups, groups);
    int32_t* lists[3] = {block.New<int32_t>(2), block.New<int32_t>(2), block.New<int32_t>(1)};
    std::copy(twoLights.begin(), twoLights.end(), lists[0]);
    std::copy(badAndOne.begin(), badAndOne.end(), lists[1]);
    std::copy(shadowed.begin(), shadowed.end(), lists[2]);
    // The lists are attached to the groups inside the subset, which are the ones the renderer
    // reads, and not to the local vector.
    subset->groups[0].lights.Set(lists[0]);
    subset->groups[1].lights.Set(lists[1]);
    subset->groups[2].lights.Set(lists[0]);
    subset->groups[3].lights.Set(lists[2]);
    scene.statics[2].enabled = 0;  // a switched-off light is not taken
    // One light from the part comes on top of each group's scene lights, which is why group 0
    // takes three passes.
    GiveLights(1);
    part.flags = kPartLit;

    MeshInstanceRenderer r = Renderer();
    ASSERT_TRUE(r.SetSubset(*subset, nullptr));
    r.DrawSubsets(device);
    // Passes: 2 + 1, then 1 (index 7 names no light, light 2 is off), then
    // none for the group outside the subset, then light 3 and the part's.
    std::vector<uint32_t> starts, counts;
    for (const auto& d : recorder.indexed) {
        starts.push_back(d.start);
        counts.push_back(d.primitives);
        EXPECT_EQ(d.minIndex, 1u);
        EXPECT_EQ(d.vertices, 11u);
    }
    // The start is placement 30, plus the subset's 3, plus three indices per triangle: group 0
    // begins at triangle 1, so 36; group 1 at 3, so 42; group 3 at 0, so 33.
    EXPECT_EQ(starts, (std::vector<uint32_t>{36, 36, 36, 42, 33, 33}));
    EXPECT_EQ(counts, (std::vector<uint32_t>{2, 2, 2, 4, 1, 1}));
    // Light 3 casts no shadow either: the mask is not sampled.
    EXPECT_NE(r.baseFlags & kMeshNoShadowMask, 0u);
    EXPECT_EQ(recorder.pixelShaderBinds, 3 + 1 + 2);

    // Light 3 now has a shadow. It is in the last group's list only, and the flag tested at the
    // end must be clear because of it.
    scene.statics[3].shadowSlot = &scene.statics[3];
    RenderFlags = kRenderSkipGroupDraws;
    // The recorder adds up across renderers, so both counts are reset before the second run.
    recorder.indexed.clear();
    recorder.pixelShaderBinds = 0;
    MeshInstanceRenderer s = Renderer();
    ASSERT_TRUE(s.SetSubset(*subset, nullptr));
    s.DrawSubsets(device);
    EXPECT_TRUE(recorder.indexed.empty());
    EXPECT_EQ(recorder.pixelShaderBinds, 3 + 1 + 2);
    EXPECT_EQ(s.baseFlags & kMeshNoShadowMask, 0u);
}

// A decal run goes through the mesh batch in chunks of whole triangles,
// once per light of its light group; a pass whose chunk cannot be had ends
// there and the next pass draws the run again.
TEST_F(MeshInstanceDraw, DecalRunsDrawInWholeTriangleChunks) {
    DecalSet decals;
    // 21 vertices are 7 triangles. Three more vertices are placed in front, so a draw that ignores
    // firstVertex would not match the expected bytes.
    constexpr int32_t kRun = 21;
    ASSERT_TRUE(decals.Reserve(kRun + 3));
    DecalVertex* v = decals.AppendVertices(kRun + 3);
    // Each vertex gets its own position, so a lost, repeated or reordered one shows in the byte
    // comparison.
    for (int32_t i = 0; i < kRun + 3; ++i) {
        v[i] = {};
        v[i].position = {float(i), 0.5f, 2.0f};
        v[i].u = 0.25f * float(i);
    }
    const std::vector<int32_t> groupLights = {0, 1};
    std::vector<MeshLightGroup> groups(1);
    // One group with two lights, hence two passes over the run.
    groups[0] = {0, 1, 2, {}};
    block.Fill(subset->groups, groups);
    int32_t* indices = block.New<int32_t>(2);
    std::copy(groupLights.begin(), groupLights.end(), indices);
    subset->groups[0].lights.Set(indices);
    part.decals = &decals;

    DecalRecord record = {};
    record.material = material;
    record.subset = 0;
    record.lightGroup = 0;
    record.lit = 1;
    // Expected back as ambientVolumeC0 in the first pass, with 0 as the fourth component.
    record.front = {0.125f, 0.25f, 0.375f};
    record.firstVertex = 3;
    record.runVertexCount = kRun;
    record.runDecalCount = 1;
    const std::vector<uint8_t> run(reinterpret_cast<const uint8_t*>(v + 3),
                                   reinterpret_cast<const uint8_t*>(v + 3 + kRun));

    // At 10 vertices a chunk of whole triangles can hold only 9, so the run has to be split
    // without cutting a triangle. 9 is an exact fit, and 4096 takes all 21 at once.
    for (uint32_t capacity : {10u, 9u, 4096u}) {
        SCOPED_TRACE(capacity);
        recorder.batchDraws.clear();
        recorder.firstPixel.clear();
        RenderStats.Reset();
        MeshBatch& batch = MeshBatchOf(device);
        batch.capacity = capacity;
        // Rewinds the batch, since a position left by the previous round could lie beyond a
        // smaller capacity.
        batch.first = batch.pending = 0;
        MeshInstanceRenderer r = Renderer();
        r.decal = &record;
        r.DrawDecal(device);
        EXPECT_EQ(recorder.vertexKeys.back(), 4);
        // Read from the first uploads, because the second pass sends this constant again with
        // other values.
        EXPECT_EQ(Constant(recorder.firstPixel, "ambientVolumeC0"),
                  (std::vector<float>{0.125f, 0.25f, 0.375f, 0.0f}));
        // Two passes, each the whole run.
        std::vector<uint8_t> drawn;
        // The chunks are joined before comparing, so the test fixes the content and order of the
        // vertices but not where the splits fall.
        for (const auto& d : recorder.batchDraws) {
            EXPECT_EQ(d.size() % 180, 0u);
            drawn.insert(drawn.end(), d.begin(), d.end());
        }
        std::vector<uint8_t> twice = run;
        twice.insert(twice.end(), run.begin(), run.end());
        EXPECT_EQ(drawn, twice);
        // Unsplit, two passes would take exactly two draws; more than two proves that the run was
        // cut.
        if (capacity < 4096) {
            EXPECT_GT(recorder.batchDraws.size(), 2u);
        }
        // As with subsets, the run is counted once although it is drawn twice.
        EXPECT_EQ(RenderStats.triangles, 7u);
        EXPECT_EQ(RenderStats.vertices, 21u);
    }

    // The first chunk of the first pass finds neither buffer nor scratch.
    recorder.batchDraws.clear();
    MeshBatchOf(device).first = MeshBatchOf(device).pending = 0;
    device.scratch = nullptr;
    // One lock fails and the scratch memory is gone, so the first pass gets no vertices. The
    // capacity is still 4096, so the whole run was that single chunk. The second pass locks
    // normally, and the run is drawn once instead of twice.
    batchBuffer.failLocks = 1;
    MeshInstanceRenderer r = Renderer();
    r.decal = &record;
    r.DrawDecal(device);
    std::vector<uint8_t> drawn;
    for (const auto& d : recorder.batchDraws) drawn.insert(drawn.end(), d.begin(), d.end());
    EXPECT_EQ(drawn, run);
    device.scratch = scratch.data();
}

// A clip subset draws its alpha into the mask target with the clip
// program and samplers, then everything is put back.
TEST_F(MeshInstanceDraw, ClipMaskDrawsIntoTheMaskTargetAndRestores) {
    struct Table {
        MaterialSet set;
        MaterialEntry entries[1];
    } table = {};
    // As the arrays belong to the table, the size must be that of the whole struct.
    table.set.size = sizeof(Table);
    table.set.materials.Set(1, table.entries);
    // This makes the subset a clip subset; reflection and lightmap are -1, meaning none.
    table.entries[0].clip = 1;
    table.entries[0].reflection = -1;
    table.entries[0].lightmap = -1;
    view.materialTable = &table.set;
    material->words[0] = 0;
    material->flags = 0x2;  // additive: blending comes back on
    ResourcePair colour, depth, mask, maskDepth;
    // Small distinct numbers make the log readable: surface 3 appears as "target 3", surface 4 as
    // "depth 4".
    colour.surface = Fake<gpu::Surface>(1);
    depth.surface = Fake<gpu::Surface>(2);
    mask.surface = Fake<gpu::Surface>(3);
    maskDepth.surface = Fake<gpu::Surface>(4);
    view.colourTarget = &colour;
    view.depthTarget = &depth;
    view.maskTarget = &mask;
    view.maskDepth = &maskDepth;
    device.targets.small256.texture = Fake<gpu::Texture>(0x256);
    *mesh->Placement() = {0, 30, 40};

    MeshInstanceRenderer r = Renderer();
    ASSERT_TRUE(r.SetSubset(*subset, nullptr));
    // Preparing the renderer may already have touched logged state, so the record starts right
    // before the call under test.
    recorder.log.clear();
    r.DrawClipMask(device);
    // The fixture's destructor does not clear this one, so it is dropped here, before a failing
    // ASSERT can leave the test early.
    device.targets.small256.texture = nullptr;
    // The order matters: target, depth and viewport are switched before the state and the draw, so
    // nothing is drawn into the colour target.
    const std::vector<std::string> want = {
        "target 3", "depth 4", "viewport", "write 8", "clip program", "t3=598", "s3.6=2", "s3.5=2",
        "s3.7=0", "s3.1=1", "s3.2=1",
        // no clip texture: the global "tex0", which this device lacks
        "s9.6=1", "s9.5=1", "s9.7=0", "s9.1=3", "s9.2=3", "blend 0", "draw"};
    // Must stop the test when it fails, because the ranges below reach 18 entries from the front
    // and 5 from the back of the log.
    ASSERT_GE(recorder.log.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(recorder.log.begin(), recorder.log.begin() + want.size()),
              want);
    // Blending and write mask return before the targets do, and the viewport comes last. Blending
    // goes back to 1 because the material is additive; whatever lies between the draw and these
    // five entries is not compared.
    const std::vector<std::string> tail(recorder.log.end() - 5, recorder.log.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"blend 1", "write 15", "target 1", "depth 2", "viewport"}))
        << "after the draw";
}

}  // namespace
