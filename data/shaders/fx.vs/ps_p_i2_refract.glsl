#program pixel
#constant vec4 shadowParam
#constant vec4 cTex0
#sampler 2D texPack0
#sampler 2D screen
#include "common.glsl"
// Refracting particle or mesh over two atlas frames: its image is a normal map
// that bends the scene copy. Frame B weighs in by the particle's own blend
// (vTex1.x; the refraction mesh program leaves it 0) plus the mesh pass's
// frame blend, which cTex0 carries four times over (the particle pass sets 0).
void main() {
    float blend = clamp(vTex1.x + cTex0.x * 0.25, 0.0, 1.0);
    vec4 t = mix(texture(texPack0, vTex0.xy), texture(texPack0, vTex0.zw), blend);
    vec2 move = (t.xy * 2.0 - 1.0) * shadowParam.x * vColor.a;
    vec2 uv = vTex2.xy / vTex2.w + move;
    oC0 = vec4(texture(screen, uv).rgb, t.a * vColor.a);
}
