// The programs drawn headless with the colour constant "cTex0" their passes
// set: the flat program paints that colour whatever the vertices carry, and
// the two-frame refraction program weighs the next atlas frame by the frame
// blend the refraction pass gives four times over.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu_test_support.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using namespace render_shaders;

constexpr uint32_t kSize = 8;

int Channel(uint32_t pixel, int k) {
    return int(pixel >> (16 - 8 * k) & 0xFF);
}

// Positions are pixels in the plane z = 0; the matrix takes them to clip
// space with w = 1.
const float kViewProj[16] = {
    2.0f / kSize, 0, 0, -1, 0, -2.0f / kSize, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};

// A headless device with the demo's shader package bound to a shader set.
class PassColourPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        d3d = gpu::Direct3DCreate9(gpu::kSdkVersion);
        ASSERT_NE(d3d, nullptr);
        device = gpu_test::CreateHeadlessDevice(d3d, kSize, kSize);
        ASSERT_NE(device, nullptr);
        package =
            shaderPackage::ReadShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        ASSERT_NE(package, nullptr);
        set = new ShaderSet;
        BindLinks(package, device, set);
        device->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        device->SetRenderState(gpu::RenderState::ZEnable, 0);
    }

    void TearDown() override {
        if (device != nullptr) {
            device->SetTexture(0, nullptr);
            device->SetTexture(1, nullptr);
            device->SetVertexShader(nullptr);
            device->SetPixelShader(nullptr);
        }
        if (package != nullptr) package->ReleaseLinks();
        delete set;
        if (package != nullptr) shaderPackage::FreeShaderPackage(package);
        if (device != nullptr) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (d3d != nullptr) d3d->Release();
    }

    // Every pixel of the frame, each channel near want (0..1) × 255.
    void ExpectFrame(const float want[3]) {
        const std::vector<uint32_t> picture = gpu_test::ReadBackBuffer(device);
        ASSERT_EQ(picture.size(), size_t(kSize) * kSize);
        for (int k = 0; k < 3; ++k) {
            for (uint32_t i = 0; i < kSize * kSize; ++i) {
                ASSERT_NEAR(Channel(picture[i], k), want[k] * 255.0f, 2.0f)
                    << "pixel " << i << " channel " << k;
            }
        }
    }

    gpu::Direct3D* d3d = nullptr;
    gpu::Device* device = nullptr;
    shaderPackage::Package* package = nullptr;
    ShaderSet* set = nullptr;
};

struct FlatVertex {
    float x, y, z;
    uint32_t colour;
    float u, v;
};
constexpr uint32_t kFlatFvf = gpu::kFvfXyz | gpu::kFvfDiffuse | gpu::kFvfTex1;

