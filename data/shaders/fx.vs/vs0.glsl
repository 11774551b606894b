#program vertex
#constant mat4 mWorld
#constant mat4 mViewProj
#include "common.glsl"
// Plain effect geometry: object space through the world and view-projection;
// the second pair carries a second image's coordinates (flares).
void main() {
    vec4 world = vec4(inPosition.xyz, 1.0) * mWorld;
    gl_Position = world * mViewProj;
    vWorld = world;
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
    vTex1 = vec4(inTex1.xy, 0.0, 1.0);
}
