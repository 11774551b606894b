#program vertex
#constant mat4 mWorld
#constant mat4 mViewProj
#constant vec4 viewPos
#constant vec4 fogAttn
#include "common.glsl"
// Capsule-shaped effects: the rim term grows where the surface turns away.
void main() {
    vec4 world = vec4(inPosition.xyz, 1.0) * mWorld;
    gl_Position = world * mViewProj;
    vec3 n = normalize((vec4(inNormal, 0.0) * mWorld).xyz);
    vec3 toEye = normalize(viewPos.xyz - world.xyz);
    vWorld = vec4(world.xyz, distance(world.xyz, viewPos.xyz));
    vNormal = vec4(n, 1.0 - abs(dot(n, toEye)));
    vColor = inColor;
    vTex0 = vec4(inTex0.xy, 0.0, 1.0);
    vTex1 = vec4((gl_Position.x + gl_Position.w) * 0.5, (gl_Position.w - gl_Position.y) * 0.5,
                 0.0, gl_Position.w);
    vFog = vec4(FogAmount(fogAttn, vWorld.w), 0.0, 0.0, 0.0);
}
