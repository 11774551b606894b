#program vertex
#constant mat4 mViewProj
#constant vec4 fogAttn
#constant vec4 viewPos
#include "common.glsl"
// Trails are built in world space; the second pair (e, v) reads the edge
// image.
void main() {
    vec4 world = vec4(inPosition.xyz, 1.0);
    gl_Position = world * mViewProj;
    vWorld = vec4(world.xyz, distance(world.xyz, viewPos.xyz));
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
    vTex1 = vec4(inTex1.xy, 0.0, 1.0);
    vTex2 = vec4((gl_Position.x + gl_Position.w) * 0.5, (gl_Position.w - gl_Position.y) * 0.5,
                 0.0, gl_Position.w);
    vFog = vec4(FogAmount(fogAttn, vWorld.w), 0.0, 0.0, 0.0);
}