// The flat program paints its colour constant over vertices of another
// colour, as the unlit materials are drawn in half the clear colour.
TEST_F(PassColourPrograms, FlatProgramPaintsItsColourConstant) {
    ASSERT_NE(set->fx0.vertexShader, nullptr);
    ASSERT_NE(set->ps0c.pixelShader, nullptr);
    EXPECT_GE(set->ps0c.constants[kFnTex0].pixelRegister, 0);
    device->SetVertexShader(set->fx0.vertexShader);
    device->SetPixelShader(set->ps0c.pixelShader);
    device->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    device->SetFVF(kFlatFvf);
    const float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    VertexConstant::Set(set->fx0.constants[kFnWorld], device, world, 4);
    VertexConstant::Set(set->fx0.constants[kFnViewProj], device, kViewProj, 4);
    const float a = -0.5f, b = kSize - 0.5f;
    const uint32_t red = 0xFFFF0000u;
    const FlatVertex quad[6] = {{a, a, 0, red, 0, 0}, {b, a, 0, red, 1, 0}, {b, b, 0, red, 1, 1},
                                {a, a, 0, red, 0, 0}, {b, b, 0, red, 1, 1}, {a, b, 0, red, 0, 1}};
    // Half of a few clear colours, and a black one.
    const float colours[][4] = {
        {0.1f, 0.3f, 0.45f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, {0.0f, 0.0f, 0.0f, 0.5f}};
    for (const auto& colour : colours) {
        SCOPED_TRACE(testing::Message()
                     << "colour " << colour[0] << " " << colour[1] << " " << colour[2]);
        PixelConstant::Set(set->ps0c.constants[kFnTex0], device, colour, 1);
        device->BeginScene();
        device->Clear(0, nullptr, gpu::kClearTarget, 0xFF000000u, 1.0f, 0);
        device->DrawPrimitiveUP(gpu::PrimitiveType::TriangleList, 2, quad, sizeof(FlatVertex));
        device->EndScene();
        ExpectFrame(colour);
    }
}

struct RefractVertex {
    float x, y, z;
    float nx, ny, nz;
    uint32_t colour;
    float u, v;
};
constexpr uint32_t kRefractFvf = gpu::kFvfXyz | gpu::kFvfNormal | gpu::kFvfDiffuse | gpu::kFvfTex1;

// A refracting mesh over two atlas frames of a 2×1 normal map: the current
// frame (left texel) is clear, the next (right texel) opaque, both flat
// normals. Blended over black, a white scene copy shows the next frame's
// weight, which is the pass's constant over four.
TEST_F(PassColourPrograms, RefractionBlendsTheNextFrameByTheFrameBlend) {
    shaderPackage::ShaderLink* vertex = set->vs_refract.Variant(0);
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(vertex->vertexShader, nullptr);
    FN_FX& pixel = set->ps_p_i2_refract;
    ASSERT_NE(pixel.pixelShader, nullptr);
    EXPECT_GE(pixel.constants[kFnTex0].pixelRegister, 0);
    EXPECT_NE(pixel.constants[kFnTex0].pixelRegister,
              pixel.constants[kFxShadowParam].pixelRegister);

    const uint32_t frames[2] = {0x00808080u, 0xFF808080u};
    const uint32_t white = 0xFFFFFFFFu;
    gpu::Texture* normals = gpu_test::MakeTexture(device, 2, 1, frames);
    gpu::Texture* scene = gpu_test::MakeTexture(device, 1, 1, &white);
    ASSERT_NE(normals, nullptr);
    ASSERT_NE(scene, nullptr);
    device->SetTexture(0, normals);
    device->SetTexture(1, scene);
    device->SetVertexShader(vertex->vertexShader);
    device->SetPixelShader(pixel.pixelShader);
    device->SetRenderState(gpu::RenderState::AlphaBlendEnable, 1);
    device->SetRenderState(gpu::RenderState::SrcBlend, uint32_t(gpu::Blend::SrcAlpha));
    device->SetRenderState(gpu::RenderState::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha));
    device->SetFVF(kRefractFvf);

    // The object's rows: identity.
    const float rows[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    VertexConstant::Set(vertex->constants[kFnWorld], device, rows, 3);
    VertexConstant::Set(vertex->constants[kFnViewProj], device, kViewProj, 4);
    const float eye[4] = {0.0f, 0.0f, -10.0f, 1.0f};
    VertexConstant::Set(vertex->constants[kRefractViewPos], device, eye, 1);
    // Full strength at every angle keeps the vertex alpha.
    const float lightParam[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    VertexConstant::Set(vertex->constants[kRefractLightParam], device, lightParam, 1);
    // Frame A at the left texel's centre, frame B half the image over.
    const float offsets[4] = {0.0f, 0.0f, 0.5f, 0.0f};
    VertexConstant::Set(vertex->constants[kRefractTex0Offset], device, offsets, 1);
    // No bending: the scene copy is read where the pixel is.
    const float noBend[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    PixelConstant::Set(pixel.constants[kFxShadowParam], device, noBend, 1);

    const float a = -0.5f, b = kSize - 0.5f, u = 0.25f, v = 0.5f;
    const RefractVertex quad[6] = {
        {a, a, 0, 0, 0, -1, white, u, v}, {b, a, 0, 0, 0, -1, white, u, v},
        {b, b, 0, 0, 0, -1, white, u, v}, {a, a, 0, 0, 0, -1, white, u, v},
        {b, b, 0, 0, 0, -1, white, u, v}, {a, b, 0, 0, 0, -1, white, u, v}};
    for (const float blend : {0.0f, 0.25f, 0.5f, 0.8f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "frame blend " << blend);
        const float constant[4] = {blend * 4.0f, blend * 4.0f, blend * 4.0f, blend * 4.0f};
        PixelConstant::Set(pixel.constants[kFnTex0], device, constant, 1);
        device->BeginScene();
        device->Clear(0, nullptr, gpu::kClearTarget, 0xFF000000u, 1.0f, 0);
        device->DrawPrimitiveUP(gpu::PrimitiveType::TriangleList, 2, quad, sizeof(RefractVertex));
        device->EndScene();
        const float want[3] = {blend, blend, blend};
        ExpectFrame(want);
    }
    device->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    normals->Release();
    scene->Release();
}

}  // namespace
