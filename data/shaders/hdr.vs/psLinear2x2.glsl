#program pixel
#constant vec4 sample 4
#sampler 2D frame
#include "common.glsl"
// Box average of 2x2 texels (downscale by two). Each tap: offset in xy, weight in z.
void main() {
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 4; ++k) sum += texture(frame, vTex0.xy + sample(k).xy) * sample(k).z;
    oC0 = sum;
}
