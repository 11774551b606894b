// A two-bone strip drawn by the headless device twice: skinned by the
// vertex program from the shared buffers (kind 0) and skinned on the
// processor through the mesh batch (kind 3). The two pictures agree, and
// both cover what numpy's projection and top-left rasterisation of the
// skinned strip covers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_block_support.h"
#include "platform/gpu/shader_code.h"
#include "platform/gpu_test_support.h"
#include "render/camera.h"
#include "render/mesh_drawing.h"
#include "render/model_part.h"
#include "render/render_device_test_support.h"
#include "render/render_shaders.h"
#include "render/vertex_layouts.h"
#include "support/python_reference.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render_test::ModelBlock;

// The two variants share the 16 and differ by 2, so the strip's two draws run programs that differ
// in skinning alone.
constexpr int32_t kSkinNoFog = 2 + 16;  // vs_ref variant: skinned, no fog
constexpr int32_t kNoFog = 16;

// Brings up a device and a camera for the picture tests. A failed assertion in SetUp leaves d or
// vertexColour null; gtest then skips the test body but still runs TearDown, which checks both.
class SkinningPixels : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        Start();
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        ASSERT_EQ(device.InitDisplay(), dx9::kInitReady);
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        width = device.backBuffer.width;
        height = device.backBuffer.height;
        camera.screenRect = {0.0f, 0.0f, float(width), float(height)};
        Transform3d pose;
        pose.SetScaledIdentity(1.0);
        // The strip lies in the plane z = 0, so it is 10 units from the camera, well between the
        // near distance 0.5 and the far distance 100.
        pose.translation = {0.0, 0.0, 10.0};
        camera.pose.Set(pose);
        camera.unitHeight = 1.0f;
        camera.unitWidth = float(width) / float(height);
        camera.nearDistance = 0.5f;
        camera.farDistance = 100.0f;
        // Draw and the Python script both read camera.viewProjection, so the matrices have to be
        // brought up to date here, after the last change to the camera.
        camera.UpdateProjection();
        camera.SetWorldTransform(nullptr);
        camera.UpdateMatrices();
        // The pictures show what the vertex programs compute: their colour.
        vertexColour = gpu_test::MakeVertexColourPixelShader(d);
        ASSERT_NE(vertexColour, nullptr);
    }

    void TearDown() override {
        // The shader is taken off the device before the fixture gives up its own reference.
        if (d != nullptr) d->SetPixelShader(nullptr);
        if (vertexColour != nullptr) vertexColour->Release();
    }

    // Draws the subset with the vertex program variant and the colour-only
    // pixel program; the back buffer's pixels, alpha set.
    std::vector<uint32_t> Draw(const ModelMesh& mesh, const MeshSubset& subset,
                               const PartRenderData& part, int32_t kind, int32_t variant) {
        const shaderPackage::ShaderLink& vs = *device.shaders.vs_ref.Variant(variant);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a vector cannot do.
        EXPECT_NE(vs.vertexShader, nullptr);
        d->BeginScene();
        // Opaque black is the background. The test later counts a pixel as drawn when it differs
        // from 0xFF000000.
        d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, 0xFF000000u, 1.0f, 0);
        // Without culling, depth test or blending, a covered pixel holds exactly what the programs
        // output, whichever way a skinned triangle winds. The Python script accepts both windings
        // too.
        d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        d->SetRenderState(gpu::RenderState::ZEnable, 0);
        d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
        BindVertexShader(vs, d);
        d->SetPixelShader(vertexColour);
        VertexConstant::Set(vs.constants[render_shaders::kRefViewProj], d,
                            &camera.viewProjection.m[0][0], 4);
        const float normalScale[4] = {1.0f, 1.0f, 0.0f, 0.0f};
        VertexConstant::Set(vs.constants[render_shaders::kRefNormalScale], d, normalScale, 1);
        // The same kind goes to the matrix upload and to DrawSubset, so the matrices on the device
        // belong to the path that draws. The shader must be bound already, as the constants are
        // looked up in vs.
        UploadWorldMatrices(camera, device, kind == 0, kind,
                            WorldConstant(vs, WorldCaller::MeshInstance), subset, &part);
        // A failed draw is recorded but does not leave the function, so the scene is still ended
        // and the shaders are still unbound.
        EXPECT_TRUE(DrawSubset(device, mesh, subset, kind, &part));
        d->EndScene();
        d->SetVertexShader(nullptr);
        d->SetPixelShader(nullptr);
        return ReadBack();
    }

    // Copies the back buffer to a system memory surface, which the processor can lock, and returns
    // its pixels row by row from the top. If a step fails the result is empty, so callers check
    // the size before indexing.
    std::vector<uint32_t> ReadBack() {
        std::vector<uint32_t> pixels;
        gpu::Surface* back = nullptr;
        gpu::Surface* copy = nullptr;
        // GetBackBuffer adds a reference, which the Release at the end gives back.
        d->GetBackBuffer(0, 0, &back);
        if (back == nullptr) return pixels;
        gpu::SurfaceDesc desc;
        back->GetDesc(&desc);
        // GetRenderTargetData needs a destination of the same size and format as the render
        // target, hence the format from the description.
        d->CreateOffscreenPlainSurface(width, height, desc.format, gpu::Pool::SystemMem, &copy);
        gpu::LockedRect locked;
        if (copy != nullptr && gpu::Succeeded(d->GetRenderTargetData(back, copy)) &&
            gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
            pixels.resize(size_t(width) * height);
            // Rows are copied one at a time because the locked pitch may be larger than width * 4
            // bytes.
            for (uint32_t y = 0; y < height; ++y)
                memcpy(&pixels[size_t(y) * width],
                       static_cast<uint8_t*>(locked.bits) + size_t(y) * locked.pitch, width * 4);
            copy->UnlockRect();
        }
        if (copy != nullptr) copy->Release();
        back->Release();
        // Forcing the alpha makes later comparisons depend on colour alone: a background read as
        // 0x00000000 also becomes 0xFF000000.
        for (uint32_t& p : pixels) p |= 0xFF000000u;
        return pixels;
    }

    // Borrowed from the device object and not released here. vertexColour, in contrast, is a
    // reference the fixture owns.
    gpu::Device* d = nullptr;
    gpu::PixelShader* vertexColour = nullptr;
    uint32_t width = 0, height = 0;
    Camera camera;
};

