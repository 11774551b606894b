// The shadow passes' device calls on the recording device: which slots
// form one light's cascade group, the stages and variant each group's
// receivers get, and the clears and colour write masks of the caster
// layers.
#include "render/shadow_passes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_block_writer/model_block_writer.h"
#include "render/camera.h"
#include "render/image_package.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_flags.h"
#include "render/render_instance.h"
#include "render/render_scene.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/content/model_data.h"
#include "support/recording_device.h"

using namespace runtime;
using namespace render;

namespace {

namespace gpu = platform::gpu;

// Stand-ins the recorder tells apart by address.
template <typename T>
T* Fake(uintptr_t n) {
    // Nothing lives at these addresses, so they may be compared but not followed. Each n owns a
    // 0x100-wide step (n = 1 gives 0x10100), which lets Receivers turn an address back into its
    // index by subtracting and dividing.
    return reinterpret_cast<T*>(0x10000 + n * 0x100);
}

// Keeps one ordered log over several kinds of call, because the tests need to know what was bound
// at the moment a shader was set, not just the final state. The clear, texture and shader
// overrides answer for themselves, while render states and draws are also passed on to
// RecordingDevice.
class ShadowRecorder : public render_test::RecordingDevice {
public:
    // The meaning of a and b depends on what: flags and colour for "clear", stage and address for
    // "texture", zero and address for "pixel". A "write" event also occurs, with the colour write
    // mask in a.
    struct Event {
        std::string what;  // "clear", "texture", "pixel", "draw"
        uint32_t a = 0;
        uintptr_t b = 0;
    };
    std::vector<Event> events;

    gpu::Result Clear(uint32_t, const gpu::Rect*, uint32_t flags, uint32_t argb, float,
                      uint32_t) override {
        // The rectangle, depth value and stencil value are dropped, so no test here can tell
        // clears apart by them.
        events.push_back({"clear", flags, argb});
        return gpu::kOk;
    }
    gpu::Result SetTexture(uint32_t stage, gpu::BaseTexture* t) override {
        events.push_back({"texture", stage, reinterpret_cast<uintptr_t>(t)});
        return gpu::kOk;
    }
    gpu::Result SetPixelShader(gpu::PixelShader* s) override {
        events.push_back({"pixel", 0, reinterpret_cast<uintptr_t>(s)});
        return gpu::kOk;
    }
    gpu::Result SetRenderState(gpu::RenderState state, uint32_t value) override {
        // Other render states would only be noise in the log, but they must still reach the base
        // class below.
        if (state == gpu::RenderState::ColorWriteEnable) events.push_back({"write", value, 0});
        return RecordingDevice::SetRenderState(state, value);
    }
    gpu::Result DrawPrimitive(gpu::PrimitiveType type, uint32_t start, uint32_t count) override {
        events.push_back({"draw", 0, 0});
        return RecordingDevice::DrawPrimitive(type, start, count);
    }
};

// Holds borrowed pointers: whoever fills instances keeps the objects alive while a pass runs.
class Scene : public RenderScene {
public:
    int32_t InstanceCount() override { return int32_t(instances.size()); }
    RenderInstance* InstanceAt(int32_t i) override { return instances[size_t(i)]; }
    std::vector<RenderInstance*> instances;
};

// A one-quad model whose material flags the test sets.
class Quad {
public:
    // Builds the model bytes with the writer, places them in aligned storage and wires up one
    // instance around them. The geometry is a single triangle, enough for one draw per receiver
    // group.
    Quad() {
        tools::ModelDesc model;
        model.joints = {{"root", -1, tools::kIdentity, 0}};
        tools::MeshDesc mesh;
        tools::MeshGeometryDesc& g = mesh.geometry;
        g.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        g.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        g.uv0 = {{0, 0}, {1, 0}, {0, 1}};
        g.indices = {0, 1, 2};
        g.subsets = {{0, 3, 0}};
        model.materials = {tools::MaterialDesc{}};
        model.meshes = {mesh};
        const std::vector<uint8_t> bytes = tools::ModelBlockBytes(model);
        // Rounds up to whole 8-byte words so that the block starts aligned and its tail is zero.
        // For example, 20 bytes take (20 + 7) / 8 = 3 words.
        words.assign((bytes.size() + 7) / 8, 0);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        // The block is a view into words, so words must not be resized from here on.
        block = reinterpret_cast<ModelData*>(words.data());
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(ModelData::Check(block, uint32_t(bytes.size())));
        MaterialRecord& m = Material();
        m.words[0] = uint32_t(-1);
        m.words[1] = 0;
        m.name = -1;
        MaterialFields::SetOpacity(m, 1.0f);
        // The instance reaches the mesh through entry and part, which are members of this same
        // object. A copied Quad would still point into the one it was copied from.
        part.mesh = &block->meshes[0];
        part.resource = block;
        part.mask = 1;
        entry.part = &part;
        instance.partCount = 1;
        instance.parts = &entry;
    }
    // Refers into the block itself, so flags set through it are what the next pass reads.
    MaterialRecord& Material() { return block->materials[0]; }

