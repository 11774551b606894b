// The effect programs' distance fog, drawn headless: the trail programs
// given the ramp and colour a view builds from a fog light, against numpy
// fogging every pixel from the light's start, end and amount.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu_test_support.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"
#include "render/view.h"
#include "support/python_reference.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using namespace render_shaders;

constexpr uint32_t kSize = 16;

// A trail vertex: world position, colour, one coordinate pair.
struct TrailVertex {
    float x, y, z;
    uint32_t colour;
    float u, v;
};
constexpr uint32_t kTrailFvf = gpu::kFvfXyz | gpu::kFvfDiffuse | gpu::kFvfTex1;

// Prints, per distance and pixel, r, g, b as hex: the point-sampled texel
// times the vertex colour, mixed toward the fog colour by
// clip((distance - start) / (end - start)) * amount.
constexpr const char* kFogged = R"PY(
import sys, json
import numpy as np
size = int(sys.argv[1])
start, end, amount = (float(a) for a in sys.argv[2:5])
texels = np.array(json.loads(sys.argv[5]), float).reshape(2, 2, 3)
vertex = np.array(json.loads(sys.argv[6]), float)
fog_colour = np.array(json.loads(sys.argv[7]), float)
py, px = np.mgrid[0:size, 0:size]
base = texels[py * 2 // size, px * 2 // size] * vertex
out = b''
for distance in json.loads(sys.argv[8]):
    f = np.clip((distance - start) / (end - start), 0, 1) * amount
    rgb = base * (1 - f) + fog_colour * f
    out += np.round(rgb * 255).astype(np.uint8).tobytes()
sys.stdout.write(out.hex())
)PY";

std::string Numbers(const std::vector<double>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        char number[32];
        snprintf(number, sizeof number, "%s%.9g", i ? "," : "", values[i]);
        text += number;
    }
    return text + "]";
}

int Channel(uint32_t pixel, int k) {
    return int(pixel >> (16 - 8 * k) & 0xFF);
}