// Coverage of the skinned strip: 1 inside, 0 outside, 2 for pixel centres
// within a hundredth of a pixel of an edge (either rasteriser may take
// them). Pixel centres lie on integer coordinates; a centre on an edge
// belongs to the triangle when the edge is a top or a left edge.
constexpr const char* kCoverage = R"(
import sys
import numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
f = lambda s, k: np.frombuffer(bytes.fromhex(s), '<f4').astype(np.float64).reshape(-1, k)
P, B, VP = f(sys.argv[3], 3), f(sys.argv[4], 12), f(sys.argv[5], 4)
S = np.frombuffer(bytes.fromhex(sys.argv[6]), np.uint8).reshape(-1, 8).astype(np.float64)
idx = np.frombuffer(bytes.fromhex(sys.argv[7]), '<u4').reshape(-1, 3)
world = np.zeros_like(P)
for v in range(len(P)):
    ws = [(255 - S[v, 5:8].sum()) / 255] + list(S[v, 5:8] / 255)
    for i in range(4):
        b = B[int(S[v, i])]
        R = np.array([b[0:3], b[3:6], b[6:9]]).T
        world[v] += ws[i] * (R @ P[v] + b[9:12])
clip = np.hstack([world, np.ones((len(P), 1))]) @ VP.T
ndc = clip[:, :2] / clip[:, 3:4]
sx, sy = (ndc[:, 0] + 1) / 2 * w, (1 - ndc[:, 1]) / 2 * h
X, Y = np.meshgrid(np.arange(w, dtype=np.float64), np.arange(h, dtype=np.float64))
cover = np.zeros((h, w), np.uint8)
near = np.zeros((h, w), bool)
for a, b, c in idx:
    xs, ys = [sx[a], sx[b], sx[c]], [sy[a], sy[b], sy[c]]
    area = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (ys[1] - ys[0]) * (xs[2] - xs[0])
    if area == 0:
        continue
    s = 1 if area > 0 else -1
    inside = np.ones((h, w), bool)
    for i in range(3):
        x0, y0, x1, y1 = xs[i], ys[i], xs[(i + 1) % 3], ys[(i + 1) % 3]
        e = s * ((x1 - x0) * (Y - y0) - (y1 - y0) * (X - x0))
        dx, dy = s * (x1 - x0), s * (y1 - y0)
        topleft = (dy == 0 and dx < 0) or dy < 0
        inside &= (e > 0) | ((e == 0) & topleft)
        length = np.hypot(x1 - x0, y1 - y0)
        seg = np.clip(((X - x0) * (x1 - x0) + (Y - y0) * (y1 - y0)) / length ** 2, 0, 1)
        near |= np.hypot(X - (x0 + seg * (x1 - x0)), Y - (y0 + seg * (y1 - y0))) < 0.01
    cover |= inside
