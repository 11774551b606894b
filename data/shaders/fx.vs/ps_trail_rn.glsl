#program pixel
#constant vec4 shadowParam
#sampler 2D cTex0
#sampler 2D screen
#include "common.glsl"
// Refracting trail: its texture is a normal map.
void main() {
    vec4 t = texture(cTex0, vTex0.xy);
    vec2 move = (t.xy * 2.0 - 1.0) * shadowParam.x * vColor.a;
    vec3 col = texture(screen, vTex2.xy / vTex2.w + move).rgb;
    oC0 = vec4(col * vec3(1.0), t.a * vColor.a);
}
