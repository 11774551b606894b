// The lit model programs drawn headless with the demo shader package: a
// textured quad facing point lights, drawn by the mesh-instance renderer,
// against numpy shading every pixel from the constants the renderer
// uploads; and what each vertex program key bit and the shadow-mask stage
// do to the picture.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_block_writer/model_block_writer.h"
#include "render/camera.h"
#include "render/image_package.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/render_device_test_support.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"
#include "render/texture_handle.h"
#include "render/view.h"
#include "runtime/content/model_data.h"
#include "support/python_reference.h"
#include "support/recording_device.h"

using namespace runtime;
using namespace render;

namespace {

namespace gpu = platform::gpu;
using namespace render_shaders;

constexpr uint32_t kSize = 128;  // the viewport drawn into, from the top-left
constexpr uint32_t kClear = 0xFF000000u;
constexpr float kQuad = 0.75f;  // the quad spans -kQuad..kQuad in x and y, at z 0.5

// The quad, uv0 over the whole texture, one uv1 for every corner.
tools::ModelDesc Quad(float normalZ) {
    tools::ModelDesc model;
    model.joints = {{"root", -1, tools::kIdentity, 0}};
    tools::MeshDesc mesh;
    tools::MeshGeometryDesc& g = mesh.geometry;
    for (const float y : {-kQuad, kQuad}) {
        for (const float x : {-kQuad, kQuad}) {
            g.positions.push_back({x, y, 0.5f});
            g.normals.push_back({0.0f, 0.0f, normalZ});
            g.uv0.push_back({x > 0 ? 1.0f : 0.0f, y > 0 ? 0.0f : 1.0f});
            g.uv1.push_back({0.25f, 0.25f});
        }
    }
    g.indices = {0, 1, 2, 1, 3, 2};
    g.subsets = {{0, 6, 0}};
    model.materials = {tools::MaterialDesc{0, {0.9f, 0.8f, 0.7f}, -1}};
    model.meshes = {mesh};
    return model;
}

// Keeps the uploads of each pass by constant name.
class ConstantRecorder : public render_test::RecordingDevice {
public:
    std::map<uint32_t, std::string> names;
    std::vector<std::map<std::string, std::vector<float>>> passes;

    // Each pass binds its pixel program first; it keeps what it does not
    // upload again from the pass before.
    gpu::Result SetPixelShader(gpu::PixelShader*) override {
        if (passes.empty()) passes.emplace_back();
        if (started) passes.push_back(passes.back());
        started = true;
        return gpu::kOk;
    }
    gpu::Result SetVertexShaderConstantF(uint32_t r, const float* d, uint32_t n) override {
        return Keep(r, d, n);
    }
    gpu::Result SetPixelShaderConstantF(uint32_t r, const float* d, uint32_t n) override {
        return Keep(r, d, n);
    }

private:
    bool started = false;
    gpu::Result Keep(uint32_t r, const float* d, uint32_t n) {
        if (passes.empty()) passes.emplace_back();
        passes.back()[names[r]].assign(d, d + 4 * n);
        return gpu::kOk;
    }
};

// Shades each pixel centre of the quad: per pass, the texel (point
// sampled) times the ambient colour (first pass) plus the light's diffuse
// colour times max(n . l, 0) times the attenuation (the ramp a - b d in
// light radii, clamped, times the third term), each pass clamped and
// the passes added. Prints per pixel r, g, b and a class (0 outside, 1
// compared, 2 at an edge or a texel border) as hex.
constexpr const char* kShading = R"PY(
import sys, json
import numpy as np
size, quad = int(sys.argv[1]), float(sys.argv[2])
texels = np.array(json.loads(sys.argv[3]), float).reshape(2, 2, 3)
passes = json.loads(sys.argv[4])
py, px = np.mgrid[0:size, 0:size].astype(float)
x = px / size * 2 - 1          # pixel centres on integer coordinates
y = 1 - py / size * 2
inside = (np.abs(x) < quad) & (np.abs(y) < quad)
u = (x + quad) / (2 * quad); v = (quad - y) / (2 * quad)
border = (np.abs(np.abs(x) - quad) < 2.0 / size) | (np.abs(np.abs(y) - quad) < 2.0 / size) | \
         (np.abs(u - 0.5) < 2.0 / size) | (np.abs(v - 0.5) < 2.0 / size)
base = texels[np.clip((v * 2).astype(int), 0, 1), np.clip((u * 2).astype(int), 0, 1)]
world = np.dstack([x, y, np.full_like(x, 0.5)])
n = np.array([0.0, 0.0, 1.0])
total = np.zeros((size, size, 3))
for p in passes:
    light = np.zeros((size, size, 3))
    if 'ambientColor' in p:
        light += np.array(p['ambientColor'][:3])
    lv = (np.array(p['lightPos'][:3]) - world) * np.array(p['lightInvScale'][:3])
    d2 = np.sum(lv * lv, axis=2)
    a = p['lightAttn']
    att = np.clip(a[0] - a[1] * np.sqrt(d2), 0, 1) * a[2]
    lit = np.maximum(np.sum(lv / np.sqrt(d2)[..., None] * n, axis=2), 0) * att
    light += np.array(p['diffuseColor'][:3]) * lit[..., None]
    colour = base * light + base * np.array(p.get('glowColor', [0, 0, 0])[:3])
    total += np.clip(colour, 0, 1)
rgb = np.round(np.clip(total, 0, 1) * 255).astype(np.uint8)
cls = np.where(border, 2, np.where(inside, 1, 0)).astype(np.uint8)
sys.stdout.write(np.dstack([rgb, cls]).tobytes().hex())
)PY";