// A full-screen trail quad whose corners all lie the same distance from
// the eye, so the fog is the same over the whole picture: before the
// ramp's start, half-way along it and past its end.
TEST(FogRampPixels, TrailFogsByTheViewsRampAsNumpyDoes) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    gpu::Direct3D* d3d = gpu::Direct3DCreate9(gpu::kSdkVersion);
    ASSERT_NE(d3d, nullptr);
    gpu::Device* device = gpu_test::CreateHeadlessDevice(d3d, kSize, kSize);
    ASSERT_NE(device, nullptr);
    shaderPackage::Package* package =
        shaderPackage::ReadShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
    ASSERT_NE(package, nullptr);
    auto* set = new ShaderSet;
    BindLinks(package, device, set);
    ASSERT_NE(set->trail.vertexShader, nullptr);
    ASSERT_NE(set->trail.pixelShader, nullptr);

    // The fog light, as a view turns it into fog set 0.
    const float start = 20.0f, end = 60.0f, amount = 0.8f;
    SceneLight light;
    light.colour = {0.2f, 0.6f, 1.0f};
    light.fogStart = start;
    light.fogEnd = end;
    light.fogOpacity = amount;
    View view;
    view.SetFogFromLight(0, light);

    const std::vector<uint32_t> texels = {0xFFCC3366u, 0xFF66CC33u, 0xFF3366CCu, 0xFFFFFFFFu};
    gpu::Texture* texture = nullptr;
    ASSERT_EQ(
        device->CreateTexture(2, 2, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &texture),
        gpu::kOk);
    gpu::LockedRect locked;
    ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    for (uint32_t row = 0; row < 2; ++row)
        std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                    &texels[row * 2], 8);
    texture->UnlockRect(0);
    device->SetTexture(0, texture);
    device->SetSamplerState(0, gpu::SamplerState::MinFilter, uint32_t(gpu::TextureFilter::Point));
    device->SetSamplerState(0, gpu::SamplerState::MagFilter, uint32_t(gpu::TextureFilter::Point));
    device->SetSamplerState(0, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    // The trail program multiplies by its edge image on stage 1: white
    // leaves the picture to the image and the fog.
    gpu::Texture* edge = nullptr;
    ASSERT_EQ(device->CreateTexture(1, 1, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed, &edge),
              gpu::kOk);
    ASSERT_EQ(edge->LockRect(0, &locked, nullptr, 0), gpu::kOk);
    const uint32_t white = 0xFFFFFFFFu;
    std::memcpy(locked.bits, &white, 4);
    edge->UnlockRect(0);
    device->SetTexture(1, edge);

    // World positions are pixels; the matrix takes them to clip space.
    const float s = float(kSize);
    const float viewProj[16] = {2.0f / s, 0, 0, -1, 0, -2.0f / s, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
    VertexConstant::Set(set->trail.constants[kFnViewProj], device, viewProj, 4);
    VertexConstant::Set(set->trail.constants[kFxFogAttn], device, view.fogRamp[0], 1);
    PixelConstant::Set(set->trail.constants[kFxFogColor], device, view.fogColour[0], 1);
    device->SetVertexShader(set->trail.vertexShader);
    device->SetPixelShader(set->trail.pixelShader);
    device->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
    device->SetRenderState(gpu::RenderState::ZEnable, 0);
    device->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    device->SetFVF(kTrailFvf);

    // Pixel centres lie on whole pixel coordinates: the quad starts half a
    // pixel before them so that no centre samples a texel border.
    const uint32_t c = 0xFFFFBF80u;
    const float a = -0.5f, b = s - 0.5f;
    const TrailVertex quad[6] = {{a, a, 0, c, 0, 0}, {b, a, 0, c, 1, 0}, {b, b, 0, c, 1, 1},
                                 {a, a, 0, c, 0, 0}, {b, b, 0, c, 1, 1}, {a, b, 0, c, 0, 1}};
    const std::vector<double> distances = {15.0, 40.0, 75.0};
    std::vector<std::vector<uint32_t>> pictures;
    for (const double distance : distances) {
        // The eye straight above the centre: every corner lies `distance` away.
        const float corner = std::sqrt(2.0f) * s / 2.0f;
        const float height = std::sqrt(float(distance * distance) - corner * corner);
        const float eye[4] = {(a + b) / 2.0f, (a + b) / 2.0f, height, 0.0f};
        VertexConstant::Set(set->trail.constants[kFxViewPos], device, eye, 1);
        device->BeginScene();
        device->DrawPrimitiveUP(gpu::PrimitiveType::TriangleList, 2, quad, sizeof(TrailVertex));
        device->EndScene();
        pictures.push_back(gpu_test::ReadBackBuffer(device));
        ASSERT_EQ(pictures.back().size(), size_t(kSize) * kSize);
    }

    std::vector<double> texelValues, vertexValues, fogValues;
    for (const uint32_t t : texels)
        for (int k = 0; k < 3; ++k) texelValues.push_back(Channel(t, k) / 255.0);
    for (int k = 0; k < 3; ++k) vertexValues.push_back(Channel(c, k) / 255.0);
    for (int k = 0; k < 3; ++k) fogValues.push_back(view.fogColour[0][k]);
    bool ok = false;
    const std::string hex = RunPython(
        kFogged,
        {std::to_string(kSize), std::to_string(start), std::to_string(end), std::to_string(amount),
         Numbers(texelValues), Numbers(vertexValues), Numbers(fogValues), Numbers(distances)},
        &ok);
    ASSERT_TRUE(ok) << hex;
    ASSERT_EQ(hex.size(), distances.size() * kSize * kSize * 6);
    for (size_t n = 0; n < distances.size(); ++n) {
        SCOPED_TRACE(distances[n]);
        for (uint32_t i = 0; i < kSize * kSize; ++i) {
            for (int k = 0; k < 3; ++k) {
                const size_t at = ((n * kSize * kSize + i) * 3 + size_t(k)) * 2;
                const int want = std::stoi(hex.substr(at, 2), nullptr, 16);
                ASSERT_NEAR(Channel(pictures[n][i], k), want, 2)
                    << "pixel " << i % kSize << "," << i / kSize << " channel " << k;
            }
        }
    }
    // The three pictures differ: unfogged, partly fogged and fully fogged.
    EXPECT_NE(pictures[0][0], pictures[1][0]);
    EXPECT_NE(pictures[1][0], pictures[2][0]);

    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    edge->Release();
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    texture->Release();
    package->ReleaseLinks();
    delete set;
    shaderPackage::FreeShaderPackage(package);
    EXPECT_EQ(device->Release(), 0u);
    d3d->Release();
}

}  // namespace
