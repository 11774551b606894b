// A skinned strip from a model block, placed in the shared buffers in its
// real vertex layout (normals, bone slots and weights), drawn by the lit
// model programs with one point light and compared with numpy doing the
// same skinning and shading per pixel.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_block_writer/model_block_writer.h"
#include "render/render_device.h"
#include "render/render_device_test_support.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"
#include "runtime/content/model_data.h"
#include "support/python_reference.h"

using namespace runtime;
using namespace render;

namespace {

namespace gpu = platform::gpu;
using namespace render_shaders;

// Draws one small skinned mesh through the real path and checks the pixels against an independent
// calculation. The strip is written to a model block, placed in the shared buffers and drawn once
// with shader constants set by hand. The back buffer is then read back, while the block's vertices
// and the same constants go to a Python program as text. Its answer carries a colour and a class
// for each pixel, and the class decides how that pixel is compared. Placement must come before the
// draw, and the values must be written in exactly the order in which the Python side takes them.
constexpr uint32_t kSize = 256;  // the viewport drawn into, from the top-left
// Opaque black. Pixels outside the strip must still hold exactly this colour, apart from alpha,
// which is not compared.
constexpr uint32_t kClear = 0xFF000000u;
// Skinning without fog; ambient colour, one point light with its
// specular highlight.
constexpr int32_t kVertexVariant = 2 + 16;
// This comes to 176 and the vertex variant to 18; each is an index into its program's variant
// table. The constants set in the test suit these two variants, so another choice needs the
// constants and the numpy shading changed with it.
constexpr int32_t kPixelVariant = 1 * 8 + 1 * 24 + 1 * 144;

// Shades every pixel centre of the triangles as the two programs do, in
// float64: skinning by the bone rows with weights of byte / 255, the world
// normal normalised per vertex and again per pixel, the light vector and
// world position interpolated. Prints per pixel r, g, b and its class
// (0 outside, 1 inside, 2 within a pixel of an edge) as hex.
constexpr const char* kReference = R"PY(
import sys
import numpy as np
v = [float(t) for t in sys.argv[1].split()]
n, tris = int(v[0]), int(v[1])
at = 2
def take(k):
    global at
    out = np.array(v[at:at + k]); at += k
    return out
pos = take(3 * n).reshape(n, 3); nrm = take(3 * n).reshape(n, 3)
bones = take(4 * n).reshape(n, 4).astype(int); weights = take(4 * n).reshape(n, 4) / 255.0
idx = take(3 * tris).reshape(tris, 3).astype(int)
rows = take(24).reshape(2, 3, 4)
view_pos, light_pos, inv_scale, attn, base, ambient, glow, diffuse, reflected = (
    take(4) for _ in range(9))
size = int(take(1)[0])

world = np.zeros((n, 3)); normal = np.zeros((n, 3))
for k in range(4):
    m = rows[bones[:, k]]
    w = weights[:, k][:, None]
    world += np.einsum('nij,nj->ni', m, np.hstack([pos, np.ones((n, 1))])) * w
    normal += np.einsum('nij,nj->ni', m[:, :, :3], nrm) * w
normal /= np.linalg.norm(normal, axis=1)[:, None]
light_vec = (light_pos[:3] - world) * inv_scale[:3]
# Pixel centres lie on integer screen coordinates; screen y runs down.
sx = (world[:, 0] + 1) * 0.5 * size
sy = (1 - world[:, 1]) * 0.5 * size
py, px = np.mgrid[0:size, 0:size].astype(float)
img = np.zeros((size, size, 3)); cls = np.zeros((size, size), int)
edge = np.zeros((size, size), bool)
for a, b, c in idx:
    x = sx[[a, b, c]]; y = sy[[a, b, c]]
    area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0])
    lam = []; dist = []
    for i in range(3):
        j, k = (i + 1) % 3, (i + 2) % 3
        e = (x[k] - x[j]) * (py - y[j]) - (y[k] - y[j]) * (px - x[j])
        lam.append(e / area)
        dist.append(e * np.sign(area) / np.hypot(x[k] - x[j], y[k] - y[j]))
    d = np.minimum(np.minimum(dist[0], dist[1]), dist[2])
    edge |= (d > -1) & (d < 1)
    inside = d >= 1
    cls[inside] = 1
    def interp(attr):
        return sum(lam[i][..., None] * attr[[a, b, c][i]] for i in range(3))
    nn = interp(normal); nn /= np.linalg.norm(nn, axis=2)[..., None]
    wp = interp(world); lv = interp(light_vec)
    to_eye = view_pos[:3] - wp; to_eye /= np.linalg.norm(to_eye, axis=2)[..., None]
    d2 = np.sum(lv * lv, axis=2)
    att = np.clip(attn[0] - attn[1] * np.sqrt(d2), 0, 1) * attn[2]
    l = lv / np.sqrt(d2)[..., None]
    lit = np.maximum(np.sum(nn * l, axis=2), 0) * att
    light = ambient[:3] + diffuse[:3] * lit[..., None]
    h = l + to_eye; h /= np.linalg.norm(h, axis=2)[..., None]
    specular = reflected[:3] * (np.maximum(np.sum(nn * h, axis=2), 0) ** (max(attn[3], 1) * 16) * lit)[..., None]
    colour = base[:3] * light + specular + base[:3] * glow[:3]
    img[inside] = colour[inside]
