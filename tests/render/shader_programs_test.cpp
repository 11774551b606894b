// The demo package's programs on the headless device: every program and
// variant compiles, each links with a partner, and a few draw known pixels.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu_test_support.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render::ShaderBinding;
using render::ShaderSet;
using shaderPackage::Package;
using shaderPackage::ProgramKind;
using shaderPackage::ShaderLink;

// Side of the square back buffer, in pixels. The projection, the quad, the viewport constants and
// the readback indices all derive from it, so they change together.
constexpr uint32_t kSize = 16;

// Screen vertices: pixel position, colour, one coordinate pair.
struct ScreenVertex {
    // The field order and sizes must match kScreenFvf: three position floats, the packed colour,
    // then one float pair, 24 bytes in all. That size is also the stride given to the draw call.
    float x, y, z;
    uint32_t colour;
    float u, v;
};
constexpr uint32_t kScreenFvf = gpu::kFvfXyz | gpu::kFvfDiffuse | gpu::kFvfTex1;

class ShaderPrograms : public ::testing::Test {
protected:
    // A failed ASSERT leaves this function early with the later members still null. TearDown runs
    // even then, which is why it tests pointers before using them.
    void SetUp() override {
        d3d = gpu::Direct3DCreate9(gpu::kSdkVersion);
        ASSERT_NE(d3d, nullptr);
        device = gpu_test::CreateHeadlessDevice(d3d, kSize, kSize);
        ASSERT_NE(device, nullptr);
        package =
            shaderPackage::ReadShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        ASSERT_NE(package, nullptr);
        set = new ShaderSet;
    }
    // Order matters here. The links are released while the ShaderSet they were bound into still
    // exists, and everything made from the device goes before the device itself.
    void TearDown() override {
        if (package != nullptr) package->ReleaseLinks();
        delete set;
        shaderPackage::FreeShaderPackage(package);
        for (gpu::Texture* t : textures) t->Release();
        if (device != nullptr) {
            // Bound shaders and textures hold references of their own in Direct3D 9, so they are
            // unbound before the final count is checked. An object left alive would show up as a
            // non-zero result from Release.
            device->SetVertexShader(nullptr);
            device->SetPixelShader(nullptr);
            for (uint32_t s = 0; s < 16; ++s) device->SetTexture(s, nullptr);
            EXPECT_EQ(device->Release(), 0u);
        }
        if (d3d != nullptr) d3d->Release();
    }

    // A managed texture of one colour per texel, rows top first.
    gpu::Texture* MakeTexture(uint32_t w, uint32_t h, const std::vector<uint32_t>& texels) {
        gpu::Texture* t = nullptr;
        if (gpu::Failed(
                device->CreateTexture(w, h, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &t)))
            return nullptr;
        gpu::LockedRect locked;
        t->LockRect(0, &locked, nullptr, 0);
        // Copied row by row because the locked pitch may be wider than w * 4 bytes. For a 2x2
        // texture, row 1 starts at texels[2] and takes 8 bytes.
        for (uint32_t y = 0; y < h; ++y)
            memcpy(static_cast<uint8_t*>(locked.bits) + size_t(y) * locked.pitch, &texels[y * w],
                   w * 4);
        t->UnlockRect(0);
        // The fixture keeps the reference and releases it in TearDown, so callers must not release
        // the returned pointer.
        textures.push_back(t);
        return t;
    }

