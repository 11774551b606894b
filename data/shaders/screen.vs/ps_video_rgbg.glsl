#program pixel
#constant vec4 video_pack_size
#sampler 2D image
#include "common.glsl"
// Two pixels per texel (R, G0, B, G1): the pixel's parity picks its green.
void main() {
    vec4 t = texture(image, vTex0.xy);
    float odd = step(0.5, fract(vTex0.x * video_pack_size.x));
    oC0 = vec4(t.r, mix(t.g, t.a, odd), t.b, 1.0) * vColor;
}