cls[edge] = 2
rgb = np.round(np.clip(img, 0, 1) * 255).astype(np.uint8)
out = np.dstack([rgb, cls.astype(np.uint8)])
sys.stdout.write(out.tobytes().hex())
)PY";

// A strip along x in four steps, its far end on bone 1: weights of bone 1
// grow along the strip, bone 0 takes the rest of 255 (the weight bytes the
// processor path rebuilds slot 0 from agree).
tools::ModelDesc SkinnedStrip() {
    tools::ModelDesc model;
    // Two joints, the second a child of the first. The pose drawn comes from the test's own bone
    // rows, not from these matrices.
    model.joints = {{"root", -1, tools::kIdentity, 0}, {"tip", 0, tools::kIdentity, 0}};
    tools::MeshDesc mesh;
    tools::MeshGeometryDesc& g = mesh.geometry;
    // Four steps give five columns of two vertices: 10 vertices, 8 triangles and 24 indices.
    constexpr int kSteps = 4;
    for (int i = 0; i <= kSteps; ++i) {
        const float x = -0.75f + 1.5f * float(i) / kSteps;
        // The weights of bone 1 come out as 0, 64, 128, 191 and 255. Taking bone 0 as 255 minus
        // this keeps each sum at exactly 255; any other sum would scale the skinned position.
        const auto w1 = uint8_t(std::lround(255.0 * i / kSteps));
        for (const float y : {-0.35f, 0.35f}) {
            g.positions.push_back({x, y, 0.5f});
            // The normals are left at other than unit length and tilt differently at each corner,
            // so the lighting varies over the strip and a missing normalisation would show.
            const float nx = 0.4f * x, ny = 0.6f * y, nz = 1.0f;
            g.normals.push_back({nx, ny, nz});
            g.uv0.push_back({0.5f, 0.5f});
            g.skin.push_back({0, 1, 0, 0, uint8_t(255 - w1), w1, 0, 0});
        }
    }
    // Vertices 2i and 2i + 1 are the lower and upper end of column i. For i = 1 the triangles are
    // 2, 3, 4 and 3, 5, 4, both wound the same way.
    for (uint32_t i = 0; i < kSteps; ++i) {
        const uint32_t v = 2 * i;
        g.indices.insert(g.indices.end(), {v, v + 1, v + 2, v + 1, v + 3, v + 2});
    }
    g.boneCount = 2;
    g.subsets = {{0, int32_t(g.indices.size()), -1}};
    model.meshes = {mesh};
    return model;
}

