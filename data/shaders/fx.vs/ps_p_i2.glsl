#program pixel
#constant vec4 fogColor
#sampler 2D texPack0
#include "common.glsl"
// Particle of two frames blended, fogged.
void main() {
    vec4 t = mix(texture(texPack0, vTex0.xy), texture(texPack0, vTex0.zw), vTex1.x);
    vec4 col = t * vColor;
    oC0 = vec4(mix(col.rgb, fogColor.rgb, vFog.x), col.a);
}