cover[near] = 2
print(cover.tobytes().hex())
)";

// Both draws use the same mesh, palette and bones, so a difference between them comes from the
// skinning path. Python judges the outline of each picture, and a comparison by channel judges the
// colours.
TEST_F(SkinningPixels, GpuAndProcessorSkinningDrawTheSameStrip) {
    ASSERT_NE(device.shaders.ps0c.pixelShader, nullptr);
    // A strip of 6 columns along x from -3 to 3 with two rows: the left end
    // follows bone 0, the right end bone 1, the middle blends them.
    constexpr uint32_t kColumns = 6, kVertices = 2 * kColumns;
    // The block does not grow, so its size must hold the mesh, its arrays, the subset and the
    // placement together.
    ModelBlock block(1 << 16);
    ModelMesh* mesh = block.New<ModelMesh>();
    memset(mesh, 0, sizeof(ModelMesh));
    std::vector<Float3> positions, normals;
    std::vector<Float2> uv;
    std::vector<uint32_t> colours;
    std::vector<SkinVertex> skin;
    for (uint32_t i = 0; i < kVertices; ++i) {
        // Vertices 2c and 2c + 1 are the lower and upper ends of column c. Column 0 lies at x =
        // -3, column 1 at -1.8 and column 5 at 3.
        const uint32_t column = i / 2;
        const float x = -3.0f + 6.0f * float(column) / float(kColumns - 1);
        positions.push_back({x, i % 2 ? 0.75f : -0.75f, 0.0f});
        normals.push_back({0.0f, 0.0f, 1.0f});
        uv.push_back({0.0f, 0.0f});
        // Red equals blue: the two vertex formats order the colour bytes
        // differently.
        const uint32_t g = 0x40 + 0x20 * column, rb = 0xF0 - 0x10 * column;
        // Green rises from 0x40 to 0xE0 along the strip while red and blue fall from 0xF0 to 0xA0.
        // No vertex colour is near the black background, and a shifted column shows up in the
        // colours.
        colours.push_back(0xFF000000u | rb << 16 | g << 8 | rb);
        // 255 divides evenly by 5, so the weights are exactly 0, 51, 102, 153, 204 and 255.
        const uint8_t toOne = uint8_t(255 * column / (kColumns - 1));
        // Four bone indices, then four weight bytes. The first weight byte stays 0 because the
        // first bone takes what the other three leave: in column 2, bone 1 gets 102/255 = 0.4 and
        // bone 0 the remaining 0.6. The script computes it the same way.
        skin.push_back({{0, 1, 0, 0}, {0, toOne, 0, 0}});
    }
    block.Fill(mesh->positions, positions);
    block.Fill(mesh->normals, normals);
    block.Fill(mesh->uv0, uv);
    block.Fill(mesh->colours, colours);
    block.Fill(mesh->skin, skin);
    std::vector<uint32_t> indices;
    // Five quads between six columns give 10 triangles and 30 indices. For c = 0 they are (0, 1,
    // 2) and (1, 3, 2), which wind the same way and share the edge 1-2.
    for (uint32_t c = 0; c + 1 < kColumns; ++c) {
        const uint32_t a = 2 * c;
        indices.insert(indices.end(), {a, a + 1, a + 2, a + 1, a + 3, a + 2});
    }
    block.Fill(mesh->indices, indices);
    mesh->boneCount = 2;
    MeshSubset* subset = block.New<MeshSubset>();
    memset(subset, 0, sizeof(MeshSubset));
    subset->indexCount = int32_t(indices.size());
    subset->vertexCount = int32_t(kVertices);
    // The palette maps each bone to itself. The script depends on this: it indexes the bones
    // directly with the vertex's indices and knows no palette.
    block.Fill(subset->palette, {0, 1});
    mesh->subsets.Set(1, subset);
    // The placement starts as a new one. A bufferIndex of 0 or more after BuildStaticBuffers shows
    // that the mesh got its place in the shared buffers, from which the kind 0 draw reads.
    auto* placement = block.New<MeshPlacement>();
    *placement = runtime::kNewPlacement;
    mesh->placement.Set(placement);

    RenderMeshList list;
    list.meshes.push_back(mesh);
    device.sharedBuffers.BuildStaticBuffers(&device, d, list, 0);
    ASSERT_GE(placement->bufferIndex, 0);

    // The script reads each bone as 12 floats in the order axisX, axisY, axisZ, translation, with
    // the axes as the columns of the rotation. Bone 0 only moves its vertices down by 0.5.
    Transform34f bones[2];
    bones[0].axes.axisX = {1, 0, 0};
    bones[0].axes.axisY = {0, 1, 0};
    bones[0].axes.axisZ = {0, 0, 1};
    bones[0].translation = {0, -0.5f, 0};
    // Bone 1 turns by 0.5 radians about z and then moves by (0.5, 0.25). The middle of the right
    // end, (3, 0), lands near (3.13, 1.69), so the strip is clearly bent.
    const float a = 0.5f;
    bones[1].axes.axisX = {std::cos(a), std::sin(a), 0};
    bones[1].axes.axisY = {-std::sin(a), std::cos(a), 0};
    bones[1].axes.axisZ = {0, 0, 1};
    bones[1].translation = {0.5f, 0.25f, 0};
    PartRenderData part;
    part.mesh = mesh;
    part.bones = bones;
    part.jointCount = 2;

    const std::vector<uint32_t> gpuSkinned = Draw(*mesh, *subset, part, 0, kSkinNoFog);
    // The batch receives vertices that are already skinned, so this draw needs the variant without
    // skinning; otherwise the bones would be applied twice.
    const std::vector<uint32_t> cpuSkinned = Draw(*mesh, *subset, part, 3, kNoFog);
    // An unreadable back buffer gives an empty vector, so the sizes are checked before the loop
    // below indexes both pictures.
    ASSERT_EQ(gpuSkinned.size(), size_t(width) * height);
    ASSERT_EQ(cpuSkinned.size(), gpuSkinned.size());

    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    bool ok = false;
    // The script reshapes raw bytes, so the element sizes here must match its own: 12 bytes a
    // position, 48 a bone, 8 a skin record, 4 an index. The matrix goes over as the same 64 bytes
    // that Draw uploads, and the script applies it to column vectors.
    const std::string out =
        RunPython(kCoverage,
                  {std::to_string(width), std::to_string(height),
                   HexBytes(reinterpret_cast<const char*>(positions.data()), positions.size() * 12),
                   HexBytes(reinterpret_cast<const char*>(bones), sizeof(bones)),
                   HexBytes(reinterpret_cast<const char*>(&camera.viewProjection), 64),
                   HexBytes(reinterpret_cast<const char*>(skin.data()), skin.size() * 8),
                   HexBytes(reinterpret_cast<const char*>(indices.data()), indices.size() * 4)},
                  &ok);
    ASSERT_TRUE(ok);
    // The script prints two hex digits per pixel in row order, so pixel k is found at characters
    // 2k and 2k + 1.
    ASSERT_EQ(out.size() / 2, size_t(width) * height);
    size_t covered = 0, mismatched = 0, differing = 0;
    for (size_t k = 0; k < gpuSkinned.size(); ++k) {
        const int expected = std::stoi(out.substr(2 * k, 2), nullptr, 16);
        // Pixels too close to an edge are left out of all three counts.
        if (expected == 2) continue;
        const bool gpuIn = gpuSkinned[k] != 0xFF000000u, cpuIn = cpuSkinned[k] != 0xFF000000u;
        // Each picture is checked on its own, so a pixel wrong in both adds two.
        mismatched += gpuIn != (expected == 1);
        mismatched += cpuIn != (expected == 1);
        covered += expected == 1;
        // Blue, green and red in turn; alpha was forced in ReadBack. A difference of one step is
        // allowed because the two paths may round differently.
        for (int shift = 0; shift < 24; shift += 8) {
            const int g = int(gpuSkinned[k] >> shift & 0xFF),
                      c = int(cpuSkinned[k] >> shift & 0xFF);
            differing += std::abs(g - c) > 1;
        }
    }
    // Guards against an empty success: if the strip left the picture, two black images would match
    // the script's empty coverage.
    EXPECT_GT(covered, 20000u);
    EXPECT_EQ(mismatched, 0u);
    EXPECT_EQ(differing, 0u);
}

}  // namespace

