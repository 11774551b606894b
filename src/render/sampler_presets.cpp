#include "render/sampler_presets.h"

#include "platform/gpu/gpu.h"

namespace render {

namespace {

using platform::gpu::SamplerState;
using platform::gpu::TextureAddress;
using platform::gpu::TextureFilter;

constexpr SamplerSetting Address(SamplerState state, TextureAddress mode) {
    return {state, static_cast<uint32_t>(mode)};
}
constexpr SamplerSetting Filter(SamplerState state, TextureFilter filter) {
    return {state, static_cast<uint32_t>(filter)};
}

constexpr SamplerPreset MakePreset(TextureAddress address, TextureFilter filter,
                                   TextureFilter mip) {
    return {{Address(SamplerState::AddressU, address), Address(SamplerState::AddressV, address),
             Filter(SamplerState::MinFilter, filter), Filter(SamplerState::MagFilter, filter),
             Filter(SamplerState::MipFilter, mip)},
            5};
}

constexpr SamplerPreset WithSetting(SamplerPreset preset, SamplerSetting setting) {
    preset.settings[preset.count++] = setting;
    return preset;
}

constexpr SamplerSetting kAnisotropy16 = {SamplerState::MaxAnisotropy, kMaxAnisotropy};

constexpr SamplerPreset kSamplerDefaults =
    MakePreset(TextureAddress::Wrap, TextureFilter::Linear, TextureFilter::Linear);

constexpr SamplerPreset AnisotropicDefaults() {
    SamplerPreset p = WithSetting(kSamplerDefaults, kAnisotropy16);
    p.settings[2] = Filter(SamplerState::MinFilter, TextureFilter::Anisotropic);
    return p;
}
constexpr SamplerPreset kSamplerDefaultsAniso = AnisotropicDefaults();

}  // namespace

const SamplerPreset kSamplerWrapAniso = WithSetting(kSamplerDefaults, kAnisotropy16);
const SamplerPreset kSamplerClampMip =
    MakePreset(TextureAddress::Clamp, TextureFilter::Linear, TextureFilter::Linear);
const SamplerPreset kSamplerClamp =
    MakePreset(TextureAddress::Clamp, TextureFilter::Linear, TextureFilter::None);
const SamplerPreset kSamplerBorderPoint =
    MakePreset(TextureAddress::Border, TextureFilter::Point, TextureFilter::None);

const SamplerPreset& SamplerDefaultsPreset(int32_t textureFilter) {
    return textureFilter == kTextureFilterAnisotropic ? kSamplerDefaultsAniso : kSamplerDefaults;
}

void ApplySamplerPreset(platform::gpu::Device& device, uint32_t stage,
                        const SamplerPreset& preset) {
    for (uint32_t i = 0; i < preset.count; ++i) {
        device.SetSamplerState(stage, preset.settings[i].state, preset.settings[i].value);
    }
}

void SetSamplerDefaults(platform::gpu::Device& device, uint32_t stage, int32_t textureFilter) {
    ApplySamplerPreset(device, stage, SamplerDefaultsPreset(textureFilter));
}

void SetSamplerWrapAniso(platform::gpu::Device& device, uint32_t stage) {
    ApplySamplerPreset(device, stage, kSamplerWrapAniso);
}

void SetSamplerClampMip(platform::gpu::Device& device, uint32_t stage) {
    ApplySamplerPreset(device, stage, kSamplerClampMip);
}

void SetSamplerClamp(platform::gpu::Device& device, uint32_t stage) {
    ApplySamplerPreset(device, stage, kSamplerClamp);
}

void SetSamplerBorderPoint(platform::gpu::Device& device, uint32_t stage) {
    ApplySamplerPreset(device, stage, kSamplerBorderPoint);
}

}  // namespace render
