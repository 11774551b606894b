#program pixel
#constant vec4 sample 13
#sampler 2D frame
#include "common.glsl"
// Gaussian blur over a 5x5 neighbourhood in 13 taps. Each tap: offset in
// xy, weight in w. Pixel centres read texel corners (the device's
// half-pixel convention); half a texel more puts the taps on texel centres.
void main() {
    vec2 centre = vTex0.xy + 0.5 / vec2(textureSize(frame, 0));
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 13; ++k) sum += texture(frame, centre + sample(k).xy) * sample(k).w;
    oC0 = sum;
}
