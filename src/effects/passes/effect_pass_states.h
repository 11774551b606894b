// What every effect pass shares: its images bound clamped and filtered, its
// shader constants set only where the bound program has a register for
// them, and the reset of what it bound when it ends.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"

namespace platform::gpu {
class Device;
}

namespace render {
namespace dx9 {
class Device;
}
namespace imagePackage {
struct ImageRecord;
}
}  // namespace render

namespace effects {

// Binds the image's texture to the stage (none for a null image or one
// without a texture) with clamped addressing, linear filtering and no mips.
void BindClampedTexture(dx9::Device& device, uint32_t stage,
                        const imagePackage::ImageRecord* image);

// Binds only the image's texture (none for a null image or one without a
// texture): for a pass that binds many images on a stage whose clamped
// states it set once with SetSamplerClamp.
void BindImageTexture(dx9::Device& device, uint32_t stage, const imagePackage::ImageRecord* image);

enum class ConstantStage { Vertex, Pixel };

// Uploads count four-float vectors from the register on; nothing when the
// register is -1 (the bound program does not use the constant).
void SetEffectConstant(platform::gpu::Device& device, ConstantStage stage, int32_t reg,
                       const float* data, uint32_t count);

// The end of a pass: no shaders, and no textures on stages 0 to stages - 1.
void ResetEffectPass(platform::gpu::Device& device, uint32_t stages);

}  // namespace effects
