#program pixel
#variants 120 0-119
#constant vec4 coverage_clip
#constant vec4 coverage_id
#constant vec4 saturation
#sampler 2D image
#sampler 2D coverage
#sampler 2D mask
#include "common.glsl"
#include "screen1.glsl"

void main() { oC0 = ScreenColour(); }