class ReferenceLighting : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override {
        for (gpu::Texture* t : textures) t->Release();
        device.ForgetMeshes();
    }

    // A point-sampled texture of w x h ARGB texels.
    gpu::Texture* MakeTexture(uint32_t w, uint32_t h, const std::vector<uint32_t>& texels) {
        gpu::Texture* t = nullptr;
        EXPECT_EQ(d->CreateTexture(w, h, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &t),
                  gpu::kOk);
        if (t == nullptr) return nullptr;
        gpu::LockedRect locked;
        EXPECT_EQ(t->LockRect(0, &locked, nullptr, 0), gpu::kOk);
        for (uint32_t row = 0; row < h; ++row)
            std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                        &texels[size_t(row) * w], w * 4);
        t->UnlockRect(0);
        textures.push_back(t);
        return t;
    }
    void PointSampling(uint32_t stage) {
        d->SetSamplerState(stage, gpu::SamplerState::MinFilter,
                           uint32_t(gpu::TextureFilter::Point));
        d->SetSamplerState(stage, gpu::SamplerState::MagFilter,
                           uint32_t(gpu::TextureFilter::Point));
        d->SetSamplerState(stage, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    }

    // The quad's block placed in the shared buffers.
    ModelData* PlaceQuad(float normalZ) {
        const std::vector<uint8_t> bytes = tools::ModelBlockBytes(Quad(normalZ));
        blocks.emplace_back((bytes.size() + 7) / 8, 0);
        std::memcpy(blocks.back().data(), bytes.data(), bytes.size());
        auto* block = reinterpret_cast<ModelData*>(blocks.back().data());
        EXPECT_TRUE(ModelData::Check(block, uint32_t(bytes.size())));
        ModelMesh& mesh = block->meshes[0];
        device.meshList.meshes.push_back(&mesh);
        device.UpdateSharedBuffers();
        EXPECT_GE(mesh.Placement()->bufferIndex, 0);
        return block;
    }

    void BeginFrame() {
        d->BeginScene();
        d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, kClear, 1.0f, 0);
        const gpu::Viewport viewport = {0, 0, kSize, kSize, 0.0f, 1.0f};
        d->SetViewport(&viewport);
        d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        d->SetRenderState(gpu::RenderState::ZEnable, 0);
        d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    }

    // The back buffer's top-left kSize x kSize pixels.
    std::vector<uint32_t> ReadBack() {
        d->EndScene();
        std::vector<uint32_t> pixels;
        gpu::Surface* back = nullptr;
        gpu::Surface* copy = nullptr;
        d->GetBackBuffer(0, 0, &back);
        if (back == nullptr) return pixels;
        gpu::SurfaceDesc desc;
        back->GetDesc(&desc);
        d->CreateOffscreenPlainSurface(desc.width, desc.height, desc.format, gpu::Pool::SystemMem,
                                       &copy);
        gpu::LockedRect locked;
        if (copy != nullptr && gpu::Succeeded(d->GetRenderTargetData(back, copy)) &&
            gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
            pixels.resize(size_t(kSize) * kSize);
            for (uint32_t row = 0; row < kSize; ++row)
                std::memcpy(&pixels[size_t(row) * kSize],
                            static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                            kSize * 4);
            copy->UnlockRect();
        }
        if (copy != nullptr) copy->Release();
        back->Release();
        return pixels;
    }

    static int Channel(uint32_t pixel, int k) { return int(pixel >> (16 - 8 * k) & 0xFF); }
    // The pixel whose centre is nearest the point of the quad's plane.
    static uint32_t At(const std::vector<uint32_t>& pixels, float x, float y) {
        const auto column = uint32_t((x + 1.0f) * 0.5f * kSize);
        const auto row = uint32_t((1.0f - y) * 0.5f * kSize);
        return pixels[size_t(row) * kSize + column];
    }

    gpu::Device* d = nullptr;
    std::vector<gpu::Texture*> textures;
    std::vector<std::vector<uint64_t>> blocks;  // placed quads stay where they are
};

