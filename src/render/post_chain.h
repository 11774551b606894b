// The post-processing chain over the twelve PostChain targets: a reduced
// copy of the frame, a bright-pass bloom from two blur pyramids, the
// luminance probe of the exposure, and the final pass that combines the
// frame with the bloom and applies levels, saturation, depth of field and
// film grain.
#pragma once

#include <cstdint>

#include "render/render_namespace.h"

namespace render {

struct PostEffectParams;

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

// Strength of each bloom level's 15-tap blur.
constexpr float kBloomStrength = 4.0f;
// The bloom level 2 is added onto level 1 at this vertex colour.
constexpr uint32_t kBloomLevelColour = 0x7F7F7F7Fu;
// The light masks go into the frame copy at this factor.
constexpr float kPostLightMaskFactor = 0.5f;
// dof_blurExtent is in pixels of a frame this wide.
constexpr float kBlurExtentWidth = 1280.0f;
// The smallest distance between the black and white points of the levels.
constexpr float kLevelsEpsilon = 1e-4f;

// The final pass's levels per channel: the black point, the scale that
// takes the range from it to the white point onto 0..1, the exponent, and
// the saturation.
struct PostLevels {
    float g0[3] = {0.0f, 0.0f, 0.0f};
    float scale[3] = {1.0f, 1.0f, 1.0f};
    float g2[3] = {1.0f, 1.0f, 1.0f};
    float saturation[3] = {1.0f, 1.0f, 1.0f};
};

// Levels from the block's gamma and saturation groups: saturation clamped
// to 0..1, the exponent to at least 0.1; the white point never meets the
// black point. With the full filters (brighten) the scale is raised so
// that the level 0.3 lands at 3.5 x its own curve value (never below 0).
PostLevels ComputePostLevels(const PostEffectParams& params, bool brighten);

// The final program's slot: dof + 2 x grain + 4 x (simpler filters).
int32_t PostFinalVariant(bool dof, bool grain, bool simpleFilters);

}  // namespace render
