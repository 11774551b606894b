/*
 * Fills the device's global image slots by looking up a fixed list of names in one package.
 */
#include "render/global_textures.h"

#include "render/image_package.h"
#include "render/render_device.h"

namespace render {

// The order must agree with the slot constants: "shadow" at 5, "mask_rage" at 10, "shadow_scatter"
// at 11 and 12.
const char* const kGlobalImageNames[kGlobalImageCount] = {
    "tex0",      "tex1",           "tex2",           "texn0",       "noise1",
    "shadow",    "rage_glow",      "rage_ally_glow", "shadow_mask", "refraction_mask",
    "mask_rage", "shadow_scatter", "shadow_scatter", "cloud0",      "recorder"};

void GlobalTextures::Bind(dx9::Device& device, imagePackage::Package* graphicsMain) {
    for (uint32_t i = 0; i < kGlobalImageCount; ++i) {
        device.globalImages[i] = graphicsMain != nullptr
                                     ? graphicsMain->FindImage(TextRef(kGlobalImageNames[i]))
                                     : nullptr;
    }
}

}  // namespace render
