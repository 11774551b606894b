// The post-processing chain over the twelve PostChain targets: a reduced
// copy of the frame, a bright-pass bloom from two blur pyramids, the
// luminance probe of the exposure, and the final pass that combines the
// frame with the bloom and applies levels, saturation, depth of field and
// film grain.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"

namespace render {

// What each of the chain's targets holds.
constexpr uint32_t kPostFrame = 0;        // the view's rectangle of the frame; final stage 0
constexpr uint32_t kPostScaled = 1;       // 256 x 256 copy of the frame (bloom source)
constexpr uint32_t kPostReduced = 2;      // 64 x 64, 4 x 4 reduction of kPostScaled
constexpr uint32_t kPostLuminance = 3;    // 16 x 16 R32F grey, read back
constexpr uint32_t kPostBright = 4;       // 256 x 256 bright pass
constexpr uint32_t kPostBrightBlur = 5;   // 5 x 5 Gaussian of the bright pass
constexpr uint32_t kPostHalf = 6;         // 128 x 128 box of 5; blur temporary of 8
constexpr uint32_t kPostQuarter = 7;      // 64 x 64 box of 6; blur temporary of 9
constexpr uint32_t kPostBloom1 = 8;       // 128 x 128 bloom level 1 (+ level 2); final stage 1
constexpr uint32_t kPostBloom2 = 9;       // 64 x 64 bloom level 2
constexpr uint32_t kPostProbe = 10;       // 64 x 64 exposure probe colour
constexpr uint32_t kPostProbeDepth = 11;  // its depth

}  // namespace render
