#program pixel
#constant vec4 sample 16
#sampler 2D frame
#include "common.glsl"
// Box average of 4x4 texels as luminance (the exposure probe). Each tap:
// offset in xy; the taps are averaged. Pixel centres read texel corners
// (the device's half-pixel convention); half a texel more puts the taps on
// texel centres.
void main() {
    vec2 corner = vTex0.xy + 0.5 / vec2(textureSize(frame, 0));
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 16; ++k) sum += texture(frame, corner + sample(k).xy);
    sum /= 16.0;
    oC0 = vec4(vec3(Luminance(sum.rgb)), sum.a);
}
