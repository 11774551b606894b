#program pixel
#constant vec4 shadowParam
#sampler 2D texPack0
#sampler 2D screen
#sampler 2D mask
#include "common.glsl"
// Refracting particle: its image is a normal map that bends the scene copy.
void main() {
    vec4 t = texture(texPack0, vTex0.xy);
    vec2 move = (t.xy * 2.0 - 1.0) * shadowParam.x * vColor.a;
    vec2 uv = vTex2.xy / vTex2.w + move;
    float m = texture(mask, uv).a;
    oC0 = vec4(texture(screen, uv).rgb, t.a * vColor.a * m);
}
