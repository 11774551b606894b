// The whole call stream the mesh-instance renderer gives a device, over
// random parts, materials, lights, views and program registers: every call
// with its arguments and uploaded values goes into one digest, which must
// stay what it was when the stream was first checked by hand. Any change
// to a call, its order or an uploaded bit shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "model_block_support.h"
#include "render/camera.h"
#include "render/draw_statistics.h"
#include "render/image_package.h"
#include "render/mesh_instance_renderer.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_instance.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"
#include "render/view.h"
#include "runtime/content/material_set.h"
#include "support/recording_device.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// FNV-1a over every call and argument, in call order.
class DigestDevice : public render_test::RecordingDevice {
public:
    // The expected value in the test grows from this start value and from the kind numbers below,
    // so changing any of them changes the digest even when the renderer behaves the same.
    uint64_t digest = 1469598103934665603ull;
    // Counted beside the digest and not fed into it. It goes into the failure message, where it
    // helps tell a missing or extra call from a changed argument.
    uint64_t calls = 0;

    // Folds in one byte at a time, so the result depends on the width and byte order of the values
    // as well as on what they hold.
    void Add(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) digest = (digest ^ p[i]) * 1099511628211ull;
    }
    // The kind goes in first, so two calls with equal arguments, such as SetIndices and
    // SetVertexDeclaration with the same handle, still digest differently. The fold runs left to
    // right, which keeps the argument order. Values are hashed at their own size, so callers pass
    // fixed-width types and cast enums to uint32_t.
    template <typename... T>
    void Call(uint32_t kind, T... values) {
        ++calls;
        Add(&kind, sizeof kind);
        (Add(&values, sizeof values), ...);
    }
    // Widens the pointer to 64 bits, so a handle adds eight bytes whatever the pointer size. The
    // address itself is hashed, which is why the fixture hands out fixed numbers cast to pointers
    // instead of real objects.
    static uint64_t Bits(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

    gpu::Result SetRenderState(gpu::RenderState s, uint32_t v) override {
        Call(1, uint32_t(s), v);
        return gpu::kOk;
    }
    gpu::Result SetSamplerState(uint32_t stage, gpu::SamplerState s, uint32_t v) override {
        Call(2, stage, uint32_t(s), v);
        return gpu::kOk;
    }
    gpu::Result SetTexture(uint32_t stage, gpu::BaseTexture* t) override {
        Call(3, stage, Bits(t));
        return gpu::kOk;
    }
    gpu::Result SetVertexShader(gpu::VertexShader* s) override {
        Call(4, Bits(s));
        return gpu::kOk;
    }
    gpu::Result SetPixelShader(gpu::PixelShader* s) override {
        Call(5, Bits(s));
        return gpu::kOk;
    }
    // A register is four floats, so n registers add 16 * n bytes of data: 64 for a 4x4 matrix. The
    // floats are hashed by their bits, so 0.0 and -0.0 count as different.
    gpu::Result SetVertexShaderConstantF(uint32_t r, const float* d, uint32_t n) override {
        Call(6, r, n);
        Add(d, sizeof(float) * 4 * n);
        return gpu::kOk;
    }
    gpu::Result SetPixelShaderConstantF(uint32_t r, const float* d, uint32_t n) override {
        Call(7, r, n);
        Add(d, sizeof(float) * 4 * n);
        return gpu::kOk;
    }
    gpu::Result SetIndices(gpu::IndexBuffer* b) override {
        Call(8, Bits(b));
        return gpu::kOk;
    }
    gpu::Result SetVertexDeclaration(gpu::VertexDeclaration* d) override {
        Call(9, Bits(d));
        return gpu::kOk;
    }
    gpu::Result SetStreamSource(uint32_t s, gpu::VertexBuffer* b, uint32_t offset,
                                uint32_t stride) override {
        Call(10, s, Bits(b), offset, stride);
        return gpu::kOk;
    }
    gpu::Result DrawIndexedPrimitive(gpu::PrimitiveType type, int32_t base, uint32_t minIndex,
                                     uint32_t vertices, uint32_t start,
                                     uint32_t primitives) override {
        Call(11, uint32_t(type), base, minIndex, vertices, start, primitives);
        return gpu::kOk;
    }
};

// Attenuation terms that differ from light to light.
void Terms(const SceneLight& light, float& a, float& b) {
    // The light's fog values come from a 0 to 1 range, so a lies between 1 and 2 and b between 0
    // and 1. Both depend on the light, so terms taken from the wrong light give other numbers.
    a = 1.0f + light.fogStart;
    b = light.fogEnd;
}

