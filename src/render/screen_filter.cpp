/*
 * Draws full-screen quads that filter one texture into another target, and computes the offset and
 * weight tables the pixel programs sample with. The box and Gaussian passes build their table on
 * the stack from the source's size, then hand it to one shared helper that binds program,
 * constants, target and texture and flushes the quad. The shared pass states must be set first, as
 * the passes bind no vertex program themselves. Those states stay on the device afterwards.
 */
#include "render/screen_filter.h"

#include <cmath>
#include <cstdlib>

#include "platform/gpu/gpu.h"
#include "render/render_device.h"
#include "render/render_shaders.h"
#include "render/render_targets.h"
#include "render/screen_quad.h"

namespace render {

namespace gpu = platform::gpu;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Evaluated in double and narrowed once at the end. sigma must not be 0, because the exponent and
// the scale both divide by it. With gain 1 and sigma 1, i = 0 gives about 0.399 and i = 1 about
// 0.242.
float Gauss15Weight(int32_t i, float gain, float sigma) {
    const double s2 = double(sigma) * sigma;
    return float(gain * std::exp(-double(i) * i / (2.0 * s2)) / std::sqrt(kTwoPi * s2));
}

void Entry(float (&e)[4], float x, float y, float w) {
    e[0] = x;
    e[1] = y;
    e[2] = 0.0f;
    e[3] = w;
}

// One quad from source's texture into destination's surface with the link's
// pixel program and its sample table.
void FilterQuad(dx9::Device& device, render_shaders::FN_BLOOM& link, const float (*table)[4],
                uint32_t entries, const ResourcePair& source, const ResourcePair& destination) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || destination.surface == nullptr) return;
    d->SetPixelShader(link.pixelShader);
    // Without a table the constants stay as the caller set them, which the bright pass relies on.
    if (table != nullptr)
        PixelConstant::Set(link.constants[render_shaders::kBloomSample], d, &table[0][0], entries);
    d->SetRenderTarget(0, destination.surface);
    d->SetTexture(0, source.texture);
    // Corners run (0, 0), (0, 1), (1, 1), (1, 0), the order in which ScreenQuad gives its texture
    // coordinates, so position and coordinate agree at each corner.
    const float xs[4] = {0.0f, 0.0f, 1.0f, 1.0f}, ys[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    DrawBatch& batch = device.batches[0];
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    if (ScreenQuad::Add(device, xs, ys, 0xFFFFFFFFu) == nullptr) return;
    // Drawn at once, before a following pass changes the program, constants or target.
    batch.Flush();
}

}  // namespace

void BuildBox2x2Offsets(float (*out)[4], uint32_t width, uint32_t height) {
    const float du = 1.0f / float(width), dv = 1.0f / float(height);
    Entry(out[0], 0.0f, 0.0f, 0.0f);
    Entry(out[1], du, 0.0f, 0.0f);
    Entry(out[2], 0.0f, dv, 0.0f);
    Entry(out[3], du, dv, 0.0f);
}

void BuildBox4x4Offsets(float (*out)[4], uint32_t width, uint32_t height) {
    for (int32_t i = 0; i < 4; ++i) {
        // The taps reach one texel back and two forward: i = 2, j = 3 fills entry 11 with (1 /
        // width, 2 / height).
        for (int32_t j = 0; j < 4; ++j)
            Entry(out[i * 4 + j], float(i - 1) / float(width), float(j - 1) / float(height), 0.0f);
    }
}

void BuildGaussKernel(float (*out)[4], uint32_t width, uint32_t height) {
    int32_t n = 0;
    double sum = 0.0;
    for (int32_t i = -2; i <= 2; ++i) {
        for (int32_t j = -2; j <= 2; ++j) {
            // Drops the 12 outer positions of the 25, so out needs room for 13 entries.
            if (std::abs(i) + std::abs(j) >= 3) continue;
            const double w = std::exp(-0.5 * double(i * i + j * j)) / std::sqrt(kTwoPi);
            Entry(out[n++], float(i) / float(width), float(j) / float(height), float(w));
            sum += w;
        }
    }
    // Dividing by the sum cancels the sqrt(2 pi) factor; the centre weight ends as 1 / 5.439,
    // about 0.184.
    for (int32_t k = 0; k < n; ++k) out[k][3] = float(out[k][3] / sum);
}

void BuildGauss15Horizontal(float (*out)[4], uint32_t width, float gain, float sigma) {
    for (int32_t i = -7; i <= 7; ++i)
        Entry(out[i + 7], float(i) / float(width), 0.0f, Gauss15Weight(i, gain, sigma));
}

