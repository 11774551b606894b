#program pixel
#constant vec4 sample 15
#sampler 2D frame
#include "common.glsl"
// One-dimensional Gaussian blur of 15 taps. Each tap: offset in xy, weight in w.
void main() {
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 15; ++k) sum += texture(frame, vTex0.xy + sample(k).xy) * sample(k).w;
    oC0 = sum;
}
