/*
 * Binds textures, uploads constants to the vertex or pixel stage and unbinds both shaders when a
 * pass ends. The functions keep no state of their own, so whatever they set stays on the device
 * until the next call changes it.
 */
#include "effects/passes/effect_pass_states.h"

#include "platform/gpu/gpu.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/sampler_presets.h"
#include "render/texture_handle.h"

namespace effects {

void BindImageTexture(dx9::Device& device, uint32_t stage, const imagePackage::ImageRecord* image) {
    SetTexture(device, stage, image != nullptr ? image->handle : nullptr);
}

void BindClampedTexture(dx9::Device& device, uint32_t stage,
                        const imagePackage::ImageRecord* image) {
    platform::gpu::Device* d = device.GetDevice();
    if (d == nullptr) return;
    BindImageTexture(device, stage, image);
    SetSamplerClamp(*d, stage);
}

void SetEffectConstant(platform::gpu::Device& device, ConstantStage stage, int32_t reg,
                       const float* data, uint32_t count) {
    // Tested before the cast, since -1 as an unsigned register would become 4294967295.
    if (reg < 0) return;
    if (stage == ConstantStage::Vertex)
        device.SetVertexShaderConstantF(uint32_t(reg), data, count);
    else
        device.SetPixelShaderConstantF(uint32_t(reg), data, count);
}

void ResetEffectPass(platform::gpu::Device& device, uint32_t stages) {
    device.SetVertexShader(nullptr);
    device.SetPixelShader(nullptr);
    // Stages from this count upward keep their textures, so a pass must give one more than its
    // highest stage.
    for (uint32_t stage = 0; stage < stages; ++stage) device.SetTexture(stage, nullptr);
}

}  // namespace effects
