#program pixel
#variants 120 0-119
#constant vec4 coverage_clip
#constant vec4 coverage_id
#constant vec4 saturation
#sampler 2D image
#sampler 2D coverage
#sampler 2D mask
#constant vec4 color_transform
#include "common.glsl"
#include "screen1.glsl"

// The element's colour pulled toward a tint of its own brightness.
void main() {
    vec4 col = ScreenColour();
    col.rgb = mix(col.rgb, color_transform.rgb * Luminance(col.rgb), color_transform.a);
    oC0 = col;
}
