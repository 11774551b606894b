// The images every shader may sample, looked up by name in the engine's
// main graphics package when a scene's resources are made.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

namespace imagePackage {
class Package;
}

namespace dx9 {
class Device;
}

// Their names in slot order ("shadow_scatter" fills two slots).
extern const char* const kGlobalImageNames[];
// Slots the effect passes bind by name.
constexpr uint32_t kGlobalImageShadow = 5;
constexpr uint32_t kGlobalImageMaskRage = 10;
constexpr uint32_t kGlobalImageShadowScatter = 11;  // and the next, the second target mode's

namespace GlobalTextures {
// Fills the device's slots from the package (all null without one).
void Bind(dx9::Device& device, imagePackage::Package* graphicsMain);
}  // namespace GlobalTextures

}  // namespace render