// The tangent reaches the programs as four floats whichever way the vertex
// comes: the mesh batch's fixed format (its third coordinate set of four)
// and the shared layouts' declarations with a tangent. The program reads it
// through the interface every program includes, as vs_ref does.
TEST_F(SkinningPixels, TangentIsReadAsFourFloatsFromTheBatchAndTheLayouts) {
    std::ifstream in(std::string(DEMO_SHADER_SOURCES) + "/include/common.glsl");
    ASSERT_TRUE(in.good());
    const std::string common((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // The define must come before the common text, which is compiled as part of a vertex program.
    // The position passes through unchanged, and w goes to red so that a lost fourth component is
    // seen.
    const std::string source = "#define VERTEX_PROGRAM\n" + common +
                               "void main() {\n"
                               "    gl_Position = vec4(inPosition.xyz, 1.0);\n"
                               "    vColor = vec4(inTex2.w, inTex2.x, inTex2.y, 1.0);\n"
                               "}\n";
    const std::vector<uint32_t> code =
        gpu::BuildShaderCode(gpu::ShaderKind::Vertex, source.c_str());
    ASSERT_FALSE(code.empty());
    gpu::VertexShader* program = nullptr;
    ASSERT_TRUE(gpu::Succeeded(d->CreateVertexShader(code.data(), &program)));

    // The w of 0.5 is chosen apart from 1, the value a vertex input with only three floats is
    // filled up with. Such an input would give red 255 and not 128.
    const float tangent[4] = {0.25f, 0.5f, 0.75f, 0.5f};
    // A triangle over the whole target, in clip coordinates.
    const float corners[3][3] = {{-1.0f, -1.0f, 0.5f}, {3.0f, -1.0f, 0.5f}, {-1.0f, 3.0f, 0.5f}};
    // Runs one draw with the test program bound and returns the middle pixel. The states are set
    // again on each call, so an earlier draw cannot affect a later one. A failed read returns 0,
    // which misses the expected colours.
    auto drawAndRead = [&](auto draw) {
        d->BeginScene();
        d->Clear(0, nullptr, gpu::kClearTarget, 0xFF000000u, 1.0f, 0);
        d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        d->SetRenderState(gpu::RenderState::ZEnable, 0);
        d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
        d->SetVertexShader(program);
        d->SetPixelShader(vertexColour);
        draw();
        d->EndScene();
        d->SetVertexShader(nullptr);
        d->SetPixelShader(nullptr);
        const std::vector<uint32_t> pixels = ReadBack();
        // Three vertices with the same tangent give one flat colour, so a single pixel inside the
        // triangle is enough.
        return pixels.empty() ? 0u : pixels[size_t(height / 2) * width + width / 2];
    };

    std::vector<uint32_t> seen;
    seen.push_back(drawAndRead([&] {
        MeshBatch& batch = MeshBatchOf(device);
        auto* v = static_cast<MeshBatchVertex*>(batch.Reserve(3));
        // Inside the lambda this assertion leaves only the lambda; drawAndRead still ends the
        // scene and unbinds the shaders.
        ASSERT_NE(v, nullptr);
        for (int k = 0; k < 3; ++k) {
            v[k] = MeshBatchVertex{};
            memcpy(v[k].position, corners[k], 12);
            memcpy(v[k].tangent, tangent, 16);
        }
        // The flush must happen here, while the scene is open and the test program is still bound.
        batch.Flush();
    }));
    for (const int32_t layoutIndex : {1, 4, 5}) {
        const BufferType& layout = *VertexLayouts()[layoutIndex];
        ASSERT_NE(layout.declaration, nullptr);
        // Finds the byte offset of texture coordinate set 2, stopping at the end marker, stream
        // 0xFF. Offset 0 can stand for not found because the position is written there.
        uint32_t at = 0;
        for (const gpu::VertexElement* e = layout.Elements(); e->stream != 0xFF; ++e)
            if (e->usage == gpu::DeclUsage::TexCoord && e->usageIndex == 2) at = e->offset;
        ASSERT_NE(at, 0u);
        gpu::VertexBuffer* buffer = nullptr;
        ASSERT_TRUE(gpu::Succeeded(d->CreateVertexBuffer(3 * layout.stride, gpu::kUsageWriteOnly, 0,
                                                         gpu::Pool::Managed, &buffer)));
        void* data = nullptr;
        ASSERT_TRUE(gpu::Succeeded(buffer->Lock(0, 0, &data, 0)));
        auto* bytes = static_cast<uint8_t*>(data);
        // The other attributes of each layout read as zero; the position and the tangent are
        // filled in afterwards.
        memset(bytes, 0, 3 * layout.stride);
        for (int k = 0; k < 3; ++k) {
            memcpy(bytes + k * layout.stride, corners[k], 12);
            memcpy(bytes + k * layout.stride + at, tangent, 16);
        }
        buffer->Unlock();
        seen.push_back(drawAndRead([&] {
            d->SetVertexDeclaration(layout.declaration);
            d->SetStreamSource(0, buffer, 0, layout.stride);
            d->DrawPrimitive(gpu::PrimitiveType::TriangleList, 0, 1);
        }));
        // Unbinds the stream before the release, so the device does not go on referring to this
        // layout's buffer.
        d->SetStreamSource(0, nullptr, 0, 0);
        buffer->Release();
    }
    program->Release();
    // Red from w = 0.5, green from x = 0.25, blue from y = 0.5.
    for (const uint32_t colour : seen) {
        // 0.5 * 255 is 127.5, which may round to 127 or 128, and 0.25 * 255 is 63.75, so a
        // tolerance of 1 covers the rounding.
        EXPECT_NEAR(int(colour >> 16 & 0xFF), 128, 1) << std::hex << colour;
        EXPECT_NEAR(int(colour >> 8 & 0xFF), 64, 1) << std::hex << colour;
        EXPECT_NEAR(int(colour & 0xFF), 128, 1) << std::hex << colour;
    }
}
