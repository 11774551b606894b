// The display gamma ramp made from the brightness option.
#pragma once

#include "platform/gpu/gpu_types.h"
#include "render/render_namespace.h"

namespace render {

constexpr float kDefaultBrightness = 0.5f;
// The ramp's exponent is 1.5 - brightness; a brightness of 1.5 or more (the
// exponent would not be positive) counts as kMaxBrightness, whatever the
// settings file holds.
constexpr float kGammaExponentBase = 1.5f;
constexpr float kMaxBrightness = 1.4f;

// Entry i = trunc(pow(i / 255, 1.5 - brightness) * 65535), the same in the
// red, green and blue tables. A brightness of 1.5 or more counts as
// kMaxBrightness, NaN as the default.
void BuildGammaRamp(float brightness, platform::gpu::GammaRamp& ramp);

}  // namespace render
