#program vertex
#constant mat4 mProj
#constant vec4 coverage_transform
#constant vec4 mask_transform
#include "common.glsl"
// UI quads: the coverage and mask coordinates follow from the position
// (scale in xy, offset in zw).
void main() {
    gl_Position = vec4(inPosition.xyz, 1.0) * mProj;
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
    vTex1 = vec4(inPosition.xy * coverage_transform.xy + coverage_transform.zw, 0.0, 1.0);
    vTex2 = vec4(inPosition.xy * mask_transform.xy + mask_transform.zw, 0.0, 1.0);
}