// The fixture holds what must be cleaned up even when an assertion ends the test early. The
// texture belongs to it, while the device pointer is only used and never released here.
class LitSkinnedDraw : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
    }
    void TearDown() override {
        // The texture is still null when the test was skipped or stopped before creating it.
        if (texture != nullptr) texture->Release();
        // The mesh list was given a pointer into a buffer local to the test body. That buffer is
        // gone by the time this runs, so the device must not keep the mesh.
        device.ForgetMeshes();
    }

    // The back buffer's top-left kSize x kSize pixels.
    std::vector<uint32_t> ReadBack() {
        // The vector is sized only once the copy is locked, so an empty result means that some
        // step failed. The caller checks the size for this reason.
        std::vector<uint32_t> pixels;
        gpu::Surface* back = nullptr;
        gpu::Surface* copy = nullptr;
        d->GetBackBuffer(0, 0, &back);
        if (back == nullptr) return pixels;
        gpu::SurfaceDesc desc;
        back->GetDesc(&desc);
        // Render target data can only be copied to a system memory surface of the same size and
        // format, so the copy takes the whole back buffer even though only a corner is wanted.
        d->CreateOffscreenPlainSurface(desc.width, desc.height, desc.format, gpu::Pool::SystemMem,
                                       &copy);
        gpu::LockedRect locked;
        if (copy != nullptr && gpu::Succeeded(d->GetRenderTargetData(back, copy)) &&
            gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
            pixels.resize(size_t(kSize) * kSize);
            // Rows are copied one at a time because the surface's pitch follows the full width and
            // may include padding. Four bytes per pixel assumes a 32-bit format.
            for (uint32_t y = 0; y < kSize; ++y)
                std::memcpy(&pixels[size_t(y) * kSize],
                            static_cast<uint8_t*>(locked.bits) + size_t(y) * locked.pitch,
                            kSize * 4);
            copy->UnlockRect();
        }
        // Both surfaces are released on the failing paths too.
        if (copy != nullptr) copy->Release();
        back->Release();
        return pixels;
    }

    gpu::Device* d = nullptr;
    gpu::Texture* texture = nullptr;
};