void Terms(const SceneLight&, float& a, float& b) {
    a = 1.2f;
    b = 0.6f;
}

// One light, then a second added by its own pass: every pixel against numpy
// shading the quad from the constants the renderer uploads.
TEST_F(ReferenceLighting, RendererLightsATexturedQuadAsNumpyDoes) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    ModelData* block = PlaceQuad(1.0f);
    ModelMesh& mesh = block->meshes[0];
    MaterialRecord& material = block->materials[0];
    material.words[0] = uint32_t(-1);  // no table entry
    material.words[1] = 0;             // lit
    material.name = -1;
    MaterialFields::SetOpacity(material, 1.0f);

    // The diffuse image: the global "tex0" stands in for the missing texture.
    const std::vector<uint32_t> texels = {0xFFCC9966u, 0xFF6699CCu, 0xFF99CC66u, 0xFFFFFFFFu};
    TextureHandle handle;
    handle.texture = MakeTexture(2, 2, texels);
    imagePackage::ImageRecord image;
    image.handle = &handle;
    imagePackage::ImageRecord* const saved = device.globalImages[0];
    device.globalImages[0] = &image;

    SceneLightHooks::attenuationTerms = Terms;
    SceneLight lights[2];
    lights[0].colour = {1.0f, 0.9f, 0.7f};
    lights[0].position = {-0.4f, 0.3f, 1.2f};
    lights[1].colour = {0.3f, 0.4f, 1.0f};
    lights[1].position = {0.6f, -0.5f, 0.9f};
    for (SceneLight& l : lights) {
        l.kind = kLightKindPoint;
        l.intensity = 0.6f;
        l.inverseRadii[0] = l.inverseRadii[1] = l.inverseRadii[2] = 0.7f;
        l.attenuationTerm3 = 1.0f;
    }
    DrawParams params;
    PartRenderData part;
    part.mesh = &mesh;
    part.resource = block;
    part.drawParams = &params;
    View view;
    for (int k = 0; k < 4; ++k) view.exposure[k] = k == 1 ? 0.35f : 0.3f;  // keeps sums below 1
    Camera camera;
    Transform3d eye;
    eye.SetScaledIdentity(1.0);
    eye.translation = {0.0, 0.0, 3.0};
    camera.pose.Set(eye);
    camera.world.SetScaledIdentity(1.0);
    camera.viewProjection = {};
    camera.worldMatrix = {};
    for (int k = 0; k < 4; ++k) camera.viewProjection.m[k][k] = camera.worldMatrix.m[k][k] = 1.0f;

    const auto draw = [&](dx9::Device& on) {
        MeshInstanceRenderer r;
        r.view = &view;
        r.camera = &camera;
        r.Prepare(on, part);
        ASSERT_TRUE(r.SetSubset(mesh.subsets[0], nullptr));
        r.DrawSubsets(on);
    };
    std::vector<uint32_t> onePass;
    for (int32_t count : {1, 2}) {
        SCOPED_TRACE(count);
        params.lightCount = count;
        for (int32_t i = 0; i < count; ++i) params.lights[i] = &lights[i];

        // The uploads, by name, from the same draw on a recording device.
        ConstantRecorder recorder;
        dx9::Device recording;
        recording.device = &recorder;
        recording.globalImages[0] = &image;
        for (auto* link : {static_cast<shaderPackage::ShaderLink*>(&recording.shaders.vs_ref),
                           static_cast<shaderPackage::ShaderLink*>(&recording.shaders.ps_ref)}) {
            link->DeclareConstants();
            for (int32_t i = 0; i < link->constantCount; ++i) {
                link->constants[i].vertexRegister = 8 * i;
                link->constants[i].pixelRegister = 8 * i;
                recorder.names[uint32_t(8 * i)] = link->constants[i].name;
            }
        }
        draw(recording);
        recording.globalImages[0] = nullptr;
        recording.device = nullptr;
        ASSERT_EQ(recorder.passes.size(), size_t(count));

        BeginFrame();
        d->SetTexture(0, handle.texture);
        PointSampling(0);
        draw(device);
        const std::vector<uint32_t> pixels = ReadBack();
        ASSERT_EQ(pixels.size(), size_t(kSize) * kSize);

        std::string passes = "[";
        for (size_t p = 0; p < recorder.passes.size(); ++p) {
            passes += p == 0 ? "{" : ",{";
            bool first = true;
            for (const auto& [name, values] : recorder.passes[p]) {
                if (p > 0 && (name == "ambientColor" || name == "glowColor")) continue;
                passes += (first ? "\"" : ",\"") + name + "\":[";
                for (size_t k = 0; k < 4; ++k) {
                    char number[32];
                    snprintf(number, sizeof number, "%s%.9g", k ? "," : "", values[k]);
                    passes += number;
                }
                passes += "]";
                first = false;
            }
            passes += "}";
        }
        passes += "]";
        std::string texelText = "[";
        for (size_t i = 0; i < texels.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                char number[32];
                snprintf(number, sizeof number, "%s%.9g", i + k ? "," : "",
                         Channel(texels[i], k) / 255.0);
                texelText += number;
            }
        }
        texelText += "]";
        bool ok = false;
        const std::string hex = RunPython(
            kShading, {std::to_string(kSize), std::to_string(kQuad), texelText, passes}, &ok);
        ASSERT_TRUE(ok) << hex;
        ASSERT_EQ(hex.size(), size_t(kSize) * kSize * 8);
        int compared = 0, worst = 0, darkest = 255, brightest = 0, brightened = 0;
        for (uint32_t i = 0; i < kSize * kSize; ++i) {
            int expected[4];
            for (int k = 0; k < 4; ++k)
                expected[k] = std::stoi(hex.substr(size_t(i) * 8 + 2 * k, 2), nullptr, 16);
            if (expected[3] == 0) {
                ASSERT_EQ(pixels[i] & 0xFFFFFFu, kClear & 0xFFFFFFu) << "outside at " << i;
            } else if (expected[3] == 1) {
                ++compared;
                darkest = std::min(darkest, Channel(pixels[i], 0));
                brightest = std::max(brightest, Channel(pixels[i], 0));
                if (!onePass.empty() && Channel(pixels[i], 2) > Channel(onePass[i], 2) + 8)
                    ++brightened;
                for (int k = 0; k < 3; ++k) {
                    const int diff = std::abs(Channel(pixels[i], k) - expected[k]);
                    worst = std::max(worst, diff);
                    ASSERT_LE(diff, 2)
                        << "pixel " << i % kSize << "," << i / kSize << " channel " << k << ": "
                        << Channel(pixels[i], k) << " against " << expected[k];
                }
            }
        }
        EXPECT_GT(compared, int(kSize * kSize / 4));
        // The light falls off across the quad, and the second (blue) one
        // adds to a good part of it.
        EXPECT_GT(brightest - darkest, 40);
        if (count == 2) {
            EXPECT_GT(brightened, compared / 4);
        }
        onePass = pixels;
        RecordProperty("worst" + std::to_string(count), worst);
    }
    SceneLightHooks::attenuationTerms = nullptr;
    device.globalImages[0] = saved;
}

