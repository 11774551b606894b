#program pixel
#constant vec4 lightAttn0
#sampler 2D cTex0
#sampler 2D screen
#include "common.glsl"
// The scene copy seen through the capsule, bent toward its rim.
void main() {
    vec2 uv = vTex1.xy / vTex1.w + vNormal.xy * vNormal.w * lightAttn0.x;
    vec4 col = texture(screen, uv) * vColor;
    oC0 = vec4(col.rgb, vColor.a * texture(cTex0, vTex0.xy).a);
}
