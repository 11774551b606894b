#program pixel
#constant vec4 shadowParam
#sampler 2D texPack0
#sampler 2D screen
#include "common.glsl"
// Refracting particle: its image is a normal map that bends the scene copy.
void main() {
    vec4 t = mix(texture(texPack0, vTex0.xy), texture(texPack0, vTex0.zw), vTex1.x);
    vec2 move = (t.xy * 2.0 - 1.0) * shadowParam.x * vColor.a;
    vec2 uv = vTex2.xy / vTex2.w + move;
    oC0 = vec4(texture(screen, uv).rgb, t.a * vColor.a);
}