// Draws the quad with one variant of each program: identity transforms,
// the eye at (0, 0, 3), a white diffuse texel; set() adds the case's
// constants and textures.
class ReferencePrograms : public ReferenceLighting {
protected:
    template <typename Set>
    std::vector<uint32_t> Draw(const ModelData* block, int32_t vertexVariant, int32_t pixelVariant,
                               Set set) {
        const ModelMesh& mesh = block->meshes[0];
        const MeshPlacement& placed = *mesh.Placement();
        const SharedBuffer& shared = device.sharedBuffers.sharedBuffers[size_t(placed.bufferIndex)];
        const BufferType& layout = *VertexLayouts()[shared.layout];
        const shaderPackage::ShaderLink* vs = device.shaders.vs_ref.variants[vertexVariant];
        const shaderPackage::ShaderLink* ps = device.shaders.ps_ref.variants[pixelVariant];
        EXPECT_NE(vs->vertexShader, nullptr);
        EXPECT_NE(ps->pixelShader, nullptr);
        BeginFrame();
        d->SetVertexShader(vs->vertexShader);
        d->SetPixelShader(ps->pixelShader);
        if (white == nullptr) white = MakeTexture(1, 1, {0xFFFFFFFFu});
        for (uint32_t stage = 0; stage < 13; ++stage) d->SetTexture(stage, nullptr);
        d->SetTexture(0, white);
        for (uint32_t stage : {0u, 1u, 4u, 7u}) PointSampling(stage);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        const float viewPos[4] = {0, 0, 3, 0};
        const float normalScale[4] = {1, 1, 0, 0};
        const float mix[4] = {0, 0, 0, 1};
        const float zero[4] = {0, 0, 0, 0};
        VertexConstant::Set(vs->constants[kRefViewProj], d, identity, 4);
        VertexConstant::Set(vs->constants[kRefShadowProj], d, identity, 4);
        VertexConstant::Set(vs->constants[kRefWorld], d, identity, 3);
        VertexConstant::Set(vs->constants[kRefViewPos], d, viewPos, 1);
        VertexConstant::Set(vs->constants[kRefNormalScale], d, normalScale, 1);
        VertexConstant::Set(vs->constants[kRefTex0Offset], d, zero, 1);
        for (int32_t k : {kRefFogAttn, kRefFogLightAttn})
            VertexConstant::Set(vs->constants[k], d, zero, 1);
        PixelConstant::Set(ps->constants[kRefViewPos], d, viewPos, 1);
        PixelConstant::Set(ps->constants[kRefTex0Mix], d, mix, 1);
        for (int32_t k : {kRefAmbientColor, kRefGlowColor, kRefDiffuseColor, kRefFogColor,
                          kRefShadowMask, kRefShadowMaskOffset, kRefLightAttn})
            PixelConstant::Set(ps->constants[k], d, zero, 1);
        const auto vertex = [&](int32_t k, const float* data) {
            VertexConstant::Set(vs->constants[k], d, data, 1);
        };
        const auto pixel = [&](int32_t k, const float* data) {
            PixelConstant::Set(ps->constants[k], d, data, 1);
        };
        set(vertex, pixel);
        d->SetVertexDeclaration(layout.declaration);
        d->SetStreamSource(0, shared.vertexBuffer, 0, layout.stride);
        d->SetIndices(shared.indexBuffer);
        EXPECT_EQ(d->DrawIndexedPrimitive(gpu::PrimitiveType::TriangleList, placed.firstVertex, 0,
                                          mesh.VertexCount(), uint32_t(placed.firstIndex), 2),
                  gpu::kOk);
        return ReadBack();
    }