struct Scene : RenderScene {
    std::vector<SceneLight> statics;
    AmbientVolumeTextures volume;
    // The pointer leads into the vector's own storage, so statics must not be resized while a
    // caller still holds it.
    const SceneLight* StaticLights(int32_t& count) override {
        count = int32_t(statics.size());
        return statics.data();
    }
    // Index 0 is the one volume there is; any other index gives null.
    const AmbientVolumeTextures* AmbientVolume(int32_t index) override {
        return index == 0 ? &volume : nullptr;
    }
};

// Builds a device whose shaders and buffers are bare numbers cast to pointers. Nothing lies behind
// them, so they may be compared and passed on but never dereferenced or released.
class MeshInstanceStream : public ::testing::Test {
protected:
    MeshInstanceStream() {
        device.device = &recorder;
        ShaderSet& set = device.shaders;
        set.vs_ref.DeclareConstants();
        set.ps_ref.DeclareConstants();
        // Every variant its own program and its own registers, some of them
        // unused by the variant.
        std::mt19937 random(3);
        // Draws twice per constant. About a third of the registers become -1, the rest 8 * i, so
        // constant 3 sits at register 24 or nowhere. The vertex and pixel registers are chosen
        // independently.
        const auto registers = [&](shaderPackage::ShaderLink& link) {
            for (int32_t i = 0; i < link.constantCount; ++i) {
                link.constants[i].vertexRegister = random() % 3 == 0 ? -1 : 8 * i;
                link.constants[i].pixelRegister = random() % 3 == 0 ? -1 : 8 * i;
            }
        };
        // The copies take over the constants declared above, so DeclareConstants has to come
        // first. The vector gets its full size here because the addresses of its elements are
        // stored in the loop below.
        vertexLinks.resize(kRefVertexVariants, set.vs_ref);
        for (int32_t k = 0; k < kRefVertexVariants; ++k) {
            registers(vertexLinks[k]);
            vertexLinks[k].vertexShader = reinterpret_cast<gpu::VertexShader*>(0x1000 + k);
            vertexPointers.push_back(&vertexLinks[k]);
        }
        const int32_t pixelVariants = shaderPackage::ReferencePixelVariantCount();
        pixelLinks.resize(size_t(pixelVariants), set.ps_ref);
        for (int32_t k = 0; k < pixelVariants; ++k) {
            registers(pixelLinks[k]);
            pixelLinks[k].pixelShader = reinterpret_cast<gpu::PixelShader*>(0x100000 + k);
            pixelPointers.push_back(&pixelLinks[k]);
        }
        // The set borrows these arrays; the fixture's vectors keep owning them.
        set.vs_ref.variants = vertexPointers.data();
        set.vs_ref.variantCount = kRefVertexVariants;
        set.ps_ref.variants = pixelPointers.data();
        set.ps_ref.variantCount = pixelVariants;
        device.sharedBuffers.sharedBuffers = {{1, reinterpret_cast<gpu::VertexBuffer*>(0x2000),
                                               reinterpret_cast<gpu::IndexBuffer*>(0x3000), 1000,
                                               1000}};
        // The hook is static and would outlast this fixture, so the destructor sets it back to
        // null for other tests.
        SceneLightHooks::attenuationTerms = Terms;
    }
    ~MeshInstanceStream() override {
        SceneLightHooks::attenuationTerms = nullptr;
        // The cleanup happens in the destructor body because that runs before the members are
        // destroyed, while the made-up handles can still be taken out of their holders.
        device.sharedBuffers.sharedBuffers.clear();
        for (shaderPackage::ShaderLink* link :
             {static_cast<shaderPackage::ShaderLink*>(&device.shaders.vs_ref),
              static_cast<shaderPackage::ShaderLink*>(&device.shaders.ps_ref)}) {
            // Members go in reverse order of declaration, so the pointer vectors are gone before
            // device is. Without this reset its shader links would still point at freed arrays.
            link->variants = nullptr;
            link->variantCount = 0;
        }
        for (auto& link : vertexLinks) link.vertexShader = nullptr;
        for (auto& link : pixelLinks) link.pixelShader = nullptr;
        device.device = nullptr;
    }

    DigestDevice recorder;
    dx9::Device device;
    std::vector<shaderPackage::ShaderLink> vertexLinks, pixelLinks;
    std::vector<shaderPackage::ShaderLink*> vertexPointers, pixelPointers;
};

