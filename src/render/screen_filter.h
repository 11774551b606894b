// Full-screen filter passes between targets and the sample tables their
// programs read. Every table entry is {x, y, 0, w}: a texture-coordinate
// offset and a weight (a box's weights are 0: its program averages).
#pragma once

#include <cstdint>

#include "render/render_namespace.h"

namespace render {

namespace dx9 {
class Device;
}
struct ResourcePair;

constexpr int32_t kGauss15Taps = 15;
constexpr int32_t kBox2x2Taps = 4;
constexpr int32_t kBox4x4Taps = 16;
constexpr int32_t kGauss5x5Taps = 13;

void BuildBox2x2Offsets(float (*out)[4], uint32_t width, uint32_t height);
// Offsets ((i - 1) / width, (j - 1) / height) for i, j = 0..3 (i outer),
// weights 0.
void BuildBox4x4Offsets(float (*out)[4], uint32_t width, uint32_t height);
// The 13 taps of a 5 x 5 diamond: (i / width, j / height) for i, j = -2..2
// (i outer) with |i| + |j| < 3, weight exp(-(i^2 + j^2) / 2) / sqrt(2 pi)
// normalised to a sum of 1.
void BuildGaussKernel(float (*out)[4], uint32_t width, uint32_t height);
// Offsets i / width (or i / height) for i = -7..7, weight gain exp(-i^2 /
// (2 sigma^2)) / sqrt(2 pi sigma^2), not renormalised.
void BuildGauss15Horizontal(float (*out)[4], uint32_t width, float gain, float sigma);
void BuildGauss15Vertical(float (*out)[4], uint32_t height, float gain, float sigma);
// exp(-(x^2 + y^2) / (2 sigma^2)) / sqrt(2 pi sigma^2).
float Gaussian2D(float x, float y, float sigma);

namespace ScreenFilter {

// The states the passes share: no depth surface, culling, blending, alpha
// test or depth writes; point-sampled, clamped stage 0; the screen link's
// vertex program with the unit square mapped to clip space.
void SetPassStates(dx9::Device& device);

// The passes draw one unit-square quad with the bound vertex program into
// the destination's surface, after SetPassStates.
void Box2x2(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination);
// 4 x 4 box down to a quarter, in colour or (gray) as luminance.
void Box4x4(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination,
            bool gray);
// What is brighter than glowFilter, times brightFactor.
void BrightPass(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination,
                float brightFactor, float glowFilter);
// The 13-tap Gaussian of a 5 x 5 neighbourhood.
void Gauss5x5(dx9::Device& device, const ResourcePair& source, const ResourcePair& destination);
// Separable 15-tap blur: source -> temporary horizontally, back vertically.
// Each pass carries sqrt(strength), so the result carries strength.
void GaussPass(dx9::Device& device, const ResourcePair& source, const ResourcePair& temporary,
               float strength, const float deviations[2]);

}  // namespace ScreenFilter

}  // namespace render
