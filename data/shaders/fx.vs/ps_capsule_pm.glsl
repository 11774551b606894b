#program pixel
#constant vec4 fogColor
#sampler 2D cTex0
#include "common.glsl"
// Premultiplied: the colour already carries the alpha, fog fades it out.
void main() {
    vec4 col = texture(cTex0, vTex0.xy) * vColor;
    float a = col.a * vNormal.w;
    oC0 = vec4(col.rgb * a * (1.0 - vFog.x), a);
}
