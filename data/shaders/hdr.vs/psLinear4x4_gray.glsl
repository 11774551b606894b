#program pixel
#constant vec4 sample 16
#sampler 2D frame
#include "common.glsl"
// Box average of 4x4 texels as luminance (the exposure probe). Each tap: offset in xy, weight in z.
void main() {
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 16; ++k) sum += texture(frame, vTex0.xy + sample(k).xy) * sample(k).z;
    oC0 = vec4(vec3(Luminance(sum.rgb)), sum.a);
}
