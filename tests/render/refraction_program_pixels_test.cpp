// The refraction vertex program places a mesh where the lit model program
// does: the same world matrices (a bone palette of three rows per bone for
// the skinned variant, the object's rows for the other), drawn by the
// headless device, cover the same pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model_block_support.h"
#include "render/camera.h"
#include "render/mesh_drawing.h"
#include "render/model_part.h"
#include "render/render_device_test_support.h"
#include "render/render_shaders.h"
#include "render/vertex_layouts.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
namespace rs = render_shaders;
using render_test::ModelBlock;

// The two lit variant indices differ only by the 2: 18 serves the draw with a bone palette and 16
// the draw with the object's rows. The refraction program's matching variants are 1 and 0, as the
// case table in the test pairs them.
constexpr int32_t kRefSkinnedNoFog = 2 + 16;
constexpr int32_t kRefNoFog = 16;

class RefractionProgram : public ::testing::Test, public render_test::DeviceFixture {
protected:
    // The size and the device pointer are read only after InitDisplay and CheckAndRestore have
    // succeeded. A failed ASSERT here ends SetUp, and gtest then skips the test body, so Coverage
    // never runs with a null device.
    void SetUp() override {
        Start();
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        ASSERT_EQ(device.InitDisplay(), dx9::kInitReady);
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        width = device.backBuffer.width;
        height = device.backBuffer.height;
        Transform3d pose;
        pose.SetScaledIdentity(1.0);
        pose.translation = {0.0, 0.0, 10.0};
        camera.pose.Set(pose);
        camera.unitHeight = 1.0f;
        camera.unitWidth = float(width) / float(height);
        camera.nearDistance = 0.5f;
        camera.farDistance = 100.0f;
        camera.UpdateProjection();
        // An object transform the unskinned draws take: turned and moved.
        const double a = 0.3;
        // Unit-length, perpendicular axes turned by 0.3 radians about z keep the mesh flat in its
        // z plane without scaling it. The point (3, 0, 0) goes to 3 * axisX + translation, about
        // (3.37, 0.64, 0).
        camera.world.axes.axisX = {std::cos(a), std::sin(a), 0.0};
        camera.world.axes.axisY = {-std::sin(a), std::cos(a), 0.0};
        camera.world.axes.axisZ = {0.0, 0.0, 1.0};
        camera.world.translation = {0.5, -0.25, 0.0};
        camera.UpdateMatrices();
    }

    // The pixels the subset covers when the vertex program places it.
    std::vector<bool> Coverage(const shaderPackage::ShaderLink& vs, int32_t viewProj,
                               WorldCaller caller, bool skinned, const ModelMesh& mesh,
                               const MeshSubset& subset, const PartRenderData& part) {
        // EXPECT is used instead of ASSERT because gtest's ASSERT macros return without a value,
        // which a function returning a vector can't do.
        EXPECT_NE(vs.vertexShader, nullptr);
        d->BeginScene();
        d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, 0xFF000000u, 1.0f, 0);
        // With culling, depth testing and blending off, neither winding, depth nor earlier pixels
        // can hide a covered pixel, so the mask depends on vertex positions alone.
        d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        d->SetRenderState(gpu::RenderState::ZEnable, 0);
        d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
        BindVertexShader(vs, d);
        // Covered pixels take the flat program's white.
        BindPixelShader(device.shaders.ps0c, d);
        const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        PixelConstant::Set(device.shaders.ps0c.constants[rs::kFnTex0], d, white, 1);
        VertexConstant::Set(vs.constants[viewProj], d, &camera.viewProjection.m[0][0], 4);
        const float ones[4] = {1.0f, 1.0f, 0.0f, 0.0f};
        // Each program receives the same four numbers, but through a constant of its own, so the
        // caller decides which index is valid for this link.
        if (caller == WorldCaller::MeshInstance) {
            VertexConstant::Set(vs.constants[rs::kRefNormalScale], d, ones, 1);
        } else {
            VertexConstant::Set(vs.constants[rs::kRefractLightParam], d, ones, 1);
        }
        // The skinned flag chooses between the part's bones and the camera's world transform,
        // while the caller selects the constant that receives the rows. Both programs thus start
        // from the same matrices.
        UploadWorldMatrices(camera, device, skinned, 0, WorldConstant(vs, caller), subset, &part);
        EXPECT_TRUE(DrawSubset(device, mesh, subset, 0, &part));
        d->EndScene();
        d->SetVertexShader(nullptr);
        d->SetPixelShader(nullptr);

        // An empty result means the readback failed. The caller must compare the size with width *
        // height before indexing.
        std::vector<bool> covered;
        gpu::Surface* back = nullptr;
        gpu::Surface* copy = nullptr;
        d->GetBackBuffer(0, 0, &back);
        if (back == nullptr) return covered;
        gpu::SurfaceDesc desc;
        back->GetDesc(&desc);
        // GetRenderTargetData needs a system-memory destination of the same size and format as the
        // back buffer, hence the format taken from its description.
        d->CreateOffscreenPlainSurface(width, height, desc.format, gpu::Pool::SystemMem, &copy);
        gpu::LockedRect locked;
        if (copy != nullptr && gpu::Succeeded(d->GetRenderTargetData(back, copy)) &&
            gpu::Succeeded(copy->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
            for (uint32_t y = 0; y < height; ++y) {
                // Rows are stepped by the pitch in bytes, which may be larger than width * 4.
                const auto* row = reinterpret_cast<const uint32_t*>(
                    static_cast<uint8_t*>(locked.bits) + size_t(y) * locked.pitch);
                // The mask drops alpha: the clear colour 0xFF000000 becomes 0 and counts as
                // uncovered, while white counts as covered. Pixel (x, y) ends up at index y *
                // width + x.
                for (uint32_t x = 0; x < width; ++x) covered.push_back((row[x] & 0xFFFFFF) != 0);
            }
            copy->UnlockRect();
        }
        if (copy != nullptr) copy->Release();
        back->Release();
        return covered;
    }

