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

namespace GlobalTextures {
// Fills the device's slots from the package (all null without one).
void Bind(dx9::Device& device, imagePackage::Package* graphicsMain);
}  // namespace GlobalTextures

}  // namespace render
