// Colours as four floats (red, green, blue, alpha) packed into the 32-bit
// ARGB words the device takes.
#pragma once

#include <cstdint>

#include "geometry/vector4f.h"
#include "render/render_namespace.h"

namespace render {

// Each channel times 255, truncated and limited to 0..255 (NaN gives 0).
uint32_t ColorToArgb(const Vector4f& colour);

}  // namespace render
