#program pixel
#constant vec4 fogColor
#sampler 2D cTex0
#sampler 2D cEdge
#include "common.glsl"
// The vertex colour is premultiplied (blend one, inverse source alpha):
// image x edge image x colour, fogged toward the fog colour as far as the
// trail covers.
void main() {
    vec4 col = texture(cTex0, vTex0.xy) * texture(cEdge, vTex1.xy) * vColor;
    oC0 = vec4(mix(col.rgb, fogColor.rgb * col.a, vFog.x), col.a);
}