TEST_F(LitSkinnedDraw, PixelsMatchTheSameShadingInNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    const std::vector<uint8_t> bytes = tools::ModelBlockBytes(SkinnedStrip());
    // Words of 64 bits give the block 8-byte alignment, which a byte vector does not promise for a
    // cast to a structure. The size is rounded up, so 41 bytes would take 6 words.
    std::vector<uint64_t> storage((bytes.size() + 7) / 8);
    std::memcpy(storage.data(), bytes.data(), bytes.size());
    auto* block = reinterpret_cast<ModelData*>(storage.data());
    ASSERT_TRUE(ModelData::Check(block, uint32_t(bytes.size())));
    ModelMesh& mesh = block->meshes[0];
    // The mesh has to be in the list before the update, which gives it the placement read just
    // below. From here on the storage must stay where it is.
    device.meshList.meshes.push_back(&mesh);
    device.UpdateSharedBuffers();
    const MeshPlacement& placed = *mesh.Placement();
    ASSERT_GE(placed.bufferIndex, 0);
    const SharedBuffer& shared = device.sharedBuffers.sharedBuffers[size_t(placed.bufferIndex)];
    const BufferType& layout = *VertexLayouts()[shared.layout];
    // 12 + 12 + 4 + 8 + 4 + 4 bytes. This shows that the mesh got the layout with normals and
    // skinning data, without which the skinned program would read wrong attributes.
    ASSERT_EQ(layout.stride, 44u);  // position, normal, colour, uv, bone slots, weights

    const shaderPackage::ShaderLink* vs = device.shaders.vs_ref.variants[kVertexVariant];
    const shaderPackage::ShaderLink* ps = device.shaders.ps_ref.variants[kPixelVariant];
    ASSERT_NE(vs->vertexShader, nullptr);
    ASSERT_NE(ps->pixelShader, nullptr);

    // Bone 0 stays; bone 1 turns 25 degrees about z around the strip's
    // start and moves up a little.
    const float c = std::cos(0.436332f), s = std::sin(0.436332f);
    // Turning about (px, 0) instead of the origin needs the offset px - c * px in x and -s * px in
    // y. The pivot (-0.75, 0) then lands on (-0.75, 0.05), moved only by the lift.
    const float px = -0.75f;
    // Three rows of four per bone with the translation in the last column, first bone 0 and then
    // bone 1. Numpy reshapes the same 24 numbers to 2 x 3 x 4.
    const float rows[24] = {1, 0, 0, 0,  0, 1,           0, 0, 0, 0,
                            1, 0, c, -s, 0, px - c * px, s, c, 0, -s * px + 0.05f,
                            0, 0, 1, 0};
    // With this as the view projection, world coordinates are clip coordinates. The strip's depth
    // of 0.5 lies within the 0 to 1 range, and numpy can map x and y straight to the screen.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float viewPos[4] = {0, 0, 3, 0};
    const float lightPos[4] = {0.2f, 0.6f, 1.5f, 0};
    const float invScale[4] = {0.5f, 0.5f, 0.5f, 0};
    // At a scaled distance of 0.5 the ramp gives 0.9; it is capped at 1 below one third and
    // reaches zero at 2. The third value multiplies the result. The last is raised to at least 1
    // and multiplied by 16 in the reference, so the highlight's exponent is 16.
    const float attn[4] = {1.2f, 0.6f, 1.0f, 0.25f};  // the ramp 1.2 - 0.6 d
    // Only numpy reads this array; the shader gets the colour from the texture. The bytes CC, 99
    // and 66 are 204, 153 and 102, which over 255 give 0.8, 0.6 and 0.4, so the two must change
    // together.
    const float base[4] = {0.8f, 0.6f, 0.4f, 1.0f};   // the texel 0xFFCC9966
    const float ambient[4] = {0.15f, 0.2f, 0.25f, 0};
    const float glow[4] = {0.05f, 0.0f, 0.1f, 0};
    const float diffuse[4] = {0.9f, 0.85f, 0.7f, 0};
    const float reflected[4] = {0.5f, 0.5f, 0.6f, 0};
    // This array and the next two go to the shaders alone and have no counterpart in the
    // reference.
    const float normalScale[4] = {1, 1, 0, 0};
    const float zero[4] = {0, 0, 0, 0};
    const float mix[4] = {0, 0, 0, 1};

    ASSERT_EQ(d->CreateTexture(1, 1, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &texture),
              gpu::kOk);
    gpu::LockedRect texel;
    ASSERT_EQ(texture->LockRect(0, &texel, nullptr, 0), gpu::kOk);
    *static_cast<uint32_t*>(texel.bits) = 0xFFCC9966u;
    texture->UnlockRect(0);

    d->BeginScene();
    d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, kClear, 1.0f, 0);
    // The viewport, the area read back and the size given to numpy must agree, or the pixels would
    // not line up.
    const gpu::Viewport viewport = {0, 0, kSize, kSize, 0.0f, 1.0f};
    d->SetViewport(&viewport);
    // With culling, depth test and blending off, what lands in the target is the pixel program's
    // own output.
    d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
    d->SetRenderState(gpu::RenderState::ZEnable, 0);
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    d->SetTexture(0, texture);
    d->SetSamplerState(0, gpu::SamplerState::MinFilter, uint32_t(gpu::TextureFilter::Point));
    d->SetSamplerState(0, gpu::SamplerState::MagFilter, uint32_t(gpu::TextureFilter::Point));
    d->SetSamplerState(0, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    d->SetVertexShader(vs->vertexShader);
    d->SetPixelShader(ps->pixelShader);
    // The register is looked up per variant through the link's constant table. The count is in
    // registers of four floats, so the two bones take 6.
    const auto vertex = [&](int32_t k, const float* data, uint32_t count) {
        VertexConstant::Set(vs->constants[k], d, data, count);
    };
    const auto pixel = [&](int32_t k, const float* data) {
        PixelConstant::Set(ps->constants[k], d, data, 1);
    };
    vertex(kRefViewProj, identity, 4);
    vertex(kRefShadowProj, identity, 4);
    vertex(kRefWorld, rows, 6);
    vertex(kRefViewPos, viewPos, 1);
    vertex(kRefNormalScale, normalScale, 1);
    vertex(kRefTex0Offset, zero, 1);
    vertex(kRefLightPos, lightPos, 1);
    vertex(kRefLightInvScale, invScale, 1);
    // The eye position is set again because vertex and pixel constants are separate register sets.
    pixel(kRefViewPos, viewPos);
    pixel(kRefTex0Mix, mix);
    pixel(kRefLightAttn, attn);
    pixel(kRefDiffuseColor, diffuse);
    pixel(kRefReflectedColor, reflected);
    pixel(kRefGlowColor, glow);
    pixel(kRefAmbientColor, ambient);
    pixel(kRefFogColor, zero);
    d->SetVertexDeclaration(layout.declaration);
    d->SetStreamSource(0, shared.vertexBuffer, 0, layout.stride);
    d->SetIndices(shared.indexBuffer);
    const auto& subset = mesh.subsets[0];
    // The mesh's indices count from its own first vertex, so its place in the shared vertex buffer
    // is passed as the base vertex. The start index adds the subset's offset to the mesh's place
    // in the index buffer.
    ASSERT_EQ(d->DrawIndexedPrimitive(
                  gpu::PrimitiveType::TriangleList, placed.firstVertex, 0, mesh.VertexCount(),
                  uint32_t(placed.firstIndex + subset.firstIndex), uint32_t(subset.indexCount / 3)),
              gpu::kOk);
    d->EndScene();
    const std::vector<uint32_t> pixels = ReadBack();
    ASSERT_EQ(pixels.size(), size_t(kSize) * kSize);

    // The same inputs for numpy.
    std::string args;
    // Nine significant digits are enough to restore a float exactly, so both sides work from the
    // same inputs. The trailing space separates the values for the split in Python.
    const auto put = [&](double value) {
        char text[32];
        snprintf(text, sizeof(text), "%.9g ", value);
        args += text;
    };
    const uint32_t n = mesh.VertexCount();
    put(n);
    put(mesh.indices.count / 3);
    // The vertices are read from the block, not from the description, so numpy sees what was
    // really stored and uploaded.
    for (uint32_t i = 0; i < n; ++i)
        for (float f : {mesh.positions[i].x, mesh.positions[i].y, mesh.positions[i].z}) put(f);
    for (uint32_t i = 0; i < n; ++i)
        for (float f : {mesh.normals[i].x, mesh.normals[i].y, mesh.normals[i].z}) put(f);
    for (uint32_t i = 0; i < n; ++i)
        for (uint8_t b : mesh.skin[i].bones) put(b);
    for (uint32_t i = 0; i < n; ++i)
        for (uint8_t w : mesh.skin[i].weights) put(w);
    for (uint32_t i = 0; i < mesh.indices.count; ++i) put(mesh.indices[i]);
    for (float f : rows) put(f);
    for (const float* v :
         {viewPos, lightPos, invScale, attn, base, ambient, glow, diffuse, reflected})
        for (int k = 0; k < 4; ++k) put(v[k]);
    put(kSize);
    bool ok = false;
    const std::string hex = RunPython(kReference, {args}, &ok);
    ASSERT_TRUE(ok);
    // Four bytes per pixel at two digits each, 524288 in all. An exact length also catches stray
    // output that would shift every pixel.
    ASSERT_EQ(hex.size(), size_t(kSize) * kSize * 8);

    int compared = 0, outside = 0, worst = 0;
    for (uint32_t i = 0; i < kSize * kSize; ++i) {
        uint8_t expected[4];
        for (int k = 0; k < 4; ++k)
            expected[k] = uint8_t(std::stoi(hex.substr(size_t(i) * 8 + 2 * k, 2), nullptr, 16));
        const uint32_t p = pixels[i];
        const int got[3] = {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)};
        // Class 2, within a pixel of an edge, matches neither branch and is left out, since
        // coverage there can turn on tiny rounding differences.
        if (expected[3] == 0) {
            ++outside;
            EXPECT_EQ(p & 0xFFFFFFu, kClear & 0xFFFFFFu)
                << "outside at " << i % kSize << "," << i / kSize;
        } else if (expected[3] == 1) {
            ++compared;
            for (int k = 0; k < 3; ++k) {
                const int diff = std::abs(got[k] - int(expected[k]));
                worst = std::max(worst, diff);
                // Two steps out of 255 allow for the shader's lower precision and for rounding.
                // The test stops at the first pixel beyond that, because a real mismatch would
                // otherwise report thousands.
                if (diff > 2) {
                    ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << " channel " << k
                                  << ": " << got[k] << " against " << int(expected[k]);
                    return;
                }
            }
        }
    }
    // The strip covers a good part of the viewport, and the light varies
    // across it.
    EXPECT_GT(compared, 10000);
    // Without these two minimums an empty or completely filled picture could pass with one of the
    // comparisons hardly made.
    EXPECT_GT(outside, 10000);
    // Puts the largest difference into the test report, where a slow drift towards the tolerance
    // can be seen while the test still passes.
    RecordProperty("worst", worst);
}

}  // namespace