    // A point light straight in front of the quad's centre.
    template <typename Vertex, typename Pixel>
    static void FrontLight(Vertex vertex, Pixel pixel) {
        const float position[4] = {0.0f, 0.0f, 1.5f, 0.0f};
        const float inverse[4] = {0.5f, 0.5f, 0.5f, 0.0f};
        const float attn[4] = {1.0f, 0.0f, 1.0f, 0.0f};
        const float diffuse[4] = {1.0f, 1.0f, 1.0f, 0.0f};
        vertex(kRefLightPos, position);
        vertex(kRefLightInvScale, inverse);
        pixel(kRefLightAttn, attn);
        pixel(kRefDiffuseColor, diffuse);
    }

    gpu::Texture* white = nullptr;
};

// Reference pixel key indices used here (first field least significant).
constexpr int32_t kAmbientOnly = 8;                // field 3 = 1
constexpr int32_t kSecondAndAmbient = 1 + 8;       // fields 0 and 3
constexpr int32_t kAmbientAndLight = 8 + 24;       // fields 3 and 4 = 1
constexpr int32_t kAmbientAndBakedLight = 8 + 48;  // field 4 = 2: a light flagged 0x80

// Key bit 2 (the second texture is bound): the second texture reads the
// second coordinate set, else the first.
TEST_F(ReferencePrograms, KeyBit2ReadsTheSecondCoordinates) {
    const ModelData* block = PlaceQuad(1.0f);
    const std::vector<uint32_t> texels = {0xFF204060u, 0xFF604020u, 0xFF206040u, 0xFF402060u};
    gpu::Texture* detail = MakeTexture(2, 2, texels);
    const auto set = [&](auto, auto pixel) {
        const float half[4] = {0.5f, 0.5f, 0.5f, 0.0f};  // x 2 for the detail texture
        pixel(kRefAmbientColor, half);
        d->SetTexture(1, detail);
    };
    const std::vector<uint32_t> first = Draw(block, 0, kSecondAndAmbient, set);
    const std::vector<uint32_t> second = Draw(block, 4, kSecondAndAmbient, set);
    ASSERT_EQ(first.size(), size_t(kSize) * kSize);
    ASSERT_EQ(second.size(), first.size());
    // uv0 runs over the texture; uv1 is (0.25, 0.25) at every corner.
    EXPECT_EQ(At(first, -0.4f, 0.4f) & 0xFFFFFF, texels[0] & 0xFFFFFF);
    EXPECT_EQ(At(first, 0.4f, -0.4f) & 0xFFFFFF, texels[3] & 0xFFFFFF);
    EXPECT_EQ(At(second, -0.4f, 0.4f) & 0xFFFFFF, texels[0] & 0xFFFFFF);
    EXPECT_EQ(At(second, 0.4f, -0.4f) & 0xFFFFFF, texels[0] & 0xFFFFFF);
}