TEST_F(MeshInstanceStream, RandomPartsGiveTheCheckedStream) {
    // The fixed seed makes the run repeatable. All scene data comes from this one generator, so
    // adding, removing or moving a single draw shifts everything after it and changes the expected
    // digest.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-4.0f, 4.0f);
    // True about once in the given number of calls, and uses up one random number either way. The
    // argument must not be zero.
    const auto chance = [&](int in) { return random() % uint32_t(in) == 0; };

    for (int round = 0; round < 60; ++round) {
        // The material table: one entry with a reflection.
        struct TableBlock {
            MaterialSet set;
            MaterialEntry entries[1];
            ReflectionRecord reflections[1];
            RunTimeRef<PackageImage> slots[1];
        } table = {};
        // The size covers the whole block with its arrays, not the MaterialSet alone.
        table.set.size = sizeof(TableBlock);
        table.set.materials.Set(1, table.entries);
        table.set.reflections.Set(1, table.reflections);
        table.set.reflectionTextures.Set(1, table.slots);
        MaterialEntry& entry = table.entries[0];
        entry.diffuseFactor = unit(random);
        entry.ambientFactor = unit(random);
        entry.glowFactor = unit(random);
        // Reaches up to 1.2, so about one round in six has an opacity factor above 1.
        entry.opacity = unit(random) * 1.2f;
        entry.reflectionFactor = unit(random);
        // 0 picks the single reflection record, -1 means none.
        entry.reflection = chance(2) ? 0 : -1;
        entry.lightmap = -1;
        table.reflections[0] = {
            unit(random), unit(random), {unit(random), unit(random), unit(random)}, 0};
        imagePackage::ImageRecord image;
        table.slots[0].Set(reinterpret_cast<PackageImage*>(&image));
        device.options.shaderOptions[3] = chance(2) ? 1 : 0;

        Scene scene;
        scene.volume.textures[0] = reinterpret_cast<gpu::BaseTexture*>(0x5000);
        // One to six lights. The size must be settled here, since shadowSlot and the draw
        // parameters later store addresses of these elements.
        scene.statics.resize(1 + random() % 6);
        for (SceneLight& l : scene.statics) {
            l.kind = kLightKindPoint;
            l.colour = {unit(random), unit(random), unit(random)};
            l.intensity = 2.0f * unit(random);
            l.flags = (chance(2) ? kLightSpecular : 0) | (chance(4) ? kLightInAmbientVolumes : 0);
            l.specularFactor = unit(random);
            l.noFog = chance(4) ? 1 : 0;
            l.shadowSlot = chance(3) ? &l : nullptr;
            // Gives -1 to 4, and independently of shadowSlot, so a channel can be set on a light
            // without a slot and the other way round.
            l.shadowChannel = int32_t(random() % 6) - 1;
            l.position = {wide(random), wide(random), wide(random)};
            for (float& r : l.inverseRadii) r = unit(random);
            l.attenuationTerm3 = unit(random);
            l.fogStart = unit(random);
            l.fogEnd = unit(random);
            l.enabled = chance(5) ? 0 : 1;
        }

        View view;
        view.scene = &scene;
        view.materialTable = chance(4) ? nullptr : &table.set;
        view.ambientVolumeOn = chance(4) ? 0 : 1;
        for (float& e : view.exposure) e = 0.5f + unit(random);
        for (int s = 0; s < 2; ++s) {
            for (int k = 0; k < 4; ++k) {
                view.fogColour[s][k] = unit(random);
                view.fogRamp[s][k] = wide(random);
            }
        }
        ResourcePair mask;
        // A third of the masks have width 0, the others 64 to 1087. As the target is null a third
        // of the time, about two rounds in nine show a present mask with no width.
        mask.width = random() % 3 == 0 ? 0 : 64 + random() % 1024;
        mask.height = 64 + random() % 1024;
        view.maskTarget = chance(3) ? nullptr : &mask;
        Camera camera;
        Transform3d pose;
        pose.translation = {wide(random), wide(random), wide(random)};
        camera.pose.Set(pose);
        camera.world.SetScaledIdentity(1.0 + unit(random));
        view.camera = &camera;

        render_test::ModelBlock block(1 << 16);
        const uint32_t subsetCount = 1 + random() % 4;
        ModelMesh* mesh = block.Mesh({12}, uint32_t(round));
        auto* subsets = block.New<MeshSubset>(subsetCount);
        std::vector<MaterialRecord*> materials;
        struct Reference {
            Record24 record;
        };
        for (uint32_t s = 0; s < subsetCount; ++s) {
            MeshSubset& subset = subsets[s];
            subset = {};
            // Neighbouring subsets overlap: subset 0 covers indices 0 to 5, subset 1 covers 3 to
            // 8.
            subset.firstIndex = 3 * int32_t(s);
            subset.indexCount = 6;
            subset.vertexCount = 12;
            // Subsets may share their material.
            if (materials.empty() || chance(2)) {
                // The first subset always gets here. A later one does so half the time and
                // otherwise takes the newest material, so sharing happens between subsets that
                // follow one another.
                auto* m = block.New<MaterialRecord>();
                *m = {};
                m->words[0] = chance(5) ? uint32_t(-1) : 0;
                m->words[1] = chance(4) ? 1 : 0;
                const uint32_t bits[] = {0x1, 0x2, 0x10, 0x100, 0x4000, 0x8000, 0x10000, 0x100000};
                for (uint32_t b : bits) {
                    if (chance(4)) m->flags |= b;
                }
                for (float& c : m->colour) c = unit(random);
                // Exactly 1 is forced in a third of the cases, since a random float would hardly
                // ever land on it.
                MaterialFields::SetOpacity(*m, chance(3) ? 1.0f : unit(random));
                m->name = -1;
                if (chance(3)) {
                    auto* reference = block.New<Reference>();
                    reference->record.word = chance(3) ? 1 : 0;
                    m->record24.Set(&reference->record);
                }
                materials.push_back(m);
            }
            subset.material.Set(materials.back());
            if (chance(4)) {
                // A light group or two over the scene's lights.
                std::vector<MeshLightGroup> groups(1 + random() % 2);
                for (MeshLightGroup& g : groups) {
                    g = {int32_t(random() % 2), 1, 1 + int32_t(random() % 3), {}};
                }
                block.Fill(subset.groups, groups);
                // The lists are set in the block: their links are relative.
                for (MeshLightGroup& g : subset.groups) {
                    auto* indices = block.New<int32_t>(size_t(g.lightCount));
                    for (int32_t i = 0; i < g.lightCount; ++i) {
                        // Gives -1 to 6 for a scene of one to six lights, so some entries name no
                        // light at all. With two lights, just 0 and 1 are real.
                        indices[i] = int32_t(random() % 8) - 1;
                    }
                    g.lights.Set(indices);
                }
            }
        }
        mesh->subsets.Set(subsetCount, subsets);
        *mesh->Placement() = {0, 0, 0};

        DrawParams params;
        params.lightCount = int32_t(random() % 6);
        for (int32_t i = 0; i < kDrawMaxLights; ++i) {
            params.lights[i] =
                i < params.lightCount ? &scene.statics[random() % scene.statics.size()] : nullptr;
        }
        // The loop above fills no more than kDrawMaxLights slots, so a larger count is cut to
        // match them. Slots past the count are null, and one light may appear in several slots.
        params.lightCount = std::min(params.lightCount, kDrawMaxLights);
        for (int k = 0; k < 3; ++k) {
            params.sampleColour0[k] = unit(random);
            params.sampleColour1[k] = unit(random);
            params.sampleDirection[k] = wide(random);
        }

        // Parts of the mesh, drawn by one renderer or one each.
        MeshInstanceRenderer shared;
        const int parts = 1 + int(random() % 3);
        for (int p = 0; p < parts; ++p) {
            PartRenderData part;
            part.mesh = mesh;
            part.drawParams = &params;
            part.flags = (chance(2) ? kPartLit : 0) | (chance(4) ? kPartUnscaledGlow : 0);
            // A new renderer for this part, while shared keeps whatever state the round's earlier
            // parts left in it. Mixing the two brings both a first use and a reuse into the
            // stream.
            MeshInstanceRenderer own;
            MeshInstanceRenderer& r = chance(2) ? shared : own;
            r.view = &view;
            r.camera = &camera;
            r.Prepare(device, part);
            // Added after Prepare, on top of the flags it leaves, and before the first subset is
            // set.
            if (chance(3)) r.baseFlags |= kMeshMirrored;
            for (uint32_t s = 0; s < subsetCount; ++s) {
                // A refused subset is not drawn, but any device calls made up to the refusal stay
                // in the digest.
                if (!r.SetSubset(subsets[s], nullptr)) continue;
                r.DrawSubsets(device);
            }
        }
    }
    // Keeps the digest from being matched against a nearly empty stream: 10000 calls over 60
    // rounds is about 167 a round.
    EXPECT_GT(recorder.calls, 10000u);
    // Depends on both seeds and on the order of the draws as well as on the renderer. Replace it
    // only after a change to the stream that is intended and has been checked.
    EXPECT_EQ(recorder.digest, 11477629807752137396ull) << "calls " << recorder.calls;
}

}  // namespace
