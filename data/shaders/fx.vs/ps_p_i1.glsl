#program pixel
#constant vec4 fogColor
#sampler 2D texPack0
#include "common.glsl"
// Particle of one image, fogged.
void main() {
    vec4 t = texture(texPack0, vTex0.xy);
    vec4 col = t * vColor;
    oC0 = vec4(mix(col.rgb, fogColor.rgb, vFog.x), col.a);
}
