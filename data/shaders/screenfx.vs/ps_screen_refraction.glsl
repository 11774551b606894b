#program pixel
#constant vec4 viewport
#constant vec4 blurExtent
#sampler 2D refraction 0
#sampler 2D frame 1
#include "common.glsl"
// Refracting effects drew their normals into a target: the frame is read
// displaced by them, as far as their alpha says.
void main() {
    vec4 n = texture(refraction, vTex0.xy);
    vec2 move = (n.xy * 2.0 - 1.0) * blurExtent.xy * n.a;
    oC0 = texture(frame, vTex0.xy + move);
}
