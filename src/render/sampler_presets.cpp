/*
 * Builds small tables of sampler states when compiling and writes them to one stage of the device.
 * The named setters unroll a constant table through ApplyFixed, while ApplySamplerPreset walks
 * whichever table its caller hands it. Both write only the states a table lists, so one it leaves
 * out, such as the anisotropy limit in a clamp preset, keeps what the stage had before.
 */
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

// The order matters: AnisotropicDefaults replaces the min filter by its index, 2. Five of the six
// slots are filled, which leaves one for WithSetting.
constexpr SamplerPreset MakePreset(TextureAddress address, TextureFilter filter,
                                   TextureFilter mip) {
    return {{Address(SamplerState::AddressU, address), Address(SamplerState::AddressV, address),
             Filter(SamplerState::MinFilter, filter), Filter(SamplerState::MagFilter, filter),
             Filter(SamplerState::MipFilter, mip)},
            5};
}

// Works on a copy, so the preset passed in stays as it was. A second setting added to a MakePreset
// table would land past the array, which a constant expression rejects when compiling.
constexpr SamplerPreset WithSetting(SamplerPreset preset, SamplerSetting setting) {
    preset.settings[preset.count++] = setting;
    return preset;
}

constexpr SamplerSetting kAnisotropy16 = {SamplerState::MaxAnisotropy, kMaxAnisotropy};

constexpr SamplerPreset kSamplerDefaults =
    MakePreset(TextureAddress::Wrap, TextureFilter::Linear, TextureFilter::Linear);

// The appended limit makes the count 6; the min filter is then replaced in place, so each state is
// still written once.
constexpr SamplerPreset AnisotropicDefaults() {
    SamplerPreset p = WithSetting(kSamplerDefaults, kAnisotropy16);
    p.settings[2] = Filter(SamplerState::MinFilter, TextureFilter::Anisotropic);
    return p;
}
constexpr SamplerPreset kSamplerDefaultsAniso = AnisotropicDefaults();

constexpr SamplerPreset kWrapAniso = WithSetting(kSamplerDefaults, kAnisotropy16);
constexpr SamplerPreset kClampMip =
    MakePreset(TextureAddress::Clamp, TextureFilter::Linear, TextureFilter::Linear);
constexpr SamplerPreset kClamp =
    MakePreset(TextureAddress::Clamp, TextureFilter::Linear, TextureFilter::None);
constexpr SamplerPreset kBorderPoint =
    MakePreset(TextureAddress::Border, TextureFilter::Point, TextureFilter::None);

// A preset known when compiling: the calls unroll to constants, with no
// table to walk per stage.
template <const SamplerPreset& preset>
void ApplyFixed(platform::gpu::Device& device, uint32_t stage) {
    for (uint32_t i = 0; i < preset.count; ++i) {
        device.SetSamplerState(stage, preset.settings[i].state, preset.settings[i].value);
    }
}

}  // namespace

const SamplerPreset kSamplerWrapAniso = kWrapAniso;
const SamplerPreset kSamplerClampMip = kClampMip;
const SamplerPreset kSamplerClamp = kClamp;
const SamplerPreset kSamplerBorderPoint = kBorderPoint;

// The reference is to a table with static storage, so it can be kept. Any filter value other than
// kTextureFilterAnisotropic gives the plain linear table.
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
    if (textureFilter == kTextureFilterAnisotropic) {
        ApplyFixed<kSamplerDefaultsAniso>(device, stage);
    } else {
        ApplyFixed<kSamplerDefaults>(device, stage);
    }
}

void SetSamplerWrapAniso(platform::gpu::Device& device, uint32_t stage) {
    ApplyFixed<kWrapAniso>(device, stage);
}

void SetSamplerClampMip(platform::gpu::Device& device, uint32_t stage) {
    ApplyFixed<kClampMip>(device, stage);
}

void SetSamplerClamp(platform::gpu::Device& device, uint32_t stage) {
    ApplyFixed<kClamp>(device, stage);
}

void SetSamplerBorderPoint(platform::gpu::Device& device, uint32_t stage) {
    ApplyFixed<kBorderPoint>(device, stage);
}

}  // namespace render