void BuildGauss15Vertical(float (*out)[4], uint32_t height, float gain, float sigma) {
    for (int32_t i = -7; i <= 7; ++i)
        Entry(out[i + 7], 0.0f, float(i) / float(height), Gauss15Weight(i, gain, sigma));
}

float Gaussian2D(float x, float y, float sigma) {
    const double s2 = double(sigma) * sigma;
    return float(std::exp(-(double(x) * x + double(y) * y) / (2.0 * s2)) / std::sqrt(kTwoPi * s2));
}

namespace ScreenFilter {

// Needs a live device: the pointer is used unchecked.
void SetPassStates(dx9::Device& device) {
    gpu::Device* d = device.GetDevice();
    d->SetDepthStencilSurface(nullptr);
    d->SetRenderState(gpu::RenderState::CullMode, uint32_t(gpu::Cull::None));
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    d->SetRenderState(gpu::RenderState::AlphaTestEnable, 0);
    d->SetRenderState(gpu::RenderState::ZWriteEnable, 0);
    d->SetRenderState(gpu::RenderState::ZFunc, uint32_t(gpu::Cmp::Always));
    d->SetSamplerState(0, gpu::SamplerState::MinFilter, uint32_t(gpu::TextureFilter::Point));
    d->SetSamplerState(0, gpu::SamplerState::MagFilter, uint32_t(gpu::TextureFilter::Point));
    d->SetSamplerState(0, gpu::SamplerState::MipFilter, uint32_t(gpu::TextureFilter::None));
    d->SetSamplerState(0, gpu::SamplerState::AddressU, uint32_t(gpu::TextureAddress::Clamp));
    d->SetSamplerState(0, gpu::SamplerState::AddressV, uint32_t(gpu::TextureAddress::Clamp));
    render_shaders::FN_SCREEN& screen = device.shaders.screen;
    d->SetVertexShader(screen.vertexShader);
    VertexConstant::Set(screen.constants[render_shaders::kScreenProj], d, kUnitSquareToClip, 4);
}

void Box2x2(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination) {
    float table[kBox2x2Taps][4];
    // Sized by the source, because the offsets step over the texels being read, not those written.
    BuildBox2x2Offsets(table, source.width, source.height);
    FilterQuad(device, device.shaders.psLinear2x2, table, kBox2x2Taps, source, destination);
}

void Box4x4(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination,
            bool gray) {
    float table[kBox4x4Taps][4];
    BuildBox4x4Offsets(table, source.width, source.height);
    FilterQuad(device, gray ? device.shaders.psLinear4x4_gray : device.shaders.psLinear4x4, table,
               kBox4x4Taps, source, destination);
}

void BrightPass(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination,
                float brightFactor, float glowFilter) {
    render_shaders::FN_BLOOM& link = device.shaders.psBrightFilter;
    const float param[4] = {brightFactor, glowFilter, 0.0f, 0.0f};
    if (gpu::Device* d = device.GetDevice()) {
        // The parameters go up here because the shared helper uploads only sample tables; it is
        // then called with none and binds the same program again.
        d->SetPixelShader(link.pixelShader);
        PixelConstant::Set(link.constants[render_shaders::kBrightParam], d, param, 1);
    }
    FilterQuad(device, link, nullptr, 0, source, destination);
}

void Gauss5x5(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination) {
    float table[kGauss5x5Taps][4];
    BuildGaussKernel(table, source.width, source.height);
    FilterQuad(device, device.shaders.psGauss5x5, table, kGauss5x5Taps, source, destination);
}

void GaussPass(dx9::Device& device, const ResourcePair& source, const ResourcePair& temporary,
               float strength, const float deviations[2]) {
    // The two passes multiply, so strength 4 puts a gain of 2 in each. strength must not be
    // negative.
    const float gain = std::sqrt(strength);
    float table[kGauss15Taps][4];
    BuildGauss15Horizontal(table, source.width, gain, deviations[0]);
    FilterQuad(device, device.shaders.psGauss15x1, table, kGauss15Taps, source, temporary);
    BuildGauss15Vertical(table, source.height, gain, deviations[1]);
    // source is overwritten with the result. The vertical offsets come from its height although
    // temporary is the texture read, so both need the same height.
    FilterQuad(device, device.shaders.psGauss15x1, table, kGauss15Taps, temporary, source);
}

}  // namespace ScreenFilter

}  // namespace render