// Key bit 3 (material flag 0x4000, a cut-out seen from both sides): the
// normal turns to the side the eye sees; one that faces the eye stays.
TEST_F(ReferencePrograms, KeyBit3LightsTheSideTheEyeSees) {
    const ModelData* away = PlaceQuad(-1.0f);
    const ModelData* toward = PlaceQuad(1.0f);
    const auto set = [](auto vertex, auto pixel) { FrontLight(vertex, pixel); };
    struct Case {
        const ModelData* quad;
        int32_t variant;
        int centre;  // red at the quad's centre
    };
    for (const Case& c :
         {Case{away, 0, 0}, Case{away, 8, 255}, Case{toward, 0, 255}, Case{toward, 8, 255}}) {
        const std::vector<uint32_t> pixels = Draw(c.quad, c.variant, kAmbientAndLight, set);
        ASSERT_EQ(pixels.size(), size_t(kSize) * kSize);
        EXPECT_NEAR(Channel(At(pixels, 0.0f, 0.0f), 0), c.centre, 2)
            << "normal z " << (c.quad == away ? -1 : 1) << ", variant " << c.variant;
    }
}

// Key bit 4 (the part's own fog): the ramp measures the depth below the
// layer's start height instead of the distance from the eye.
TEST_F(ReferencePrograms, KeyBit4FogsByDepthBelowTheLayer) {
    const ModelData* block = PlaceQuad(1.0f);
    const auto set = [](auto vertex, auto pixel) {
        const float ramp[4] = {-0.0f / 1.0f, 1.0f / 1.0f, 1.0f, 0.0f};  // start 0, range 1
        const float white[4] = {1.0f, 1.0f, 1.0f, 0.0f};
        vertex(kRefFogAttn, ramp);
        pixel(kRefFogColor, white);
    };
    const std::vector<uint32_t> view = Draw(block, 0, kAmbientOnly, set);
    const std::vector<uint32_t> layer = Draw(block, 16, kAmbientOnly, set);
    ASSERT_EQ(view.size(), size_t(kSize) * kSize);
    ASSERT_EQ(layer.size(), view.size());
    for (const float y : {0.5f, 0.25f, -0.25f, -0.5f}) {
        // Every point lies 2.5 or more from the eye: the view's fog is whole.
        EXPECT_NEAR(Channel(At(view, 0.3f, y), 0), 255, 2) << y;
        // Fog is taken at the corners (0 at the top, 0.75 at the bottom)
        // and runs linearly between them, by the pixel centre's height.
        const float row = std::floor((1.0f - y) * 0.5f * kSize);
        const float height = 1.0f - 2.0f * row / kSize;
        const float bottom = std::clamp(kQuad, 0.0f, 1.0f);
        const float fog = bottom * (kQuad - height) / (2.0f * kQuad);
        const int want = int(std::lround(fog * 255.0f));
        EXPECT_NEAR(Channel(At(layer, 0.3f, y), 0), want, 2) << y;
    }
}