    std::vector<uint64_t> words;
    ModelData* block = nullptr;
    PartRenderData part;
    RenderInstancePart entry;
    RenderInstance instance;
};

class ShadowPasses : public ::testing::Test {
protected:
    // Fills in what the passes look up with fake addresses that differ from each other, so each
    // recorded pointer can be traced to a slot, an image or a shader variant.
    void SetUp() override {
        device.device = &recorder;
        for (uint32_t i = 0; i < kShadowMapCount; ++i)
            device.targets.shadowMaps[i].texture = Fake<gpu::Texture>(1 + i);
        tex1Handle.texture = Fake<gpu::Texture>(50);
        tex1.handle = &tex1Handle;
        device.globalImages[1] = &tex1;
        auto& merge = device.shaders.ps_merge_shadow_split3;
        // Both vectors get their full size before any address is taken. The table points into
        // mergeLinks, and growing that vector later would leave the entries dangling.
        mergeLinks.resize(kShadowMergeVariants);
        mergeTable.resize(kShadowMergeVariants);
        for (int32_t k = 0; k < kShadowMergeVariants; ++k) {
            mergeLinks[size_t(k)].pixelShader = Fake<gpu::PixelShader>(1000 + uintptr_t(k));
            mergeTable[size_t(k)] = &mergeLinks[size_t(k)];
        }
        // The device borrows the table; TearDown takes it back.
        merge.variants = mergeTable.data();
        merge.variantCount = kShadowMergeVariants;
        view.scene = &scene;
        view.camera = &camera;
        view.listsBuilt = 1;
        scene.instances = {&quad.instance};
        DebugRender.finishFrame = 0;
    }
    void TearDown() override {
        // mergeTable and mergeLinks are declared after device and so are destroyed before it.
        // Clearing the pointers here keeps the device from holding a freed table, and the lines
        // below do the same for the fake shaders and textures.
        device.shaders.ps_merge_shadow_split3.variants = nullptr;
        device.shaders.ps_merge_shadow_split3.variantCount = 0;
        for (auto& link : mergeLinks) link.pixelShader = nullptr;
        for (ResourcePair& p : device.targets.shadowMaps) p.texture = nullptr;
        for (auto& image : device.globalImages) image = nullptr;
        device.device = nullptr;
        // DebugRender is global, so the change made in SetUp must not carry over to other tests.
        DebugRender.Reset();
    }

    // The default caster mask of 1 matches the quad's part mask. Tests that need another channel
    // set it after this call, since it resets the channel to 0.
    void Fill(int32_t slot, const ShadowDefinition* definition, uint32_t casterMask = 1) {
        ShadowSlot& s = scene.shadowSlots[slot];
        s.definition = definition;
        s.casterMask = casterMask;
        s.channel = 0;
    }

    // The variant keys bound for the receivers and the textures of stages
    // 6..8 when each was bound, in order.
    struct Receiver {
        int32_t key;
        uintptr_t cascades[3];
    };
    // Replays the log: a texture stays bound until its stage is set again, so stages carries over
    // from event to event and is copied each time a merge variant is bound. Other pixel shaders
    // fall outside the address range and are passed over.
    std::vector<Receiver> Receivers() const {
        std::vector<Receiver> out;
        uintptr_t stages[3] = {};
        for (const auto& e : recorder.events) {
            if (e.what == "texture" && e.a >= kStageCascade && e.a < kStageCascade + 3)
                stages[e.a - kStageCascade] = e.b;
            const uintptr_t first = reinterpret_cast<uintptr_t>(Fake<gpu::PixelShader>(1000));
            // Variant k has the address first + k * 0x100, so variant 193 lies 0xC100 past first
            // and divides back to 193.
            if (e.what == "pixel" && e.b >= first &&
                e.b < first + 0x100 * uintptr_t(kShadowMergeVariants))
                out.push_back({int32_t((e.b - first) / 0x100), {stages[0], stages[1], stages[2]}});
        }
        return out;
    }
    static uintptr_t Map(uint32_t slot) {
        return reinterpret_cast<uintptr_t>(Fake<gpu::Texture>(1 + slot));
    }

