#program vertex
#constant mat4 mProj
#constant vec4 video_pack_size
#include "common.glsl"
void main() {
    gl_Position = vec4(inPosition.xyz, 1.0) * mProj;
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
    // Source pixel column: two pixels share a texel.
    vTex1 = vec4(inTex0.x * video_pack_size.x * 2.0, 0.0, 0.0, 1.0);
}
