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

// Writes depth only where the element shows, so later layers test against it.
void main() {
    vec4 col = ScreenColour();
    if (col.a <= 0.0) discard;
    oC0 = col;
}
