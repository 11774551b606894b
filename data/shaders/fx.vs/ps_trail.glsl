#program pixel
#constant vec4 fogColor
#sampler 2D cTex0
#include "common.glsl"
void main() {
    vec4 col = texture(cTex0, vTex0.xy) * vColor;
    oC0 = vec4(mix(col.rgb, fogColor.rgb, vFog.x), col.a);
}
