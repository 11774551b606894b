#program vertex
#constant mat4 mProj
#include "common.glsl"

// Screen quads: positions in target pixels, mapped by the projection.
void main() {
    gl_Position = vec4(inPosition.xyz, 1.0) * mProj;
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
}