    // Pixel to clip space, as registers of a matrix applied as `v * mProj`.
    static void ScreenProjection(float out[16]) {
        // Each group of four is one register, dotted with (x, y, z, 1). With kSize 16, x = 0 gives
        // -1 and x = 16 gives 16 * 0.125 - 1 = 1, while y is negated so that pixel row 0 lands at
        // the top, +1.
        const float m[16] = {
            2.0f / kSize, 0, 0, -1, 0, -2.0f / kSize, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
        memcpy(out, m, sizeof(m));
    }

    // Two triangles sharing the top-left to bottom-right diagonal cover the target, with texture
    // coordinates running 0 to 1. Shaders, constants, textures and samplers are whatever the
    // caller has bound. Culling, depth and blending are off so the pixel shader's output reaches
    // the target unchanged.
    void DrawFullScreen(uint32_t colour = 0xFFFFFFFFu) {
        const float s = float(kSize);
        const ScreenVertex v[6] = {{0, 0, 0, colour, 0, 0}, {s, 0, 0, colour, 1, 0},
                                   {s, s, 0, colour, 1, 1}, {0, 0, 0, colour, 0, 0},
                                   {s, s, 0, colour, 1, 1}, {0, s, 0, colour, 0, 1}};
        device->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
        device->SetRenderState(gpu::RenderState::ZEnable, 0);
        device->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
        device->SetFVF(kScreenFvf);
        device->BeginScene();
        device->DrawPrimitiveUP(gpu::PrimitiveType::TriangleList, 2, v, sizeof(ScreenVertex));
        device->EndScene();
    }

    // Point filtering returns exact texel values, where linear filtering would mix neighbours and
    // blur the expected colours. Mip filtering is off because MakeTexture creates a single level.
    void PointSampling(uint32_t stage) {
        device->SetSamplerState(stage, gpu::SamplerState::MinFilter,
                                uint32_t(gpu::TextureFilter::Point));
        device->SetSamplerState(stage, gpu::SamplerState::MagFilter,
                                uint32_t(gpu::TextureFilter::Point));
        device->SetSamplerState(stage, gpu::SamplerState::MipFilter,
                                uint32_t(gpu::TextureFilter::None));
    }

    // Needs BindLinks to have run, since both the shader and the constant's location come from the
    // set. The matrix fills four registers.
    void BindScreenVertexProgram() {
        float proj[16];
        ScreenProjection(proj);
        device->SetVertexShader(set->screen.vertexShader);
        render::VertexConstant::Set(set->screen.constants[render_shaders::kScreenProj], device,
                                    proj, 4);
    }

    gpu::Direct3D* d3d = nullptr;
    gpu::Device* device = nullptr;
    Package* package = nullptr;
    ShaderSet* set = nullptr;
    // Owns one reference to each texture from MakeTexture; whoever releases them early must also
    // clear the list.
    std::vector<gpu::Texture*> textures;
};

TEST_F(ShaderPrograms, EveryProgramAndVariantCompilesAndLinks) {
    // Created before BindLinks so that messages from compiling are captured too.
    gpu_test::MessageCapture messages;
    render::BindLinks(package, device, set);
    ASSERT_TRUE(messages.text().empty()) << messages.text();
    for (int32_t k = 0; k < render::kShaderSetProgramCount; ++k) {
        const ShaderBinding& b = render::ShaderBindings()[k];
        SCOPED_TRACE(b.program);
        ShaderLink& link = b.link(*set);
        const auto* program =
            package->FindProgram(package->FindGroup(render::kShaderGroupNames[b.group]), b.program);
        ASSERT_NE(program, nullptr);
        const bool vertex = b.kind == ProgramKind::Vertex;
        // The link's own shader, or each variant's.
        std::vector<ShaderLink*> holders;
        if (program->variants.count == 0) {
            holders.push_back(&link);
        } else {
            // A program with variants has its shaders in the link's variant slots, which are
            // indexed by variantNumber and not by position in the program's list.
            for (uint32_t v = 0; v < program->variants.count; ++v)
                holders.push_back(link.variants[program->Variant(v)->variantNumber]);
        }
        for (ShaderLink* h : holders) {
            if (vertex) {
                ASSERT_NE(h->vertexShader, nullptr);
            } else {
                ASSERT_NE(h->pixelShader, nullptr);
            }
        }
        // Linked with a partner of the other kind and drawn once.
        ShaderLink* first = holders.front();
        // Only the first holder is drawn. A vertex program is paired with ps0c and a pixel program
        // with the screen vertex shader. No constants are set and no pixels are read, so this step
        // checks messages alone.
        device->SetVertexShader(vertex ? first->vertexShader : set->screen.vertexShader);
        device->SetPixelShader(vertex ? set->ps0c.pixelShader : first->pixelShader);
        DrawFullScreen();
        EXPECT_TRUE(messages.text().empty()) << messages.text();
    }
}

TEST_F(ShaderPrograms, ScreenProgramDrawsItsTextureTimesTheVertexColour) {
    render::BindLinks(package, device, set);
    ASSERT_NE(set->screen.pixelShader, nullptr);
    // Four texels: red, green / blue, white.
    gpu::Texture* t = MakeTexture(2, 2, {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu});
    ASSERT_NE(t, nullptr);
    device->SetTexture(0, t);
    PointSampling(0);
    BindScreenVertexProgram();
    device->SetPixelShader(set->screen.pixelShader);
    DrawFullScreen(0xFF808080u);  // half grey
    const std::vector<uint32_t> pixels = gpu_test::ReadBackBuffer(device);
    ASSERT_EQ(pixels.size(), size_t(kSize * kSize));
    auto at = [&](uint32_t x, uint32_t y) { return pixels[y * kSize + x] & 0x00FFFFFFu; };
    // q = 4 and r = 12 lie mid-quadrant, at texture coordinates near 0.25 and 0.75, well away from
    // the edges between the four texels.
    const uint32_t q = kSize / 4, r = 3 * kSize / 4;
    // Full channels scale by 0x80 / 0xFF, so 0xFF becomes 0x80 and zero stays zero. The tolerance
    // of 2 allows for rounding.
    EXPECT_TRUE(gpu_test::Near(at(q, q), 0x800000u, 2)) << std::hex << at(q, q);
    EXPECT_TRUE(gpu_test::Near(at(r, q), 0x008000u, 2)) << std::hex << at(r, q);
    EXPECT_TRUE(gpu_test::Near(at(q, r), 0x000080u, 2)) << std::hex << at(q, r);
    EXPECT_TRUE(gpu_test::Near(at(r, r), 0x808080u, 2)) << std::hex << at(r, r);
}

// The final pass without bloom, grain or depth of field: levels and gamma
// of a grey frame, and the saturation pulling a colour toward its grey.
TEST_F(ShaderPrograms, FinalPassAppliesLevelsGammaAndSaturation) {
    render::BindLinks(package, device, set);
    constexpr int32_t kSimpleVariant = 4;
    ShaderLink* final = set->ps_screen_final.Variant(kSimpleVariant);
    ASSERT_NE(final->pixelShader, nullptr);
    struct Case {
        uint32_t frame;
        float g0, g1, g2, saturation;
    };
    // The first two frames are grey, so they exercise levels and gamma alone. The third has
    // neutral levels and saturation 0: 0xC0, 0x40 and 0x20 weigh to about 98.6, giving 0x63 in
    // every channel.
    const Case cases[] = {{0xFF808080u, 0.1f, 0.9f, 2.0f, 1.0f},
                          {0xFF404040u, 0.0f, 0.5f, 1.0f, 1.0f},
                          {0xFFC04020u, 0.0f, 1.0f, 1.0f, 0.0f}};
    for (const Case& c : cases) {
        // The previous case's textures are dropped here, and the list must be emptied or TearDown
        // would release them a second time.
        for (gpu::Texture* t : textures) t->Release();
        textures.clear();
        device->SetTexture(0, MakeTexture(1, 1, {c.frame}));
        device->SetTexture(1, MakeTexture(1, 1, {0xFF000000u}));
        PointSampling(0);
        PointSampling(1);
        BindScreenVertexProgram();
        device->SetPixelShader(final->pixelShader);
        // The shader receives the reciprocal of the level range, not g1 itself, so g1 must differ
        // from g0. For 0.1 to 0.9 the scale is 1.25.
        const float scale = 1.0f / (c.g1 - c.g0);
        const float viewport[4] = {1.0f / kSize, 1.0f / kSize, 0.5f / kSize, 0.5f / kSize};
        // Each register holds the three channels' values.
        const float saturation[4] = {c.saturation, c.saturation, c.saturation, 0};
        const float gamma0[4] = {c.g0, c.g0, c.g0, 0}, gamma1[4] = {scale, scale, scale, 0},
                    gamma2[4] = {c.g2, c.g2, c.g2, 0};
        using namespace render_shaders;
        render::PixelConstant::Set(final->constants[kFinalViewport], device, viewport, 1);
        render::PixelConstant::Set(final->constants[kFinalSaturation], device, saturation, 1);
        render::PixelConstant::Set(final->constants[kGamma0], device, gamma0, 1);
        render::PixelConstant::Set(final->constants[kGamma1], device, gamma1, 1);
        render::PixelConstant::Set(final->constants[kGamma2], device, gamma2, 1);
        DrawFullScreen();
        // Index 16 * 8 + 8 = 136, the pixel at (8, 8). One is enough because the frame is a single
        // texel.
        const uint32_t pixel = gpu_test::ReadBackBuffer(device)[kSize * kSize / 2 + kSize / 2];
        uint32_t expected = 0;
        double channels[3];
        for (int ch = 0; ch < 3; ++ch) {
            const double v = ((c.frame >> (16 - 8 * ch)) & 0xFF) / 255.0;
            // Clamping comes before the power, keeping the base within 0 to 1. In the first case
            // 0x80 is 0.502, levels give 0.5025, and squaring gives 0.2525, or 64 of 255.
            channels[ch] = std::pow(std::clamp((v - c.g0) * scale, 0.0, 1.0), double(c.g2));
        }
        // The weights add up to 1, so a grey input keeps its value whatever the saturation.
        const double grey = 0.299 * channels[0] + 0.587 * channels[1] + 0.114 * channels[2];
        for (int ch = 0; ch < 3; ++ch) {
            // Saturation 1 keeps the channel and 0 replaces it with the grey. The result stays
            // within 0 to 1 for these cases, so the shifted byte cannot spill into its neighbour.
            const double v = grey + (channels[ch] - grey) * c.saturation;
            expected |= uint32_t(std::lround(v * 255.0)) << (16 - 8 * ch);
        }
        EXPECT_TRUE(gpu_test::Near(pixel & 0xFFFFFFu, expected, 2))
            << std::hex << pixel << " " << expected;
    }
}

}  // namespace
