// The fixed sampler-state combinations the mesh passes set on one stage at a
// time, kept as data so that each is one table.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu_types.h"
#include "render/render_namespace.h"

namespace platform::gpu {
class Device;
}

namespace render {

constexpr uint32_t kMaxAnisotropy = 16;
// The device's texture-filter setting that turns on anisotropic minification.
constexpr int32_t kTextureFilterAnisotropic = 1;

struct SamplerSetting {
    platform::gpu::SamplerState state;
    uint32_t value;
};

struct SamplerPreset {
    static constexpr uint32_t kMaxSettings = 6;
    SamplerSetting settings[kMaxSettings];
    uint32_t count;
};

// Wrap, linear, linear mips; anisotropic minification when the texture-filter
// setting asks for it.
const SamplerPreset& SamplerDefaultsPreset(int32_t textureFilter);
// Wrap, linear, linear mips, maximum anisotropy 16 (the min filter stays linear).
extern const SamplerPreset kSamplerWrapAniso;
// Clamp, linear, linear mips.
extern const SamplerPreset kSamplerClampMip;
// Clamp, linear, no mips.
extern const SamplerPreset kSamplerClamp;
// Border, point, no mips; the border colour is left as it is.
extern const SamplerPreset kSamplerBorderPoint;

void ApplySamplerPreset(platform::gpu::Device& device, uint32_t stage, const SamplerPreset& preset);

void SetSamplerDefaults(platform::gpu::Device& device, uint32_t stage, int32_t textureFilter);
void SetSamplerWrapAniso(platform::gpu::Device& device, uint32_t stage);
void SetSamplerClampMip(platform::gpu::Device& device, uint32_t stage);
void SetSamplerClamp(platform::gpu::Device& device, uint32_t stage);
void SetSamplerBorderPoint(platform::gpu::Device& device, uint32_t stage);

}  // namespace render