    gpu::Device* d = nullptr;
    uint32_t width = 0, height = 0;
    Camera camera;
};

TEST_F(RefractionProgram, PlacesTheMeshAsTheLitProgramDoes) {
    // A strip along x from -3 to 3: the left end follows bone 0, the right
    // end bone 1, the middle blends them.
    constexpr uint32_t kColumns = 6, kVertices = 2 * kColumns;
    ModelBlock block(1 << 16);
    ModelMesh* mesh = block.New<ModelMesh>();
    // Zeroing must come before the fills, so that the fields the test never sets are null or zero.
    memset(static_cast<void*>(mesh), 0, sizeof(ModelMesh));
    std::vector<Float3> positions, normals;
    std::vector<Float2> uv;
    std::vector<uint32_t> colours;
    std::vector<SkinVertex> skin;
    for (uint32_t i = 0; i < kVertices; ++i) {
        const uint32_t column = i / 2;
        positions.push_back(
            {-3.0f + 6.0f * float(column) / float(kColumns - 1), i % 2 ? 0.75f : -0.75f, 0.0f});
        normals.push_back({0.0f, 0.0f, 1.0f});
        uv.push_back({0.0f, 0.0f});
        colours.push_back(0xFFFFFFFFu);
        // The second weight rises by column as 0, 51, 102, 153, 204, 255. The first stays 0 even
        // at the left end, which is still meant to follow bone 0.
        skin.push_back({{0, 1, 0, 0}, {0, uint8_t(255 * column / (kColumns - 1)), 0, 0}});
    }
    block.Fill(mesh->positions, positions);
    block.Fill(mesh->normals, normals);
    block.Fill(mesh->uv0, uv);
    block.Fill(mesh->colours, colours);
    block.Fill(mesh->skin, skin);
    std::vector<uint32_t> indices;
    // Five quads of two triangles give 30 indices. For c = 0 they are 0, 1, 2 and 1, 3, 2, sharing
    // the edge from 1 to 2.
    for (uint32_t c = 0; c + 1 < kColumns; ++c) {
        const uint32_t a = 2 * c;
        indices.insert(indices.end(), {a, a + 1, a + 2, a + 1, a + 3, a + 2});
    }
    block.Fill(mesh->indices, indices);
    mesh->boneCount = 2;
    MeshSubset* subset = block.New<MeshSubset>();
    memset(static_cast<void*>(subset), 0, sizeof(MeshSubset));
    subset->indexCount = int32_t(indices.size());
    subset->vertexCount = int32_t(kVertices);
    block.Fill(subset->palette, {0, 1});
    mesh->subsets.Set(1, subset);
    auto* placement = block.New<MeshPlacement>();
    *placement = runtime::kNewPlacement;
    // The placement is attached before the static buffers are built, and its bufferIndex is
    // checked afterwards, so a failed build stops the test before anything is drawn.
    mesh->placement.Set(placement);
    RenderMeshList list;
    list.meshes.push_back(mesh);
    device.sharedBuffers.BuildStaticBuffers(&device, d, list, 0);
    ASSERT_GE(placement->bufferIndex, 0);

    // The two bones differ in both rotation and translation, so mixing them up or misreading a row
    // would move the strip. The array is local and must outlive the part that points to it.
    Transform34f bones[2];
    bones[0].axes.axisX = {1, 0, 0};
    bones[0].axes.axisY = {0, 1, 0};
    bones[0].axes.axisZ = {0, 0, 1};
    bones[0].translation = {0, -0.5f, 0};
    const float a = 0.5f;
    bones[1].axes.axisX = {std::cos(a), std::sin(a), 0};
    bones[1].axes.axisY = {-std::sin(a), std::cos(a), 0};
    bones[1].axes.axisZ = {0, 0, 1};
    bones[1].translation = {0.5f, 0.25f, 0};
    PartRenderData part;
    part.mesh = mesh;
    part.bones = bones;
    part.jointCount = 2;

    struct Case {
        const char* name;
        bool skinned;
        int32_t litVariant;
        int32_t refractVariant;
    };
    for (const Case& c : {Case{"skinned by the program", true, kRefSkinnedNoFog, 1},
                          Case{"object rows", false, kRefNoFog, 0}}) {
        SCOPED_TRACE(c.name);
        const std::vector<bool> lit =
            Coverage(*device.shaders.vs_ref.Variant(c.litVariant), rs::kRefViewProj,
                     WorldCaller::MeshInstance, c.skinned, *mesh, *subset, part);
        const std::vector<bool> refracted =
            Coverage(*device.shaders.vs_refract.Variant(c.refractVariant), rs::kFnViewProj,
                     WorldCaller::Refraction, c.skinned, *mesh, *subset, part);
        ASSERT_EQ(lit.size(), size_t(width) * height);
        ASSERT_EQ(refracted.size(), lit.size());
        size_t covered = 0, differing = 0;
        for (size_t k = 0; k < lit.size(); ++k) {
            covered += lit[k];
            differing += lit[k] != refracted[k];
        }
        // Two blank images would also agree everywhere, so a minimum covered area is required
        // before the zero difference means anything.
        EXPECT_GT(covered, 20000u);
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace
