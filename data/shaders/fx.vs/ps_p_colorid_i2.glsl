#program pixel
#sampler 2D texPack0
#include "common.glsl"
// Colour-id pass: the particle's id colour where its image shows.
void main() {
    vec4 t = mix(texture(texPack0, vTex0.xy), texture(texPack0, vTex0.zw), vTex1.x);
    if (t.a * vColor.a < 0.5) discard;
    oC0 = vec4(vColor.rgb, 1.0);
}