    ShadowRecorder recorder;
    dx9::Device device;
    TextureHandle tex1Handle;
    imagePackage::ImageRecord tex1;
    std::vector<shaderPackage::ShaderLink> mergeLinks;
    std::vector<shaderPackage::ShaderLink*> mergeTable;
    Scene scene;
    Camera camera;
    View view;
    Quad quad;
};

// The first six fields weigh 1, 2, 4, 8, 16 and 32, and the last one starts at 64 and runs to 3.
// With all at their highest value that gives 63 + 3 * 64 = 255.
TEST(ShadowMergeKeyIndex, FirstFieldIsLeastSignificant) {
    struct Case {
        ShadowMergeKey key;
        int32_t index;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, 0},  {{1, 0, 0, 0, 0, 0, 0}, 1},   {{0, 1, 0, 0, 0, 0, 0}, 2},
        {{0, 0, 1, 0, 0, 0, 0}, 4},  {{0, 0, 0, 1, 0, 0, 0}, 8},   {{0, 0, 0, 0, 1, 0, 0}, 16},
        {{0, 0, 0, 0, 0, 1, 0}, 32}, {{0, 0, 0, 0, 0, 0, 3}, 192}, {{1, 1, 1, 1, 1, 1, 3}, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(ShadowMergeKey::Index(c.key), c.index);
}

// Slots listed by the light definition each holds (0: empty); the cascade
// count each slot starts, read as the mask pass reads them.
TEST_F(ShadowPasses, CascadeGroupsTakeOnlyConsecutiveSlotsOfOneLight) {
    // Both definitions have the same default contents, so the expected groups can only come from
    // comparing their addresses.
    ShadowDefinition a, b;
    const ShadowDefinition* none = nullptr;
    // A count is the length of the run from that slot onwards, capped at three. In the first row
    // slot 0 sees three of a, slot 1 two and slot 2 one. A slot in the middle of a run therefore
    // still reports a count, and a caller must step by the count to stay on group starts.
    struct Case {
        const ShadowDefinition* slots[6];
        int32_t counts[6];
    } cases[] = {
        {{&a, &a, &a, &b, none, none}, {3, 2, 1, 1, 0, 0}},
        // The same light in slots 0 and 2 is two groups of its own.
        {{&a, &b, &a, none, none, none}, {1, 1, 1, 0, 0, 0}},
        // Six slots of one light: two groups of three, nothing past slot 5.
        {{&a, &a, &a, &a, &a, &a}, {3, 3, 3, 3, 2, 1}},
        {{&b, &a, &a, &a, &a, &b}, {1, 3, 3, 2, 1, 1}},
    };
    for (const Case& c : cases) {
        for (int32_t i = 0; i < kShadowSlotCount; ++i) scene.shadowSlots[i].definition = c.slots[i];
        for (int32_t i = 0; i < kShadowSlotCount; ++i)
            EXPECT_EQ(ShadowCascadeCount(view, i), c.counts[i]) << i;
        // An index outside the slots gives 0, the same answer as an empty slot.
        EXPECT_EQ(ShadowCascadeCount(view, -1), 0);
        EXPECT_EQ(ShadowCascadeCount(view, kShadowSlotCount), 0);
    }
}

TEST_F(ShadowPasses, MaskPassBindsCascadesOnStagesSixOnAndCountsThemInTheKey) {
    ShadowDefinition sun, lamp;
    for (int32_t i = 0; i < 3; ++i) Fill(i, &sun);
    Fill(3, &lamp, 2);  // the quad does not match the lamp's casters
    scene.shadowSlots[3].channel = 1;

    DrawShadowMaskPass(device, view);

    const std::vector<Receiver> drawn = Receivers();
    // One part and two groups give two merge shader binds, in slot order.
    ASSERT_EQ(drawn.size(), 2u);
    ShadowMergeKey sunKey;
    sunKey.noLayer2 = 1;
    sunKey.cascades = 3;
    EXPECT_EQ(drawn[0].key, ShadowMergeKey::Index(sunKey));
    EXPECT_EQ(drawn[0].cascades[0], Map(0));
    EXPECT_EQ(drawn[0].cascades[1], Map(1));
    EXPECT_EQ(drawn[0].cascades[2], Map(2));
    // The next light starts at slot 3, and a part outside its caster mask
    // samples "tex1" for it.
    ShadowMergeKey lampKey;
    lampKey.noLayer2 = 1;
    lampKey.cascades = 1;
    EXPECT_EQ(drawn[1].key, ShadowMergeKey::Index(lampKey));
    // Just the first stage is compared for the lamp, as its key declares one cascade; the replay
    // may still show the sun's maps on the other two.
    EXPECT_EQ(drawn[1].cascades[0], reinterpret_cast<uintptr_t>(tex1Handle.texture));
    // Each group writes its own channel; all four again afterwards.
    std::vector<uint32_t> masks;
    for (const auto& e : recorder.events)
        if (e.what == "write") masks.push_back(e.a);
    // Channel k writes with mask 1 << k, so channel 0 gives 1 and channel 1 gives 2, and 15 opens
    // all four again.
    EXPECT_EQ(masks, (std::vector<uint32_t>{1, 2, 15}));
    EXPECT_EQ(view.passMode, 6);
}

// The slot holds a pointer to light, so each row's edits take effect without filling the slot
// again. The rows change few inputs at a time: from the first to the second just 0x800 is added,
// which clears the third field and moves the index from 76 to 72.
TEST_F(ShadowPasses, MaskKeyFollowsTheLightAndTheMaterial) {
    ShadowDefinition light;
    Fill(0, &light);
    scene.shadowSlots[0].allParts = 1;
    struct Case {
        float borderLight;
        int32_t filter64;
        int32_t maskFilter;
        uint32_t materialFlags;
        ShadowMergeKey key;
    } cases[] = {
        {1.0f, 0, 0, 0, {0, 0, 1, 1, 0, 0, 1}},
        {1.0f, 0, 0, 0x800, {0, 0, 0, 1, 0, 0, 1}},
        {1.0f, 1, 0, 0, {0, 0, 0, 0, 1, 0, 1}},
        {1.0f, 1, 1, 0, {0, 0, 0, 0, 0, 1, 1}},
        {1.0f, 1, 1, 0x800, {0, 0, 0, 0, 1, 0, 1}},
        {0.0f, 0, 0, 0x11, {0, 1, 1, 1, 0, 0, 1}},  // cut-out: alpha-tested
        {1.0f, 1, 1, 0x400, {0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        // Without this the receivers of earlier rows would be counted again and the size check
        // would fail from the second row on.
        recorder.events.clear();
        light.borderLight = c.borderLight;
        light.filter64 = c.filter64;
        light.maskFilterType = c.maskFilter;
        quad.Material().flags = c.materialFlags;
        DrawShadowMaskPass(device, view);
        const std::vector<Receiver> drawn = Receivers();
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].key, ShadowMergeKey::Index(c.key)) << c.materialFlags;
    }
}

TEST_F(ShadowPasses, CasterLayersClearAndMaskTheirChannels) {
    ShadowDefinition light;
    Fill(0, &light);
    FrameOptions.shadows = 1;
    // Mask 3 opens red and green for the first layer and 12 opens blue and alpha for the second,
    // each followed by 15. The second layer appears for cascade 0 without a mask filter; a
    // filtered light draws one layer into all four channels.
    struct Case {
        int32_t cascade;
        int32_t maskFilterType;
        uint32_t clearColour;
        std::vector<uint32_t> masks;
        int32_t depthClears;  // the second layer's
    } cases[] = {
        {0, 0, 0xFFFFFFFFu, {3, 15, 12, 15}, 1},
        {1, 0, 0xFFFFFFFFu, {3, 15}, 0},
        {0, 2, 0xFFFFFF00u, {15, 15}, 0},
    };
    for (const Case& c : cases) {
        recorder.events.clear();
        scene.shadowSlots[0].cascade = c.cascade;
        light.maskFilterType = c.maskFilterType;
        EXPECT_EQ(RenderShadowPass(device, view), 1);
        std::vector<uint32_t> masks;
        int32_t depthClears = 0;
        ASSERT_FALSE(recorder.events.empty());
        for (const auto& e : recorder.events) {
            if (e.what == "write") masks.push_back(e.a);
            // Matches a clear of depth alone, so the opening clear of colour and depth is not
            // counted. The second layer needs it because it must test against fresh depth while
            // the first layer's colours stay.
            if (e.what == "clear" && e.a == gpu::kClearZBuffer) ++depthClears;
        }
        const auto first = std::find_if(recorder.events.begin(), recorder.events.end(),
                                        [](const auto& e) { return e.what == "clear"; });
        ASSERT_NE(first, recorder.events.end());
        EXPECT_EQ(first->a, gpu::kClearTarget | gpu::kClearZBuffer);
        // Colours are ARGB, so 0xFFFFFF00 leaves blue at 0 for a filtered light.
        EXPECT_EQ(first->b, c.clearColour);
        EXPECT_EQ(masks, c.masks) << c.cascade << " " << c.maskFilterType;
        EXPECT_EQ(depthClears, c.depthClears);
    }
    FrameOptions.shadows = 0;
    // With shadows off the pass must return 0 without a single recorded call, so the log has to
    // start empty.
    recorder.events.clear();
    EXPECT_EQ(RenderShadowPass(device, view), 0);
    EXPECT_TRUE(recorder.events.empty());
    FrameOptions = FrameSettings();
}

}  // namespace
