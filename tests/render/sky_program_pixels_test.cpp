// The sky programs drawn headless with the constants the sky pass sets, in
// its order: the fog colour first, then the exposure colour "cTex0". The
// exposure scales the sky and clouds; the fog colour stays the view's.
#include <string>

#include <gtest/gtest.h>

#include "platform/gpu_test_support.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using namespace render_shaders;

constexpr uint32_t kSize = 8;

struct SkyVertex {
    float x, y, z;
    uint32_t colour;
    float u, v;
};
constexpr uint32_t kSkyFvf = gpu::kFvfXyz | gpu::kFvfDiffuse | gpu::kFvfTex1;

int Channel(uint32_t pixel, int k) {
    return int(pixel >> (16 - 8 * k) & 0xFF);
}

// The sky link's exposure colour has a register of its own in the pixel
// program, apart from the fog colour's.
TEST(SkyProgramPixels, ExposureColourHasItsOwnRegister) {
    gpu::Direct3D* d3d = gpu::Direct3DCreate9(gpu::kSdkVersion);
    ASSERT_NE(d3d, nullptr);
    gpu::Device* device = gpu_test::CreateHeadlessDevice(d3d, kSize, kSize);
    ASSERT_NE(device, nullptr);
    shaderPackage::Package* package =
        shaderPackage::ReadShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
    ASSERT_NE(package, nullptr);
    auto* set = new ShaderSet;
    BindLinks(package, device, set);
    const int32_t exposure = set->sky.constants[kFnTex0].pixelRegister;
    const int32_t fog = set->sky.constants[kSkyFogColor].pixelRegister;
    EXPECT_GE(exposure, 0);
    EXPECT_GE(fog, 0);
    EXPECT_NE(exposure, fog);
    package->ReleaseLinks();
    delete set;
    shaderPackage::FreeShaderPackage(package);
    EXPECT_EQ(device->Release(), 0u);
    d3d->Release();
}

// A full-screen sky quad on the horizon (every direction has height 0, so
// the fog amount is the warp flash): the clouds over the sky image, scaled
// by the exposure, then mixed toward the fog colour by the flash.
TEST(SkyProgramPixels, ExposureScalesTheSkyAndTheFogColourStays) {
    gpu::Direct3D* d3d = gpu::Direct3DCreate9(gpu::kSdkVersion);
    ASSERT_NE(d3d, nullptr);
    gpu::Device* device = gpu_test::CreateHeadlessDevice(d3d, kSize, kSize);
    ASSERT_NE(device, nullptr);
    shaderPackage::Package* package =
        shaderPackage::ReadShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
    ASSERT_NE(package, nullptr);
    auto* set = new ShaderSet;
    BindLinks(package, device, set);
    FN_SKY& link = set->sky;
    ASSERT_NE(link.vertexShader, nullptr);
    ASSERT_NE(link.pixelShader, nullptr);

    // Sky (0x66, 0x99, 0xCC); white clouds at a quarter cover.
    gpu::Texture* sky = gpu_test::MakeSolidTexture(device, 1, 1, 0xFF6699CCu);
    gpu::Texture* clouds = gpu_test::MakeSolidTexture(device, 1, 1, 0x40FFFFFFu);
    ASSERT_NE(sky, nullptr);
    ASSERT_NE(clouds, nullptr);
    device->SetTexture(0, sky);
    device->SetTexture(1, clouds);
    device->SetVertexShader(link.vertexShader);
    device->SetPixelShader(link.pixelShader);
    device->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
    device->SetRenderState(gpu::RenderState::ZEnable, 0);
    device->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    device->SetFVF(kSkyFvf);

    // Positions are pixels in the plane z = 0; the matrix takes them to
    // clip space with w = 1.
    const float s = float(kSize);
    const float viewProj[16] = {2.0f / s, 0, 0, -1, 0, -2.0f / s, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
    const float offset[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float fogColour[4] = {0.2f, 0.6f, 1.0f, 0.0f};
    const uint32_t white = 0xFFFFFFFFu;
    const float a = -0.5f, b = s - 0.5f;
    const SkyVertex quad[6] = {{a, a, 0, white, 0, 0}, {b, a, 0, white, 1, 0},
                               {b, b, 0, white, 1, 1}, {a, a, 0, white, 0, 0},
                               {b, b, 0, white, 1, 1}, {a, b, 0, white, 0, 1}};
    const float skyRgb[3] = {0x66 / 255.0f, 0x99 / 255.0f, 0xCC / 255.0f};
    const float cover = 0x40 / 255.0f;

    struct Case {
        float exposure;
        float flash;
    };
    const Case cases[] = {{0.5f, 0.0f}, {1.0f, 0.0f}, {0.5f, 0.5f}, {1.5f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "exposure " << c.exposure << " flash " << c.flash);
        const float fogAttn[4] = {1.0f, -0.5f, c.flash, 0.0f};
        const float colour[4] = {c.exposure, c.exposure, c.exposure, 1.0f};
        VertexConstant::Set(link.constants[kFnViewProj], device, viewProj, 4);
        VertexConstant::Set(link.constants[kSkyTex1Offset], device, offset, 1);
        VertexConstant::Set(link.constants[kSkyFogAttn], device, fogAttn, 1);
        PixelConstant::Set(link.constants[kSkyFogColor], device, fogColour, 1);
        PixelConstant::Set(link.constants[kFnTex0], device, colour, 1);
        device->BeginScene();
        device->DrawPrimitiveUP(gpu::PrimitiveType::TriangleList, 2, quad, sizeof(SkyVertex));
        device->EndScene();
        const std::vector<uint32_t> picture = gpu_test::ReadBackBuffer(device);
        ASSERT_EQ(picture.size(), size_t(kSize) * kSize);
        for (int k = 0; k < 3; ++k) {
            const float lit = (skyRgb[k] * (1.0f - cover) + cover) * c.exposure;
            float want = lit * (1.0f - c.flash) + fogColour[k] * c.flash;
            want = want < 0.0f ? 0.0f : want > 1.0f ? 1.0f : want;
            for (uint32_t i = 0; i < kSize * kSize; ++i)
                ASSERT_NEAR(Channel(picture[i], k), want * 255.0f, 2.0f)
                    << "pixel " << i << " channel " << k;
        }
    }

    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    sky->Release();
    clouds->Release();
    package->ReleaseLinks();
    delete set;
    shaderPackage::FreeShaderPackage(package);
    EXPECT_EQ(device->Release(), 0u);
    d3d->Release();
}

}  // namespace
