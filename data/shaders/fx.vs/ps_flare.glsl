#program pixel
#constant vec4 fogColor
#sampler 2D cTex0
#include "common.glsl"
// Lens flares add their light, dimmed by the fog's alpha.
void main() {
    vec4 t = texture(cTex0, vTex0.xy) * vColor;
    oC0 = vec4(t.rgb * t.a * (1.0 - fogColor.a), t.a);
}
