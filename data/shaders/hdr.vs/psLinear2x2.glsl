#program pixel
#constant vec4 sample 4
#sampler 2D frame
#include "common.glsl"
// Box average of 2x2 texels (downscale by two). Each tap: offset in xy from
// the texel before the pixel centre; the last tap is one texel across, so
// half of it puts the taps on texel centres.
void main() {
    vec2 corner = vTex0.xy - 0.5 * sample(3).xy;
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 4; ++k) sum += texture(frame, corner + sample(k).xy);
    oC0 = sum * 0.25;
}
