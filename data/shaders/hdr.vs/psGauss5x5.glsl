#program pixel
#constant vec4 sample 13
#sampler 2D frame
#include "common.glsl"
// Gaussian blur over a 5x5 neighbourhood in 13 bilinear taps. Each tap: offset in xy, weight in z.
void main() {
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 13; ++k) sum += texture(frame, vTex0.xy + sample(k).xy) * sample(k).z;
    oC0 = sum;
}