// Every light pass samples the shadow mask on stage 4, where the scene
// passes bind it; "shadowMask" picks the light's channel, and 0 (a light
// without a shadow) sees none.
TEST_F(ReferencePrograms, ShadowMaskIsSampledOnStage4) {
    const ModelData* block = PlaceQuad(1.0f);
    gpu::Texture* mask = MakeTexture(1, 1, {0x00FF0000u});  // red: channel 0 shadowed
    struct Case {
        int32_t variant;
        uint32_t stage;
        int32_t channel;  // -1: no shadow
        int centre;       // red at the quad's centre
    };
    for (const Case& c : {Case{kAmbientAndLight, 4, 0, 0}, Case{kAmbientAndBakedLight, 4, 0, 0},
                          Case{kAmbientAndLight, 4, 1, 255}, Case{kAmbientAndLight, 4, -1, 255},
                          Case{kAmbientAndLight, 7, 0, 255}}) {
        const auto set = [&](auto vertex, auto pixel) {
            FrontLight(vertex, pixel);
            float channel[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            if (c.channel >= 0) channel[c.channel] = 1.0f;
            pixel(kRefShadowMask, channel);
            d->SetTexture(c.stage, mask);
        };
        const std::vector<uint32_t> pixels = Draw(block, 0, c.variant, set);
        ASSERT_EQ(pixels.size(), size_t(kSize) * kSize);
        EXPECT_NEAR(Channel(At(pixels, 0.0f, 0.0f), 0), c.centre, 2)
            << "variant " << c.variant << ", stage " << c.stage << ", channel " << c.channel;
    }
}

// "lightAttn" holds the light's ramp (a, b): a - b d at d light radii,
// clamped to 0..1, times the third term. A light without falloff has an
// endless ramp and lights fully at any distance.
TEST_F(ReferencePrograms, LightAttnIsTheLightsRamp) {
    const ModelData* block = PlaceQuad(1.0f);
    struct Case {
        float a, b, term3;
        int centre;  // red at the quad's centre, 0.5 light radii from the light
    };
    for (const Case& c :
         {Case{1.0f, 0.0f, 1.0f, 255}, Case{FLT_MAX, 10.0f, 1.0f, 255}, Case{1.0f, 1.0f, 1.0f, 128},
          Case{1.0f, 1.0f, 0.5f, 64}, Case{2.0f, 2.0f, 1.0f, 255}, Case{0.5f, 2.0f, 1.0f, 0},
          Case{0.0f, 0.0f, 1.0f, 0}}) {
        const auto set = [&](auto vertex, auto pixel) {
            FrontLight(vertex, pixel);
            const float attn[4] = {c.a, c.b, c.term3, 0.0f};
            pixel(kRefLightAttn, attn);
        };
        const std::vector<uint32_t> pixels = Draw(block, 0, kAmbientAndLight, set);
        ASSERT_EQ(pixels.size(), size_t(kSize) * kSize);
        EXPECT_NEAR(Channel(At(pixels, 0.0f, 0.0f), 0), c.centre, 2)
            << "ramp " << c.a << " " << c.b << " " << c.term3;
    }
}

}  // namespace
